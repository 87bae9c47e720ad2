#pragma once

#include "platform/Canvas.h"
#include "platform/Stream.h"
#include "platform/Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// The kind of a scene action. Held in one byte; a decoded action may carry any byte value, and values
// past saPenWidth name no kind (they are stored like drawing actions and draw nothing).
enum TSceneActionType : std::uint8_t {
    saBackColor = 0,   // Data: background colour (low 32 bits); never stored
    saFreehand = 1,    // Points: the stroke, in drawing order
    saFillColor = 2,   // Data: fill colour (low 32 bits)
    saStrokeColor = 3, // Data: stroke colour (low 32 bits)
    saClear = 4,       // empties the scene
    saUndo = 5,        // drops the most recently stored action
    saPenWidth = 6,    // Data: stroke thickness in canvas units, all 64 bits unsigned
};

// One step of a drawing. Points are normalised to the drawing surface: (0, 0) top-left, (1, 1)
// bottom-right. Only the first PointCount points are meaningful; Points may be longer.
struct TSceneAction {
    TSceneActionType Action = saBackColor;
    std::uint64_t Data = 0;
    std::vector<TPointF> Points;
    std::uint32_t PointCount = 0;
};

// An action of the given kind holding exactly the given points.
inline TSceneAction MakeSceneAction(TSceneActionType Kind, std::uint64_t Data = 0, std::vector<TPointF> Points = {}) {
    TSceneAction action;
    action.Action = Kind;
    action.Data = Data;
    action.PointCount = static_cast<std::uint32_t>(Points.size());
    action.Points = std::move(Points);
    return action;
}

using TOnSceneActionEvent = std::function<void(TSceneAction NewAction)>;

// A drawing of its own size shown on a surface of another: whole, scaled uniformly to fit, centred on
// whole units. Returns where it goes on the surface; its width over DrawingWidth is the scale, which
// line widths take too. The rest of the surface shows DrawingMarginColor.
TRectF DrawingPlace(double SurfaceWidth, double SurfaceHeight, double DrawingWidth, double DrawingHeight);
inline constexpr TAlphaColor DrawingMarginColor = 0xFF303030;
// The whole pixels of Place (as DrawingPlace gives it): the drawing has those; a pixel it covers in
// part is the margin's.
TRectF DrawingPixels(const TRectF& Place);

// The brushes a replay carries from one action to the next: what colour and pen width actions set.
struct TSceneBrush {
    TAlphaColor StrokeColor = 0;
    TAlphaColor FillColor = 0;
    float Thickness = 1.0f;

    friend bool operator==(const TSceneBrush&, const TSceneBrush&) = default;
};

// A drawing: a background colour and an ordered list of stored actions, plus at most one action being
// built locally from pointer positions. Used from one thread only.
class TScene {
public:
    // Slots of the list and points of the action under construction grow in blocks of this size.
    static constexpr std::uint32_t GrowBy = 512;
    static constexpr TAlphaColor DefaultClearColor = 0xFF008000; // opaque green
    // Bytes of one action in a scene action stream: header, then 8 per point.
    static constexpr std::int64_t HeaderSize = 12;
    static constexpr std::int64_t PointSize = 8;

    TScene();
    virtual ~TScene();
    TScene(const TScene&) = delete;
    TScene& operator=(const TScene&) = delete;

    // Drops every stored action and any action under construction, brings the list back to GrowBy
    // empty slots and the background to DefaultClearColor. Every stored point array is released, the
    // ones in the first block of slots included. Notifies nobody.
    void Clear();

    // Applies one action: a background colour replaces the clear colour, a clear empties the scene, an
    // undo drops the last stored action, and every other kind is appended with its own copy of the
    // first PointCount points. The listener, if any, is told afterwards. An action handed over with
    // std::move gives the scene its point array instead of a copy of it.
    //
    // Returns false, and changes nothing and tells nobody, only when the action would be stored and
    // storing it would take StoredBytes() past StoreLimit(). Undo and clear free room.
    bool AddAction(TSceneAction NewAction);

    // Appends an action of a kind that is stored (never a background, clear or undo: false, and nothing
    // changes) as AddAction would, tagged with Author, a number of the caller's (see TSharedDrawing).
    // AddAction tags what it stores with 0.
    bool AddAuthoredAction(TSceneAction NewAction, std::uint32_t Author);
    // The tag of stored action Index, which must be below ActionCount().
    std::uint32_t AuthorOf(std::uint32_t Index) const { return fAuthors[Index]; }
    // Drops the stored actions at Indices, which ascend and are each below ActionCount(); the others
    // keep their order and close up. Their room in the store comes back at once. Notifies nobody.
    void RemoveActions(std::span<const std::uint32_t> Indices);

    // Appends an action that another scene stores (see SharedAction) without copying its points; it
    // is applied like AddAction would apply a copy of it, the listener and the store limit included.
    bool AddSharedAction(std::shared_ptr<const TSceneAction> Stored);

    // What a stored action costs against the store limit: its point array, the action itself, its
    // slot and the shared holder's bookkeeping, so that a flood of tiny actions counts as well as one
    // huge one.
    static std::int64_t StoredCost(std::uint32_t PointCount);
    // Bytes held by the stored actions, as StoredCost counts them.
    std::int64_t StoredBytes() const { return fStoredBytes; }
    // The most StoredBytes() may reach; 0 means no limit (the default). Lowering it below what is
    // stored drops nothing: only later appends are refused.
    std::int64_t StoreLimit() const { return fStoreLimit; }
    void SetStoreLimit(std::int64_t Bytes) { fStoreLimit = Bytes < 0 ? 0 : Bytes; }
    // Whether an action of this kind with this many points would be stored now.
    bool HasRoomFor(TSceneActionType Kind, std::uint32_t PointCount) const;

    // Local construction from surface coordinates, scaled by the canvas size of the last Render.
    void BeginNewAction(TSceneActionType ActionType, float X, float Y);
    void UpdateAction(float X, float Y);
    void EndAction();
    void CancelAction();

    // Clears ClipRect with the background colour and replays every stored action, then the action under
    // construction, scaling normalised points by the canvas size.
    void Render(TCanvas& Canvas, TRectF ClipRect);

    // The steps of Render, for views that keep a picture of the scene and bring it up to date in parts.
    // Render is BeginRender, ReplayActions over every stored action, then ReplayActionInProgress.
    //
    // BeginRender records the canvas scale, sets the brushes to their starting state and clears
    // ClipRect with the background colour.
    void BeginRender(TCanvas& Canvas, TRectF ClipRect);
    // Replays the stored actions First to Last - 1 with whatever brush state the canvas holds, and
    // records the canvas scale. Last is cut to ActionCount().
    void ReplayActions(TCanvas& Canvas, std::uint32_t First, std::uint32_t Last);
    // Draws the action under construction, if any, with the canvas's brush state.
    void ReplayActionInProgress(TCanvas& Canvas);

    // The brushes every replay starts from: opaque white strokes, opaque blue fill, 1 unit wide.
    static TSceneBrush StartingBrush() { return {0xFFFFFFFF, 0xFF0000FF, 1.0f}; }
    // Brush with what a replay makes of Action: colour and pen width actions change it, as they change
    // a canvas's brushes; nothing else does.
    static void ApplyToBrush(TSceneBrush& Brush, const TSceneAction& Action);

    // The lowest slot changed since the previous call: the smallest ActionCount() the list has had, or
    // the first slot that RemoveActions emptied if lower (0 after a clear); it starts afresh from the
    // current count. Stored actions below it are unchanged since that call, which is what a view that
    // keeps a picture needs to know. Meant for one such view per scene.
    std::uint32_t TakeLowWater();

    // The scene action stream: 12 + 8 x PointCount bytes, little-endian. See docs/scene-stream.md.
    static void ActionToStream(TSceneAction Action, TStream& Stream);
    // Reads one action from the current position. Never allocates more points than the stream has bytes
    // for. Returns true only when the whole action was present; on a short stream Action holds the
    // points that were read completely, and PointCount says how many.
    static bool ActionFromStream(TSceneAction& Action, TStream& Stream);

    const TOnSceneActionEvent& OnAction() const { return fOnAction; }
    void SetOnAction(TOnSceneActionEvent Handler) { fOnAction = std::move(Handler); }

    std::uint32_t ActionCount() const { return fActionCount; }
    std::uint32_t Capacity() const { return static_cast<std::uint32_t>(fActions.size()); }
    TAlphaColor ClearColor() const { return fClearColor; }
    // Slot Index, which must be below ActionCount().
    const TSceneAction& StoredAction(std::uint32_t Index) const { return *fActions[Index]; }
    // The same action, to be held beyond the scene's next change. A stored action is never changed:
    // an append puts a new one in its slot, so holders may read theirs from any thread while the scene
    // goes on.
    std::shared_ptr<const TSceneAction> SharedAction(std::uint32_t Index) const { return fActions[Index]; }
    bool Constructing() const { return fConstructing; }
    const TSceneAction& ActionInProgress() const { return fActionInProgress; }
    float WidthAdjustment() const { return fWidthAdjustment; }
    float HeightAdjustment() const { return fHeightAdjustment; }

private:
    bool Apply(TSceneAction NewAction, std::uint32_t Author);
    void Append(std::shared_ptr<const TSceneAction> Stored, std::uint32_t Author);
    void Notify(const TSceneAction& Applied) const;
    void ResetPointBuffer();
    void RecordScale(const TCanvas& Canvas);
    void RenderAction(TCanvas& Canvas, const TSceneAction& Action) const;
    void RenderFreehand(TCanvas& Canvas, const TSceneAction& Action) const;

    TAlphaColor fClearColor = DefaultClearColor;
    // Its size is the number of slots (a multiple of GrowBy); the vector's own spare capacity is not.
    // Slots at or past fActionCount may still hold dropped actions, or nothing.
    std::vector<std::shared_ptr<const TSceneAction>> fActions;
    std::uint32_t fActionCount = 0;
    // The author tag of each slot, as many as fActions has.
    std::vector<std::uint32_t> fAuthors;
    // Its Points size is the point buffer, a multiple of GrowBy once used; PointCount says how many
    // points are recorded. Data stays 0.
    TSceneAction fActionInProgress;
    bool fConstructing = false;
    TOnSceneActionEvent fOnAction;
    float fWidthAdjustment = 0.0f;
    float fHeightAdjustment = 0.0f;
    std::uint32_t fLowWater = 0;
    std::int64_t fStoredBytes = 0;
    std::int64_t fStoreLimit = 0;
};
