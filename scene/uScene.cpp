#include "scene/uScene.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

static_assert(sizeof(TPointF) == 8 && std::is_trivially_copyable_v<TPointF>,
              "points travel as two packed IEEE 754 singles");

void PutUInt32(std::uint8_t* Out, std::uint32_t Value) {
    Out[0] = static_cast<std::uint8_t>(Value);
    Out[1] = static_cast<std::uint8_t>(Value >> 8);
    Out[2] = static_cast<std::uint8_t>(Value >> 16);
    Out[3] = static_cast<std::uint8_t>(Value >> 24);
}

std::uint32_t GetUInt32(const std::uint8_t* In) {
    return std::uint32_t{In[0]} | std::uint32_t{In[1]} << 8 | std::uint32_t{In[2]} << 16 |
           std::uint32_t{In[3]} << 24;
}

// The points of a stream are the same bytes as TPointF in memory on a little-endian machine, so they
// move in one block there; elsewhere each coordinate is swapped on its own.
void WritePoints(TStream& Stream, const TPointF* Points, std::size_t Count) {
    if constexpr (std::endian::native == std::endian::little) {
        Stream.Write(Points, static_cast<std::int64_t>(Count * sizeof(TPointF)));
    } else {
        std::vector<std::uint8_t> wire(Count * sizeof(TPointF));
        for (std::size_t i = 0; i < Count; ++i) {
            PutUInt32(wire.data() + 8 * i, std::bit_cast<std::uint32_t>(Points[i].X));
            PutUInt32(wire.data() + 8 * i + 4, std::bit_cast<std::uint32_t>(Points[i].Y));
        }
        Stream.Write(wire.data(), static_cast<std::int64_t>(wire.size()));
    }
}

void PointsFromWire(TPointF* Points, std::size_t Count) {
    if constexpr (std::endian::native != std::endian::little) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(Points);
        for (std::size_t i = 0; i < Count; ++i) {
            const float x = std::bit_cast<float>(GetUInt32(bytes + 8 * i));
            const float y = std::bit_cast<float>(GetUInt32(bytes + 8 * i + 4));
            Points[i] = {x, y};
        }
    }
}

} // namespace

TRectF DrawingPlace(double SurfaceWidth, double SurfaceHeight, double DrawingWidth, double DrawingHeight) {
    const double scale = std::min(SurfaceWidth / DrawingWidth, SurfaceHeight / DrawingHeight);
    const double width = DrawingWidth * scale;
    const double height = DrawingHeight * scale;
    const double left = std::round((SurfaceWidth - width) / 2);
    const double top = std::round((SurfaceHeight - height) / 2);
    return {float(left), float(top), float(left + width), float(top + height)};
}

TRectF DrawingPixels(const TRectF& Place) {
    return {std::ceil(Place.Left), std::ceil(Place.Top), std::floor(Place.Right), std::floor(Place.Bottom)};
}

TScene::TScene() {
    Clear();
}

TScene::~TScene() = default;

void TScene::Clear() {
    // Every slot is emptied before the list goes back to one block: resizing alone would keep the
    // first block's actions, and with them up to GrowBy of the largest strokes a peer can send.
    fActions.clear();
    fActions.resize(GrowBy);
    fActions.shrink_to_fit();
    fAuthors.assign(GrowBy, 0);
    fAuthors.shrink_to_fit();
    fActionCount = 0;
    fStoredBytes = 0;
    fLowWater = 0;
    // An action under construction is abandoned but its buffer is kept for the next BeginNewAction.
    fConstructing = false;
    fClearColor = DefaultClearColor;
}

bool TScene::AddAction(TSceneAction NewAction) {
    return Apply(std::move(NewAction), 0);
}

bool TScene::AddAuthoredAction(TSceneAction NewAction, std::uint32_t Author) {
    switch (NewAction.Action) {
    case saBackColor:
    case saClear:
    case saUndo:
        return false;
    default:
        return Apply(std::move(NewAction), Author);
    }
}

void TScene::RemoveActions(std::span<const std::uint32_t> Indices) {
    if (Indices.empty())
        return;
    std::uint32_t kept = Indices.front();
    std::size_t next = 0;
    for (std::uint32_t i = Indices.front(); i < fActionCount; ++i) {
        if (next < Indices.size() && Indices[next] == i) {
            ++next;
            fStoredBytes -= StoredCost(fActions[i]->PointCount);
            fActions[i].reset();
            continue;
        }
        fActions[kept] = std::move(fActions[i]);
        fAuthors[kept] = fAuthors[i];
        ++kept;
    }
    // The slots the list closed up from are emptied now, so their points go with them.
    for (std::uint32_t i = kept; i < fActionCount; ++i)
        fActions[i].reset();
    fLowWater = std::min(fLowWater, Indices.front());
    fActionCount = kept;
}

bool TScene::AddSharedAction(std::shared_ptr<const TSceneAction> Stored) {
    switch (Stored->Action) {
    case saBackColor:
    case saClear:
    case saUndo:
        // Never stored by a scene; applied as any caller's action would be.
        return Apply(*Stored, 0);
    default:
        if (!HasRoomFor(Stored->Action, Stored->PointCount))
            return false;
        Append(std::move(Stored), 0);
        Notify(*fActions[fActionCount - 1]);
        return true;
    }
}

std::int64_t TScene::StoredCost(std::uint32_t PointCount) {
    // The shared holder's control block sits beside the action: about two pointers and two counts.
    constexpr std::int64_t holder = 4 * static_cast<std::int64_t>(sizeof(void*));
    return static_cast<std::int64_t>(sizeof(TSceneAction)) +
           static_cast<std::int64_t>(sizeof(std::shared_ptr<const TSceneAction>)) + holder +
           static_cast<std::int64_t>(PointCount) * PointSize;
}

bool TScene::HasRoomFor(TSceneActionType Kind, std::uint32_t PointCount) const {
    switch (Kind) {
    case saBackColor:
    case saClear:
    case saUndo:
        return true;
    default:
        return fStoreLimit == 0 || fStoredBytes + StoredCost(PointCount) <= fStoreLimit;
    }
}

bool TScene::Apply(TSceneAction NewAction, std::uint32_t Author) {
    switch (NewAction.Action) {
    case saBackColor:
        fClearColor = static_cast<TAlphaColor>(NewAction.Data);
        break;
    case saClear:
        Clear();
        break;
    case saUndo:
        // The dropped slot is emptied at once rather than when the next append reuses it, so that an
        // undo gives the store its room back. There is no redo.
        if (fActionCount > 0) {
            --fActionCount;
            fStoredBytes -= StoredCost(fActions[fActionCount]->PointCount);
            fActions[fActionCount].reset();
            fLowWater = std::min(fLowWater, fActionCount);
        }
        break;
    default: {
        // A count beyond the array would read past it; such an action keeps the points it really has.
        // A longer array is cut so that the stored action holds exactly its points.
        const auto count = static_cast<std::uint32_t>(
            std::min<std::size_t>(NewAction.PointCount, NewAction.Points.size()));
        if (!HasRoomFor(NewAction.Action, count))
            return false;
        if (NewAction.Points.size() != count) {
            NewAction.Points.resize(count);
            NewAction.Points.shrink_to_fit();
        }
        NewAction.PointCount = count;
        // The action is this call's own, so its points move into the slot: a megabyte stroke costs no
        // copy here.
        Append(std::make_shared<const TSceneAction>(std::move(NewAction)), Author);
        Notify(*fActions[fActionCount - 1]);
        return true;
    }
    }
    Notify(NewAction);
    return true;
}

void TScene::Notify(const TSceneAction& Applied) const {
    if (fOnAction)
        fOnAction(Applied);
}

void TScene::Append(std::shared_ptr<const TSceneAction> Stored, std::uint32_t Author) {
    if (fActionCount >= fActions.size()) {
        fActions.resize(fActions.size() + GrowBy);
        fAuthors.resize(fActions.size());
    }
    fStoredBytes += StoredCost(Stored->PointCount);
    fActions[fActionCount] = std::move(Stored);
    fAuthors[fActionCount] = Author;
    ++fActionCount;
}

void TScene::ResetPointBuffer() {
    fActionInProgress.Points.resize(GrowBy);
    fActionInProgress.PointCount = 0;
}

void TScene::BeginNewAction(TSceneActionType ActionType, float X, float Y) {
    if (fConstructing)
        return;
    fConstructing = true;
    fActionInProgress.Action = ActionType;
    ResetPointBuffer();
    UpdateAction(X, Y);
}

void TScene::UpdateAction(float X, float Y) {
    if (!fConstructing)
        return;
    TSceneAction& action = fActionInProgress;
    if (action.PointCount >= action.Points.size())
        action.Points.resize(action.Points.size() + GrowBy);
    action.Points[action.PointCount] = {X * fWidthAdjustment, Y * fHeightAdjustment};
    ++action.PointCount;
}

void TScene::EndAction() {
    if (!fConstructing)
        return;
    fConstructing = false;
    // The buffer stays with the scene for the next action; the stored action gets exactly its points.
    TSceneAction finished;
    finished.Action = fActionInProgress.Action;
    finished.Data = fActionInProgress.Data;
    const auto first = fActionInProgress.Points.begin();
    finished.PointCount = static_cast<std::uint32_t>(
        std::min<std::size_t>(fActionInProgress.PointCount, fActionInProgress.Points.size()));
    finished.Points.assign(first, first + finished.PointCount);
    Apply(std::move(finished), 0);
}

void TScene::CancelAction() {
    ResetPointBuffer();
    fConstructing = false;
}

void TScene::ActionToStream(TSceneAction Action, TStream& Stream) {
    const auto count = static_cast<std::uint32_t>(
        std::min<std::size_t>(Action.PointCount, Action.Points.size()));
    std::uint8_t header[HeaderSize];
    PutUInt32(header, Action.Action);
    PutUInt32(header + 4, static_cast<std::uint32_t>(Action.Data));
    PutUInt32(header + 8, count);
    Stream.Write(header, HeaderSize);
    WritePoints(Stream, Action.Points.data(), count);
}

bool TScene::ActionFromStream(TSceneAction& Action, TStream& Stream) {
    std::uint8_t header[HeaderSize] = {};
    const bool wholeHeader = Stream.Read(header, HeaderSize) == HeaderSize;

    Action.Action = static_cast<TSceneActionType>(header[0]); // bytes 1 to 3 are ignored
    // The data word is signed on the wire: bit 31 is copied into the high half.
    Action.Data = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(GetUInt32(header + 4))));
    const std::uint32_t announced = wholeHeader ? GetUInt32(header + 8) : 0;

    // The count is the sender's claim; the bytes that are there bound what is allocated.
    const auto room = static_cast<std::uint64_t>(Stream.Remaining() / PointSize);
    const auto fit = static_cast<std::uint32_t>(std::min<std::uint64_t>(announced, room));
    Action.Points.resize(fit);
    const std::int64_t got = fit == 0 ? 0 : Stream.Read(Action.Points.data(), fit * PointSize);
    const auto complete = static_cast<std::uint32_t>(got / PointSize);
    Action.Points.resize(complete);
    PointsFromWire(Action.Points.data(), complete);
    Action.PointCount = complete;

    return wholeHeader && complete == announced;
}

void TScene::Render(TCanvas& Canvas, TRectF ClipRect) {
    BeginRender(Canvas, ClipRect);
    ReplayActions(Canvas, 0, fActionCount);
    ReplayActionInProgress(Canvas);
}

void TScene::RecordScale(const TCanvas& Canvas) {
    fWidthAdjustment = 1.0f / static_cast<float>(Canvas.Width());
    fHeightAdjustment = 1.0f / static_cast<float>(Canvas.Height());
}

void TScene::BeginRender(TCanvas& Canvas, TRectF ClipRect) {
    RecordScale(Canvas);
    Canvas.Stroke.Kind = TBrushKind::Solid;
    Canvas.Fill.Kind = TBrushKind::Solid;
    Canvas.Stroke.Color = 0xFFFFFFFF;
    Canvas.Fill.Color = 0xFF0000FF;
    Canvas.ClearRect(ClipRect, fClearColor);
}

void TScene::ReplayActions(TCanvas& Canvas, std::uint32_t First, std::uint32_t Last) {
    RecordScale(Canvas);
    Last = std::min(Last, fActionCount);
    for (std::uint32_t i = First; i < Last; ++i)
        RenderAction(Canvas, *fActions[i]);
}

void TScene::ReplayActionInProgress(TCanvas& Canvas) {
    RecordScale(Canvas);
    if (fConstructing)
        RenderAction(Canvas, fActionInProgress);
}

std::uint32_t TScene::TakeLowWater() {
    return std::exchange(fLowWater, fActionCount);
}

void TScene::ApplyToBrush(TSceneBrush& Brush, const TSceneAction& Action) {
    switch (Action.Action) {
    case saFillColor:
        Brush.FillColor = static_cast<TAlphaColor>(Action.Data);
        break;
    case saStrokeColor:
        Brush.StrokeColor = static_cast<TAlphaColor>(Action.Data);
        break;
    case saPenWidth:
        Brush.Thickness = static_cast<float>(Action.Data);
        break;
    default:
        break;
    }
}

void TScene::RenderAction(TCanvas& Canvas, const TSceneAction& Action) const {
    switch (Action.Action) {
    case saFreehand:
        RenderFreehand(Canvas, Action);
        break;
    case saFillColor:
        Canvas.Fill.Color = static_cast<TAlphaColor>(Action.Data);
        break;
    case saStrokeColor:
        Canvas.Stroke.Color = static_cast<TAlphaColor>(Action.Data);
        break;
    case saPenWidth:
        // Round to nearest, ties to even: 2^24 + 1 becomes 2^24, and every Data with the high half
        // set becomes 2^64. How absurd widths are drawn is the canvas's business.
        Canvas.Stroke.Thickness = static_cast<float>(Action.Data);
        break;
    default:
        // Background, clear and undo are applied by the list, never drawn; other kinds draw nothing.
        break;
    }
}

void TScene::RenderFreehand(TCanvas& Canvas, const TSceneAction& Action) const {
    // Dividing by the stored reciprocals, not multiplying by the size, keeps the mapping the exact
    // inverse of the one UpdateAction uses.
    const auto toCanvas = [this](const TPointF& P) {
        return TPointF{P.X / fWidthAdjustment, P.Y / fHeightAdjustment};
    };
    if (Action.PointCount < 2)
        return;
    // One stroke: the canvas may paint an opaque one as a single shape, each segment still its own band.
    Canvas.BeginStroke();
    for (std::uint32_t i = 1; i < Action.PointCount; ++i)
        Canvas.DrawLine(toCanvas(Action.Points[i - 1]), toCanvas(Action.Points[i]), 1.0f);
    Canvas.EndStroke();
}
