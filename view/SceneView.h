#pragma once

#include "platform/Forms.h"
#include "scene/uLiveStrokes.h"
#include "scene/uScene.h"
#include "view/LiveLayer.h"
#include "view/PictureRenderer.h"

#include <QRegion>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class QPainter;

// A drawing surface that shows a scene: a retained picture of its stored actions, the strokes that
// companions are drawing right now over it, and last the scene's own action under construction. The
// desktop's window and the companion's both draw through it.
//
// A repaint costs one blend of the picture over the background within the area repainted, plus what
// changed: a few new stored actions are drawn onto the picture at once, anything longer by a worker
// thread (see TPictureRenderer) while the surface shows the last finished picture, scaled if the
// surface changed size; a new background is no drawing at all; and a stroke growing by a few points
// repaints only the box around its new segments.
//
// Ink never blinks. While the worker draws, the stored actions that the picture shown does not hold
// yet are drawn over it on an image of their own, the ink, as far as the renderer's share of the UI
// thread goes in one repaint and on in the next ones until all of them show; the exact picture then
// replaces them. A stroke that was shown in progress stays whole on the surface from its first update
// until a picture holds it: the ink draws it whole when it comes to it, and until then it is drawn
// over everything as it was while in progress. After an undo or a clear the picture shown is the
// newest one, or the newest earlier one, that holds nothing taken back.
//
// Strokes in progress of many points (a companion that pushes millions, or a pen down for minutes) are
// heavy: each run of them in drawing order is drawn once on a live layer (TLiveLayer) and composited at
// every paint, and drawn again, a bounded band of rows at each turn of the event loop, only when they
// change. Until then the surface shows them as they were: their display lags, the UI thread is never
// held for long. Lighter strokes are drawn at every paint, between the layers, in the order they
// started.
//
// The owner raises the paint through OnPaint as with any drawing surface and calls PaintScene from it.
class TSceneView : public TDrawingSurface {
    Q_OBJECT

public:
    explicit TSceneView(QWidget* Parent);

    // Paints Scene on the canvas that OnPaint handed over. Any other canvas gets a full replay of the
    // scene, with the strokes in progress over it.
    void PaintScene(TScene& Scene, TCanvas& Canvas, const TRectF& ARect);

    // The scene changed in any way: repaint all of it.
    void SceneChanged();
    // The scene's action under construction got points: repaint around its newest segments, from
    // point FromPoint on.
    void ActionInProgressGrew(const TScene& Scene, std::uint32_t FromPoint);

    // Strokes in progress, by sender (see TLiveStrokes). Each repaints what it changed. A stroke is
    // drawn with its sender's Pen when given, otherwise with the brushes the stored actions leave.
    void UpdateLiveStroke(const std::string& Sender, std::uint32_t Id, std::uint32_t First,
                          std::span<const TPointF> Points, std::optional<TSceneBrush> Pen = std::nullopt);
    void SetLivePen(const std::string& Sender, const TSceneBrush& Pen);
    void CancelLiveStroke(const std::string& Sender, std::uint32_t Id);
    void DropLiveStroke(const std::string& Sender);
    // Sender's stroke in progress was just stored as Scene's last action: it stays on the surface, as
    // that action, until a picture holds it (or it is taken back). Without a stroke in progress from
    // Sender this is only a repaint.
    void LiveStrokeStored(const std::string& Sender, const TScene& Scene);
    // The same for a stroke stored as Scene's action Index.
    void LiveStrokeStoredAt(const std::string& Sender, const TScene& Scene, std::uint32_t Index);
    void DropAllLiveStrokes();
    // The scene's own action under construction was just stored as its last action: it stays whole on
    // the surface until a picture holds it, as it was while it was drawn.
    void ActionInProgressStored(const TScene& Scene);
    // Drops the strokes whose companions fell silent; runs by itself when one falls due.
    void ExpireLiveStrokes();
    const TLiveStrokes& LiveStrokes() const { return fLive; }
    // The points all strokes in progress together may hold before the largest are thinned.
    void SetLiveStrokeBudget(std::size_t Points);
    // Which strokes in progress are drawn once and kept rather than at every paint, and how much of
    // them is drawn in one turn of the event loop (see TLiveLayer).
    void SetLiveLayerPolicy(TLiveLayerPolicy Policy);
    // The live layers, one for each run of heavy strokes in drawing order.
    const std::vector<TLiveLayer>& LiveLayers() const { return fLiveLayers; }
    // No layer has a step to take before the next paint.
    bool LiveLayersCaughtUp() const { return !fLiveLayerTimer.isActive(); }

    // The drawing's own size, in canvas units: it is shown whole, scaled uniformly to fit the surface
    // (line widths with it), centred, and the surface around it shows DrawingMarginColor (DrawingPlace). A circle stays
    // round on any surface, and at exactly this size the picture is the scene's own. Without one (the
    // default) the drawing is the whole surface.
    void SetDrawingSize(std::optional<QSize> Size);
    std::optional<QSize> DrawingSize() const { return fDrawingSize; }
    // Where the drawing is shown on the surface.
    QRectF DrawingRect() const;

    // Milliseconds on a monotonic clock, for the strokes in progress: the steady clock unless a test
    // sets another.
    void SetClock(std::function<std::int64_t()> NowMs);

    TPictureRenderer& Renderer() { return fRenderer; }

    // Called at the end of every paint that PaintScene made, with what it cost and the area it painted;
    // for measurements and tests.
    std::function<void(std::int64_t PaintNs, const QRegion& Painted)> OnPainted;

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    // Points: how many the update brought; more than ImmediatePoints wait for the next turn.
    void Repaint(const TLiveStrokes::TChange& Change, float Thickness, std::size_t Points = 0);
    // About what a 240 Hz pen draws in a second: an update of a companion that answers slowly.
    static constexpr std::size_t ImmediatePoints = 256;
    // The brushes a stroke in progress is drawn with.
    TSceneBrush PenOf(const TLiveStrokes::TStroke& Stroke) const { return Stroke.Pen.value_or(fBrush); }
    // Repaints the box Normalised (in scene coordinates) widened by half the current pen.
    // Now: at once rather than with the next turn of the event loop.
    void RepaintAround(const TRectF& Normalised, float Thickness, bool Now = true);
    void ScheduleExpiry();
    // Retained: this surface's own paint, where the heavy strokes show from the live layer.
    void PaintLiveStrokes(TScene& Scene, TCanvas& Canvas, const QRectF& Clip, bool Retained);
    // One step of the live layer's rebuild, in a turn of the event loop of its own.
    void StepLiveLayer();
    TRetainedLayer::TBrushState PaintNewerActions(TScene& Scene, TCanvas& Canvas,
                                                  const TPictureRenderer::TPicture& Picture);
    // Whether the ink holds what Scene stores after Picture, as far as it has come, at this size.
    bool InkFollows(const TScene& Scene, const TPictureRenderer::TPicture& Picture, QSize Size, double Ratio) const;
    // Draws more of the stored actions after the picture into the ink; true when it holds all of them.
    bool DrawInk(TScene& Scene, std::int64_t BudgetNs);
    void InkDrawn(std::span<const TPointF> Points, float Thickness);
    // Scene's last stored action stays whole on the surface until a picture holds it.
    void KeepShown(const TScene& Scene, std::uint32_t Index, std::optional<TSceneBrush> Pen);
    // Stored strokes shown in progress that a picture does not hold yet.
    void ForgetStoredStrokes(const TScene& Scene, std::uint32_t PictureCount);
    bool ShownInProgress(const TScene& Scene, std::uint32_t Index) const;
    void PaintStoredStrokes(TScene& Scene, TCanvas& Canvas, const QRectF& Clip) const;
    static void PaintSegments(TCanvas& Canvas, std::span<const TPointF> Points, float WidthAdjustment,
                              float HeightAdjustment, const QRectF& Clip);

    TLiveStrokes fLive;
    // The runs of heavy strokes in Order, each as where it begins and ends, at most MaxLayers of them;
    // the layers are matched to them, a layer to the run whose strokes it holds, so that fLiveLayers[i]
    // is the layer of run i.
    std::vector<std::pair<std::size_t, std::size_t>> MatchLiveLayers(const std::vector<const TLiveStrokes::TStroke*>& Order);
    TLiveLayerPolicy fLiveLayerPolicy;
    std::vector<TLiveLayer> fLiveLayers;
    // Where the last paint drew the strokes in progress, which the live layer's steps draw for.
    std::optional<TLiveLayer::TTarget> fLiveTarget;
    QTimer fLiveLayerTimer;
    // Strokes that were in progress and are stored now, each at its index, until a picture holds it.
    struct TStoredStroke {
        std::uint32_t Index;
        std::weak_ptr<const TSceneAction> Action;
        // What it was drawn with while in progress; the stored actions' brushes when not known.
        std::optional<TSceneBrush> Pen;
    };
    std::vector<TStoredStroke> fStoredStrokes;
    // The ink: the stored actions after the picture it was begun over (that picture's Count and Last),
    // drawn up to action Next, segment Segment of it, with the brushes they leave. Done and Current are
    // the last action drawn whole and the one partly drawn, so that an undo of either is noticed.
    struct TInk {
        QImage Image;
        QSize Size;
        double Ratio = 0;
        std::uint32_t Base = 0;
        std::weak_ptr<const TSceneAction> BaseLast;
        std::uint32_t Next = 0;
        std::uint32_t Segment = 0;
        std::weak_ptr<const TSceneAction> Done;
        std::weak_ptr<const TSceneAction> Current;
        TRetainedLayer::TBrushState Brush;
        // The device pixels that anything was drawn on.
        QRect Drawn;
    };
    TInk fInk;
    // Brings the next repaint while the ink is not done.
    QTimer fInkTimer;
    QTimer fExpiry;
    std::function<std::int64_t()> fClock;
    TPictureRenderer fRenderer;
    // The brushes the stored actions leave, as of the picture last painted.
    TRetainedLayer::TBrushState fBrush;
    // The painter and canvas of the paint under way, so PaintScene knows the canvas is its own.
    QPainter* fPainter = nullptr;
    TCanvas* fPaintCanvas = nullptr;
    // The area being repainted: on the surface, and in the canvas's units.
    QRegion fWidgetRegion;
    QRegion fPaintRegion;
    std::optional<QSize> fDrawingSize;
    // The paint under way repaints all of the drawing.
    bool fWholeRepaint = false;
    // Where the last paint showed the drawing, and how many surface units a canvas unit took.
    QRectF fShownAt;
    double fWidthScale = 1.0;
    // Device pixels per canvas unit.
    double PixelRatio() const;
    // The scale of the last paint: normalised coordinates times this, from fShownAt's corner, are surface
    // coordinates.
    QSizeF fScale;
};
