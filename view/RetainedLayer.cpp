#include "view/RetainedLayer.h"

#include "platform/QtCanvas.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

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

std::size_t TRetainedLayer::MemoryBytes() const {
    std::size_t bytes = static_cast<std::size_t>(fImage.sizeInBytes());
    for (const TSnapshot& snapshot : fSnapshots)
        bytes += static_cast<std::size_t>(snapshot.Image.sizeInBytes());
    return bytes;
}

double TRetainedLayer::WorkOf(const TSceneAction& Action, float Thickness) {
    if (Action.Action != saFreehand || Action.PointCount < 2)
        return 1.0;
    const double width = std::isfinite(Thickness) ? std::clamp(static_cast<double>(Thickness), 0.0, 96.0) : 96.0;
    return 1.0 + (Action.PointCount - 1) * (1.0 + width / 3.0);
}

void TRetainedLayer::Update(TScene& Scene, QSize Size, double Ratio) {
    // Whatever the picture holds below the low-water mark is still what the scene stores.
    const std::uint32_t unchanged = Scene.TakeLowWater();
    if (!fValid || Size != fSize || Ratio != fRatio || Scene.ClearColor() != fClearColor) {
        fSize = Size;
        fRatio = Ratio;
        Redraw(Scene);
        return;
    }
    if (unchanged < fCount)
        GoBackTo(Scene, unchanged);
    DrawUpTo(Scene, Scene.ActionCount());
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
    DrawUpTo(Scene, Scene.ActionCount());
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
}

void TRetainedLayer::DrawUpTo(TScene& Scene, std::uint32_t Count) {
    // Draw in runs that end where a snapshot falls due, so that undoing the newest actions finds one
    // close below.
    while (fCount < Count) {
        {
            TQtCanvas canvas(fImage);
            ApplyBrush(canvas);
            while (fCount < Count && fWorkSinceSnapshot < fPolicy.WorkBetweenSnapshots) {
                fWorkSinceSnapshot += WorkOf(Scene.StoredAction(fCount), canvas.Stroke.Thickness);
                Scene.ReplayActions(canvas, fCount, fCount + 1);
                ++fCount;
            }
            fBrush = {canvas.Stroke.Color, canvas.Fill.Color, canvas.Stroke.Thickness};
        }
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
}

void TRetainedLayer::Paint(QPainter& Painter, TScene& Scene, QSize Size, double Ratio) {
    Update(Scene, Size, Ratio);
    Painter.save();
    Painter.setCompositionMode(QPainter::CompositionMode_Source);
    Painter.drawImage(QPointF(0, 0), fImage);
    Painter.restore();
    if (Scene.Constructing()) {
        TQtCanvas canvas(Painter, Size.width(), Size.height());
        ApplyBrush(canvas);
        Scene.ReplayActionInProgress(canvas);
    }
}

void TRetainedLayer::ApplyBrush(TCanvas& Canvas) const {
    Canvas.Stroke.Color = fBrush.StrokeColor;
    Canvas.Fill.Color = fBrush.FillColor;
    Canvas.Stroke.Thickness = fBrush.Thickness;
}
