#include "view/SceneView.h"

#include "platform/QtCanvas.h"

#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

std::int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A segment worth handing to the canvas within Clip: the canvas skips the ones with a non-finite end
// itself, and one whose box, widened by half the pen, misses Clip paints nothing there.
bool Touches(const QPointF& A, const QPointF& B, const QRectF& Clip, double HalfPen) {
    const double left = std::min(A.x(), B.x()) - HalfPen;
    const double right = std::max(A.x(), B.x()) + HalfPen;
    const double top = std::min(A.y(), B.y()) - HalfPen;
    const double bottom = std::max(A.y(), B.y()) + HalfPen;
    return !(right < Clip.left() || left > Clip.right() || bottom < Clip.top() || top > Clip.bottom());
}

} // namespace

TSceneView::TSceneView(QWidget* Parent)
    : TDrawingSurface(Parent), fExpiry(this), fClock(SteadyNowMs) {
    // A picture finished off the UI thread: show it.
    connect(&fRenderer, &TPictureRenderer::PictureReady, this, [this] { SceneChanged(); });
    fExpiry.setSingleShot(true);
    fExpiry.callOnTimeout(this, [this] { ExpireLiveStrokes(); });
}

void TSceneView::SetClock(std::function<std::int64_t()> NowMs) {
    fClock = std::move(NowMs);
}

void TSceneView::paintEvent(QPaintEvent* Event) {
    if (!OnPaint || width() <= 0 || height() <= 0)
        return;
    fPaintRegion = Event->region();
    QPainter painter(this);
    TQtCanvas canvas(painter, width(), height());
    fPainter = &painter;
    fPaintCanvas = &canvas;
    OnPaint(this, canvas, ClipRect());
    fPainter = nullptr;
    fPaintCanvas = nullptr;
}

void TSceneView::PaintScene(TScene& Scene, TCanvas& Canvas, const TRectF& ARect) {
    if (&Canvas != fPaintCanvas || !fPainter) {
        Scene.Render(Canvas, ARect);
        fScale = QSizeF(Canvas.Width(), Canvas.Height());
        PaintLiveStrokes(Scene, Canvas, QRectF(ARect.Left, ARect.Top, ARect.Width(), ARect.Height()));
        return;
    }
    QElapsedTimer timer;
    timer.start();
    QPainter& painter = *fPainter;
    const QSize size(Canvas.Width(), Canvas.Height());
    fScale = QSizeF(size);
    fRenderer.Request(Scene, size, painter.device()->devicePixelRatioF());
    const TPictureRenderer::TPicture picture = fRenderer.Picture();
    TRetainedLayer::PaintPicture(painter, picture.Image, Scene.ClearColor(), QRectF(QPointF(0, 0), QSizeF(size)));
    fBrush = picture.Brush;
    // Records the scale of this canvas on the scene, which the strokes in progress and local
    // construction use; no stored action is drawn here.
    Scene.ReplayActions(Canvas, 0, 0);
    if (picture.Count < Scene.ActionCount() && picture.ShowsPrefixOf(Scene))
        fBrush = PaintNewerActions(Scene, Canvas, picture);
    // Only the area being repainted reaches the screen; segments outside it need not be drawn.
    const QRectF clip = QRectF(fPaintRegion.boundingRect());
    if (!fLive.Empty()) {
        TRetainedLayer::ApplyBrush(Canvas, fBrush);
        PaintLiveStrokes(Scene, Canvas, clip);
    }
    if (Scene.Constructing()) {
        TRetainedLayer::ApplyBrush(Canvas, fBrush);
        Scene.ReplayActionInProgress(Canvas);
    }
    if (OnPainted)
        OnPainted(timer.nsecsElapsed(), fPaintRegion);
}

// While the worker draws, the stored actions that the picture does not hold yet are drawn over it:
// every brush they set, and their strokes as far as they cost together no more than the renderer draws
// on the calling thread. A stroke too costly for that waits for the picture; a cheaper one after it is
// drawn, so that what other companions send shows at once whatever one of them sent before. Returns
// the brushes the scene's stored actions leave.
TRetainedLayer::TBrushState TSceneView::PaintNewerActions(TScene& Scene, TCanvas& Canvas,
                                                          const TPictureRenderer::TPicture& Picture) const {
    TRetainedLayer::ApplyBrush(Canvas, Picture.Brush);
    const double diagonal = std::hypot(static_cast<double>(Canvas.Width()), static_cast<double>(Canvas.Height()));
    double budget = fRenderer.Policy().CallerWork;
    for (std::uint32_t i = Picture.Count; i < Scene.ActionCount(); ++i) {
        const TSceneAction& action = Scene.StoredAction(i);
        if (action.Action == saFreehand) {
            const double work = TRetainedLayer::WorkOf(action, Canvas.Stroke.Thickness, diagonal);
            if (work > budget)
                continue;
            budget -= work;
        }
        Scene.ReplayActions(Canvas, i, i + 1);
    }
    return {Canvas.Stroke.Color, Canvas.Fill.Color, Canvas.Stroke.Thickness};
}

// Each stroke in progress as the scene would draw it were it stored now: the same division by the
// scene's reciprocals, the same segments, with the brush that the canvas holds.
void TSceneView::PaintLiveStrokes(TScene& Scene, TCanvas& Canvas, const QRectF& Clip) const {
    const float wAdjust = Scene.WidthAdjustment();
    const float hAdjust = Scene.HeightAdjustment();
    if (!(wAdjust > 0) || !(hAdjust > 0))
        return;
    const float thickness = Canvas.Stroke.Thickness;
    const double halfPen = std::isfinite(thickness) ? std::max(0.0, double(thickness)) / 2 + 2 : HUGE_VAL;
    for (const TLiveStrokes::TStroke* stroke : fLive.InDrawingOrder()) {
        const std::vector<TPointF>& points = stroke->Points;
        // Painted as the stored stroke will be, as one stroke, so nothing changes when it is finished.
        Canvas.BeginStroke();
        for (std::size_t i = 1; i < points.size(); ++i) {
            const TPointF a{points[i - 1].X / wAdjust, points[i - 1].Y / hAdjust};
            const TPointF b{points[i].X / wAdjust, points[i].Y / hAdjust};
            if (Touches(QPointF(a.X, a.Y), QPointF(b.X, b.Y), Clip, halfPen))
                Canvas.DrawLine(a, b, 1.0f);
        }
        Canvas.EndStroke();
    }
}

void TSceneView::SceneChanged() {
    InvalidateRect(ClipRect());
}

void TSceneView::ActionInProgressGrew(const TScene& Scene, std::uint32_t FromPoint) {
    const TSceneAction& action = Scene.ActionInProgress();
    if (!Scene.Constructing() || action.PointCount < 2)
        return;
    const std::uint32_t from = std::min(FromPoint == 0 ? 0 : FromPoint - 1, action.PointCount - 1);
    const std::optional<TRectF> box =
        DrawableBounds(std::span(action.Points.data() + from, action.PointCount - from));
    if (box)
        RepaintAround(*box, fBrush.Thickness);
}

void TSceneView::RepaintAround(const TRectF& Normalised, float Thickness) {
    if (fScale.isEmpty() || !std::isfinite(Thickness) || Thickness > width() + height()) {
        SceneChanged();
        return;
    }
    const double margin = std::max(0.0f, Thickness) / 2.0 + 2.0;
    const QRectF box(QPointF(Normalised.Left * fScale.width() - margin, Normalised.Top * fScale.height() - margin),
                     QPointF(Normalised.Right * fScale.width() + margin, Normalised.Bottom * fScale.height() + margin));
    update(box.toAlignedRect());
}

void TSceneView::Repaint(const TLiveStrokes::TChange& Change) {
    if (!Change.Changed)
        return;
    if (Change.Added)
        RepaintAround(*Change.Added, fBrush.Thickness);
    else
        SceneChanged();
}

void TSceneView::UpdateLiveStroke(const std::string& Sender, std::uint32_t Id, std::uint32_t First,
                                  std::span<const TPointF> Points) {
    Repaint(fLive.Update(Sender, Id, First, Points, fClock()));
    ScheduleExpiry();
}

void TSceneView::CancelLiveStroke(const std::string& Sender, std::uint32_t Id) {
    Repaint(fLive.Cancel(Sender, Id));
}

void TSceneView::DropLiveStroke(const std::string& Sender) {
    Repaint(fLive.Drop(Sender));
}

void TSceneView::ExpireLiveStrokes() {
    Repaint(fLive.Expire(fClock()));
    ScheduleExpiry();
}

void TSceneView::ScheduleExpiry() {
    const std::optional<std::int64_t> due = fLive.NextExpiry();
    if (!due) {
        fExpiry.stop();
        return;
    }
    const std::int64_t wait = std::clamp<std::int64_t>(*due - fClock(), 0, TLiveStrokes::IdleTimeoutMs);
    fExpiry.start(std::chrono::milliseconds(wait));
}
