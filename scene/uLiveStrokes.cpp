/*
 * Keeps one growing stroke per sender in a map and tells the view how much to repaint after a
 * change. Update starts or extends a stroke, then lets Thin bring the total back under the budget;
 * a box comes back only when the change is confined to new segments. Thin and Update share a
 * numbering rule, Stride and Received, that lets a thinned stroke go on taking its sender's
 * updates. SetPen has an effect only once Update has started the sender's stroke. Expire and
 * NextExpiry work from the time Update last recorded.
 */
#include "scene/uLiveStrokes.h"

#include <algorithm>
#include <cmath>

std::optional<TRectF> DrawableBounds(std::span<const TPointF> Points) {
    std::optional<TRectF> box;
    for (const TPointF& p : Points) {
        // A NaN or infinity must not reach the min and max below, where it would spoil the box for
        // the finite points.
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
        // A stroke is taken up only from its first point, so a late piece of an unknown one leaves
        // the sender's current stroke alone.
        if (First != 0 || Id == 0)
            return {};
        const bool replaced = it != fStrokes.end();
        TStroke& stroke = fStrokes[Sender];
        // Assigning a whole TStroke also puts Stride back to 1 and forgets the replaced stroke's
        // pen.
        stroke = TStroke{Id, {}, NowMs, ++fStarted, std::nullopt};
        const std::size_t take = std::min<std::size_t>(Points.size(), fMaxPoints);
        stroke.Points.assign(Points.begin(), Points.begin() + static_cast<std::ptrdiff_t>(take));
        stroke.Received = take;
        const bool thinned = Thin().Changed;
        if (replaced || thinned)
            return {true, std::nullopt};
        return {take >= 2, DrawableBounds(stroke.Points)};
    }
    TStroke& stroke = it->second;
    const std::size_t have = stroke.Received;
    // A gap: updates come in order, so this is not one of this stroke's, and says nothing of the pen.
    if (First > have)
        return {};
    // Recorded before the returns below, so an empty or repeated update still postpones expiry.
    stroke.LastHeardMs = NowMs;
    // With 10 points received, an update of 5 from First 8 skips 2 and adds points 10 to 12.
    const std::size_t skip = have - First;
    if (skip >= Points.size() || have >= fMaxPoints)
        return {};
    const std::size_t take = std::min<std::size_t>(Points.size() - skip, fMaxPoints - have);
    const std::size_t kept = stroke.Points.size();
    // Of a thinned stroke, only the points at a multiple of its stride, counted as its sender counts.
    const std::size_t stride = stroke.Stride;
    // Rounds up to the next multiple of the stride: with 10 received and a stride of 4, the first
    // index is 12, read from Points[skip + 2].
    for (std::size_t index = (have + stride - 1) / stride * stride; index < have + take; index += stride)
        stroke.Points.push_back(Points[skip + index - have]);
    // Counts points sent, not kept, because the sender's next First is measured against it.
    stroke.Received = have + take;
    if (stroke.Points.size() == kept)
        return {};
    if (Thin().Changed)
        return {true, std::nullopt};
    // The new segments start at the last point the stroke had.
    const std::size_t joined = kept == 0 ? 0 : kept - 1;
    if (stroke.Points.size() < 2)
        return {};
    return {true, DrawableBounds(std::span(stroke.Points).subspan(joined))};
}

// Raising the budget brings no thinned points back.
TLiveStrokes::TChange TLiveStrokes::SetBudget(std::size_t BudgetPoints) {
    fBudgetPoints = BudgetPoints;
    return Thin();
}

std::size_t TLiveStrokes::HeldPoints() const {
    std::size_t held = 0;
    for (const auto& [sender, stroke] : fStrokes)
        held += stroke.Points.size();
    return held;
}

// The largest first, so that whoever sends the most gives up the most; a stroke of one point is as
// thin as it gets.
TLiveStrokes::TChange TLiveStrokes::Thin() {
    std::size_t held = HeldPoints();
    bool shown = false;
    while (held > fBudgetPoints) {
        TStroke* largest = nullptr;
        for (auto& [sender, stroke] : fStrokes) {
            if (!largest || stroke.Points.size() > largest->Points.size())
                largest = &stroke;
        }
        // Strokes of one point cannot shrink, so the loop ends here even if the total is still
        // over budget.
        if (!largest || largest->Points.size() < 2)
            break;
        std::vector<TPointF>& points = largest->Points;
        const std::size_t before = points.size();
        // Points 0, 2, 4, ... of those kept are the sender's at multiples of the doubled stride.
        for (std::size_t i = 1; 2 * i < before; ++i)
            points[i] = points[2 * i];
        // Rounds up so that point 0 survives: 5 points leave 0, 2 and 4, while 4 leave 0 and 2.
        points.resize((before + 1) / 2);
        points.shrink_to_fit();
        largest->Stride *= 2;
        held -= before - points.size();
        shown = true;
    }
    return {shown, std::nullopt};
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
    // Read before the erase, which invalidates the iterator. A single point has no segment to take
    // off the screen.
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
        // Reaching the limit counts as idle, so a call at the time NextExpiry gives does drop the
        // stroke: last heard at 1000, it goes at 6000.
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

// The pointers lead into the map, so each holds only until its stroke is dropped.
std::vector<const TLiveStrokes::TStroke*> TLiveStrokes::InDrawingOrder() const {
    std::vector<const TStroke*> order;
    order.reserve(fStrokes.size());
    for (const auto& [sender, stroke] : fStrokes)
        order.push_back(&stroke);
    // The map is ordered by sender, hence the sort; Started values are distinct, so there are no
    // ties.
    std::sort(order.begin(), order.end(), [](const TStroke* A, const TStroke* B) { return A->Started < B->Started; });
    return order;
}
