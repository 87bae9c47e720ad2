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

TRetainedLayer::TBrushState BrushOf(const TCanvas& Canvas) {
    return {Canvas.Stroke.Color, Canvas.Fill.Color, Canvas.Stroke.Thickness};
}

// Strokes shown in progress and stored since, that no picture holds yet: one or two a companion at
// most in ordinary use; the oldest are let go past this.
constexpr std::size_t MaxStoredStrokes = 256;

// The ink draws on while it is not done, at about this pace: the renderer's share of the UI thread in
// each repaint, and the rest of the time for everything else.
constexpr int InkIntervalMs = 16;

} // namespace

TSceneView::TSceneView(QWidget* Parent)
    : TDrawingSurface(Parent), fLiveLayerTimer(this), fInkTimer(this), fExpiry(this), fClock(SteadyNowMs) {
    // A picture finished off the UI thread: show it.
    connect(&fRenderer, &TPictureRenderer::PictureReady, this, [this] { SceneChanged(); });
    fInkTimer.setSingleShot(true);
    fInkTimer.setInterval(InkIntervalMs);
    fInkTimer.callOnTimeout(this, [this] { SceneChanged(); });
    fExpiry.setSingleShot(true);
    fExpiry.callOnTimeout(this, [this] { ExpireLiveStrokes(); });
    // Each step of a rebuild is a turn of its own: whatever else came (an update, an action) is
    // handled between two of them.
    fLiveLayerTimer.setSingleShot(true);
    fLiveLayerTimer.setInterval(0);
    fLiveLayerTimer.callOnTimeout(this, [this] { StepLiveLayer(); });
}

void TSceneView::SetClock(std::function<std::int64_t()> NowMs) {
    fClock = std::move(NowMs);
}

void TSceneView::SetDrawingSize(std::optional<QSize> Size) {
    if (Size && Size->isEmpty())
        Size.reset();
    if (fDrawingSize == Size)
        return;
    fDrawingSize = Size;
    SceneChanged();
}

QRectF TSceneView::DrawingRect() const {
    if (!fDrawingSize)
        return QRectF(0, 0, width(), height());
    const TRectF place = DrawingPlace(width(), height(), fDrawingSize->width(), fDrawingSize->height());
    return QRectF(QPointF(place.Left, place.Top), QPointF(place.Right, place.Bottom));
}

void TSceneView::paintEvent(QPaintEvent* Event) {
    if (!OnPaint || width() <= 0 || height() <= 0)
        return;
    fWidgetRegion = Event->region();
    QPainter painter(this);
    const QRectF drawing = DrawingRect();
    QSize size(width(), height());
    fShownAt = drawing;
    fWidthScale = 1.0;
    fPaintRegion = fWidgetRegion;
    if (fDrawingSize) {
        // The margins, then the drawing in its own units, scaled into its place.
        // The drawing has the pixels it covers whole; one it covers in part is the margin's.
        const TRectF pixels = DrawingPixels({float(drawing.left()), float(drawing.top()), float(drawing.right()),
                                             float(drawing.bottom())});
        const QRect inner(QPoint(int(pixels.Left), int(pixels.Top)), QPoint(int(pixels.Right) - 1, int(pixels.Bottom) - 1));
        for (const QRect& margin : fWidgetRegion.subtracted(inner))
            painter.fillRect(margin, QColor::fromRgba(DrawingMarginColor));
        painter.setClipRect(inner);
        size = *fDrawingSize;
        fWidthScale = drawing.width() / size.width();
        painter.translate(drawing.topLeft());
        painter.scale(fWidthScale, fWidthScale);
        fPaintRegion = QTransform::fromScale(1 / fWidthScale, 1 / fWidthScale)
                           .map(fWidgetRegion.translated(-drawing.topLeft().toPoint()));
    }
    fWholeRepaint = fWidgetRegion.contains(drawing.toAlignedRect().intersected(rect()));
    TQtCanvas canvas(painter, size.width(), size.height());
    fPainter = &painter;
    fPaintCanvas = &canvas;
    OnPaint(this, canvas, TRectF{0, 0, float(size.width()), float(size.height())});
    fPainter = nullptr;
    fPaintCanvas = nullptr;
}

double TSceneView::PixelRatio() const {
    return devicePixelRatioF() * fWidthScale;
}

void TSceneView::PaintScene(TScene& Scene, TCanvas& Canvas, const TRectF& ARect) {
    if (&Canvas != fPaintCanvas || !fPainter) {
        Scene.Render(Canvas, ARect);
        fScale = QSizeF(Canvas.Width(), Canvas.Height());
        PaintLiveStrokes(Scene, Canvas, QRectF(ARect.Left, ARect.Top, ARect.Width(), ARect.Height()), false);
        return;
    }
    QElapsedTimer timer;
    timer.start();
    QPainter& painter = *fPainter;
    const QSize size(Canvas.Width(), Canvas.Height());
    fScale = fShownAt.size();
    fRenderer.Request(Scene, size, PixelRatio());
    // Never a picture with a stroke taken back since: after an undo, an earlier one until the worker
    // has drawn the picture without it.
    const TPictureRenderer::TPicture picture = fRenderer.Picture().NewestPrefixOf(Scene);
    TRetainedLayer::PaintPicture(painter, picture.Image, Scene.ClearColor(), QRectF(QPointF(0, 0), QSizeF(size)));
    fBrush = picture.Brush;
    // Records the scale of this canvas on the scene, which the strokes in progress and local
    // construction use; no stored action is drawn here.
    Scene.ReplayActions(Canvas, 0, 0);
    ForgetStoredStrokes(Scene, picture.Count);
    if (picture.Count < Scene.ActionCount()) {
        fBrush = PaintNewerActions(Scene, Canvas, picture);
    } else {
        // Nothing to show from the ink; its image stays for the next time, cleared then.
        fInk.Next = UINT32_MAX;
        fInkTimer.stop();
    }
    // Only the area being repainted reaches the screen; segments outside it need not be drawn.
    const QRectF clip = QRectF(fPaintRegion.boundingRect());
    if (!fStoredStrokes.empty())
        PaintStoredStrokes(Scene, Canvas, clip);
    if (!fLive.Empty())
        PaintLiveStrokes(Scene, Canvas, clip, true);
    if (Scene.Constructing()) {
        TRetainedLayer::ApplyBrush(Canvas, fBrush);
        Scene.ReplayActionInProgress(Canvas);
    }
    if (OnPainted)
        OnPainted(timer.nsecsElapsed(), fWidgetRegion);
}

// While the worker draws, the stored actions that the picture does not hold yet show from the ink,
// drawn on as far as the renderer draws on the calling thread in each repaint. Returns the brushes the
// scene's stored actions leave.
TRetainedLayer::TBrushState TSceneView::PaintNewerActions(TScene& Scene, TCanvas& Canvas,
                                                          const TPictureRenderer::TPicture& Picture) {
    const QSize size(Canvas.Width(), Canvas.Height());
    const double ratio = PixelRatio();
    // The ink draws on in repaints of the whole surface, which its timer brings; the small repaints of
    // a stroke in progress only show it, and stay cheap.
    bool drawOn = fWholeRepaint;
    if (!InkFollows(Scene, Picture, size, ratio)) {
        drawOn = true;
        // The image is kept at the same size: only what was drawn on it is cleared.
        QImage image = std::move(fInk.Image);
        const QRect drawn = fInk.Drawn;
        if (image.isNull() || fInk.Size != size || fInk.Ratio != ratio) {
            image = TRetainedLayer::NewImage(size, ratio);
            image.fill(Qt::transparent);
        } else if (!drawn.isEmpty()) {
            QPainter clear(&image);
            clear.setCompositionMode(QPainter::CompositionMode_Source);
            clear.fillRect(QRectF(drawn.topLeft() / ratio, QSizeF(drawn.size()) / ratio), Qt::transparent);
        }
        fInk = {};
        fInk.Image = std::move(image);
        fInk.Size = size;
        fInk.Ratio = ratio;
        fInk.Base = Picture.Count;
        fInk.BaseLast = Picture.Last;
        fInk.Next = Picture.Count;
        fInk.Brush = Picture.Brush;
    }
    // The renderer's share of the UI thread: its units are about a microsecond each.
    const auto budgetNs = static_cast<std::int64_t>(fRenderer.Policy().CallerWork * 1000);
    const bool done = drawOn ? DrawInk(Scene, budgetNs) : fInk.Next >= Scene.ActionCount();
    if (!fInk.Drawn.isEmpty())
        fPainter->drawImage(QRectF(QPointF(fInk.Drawn.topLeft()) / ratio, QSizeF(fInk.Drawn.size()) / ratio), fInk.Image,
                            QRectF(fInk.Drawn));
    if (done) {
        fInkTimer.stop();
        return fInk.Brush;
    }
    if (!fInkTimer.isActive())
        fInkTimer.start();
    // What the rest leave, as the replay would: their brushes without their strokes.
    TSizedCanvas brushes(Canvas.Width(), Canvas.Height());
    TRetainedLayer::ApplyBrush(brushes, fInk.Brush);
    for (std::uint32_t i = fInk.Next; i < Scene.ActionCount(); ++i)
        if (Scene.StoredAction(i).Action != saFreehand)
            Scene.ReplayActions(brushes, i, i + 1);
    return BrushOf(brushes);
}

bool TSceneView::InkFollows(const TScene& Scene, const TPictureRenderer::TPicture& Picture, QSize Size,
                            double Ratio) const {
    if (fInk.Image.isNull() || fInk.Size != Size || fInk.Ratio != Ratio || fInk.Base != Picture.Count ||
        fInk.BaseLast.lock() != Picture.Last.lock() || fInk.Next > Scene.ActionCount())
        return false;
    if (fInk.Next > fInk.Base && Scene.SharedAction(fInk.Next - 1) != fInk.Done.lock())
        return false;
    return fInk.Segment == 0 ||
           (fInk.Next < Scene.ActionCount() && Scene.SharedAction(fInk.Next) == fInk.Current.lock());
}

// Draws for about BudgetNs, in chunks of segments that double while they are quick: what a segment
// costs varies too much (a pen across the whole surface, a short dab) for any count to be right. At
// least one chunk a repaint, so the ink always gets on.
bool TSceneView::DrawInk(TScene& Scene, std::int64_t BudgetNs) {
    QElapsedTimer timer;
    timer.start();
    TQtCanvas canvas(fInk.Image);
    TRetainedLayer::ApplyBrush(canvas, fInk.Brush);
    const float wAdjust = Scene.WidthAdjustment();
    const float hAdjust = Scene.HeightAdjustment();
    const QRectF everywhere(-1e300, -1e300, 2e300, 2e300);
    const float shorterSide = float(std::min(fInk.Size.width(), fInk.Size.height()));
    std::uint32_t chunk = 1;
    while (fInk.Next < Scene.ActionCount()) {
        const std::uint32_t i = fInk.Next;
        const TSceneAction& action = Scene.StoredAction(i);
        // A pen as wide as the surface is no stroke a hand draws, and no form of it is cheap: each
        // segment is a pass over the whole picture. It waits for the worker's picture.
        const bool shown = ShownInProgress(Scene, i);
        const bool absurd = !(canvas.Stroke.Thickness < shorterSide) && !shown;
        if (action.Action == saFreehand && action.PointCount >= 2 && !absurd) {
            const std::uint32_t segments = action.PointCount - 1;
            // A stroke shown in progress is drawn whole, as it was shown.
            const std::uint32_t count =
                shown ? segments - fInk.Segment : std::min(chunk, segments - fInk.Segment);
            const std::span<const TPointF> points(action.Points.data() + fInk.Segment, count + 1);
            PaintSegments(canvas, points, wAdjust, hAdjust, everywhere);
            InkDrawn(points, canvas.Stroke.Thickness);
            fInk.Segment += count;
            chunk = std::min<std::uint32_t>(chunk * 2, 1u << 16);
        } else if (action.Action != saFreehand) {
            Scene.ReplayActions(canvas, i, i + 1);
        }
        if (fInk.Segment == 0 || fInk.Segment >= action.PointCount - 1) {
            fInk.Done = Scene.SharedAction(i);
            fInk.Current.reset();
            fInk.Segment = 0;
            ++fInk.Next;
        } else {
            fInk.Current = Scene.SharedAction(i);
        }
        if (timer.nsecsElapsed() >= BudgetNs)
            break;
    }
    fInk.Brush = BrushOf(canvas);
    return fInk.Next >= Scene.ActionCount();
}

// Widens the part of the ink that holds anything by the box round Points (normalised) and half the pen.
void TSceneView::InkDrawn(std::span<const TPointF> Points, float Thickness) {
    const QRect all(QPoint(0, 0), fInk.Image.size());
    const std::optional<TRectF> box = DrawableBounds(Points);
    if (!box)
        return;
    const double w = fInk.Size.width() * fInk.Ratio;
    const double h = fInk.Size.height() * fInk.Ratio;
    const double margin = std::isfinite(Thickness) ? std::max(0.0f, Thickness) / 2.0 * fInk.Ratio + 2.0 : HUGE_VAL;
    if (!(margin < w + h)) {
        fInk.Drawn = all;
        return;
    }
    const QRectF device(QPointF(std::clamp(box->Left * w - margin, -1.0, w + 1), std::clamp(box->Top * h - margin, -1.0, h + 1)),
                        QPointF(std::clamp(box->Right * w + margin, -1.0, w + 1), std::clamp(box->Bottom * h + margin, -1.0, h + 1)));
    fInk.Drawn |= device.toAlignedRect() & all;
}

void TSceneView::LiveStrokeStored(const std::string& Sender, const TScene& Scene) {
    if (Scene.ActionCount() > 0)
        LiveStrokeStoredAt(Sender, Scene, Scene.ActionCount() - 1);
    else
        DropLiveStroke(Sender);
}

void TSceneView::LiveStrokeStoredAt(const std::string& Sender, const TScene& Scene, std::uint32_t Index) {
    const auto live = fLive.Strokes().find(Sender);
    if (live != fLive.Strokes().end())
        KeepShown(Scene, Index, live->second.Pen);
    fLive.Drop(Sender);
    SceneChanged();
}

void TSceneView::DropAllLiveStrokes() {
    Repaint(fLive.DropAll(), fBrush.Thickness);
}

void TSceneView::ActionInProgressStored(const TScene& Scene) {
    if (Scene.ActionCount() > 0)
        KeepShown(Scene, Scene.ActionCount() - 1, fBrush);
    SceneChanged();
}

void TSceneView::KeepShown(const TScene& Scene, std::uint32_t Index, std::optional<TSceneBrush> Pen) {
    if (Index >= Scene.ActionCount())
        return;
    if (fStoredStrokes.size() >= MaxStoredStrokes)
        fStoredStrokes.erase(fStoredStrokes.begin());
    fStoredStrokes.push_back({Index, Scene.SharedAction(Index), Pen});
}

void TSceneView::ForgetStoredStrokes(const TScene& Scene, std::uint32_t PictureCount) {
    std::erase_if(fStoredStrokes, [&](const TStoredStroke& Stroke) {
        return Stroke.Index < PictureCount || Stroke.Index >= Scene.ActionCount() ||
               Scene.SharedAction(Stroke.Index) != Stroke.Action.lock();
    });
}

bool TSceneView::ShownInProgress(const TScene& Scene, std::uint32_t Index) const {
    return std::any_of(fStoredStrokes.begin(), fStoredStrokes.end(), [&](const TStoredStroke& Stroke) {
        return Stroke.Index == Index && Scene.SharedAction(Index) == Stroke.Action.lock();
    });
}

// The stored strokes shown in progress that the ink has not come to yet, over everything, as they were
// shown while in progress.
void TSceneView::PaintStoredStrokes(TScene& Scene, TCanvas& Canvas, const QRectF& Clip) const {
    for (const TStoredStroke& stroke : fStoredStrokes) {
        if (stroke.Index < fInk.Next)
            continue;
        const TSceneAction& action = Scene.StoredAction(stroke.Index);
        TRetainedLayer::ApplyBrush(Canvas, stroke.Pen.value_or(fBrush));
        PaintSegments(Canvas, std::span(action.Points.data(), action.PointCount), Scene.WidthAdjustment(),
                      Scene.HeightAdjustment(), Clip);
    }
}

// The segments between Points as the scene draws a stroke: the same division by the scene's
// reciprocals, as one stroke, with the brush that the canvas holds; those that miss Clip are left out.
void TSceneView::PaintSegments(TCanvas& Canvas, std::span<const TPointF> Points, float WidthAdjustment,
                               float HeightAdjustment, const QRectF& Clip) {
    if (!(WidthAdjustment > 0) || !(HeightAdjustment > 0))
        return;
    const float thickness = Canvas.Stroke.Thickness;
    const double halfPen = std::isfinite(thickness) ? std::max(0.0, double(thickness)) / 2 + 2 : HUGE_VAL;
    Canvas.BeginStroke();
    for (std::size_t i = 1; i < Points.size(); ++i) {
        const TPointF a{Points[i - 1].X / WidthAdjustment, Points[i - 1].Y / HeightAdjustment};
        const TPointF b{Points[i].X / WidthAdjustment, Points[i].Y / HeightAdjustment};
        if (Touches(QPointF(a.X, a.Y), QPointF(b.X, b.Y), Clip, halfPen))
            Canvas.DrawLine(a, b, 1.0f);
    }
    Canvas.EndStroke();
}

// Each stroke in progress as the scene would draw it were it stored now, painted as the stored stroke
// will be, so nothing changes when it is finished. On this surface's own paint each run of heavy ones
// shows from its live layer, as far as the layer has drawn them (scaled, after a resize, until it has
// drawn them again); a heavy stroke the layer does not hold yet is drawn here while it is still short
// enough to be cheap, and otherwise waits for the layer.
void TSceneView::PaintLiveStrokes(TScene& Scene, TCanvas& Canvas, const QRectF& Clip, bool Retained) {
    const std::vector<const TLiveStrokes::TStroke*> order = fLive.InDrawingOrder();
    const auto paint = [&](const TLiveStrokes::TStroke& Stroke) {
        TRetainedLayer::ApplyBrush(Canvas, PenOf(Stroke));
        PaintSegments(Canvas, Stroke.Points, Scene.WidthAdjustment(), Scene.HeightAdjustment(), Clip);
    };
    const std::vector<std::pair<std::size_t, std::size_t>> runs =
        Retained ? MatchLiveLayers(order) : std::vector<std::pair<std::size_t, std::size_t>>{};
    if (runs.empty()) {
        for (const TLiveStrokes::TStroke* stroke : order)
            paint(*stroke);
        return;
    }
    fLiveTarget = TLiveLayer::TTarget{QSize(Canvas.Width(), Canvas.Height()), PixelRatio(), Scene.WidthAdjustment(),
                                      Scene.HeightAdjustment(), fBrush};
    std::size_t next = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (; next < runs[r].first; ++next)
            paint(*order[next]);
        const TLiveLayer& layer = fLiveLayers[r];
        const TLiveLayer::TRunOf run = std::span(order).subspan(runs[r].first, runs[r].second - runs[r].first);
        if (!layer.Current(run, *fLiveTarget) && !fLiveLayerTimer.isActive())
            fLiveLayerTimer.start();
        const QImage& front = layer.Front();
        if (!layer.Empty())
            fPainter->drawImage(QRectF(QPointF(0, 0), QSizeF(fLiveTarget->Size)), front, QRectF(front.rect()));
        for (const TLiveStrokes::TStroke* stroke : run)
            if (!layer.Holds(stroke->Started) && stroke->Points.size() < 2 * fLiveLayerPolicy.HeavyPoints)
                paint(*stroke);
        next = runs[r].second;
    }
    for (; next < order.size(); ++next)
        paint(*order[next]);
}

std::vector<std::pair<std::size_t, std::size_t>>
TSceneView::MatchLiveLayers(const std::vector<const TLiveStrokes::TStroke*>& Order) {
    const std::size_t heavy = std::max<std::size_t>(fLiveLayerPolicy.HeavyPoints, 2);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < Order.size() && runs.size() < fLiveLayerPolicy.MaxLayers;) {
        if (Order[i]->Points.size() < heavy) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < Order.size() && Order[i]->Points.size() >= heavy)
            ++i;
        runs.emplace_back(begin, i);
    }
    std::vector<TLiveLayer> layers;
    for (const auto& [begin, end] : runs) {
        const TLiveLayer::TRunOf run = std::span(Order).subspan(begin, end - begin);
        const auto it = std::find_if(fLiveLayers.begin(), fLiveLayers.end(),
                                     [&](const TLiveLayer& Layer) { return Layer.Serves(run); });
        if (it != fLiveLayers.end()) {
            layers.push_back(std::move(*it));
            fLiveLayers.erase(it);
        } else {
            layers.emplace_back(fLiveLayerPolicy);
        }
    }
    fLiveLayers = std::move(layers);
    if (runs.empty())
        fLiveLayerTimer.stop();
    return runs;
}

// One band of the first layer that is behind; the next with the next turn.
void TSceneView::StepLiveLayer() {
    if (!fLiveTarget)
        return;
    const std::vector<const TLiveStrokes::TStroke*> order = fLive.InDrawingOrder();
    const std::vector<std::pair<std::size_t, std::size_t>> runs = MatchLiveLayers(order);
    bool stepped = false;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const TLiveLayer::TRunOf run = std::span(order).subspan(runs[r].first, runs[r].second - runs[r].first);
        if (fLiveLayers[r].Current(run, *fLiveTarget))
            continue;
        if (stepped) {
            fLiveLayerTimer.start();
            return;
        }
        stepped = true;
        // A new image shows everywhere the strokes are.
        if (fLiveLayers[r].Step(run, *fLiveTarget))
            SceneChanged();
        if (!fLiveLayers[r].Current(run, *fLiveTarget)) {
            fLiveLayerTimer.start();
            return;
        }
    }
}

void TSceneView::SetLiveLayerPolicy(TLiveLayerPolicy Policy) {
    fLiveLayerPolicy = Policy;
    fLiveLayers.clear();
    SceneChanged();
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

void TSceneView::RepaintAround(const TRectF& Normalised, float Thickness, bool Now) {
    if (fScale.isEmpty() || !std::isfinite(Thickness) || Thickness * fWidthScale > width() + height()) {
        SceneChanged();
        return;
    }
    const double margin = std::max(0.0f, Thickness) * fWidthScale / 2.0 + 2.0;
    const QPointF at = fShownAt.topLeft();
    const QRectF box(QPointF(at.x() + Normalised.Left * fScale.width() - margin,
                             at.y() + Normalised.Top * fScale.height() - margin),
                     QPointF(at.x() + Normalised.Right * fScale.width() + margin,
                             at.y() + Normalised.Bottom * fScale.height() + margin));
    // Painted now, in the turn of the event loop that brought the points: a few segments cost less
    // than the wait for the next turn. Many wait for it, and go with whatever else came meanwhile.
    if (Now)
        repaint(box.toAlignedRect());
    else
        update(box.toAlignedRect());
}

void TSceneView::Repaint(const TLiveStrokes::TChange& Change, float Thickness, std::size_t Points) {
    if (!Change.Changed)
        return;
    if (Change.Added)
        RepaintAround(*Change.Added, Thickness, Points <= ImmediatePoints);
    else
        SceneChanged();
}

void TSceneView::UpdateLiveStroke(const std::string& Sender, std::uint32_t Id, std::uint32_t First,
                                  std::span<const TPointF> Points, std::optional<TSceneBrush> Pen) {
    const TLiveStrokes::TChange change = fLive.Update(Sender, Id, First, Points, fClock());
    const auto live = fLive.Strokes().find(Sender);
    if (Pen && live != fLive.Strokes().end())
        Repaint(fLive.SetPen(Sender, *Pen), Pen->Thickness);
    Repaint(change, live != fLive.Strokes().end() ? PenOf(live->second).Thickness : fBrush.Thickness, Points.size());
    ScheduleExpiry();
}

void TSceneView::SetLivePen(const std::string& Sender, const TSceneBrush& Pen) {
    Repaint(fLive.SetPen(Sender, Pen), Pen.Thickness);
}

void TSceneView::CancelLiveStroke(const std::string& Sender, std::uint32_t Id) {
    Repaint(fLive.Cancel(Sender, Id), fBrush.Thickness);
}

void TSceneView::DropLiveStroke(const std::string& Sender) {
    Repaint(fLive.Drop(Sender), fBrush.Thickness);
}

void TSceneView::SetLiveStrokeBudget(std::size_t Points) {
    Repaint(fLive.SetBudget(Points), fBrush.Thickness);
}

void TSceneView::ExpireLiveStrokes() {
    Repaint(fLive.Expire(fClock()), fBrush.Thickness);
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
