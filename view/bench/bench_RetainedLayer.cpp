// What a repaint of the drawing surface costs with the retained layer, against a full replay of the
// same scene in the same run, at 1920x1080.
//
//   build/default/view/bench/bench_RetainedLayer
//
// Scenes of 10k, 100k and 1M segments in 200-point strokes, pen widths cycling 1 to 12, opaque or
// translucent. Each benchmark brings an up-to-date layer up to date again after one change; the
// counter "speedup" is the full replay's time divided by that. After a resize the layer draws in bands
// of rows on two threads; the same resize of a layer held to one thread, timed in the same iterations,
// gives "vs_one_thread" (time with bands / time on one thread), and the CPU column is the process's
// CPU time, both threads together. BM_TwoThreadsBare says what the machine allows: the same ratio for
// plain arithmetic split in two halves, 0.5 on two idle cores.
#include "view/RetainedLayer.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>

#include <map>
#include <memory>
#include <random>
#include <thread>

namespace {

const QSize Screen(1920, 1080);

TSceneAction Stroke(std::mt19937& Random) {
    std::uniform_real_distribution<float> start(0.05f, 0.95f);
    std::normal_distribution<float> step(0.0f, 0.004f);
    TSceneAction action = MakeSceneAction(saFreehand);
    TPointF p{start(Random), start(Random)};
    for (int i = 0; i < 200; ++i) {
        action.Points.push_back(p);
        p = {p.X + step(Random), p.Y + step(Random)};
    }
    action.PointCount = 200;
    return action;
}

struct TFixture {
    TScene Scene;
    TRetainedLayer Layer;
    TRetainedLayer OneThread{[] {
        TSnapshotPolicy policy;
        policy.BandThreads = 1;
        return policy;
    }()};
    double FullReplayMs = 0;
    std::mt19937 Random{42};
};

// Scenes are built once per shape and kept: a 1M-segment scene takes a while to make and replay.
TFixture& FixtureFor(std::int64_t Segments, bool Translucent) {
    static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<TFixture>> fixtures;
    auto& slot = fixtures[{Segments, Translucent}];
    if (!slot) {
        slot = std::make_unique<TFixture>();
        TFixture& f = *slot;
        const TAlphaColor alpha = Translucent ? 0x80000000u : 0xFF000000u;
        for (std::int64_t strokes = 0; strokes * 199 < Segments; ++strokes) {
            if (strokes % 10 == 0) {
                f.Scene.AddAction(MakeSceneAction(saPenWidth, 1 + (strokes / 10) % 12));
                f.Scene.AddAction(MakeSceneAction(saStrokeColor, alpha | static_cast<TAlphaColor>(f.Random() & 0xFFFFFF)));
            }
            f.Scene.AddAction(Stroke(f.Random));
        }
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(TRetainedLayer::FullReplay(f.Scene, Screen, 1.0));
        f.FullReplayMs = timer.nsecsElapsed() / 1e6;
        f.Layer.Update(f.Scene, Screen, 1.0);
    }
    return *slot;
}

void Report(benchmark::State& State, const TFixture& F, double TotalMs) {
    const double perUpdate = TotalMs / static_cast<double>(State.iterations());
    State.counters["full_replay_ms"] = F.FullReplayMs;
    State.counters["update_ms"] = perUpdate;
    State.counters["speedup"] = F.FullReplayMs / perUpdate;
    State.counters["layer_MB"] = static_cast<double>(F.Layer.MemoryBytes()) / (1 << 20);
}

void BM_AfterNewStroke(benchmark::State& State) {
    TFixture& f = FixtureFor(State.range(0), State.range(1) != 0);
    double totalMs = 0;
    for (auto _ : State) {
        f.Scene.AddAction(Stroke(f.Random));
        QElapsedTimer timer;
        timer.start();
        f.Layer.Update(f.Scene, Screen, 1.0);
        totalMs += timer.nsecsElapsed() / 1e6;
        // Keep the scene's size: take the stroke back out, outside the measurement.
        f.Scene.AddAction(MakeSceneAction(saUndo));
        f.Layer.Update(f.Scene, Screen, 1.0);
    }
    Report(State, f, totalMs);
}

void BM_AfterUndo(benchmark::State& State) {
    TFixture& f = FixtureFor(State.range(0), State.range(1) != 0);
    double totalMs = 0;
    for (auto _ : State) {
        f.Scene.AddAction(Stroke(f.Random));
        f.Layer.Update(f.Scene, Screen, 1.0);
        f.Scene.AddAction(MakeSceneAction(saUndo));
        QElapsedTimer timer;
        timer.start();
        f.Layer.Update(f.Scene, Screen, 1.0);
        totalMs += timer.nsecsElapsed() / 1e6;
    }
    Report(State, f, totalMs);
}

void BM_AfterResize(benchmark::State& State) {
    TFixture& f = FixtureFor(State.range(0), State.range(1) != 0);
    double totalMs = 0;
    double oneThreadMs = 0;
    bool narrow = false;
    for (auto _ : State) {
        narrow = !narrow;
        const QSize size = narrow ? QSize(1919, 1080) : Screen;
        QElapsedTimer timer;
        timer.start();
        f.Layer.Update(f.Scene, size, 1.0);
        totalMs += timer.nsecsElapsed() / 1e6;
        State.PauseTiming();
        timer.restart();
        f.OneThread.Update(f.Scene, size, 1.0);
        oneThreadMs += timer.nsecsElapsed() / 1e6;
        State.ResumeTiming();
    }
    f.Layer.Update(f.Scene, Screen, 1.0);
    Report(State, f, totalMs);
    State.counters["one_thread_ms"] = oneThreadMs / static_cast<double>(State.iterations());
    State.counters["vs_one_thread"] = totalMs / oneThreadMs;
}

// A fixed amount of arithmetic, on one thread or in two halves on two.
void BM_TwoThreadsBare(benchmark::State& State) {
    const auto spin = [](long Steps) {
        double x = 0;
        for (long i = 0; i < Steps; ++i)
            benchmark::DoNotOptimize(x += 1e-9);
    };
    constexpr long Steps = 200'000'000;
    double twoMs = 0;
    double oneMs = 0;
    for (auto _ : State) {
        QElapsedTimer timer;
        timer.start();
        std::thread other(spin, Steps / 2);
        spin(Steps / 2);
        other.join();
        twoMs += timer.nsecsElapsed() / 1e6;
        State.PauseTiming();
        timer.restart();
        spin(Steps);
        oneMs += timer.nsecsElapsed() / 1e6;
        State.ResumeTiming();
    }
    State.counters["one_thread_ms"] = oneMs / static_cast<double>(State.iterations());
    State.counters["vs_one_thread"] = twoMs / oneMs;
}

void Shapes(benchmark::internal::Benchmark* B) {
    for (std::int64_t segments : {10'000, 100'000, 1'000'000})
        for (std::int64_t translucent : {0, 1})
            B->Args({segments, translucent});
    B->ArgNames({"segments", "translucent"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_AfterNewStroke)->Apply(Shapes)->Iterations(20);
BENCHMARK(BM_AfterUndo)->Apply(Shapes)->Iterations(20);
BENCHMARK(BM_AfterResize)->Apply(Shapes)->Iterations(2)->MeasureProcessCPUTime();
BENCHMARK(BM_TwoThreadsBare)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
