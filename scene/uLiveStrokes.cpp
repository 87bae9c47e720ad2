#include "scene/uLiveStrokes.h"

#include <algorithm>
#include <cmath>

std::optional<TRectF> DrawableBounds(std::span<const TPointF> Points) {
    std::optional<TRectF> box;
    for (const TPointF& p : Points) {
        if (!std::isfinite(p.X) || !std::isfinite(p.Y))
            continue;
        if (!box)
            box = TRectF{p.X, p.Y, p.X, p.Y};
        box->Left = std::min(box->Left, p.X);
        box->Top = std::min(box->Top, p.Y);
        box->Right = std::max(box->Right, p.X);
        box->Bottom = std::max(box->Bottom, p.Y);
    }
    return box;
}

TLiveStrokes::TChange TLiveStrokes::Update(const std::string& Sender, std::uint32_t Id, std::uint32_t First,
                                           std::span<const TPointF> Points, std::int64_t NowMs) {
    auto it = fStrokes.find(Sender);
    const bool current = it != fStrokes.end() && it->second.Id == Id;
    if (!current) {
        if (First != 0 || Id == 0)
            return {};
        const bool replaced = it != fStrokes.end();
        TStroke& stroke = fStrokes[Sender];
        stroke = TStroke{Id, {}, NowMs, ++fStarted, std::nullopt};
        const std::size_t take = std::min<std::size_t>(Points.size(), fMaxPoints);
        stroke.Points.assign(Points.begin(), Points.begin() + static_cast<std::ptrdiff_t>(take));
        if (replaced)
            return {true, std::nullopt};
        return {take >= 2, DrawableBounds(stroke.Points)};
    }
    TStroke& stroke = it->second;
    const std::size_t have = stroke.Points.size();
    // A gap: updates come in order, so this is not one of this stroke's, and says nothing of the pen.
    if (First > have)
        return {};
    stroke.LastHeardMs = NowMs;
    const std::size_t skip = have - First;
    if (skip >= Points.size() || have >= fMaxPoints)
        return {};
    const std::size_t take = std::min<std::size_t>(Points.size() - skip, fMaxPoints - have);
    const auto from = Points.begin() + static_cast<std::ptrdiff_t>(skip);
    stroke.Points.insert(stroke.Points.end(), from, from + static_cast<std::ptrdiff_t>(take));
    // The new segments start at the last point the stroke had.
    const std::size_t joined = have == 0 ? 0 : have - 1;
    if (stroke.Points.size() < 2)
        return {};
    return {true, DrawableBounds(std::span(stroke.Points).subspan(joined))};
}

TLiveStrokes::TChange TLiveStrokes::SetPen(const std::string& Sender, const TSceneBrush& Pen) {
    const auto it = fStrokes.find(Sender);
    if (it == fStrokes.end() || it->second.Pen == Pen)
        return {};
    const bool redrawn = it->second.Pen.has_value() && it->second.Points.size() >= 2;
    it->second.Pen = Pen;
    return {redrawn, std::nullopt};
}

TLiveStrokes::TChange TLiveStrokes::Cancel(const std::string& Sender, std::uint32_t Id) {
    const auto it = fStrokes.find(Sender);
    if (it == fStrokes.end() || it->second.Id != Id)
        return {};
    return Drop(Sender);
}

TLiveStrokes::TChange TLiveStrokes::Drop(const std::string& Sender) {
    const auto it = fStrokes.find(Sender);
    if (it == fStrokes.end())
        return {};
    const bool shown = it->second.Points.size() >= 2;
    fStrokes.erase(it);
    return {shown, std::nullopt};
}

TLiveStrokes::TChange TLiveStrokes::DropAll() {
    const bool shown = std::any_of(fStrokes.begin(), fStrokes.end(),
                                   [](const auto& Entry) { return Entry.second.Points.size() >= 2; });
    fStrokes.clear();
    return {shown, std::nullopt};
}

TLiveStrokes::TChange TLiveStrokes::Expire(std::int64_t NowMs) {
    bool shown = false;
    std::erase_if(fStrokes, [&](const auto& Entry) {
        const bool idle = NowMs - Entry.second.LastHeardMs >= IdleTimeoutMs;
        shown = shown || (idle && Entry.second.Points.size() >= 2);
        return idle;
    });
    return {shown, std::nullopt};
}

std::optional<std::int64_t> TLiveStrokes::NextExpiry() const {
    std::optional<std::int64_t> next;
    for (const auto& [sender, stroke] : fStrokes)
        next = std::min(next.value_or(stroke.LastHeardMs + IdleTimeoutMs), stroke.LastHeardMs + IdleTimeoutMs);
    return next;
}

std::vector<const TLiveStrokes::TStroke*> TLiveStrokes::InDrawingOrder() const {
    std::vector<const TStroke*> order;
    order.reserve(fStrokes.size());
    for (const auto& [sender, stroke] : fStrokes)
        order.push_back(&stroke);
    std::sort(order.begin(), order.end(), [](const TStroke* A, const TStroke* B) { return A->Started < B->Started; });
    return order;
}
