#include "scene/uSharedDrawing.h"

#include <algorithm>

namespace {

// The pen width action that gives Thickness back: every thickness a replay holds came from one, as a
// whole number below 2^64 or as 2^64 itself, which the largest data word also rounds to.
std::uint64_t PenWidthData(float Thickness) {
    constexpr float past = 18446744073709551616.0f; // 2^64
    if (!(Thickness < past))
        return UINT64_MAX;
    return Thickness > 0 ? static_cast<std::uint64_t>(Thickness) : 0;
}

bool IsBrush(TSceneActionType Kind) {
    return Kind == saStrokeColor || Kind == saFillColor || Kind == saPenWidth;
}

} // namespace

bool TSharedDrawing::Apply(const std::string& Author, TSceneAction Action) {
    switch (Action.Action) {
    case saBackColor:
        return fScene.AddAction(std::move(Action));
    case saClear:
        ClearAuthor(Author);
        return true;
    case saUndo:
        Undo(Author);
        return true;
    default:
        return Store(Author, std::move(Action));
    }
}

bool TSharedDrawing::Store(const std::string& Key, TSceneAction Action) {
    auto found = fAuthors.find(Key);
    TAuthor author = found != fAuthors.end() ? found->second : TAuthor{NewTag(), 0, 0, TScene::StartingBrush()};
    const std::uint32_t count = fScene.ActionCount();
    const bool needsPen = count > 0 && (fScene.AuthorOf(count - 1) & ~PenTag) != author.Tag;

    const auto points = static_cast<std::uint32_t>(std::min<std::size_t>(Action.PointCount, Action.Points.size()));
    const std::int64_t needed = TScene::StoredCost(points) + (needsPen ? 3 * TScene::StoredCost(0) : 0);
    if (fScene.StoreLimit() != 0 && fScene.StoredBytes() + needed > fScene.StoreLimit())
        return false;

    if (needsPen) {
        const std::uint32_t penTag = author.Tag | PenTag;
        fScene.AddAuthoredAction(MakeSceneAction(saStrokeColor, author.Pen.StrokeColor), penTag);
        fScene.AddAuthoredAction(MakeSceneAction(saFillColor, author.Pen.FillColor), penTag);
        fScene.AddAuthoredAction(MakeSceneAction(saPenWidth, PenWidthData(author.Pen.Thickness)), penTag);
        author.Stored += 3;
    }
    TScene::ApplyToBrush(author.Pen, Action);
    if (Action.Action == saFreehand)
        ++author.Strokes;
    fScene.AddAuthoredAction(std::move(Action), author.Tag);
    ++author.Stored;
    fAuthors.insert_or_assign(Key, author);
    return true;
}

// The author's most recent action goes, and with it any pen of the author's after it: such a pen was
// taken from the pen as it was, and no action of the author's follows it any more.
void TSharedDrawing::Undo(const std::string& Key) {
    const auto found = fAuthors.find(Key);
    if (found == fAuthors.end())
        return;
    const std::uint32_t tag = found->second.Tag;
    std::vector<std::uint32_t> indices;
    std::uint32_t i = fScene.ActionCount();
    while (i > 0 && fScene.AuthorOf(i - 1) != tag) {
        --i;
        if (fScene.AuthorOf(i) == (tag | PenTag))
            indices.push_back(i);
    }
    // Nothing of the author's own to take back: its pens stay, harmless.
    if (i == 0)
        return;
    const bool brush = IsBrush(fScene.StoredAction(i - 1).Action);
    indices.push_back(i - 1);
    std::reverse(indices.begin(), indices.end());
    Remove(Key, found->second, indices);
    const auto still = fAuthors.find(Key);
    if (brush && still != fAuthors.end())
        still->second.Pen = PenFromScene(tag);
}

void TSharedDrawing::ClearAuthor(const std::string& Key) {
    const auto found = fAuthors.find(Key);
    if (found != fAuthors.end()) {
        std::vector<std::uint32_t> indices;
        for (std::uint32_t i = 0; i < fScene.ActionCount(); ++i) {
            if ((fScene.AuthorOf(i) & ~PenTag) == found->second.Tag)
                indices.push_back(i);
        }
        fScene.RemoveActions(indices);
        fAuthors.erase(found);
    }
    // As a clear of the scene: with no one's work left, the background starts over too.
    if (!HoldsWork())
        ClearAll();
}

void TSharedDrawing::Remove(const std::string& Key, TAuthor& Author, const std::vector<std::uint32_t>& Indices) {
    for (const std::uint32_t index : Indices) {
        if (fScene.StoredAction(index).Action == saFreehand && Author.Strokes > 0)
            --Author.Strokes;
    }
    fScene.RemoveActions(Indices);
    Author.Stored -= std::min<std::uint32_t>(Author.Stored, static_cast<std::uint32_t>(Indices.size()));
    if (Author.Stored == 0)
        fAuthors.erase(Key);
}

void TSharedDrawing::ClearAll() {
    fScene.Clear();
    fAuthors.clear();
}

bool TSharedDrawing::UndoLatest() {
    for (std::uint32_t i = fScene.ActionCount(); i > 0; --i) {
        const std::uint32_t tag = fScene.AuthorOf(i - 1);
        if ((tag & PenTag) != 0)
            continue;
        const std::string* key = KeyOf(tag);
        if (!key)
            return false;
        // The author's own undo takes back exactly this action: none of theirs comes after it.
        Undo(std::string(*key));
        return true;
    }
    return false;
}

TSharedDrawing::TTaken TSharedDrawing::TakeAll() {
    TTaken taken;
    taken.Background = fScene.ClearColor();
    for (std::uint32_t i = 0; i < fScene.ActionCount(); ++i) {
        const std::uint32_t tag = fScene.AuthorOf(i);
        const std::string* key = KeyOf(tag);
        // The pens come again by themselves wherever a run of another author's begins.
        if ((tag & PenTag) == 0 && key)
            taken.Actions.emplace_back(*key, fScene.SharedAction(i));
    }
    ClearAll();
    return taken;
}

void TSharedDrawing::GiveBack(TTaken Taken) {
    TTaken since = TakeAll();
    const bool backgroundSet = since.Background != TScene::DefaultClearColor;
    const std::int64_t limit = fScene.StoreLimit();
    fScene.SetStoreLimit(0);
    for (TTaken* part : {&Taken, &since}) {
        for (auto& [author, action] : part->Actions)
            Store(author, TSceneAction(*action));
    }
    fScene.SetStoreLimit(limit);
    fScene.AddAction(MakeSceneAction(saBackColor, backgroundSet ? since.Background : Taken.Background));
}

std::uint32_t TSharedDrawing::Strokes(const std::string& Author) const {
    const auto found = fAuthors.find(Author);
    return found != fAuthors.end() ? found->second.Strokes : 0;
}

const std::string* TSharedDrawing::KeyOf(std::uint32_t Tag) const {
    const std::uint32_t own = Tag & ~PenTag;
    if (own == 0)
        return nullptr;
    for (const auto& [key, author] : fAuthors) {
        if (author.Tag == own)
            return &key;
    }
    return nullptr;
}

// Anything stored but the pens added before runs, which draw nothing by themselves.
bool TSharedDrawing::HoldsWork() const {
    for (std::uint32_t i = 0; i < fScene.ActionCount(); ++i) {
        if ((fScene.AuthorOf(i) & PenTag) == 0)
            return true;
    }
    return false;
}

TSceneBrush TSharedDrawing::Pen(const std::string& Author) const {
    const auto found = fAuthors.find(Author);
    return found != fAuthors.end() ? found->second.Pen : TScene::StartingBrush();
}

TSceneBrush TSharedDrawing::PenFromScene(std::uint32_t Tag) const {
    TSceneBrush pen = TScene::StartingBrush();
    for (std::uint32_t i = 0; i < fScene.ActionCount(); ++i) {
        if (fScene.AuthorOf(i) == Tag)
            TScene::ApplyToBrush(pen, fScene.StoredAction(i));
    }
    return pen;
}

// Tags only need to differ among the authors with something stored; after 2^31 - 1 authors they come
// round again, past those still in use.
std::uint32_t TSharedDrawing::NewTag() {
    for (;;) {
        if (fLastTag == PenTag - 1) {
            fLastTag = 0;
            fWrapped = true;
        }
        ++fLastTag;
        const bool inUse = fWrapped && std::any_of(fAuthors.begin(), fAuthors.end(), [&](const auto& Entry) {
                               return Entry.second.Tag == fLastTag;
                           });
        if (!inUse)
            return fLastTag;
    }
}
