// Throughput of the scene action stream and cost of the scene list.
//
//   build/default/scene/bench/bench_uScene
//
// Decode is compared with a bare memcpy of the same bytes (the floor for any decoder), and the list's
// memory is read from the allocator, so "bytes per point" includes the allocator's own overhead.
#include "scene/uScene.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>
#include <memory>

namespace {

TSceneAction StrokeOf(std::uint32_t Points) {
    TSceneAction action;
    action.Action = saFreehand;
    action.PointCount = Points;
    action.Points.resize(Points);
    for (std::uint32_t i = 0; i < Points; ++i)
        action.Points[i] = {static_cast<float>(i) / Points, 0.5f};
    return action;
}

std::vector<std::uint8_t> Encoded(const TSceneAction& Action) {
    TMemoryStream stream;
    TScene::ActionToStream(Action, stream);
    return stream.Bytes();
}

void BM_Encode200(benchmark::State& State) {
    const TSceneAction stroke = StrokeOf(200);
    TMemoryStream stream;
    for (auto _ : State) {
        stream.SetPosition(0);
        TScene::ActionToStream(stroke, stream);
        benchmark::DoNotOptimize(stream.Bytes().data());
    }
    State.SetBytesProcessed(State.iterations() * stream.Size());
}
BENCHMARK(BM_Encode200);

void BM_Decode200(benchmark::State& State) {
    TMemoryStream stream(Encoded(StrokeOf(200)));
    TSceneAction action;
    for (auto _ : State) {
        stream.SetPosition(0);
        benchmark::DoNotOptimize(TScene::ActionFromStream(action, stream));
    }
    State.SetBytesProcessed(State.iterations() * stream.Size());
}
BENCHMARK(BM_Decode200);

// What decode is measured against: copying the same bytes and nothing else.
void BM_Baseline_Memcpy200(benchmark::State& State) {
    const auto bytes = Encoded(StrokeOf(200));
    std::vector<std::uint8_t> out(bytes.size());
    for (auto _ : State) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(State.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Baseline_Memcpy200);

std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd; // small chunks plus the ones mmapped on their own
}

// Appends Actions actions of PointsEach points into a fresh scene; reports time per append and the
// heap the scene holds per stored point.
void AppendMany(benchmark::State& State, std::uint32_t Actions, std::uint32_t PointsEach) {
    const TSceneAction action = StrokeOf(PointsEach);
    double bytesPerPoint = 0;
    double bytesPerAction = 0;
    for (auto _ : State) {
        State.PauseTiming();
        const std::size_t before = HeapInUse();
        auto scene = std::make_unique<TScene>();
        State.ResumeTiming();
        for (std::uint32_t i = 0; i < Actions; ++i)
            scene->AddAction(action);
        State.PauseTiming();
        const double held = static_cast<double>(HeapInUse() - before);
        bytesPerAction = held / Actions;
        bytesPerPoint = PointsEach ? held / (static_cast<double>(Actions) * PointsEach) : 0;
        scene.reset();
        State.ResumeTiming();
    }
    State.SetItemsProcessed(State.iterations() * Actions);
    State.counters["bytes_per_action"] = bytesPerAction;
    if (PointsEach)
        State.counters["bytes_per_point"] = bytesPerPoint;
}

void BM_Append1MColourActions(benchmark::State& State) {
    AppendMany(State, 1'000'000, 0);
}
BENCHMARK(BM_Append1MColourActions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Append1MTwoPointStrokes(benchmark::State& State) {
    AppendMany(State, 1'000'000, 2);
}
BENCHMARK(BM_Append1MTwoPointStrokes)->Unit(benchmark::kMillisecond)->Iterations(3);

// One million points in 5,000 strokes of 200 points: a long drawing session.
void BM_Store1MPointsIn200PointStrokes(benchmark::State& State) {
    AppendMany(State, 5'000, 200);
}
BENCHMARK(BM_Store1MPointsIn200PointStrokes)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
