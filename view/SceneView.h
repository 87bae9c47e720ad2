#pragma once

#include "platform/Forms.h"
#include "scene/uLiveStrokes.h"
#include "scene/uScene.h"
#include "view/PictureRenderer.h"

#include <QRegion>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

class QPainter;

// A drawing surface that shows a scene: a retained picture of its stored actions, the strokes that
// companions are drawing right now over it, and last the scene's own action under construction. The
// desktop's window and the companion's both draw through it.
//
// A repaint costs one blend of the picture over the background within the area repainted, plus what
// changed: a few new stored actions are drawn onto the picture at once, anything longer by a worker
// thread (see TPictureRenderer) while the surface shows the last finished picture, scaled if the
// surface changed size, with the newer stored actions that are cheap enough drawn over it; a new
// background is no drawing at all; and a stroke growing by a few points repaints only the box around
// its new segments.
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

    // Strokes in progress, by sender (see TLiveStrokes). Each repaints what it changed.
    void UpdateLiveStroke(const std::string& Sender, std::uint32_t Id, std::uint32_t First,
                          std::span<const TPointF> Points);
    void CancelLiveStroke(const std::string& Sender, std::uint32_t Id);
    void DropLiveStroke(const std::string& Sender);
    // Drops the strokes whose companions fell silent; runs by itself when one falls due.
    void ExpireLiveStrokes();
    const TLiveStrokes& LiveStrokes() const { return fLive; }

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
    void Repaint(const TLiveStrokes::TChange& Change);
    // Repaints the box Normalised (in scene coordinates) widened by half the current pen.
    void RepaintAround(const TRectF& Normalised, float Thickness);
    void ScheduleExpiry();
    void PaintLiveStrokes(TScene& Scene, TCanvas& Canvas, const QRectF& Clip) const;
    TRetainedLayer::TBrushState PaintNewerActions(TScene& Scene, TCanvas& Canvas,
                                                  const TPictureRenderer::TPicture& Picture) const;

    TLiveStrokes fLive;
    QTimer fExpiry;
    std::function<std::int64_t()> fClock;
    TPictureRenderer fRenderer;
    // The brushes the stored actions leave, as of the picture last painted.
    TRetainedLayer::TBrushState fBrush;
    // The painter and canvas of the paint under way, so PaintScene knows the canvas is its own.
    QPainter* fPainter = nullptr;
    TCanvas* fPaintCanvas = nullptr;
    QRegion fPaintRegion;
    // The scale of the last paint: normalised coordinates times this are surface coordinates.
    QSizeF fScale;
};
