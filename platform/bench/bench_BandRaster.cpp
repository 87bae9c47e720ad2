// What large translucent bands cost through the canvas against the raster engine's own lines, the
// same segments with the same pen drawn one at a time by QPainter on an image of the same size in the
// same run: the ratio is the figure, not the milliseconds, on a machine that others share.
//
//   build/default/platform/bench/bench_BandRaster
#include "platform/QtCanvas.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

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
        const double engine = BestOfThree([&](QImage& Image) {
            QPainter painter(&Image);
            painter.setRenderHint(QPainter::Antialiasing, TQtCanvas::LineAntialiasing);
            painter.setPen(QPen(QColor::fromRgba(c.Colour), c.Pen, Qt::SolidLine, Qt::FlatCap));
            for (std::size_t i = 1; i < c.Points.size(); ++i)
                painter.drawLine(QLineF(c.Points[i - 1].X, c.Points[i - 1].Y, c.Points[i].X, c.Points[i].Y));
        });
        const double canvas = BestOfThree([&](QImage& Image) {
            TQtCanvas on(Image);
            on.Stroke.Color = c.Colour;
            on.Stroke.Thickness = c.Pen;
            on.BeginStroke();
            for (std::size_t i = 1; i < c.Points.size(); ++i)
                on.DrawLine(c.Points[i - 1], c.Points[i], 1.0f);
            on.EndStroke();
        });
        std::printf("%-32s QPainter %8.1f us, canvas %8.1f us: %.3f of it\n", c.Name, engine * 1000 / segments,
                    canvas * 1000 / segments, canvas / engine);
    }
    return 0;
}
