#include "platform/BandRaster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <span>
#include <utility>

namespace {

// Each 8-bit channel of X times A divided by 255, two channels at a time, rounded as the raster
// engine rounds: source-over of a premultiplied colour is then Colour + ByteMul(Pixel, 255 - alpha).
inline quint32 ByteMul(quint32 X, quint32 A) {
    quint32 t = (X & 0xFF00FF) * A;
    t = ((t + ((t >> 8) & 0xFF00FF) + 0x800080) >> 8) & 0xFF00FF;
    X = ((X >> 8) & 0xFF00FF) * A;
    X = (X + ((X >> 8) & 0xFF00FF) + 0x800080) & 0xFF00FF00;
    return X | t;
}

// Cuts a convex polygon to the half-plane where Inside holds; At gives the point where the segment
// between an inside and an outside point crosses the border.
template <typename TInside, typename TAt>
void CutPolygon(std::vector<QPointF>& Polygon, std::vector<QPointF>& Scratch, TInside Inside, TAt At) {
    Scratch.clear();
    const std::size_t n = Polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const QPointF& a = Polygon[i];
        const QPointF& b = Polygon[(i + 1) % n];
        const bool aIn = Inside(a);
        const bool bIn = Inside(b);
        if (aIn)
            Scratch.push_back(a);
        if (aIn != bIn)
            Scratch.push_back(At(a, b));
    }
    Polygon.swap(Scratch);
}

// Cuts a quad to the columns of Clip and the rows 0 to Height of an image, the far sides being the
// right and bottom edges of the last pixels, into Polygon. False when nothing drawable is left: the
// quad misses, or its corners are not finite or so far apart that cutting overflowed.
bool CutToColumnsAndRows(const std::array<QPointF, 4>& Corners, const QRect& Clip, int Height,
                         std::vector<QPointF>& Polygon, std::vector<QPointF>& Scratch) {
    for (const QPointF& corner : Corners)
        if (!std::isfinite(corner.x()) || !std::isfinite(corner.y()))
            return false;
    const double left = Clip.left();
    const double right = Clip.right() + 1.0;
    const double top = 0.0;
    const double bottom = Height;
    Polygon.assign(Corners.begin(), Corners.end());
    const auto atX = [](double X) {
        return [X](const QPointF& A, const QPointF& B) {
            return QPointF(X, A.y() + (B.y() - A.y()) * (X - A.x()) / (B.x() - A.x()));
        };
    };
    const auto atY = [](double Y) {
        return [Y](const QPointF& A, const QPointF& B) {
            return QPointF(A.x() + (B.x() - A.x()) * (Y - A.y()) / (B.y() - A.y()), Y);
        };
    };
    CutPolygon(Polygon, Scratch, [left](const QPointF& P) { return P.x() >= left; }, atX(left));
    CutPolygon(Polygon, Scratch, [right](const QPointF& P) { return P.x() <= right; }, atX(right));
    CutPolygon(Polygon, Scratch, [top](const QPointF& P) { return P.y() >= top; }, atY(top));
    CutPolygon(Polygon, Scratch, [bottom](const QPointF& P) { return P.y() <= bottom; }, atY(bottom));
    for (const QPointF& p : Polygon)
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()))
            return false;
    return Polygon.size() >= 3;
}


// The signed area that an edge from X0 at the top of its part of a row to X1 at the bottom of it adds
// to each cell of the row, D being the height of that part with the sign of the edge's direction:
// summed from the left, the cells give the coverage of each pixel. The exact area of a straight edge
// over a row of unit cells: what lies right of it in each cell it crosses, and the rest beyond.
//
// The cells strictly between the edge's ends each take the same share. With Steps, that share goes
// there once at each end of the run, for the walk along the row to carry, so that a long shallow edge
// costs no more than a short one; without, into each of those cells. PerX, when above 0, is that share
// for a whole row, known ahead. X0 and X1 are never negative (they are cut to the clip), so truncation
// is their floor. Returns the first and the last cell touched.
[[gnu::always_inline]] inline std::pair<int, int> DepositEdge(double* Cells, double* Steps, double X0, double X1,
                                                              double D, double PerX) {
    const double from = std::min(X0, X1);
    const double to = std::max(X0, X1);
    const int first = static_cast<int>(from);
    const double fromFloor = first;
    const int toFloor = static_cast<int>(to);
    const int last = toFloor + (double(toFloor) < to);
    if (last <= first + 1) {
        // Within one cell: what lies right of the edge's middle in it, and the whole of it beyond.
        const double middle = 0.5 * (X0 + X1) - fromFloor;
        Cells[first] += D - D * middle;
        Cells[first + 1] += D * middle;
        return {first, first + 1};
    }
    const double perX = PerX > 0.0 ? PerX : 1.0 / (to - from);
    const double fromFraction = from - fromFloor;
    const double firstArea = 0.5 * perX * (1.0 - fromFraction) * (1.0 - fromFraction);
    const double toFraction = to - (last - 1);
    const double lastArea = 0.5 * perX * toFraction * toFraction;
    Cells[first] += D * firstArea;
    if (last == first + 2) {
        Cells[first + 1] += D * (1.0 - firstArea - lastArea);
    } else {
        const double secondArea = perX * (1.5 - fromFraction);
        Cells[first + 1] += D * (secondArea - firstArea);
        if (Steps) {
            if (last - 1 > first + 2) {
                Steps[first + 2] += D * perX;
                Steps[last - 1] -= D * perX;
            }
        } else {
            for (int x = first + 2; x < last - 1; ++x)
                Cells[x] += D * perX;
        }
        const double beforeLast = secondArea + (last - first - 3) * perX;
        Cells[last - 1] += D * (1.0 - beforeLast - lastArea);
    }
    Cells[last] += D * lastArea;
    return {first, last};
}

} // namespace

void TBandRaster::Begin(QImage& Image, const QRect& Clip, QRgb PremultipliedColour, const TChannelMap& OneStep) {
    Flush();
    fImage = &Image;
    fBits = Image.bits();
    fStride = Image.bytesPerLine();
    fClip = Clip.intersected(Image.rect());
    fOneStep = OneStep;
    fSteps.clear();
    for (quint32 cover = 0; cover < 256; ++cover) {
        fCovered[cover] = ByteMul(PremultipliedColour, cover);
        fKept[cover] = 255 - qAlpha(fCovered[cover]);
    }
    const std::size_t cells = static_cast<std::size_t>(Image.width()) + 3;
    if (fCells.size() != cells)
        fCells.assign(cells, 0.0);
}

void TBandRaster::AddQuad(const std::array<QPointF, 4>& Corners) {
    if (!fImage || fClip.isEmpty())
        return;
    // The quad cut to the clip's columns and the image's rows. Rows outside the clip are skipped, not
    // cut off, so that a row's pixels come out the same whichever rows the clip holds.
    if (!CutToColumnsAndRows(Corners, fClip, fImage->height(), fPolygon, fScratch))
        return;
    AddPolygon(fPolygon);
}

void TBandRaster::AddPolygon(const std::vector<QPointF>& Polygon) {
    double low = Polygon[0].y();
    double high = low;
    for (const QPointF& p : Polygon) {
        low = std::min(low, p.y());
        high = std::max(high, p.y());
    }
    TPolygon polygon;
    polygon.FirstRow = std::max(fClip.top(), static_cast<int>(std::floor(low)));
    polygon.EndRow = std::min(fClip.bottom() + 1, static_cast<int>(std::ceil(high)));
    if (polygon.FirstRow >= polygon.EndRow)
        return;
    const std::size_t n = Polygon.size();
    for (std::size_t i = 0; i < n && polygon.EdgeCount < polygon.Edges.size(); ++i) {
        const QPointF& a = Polygon[i];
        const QPointF& b = Polygon[(i + 1) % n];
        // A level edge bounds no row; one too close to level for its slope to be finite covers
        // nothing either.
        const double slope = (b.x() - a.x()) / (b.y() - a.y());
        if (a.y() != b.y() && std::isfinite(slope))
            polygon.Edges[polygon.EdgeCount++] = {a, slope, std::min(a.y(), b.y()), std::max(a.y(), b.y()),
                                                  b.y() > a.y()};
    }
    fBatch.push_back(polygon);
    fBatchFirstRow = std::min(fBatchFirstRow, polygon.FirstRow);
    fBatchEndRow = std::max(fBatchEndRow, polygon.EndRow);
    if (fBatch.size() >= BatchSize)
        DrawPending();
}

void TBandRaster::DrawPending() {
    // A few rows at a time for every polygon, in order: each pixel still takes the polygons one after
    // the other, and the rows being written stay in the cache instead of each polygon's outline
    // reaching into rows all over the image.
    for (int band = fBatchFirstRow; band < fBatchEndRow; band += RowsAtATime)
        for (const TPolygon& polygon : fBatch)
            DrawRows(polygon, std::max(band, polygon.FirstRow), std::min(band + RowsAtATime, polygon.EndRow));
    fBatch.clear();
    fBatchFirstRow = INT_MAX;
    fBatchEndRow = INT_MIN;
}

void TBandRaster::DrawRows(const TPolygon& Polygon, int FirstRow, int EndRow) {
    const int lastColumn = fClip.right();
    const double columnLeft = fClip.left();
    const double columnRight = fClip.right() + 1.0;
    for (int row = FirstRow; row < EndRow; ++row) {
        fDownFirst = fUpFirst = INT_MAX;
        fDownLast = fUpLast = INT_MIN;
        for (std::size_t i = 0; i < Polygon.EdgeCount; ++i) {
            const TEdge& edge = Polygon.Edges[i];
            if (edge.Bottom <= row || edge.Top >= row + 1)
                continue;
            const double y0 = std::max(edge.Top, double(row));
            const double y1 = std::min(edge.Bottom, double(row + 1));
            // Kept inside the clip against rounding; the cut polygon is.
            const double x0 = std::clamp(edge.From.x() + (y0 - edge.From.y()) * edge.Slope, columnLeft, columnRight);
            const double x1 = std::clamp(edge.From.x() + (y1 - edge.From.y()) * edge.Slope, columnLeft, columnRight);
            // Signed by the edge's direction: the edges going down and those going up bound the
            // polygon on opposite sides.
            Deposit(x0, x1, edge.Down ? y1 - y0 : y0 - y1);
        }
        // The cells that the two sides touched, left to right.
        int aFirst = fDownFirst, aLast = fDownLast, bFirst = fUpFirst, bLast = fUpLast;
        if (aFirst > bFirst) {
            std::swap(aFirst, bFirst);
            std::swap(aLast, bLast);
        }
        if (aFirst == INT_MAX)
            continue;
        auto* pixels = reinterpret_cast<quint32*>(fBits + row * fStride);
        double sum = 0.0;
        const auto walk = [&](int First, int Last) {
            for (int x = First; x <= Last; ++x) {
                sum += fCells[static_cast<std::size_t>(x)];
                fCells[static_cast<std::size_t>(x)] = 0.0;
                if (x <= lastColumn)
                    CompositeCell(pixels, x, std::min(std::abs(sum), 1.0));
            }
        };
        if (bFirst == INT_MAX || aLast >= bFirst - 1) {
            walk(aFirst, std::max(aLast, bFirst == INT_MAX ? aLast : bLast));
            continue;
        }
        walk(aFirst, aLast);
        // Between the two sides the coverage is the same in every pixel.
        const double coverage = std::min(std::abs(sum), 1.0);
        const int runFirst = aLast + 1;
        const int runEnd = std::min(bFirst, lastColumn + 1);
        if (static_cast<int>(coverage * 255.0 + 0.5) >= 255 && runEnd - runFirst >= CountedRun)
            CountRun(row, runFirst, runEnd);
        else
            for (int x = runFirst; x < runEnd; ++x)
                CompositeCell(pixels, x, coverage);
        walk(bFirst, bLast);
    }
}

// The signed area that the edge from X0 at the top of its part of the row to X1 at the bottom of it
// adds to each cell of the row, D being the height of that part with the sign of the edge's direction:
// summed from the left, the cells give the coverage of each pixel. The exact area of a straight edge
// over a row of unit cells: what lies right of it in each cell it crosses, and the rest beyond.
void TBandRaster::Deposit(double X0, double X1, double D) {
    const auto [first, last] = DepositEdge(fCells.data(), nullptr, X0, X1, D, 0.0);
    if (D > 0) {
        fDownFirst = std::min(fDownFirst, first);
        fDownLast = std::max(fDownLast, last);
    } else {
        fUpFirst = std::min(fUpFirst, first);
        fUpLast = std::max(fUpLast, last);
    }
}

void TBandRaster::CompositeCell(quint32* Pixels, int X, double Coverage) const {
    const auto cover = static_cast<std::size_t>(Coverage * 255.0 + 0.5);
    if (cover != 0)
        Pixels[X] = fCovered[cover] + ByteMul(Pixels[X], fKept[cover]);
}

void TBandRaster::CountRun(int Row, int First, int End) {
    if (fRows.size() != static_cast<std::size_t>(fImage->height()))
        fRows.assign(static_cast<std::size_t>(fImage->height()), {});
    TRowCounts& row = fRows[static_cast<std::size_t>(Row)];
    // Each column of the image, and one more for a run that ends at the right edge.
    if (row.Counts.size() != static_cast<std::size_t>(fImage->width()) + 1)
        row.Counts.assign(static_cast<std::size_t>(fImage->width()) + 1, 0);
    ++row.Counts[static_cast<std::size_t>(First)];
    --row.Counts[static_cast<std::size_t>(End)];
    row.First = std::min(row.First, First);
    row.End = std::max(row.End, End);
    ++fRuns;
}

const TBandRaster::TChannelMap& TBandRaster::StepsFor(std::int64_t N) {
    // Each channel settles within 256 compositings of one colour.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(N, 256));
    if (fSteps.empty())
        fSteps.push_back(fOneStep);
    while (fSteps.size() < n) {
        TChannelMap next;
        const TChannelMap& last = fSteps.back();
        for (int c = 0; c < 4; ++c)
            for (int v = 0; v < 256; ++v)
                next[c][v] = fOneStep[c][last[c][v]];
        fSteps.push_back(next);
    }
    return fSteps[n - 1];
}

void TBandRaster::Flush() {
    if (!fImage)
        return;
    DrawPending();
    if (fRuns > 0) {
        for (TRowCounts& row : fRows) {
            if (row.First >= row.End)
                continue;
            auto* pixels = reinterpret_cast<quint32*>(fBits + (&row - fRows.data()) * fStride);
            std::int64_t n = 0;
            // Counts change only where a run starts or ends.
            std::int64_t mapped = 0;
            const TChannelMap* map = nullptr;
            for (int x = row.First; x < row.End; ++x) {
                n += row.Counts[static_cast<std::size_t>(x)];
                row.Counts[static_cast<std::size_t>(x)] = 0;
                if (n <= 0)
                    continue;
                if (n != mapped) {
                    map = &StepsFor(n);
                    mapped = n;
                }
                pixels[x] = MapPixel(*map, pixels[x]);
            }
            row.Counts[static_cast<std::size_t>(row.End)] = 0;
            row.First = INT_MAX;
            row.End = INT_MIN;
        }
        fRuns = 0;
    }
    fImage = nullptr;
}

// ---------------------------------------------------------------------------------------- TBandUnion

void TBandUnion::Begin(QImage& Image, const QRect& Clip, QRgb PremultipliedColour) {
    Flush();
    fImage = &Image;
    fBits = Image.bits();
    fStride = Image.bytesPerLine();
    fClip = Clip.intersected(Image.rect());
    for (quint32 cover = 0; cover < 256; ++cover) {
        fCovered[cover] = ByteMul(PremultipliedColour, cover);
        fKept[cover] = 255 - qAlpha(fCovered[cover]);
    }
}

void TBandUnion::AddQuad(const std::array<QPointF, 4>& Corners) {
    if (!fImage || fClip.isEmpty() || !CutToColumnsAndRows(Corners, fClip, fImage->height(), fPolygon, fScratch))
        return;
    double low = fPolygon[0].y();
    double high = low;
    for (const QPointF& p : fPolygon) {
        low = std::min(low, p.y());
        high = std::max(high, p.y());
    }
    const int firstRow = std::max(fClip.top(), static_cast<int>(std::floor(low)));
    const int endRow = std::min(fClip.bottom() + 1, static_cast<int>(std::ceil(high)));
    if (firstRow >= endRow)
        return;
    const auto first = static_cast<std::uint32_t>(fEdges.size());
    const std::size_t n = fPolygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const QPointF& a = fPolygon[i];
        const QPointF& b = fPolygon[(i + 1) % n];
        const double slope = (b.x() - a.x()) / (b.y() - a.y());
        // A level edge bounds no row; one too close to level for its slope to be finite covers
        // nothing either.
        if (a.y() == b.y() || !std::isfinite(slope))
            continue;
        const QPointF& top = a.y() < b.y() ? a : b;
        fEdges.push_back({float(top.y()), float(std::max(a.y(), b.y())), float(top.x()), float(slope),
                          float(1.0 / std::abs(slope)), b.y() > a.y() ? 1.0f : -1.0f});
    }
    fPolygons.push_back({first, static_cast<std::uint32_t>(fEdges.size()) - first, firstRow, endRow});
}

void TBandUnion::Flush() {
    if (!fImage)
        return;
    if (!fPolygons.empty()) {
        // The polygons by the row they start at; those that reach the rows being worked are active.
        std::stable_sort(fPolygons.begin(), fPolygons.end(),
                         [](const TPolygon& A, const TPolygon& B) { return A.FirstRow < B.FirstRow; });
        int endRow = INT_MIN;
        for (const TPolygon& polygon : fPolygons)
            endRow = std::max(endRow, polygon.EndRow);
        // Kept from one flush to the next: walking a row leaves its cells at zero again.
        fRowCells = static_cast<std::size_t>(fImage->width()) + 3;
        if (fCells.size() != fRowCells * RowsAtATime) {
            fCells.assign(fRowCells * RowsAtATime, 0.0);
            fSteps.assign(fRowCells * RowsAtATime, 0.0);
        }
        std::vector<std::uint32_t> active;
        std::size_t next = 0;
        for (int strip = fPolygons.front().FirstRow; strip < endRow; strip += RowsAtATime) {
            const int stripEnd = std::min(strip + RowsAtATime, endRow);
            std::erase_if(active, [&](std::uint32_t I) { return fPolygons[I].EndRow <= strip; });
            while (next < fPolygons.size() && fPolygons[next].FirstRow < stripEnd)
                active.push_back(static_cast<std::uint32_t>(next++));
            if (active.empty()) {
                // Nothing reaches these rows: on to the next polygon's.
                if (next < fPolygons.size())
                    strip = fPolygons[next].FirstRow - RowsAtATime;
                continue;
            }
            fStripRow = strip;
            fRowFirst.fill(INT_MAX);
            fRowLast.fill(INT_MIN);
            for (const std::uint32_t i : active)
                DepositEdges(fPolygons[i], std::max(strip, fPolygons[i].FirstRow), std::min(stripEnd, fPolygons[i].EndRow));
            for (int row = strip; row < stripEnd; ++row)
                CompositeRow(row);
        }
    }
    fPolygons.clear();
    fEdges.clear();
    fImage = nullptr;
}

inline void TBandUnion::Deposit(int Row, double X0, double X1, double D, double PerX) {
    const auto r = static_cast<std::size_t>(Row);
    const auto [first, last] = DepositEdge(fCells.data() + r * fRowCells, fSteps.data() + r * fRowCells, X0, X1, D, PerX);
    fRowFirst[r] = std::min(fRowFirst[r], first);
    fRowLast[r] = std::max(fRowLast[r], last);
}

void TBandUnion::DepositEdges(const TPolygon& Polygon, int FirstRow, int EndRow) {
    const double columnLeft = fClip.left();
    const double columnRight = fClip.right() + 1.0;
    for (const TEdge& edge : std::span(fEdges.data() + Polygon.First, Polygon.Count)) {
        const double top = edge.Top;
        const double bottom = edge.Bottom;
        // The polygon is cut to the image's rows, so truncation is the floor here.
        const int first = std::max(FirstRow, static_cast<int>(top));
        const int bottomFloor = static_cast<int>(bottom);
        const int end = std::min(EndRow, bottomFloor + (double(bottomFloor) < bottom));
        if (first >= end)
            continue;
        const double slope = edge.Slope;
        double y0 = std::max(top, double(first));
        double x0 = std::clamp(edge.X + (y0 - top) * slope, columnLeft, columnRight);
        for (int row = first; row < end; ++row) {
            const double y1 = std::min(bottom, double(row + 1));
            const double x1 = std::clamp(edge.X + (y1 - top) * slope, columnLeft, columnRight);
            // Signed by the edge's direction: the edges going down and those going up bound the
            // polygon on opposite sides.
            // Over a whole row the edge crosses a column every PerColumn of it; over a part of a
            // row, with the ends cut to the clip, the share is worked out from the ends.
            if (y1 > y0)
                Deposit(row - fStripRow, x0, x1, edge.Sign * (y1 - y0),
                        y1 - y0 == 1.0 && x0 > columnLeft && x0 < columnRight && x1 > columnLeft && x1 < columnRight
                            ? double(edge.PerColumn)
                            : 0.0);
            y0 = y1;
            x0 = x1;
        }
    }
}

void TBandUnion::CompositeRow(int Row) {
    const auto r = static_cast<std::size_t>(Row - fStripRow);
    const int first = fRowFirst[r];
    const int last = fRowLast[r];
    if (first > last)
        return;
    double* cells = fCells.data() + r * fRowCells;
    double* steps = fSteps.data() + r * fRowCells;
    auto* pixels = reinterpret_cast<quint32*>(fBits + Row * fStride);
    const int lastColumn = fClip.right();
    double sum = 0.0;
    double step = 0.0;
    for (int x = first; x <= last; ++x) {
        step += steps[x];
        sum += cells[x] + step;
        steps[x] = 0.0;
        cells[x] = 0.0;
        if (x > lastColumn)
            continue;
        // Overlapping bands wind more than once; the union covers a pixel at most whole.
        const auto cover = static_cast<std::size_t>(std::min(std::abs(sum), 1.0) * 255.0 + 0.5);
        if (cover != 0)
            pixels[x] = fCovered[cover] + ByteMul(pixels[x], fKept[cover]);
    }
}
