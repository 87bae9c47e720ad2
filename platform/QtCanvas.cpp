#include "platform/QtCanvas.h"

#include <QColor>
#include <QLineF>
#include <QPaintDevice>
#include <QPainterPath>

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// Cuts the segment to Area (Cohen-Sutherland). Each cut puts one coordinate exactly on an edge and
// works the other out from the slope in double precision: an axis-parallel line stays exact however
// far its ends, a slanted one moves by at most about its length times 2^-52. Returns false when no
// part of the segment is inside.
bool ClipSegment(const QRectF& Area, double& X1, double& Y1, double& X2, double& Y2) {
    enum : unsigned { Left = 1, Right = 2, Top = 4, Bottom = 8 };
    const auto code = [&Area](double X, double Y) {
        unsigned c = 0;
        if (X < Area.left())
            c |= Left;
        else if (X > Area.right())
            c |= Right;
        if (Y < Area.top())
            c |= Top;
        else if (Y > Area.bottom())
            c |= Bottom;
        return c;
    };
    unsigned c1 = code(X1, Y1);
    unsigned c2 = code(X2, Y2);
    // Each round settles one edge for one end; rounding cannot make it take more than a few.
    for (int round = 0; round < 8; ++round) {
        if ((c1 | c2) == 0)
            return true;
        if ((c1 & c2) != 0)
            return false;
        const bool first = c1 != 0;
        const unsigned c = first ? c1 : c2;
        double x = 0.0;
        double y = 0.0;
        if (c & Left) {
            x = Area.left();
            y = Y1 + (Y2 - Y1) * (x - X1) / (X2 - X1);
        } else if (c & Right) {
            x = Area.right();
            y = Y1 + (Y2 - Y1) * (x - X1) / (X2 - X1);
        } else if (c & Top) {
            y = Area.top();
            x = X1 + (X2 - X1) * (y - Y1) / (Y2 - Y1);
        } else {
            y = Area.bottom();
            x = X1 + (X2 - X1) * (y - Y1) / (Y2 - Y1);
        }
        if (first) {
            X1 = x;
            Y1 = y;
            c1 = code(X1, Y1);
        } else {
            X2 = x;
            Y2 = y;
            c2 = code(X2, Y2);
        }
    }
    return false;
}

// After this many source-over compositings of one colour at full coverage every 8-bit channel has
// settled: each compositing maps a channel value monotonically into 0 to 255, so the values a pixel
// takes move one way and stop changing within 255 steps.
constexpr int SettlingCompositings = 256;

QSize LogicalSize(const QImage& Image) {
    const QSizeF size = Image.deviceIndependentSize();
    return {qRound(size.width()), qRound(size.height())};
}

} // namespace

TQtCanvas::TQtCanvas(QPainter& Painter, int Width, int Height)
    : fPainter(&Painter), fWidth(Width), fHeight(Height) {
    Setup();
}

TQtCanvas::TQtCanvas(QImage& Image)
    : fOwnPainter(std::make_unique<QPainter>(&Image)), fPainter(fOwnPainter.get()),
      fWidth(LogicalSize(Image).width()), fHeight(LogicalSize(Image).height()) {
    Setup();
}

TQtCanvas::~TQtCanvas() {
    FlushBands();
    fPainter->restore();
}

void TQtCanvas::Setup() {
    fPainter->save();
    fPainter->setRenderHint(QPainter::Antialiasing, LineAntialiasing);
    fPainter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    fPainter->setBrush(Qt::NoBrush);
    fPainter->setOpacity(1.0);
    BeginPaint();
    fTransform = fPainter->deviceTransform();
    UpdateSafeArea();
}

double TQtCanvas::EffectiveThickness(float Thickness, int Width, int Height) {
    if (!(Thickness >= 0.0f))
        return 0.0;
    // Past about 1e7 the raster engine draws wrong bands or none at all; twice the diagonal still
    // covers all of the drawing area that a line crosses.
    const double diagonal = std::hypot(static_cast<double>(Width), static_cast<double>(Height));
    return Thickness > diagonal ? 2.0 * diagonal : static_cast<double>(Thickness);
}

void TQtCanvas::UpdateSafeArea() {
    bool invertible = false;
    const QTransform inverse = fTransform.inverted(&invertible);
    fDrawable = invertible;
    if (!invertible)
        return;
    // The device's own area, in the painter's logical coordinates. The device transform cannot be
    // used for it: painting a child widget goes into its window's backing store, and the device
    // transform then carries the child's offset in that window while device() is the child itself.
    // The world transform is the caller's alone (no pixel-ratio scale, no offset); width() is in
    // pixels for images and pixmaps and in logical units for widgets.
    const QPaintDevice* device = fPainter->device();
    const double ratio = device->devType() == QInternal::Widget ? 1.0 : std::max(1.0, device->devicePixelRatioF());
    bool logicalInvertible = false;
    const QTransform logicalInverse = fPainter->worldTransform().inverted(&logicalInvertible);
    fDrawable = logicalInvertible;
    if (!logicalInvertible)
        return;
    fDeviceArea = logicalInverse.mapRect(QRectF(0.0, 0.0, device->width() / ratio, device->height() / ratio));
    fPixel = std::max(std::hypot(inverse.m11(), inverse.m12()), std::hypot(inverse.m21(), inverse.m22()));
    const double margin = fPen.widthF() / 2.0 + 2.0 * fPixel;
    fSafeArea = fDeviceArea.adjusted(-margin, -margin, margin, margin);
}

void TQtCanvas::UpdatePen(float AOpacity) {
    // Bits, not values: a NaN thickness or opacity must not rebuild the pen for every line.
    if (fPenValid && Stroke.Color == fPenColor && std::bit_cast<std::uint32_t>(Stroke.Thickness) == fPenThickness &&
        std::bit_cast<std::uint32_t>(AOpacity) == fPenOpacity)
        return;
    // Bands gathered so far belong to the old pen.
    FlushBands();
    fPenColor = Stroke.Color;
    fPenThickness = std::bit_cast<std::uint32_t>(Stroke.Thickness);
    fPenOpacity = std::bit_cast<std::uint32_t>(AOpacity);
    fPenValid = true;

    const float opacity = AOpacity >= 0.0f ? std::min(AOpacity, 1.0f) : 0.0f; // NaN counts as 0
    QColor color = QColor::fromRgba(Stroke.Color);
    color.setAlpha(qRound(static_cast<float>(qAlpha(Stroke.Color)) * opacity));
    fPenVisible = color.alpha() != 0;
    fPenOpaque = color.alpha() == 255;
    fPen = QPen(color, EffectiveThickness(Stroke.Thickness, fWidth, fHeight), Qt::SolidLine,
                Qt::FlatCap, Qt::MiterJoin);
    fPainter->setPen(fPen);
    UpdateSafeArea();
}

void TQtCanvas::ClearRect(const TRectF& ARect, TAlphaColor AColor) {
    if (std::isnan(ARect.Left) || std::isnan(ARect.Top) || std::isnan(ARect.Right) ||
        std::isnan(ARect.Bottom))
        return;
    if (fPainter->deviceTransform() != fTransform) {
        fTransform = fPainter->deviceTransform();
        UpdateSafeArea();
    }
    if (!fDrawable)
        return;
    // Only the part over the device can show; cutting to it keeps infinite or huge rectangles inside
    // what the raster engine handles.
    const double left = std::max<double>(ARect.Left, fDeviceArea.left());
    const double top = std::max<double>(ARect.Top, fDeviceArea.top());
    const double right = std::min<double>(ARect.Right, fDeviceArea.right());
    const double bottom = std::min<double>(ARect.Bottom, fDeviceArea.bottom());
    if (!(left < right && top < bottom))
        return;
    FlushBands();

    // Source composition replaces what is there, alpha included; without antialiasing no edge pixel
    // is a mix of old and new.
    fPainter->save();
    fPainter->setRenderHint(QPainter::Antialiasing, false);
    fPainter->setCompositionMode(QPainter::CompositionMode_Source);
    fPainter->fillRect(QRectF(QPointF(left, top), QPointF(right, bottom)), QColor::fromRgba(AColor));
    fPainter->restore();
}

void TQtCanvas::DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity) {
    if (Stroke.Kind == TBrushKind::None)
        return;
    UpdatePen(AOpacity);
    if (fPainter->deviceTransform() != fTransform) {
        fTransform = fPainter->deviceTransform();
        UpdateSafeArea();
    }
    if (!fDrawable || !fPenVisible)
        return;

    double x1 = APt1.X;
    double y1 = APt1.Y;
    double x2 = APt2.X;
    double y2 = APt2.Y;
    const QRectF& area = fSafeArea;
    // The common case: both ends near the device. NaN fails these tests and takes the slow path.
    if (x1 >= area.left() && x1 <= area.right() && y1 >= area.top() && y1 <= area.bottom() &&
        x2 >= area.left() && x2 <= area.right() && y2 >= area.top() && y2 <= area.bottom()) {
        Segment(x1, y1, x2, y2);
        return;
    }
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2))
        return;
    // Far-away ends would overflow the raster engine's fixed point. Cutting the segment at a margin
    // of more than half the pen around the device moves its square ends where they cannot be seen.
    if (!ClipSegment(area, x1, y1, x2, y2))
        return;
    Segment(x1, y1, x2, y2);
}

void TQtCanvas::LimitRows(int FirstRow, int EndRow) {
    FlushBands();
    fRowsFirst = FirstRow;
    fRowsEnd = EndRow;
}

void TQtCanvas::BeginStroke() {
    FlushBands();
    fInStroke = true;
}

void TQtCanvas::EndStroke() {
    FlushBands();
    fInStroke = false;
}

void TQtCanvas::Segment(double X1, double Y1, double X2, double Y2) {
    // A hairline is the raster engine's own one-pixel line; it has no band to join.
    if (fInStroke && fPenOpaque && fPen.widthF() > 0.0) {
        AddBand(X1, Y1, X2, Y2);
        return;
    }
    // A band narrower than the device's shorter side cannot cover it; ordinary pens skip the test.
    const double shorterSide = std::min(fDeviceArea.width(), fDeviceArea.height());
    if (!fPenOpaque && fPen.widthF() > 0.0 && fPen.widthF() >= shorterSide && CoversDevice(X1, Y1, X2, Y2)) {
        if (fCovers == 0)
            fCoverColor = fPen.color();
        fCovers = std::min(fCovers + 1, SettlingCompositings);
        return;
    }
    FlushCovers();
    if (!fPenOpaque && fPen.widthF() > 0.0 && RasterBand(X1, Y1, X2, Y2))
        return;
    fRaster.DrawPending();
    fPainter->drawLine(QLineF(X1, Y1, X2, Y2));
}

bool TQtCanvas::CoversDevice(double X1, double Y1, double X2, double Y2) const {
    const double dx = X2 - X1;
    const double dy = Y2 - Y1;
    const double length = std::hypot(dx, dy);
    if (!(length > 0.0))
        return false;
    const double half = fPen.widthF() / 2.0;
    const QRectF device = fDeviceArea.adjusted(-fPixel, -fPixel, fPixel, fPixel);
    for (const QPointF corner : {device.topLeft(), device.topRight(), device.bottomLeft(), device.bottomRight()}) {
        const double along = ((corner.x() - X1) * dx + (corner.y() - Y1) * dy) / length;
        const double across = ((corner.x() - X1) * dy - (corner.y() - Y1) * dx) / length;
        if (!(along >= 0.0 && along <= length && std::abs(across) <= half))
            return false;
    }
    return true;
}

QImage* TQtCanvas::DirectImage() const {
    QImage* image = fPainter->device()->devType() == QInternal::Image ? static_cast<QImage*>(fPainter->device())
                                                                       : nullptr;
    // Pixels are written straight into the image the painter draws on; a shared one would detach.
    const bool direct = image && image->isDetached() &&
                        image->format() == QImage::Format_ARGB32_Premultiplied && !fPainter->hasClipping() &&
                        fPainter->compositionMode() == QPainter::CompositionMode_SourceOver &&
                        fPainter->opacity() == 1.0;
    return direct ? image : nullptr;
}

TBandRaster::TChannelMap TQtCanvas::ProbeSourceOver(const QColor& Colour, int Times) {
    // A probe row holding every channel value, composited as often by the same painter code: what a
    // channel becomes is read off it, and each channel of a premultiplied pixel changes on its own.
    QImage probe(256, 1, QImage::Format_ARGB32_Premultiplied);
    auto* probeRow = reinterpret_cast<quint32*>(probe.scanLine(0));
    for (quint32 v = 0; v < 256; ++v)
        probeRow[v] = v << 24 | v << 16 | v << 8 | v;
    {
        QPainter painter(&probe);
        painter.setRenderHint(QPainter::Antialiasing, LineAntialiasing);
        for (int i = 0; i < Times; ++i)
            painter.fillRect(QRectF(0, 0, 256, 1), Colour);
    }
    probeRow = reinterpret_cast<quint32*>(probe.scanLine(0));
    TBandRaster::TChannelMap map{};
    for (int channel = 0; channel < 4; ++channel)
        for (int v = 0; v < 256; ++v)
            map[channel][v] = static_cast<std::uint8_t>(probeRow[v] >> (8 * channel) & 0xFF);
    return map;
}

void TQtCanvas::FlushCovers() {
    const int covers = std::exchange(fCovers, 0);
    if (covers == 0)
        return;
    fRaster.DrawPending();
    QImage* image = DirectImage();
    if (covers == 1 || !image) {
        for (int i = 0; i < covers; ++i)
            fPainter->fillRect(fDeviceArea, fCoverColor);
        return;
    }
    const TBandRaster::TChannelMap map = ProbeSourceOver(fCoverColor, covers);
    for (int y = std::max(0, fRowsFirst); y < std::min(image->height(), fRowsEnd); ++y) {
        auto* pixel = reinterpret_cast<quint32*>(image->scanLine(y));
        for (int x = 0; x < image->width(); ++x)
            pixel[x] = TBandRaster::MapPixel(map, pixel[x]);
    }
}

bool TQtCanvas::RasterBand(double X1, double Y1, double X2, double Y2) {
    const double dx = X2 - X1;
    const double dy = Y2 - Y1;
    const double length = std::hypot(dx, dy);
    const double width = fPen.widthF();
    // Small bands are the raster engine's: they cost it little, and ordinary drawing keeps its pixels.
    if (!(length > 0.0) || length * width < RasterBandArea * fPixel * fPixel)
        return false;
    QImage* image = DirectImage();
    if (!image)
        return false;
    if (!fRaster.Pending()) {
        const int first = std::max(0, fRowsFirst);
        const int end = std::min(image->height(), fRowsEnd);
        fRaster.Begin(*image, QRect(0, first, image->width(), std::max(0, end - first)),
                      qPremultiply(fPen.color().rgba()), ProbeSourceOver(fPen.color(), 1));
    }
    std::array<QPointF, 4> corners = BandCorners(X1, Y1, X2, Y2, length);
    for (QPointF& corner : corners)
        corner = fTransform.map(corner);
    fRaster.AddQuad(corners);
    return true;
}

std::array<QPointF, 4> TQtCanvas::BandCorners(double X1, double Y1, double X2, double Y2, double Length) const {
    const double half = fPen.widthF() / 2.0;
    const double nx = -(Y2 - Y1) / Length * half;
    const double ny = (X2 - X1) / Length * half;
    return {QPointF(X1 + nx, Y1 + ny), QPointF(X2 + nx, Y2 + ny), QPointF(X2 - nx, Y2 - ny), QPointF(X1 - nx, Y1 - ny)};
}

// Every band is wound the same way round, so the union's winding fill covers where any band does and
// no overlap cancels another.
void TQtCanvas::AddBand(double X1, double Y1, double X2, double Y2) {
    if (fBandsCoverAll)
        return;
    const double length = std::hypot(X2 - X1, Y2 - Y1);
    // A flat-capped line of no length paints nothing.
    if (!(length > 0.0))
        return;
    fBandColor = fPen.color();

    // A band over the whole device (and a pixel round it) leaves one colour everywhere: a fill.
    if (CoversDevice(X1, Y1, X2, Y2)) {
        fBandsCoverAll = true;
        fUnion.Flush();
        fUnionBands.clear();
        return;
    }
    std::array<QPointF, 4> corners = BandCorners(X1, Y1, X2, Y2, length);
    for (QPointF& corner : corners)
        corner = fTransform.map(corner);
    if (QImage* image = DirectImage()) {
        if (!fUnion.Pending()) {
            const int first = std::max(0, fRowsFirst);
            const int end = std::min(image->height(), fRowsEnd);
            fUnion.Begin(*image, QRect(0, first, image->width(), std::max(0, end - first)),
                         qPremultiply(fBandColor.rgba()));
        }
        fUnion.AddQuad(corners);
        return;
    }
    fUnionBands.push_back(corners);
}

// Any other device gets the union through an image of its own, as large as the bands and the clip
// allow, composited in one go: the raster engine's own fill of so many overlapping bands costs with
// every overlap on a row.
void TQtCanvas::FlushUnionBands() {
    if (fUnionBands.empty())
        return;
    std::vector<std::array<QPointF, 4>> bands;
    bands.swap(fUnionBands);
    // Device pixels map to logical units by scale and offset alone on every device the views draw on;
    // anything else is filled as a path.
    if (fTransform.type() > QTransform::TxScale || fTransform.m11() <= 0 || fTransform.m11() != fTransform.m22()) {
        const QTransform inverse = fTransform.inverted();
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        for (const std::array<QPointF, 4>& band : bands) {
            path.moveTo(inverse.map(band[0]));
            for (int i = 1; i < 4; ++i)
                path.lineTo(inverse.map(band[static_cast<std::size_t>(i)]));
            path.closeSubpath();
        }
        fPainter->fillPath(path, fBandColor);
        return;
    }
    double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;
    for (const std::array<QPointF, 4>& band : bands)
        for (const QPointF& corner : band) {
            left = std::min(left, corner.x());
            right = std::max(right, corner.x());
            top = std::min(top, corner.y());
            bottom = std::max(bottom, corner.y());
        }
    QRectF visible = fTransform.mapRect(fDeviceArea);
    if (fPainter->hasClipping())
        visible &= fTransform.mapRect(fPainter->clipBoundingRect());
    const QRect box = QRectF(QPointF(left, top), QPointF(right, bottom)).intersected(visible).toAlignedRect();
    if (box.isEmpty())
        return;
    QImage scratch(box.size(), QImage::Format_ARGB32_Premultiplied);
    scratch.fill(Qt::transparent);
    fUnion.Begin(scratch, scratch.rect(), qPremultiply(fBandColor.rgba()));
    const QPointF origin = box.topLeft();
    for (std::array<QPointF, 4>& band : bands) {
        for (QPointF& corner : band)
            corner -= origin;
        fUnion.AddQuad(band);
    }
    fUnion.Flush();
    fPainter->drawImage(fTransform.inverted().mapRect(QRectF(box)), scratch, QRectF(scratch.rect()));
}

void TQtCanvas::FlushBands() {
    FlushCovers();
    fRaster.Flush();
    fUnion.Flush();
    FlushUnionBands();
    if (fBandsCoverAll) {
        fPainter->fillRect(fDeviceArea, fBandColor);
        fBandsCoverAll = false;
    }
}
