// What large translucent bands cost through the canvas against the raster engine's own lines, the
// same segments with the same pen drawn one at a time by QPainter on an image of the same size in the
// same run: the ratio is the figure, not the milliseconds, on a machine that others share. Then dense
// opaque strokes, whose union the canvas fills, against the raster engine's winding-rule fill of the
// same bands and its own lines.
//
//   build/default/platform/bench/bench_BandRaster
#include "platform/QtCanvas.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

const QSize Screen(1920, 1080);

struct TCase {
    const char* Name;
    float Pen;
    TAlphaColor Colour;
    std::vector<TPointF> Points;
};

// Milliseconds for Draw on a fresh transparent image, the best of three.
template <typename TDraw>
double BestOfThree(TDraw Draw) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        QImage image(Screen, TQtCanvas::PreferredImageFormat);
        image.fill(Qt::transparent);
        QElapsedTimer timer;
        timer.start();
        Draw(image);
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

// The case's segments drawn one at a time by QPainter, with the same pen.
void AsLines(QImage& Image, const TCase& Case) {
    QPainter painter(&Image);
    painter.setRenderHint(QPainter::Antialiasing, TQtCanvas::LineAntialiasing);
    painter.setPen(QPen(QColor::fromRgba(Case.Colour), Case.Pen, Qt::SolidLine, Qt::FlatCap));
    for (std::size_t i = 1; i < Case.Points.size(); ++i)
        painter.drawLine(QLineF(Case.Points[i - 1].X, Case.Points[i - 1].Y, Case.Points[i].X, Case.Points[i].Y));
}

// The case as one stroke through the canvas.
void ThroughTheCanvas(QImage& Image, const TCase& Case) {
    TQtCanvas on(Image);
    on.Stroke.Color = Case.Colour;
    on.Stroke.Thickness = Case.Pen;
    on.BeginStroke();
    for (std::size_t i = 1; i < Case.Points.size(); ++i)
        on.DrawLine(Case.Points[i - 1], Case.Points[i], 1.0f);
    on.EndStroke();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> x(0.0f, float(Screen.width()));
    std::uniform_real_distribution<float> y(0.0f, float(Screen.height()));
    std::vector<TCase> cases;
    {
        TCase slabs{"largest pen, random points", 2.0f * std::hypot(1920.0f, 1080.0f), 0x80FF4000, {}};
        for (int i = 0; i <= 2000; ++i)
            slabs.Points.push_back({x(random), y(random)});
        cases.push_back(std::move(slabs));
    }
    {
        TCase thin{"pen 1, across the whole width", 1.0f, 0x40FFFFFF, {}};
        for (int i = 0; i <= 2000; ++i)
            thin.Points.push_back({i % 2 ? float(Screen.width()) : 0.0f, i * 1080.0f / 2000.0f});
        cases.push_back(std::move(thin));
    }
    {
        TCase wide{"pen 40, random points", 40.0f, 0x60A0FF20, {}};
        for (int i = 0; i <= 2000; ++i)
            wide.Points.push_back({x(random), y(random)});
        cases.push_back(std::move(wide));
    }
    std::printf("translucent bands on %dx%d, per segment: the raster engine's own lines against the canvas\n",
                Screen.width(), Screen.height());
    for (const TCase& c : cases) {
        const double segments = double(c.Points.size() - 1);
        const double engine = BestOfThree([&](QImage& Image) { AsLines(Image, c); });
        const double canvas = BestOfThree([&](QImage& Image) { ThroughTheCanvas(Image, c); });
        std::printf("%-32s QPainter %8.1f us, canvas %8.1f us: %.3f of it\n", c.Name, engine * 1000 / segments,
                    canvas * 1000 / segments, canvas / engine);
    }

    // Opaque strokes, filled as the union of their bands: against the raster engine's winding-rule fill
    // of the same bands (what a union costs it) and its own lines one at a time (no union at all).
    std::vector<TCase> opaque;
    const auto scribble = [&](int Points) {
        // Shading at 240 points a second: sweeps of twenty points across a patch, each a little lower.
        std::uniform_real_distribution<float> jitter(-8.0f, 8.0f);
        TCase c{"", 20.0f, 0xFF2060C0, {}};
        const int sweeps = std::max(1, Points / 20);
        for (int i = 0; i < Points; ++i) {
            const float along = float(i % 20) / 19.0f;
            c.Points.push_back({768.0f + 384.0f * ((i / 20) % 2 ? 1.0f - along : along) + jitter(random),
                                378.0f + 324.0f * float(i / 20) / float(sweeps) + jitter(random)});
        }
        return c;
    };
    opaque.push_back(scribble(5000));
    opaque.back().Name = "5,000-point scribble, pen 20";
    opaque.push_back(scribble(100000));
    opaque.back().Name = "100,000-point scribble, pen 20";
    {
        // 1 MiB of points as a message carries them, back and forth across the whole width.
        TCase thin{"1 MiB thin full-width, pen 1", 1.0f, 0xFFFFFFFF, {}};
        const int points = ((1 << 20) - 12) / 8;
        for (int i = 0; i < points; ++i)
            thin.Points.push_back({i % 2 ? float(Screen.width()) : 0.0f, i * 1080.0f / points});
        opaque.push_back(std::move(thin));
    }
    std::printf("opaque strokes on %dx%d, whole stroke: the raster engine's union fill and its own lines against the "
                "canvas\n",
                Screen.width(), Screen.height());
    for (const TCase& c : opaque) {
        const double fill = BestOfThree([&](QImage& Image) {
            QPainter painter(&Image);
            painter.setRenderHint(QPainter::Antialiasing, TQtCanvas::LineAntialiasing);
            QPainterPath bands;
            bands.setFillRule(Qt::WindingFill);
            for (std::size_t i = 1; i < c.Points.size(); ++i) {
                const QPointF a(c.Points[i - 1].X, c.Points[i - 1].Y);
                const QPointF b(c.Points[i].X, c.Points[i].Y);
                const double length = std::hypot(b.x() - a.x(), b.y() - a.y());
                if (!(length > 0))
                    continue;
                const QPointF normal(-(b.y() - a.y()) / length * c.Pen / 2, (b.x() - a.x()) / length * c.Pen / 2);
                bands.moveTo(a + normal);
                bands.lineTo(b + normal);
                bands.lineTo(b - normal);
                bands.lineTo(a - normal);
                bands.closeSubpath();
            }
            painter.fillPath(bands, QColor::fromRgba(c.Colour));
        });
        const double lines = BestOfThree([&](QImage& Image) { AsLines(Image, c); });
        const double canvas = BestOfThree([&](QImage& Image) { ThroughTheCanvas(Image, c); });
        std::printf("%-32s union fill %9.2f ms, lines %9.2f ms, canvas %8.2f ms: %.3f of the fill, %.3f of the lines\n",
                    c.Name, fill, lines, canvas, canvas / fill, canvas / lines);
    }
    return 0;
}
