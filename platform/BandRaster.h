#pragma once

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRgb>

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

// Composites translucent bands of one colour straight into a premultiplied ARGB32 image, at a cost
// that grows with a band's outline instead of its area.
//
// Each band (a convex quadrilateral in device pixels) is rasterised with the exact area it covers of
// each pixel. A pixel on its outline is composited with that coverage; a long run of pixels that the
// band covers whole only counts one more compositing for the run, kept as two entries of a per-row
// difference array. Flush then walks the counted rows once and maps each pixel through the colour's
// table for that many compositings at full coverage. That table is QPainter's own: OneStep is read
// off a probe row that QPainter's source-over painted, and n compositings are that map n times, so
// counted pixels take the very bytes that n fills would give them. Each 8-bit channel of a pixel
// changes on its own under source-over, and after 256 compositings of one colour nothing changes.
//
// A pixel on an outline is composited as the raster engine composites a coverage: the colour scaled
// by it, then source-over with the engine's rounding. It may still differ from the engine's own
// antialiasing by a unit or two, as each works out the covered area its own way. Source-over of one
// colour is commutative but for rounding, so compositing a pixel's partial coverages before its
// counted ones, as happens here, moves it by no more than that either.
//
// Bands are gathered in batches and drawn a few rows at a time for every band of the batch, in the
// order they came, so that the rows being written stay in the cache. How bands fall into batches and
// which rows the clip holds change no pixel.
class TBandRaster {
public:
    // One source-over of the colour at full coverage, per channel (0 blue, 1 green, 2 red, 3 alpha):
    // what each value of that channel becomes.
    using TChannelMap = std::array<std::array<std::uint8_t, 256>, 4>;

    // Starts compositing PremultipliedColour within Clip (device pixels, inside Image) of Image,
    // which must stay alive, detached and unmoved until Flush. Flushes what was pending first.
    void Begin(QImage& Image, const QRect& Clip, QRgb PremultipliedColour, const TChannelMap& OneStep);
    // A convex quadrilateral in device pixels, its corners in order round it (either way round).
    void AddQuad(const std::array<QPointF, 4>& Corners);
    // Composites the bands added so far, all but the pixels they cover whole, which stay counted.
    // Call it before anything else draws on the image, so that each pixel takes everything in order.
    void DrawPending();
    // Applies the counted compositings. Nothing is left pending after it.
    void Flush();
    bool Pending() const { return fImage != nullptr; }

    // Pixel P with each of its channels mapped through Map.
    static quint32 MapPixel(const TChannelMap& Map, quint32 P) {
        return quint32(Map[0][P & 0xFF]) | quint32(Map[1][P >> 8 & 0xFF]) << 8 | quint32(Map[2][P >> 16 & 0xFF]) << 16 |
               quint32(Map[3][P >> 24]) << 24;
    }

private:
    // An edge of a polygon that is not level, kept with its first end, from which its points are
    // worked out; Down when it goes down the image.
    struct TEdge {
        QPointF From;
        double Slope;
        double Top;
        double Bottom;
        bool Down;
    };
    // A band cut to the clip: at most eight edges, and the rows it touches.
    struct TPolygon {
        std::array<TEdge, 8> Edges;
        std::size_t EdgeCount = 0;
        int FirstRow = 0;
        int EndRow = 0;
    };
    // Polygons are drawn in batches of this many, this many rows at a time.
    static constexpr std::size_t BatchSize = 256;
    static constexpr int RowsAtATime = 16;

    void Deposit(double X0, double X1, double D);
    void AddPolygon(const std::vector<QPointF>& Polygon);
    void DrawRows(const TPolygon& Polygon, int FirstRow, int EndRow);
    void CompositeCell(quint32* Pixels, int X, double Coverage) const;
    void CountRun(int Row, int First, int End);
    // The map of N compositings at full coverage, N at least 1.
    const TChannelMap& StepsFor(std::int64_t N);

    QImage* fImage = nullptr;
    uchar* fBits = nullptr;
    qsizetype fStride = 0;
    QRect fClip;
    TChannelMap fOneStep{};
    // The maps of 1, 2, 3... compositings, made as a flush first needs them.
    std::vector<TChannelMap> fSteps;
    // By coverage: the colour scaled by it, and what of a pixel under it stays.
    std::array<quint32, 256> fCovered{};
    std::array<quint32, 256> fKept{};

    // A band being cut to the clip, kept to spare an allocation for each.
    std::vector<QPointF> fPolygon;
    std::vector<QPointF> fScratch;

    // Polygons not drawn yet, and the rows they touch.
    std::vector<TPolygon> fBatch;
    int fBatchFirstRow = INT_MAX;
    int fBatchEndRow = INT_MIN;

    // The row being rasterised: signed area deposits per cell, and the cells that the edges going
    // down and those going up touched.
    std::vector<double> fCells;
    int fDownFirst = 0;
    int fDownLast = -1;
    int fUpFirst = 0;
    int fUpLast = -1;

    // Counted compositings, by image row: a difference array over the columns, made when the row
    // first counts a run, and the columns it holds anything in. Shorter runs are composited at once:
    // counting pays where many bands cover the same long runs, and a band of an ordinary pen then
    // costs no array.
    struct TRowCounts {
        std::vector<std::int32_t> Counts;
        int First = INT_MAX;
        int End = INT_MIN;
    };
    static constexpr int CountedRun = 64;
    std::vector<TRowCounts> fRows;
    // Runs counted since the last flush: no pixel can have been counted more often.
    std::int64_t fRuns = 0;
};

// Fills the union of bands of one colour into a premultiplied ARGB32 image, each pixel once at the
// area the union covers of it, as a winding-rule fill of all the bands wound the same way round would.
// The cost follows the rows and columns the bands reach, not how often they overlap: a pen scribbling
// over the same place a thousand times costs about what one pass over it does.
//
// Every band's edges deposit their signed area into the cells of the rows they cross, a few rows at a
// time for all the bands that reach them; the cells summed from the left give each pixel's winding
// coverage, and coverage above one (where bands overlap) counts as one, the non-zero rule with
// antialiasing. A long shallow edge costs its rows, not its columns: what it adds to the cells between
// its ends is the same in each, and is kept as a step in a second array that the walk along the row
// carries. Rows are worked out from the bands alone, so which rows the clip holds changes no pixel.
class TBandUnion {
public:
    // Starts a union in PremultipliedColour within Clip (device pixels, inside Image), which must stay
    // alive, detached and unmoved until Flush. Flushes what was pending first.
    void Begin(QImage& Image, const QRect& Clip, QRgb PremultipliedColour);
    // A convex quadrilateral in device pixels, its corners in order round it; every band of one union
    // must go the same way round.
    void AddQuad(const std::array<QPointF, 4>& Corners);
    // Composites the union of the bands added so far. Nothing is left pending after it.
    void Flush();
    bool Pending() const { return fImage != nullptr; }

private:
    // An edge of a band that is not level: its rows, where it is at Top, how far it moves for each row,
    // and +1 going down the image, -1 going up. Single precision: a few thousandths of a pixel at
    // most, on a picture of thousands, and half the memory of a stroke of millions of bands.
    struct TEdge {
        float Top;
        float Bottom;
        float X;
        float Slope;
        // Rows for each column it moves: within a whole row, the share of the row's coverage that
        // each cell it crosses takes.
        float PerColumn;
        float Sign;
    };
    // A band cut to the image: its edges in fEdges, and the rows it reaches.
    struct TPolygon {
        std::uint32_t First;
        std::uint32_t Count;
        int FirstRow;
        int EndRow;
    };
    static constexpr int RowsAtATime = 32;

    void DepositEdges(const TPolygon& Polygon, int FirstRow, int EndRow);
    void Deposit(int Row, double X0, double X1, double D, double PerX);
    void CompositeRow(int Row);

    QImage* fImage = nullptr;
    uchar* fBits = nullptr;
    qsizetype fStride = 0;
    QRect fClip;
    std::array<quint32, 256> fCovered{};
    std::array<quint32, 256> fKept{};

    std::vector<QPointF> fPolygon;
    std::vector<QPointF> fScratch;
    // The edges of the bands cut to the image, one band after the other.
    std::vector<TEdge> fEdges;
    std::vector<TPolygon> fPolygons;

    // The rows being rasterised, RowsAtATime of them: signed area deposits per cell, the steps that
    // long edges add to every cell between their ends, and the cells each row touched.
    int fStripRow = 0;
    std::size_t fRowCells = 0;
    std::vector<double> fCells;
    std::vector<double> fSteps;
    std::array<int, RowsAtATime> fRowFirst{};
    std::array<int, RowsAtATime> fRowLast{};
};

