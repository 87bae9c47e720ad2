#pragma once

#include "platform/BandRaster.h"
#include "platform/Canvas.h"

#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRectF>
#include <QTransform>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

// A canvas that paints through a QPainter.
//
// Two ways to make one:
//  - TQtCanvas(Painter, Width, Height) borrows a painter that the caller has begun (a widget's paint
//    event, say). Width and Height are the drawing area in the painter's logical units; lines and
//    clears are in the painter's current coordinates, so a translation set by the caller moves them.
//  - TQtCanvas(Image) begins its own painter on the image and takes its size from the image's
//    device-independent size.
// Either way the painter's state is saved on construction and restored on destruction, and the
// canvas starts a painting pass (BeginPaint) as it is made.
//
// Pixels depend only on the public brush state, the arguments of each call and the painter's
// transform: a line drawn now, or the same line drawn in a later replay on an image of the same
// format, size and transform, gives the same bytes. That is what lets a retained image be compared
// byte for byte with a full replay.
//
// Rasterising rules:
//  - Lines are always flat-capped and undashed, which is all the scene draws; Stroke.Cap, Join and
//    Dash are not read.
//  - Lines are antialiased; clears are not (every pixel whose centre is inside the rectangle takes
//    the colour exactly, edge pixels are never blended).
//  - Thickness 0 is a hairline one device pixel wide; a NaN or negative thickness counts as 0.
//  - A thickness above the diagonal of the drawing area draws as twice that diagonal, so a huge pen
//    covers everything it crosses (with its flat ends still square at the end points).
//  - Between BeginStroke and EndStroke, segments of an opaque pen wider than a hairline are gathered
//    as band polygons (each cut square at its own end points) and filled as their union by
//    TBandUnion, as a winding-rule fill of them all would be: where bands overlap the stroke is
//    painted once, at full colour, however dense its points, at a cost that follows the rows the
//    stroke covers rather than how often it crosses itself. On a direct image (DirectImage) the union
//    goes straight into it; on any other device through an image of the stroke's box within the
//    clip. A band that covers the whole device makes the stroke one fill of the device. Translucent
//    pens and hairlines paint each segment as it comes, overlaps twice.
//  - A translucent band of at least RasterBandArea device pixels, drawn on an image that may be
//    written directly (DirectImage), is composited by TBandRaster: the same area coverage and source-
//    over rounding as the raster engine, within a unit or two at its outline, at a cost that grows
//    with the outline, not the area. Smaller bands, and every band on any other device, are the
//    raster engine's own.
//  - Consecutive translucent segments whose bands each cover the whole device (an absurd pen, say)
//    are composited in one pass over the image, with a per-channel table that QPainter's own source-
//    over made on a probe row: the same bytes as one fill per segment, at the cost of one. Source-
//    over of one colour at full coverage is a monotone map of each 8-bit channel, so after 256 of
//    them another changes nothing; on a device that is not an unclipped image, at most that many
//    fills are made.
//  - A segment with a non-finite end point is skipped. Finite end points far outside the device are
//    cut back (in double precision) to a margin of more than half the pen around it, so the raster
//    engine only ever sees coordinates it handles; the visible part is that of the uncut line.
class TQtCanvas final : public TCanvas {
public:
    // Antialiasing used for lines; exposed so that any other image meant to match a replay byte for
    // byte is painted the same way.
    static constexpr bool LineAntialiasing = true;
    // The format images to be painted and compared should have: what the raster engine draws fastest.
    static constexpr QImage::Format PreferredImageFormat = QImage::Format_ARGB32_Premultiplied;

    TQtCanvas(QPainter& Painter, int Width, int Height);
    explicit TQtCanvas(QImage& Image);
    ~TQtCanvas() override;
    TQtCanvas(const TQtCanvas&) = delete;
    TQtCanvas& operator=(const TQtCanvas&) = delete;

    int Width() const override { return fWidth; }
    int Height() const override { return fHeight; }

    void ClearRect(const TRectF& ARect, TAlphaColor AColor) override;
    void DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity) override;
    void BeginStroke() override;
    void EndStroke() override;

    // From here on only device rows FirstRow up to EndRow of an image need be right: pixels that the
    // canvas writes itself (see the rasterising rules) are left alone in the others. Lets threads that
    // each keep a band of rows of their own share out work.
    void LimitRows(int FirstRow, int EndRow);

    // The painter, with everything drawn so far on it.
    QPainter& Painter() {
        FlushBands();
        return *fPainter;
    }

private:
    // The thickness actually stroked for Thickness on a drawing area of this size.
    static double EffectiveThickness(float Thickness, int Width, int Height);

    void Setup();
    void UpdatePen(float AOpacity);
    void UpdateSafeArea();
    void Segment(double X1, double Y1, double X2, double Y2);
    // The band QPainter would stroke for this segment, Length long (more than 0), with the current
    // flat-capped pen: the segment widened by half the pen on each side, square at both end points.
    // Its corners in order round it, every band the same way round.
    std::array<QPointF, 4> BandCorners(double X1, double Y1, double X2, double Y2, double Length) const;
    void AddBand(double X1, double Y1, double X2, double Y2);
    // Whether the band of this segment with the current pen covers the device and a pixel round it.
    bool CoversDevice(double X1, double Y1, double X2, double Y2) const;
    // Paints what is gathered: the opaque stroke's bands, the run of translucent device covers and
    // the counted translucent bands.
    void FlushBands();
    void FlushCovers();
    void FlushUnionBands();
    // The image the painter draws on when pixels may be written into it directly: unclipped, source-
    // over, fully opaque painter, premultiplied ARGB32, not shared. Null otherwise.
    QImage* DirectImage() const;
    // What Times source-over fills of Colour make of each 8-bit channel value, as QPainter paints them.
    static TBandRaster::TChannelMap ProbeSourceOver(const QColor& Colour, int Times);
    // Composites a large translucent band with TBandRaster; false when the raster engine is to draw it.
    bool RasterBand(double X1, double Y1, double X2, double Y2);

    std::unique_ptr<QPainter> fOwnPainter;
    QPainter* fPainter;
    int fWidth;
    int fHeight;

    // The pen last handed to the painter and the state it was made from; rebuilt only on change so a
    // long stroke costs one setPen.
    QPen fPen;
    TAlphaColor fPenColor = 0;
    std::uint32_t fPenThickness = 0; // bits of the float
    std::uint32_t fPenOpacity = 0;   // bits of the float
    bool fPenValid = false;
    bool fPenVisible = true;

    // Where end points may lie and be handed to the painter as they are: the device, mapped back to
    // logical coordinates, plus half the pen and a couple of pixels. Depends on the transform and pen.
    QTransform fTransform;
    QRectF fDeviceArea;
    double fPixel = 1.0;
    QRectF fSafeArea;
    bool fDrawable = true;

    // The opaque stroke being gathered (see BeginStroke): filled as a union of its bands straight into a
    // direct image, or gathered in device pixels for another device.
    bool fInStroke = false;
    bool fPenOpaque = false;
    TBandUnion fUnion;
    std::vector<std::array<QPointF, 4>> fUnionBands;
    bool fBandsCoverAll = false;
    QColor fBandColor;

    // Translucent segments that each cover the device, not painted yet, and their colour.
    int fCovers = 0;
    QColor fCoverColor;

    // Large translucent bands, in device pixels: at this area and above TBandRaster composites them.
    static constexpr double RasterBandArea = 1024.0;
    TBandRaster fRaster;
    // The device rows that must be right (LimitRows).
    int fRowsFirst = 0;
    int fRowsEnd = std::numeric_limits<int>::max();
};
