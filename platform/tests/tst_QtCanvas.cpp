// The QPainter canvas on small real images: exact clears, line geometry and colour, and what absurd
// widths and coordinates do to the lines around them.
#include "platform/QtCanvas.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr int W = 40;
constexpr int H = 30;
constexpr TAlphaColor Red = 0xFFFF0000;
constexpr TAlphaColor Blue = 0xFF0000FF;
constexpr TAlphaColor Black = 0xFF000000;

QImage Blank(QImage::Format Format = TQtCanvas::PreferredImageFormat) {
    QImage image(W, H, Format);
    image.fill(QColor::fromRgba(Black));
    return image;
}

// Draws one horizontal line along the middle of pixel row Row, from x = 5 to x = 35.
void RowLine(TQtCanvas& Canvas, int Row, TAlphaColor Color, float Thickness = 1.0f) {
    Canvas.Stroke.Color = Color;
    Canvas.Stroke.Thickness = Thickness;
    Canvas.DrawLine({5.0f, Row + 0.5f}, {35.0f, Row + 0.5f}, 1.0f);
}

// Random valid premultiplied pixels, every alpha from transparent to opaque.
void FillWithEveryKindOfPixel(QImage& Image, std::mt19937& Random) {
    for (int y = 0; y < Image.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(Image.scanLine(y));
        for (int x = 0; x < Image.width(); ++x) {
            const quint32 a = Random() % 256;
            const auto channel = [&] { return a == 0 ? 0 : Random() % (a + 1); };
            row[x] = a << 24 | channel() << 16 | channel() << 8 | channel();
        }
    }
}

// How the segments of a band test run: between random points, back and forth across the image,
// alternately almost vertical and almost horizontal, shading a patch back and forth, or along one line
// over and over.
enum class BandShape { Random, Zigzag, Axes, Scribble, OverItself };

QRgb At(const QImage& Image, int X, int Y) {
    return Image.pixel(X, Y);
}

// How far two images of the same size are apart, channel by channel.
struct TDifference {
    int Largest = 0;
    double Mean = 0;
};

TDifference Difference(const QImage& A, const QImage& B) {
    TDifference difference;
    double total = 0;
    for (int row = 0; row < A.height(); ++row) {
        const auto* a = reinterpret_cast<const quint32*>(A.constScanLine(row));
        const auto* b = reinterpret_cast<const quint32*>(B.constScanLine(row));
        for (int column = 0; column < A.width(); ++column)
            for (int shift = 0; shift < 32; shift += 8) {
                const int channel = std::abs(int(a[column] >> shift & 0xFF) - int(b[column] >> shift & 0xFF));
                difference.Largest = std::max(difference.Largest, channel);
                total += channel;
            }
    }
    difference.Mean = total / (4.0 * A.width() * A.height());
    return difference;
}

// Points as one stroke in Colour with a Pen that wide.
void DrawStroke(TQtCanvas& Canvas, TAlphaColor Colour, float Pen, const std::vector<TPointF>& Points) {
    Canvas.Stroke.Color = Colour;
    Canvas.Stroke.Thickness = Pen;
    Canvas.BeginStroke();
    for (std::size_t i = 1; i < Points.size(); ++i)
        Canvas.DrawLine(Points[i - 1], Points[i], 1.0f);
    Canvas.EndStroke();
}

// Image against the raster engine's Expected: within what the pixel tests allow.
bool NearTheRasterEngine(const QImage& Image, const QImage& Expected) {
    const TDifference difference = Difference(Image, Expected);
    qInfo("largest difference %d, mean %.3f", difference.Largest, difference.Mean);
    return difference.Largest <= 8 && difference.Mean <= 2.0;
}

} // namespace

class TestQtCanvas : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sizeFromImageAndPainter();
    void clearIsExact_data();
    void clearIsExact();
    void clearCoversPixelCentresOnly();
    void clearCoversHighDensityImages_data();
    void clearCoversHighDensityImages();
    void lineGeometryAndColour();
    void opacityScalesAlpha();
    void noStrokeDrawsNothing();
    void thicknessIsClamped_data();
    void thicknessIsClamped();
    void badSegmentsLeaveNeighbours_data();
    void badSegmentsLeaveNeighbours();
    void borrowedPainterKeepsItsState();
    void denseStrokes_data();
    void denseStrokes();
    void aStrokeCoveringEverythingIsAFill();
    void translucentCoversAreCompositedAtOnce_data();
    void translucentCoversAreCompositedAtOnce();
    void largeTranslucentBandsMatchTheRasterEngine_data();
    void largeTranslucentBandsMatchTheRasterEngine();
    void rowLimitsLeaveTheirRowsAsDrawnWhole_data();
    void rowLimitsLeaveTheirRowsAsDrawnWhole();
    void opaqueStrokesAreTheUnionOfTheirBands_data();
    void opaqueStrokesAreTheUnionOfTheirBands();
};

void TestQtCanvas::sizeFromImageAndPainter() {
    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        QCOMPARE(canvas.Width(), W);
        QCOMPARE(canvas.Height(), H);
    }
    QImage hidpi(80, 60, TQtCanvas::PreferredImageFormat);
    hidpi.setDevicePixelRatio(2.0);
    TQtCanvas canvas(hidpi);
    QCOMPARE(canvas.Width(), 40);
    QCOMPARE(canvas.Height(), 30);

    QPainter painter(&image);
    TQtCanvas borrowed(painter, 640, 480);
    QCOMPARE(borrowed.Width(), 640);
    QCOMPARE(borrowed.Height(), 480);
}

void TestQtCanvas::clearIsExact_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<uint>("color");
    QTest::addColumn<uint>("expected");

    const int argb = QImage::Format_ARGB32;
    const int premultiplied = QImage::Format_ARGB32_Premultiplied;
    QTest::newRow("opaque") << argb << 0xFF123456u << 0xFF123456u;
    QTest::newRow("translucent kept in a plain ARGB image") << argb << 0x80FF8040u << 0x80FF8040u;
    QTest::newRow("nearly transparent") << argb << 0x01FFFFFFu << 0x01FFFFFFu;
    QTest::newRow("odd channels") << argb << 0x7F0103FDu << 0x7F0103FDu;
    QTest::newRow("transparent") << premultiplied << 0x00123456u << 0x00000000u;
    // A premultiplied image holds the premultiplied colour: half-alpha white is 0x80808080.
    QTest::newRow("translucent in a premultiplied image") << premultiplied << 0x80FFFFFFu << 0x80808080u;
}

void TestQtCanvas::clearIsExact() {
    QFETCH(int, format);
    QFETCH(uint, color);
    QFETCH(uint, expected);

    QImage image = Blank(static_cast<QImage::Format>(format));
    {
        TQtCanvas canvas(image);
        canvas.Stroke.Color = Red;
        canvas.Stroke.Thickness = 10.0f;
        canvas.DrawLine({0.0f, 15.0f}, {40.0f, 15.0f}, 1.0f);
        canvas.ClearRect({0.0f, 0.0f, W, H}, color);
    }
    const auto* bits = reinterpret_cast<const quint32*>(image.constBits());
    for (int i = 0; i < W * H; ++i) {
        if (bits[i] != expected)
            QFAIL(qPrintable(QStringLiteral("pixel %1 is %2").arg(i).arg(bits[i], 8, 16)));
    }
}

void TestQtCanvas::clearCoversPixelCentresOnly() {
    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        canvas.ClearRect({10.25f, 5.6f, 20.4f, 12.4f}, Blue);
    }
    QCOMPARE(At(image, 10, 6), Blue);
    QCOMPARE(At(image, 19, 11), Blue);
    QCOMPARE(At(image, 9, 6), Black);
    QCOMPARE(At(image, 20, 6), Black);
    QCOMPARE(At(image, 10, 5), Black);
    QCOMPARE(At(image, 10, 12), Black);
}

void TestQtCanvas::clearCoversHighDensityImages_data() {
    QTest::addColumn<double>("ratio");
    QTest::newRow("1") << 1.0;
    QTest::newRow("1.5") << 1.5;
    QTest::newRow("2") << 2.0;
}

// The canvas is in logical units; the image behind it has ratio device pixels per unit, and a clear of
// the whole canvas reaches every one of them.
void TestQtCanvas::clearCoversHighDensityImages() {
    QFETCH(double, ratio);
    QImage image(qRound(W * ratio), qRound(H * ratio), TQtCanvas::PreferredImageFormat);
    image.fill(QColor::fromRgba(Black));
    image.setDevicePixelRatio(ratio);
    {
        TQtCanvas canvas(image);
        QCOMPARE(canvas.Width(), W);
        canvas.ClearRect({0.0f, 0.0f, float(W), float(H)}, Blue);
        canvas.Stroke.Color = Red;
        canvas.DrawLine({0.0f, H - 0.5f}, {float(W), H - 0.5f}, 1.0f);
    }
    QCOMPARE(At(image, 0, 0), Blue);
    QCOMPARE(At(image, image.width() - 1, 0), Blue);
    QCOMPARE(At(image, image.width() / 2, image.height() / 2), Blue);
    QCOMPARE(qRed(At(image, image.width() / 2, image.height() - 1)), 0xFF);
}

void TestQtCanvas::lineGeometryAndColour() {
    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        RowLine(canvas, 10, Red, 5.0f);
    }
    // A band 5 wide centred on y = 10.5: rows 8 to 12, from x = 5 to x = 35 and no further.
    for (int y = 8; y <= 12; ++y)
        QCOMPARE(At(image, 20, y), Red);
    QCOMPARE(At(image, 20, 7), Black);
    QCOMPARE(At(image, 20, 13), Black);
    QCOMPARE(At(image, 5, 10), Red);
    QCOMPARE(At(image, 34, 10), Red);
    QCOMPARE(At(image, 4, 10), Black);
    QCOMPARE(At(image, 35, 10), Black);
}

void TestQtCanvas::opacityScalesAlpha() {
    QImage image = Blank(QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        TQtCanvas canvas(image);
        canvas.Stroke.Color = 0x80FF0000;
        canvas.Stroke.Thickness = 3.0f;
        canvas.DrawLine({5.0f, 10.5f}, {35.0f, 10.5f}, 0.5f);
        canvas.Stroke.Color = 0xFF0000FF;
        canvas.DrawLine({5.0f, 20.5f}, {35.0f, 20.5f}, 1.0f);
        canvas.DrawLine({5.0f, 20.5f}, {35.0f, 20.5f}, 0.0f);
    }
    QCOMPARE(qAlpha(At(image, 20, 10)), 0x40);
    QCOMPARE(qRed(At(image, 20, 10)), 0xFF);
    QCOMPARE(At(image, 20, 20), Blue);
}

void TestQtCanvas::noStrokeDrawsNothing() {
    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        canvas.Stroke.Kind = TBrushKind::None;
        RowLine(canvas, 10, Red, 5.0f);
    }
    QCOMPARE(image, Blank());
}

void TestQtCanvas::thicknessIsClamped_data() {
    QTest::addColumn<float>("thickness");
    QTest::addColumn<bool>("coversAll");

    const float inf = std::numeric_limits<float>::infinity();
    QTest::newRow("2^64") << std::ldexp(1.0f, 64) << true;
    QTest::newRow("1e30") << 1e30f << true;
    QTest::newRow("1e7") << 1e7f << true;
    QTest::newRow("just over the diagonal") << 51.0f << true;
    QTest::newRow("infinite") << inf << true;
    QTest::newRow("zero is a hairline") << 0.0f << false;
    QTest::newRow("NaN is a hairline") << std::numeric_limits<float>::quiet_NaN() << false;
    QTest::newRow("negative is a hairline") << -3.0f << false;
    QTest::newRow("-inf is a hairline") << -inf << false;
}

void TestQtCanvas::thicknessIsClamped() {
    QFETCH(float, thickness);
    QFETCH(bool, coversAll);

    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        RowLine(canvas, 15, Red, thickness);
        RowLine(canvas, 25, Blue); // drawn after: the wide pen must not have broken the painter
    }
    QCOMPARE(At(image, 20, 25), Blue);
    // Square ends stay at the end points however wide the pen.
    QCOMPARE(At(image, 2, 15), Black);
    QCOMPARE(At(image, 38, 15), Black);
    if (coversAll) {
        QCOMPARE(At(image, 20, 0), Red);
        QCOMPARE(At(image, 20, 29), Red);
    } else {
        QVERIFY(qRed(At(image, 20, 15)) > 0x40);
        QCOMPARE(At(image, 20, 12), Black);
        QCOMPARE(At(image, 20, 18), Black);
    }
}

void TestQtCanvas::badSegmentsLeaveNeighbours_data() {
    QTest::addColumn<float>("x1");
    QTest::addColumn<float>("y1");
    QTest::addColumn<float>("x2");
    QTest::addColumn<float>("y2");
    QTest::addColumn<QPoint>("probe");
    QTest::addColumn<bool>("drawn");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const QPoint row15(20, 15);
    QTest::newRow("NaN x") << nan << 15.5f << 35.0f << 15.5f << row15 << false;
    QTest::newRow("NaN y at the end") << 5.0f << 15.5f << 35.0f << nan << row15 << false;
    QTest::newRow("+inf") << 5.0f << 15.5f << inf << 15.5f << row15 << false;
    QTest::newRow("-inf") << -inf << 15.5f << 35.0f << 15.5f << row15 << false;
    QTest::newRow("both infinite") << -inf << 15.5f << inf << 15.5f << row15 << false;
    // Far but finite ends are cut, and the visible part is the true line.
    QTest::newRow("1e30 either side") << -1e30f << 15.5f << 1e30f << 15.5f << QPoint(0, 15) << true;
    QTest::newRow("max float") << -3.4e38f << 15.5f << 3.4e38f << 15.5f << QPoint(39, 15) << true;
    QTest::newRow("far and steep") << 1.5f << -1e20f << 1.5f << 1e20f << QPoint(1, 15) << true;
    QTest::newRow("far and slanted") << -1e9f << -1e9f << 1e9f << 1e9f << QPoint(15, 15) << true;
    QTest::newRow("far off the canvas") << 1e30f << 1e30f << 2e30f << 1e30f << row15 << false;
}

void TestQtCanvas::badSegmentsLeaveNeighbours() {
    QFETCH(float, x1);
    QFETCH(float, y1);
    QFETCH(float, x2);
    QFETCH(float, y2);
    QFETCH(QPoint, probe);
    QFETCH(bool, drawn);

    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        RowLine(canvas, 5, Red, 3.0f);
        canvas.Stroke.Color = 0xFF00FF00;
        canvas.DrawLine({x1, y1}, {x2, y2}, 1.0f);
        RowLine(canvas, 25, Blue, 3.0f);
    }
    QCOMPARE(At(image, 20, 5), Red);
    QCOMPARE(At(image, 20, 25), Blue);
    QCOMPARE(At(image, probe.x(), probe.y()), drawn ? 0xFF00FF00u : Black);
    QCOMPARE(At(image, 38, 12), Black);
}

void TestQtCanvas::borrowedPainterKeepsItsState() {
    QImage image = Blank();
    QPainter painter(&image);
    painter.translate(0.0, 10.0);
    const QPen before(Qt::yellow, 7.0);
    painter.setPen(before);
    {
        TQtCanvas canvas(painter, W, H);
        QCOMPARE(canvas.Stroke.Thickness, 1.0f); // a painting pass starts with thickness 1
        canvas.Stroke.Color = Red;
        canvas.Stroke.Thickness = 2.0f;
        canvas.DrawLine({5.0f, 0.0f}, {35.0f, 0.0f}, 1.0f);
        canvas.ClearRect({0.0f, 10.0f, 4.0f, 12.0f}, Blue);
    }
    QCOMPARE(painter.pen(), before);
    QVERIFY(!painter.testRenderHint(QPainter::Antialiasing));
    painter.end();
    QCOMPARE(At(image, 20, 10), Red);
    QCOMPARE(At(image, 20, 9), Red);
    QCOMPARE(At(image, 20, 0), Black);
    QCOMPARE(At(image, 2, 20), Blue);
    QCOMPARE(At(image, 2, 22), Black);
}

QTEST_GUILESS_MAIN(TestQtCanvas)
#include "tst_QtCanvas.moc"

// A stroke along pixel row 15 from x = 5 to x = 35, 5 wide, with points Spacing apart: opaque, it
// keeps its full colour however close the points; translucent, each overlap is painted again.
void TestQtCanvas::denseStrokes_data() {
    QTest::addColumn<float>("spacing");
    QTest::addColumn<TAlphaColor>("colour");
    QTest::addColumn<bool>("bracketed");
    QTest::addColumn<QRgb>("middle");
    QTest::addColumn<bool>("exact");
    QTest::newRow("opaque, sparse") << 30.0f << Red << true << QRgb(Red) << true;
    QTest::newRow("opaque, a quarter pixel apart") << 0.25f << Red << true << QRgb(Red) << true;
    QTest::newRow("opaque, a 64th of a pixel apart") << 1.0f / 64 << Red << true << QRgb(Red) << true;
    // Segment by segment, the antialiased ends of short segments let the background through.
    QTest::newRow("opaque, a quarter pixel apart, segment by segment") << 0.25f << Red << false << QRgb(Red) << false;
    // Half-alpha red over black is 0xFF800000, in one coat.
    QTest::newRow("translucent, sparse") << 30.0f << TAlphaColor(0x80FF0000) << true << QRgb(0xFF800000) << true;
    // Translucent segments are composited one by one, as documented, bracketed or not.
    QTest::newRow("translucent, a quarter pixel apart")
        << 0.25f << TAlphaColor(0x80FF0000) << true << QRgb(0xFF800000) << false;
}

void TestQtCanvas::denseStrokes() {
    QFETCH(float, spacing);
    QFETCH(TAlphaColor, colour);
    QFETCH(bool, bracketed);
    QFETCH(QRgb, middle);
    QFETCH(bool, exact);
    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        canvas.Stroke.Color = colour;
        canvas.Stroke.Thickness = 5.0f;
        if (bracketed)
            canvas.BeginStroke();
        for (float x = 5.0f; x + spacing <= 35.0f + 1e-3f; x += spacing)
            canvas.DrawLine({x, 15.5f}, {x + spacing, 15.5f}, 1.0f);
        if (bracketed)
            canvas.EndStroke();
    }
    for (const int x : {10, 20, 30}) {
        if (exact)
            QCOMPARE(At(image, x, 15), middle);
        else
            QVERIFY(At(image, x, 15) != middle);
    }
    // The band's geometry is the same however it is painted: square ends at x = 5 and x = 35,
    // rows 13 to 17.
    QCOMPARE(At(image, 3, 15), QRgb(Black));
    QCOMPARE(At(image, 37, 15), QRgb(Black));
    QCOMPARE(At(image, 20, 11), QRgb(Black));
    QCOMPARE(At(image, 20, 19), QRgb(Black));
}

// A band that covers the whole image, and another stroke after it: the stroke with it is one fill.
void TestQtCanvas::aStrokeCoveringEverythingIsAFill() {
    QImage image = Blank();
    {
        TQtCanvas canvas(image);
        canvas.Stroke.Color = Blue;
        canvas.Stroke.Thickness = std::numeric_limits<float>::max();
        canvas.BeginStroke();
        canvas.DrawLine({-1e6f, 15.0f}, {1e6f, 15.0f}, 1.0f);
        canvas.DrawLine({20.0f, 15.0f}, {20.5f, 15.0f}, 1.0f);
        canvas.EndStroke();
        RowLine(canvas, 15, Red);
    }
    QCOMPARE(At(image, 0, 0), QRgb(Blue));
    QCOMPARE(At(image, W - 1, H - 1), QRgb(Blue));
    QCOMPARE(At(image, 20, 15), QRgb(Red));
}

void TestQtCanvas::translucentCoversAreCompositedAtOnce_data() {
    QTest::addColumn<TAlphaColor>("colour");
    QTest::addColumn<int>("segments");
    QTest::addColumn<bool>("clipped");
    QTest::newRow("two, half alpha") << TAlphaColor(0x80FF4000) << 2 << false;
    QTest::newRow("seven, faint") << TAlphaColor(0x0320C0FF) << 7 << false;
    QTest::newRow("past settling, faint") << TAlphaColor(0x01FFFFFF) << 300 << false;
    QTest::newRow("past settling, dark") << TAlphaColor(0x40000000) << 700 << false;
    QTest::newRow("clipped painter") << TAlphaColor(0x2080FF80) << 40 << true;
}

// Segments whose bands each cover the whole image, between lines that do not: the same bytes as the
// raster engine's own lines, one segment at a time, over pixels of every kind.
void TestQtCanvas::translucentCoversAreCompositedAtOnce() {
    QFETCH(TAlphaColor, colour);
    QFETCH(int, segments);
    QFETCH(bool, clipped);
    QImage start(W, H, TQtCanvas::PreferredImageFormat);
    std::mt19937 random(3);
    FillWithEveryKindOfPixel(start, random);
    // Wider than the diagonal, so the canvas takes it as it is, and long enough to cover the image.
    const float pen = 2.0f * std::hypot(float(W), float(H));
    const QRect clip(7, 4, 20, 11);

    QImage expected = start.copy();
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing, TQtCanvas::LineAntialiasing);
        if (clipped)
            painter.setClipRect(clip);
        painter.setPen(QPen(QColor::fromRgba(Red), 3.0, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QLineF(5, 5.5, 35, 5.5));
        painter.setPen(QPen(QColor::fromRgba(colour), pen, Qt::SolidLine, Qt::FlatCap));
        for (int i = 0; i < segments; ++i)
            painter.drawLine(i % 2 ? QLineF(2 * W, 15, -W, 15) : QLineF(-W, 15, 2 * W, 15));
        painter.setPen(QPen(QColor::fromRgba(colour), 3.0, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QLineF(5, 20.5, 35, 20.5));
    }

    QImage image = start.copy();
    {
        QPainter painter(&image);
        if (clipped)
            painter.setClipRect(clip);
        TQtCanvas canvas(painter, W, H);
        RowLine(canvas, 5, Red, 3.0f);
        canvas.Stroke.Color = colour;
        canvas.Stroke.Thickness = pen;
        canvas.BeginStroke();
        const TPointF left{-W, 15};
        const TPointF right{2.0f * W, 15};
        for (int i = 0; i < segments; ++i)
            canvas.DrawLine(i % 2 ? right : left, i % 2 ? left : right, 1.0f);
        canvas.EndStroke();
        RowLine(canvas, 20, colour, 3.0f);
    }
    QCOMPARE(image, expected);
}

// Large translucent bands are composited by the canvas's own rasteriser, outlines at their exact
// coverage and whole pixels counted. Against the raster engine's own lines, one segment at a time, the
// pixels may differ by the rounding of a coverage, never by more than the pixel tests allow.
void TestQtCanvas::largeTranslucentBandsMatchTheRasterEngine_data() {
    QTest::addColumn<TAlphaColor>("colour");
    QTest::addColumn<float>("pen");
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("segments");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<bool>("randomBackground");
    const float slab = 2.0f * std::hypot(160.0f, 120.0f);
    // Long enough for thin bands to be the canvas's own.
    const QSize wide(1200, 40);
    const QSize size(160, 120);
    QTest::newRow("slabs, half alpha") << TAlphaColor(0x80FF4000) << slab << int(BandShape::Random) << 40 << size << 1.0 << false;
    QTest::newRow("slabs, faint, settling slowly") << TAlphaColor(0x0820C0FF) << slab << int(BandShape::Random) << 400 << size << 1.0 << false;
    QTest::newRow("slabs over every pixel value") << TAlphaColor(0x6040FF80) << slab << int(BandShape::Random) << 25 << size << 1.0 << true;
    QTest::newRow("thin zigzag across") << TAlphaColor(0x40FFFFFF) << 1.0f << int(BandShape::Zigzag) << 300 << wide << 1.0 << false;
    QTest::newRow("thin zigzag, faint") << TAlphaColor(0x06FFFFFF) << 1.5f << int(BandShape::Zigzag) << 600 << wide << 1.0 << true;
    QTest::newRow("wide bands every way") << TAlphaColor(0x60A0FF20) << 12.5f << int(BandShape::Random) << 60 << size << 1.0 << false;
    QTest::newRow("steep and shallow bands") << TAlphaColor(0x9000FF00) << 9.3f << int(BandShape::Axes) << 40 << size << 1.0 << true;
    QTest::newRow("pixel ratio 2") << TAlphaColor(0x70FF00FF) << 7.0f << int(BandShape::Random) << 40 << size << 2.0 << false;
    QTest::newRow("pixel ratio 1.5, slabs") << TAlphaColor(0x50FF8000) << slab << int(BandShape::Random) << 30 << size << 1.5 << true;
}

void TestQtCanvas::largeTranslucentBandsMatchTheRasterEngine() {
    QFETCH(TAlphaColor, colour);
    QFETCH(float, pen);
    QFETCH(int, shape);
    QFETCH(int, segments);
    QFETCH(QSize, size);
    QFETCH(double, ratio);
    QFETCH(bool, randomBackground);
    const int Width = size.width();
    const int Height = size.height();
    std::mt19937 random(11);
    QImage start(qRound(Width * ratio), qRound(Height * ratio), TQtCanvas::PreferredImageFormat);
    start.setDevicePixelRatio(ratio);
    start.fill(Qt::transparent);
    if (randomBackground)
        FillWithEveryKindOfPixel(start, random);
    std::vector<TPointF> points;
    std::uniform_real_distribution<float> x(-10.0f, Width + 10.0f);
    std::uniform_real_distribution<float> y(-10.0f, Height + 10.0f);
    for (int i = 0; i <= segments; ++i) {
        if (shape == int(BandShape::Zigzag))
            points.push_back({i % 2 ? Width + 3.0f : -3.0f, 5.0f + i * 30.0f / segments});
        else if (shape == int(BandShape::Axes))
            points.push_back(i % 2 ? TPointF{x(random), points.back().Y + 0.3f}
                                   : TPointF{points.empty() ? 20.0f : points.back().X + 0.2f, y(random)});
        else
            points.push_back({x(random), y(random)});
    }

    QImage expected = start.copy();
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing, TQtCanvas::LineAntialiasing);
        painter.setPen(QPen(QColor::fromRgba(colour), pen, Qt::SolidLine, Qt::FlatCap));
        for (std::size_t i = 1; i < points.size(); ++i)
            painter.drawLine(QLineF(points[i - 1].X, points[i - 1].Y, points[i].X, points[i].Y));
    }
    QImage image = start.copy();
    {
        TQtCanvas canvas(image);
        DrawStroke(canvas, colour, pen, points);
    }
    QVERIFY(NearTheRasterEngine(image, expected));
    // Not the raster engine's bytes: the canvas composited these bands itself.
    QVERIFY(image != expected);
}

// Threads that each keep a band of rows draw a stroke on an image of their own, each limited to its
// rows. Their rows must be byte for byte those of the stroke drawn whole, however the canvas's own
// rasteriser and the raster engine share the stroke's segments between them.
void TestQtCanvas::rowLimitsLeaveTheirRowsAsDrawnWhole_data() {
    QTest::addColumn<float>("pen");
    QTest::addColumn<int>("segments");
    QTest::addColumn<TAlphaColor>("colour");
    // Long segments are the canvas's, short ones the raster engine's, in one stroke.
    QTest::newRow("long and short bands mixed") << 30.0f << 900 << TAlphaColor(0x70FF6010);
    QTest::newRow("largest pen") << 2.0f * std::hypot(300.0f, 200.0f) << 300 << TAlphaColor(0x70FF6010);
    // An opaque stroke is one union, whichever rows are kept.
    QTest::newRow("opaque union") << 30.0f << 900 << TAlphaColor(0xFFFF6010);
}

void TestQtCanvas::rowLimitsLeaveTheirRowsAsDrawnWhole() {
    QFETCH(float, pen);
    QFETCH(int, segments);
    QFETCH(TAlphaColor, colour);
    const QSize size(300, 200);
    std::mt19937 random(23);
    std::uniform_real_distribution<float> x(0.0f, float(size.width()));
    std::uniform_real_distribution<float> y(0.0f, float(size.height()));
    std::uniform_real_distribution<float> step(-15.0f, 15.0f);
    std::vector<TPointF> points{{x(random), y(random)}};
    for (int i = 0; i < segments; ++i)
        points.push_back(i % 3 == 0 ? TPointF{x(random), y(random)}
                                    : TPointF{points.back().X + step(random), points.back().Y + step(random)});
    const auto draw = [&](QImage& Image, int FirstRow, int EndRow) {
        TQtCanvas canvas(Image);
        canvas.LimitRows(FirstRow, EndRow);
        DrawStroke(canvas, colour, pen, points);
    };
    QImage whole(size, TQtCanvas::PreferredImageFormat);
    whole.fill(Qt::transparent);
    draw(whole, 0, size.height());
    for (const int split : {1, 77, 100, 199}) {
        QImage top(size, TQtCanvas::PreferredImageFormat);
        QImage bottom(size, TQtCanvas::PreferredImageFormat);
        top.fill(Qt::transparent);
        bottom.fill(Qt::transparent);
        draw(top, 0, split);
        draw(bottom, split, size.height());
        QCOMPARE(top.copy(0, 0, size.width(), split), whole.copy(0, 0, size.width(), split));
        QCOMPARE(bottom.copy(0, split, size.width(), size.height() - split),
                 whole.copy(0, split, size.width(), size.height() - split));
    }
}

// An opaque stroke is the union of its bands, rasterised by the canvas itself: against the raster
// engine's winding-rule fill of the same bands, within what the pixel tests allow, on an image it
// writes directly and, through an image of its own, on a clipped painter.
void TestQtCanvas::opaqueStrokesAreTheUnionOfTheirBands_data() {
    QTest::addColumn<float>("pen");
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("segments");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<bool>("clipped");
    QTest::newRow("scribble") << 20.0f << int(BandShape::Scribble) << 3000 << 1.0 << false;
    QTest::newRow("over itself") << 6.0f << int(BandShape::OverItself) << 500 << 1.0 << false;
    QTest::newRow("huge pen") << 150.0f << int(BandShape::Random) << 30 << 1.0 << false;
    QTest::newRow("every direction") << 12.5f << int(BandShape::Random) << 80 << 1.0 << true;
    QTest::newRow("steep and shallow") << 9.3f << int(BandShape::Axes) << 60 << 1.0 << false;
    QTest::newRow("thin zigzag across") << 1.0f << int(BandShape::Zigzag) << 400 << 1.0 << false;
    QTest::newRow("pixel ratio 1.5") << 7.0f << int(BandShape::Scribble) << 800 << 1.5 << false;
    QTest::newRow("pixel ratio 2, clipped") << 5.0f << int(BandShape::Scribble) << 800 << 2.0 << true;
}

void TestQtCanvas::opaqueStrokesAreTheUnionOfTheirBands() {
    QFETCH(float, pen);
    QFETCH(int, shape);
    QFETCH(int, segments);
    QFETCH(double, ratio);
    QFETCH(bool, clipped);
    const int Width = 160;
    const int Height = 120;
    const TAlphaColor colour = 0xFF20A0F0;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> x(-10.0f, Width + 10.0f);
    std::uniform_real_distribution<float> y(-10.0f, Height + 10.0f);
    std::uniform_real_distribution<float> jitter(-4.0f, 4.0f);
    std::vector<TPointF> points;
    for (int i = 0; i <= segments; ++i) {
        if (shape == int(BandShape::Zigzag))
            points.push_back({i % 2 ? Width + 3.0f : -3.0f, 5.0f + i * 100.0f / segments});
        else if (shape == int(BandShape::Axes))
            points.push_back(i % 2 ? TPointF{x(random), points.back().Y + 0.3f}
                                   : TPointF{points.empty() ? 20.0f : points.back().X + 0.2f, y(random)});
        else if (shape == int(BandShape::Scribble))
            // Shading: back and forth across a patch, a little lower each time, with the pen's jitter.
            points.push_back({(i % 2 ? 110.0f : 40.0f) + jitter(random), 30.0f + i * 60.0f / segments + jitter(random)});
        else if (shape == int(BandShape::OverItself))
            // As a hand goes over the same line: within a fraction of a pixel each time.
            points.push_back({(i % 2 ? 130.5f : 25.0f) + jitter(random) / 16, (i % 2 ? 90.25f : 20.75f) + jitter(random) / 16});
        else
            points.push_back({x(random), y(random)});
    }
    QImage start(qRound(Width * ratio), qRound(Height * ratio), TQtCanvas::PreferredImageFormat);
    start.setDevicePixelRatio(ratio);
    start.fill(QColor(0x10, 0x30, 0x20));
    const QRect clip(17, 9, 111, 93);

    QImage expected = start.copy();
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing, TQtCanvas::LineAntialiasing);
        if (clipped)
            painter.setClipRect(clip);
        QPainterPath bands;
        bands.setFillRule(Qt::WindingFill);
        for (std::size_t i = 1; i < points.size(); ++i) {
            const QPointF a(points[i - 1].X, points[i - 1].Y);
            const QPointF b(points[i].X, points[i].Y);
            const double length = std::hypot(b.x() - a.x(), b.y() - a.y());
            if (!(length > 0))
                continue;
            const QPointF normal(-(b.y() - a.y()) / length * pen / 2, (b.x() - a.x()) / length * pen / 2);
            bands.moveTo(a + normal);
            bands.lineTo(b + normal);
            bands.lineTo(b - normal);
            bands.lineTo(a - normal);
            bands.closeSubpath();
        }
        painter.fillPath(bands, QColor::fromRgba(colour));
    }
    QImage image = start.copy();
    {
        QPainter painter(&image);
        if (clipped)
            painter.setClipRect(clip);
        TQtCanvas canvas(painter, Width, Height);
        DrawStroke(canvas, colour, pen, points);
    }
    QVERIFY(NearTheRasterEngine(image, expected));
    if (clipped) {
        // Nothing outside the clip (whose edges fall on device pixels at the ratios used here).
        QImage outside = image.copy();
        QImage outsideStart = start.copy();
        QPainter(&outside).fillRect(QRectF(clip), Qt::black);
        QPainter(&outsideStart).fillRect(QRectF(clip), Qt::black);
        QCOMPARE(outside, outsideStart);
    }
}
