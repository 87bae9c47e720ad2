// Replay cost of TScene::Render on the QPainter canvas against a bare QPainter loop drawing the same
// segments with the same pens on the same image. The "ratio" counter is scene time / bare time,
// measured in the same run with the two interleaved; the goal is at most 1.10.
//
//   build/default/scene/bench/bench_uSceneRender
//
// Arguments: width, height, pen width, alpha (255 opaque, 128 translucent).
#include "platform/QtCanvas.h"
#include "scene/uScene.h"

#include <QImage>
#include <QLineF>
#include <QPainter>
#include <QPen>

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t Strokes = 10000;
constexpr std::uint32_t SegmentsPerStroke = 100; // 1M segments in all
constexpr TAlphaColor ClearColor = 0xFF008000;

// Freehand strokes as a hand makes them: a random walk in small steps, each stroke starting anew
// somewhere on the surface.
std::vector<TSceneAction> MakeStrokes() {
    std::mt19937 random(20261216);
    std::uniform_real_distribution<float> start(0.05f, 0.95f);
    std::uniform_real_distribution<float> step(-0.01f, 0.01f);
    std::vector<TSceneAction> strokes(Strokes);
    for (TSceneAction& stroke : strokes) {
        stroke.Action = saFreehand;
        stroke.PointCount = SegmentsPerStroke + 1;
        stroke.Points.resize(stroke.PointCount);
        TPointF p{start(random), start(random)};
        for (TPointF& point : stroke.Points) {
            point = p;
            p = {p.X + step(random), p.Y + step(random)};
        }
    }
    return strokes;
}

const std::vector<TSceneAction>& StrokeSet() {
    static const std::vector<TSceneAction> strokes = MakeStrokes();
    return strokes;
}

void BM_RenderVsBareQPainter(benchmark::State& State) {
    const int width = static_cast<int>(State.range(0));
    const int height = static_cast<int>(State.range(1));
    const auto pen = static_cast<std::uint64_t>(State.range(2));
    const TAlphaColor color = static_cast<TAlphaColor>(State.range(3)) << 24 | 0x00FFC000;

    TScene scene;
    scene.AddAction({saStrokeColor, color, {}, 0});
    scene.AddAction({saPenWidth, pen, {}, 0});
    for (const TSceneAction& stroke : StrokeSet())
        scene.AddAction(stroke);

    // The same segments in canvas units, mapped the way Render maps them.
    const float wAdjust = 1.0f / static_cast<float>(width);
    const float hAdjust = 1.0f / static_cast<float>(height);
    std::vector<QLineF> lines;
    lines.reserve(std::size_t{Strokes} * SegmentsPerStroke);
    for (const TSceneAction& stroke : StrokeSet())
        for (std::uint32_t i = 1; i < stroke.PointCount; ++i)
            lines.emplace_back(stroke.Points[i - 1].X / wAdjust, stroke.Points[i - 1].Y / hAdjust,
                               stroke.Points[i].X / wAdjust, stroke.Points[i].Y / hAdjust);

    QImage image(width, height, TQtCanvas::PreferredImageFormat);
    const TRectF rect{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)};

    const auto bare = [&] {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRectF(0, 0, width, height), QColor::fromRgba(ClearColor));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::Antialiasing, TQtCanvas::LineAntialiasing);
        painter.setPen(QPen(QColor::fromRgba(color), static_cast<double>(pen), Qt::SolidLine, Qt::FlatCap,
                            Qt::MiterJoin));
        for (const QLineF& line : lines)
            painter.drawLine(line);
    };
    const auto viaScene = [&] {
        TQtCanvas canvas(image);
        scene.Render(canvas, rect);
    };
    using Clock = std::chrono::steady_clock;
    const auto time = [](const auto& Work) {
        const auto begin = Clock::now();
        Work();
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };

    double bareTotal = 0.0;
    double sceneTotal = 0.0;
    bool bareFirst = true;
    for (auto _ : State) {
        // Alternating which goes first keeps drift on a busy machine from favouring one side.
        double sceneTime = 0.0;
        if (bareFirst) {
            bareTotal += time(bare);
            sceneTime = time(viaScene);
        } else {
            sceneTime = time(viaScene);
            bareTotal += time(bare);
        }
        bareFirst = !bareFirst;
        sceneTotal += sceneTime;
        State.SetIterationTime(sceneTime);
        benchmark::DoNotOptimize(image.constBits());
    }
    const auto n = static_cast<double>(State.iterations());
    State.counters["bare_ms"] = 1e3 * bareTotal / n;
    State.counters["scene_ms"] = 1e3 * sceneTotal / n;
    State.counters["ratio"] = sceneTotal / bareTotal;
    State.counters["segments"] = static_cast<double>(lines.size());
}

void Configurations(benchmark::internal::Benchmark* Bench) {
    for (const auto& [w, h] : {std::pair{640, 480}, std::pair{1920, 1080}})
        for (const int pen : {1, 3, 12})
            for (const int alpha : {255, 128})
                Bench->Args({w, h, pen, alpha});
}

BENCHMARK(BM_RenderVsBareQPainter)
    ->Apply(Configurations)
    ->ArgNames({"w", "h", "pen", "alpha"})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
