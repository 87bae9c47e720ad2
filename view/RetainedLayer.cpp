#include "view/RetainedLayer.h"

#include "platform/QtCanvas.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Passes everything to the canvas it wraps until the stop check says to give up; from then on it
// draws nothing, so the replay under way runs out quickly. Asked every few segments: one segment of
// an absurd pen can take a third of a millisecond.
class TStoppableCanvas final : public TCanvas {
public:
    TStoppableCanvas(TCanvas& Inner, const TRetainedLayer::TStopCheck& Stop) : fInner(Inner), fStop(Stop) {
        Stroke = Inner.Stroke;
        Fill = Inner.Fill;
    }

    int Width() const override { return fInner.Width(); }
    int Height() const override { return fInner.Height(); }
    void ClearRect(const TRectF& ARect, TAlphaColor AColor) override {
        if (fStopped)
            return;
        Pass();
        fInner.ClearRect(ARect, AColor);
    }
    void DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity) override {
        if (fStopped)
            return;
        if (fStop && ++fLines % 16 == 0 && fStop(fAction)) {
            fStopped = true;
            return;
        }
        Pass();
        fInner.DrawLine(APt1, APt2, AOpacity);
    }
    void BeginStroke() override { fInner.BeginStroke(); }
    void EndStroke() override { fInner.EndStroke(); }

    // The stored action about to be replayed; false when the update is to stop before it.
    bool StartAction(std::uint32_t Index) {
        fAction = Index;
        if (!fStopped && fStop && fStop(Index))
            fStopped = true;
        return !fStopped;
    }
    bool Stopped() const { return fStopped; }

private:
    void Pass() {
        fInner.Stroke = Stroke;
        fInner.Fill = Fill;
    }

    TCanvas& fInner;
    const TRetainedLayer::TStopCheck& fStop;
    std::uint32_t fAction = 0;
    std::uint32_t fLines = 0;
    bool fStopped = false;
};

// The brushes a replay starts from; the same as the scene's own render sets.
TRetainedLayer::TBrushState StartingBrush() {
    return {0xFFFFFFFF, 0xFF0000FF, 1.0f};
}

} // namespace

QImage TRetainedLayer::NewImage(QSize Size, double Ratio) {
    QImage image(QSize(static_cast<int>(std::ceil(Size.width() * Ratio)), static_cast<int>(std::ceil(Size.height() * Ratio))),
                 TQtCanvas::PreferredImageFormat);
    image.setDevicePixelRatio(Ratio);
    return image;
}

QImage TRetainedLayer::FullReplay(TScene& Scene, QSize Size, double Ratio) {
    QImage image = NewImage(Size, Ratio);
    {
        TQtCanvas canvas(image);
        Scene.BeginRender(canvas, {0, 0, float(Size.width()), float(Size.height())});
        Scene.ReplayActions(canvas, 0, Scene.ActionCount());
    }
    return image;
}

void TRetainedLayer::PaintPicture(QPainter& Painter, const QImage& Picture, const QRectF& Target) {
    if (Picture.isNull())
        return;
    Painter.save();
    Painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (Picture.deviceIndependentSize() == Target.size())
        Painter.drawImage(Target.topLeft(), Picture);
    else
        Painter.drawImage(Target, Picture);
    Painter.restore();
}

std::size_t TRetainedLayer::MemoryBytes() const {
    std::size_t bytes = static_cast<std::size_t>(fImage.sizeInBytes());
    for (const TSnapshot& snapshot : fSnapshots)
        bytes += static_cast<std::size_t>(snapshot.Image.sizeInBytes());
    return bytes;
}

double TRetainedLayer::WorkOf(const TSceneAction& Action, float Thickness, double Diagonal) {
    if (Action.Action != saFreehand || Action.PointCount < 2)
        return 1.0;
    // The canvas draws any pen wider than the diagonal as twice the diagonal.
    const double width = std::isfinite(Thickness) ? std::clamp(static_cast<double>(Thickness), 0.0, 2 * Diagonal)
                                                  : 2 * Diagonal;
    return 1.0 + (Action.PointCount - 1) * (1.0 + width / 3.0);
}

void TRetainedLayer::Update(TScene& Scene, QSize Size, double Ratio) {
    // Whatever the picture holds below the low-water mark is still what the scene stores.
    Update(Scene, Scene.TakeLowWater(), Size, Ratio, {});
}

bool TRetainedLayer::Update(TScene& Scene, std::uint32_t Unchanged, QSize Size, double Ratio,
                            const TStopCheck& Stop) {
    if (!fValid || Size != fSize || Ratio != fRatio || Scene.ClearColor() != fClearColor) {
        fSize = Size;
        fRatio = Ratio;
        Redraw(Scene);
    } else if (Unchanged < fCount || fTailDirty) {
        GoBackTo(Scene, std::min(Unchanged, fCount));
    }
    return DrawUpTo(Scene, Scene.ActionCount(), Stop);
}

double TRetainedLayer::PendingWork(const TScene& Scene, std::uint32_t Unchanged, QSize Size, double Ratio,
                                   double Limit) const {
    std::uint32_t from = fCount;
    TBrushState brush = fBrush;
    if (!fValid || Size != fSize || Ratio != fRatio || Scene.ClearColor() != fClearColor) {
        from = 0;
        brush = StartingBrush();
    } else if (Unchanged < fCount || fTailDirty) {
        from = 0;
        brush = StartingBrush();
        const std::uint32_t target = std::min(Unchanged, fCount);
        for (auto it = fSnapshots.rbegin(); it != fSnapshots.rend(); ++it) {
            if (it->Count <= target) {
                from = it->Count;
                brush = it->Brush;
                break;
            }
        }
    }
    const double diagonal = std::hypot(double(Size.width()), double(Size.height()));
    double work = 0;
    float thickness = brush.Thickness;
    for (std::uint32_t i = from; i < Scene.ActionCount() && work <= Limit; ++i) {
        const TSceneAction& action = Scene.StoredAction(i);
        work += WorkOf(action, thickness, diagonal);
        if (action.Action == saPenWidth)
            thickness = static_cast<float>(action.Data);
    }
    return work;
}

void TRetainedLayer::Redraw(TScene& Scene) {
    fSnapshots.clear();
    fImage = NewImage(fSize, fRatio);
    fClearColor = Scene.ClearColor();
    {
        TQtCanvas canvas(fImage);
        Scene.BeginRender(canvas, {0, 0, float(fSize.width()), float(fSize.height())});
        fBrush = {canvas.Stroke.Color, canvas.Fill.Color, canvas.Stroke.Thickness};
    }
    fCount = 0;
    fWorkSinceSnapshot = 0;
    fValid = true;
    fTailDirty = false;
}

void TRetainedLayer::GoBackTo(TScene& Scene, std::uint32_t Count) {
    while (!fSnapshots.empty() && fSnapshots.back().Count > Count)
        fSnapshots.pop_back();
    if (fSnapshots.empty()) {
        Redraw(Scene);
        return;
    }
    const TSnapshot& snapshot = fSnapshots.back();
    fImage = snapshot.Image; // shares the pixels until the next line is drawn
    fCount = snapshot.Count;
    fBrush = snapshot.Brush;
    fWorkSinceSnapshot = 0;
    fTailDirty = false;
}

bool TRetainedLayer::DrawUpTo(TScene& Scene, std::uint32_t Count, const TStopCheck& Stop) {
    const double diagonal = std::hypot(double(fSize.width()), double(fSize.height()));
    // Draw in runs that end where a snapshot falls due, so that undoing the newest actions finds one
    // close below.
    while (fCount < Count) {
        bool stopped = false;
        {
            TQtCanvas qtCanvas(fImage);
            TStoppableCanvas canvas(qtCanvas, Stop);
            ApplyBrush(canvas);
            while (fCount < Count && fWorkSinceSnapshot < fPolicy.WorkBetweenSnapshots) {
                if (!canvas.StartAction(fCount)) {
                    stopped = true;
                    break;
                }
                const double work = WorkOf(Scene.StoredAction(fCount), canvas.Stroke.Thickness, diagonal);
                Scene.ReplayActions(canvas, fCount, fCount + 1);
                if (canvas.Stopped()) {
                    // Part of this action is on the picture; the next update starts below it.
                    fTailDirty = true;
                    stopped = true;
                    break;
                }
                fWorkSinceSnapshot += work;
                ++fCount;
            }
            fBrush = {canvas.Stroke.Color, canvas.Fill.Color, canvas.Stroke.Thickness};
        }
        if (stopped)
            return false;
        if (fWorkSinceSnapshot >= fPolicy.WorkBetweenSnapshots) {
            fWorkSinceSnapshot = 0;
            if (fPolicy.MaxSnapshots == 0)
                continue;
            // Shares the pixels; the next line drawn on the picture detaches it.
            fSnapshots.push_back({fCount, fBrush, fImage});
            if (fSnapshots.size() > fPolicy.MaxSnapshots)
                fSnapshots.pop_front();
        }
    }
    return true;
}

void TRetainedLayer::Paint(QPainter& Painter, TScene& Scene, QSize Size, double Ratio) {
    Update(Scene, Size, Ratio);
    PaintPicture(Painter, fImage, QRectF(0, 0, Size.width(), Size.height()));
    if (Scene.Constructing()) {
        TQtCanvas canvas(Painter, Size.width(), Size.height());
        ApplyBrush(canvas);
        Scene.ReplayActionInProgress(canvas);
    }
}

void TRetainedLayer::ApplyBrush(TCanvas& Canvas) const {
    ApplyBrush(Canvas, fBrush);
}

void TRetainedLayer::ApplyBrush(TCanvas& Canvas, const TBrushState& Brush) {
    Canvas.Stroke.Color = Brush.StrokeColor;
    Canvas.Fill.Color = Brush.FillColor;
    Canvas.Stroke.Thickness = Brush.Thickness;
}
