/*
 * Builds a picture of strokes still in progress in small steps, so that one call of Step does a
 * limited share of the work. A rebuild snapshots the strokes into fBack, counts which device rows
 * their segments reach, then draws bands of rows sized by that count. When the last band is in,
 * fBack becomes fFront; until then fFront keeps its old content. Step must pass RebuildHolds
 * before it calls Count or DrawBand, because both dereference what Find returns. Both take their
 * reach from the same helpers, so the counted work matches the segments drawn.
 */
#include "view/LiveLayer.h"

#include "platform/QtCanvas.h"
#include "view/RetainedLayer.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Half the band a segment of a pen of Thickness makes, in device pixels, as the canvas draws it on a
// surface of Size: a hairline for nothing, and twice the diagonal at most.
double HalfBand(float Thickness, QSize Size, double Ratio) {
    const double diagonal = std::hypot(double(Size.width()), double(Size.height()));
    // A NaN thickness fails the comparison and becomes 0, then a hairline. A pen of 4 at ratio 2
    // gives 4 device pixels each side.
    const double thickness = Thickness >= 0.0f ? std::min(double(Thickness), 2.0 * diagonal) : 0.0;
    return std::max(thickness, 1.0) * Ratio / 2.0;
}

// The device rows (or columns) the band of a segment from A to B reaches along one axis, a pixel more
// each side for antialiasing; nothing (Top past Bottom) for a segment the canvas skips.
struct TRows {
    int Top = 0;
    int Bottom = -1;
};
TRows Reach(float A, float B, float Adjustment, double Ratio, double Half, int Extent) {
    const double a = double(A) / Adjustment * Ratio;
    const double b = double(B) / Adjustment * Ratio;
    // An adjustment of zero ends here too, since the division gives infinity or NaN.
    if (!std::isfinite(a) || !std::isfinite(b))
        return {};
    // Clamping happens in double because converting an out-of-range value to int is undefined.
    // With a = 20, b = 40 and Half = 4 on an extent of 100, the result is 15 to 45.
    const double top = std::max(std::min(a, b) - Half - 1.0, -1.0);
    const double bottom = std::min(std::max(a, b) + Half + 1.0, double(Extent));
    if (bottom < 0.0 || top >= double(Extent))
        return {};
    return {std::max(0, int(std::floor(top))), std::min(Extent - 1, int(std::floor(bottom)))};
}
// Reach sees just the Y values here, so a segment with a broken X has to be turned away first.
TRows RowsOf(const TPointF& A, const TPointF& B, float HeightAdjustment, double Ratio, double Half, int Height) {
    if (!std::isfinite(A.X) || !std::isfinite(B.X))
        return {};
    return Reach(A.Y, B.Y, HeightAdjustment, Ratio, Half, Height);
}

} // namespace

// Dropping the rebuild matters: a row half drawn in pieces was divided by the old WorkPerStep, and
// fNextPiece would mean other columns under a new one.
void TLiveLayer::SetPolicy(TLiveLayerPolicy Policy) {
    fPolicy = Policy;
    Clear();
}

void TLiveLayer::Clear() {
    fFront = {};
    fBack = {};
    fRebuilding = false;
    fCounting = false;
    fStarts.clear();
    fRowWork.clear();
    fRuns.clear();
}

// A stroke without a pen of its own takes the target's brush, so a brush change alters its entry.
// The point count is part of the entry, so one added point makes the snapshot differ.
std::vector<TLiveLayer::TKept> TLiveLayer::Wanted(TRunOf Run, const TTarget& Target) {
    std::vector<TKept> wanted;
    for (const TLiveStrokes::TStroke* stroke : Run)
        wanted.push_back({stroke->Started, stroke->Stride, stroke->Points.size(), stroke->Pen.value_or(Target.Brush)});
    return wanted;
}

bool TLiveLayer::Current(TRunOf Run, const TTarget& Target) const {
    return fFront.Target == Target && fFront.Strokes == Wanted(Run, Target);
}

bool TLiveLayer::Holds(std::uint64_t Started) const {
    return std::any_of(fFront.Strokes.begin(), fFront.Strokes.end(),
                       [&](const TKept& Stroke) { return Stroke.Started == Started; });
}

// Capacity is counted, not size, because clear() leaves the vectors' memory allocated.
std::size_t TLiveLayer::BytesHeld() const {
    return std::size_t(fFront.Image.sizeInBytes() + fBack.Image.sizeInBytes()) +
           fRowWork.capacity() * sizeof(std::int64_t) + fRuns.capacity() * sizeof(TSegmentRun);
}

// Strokes are looked up by Started on each step instead of keeping pointers between steps; null
// means the stroke has left the run.
const TLiveStrokes::TStroke* TLiveLayer::Find(TRunOf Run, std::uint64_t Started) {
    const auto it = std::find_if(Run.begin(), Run.end(),
                                 [&](const TLiveStrokes::TStroke* Stroke) { return Stroke->Started == Started; });
    return it == Run.end() ? nullptr : *it;
}

bool TLiveLayer::Serves(TRunOf Run) const {
    const auto held = [&](const std::vector<TKept>& Strokes) {
        return std::any_of(Strokes.begin(), Strokes.end(),
                           [&](const TKept& Kept) { return Find(Run, Kept.Started) != nullptr; });
    };
    return held(fFront.Strokes) || (fRebuilding && held(fBack.Strokes));
}

// Growth and new strokes don't spoil a rebuild. If 100 points were kept and the stroke now has
// 140, it goes on with the first 100, and the rest wait for the next rebuild. A removed stroke,
// another stride or another pen does spoil it.
bool TLiveLayer::RebuildHolds(TRunOf Run, const TTarget& Target) const {
    if (!(fBack.Target == Target))
        return false;
    return std::all_of(fBack.Strokes.begin(), fBack.Strokes.end(), [&](const TKept& Kept) {
        const TLiveStrokes::TStroke* stroke = Find(Run, Kept.Started);
        // Points are only ever added to a stroke of one stride: the first Count are those drawn.
        return stroke && stroke->Stride == Kept.Stride && stroke->Points.size() >= Kept.Count &&
               stroke->Pen.value_or(Target.Brush) == Kept.Pen;
    });
}

// Returns true when what fFront shows has changed, either by a finished rebuild or by being
// emptied. Starting, counting and drawing never share a step.
bool TLiveLayer::Step(TRunOf Run, const TTarget& Target) {
    fLastStepWork = 0;
    std::vector<TKept> wanted = Wanted(Run, Target);
    // Written as a negation so that a NaN ratio is refused as well.
    if (wanted.empty() || Target.Size.isEmpty() || !(Target.Ratio > 0)) {
        const bool shown = !fFront.Strokes.empty();
        Clear();
        return shown;
    }
    if (!fRebuilding || !RebuildHolds(Run, Target)) {
        if (!fRebuilding && fFront.Target == Target && fFront.Strokes == wanted)
            return false;
        BeginRebuild(Run, Target);
        return false;
    }
    if (fCounting) {
        Count(Run);
        return false;
    }
    DrawBand(Run);
    fMostStepWork = std::max(fMostStepWork, fLastStepWork);
    if (fNextRow < fBack.Image.height())
        return false;
    // The new front may already lag behind strokes that grew meanwhile; the next Step sees the
    // difference and starts another rebuild.
    fFront = std::move(fBack);
    fBack = {};
    fRebuilding = false;
    fRowWork.clear();
    fRuns.clear();
    return true;
}

void TLiveLayer::BeginRebuild(TRunOf Run, const TTarget& Target) {
    fRebuilding = true;
    fBack.Target = Target;
    fBack.Strokes = Wanted(Run, Target);
    // An image left from an abandoned rebuild is reused without clearing, since DrawBand
    // overwrites all its pixels before it can become the front.
    if (fBack.Image.isNull() || fBack.Image.size() != TRetainedLayer::PixelSize(Target.Size, Target.Ratio))
        fBack.Image = TRetainedLayer::NewImage(Target.Size, Target.Ratio);
    fNextRow = 0;
    fNextPiece = 0;
    fCounting = true;
    fCountStroke = 0;
    fCountFirst = 0;
    // Holds differences, not counts: a band on rows 3 to 5 adds 1 at 3 and takes 1 away at 6. The
    // extra entry takes the decrement of a band that ends on the last row.
    fStarts.assign(std::size_t(fBack.Image.height()) + 1, 0);
    fRuns.clear();
    fRowWork.clear();
}

// Goes on with the pass over the points that finds the runs and, for each device row, how many bands
// reach it, for at most SegmentsPerCount segments: a pass over millions of them is a step's work too.
void TLiveLayer::Count(TRunOf Run) {
    const TTarget& target = fBack.Target;
    const int height = fBack.Image.height();
    const int width = fBack.Image.width();
    std::size_t budget = SegmentsPerCount;
    for (; fCountStroke < fBack.Strokes.size() && budget > 0; ++fCountStroke, fCountFirst = 0) {
        const TKept& kept = fBack.Strokes[fCountStroke];
        const std::vector<TPointF>& points = Find(Run, kept.Started)->Points;
        const double half = HalfBand(kept.Pen.Thickness, target.Size, target.Ratio);
        // N points make N - 1 segments, so the last point starts none. The budget is checked
        // between runs, and a step may exceed it by part of a run.
        for (; fCountFirst + 1 < kept.Count && budget > 0; fCountFirst += RunLength) {
            TSegmentRun run{std::uint32_t(fCountStroke),
                            fCountFirst,
                            std::min(RunLength, kept.Count - 1 - fCountFirst),
                            std::numeric_limits<int>::max(),
                            -1,
                            std::numeric_limits<int>::max(),
                            -1};
            for (std::size_t i = run.First; i < run.First + run.Count; ++i) {
                const TRows rows =
                    RowsOf(points[i], points[i + 1], target.HeightAdjustment, target.Ratio, half, height);
                const TRows columns =
                    Reach(points[i].X, points[i + 1].X, target.WidthAdjustment, target.Ratio, half, width);
                if (rows.Top > rows.Bottom || columns.Top > columns.Bottom)
                    continue;
                ++fStarts[std::size_t(rows.Top)];
                --fStarts[std::size_t(rows.Bottom) + 1];
                run.Top = std::min(run.Top, rows.Top);
                run.Bottom = std::max(run.Bottom, rows.Bottom);
                run.Left = std::min(run.Left, columns.Top);
                run.Right = std::max(run.Right, columns.Bottom);
            }
            // A run whose segments all miss the surface still has Top above Bottom and is dropped.
            // Runs are stored in stroke order, which DrawBand relies on.
            if (run.Top <= run.Bottom)
                fRuns.push_back(run);
            budget -= std::min(budget, run.Count);
        }
        // Returning here skips the outer loop's increment, which would reset fCountFirst and lose
        // the rest of this stroke.
        if (fCountFirst + 1 < kept.Count)
            return;
    }
    if (fCountStroke < fBack.Strokes.size())
        return;
    fCounting = false;
    fRowWork.assign(std::size_t(height), 0);
    // The running sum of the differences is the number of bands that cross the row.
    std::int64_t crossing = 0;
    for (int row = 0; row < height; ++row) {
        crossing += fStarts[std::size_t(row)];
        // A row no band reaches still costs its clearing and copy.
        fRowWork[std::size_t(row)] = crossing + 1;
    }
    fStarts = {};
}

// The rows from fNextRow that fit WorkPerStep (one at least), drawn on an image of their own: every
// kept stroke in order, each as one stroke, then copied into the image being rebuilt.
void TLiveLayer::DrawBand(TRunOf Run) {
    const int height = fBack.Image.height();
    const int width = fBack.Image.width();
    const int begin = fNextRow;
    int end = begin;
    std::int64_t work = 0;
    // With WorkPerStep 100 and rows of 40, 50 and 30, the first two are taken, as the third would
    // make 120. The first row is taken whatever it costs, so drawing always advances.
    while (end < height && (end == begin || work + fRowWork[std::size_t(end)] <= fPolicy.WorkPerStep))
        work += fRowWork[std::size_t(end++)];
    // A row that alone holds more is drawn in pieces of columns, as many as its work needs.
    const std::int64_t pieces = std::clamp<std::int64_t>(
        (work + fPolicy.WorkPerStep - 1) / std::max<std::int64_t>(fPolicy.WorkPerStep, 1), 1, width);
    // A row of work 250 at 100 per step gives 3 pieces; at width 1000 they are 0-333, 333-666 and
    // 666-1000, with no gap or overlap.
    const int left = int(std::int64_t(width) * fNextPiece / pieces);
    const int right = int(std::int64_t(width) * (fNextPiece + 1) / pieces);
    fLastStepWork = (work + pieces - 1) / pieces;
    // The row moves on after its last piece. The drawing below uses begin and end, which were
    // fixed before this.
    if (++fNextPiece >= pieces) {
        fNextPiece = 0;
        fNextRow = end;
    }

    const TTarget& target = fBack.Target;
    QImage band(right - left, end - begin, TQtCanvas::PreferredImageFormat);
    band.fill(Qt::transparent);
    {
        QPainter painter(&band);
        // The shift comes before the scale, so it is in device pixels.
        painter.translate(-left, -begin);
        painter.scale(target.Ratio, target.Ratio);
        TQtCanvas canvas(painter, target.Size.width(), target.Size.height());
        // One iterator serves all strokes: it moves forward through fRuns and stops where the next
        // stroke's runs begin.
        auto run = fRuns.begin();
        for (std::uint32_t s = 0; s < fBack.Strokes.size(); ++s) {
            const TKept& kept = fBack.Strokes[s];
            const std::vector<TPointF>& points = Find(Run, kept.Started)->Points;
            const double half = HalfBand(kept.Pen.Thickness, target.Size, target.Ratio);
            TRetainedLayer::ApplyBrush(canvas, kept.Pen);
            canvas.BeginStroke();
            for (; run != fRuns.end() && run->Stroke == s; ++run) {
                if (run->Bottom < begin || run->Top >= end || run->Right < left || run->Left >= right)
                    continue;
                for (std::size_t i = run->First; i < run->First + run->Count; ++i) {
                    const TRows rows =
                        RowsOf(points[i], points[i + 1], target.HeightAdjustment, target.Ratio, half, height);
                    // A segment without reach has Bottom at -1, so it is skipped here for any
                    // begin.
                    if (rows.Bottom < begin || rows.Top >= end)
                        continue;
                    const TRows columns =
                        Reach(points[i].X, points[i + 1].X, target.WidthAdjustment, target.Ratio, half, width);
                    if (columns.Bottom < left || columns.Top >= right)
                        continue;
                    // Only the adjustments are applied here; the painter's scale already brings in
                    // the ratio.
                    canvas.DrawLine(
                        {points[i].X / target.WidthAdjustment, points[i].Y / target.HeightAdjustment},
                        {points[i + 1].X / target.WidthAdjustment, points[i + 1].Y / target.HeightAdjustment}, 1.0f);
                }
            }
            canvas.EndStroke();
        }
    }
    // Copying replaces pixels instead of blending, so transparent ones also wipe what a reused
    // image held.
    const auto bytes = std::size_t(band.width()) * sizeof(quint32);
    for (int row = begin; row < end; ++row)
        std::memcpy(fBack.Image.scanLine(row) + std::size_t(left) * sizeof(quint32), band.constScanLine(row - begin),
                    bytes);
}
