#include "view/RetainedLayer.h"

#include "platform/QtCanvas.h"

#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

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

// Passes on only the segments that can touch rows Top to Bottom (logical units) of the device, and
// everything else as it comes. A band of rows drawn through it gets the bytes a replay of every
// segment gives there: each line or stroke shape is rasterised with the same coordinates on a device
// of the same size, a segment that touches no row of the band adds nothing to its pixels (a closed
// shape's edges cancel along each row it does not reach, in the rasteriser's integer arithmetic), and
// what does touch them is composited in the same order.
class TRowsCanvas final : public TCanvas {
public:
    TRowsCanvas(TCanvas& Inner, double Top, double Bottom) : fInner(Inner), fTop(Top), fBottom(Bottom) {
        Stroke = Inner.Stroke;
        Fill = Inner.Fill;
        fDiagonal = std::hypot(double(Inner.Width()), double(Inner.Height()));
    }

    int Width() const override { return fInner.Width(); }
    int Height() const override { return fInner.Height(); }
    void ClearRect(const TRectF& ARect, TAlphaColor AColor) override {
        Pass();
        fInner.ClearRect(ARect, AColor);
    }
    void DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity) override {
        // Half the pen and a margin for antialiasing (a device pixel at most; a logical unit is at
        // least one). A pen past the diagonal, NaN or infinite, or a non-finite end fails the
        // comparisons and is passed on: the canvas makes of them what it always does.
        const float thickness = Stroke.Thickness;
        const double half = thickness >= 0.0f ? double(thickness) / 2.0 : 0.0;
        if (half <= fDiagonal) {
            const double low = std::min(double(APt1.Y), double(APt2.Y)) - half - Margin;
            const double high = std::max(double(APt1.Y), double(APt2.Y)) + half + Margin;
            if (high < fTop || low > fBottom)
                return;
        }
        Pass();
        fInner.DrawLine(APt1, APt2, AOpacity);
    }
    void BeginStroke() override { fInner.BeginStroke(); }
    void EndStroke() override { fInner.EndStroke(); }

private:
    static constexpr double Margin = 3.0;

    void Pass() {
        fInner.Stroke = Stroke;
        fInner.Fill = Fill;
    }

    TCanvas& fInner;
    double fTop;
    double fBottom;
    double fDiagonal = 0;
};

} // namespace

TRetainedLayer::TBrushState TRetainedLayer::StartingBrush() {
    return TScene::StartingBrush();
}

QSize TRetainedLayer::PixelSize(QSize Size, double Ratio) {
    return {static_cast<int>(std::ceil(Size.width() * Ratio)), static_cast<int>(std::ceil(Size.height() * Ratio))};
}

QImage TRetainedLayer::NewImage(QSize Size, double Ratio) {
    QImage image(PixelSize(Size, Ratio), TQtCanvas::PreferredImageFormat);
    image.setDevicePixelRatio(Ratio);
    return image;
}

QImage TRetainedLayer::FullReplay(TScene& Scene, QSize Size, double Ratio) {
    QImage image = NewImage(Size, Ratio);
    image.fill(Qt::transparent);
    {
        TQtCanvas canvas(image);
        ApplyBrush(canvas, StartingBrush());
        Scene.ReplayActions(canvas, 0, Scene.ActionCount());
    }
    return image;
}

QImage TRetainedLayer::Flatten(const QImage& Strokes, TAlphaColor Background) {
    QImage picture(Strokes.size(), Strokes.format());
    picture.setDevicePixelRatio(Strokes.devicePixelRatio());
    QPainter painter(&picture);
    PaintPicture(painter, Strokes, Background, QRectF(QPointF(0, 0), Strokes.deviceIndependentSize()));
    return picture;
}

void TRetainedLayer::PaintPicture(QPainter& Painter, const QImage& Strokes, TAlphaColor Background,
                                  const QRectF& Target) {
    Painter.save();
    // As the canvas clears: every pixel takes the colour, alpha included.
    Painter.setCompositionMode(QPainter::CompositionMode_Source);
    Painter.fillRect(Target, QColor::fromRgba(Background));
    Painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (Strokes.deviceIndependentSize() == Target.size())
        Painter.drawImage(Target.topLeft(), Strokes);
    else if (!Strokes.isNull())
        Painter.drawImage(Target, Strokes);
    Painter.restore();
}

std::size_t TRetainedLayer::MemoryBytes() const {
    std::size_t bytes = static_cast<std::size_t>(fImage.sizeInBytes());
    for (const TSnapshot& snapshot : fSnapshots)
        bytes += static_cast<std::size_t>(snapshot.Image.sizeInBytes());
    for (const QImage& band : fBandImages)
        bytes += static_cast<std::size_t>(band.sizeInBytes());
    return bytes;
}

double TRetainedLayer::WorkOf(const TSceneAction& Action, float Thickness, double Diagonal) {
    if (Action.Action != saFreehand || Action.PointCount < 2)
        return 1.0;
    return 1.0 + (Action.PointCount - 1) * SegmentWork(Thickness, Diagonal);
}

double TRetainedLayer::SegmentWork(float Thickness, double Diagonal) {
    // The canvas draws any pen wider than the diagonal as twice the diagonal.
    const double width = std::isfinite(Thickness) ? std::clamp(static_cast<double>(Thickness), 0.0, 2 * Diagonal)
                                                  : 2 * Diagonal;
    return 1.0 + width / 3.0;
}

void TRetainedLayer::Update(TScene& Scene, QSize Size, double Ratio) {
    // Whatever the picture holds below the low-water mark is still what the scene stores.
    Update(Scene, Scene.TakeLowWater(), Size, Ratio, {});
}

bool TRetainedLayer::Update(TScene& Scene, std::uint32_t Unchanged, QSize Size, double Ratio,
                            const TStopCheck& Stop) {
    if (!fValid || Size != fSize || Ratio != fRatio) {
        fSize = Size;
        fRatio = Ratio;
        Redraw();
    } else if (Unchanged < fCount || fTailDirty) {
        GoBackTo(std::min(Unchanged, fCount));
    }
    return DrawUpTo(Scene, Scene.ActionCount(), Stop);
}

double TRetainedLayer::PendingWork(const TScene& Scene, std::uint32_t Unchanged, QSize Size, double Ratio,
                                   double Limit) const {
    std::uint32_t from = fCount;
    TBrushState brush = fBrush;
    if (!fValid || Size != fSize || Ratio != fRatio) {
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

void TRetainedLayer::Recycle(QImage Image) {
    fSpare = std::move(Image);
}

bool TRetainedLayer::SpareFits() const {
    return !fSpare.isNull() && fSpare.size() == PixelSize(fSize, fRatio) &&
           fSpare.format() == TQtCanvas::PreferredImageFormat && fSpare.devicePixelRatio() == fRatio;
}

void TRetainedLayer::PrepareSpare() {
    if (!fValid || SpareFits())
        return;
    fSpare = NewImage(fSize, fRatio);
    fSpare.fill(Qt::transparent);
}

QImage TRetainedLayer::TakeSpare() {
    // Nobody can take a new hold of a spare, so one that is detached stays so.
    if (!SpareFits() || !fSpare.isDetached())
        return {};
    // Whatever the last other holder did with the pixels happened before it let go of them: its
    // release of the count pairs with this fence. (The thread sanitizer takes no fences; there the
    // pixels are only touched inside the uninstrumented Qt library.)
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return std::exchange(fSpare, {});
}

void TRetainedLayer::MakeWritable() {
    if (fImage.isNull() || fImage.isDetached())
        return;
    QImage spare = TakeSpare();
    if (spare.isNull() || spare.bytesPerLine() != fImage.bytesPerLine())
        return; // the first line drawn copies it
    std::memcpy(spare.bits(), fImage.constBits(), static_cast<std::size_t>(fImage.sizeInBytes()));
    fImage = std::move(spare);
}

void TRetainedLayer::Redraw() {
    fSnapshots.clear();
    fImage = TakeSpare();
    if (fImage.isNull())
        fImage = NewImage(fSize, fRatio);
    fImage.fill(Qt::transparent);
    fBrush = StartingBrush();
    fCount = 0;
    fWorkSinceSnapshot = 0;
    fValid = true;
    fTailDirty = false;
}

void TRetainedLayer::GoBackTo(std::uint32_t Count) {
    while (!fSnapshots.empty() && fSnapshots.back().Count > Count)
        fSnapshots.pop_back();
    if (fSnapshots.empty()) {
        Redraw();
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
    if (fCount >= Count)
        return true;
    const double diagonal = std::hypot(double(fSize.width()), double(fSize.height()));
    // Where snapshots fall due on the way to Count. Only the last MaxSnapshots of them would still be
    // kept at the end, so only those are taken: a long replay (a new size, say) copies no picture for
    // snapshots that it would drop again, and draws everything before them as one run.
    struct TRun {
        std::uint32_t End;
        double Work;
        bool Snapshot;
    };
    std::vector<TRun> runs;
    double sinceSnapshot = fWorkSinceSnapshot;
    double work = 0;
    float thickness = fBrush.Thickness;
    for (std::uint32_t i = fCount; i < Count; ++i) {
        const TSceneAction& action = Scene.StoredAction(i);
        const double cost = WorkOf(action, thickness, diagonal);
        if (action.Action == saPenWidth)
            thickness = static_cast<float>(action.Data);
        sinceSnapshot += cost;
        work += cost;
        if (sinceSnapshot >= fPolicy.WorkBetweenSnapshots) {
            runs.push_back({i + 1, work, fPolicy.MaxSnapshots > 0});
            sinceSnapshot = 0;
            work = 0;
        }
    }
    if (runs.empty() || runs.back().End != Count)
        runs.push_back({Count, work, false});
    std::size_t kept = 0;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (it->Snapshot && ++kept > fPolicy.MaxSnapshots)
            it->Snapshot = false;
    }

    double runWork = 0;
    for (const TRun& run : runs) {
        runWork += run.Work;
        if (!run.Snapshot && run.End != Count)
            continue;
        const int bands = BandsFor(runWork);
        runWork = 0;
        if (!(bands > 1 ? DrawRunInBands(Scene, run.End, bands, fBandImages, Stop) : DrawRun(Scene, run.End, Stop))) {
            fWorkSinceSnapshot = 0;
            return false;
        }
        if (run.Snapshot) {
            // Shares the pixels; the next line drawn on the picture detaches it.
            fSnapshots.push_back({fCount, fBrush, fImage});
            if (fSnapshots.size() > fPolicy.MaxSnapshots)
                fSnapshots.pop_front();
        }
    }
    fWorkSinceSnapshot = sinceSnapshot;
    return true;
}

bool TRetainedLayer::DrawRun(TScene& Scene, std::uint32_t End, const TStopCheck& Stop) {
    MakeWritable();
    TQtCanvas qtCanvas(fImage);
    TStoppableCanvas canvas(qtCanvas, Stop);
    ApplyBrush(canvas);
    bool stopped = false;
    while (fCount < End) {
        if (!canvas.StartAction(fCount)) {
            stopped = true;
            break;
        }
        Scene.ReplayActions(canvas, fCount, fCount + 1);
        if (canvas.Stopped()) {
            // Part of this action is on the picture; the next update starts below it.
            fTailDirty = true;
            stopped = true;
            break;
        }
        ++fCount;
    }
    fBrush = {canvas.Stroke.Color, canvas.Fill.Color, canvas.Stroke.Thickness};
    return !stopped;
}

int TSnapshotPolicy::DefaultBandThreads() {
    return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

int TRetainedLayer::BandsFor(double Work) const {
    if (Work < fPolicy.WorkForBands || fPolicy.BandThreads < 2)
        return 1;
    // A band of a few rows is all margin.
    return std::clamp(fPolicy.BandThreads, 1, std::max(1, fImage.height() / 8));
}

std::vector<int> TRetainedLayer::BandRows(const TScene& Scene, std::uint32_t End, int Bands) const {
    const int rows = fImage.height();
    // Segments counted by the row of their middle, weighed as WorkOf weighs them. Only a guess at where
    // the time goes (a long or wide segment costs rows of its own), but it puts a drawing in one
    // half of the picture on both threads.
    std::vector<double> weight(static_cast<std::size_t>(rows) + 1, 0.0);
    const double scale = fSize.height() * fRatio;
    const double diagonal = std::hypot(double(fSize.width()), double(fSize.height()));
    float thickness = fBrush.Thickness;
    double total = 0;
    for (std::uint32_t i = fCount; i < End; ++i) {
        const TSceneAction& action = Scene.StoredAction(i);
        if (action.Action == saPenWidth)
            thickness = static_cast<float>(action.Data);
        if (action.Action != saFreehand || action.PointCount < 2)
            continue;
        const double each = WorkOf(action, thickness, diagonal) / (action.PointCount - 1);
        for (std::uint32_t p = 1; p < action.PointCount; ++p) {
            const double middle = (double(action.Points[p - 1].Y) + double(action.Points[p].Y)) / 2.0 * scale;
            // NaN and far-away middles go to the nearest edge.
            const int row = middle > 0.0 ? static_cast<int>(std::min(middle, double(rows))) : 0;
            weight[static_cast<std::size_t>(row)] += each;
            total += each;
        }
    }
    std::vector<int> first{0};
    double sum = 0;
    int row = 0;
    for (int band = 1; band < Bands; ++band) {
        const double share = total * band / Bands;
        int split = rows * band / Bands;
        if (total > 0) {
            while (row < rows && sum + weight[static_cast<std::size_t>(row)] < share)
                sum += weight[static_cast<std::size_t>(row++)];
            split = row + 1;
        }
        // Every band gets a row at least.
        first.push_back(std::clamp(split, first.back() + 1, rows - (Bands - band)));
    }
    first.push_back(rows);
    return first;
}

bool TRetainedLayer::DrawRunInBands(TScene& Scene, std::uint32_t End, int Bands, std::vector<QImage>& Scratch,
                                    const TStopCheck& Stop) {
    const std::vector<int> first = BandRows(Scene, End, Bands);
    Bands = static_cast<int>(first.size()) - 1;
    // Detached here, once, before any band draws.
    MakeWritable();
    fImage.bits();
    const qsizetype stride = fImage.bytesPerLine();
    const auto copyRows = [stride](const QImage& From, QImage& To, int FirstRow, int EndRow) {
        std::memcpy(To.scanLine(FirstRow), From.constScanLine(FirstRow), static_cast<std::size_t>(stride) * (EndRow - FirstRow));
    };
    // Every band but the first draws on an image of its own, the picture's size, holding the picture's
    // rows of the band; rows outside the band are never read back.
    Scratch.resize(static_cast<std::size_t>(Bands - 1));
    for (int band = 1; band < Bands; ++band) {
        QImage& image = Scratch[static_cast<std::size_t>(band - 1)];
        if (image.size() != fImage.size() || image.devicePixelRatio() != fImage.devicePixelRatio())
            image = NewImage(fSize, fRatio);
        copyRows(fImage, image, first[static_cast<std::size_t>(band)], first[static_cast<std::size_t>(band) + 1]);
    }
    // Replaying records the canvas's scale on the scene, so the other threads replay scenes of their
    // own that share the stored actions.
    const std::uint32_t from = fCount;
    std::vector<std::unique_ptr<TScene>> copies;
    for (int band = 1; band < Bands; ++band) {
        auto copy = std::make_unique<TScene>();
        for (std::uint32_t i = from; i < End; ++i)
            copy->AddSharedAction(Scene.SharedAction(i));
        copies.push_back(std::move(copy));
    }

    struct TResult {
        bool Stopped = false;
        TBrushState Brush;
    };
    std::vector<TResult> results(static_cast<std::size_t>(Bands));
    const TBrushState brush = fBrush;
    const auto drawBand = [&, brush](int Band, QImage& Image, TScene& Actions, std::uint32_t Offset) {
        const std::size_t b = static_cast<std::size_t>(Band);
        TQtCanvas qtCanvas(Image);
        qtCanvas.LimitRows(first[b], first[b + 1]);
        TRowsCanvas rows(qtCanvas, first[b] / fRatio, first[b + 1] / fRatio);
        TStoppableCanvas canvas(rows, Stop);
        ApplyBrush(canvas, brush);
        for (std::uint32_t i = from; i < End; ++i) {
            if (!canvas.StartAction(i))
                break;
            Actions.ReplayActions(canvas, i - Offset, i - Offset + 1);
        }
        results[b] = {canvas.Stopped(), {canvas.Stroke.Color, canvas.Fill.Color, canvas.Stroke.Thickness}};
    };
    std::vector<std::thread> threads;
    for (int band = 1; band < Bands; ++band)
        threads.emplace_back(drawBand, band, std::ref(Scratch[static_cast<std::size_t>(band - 1)]),
                             std::ref(*copies[static_cast<std::size_t>(band - 1)]), from);
    drawBand(0, fImage, Scene, 0);
    for (std::thread& thread : threads)
        thread.join();

    for (const TResult& result : results) {
        if (result.Stopped) {
            // The bands may have stopped at different actions: what is past fCount is not to be trusted.
            fTailDirty = true;
            return false;
        }
    }
    for (int band = 1; band < Bands; ++band)
        copyRows(Scratch[static_cast<std::size_t>(band - 1)], fImage, first[static_cast<std::size_t>(band)],
                 first[static_cast<std::size_t>(band) + 1]);
    fBrush = results[0].Brush;
    fCount = End;
    return true;
}

void TRetainedLayer::Paint(QPainter& Painter, TScene& Scene, QSize Size, double Ratio) {
    Update(Scene, Size, Ratio);
    PaintPicture(Painter, fImage, Scene.ClearColor(), QRectF(0, 0, Size.width(), Size.height()));
    TQtCanvas canvas(Painter, Size.width(), Size.height());
    // Records the scale of this canvas on the scene, which its action under construction is built
    // with; no stored action is drawn here.
    Scene.ReplayActions(canvas, 0, 0);
    if (Scene.Constructing()) {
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
