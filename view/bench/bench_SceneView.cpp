// What one stroke-in-progress update costs the desktop at 1920x1080 over a scene of 1M segments, against
// a bare QPainter drawing the same new segments with the same pen on an image of the same size,
// measured in the same run.
//
//   build/default/view/bench/bench_SceneView
//
// A companion's stroke grows by 4 points per update, as its updates come, and starts afresh every
// stroke_points points (outside the measurement: a finished stroke repaints everything anyway); two
// lengths, 2000 and 200, so that a cost growing with the stroke shows. Each iteration hands the points
// to the view and paints what it then needs: the box it asks to repaint (the new segments widened by
// half the pen and 2 pixels, as the view computes it), or for comparison the whole surface. The view
// is painted through QWidget::render into an image, which runs its own paint event with the region as
// the system clip, as a repaint from the window system does.
//
// The counter "vs_bare_painter" is the time of an update divided by the bare loop's: how many times
// the least that these pixels can cost.
#include "platform/QtCanvas.h"
#include "view/SceneView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace {

const QSize Screen(1920, 1080);
constexpr std::int64_t SceneSegments = 1'000'000;
constexpr std::uint32_t PointsPerUpdate = 4;
// The longest live stroke measured; shorter ones use the start of the same path.
constexpr std::uint32_t StrokePoints = 2000;
const std::string Sender = "companion";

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

// A pen wandering over the surface and turning back at its edges, in normalised coordinates.
std::vector<TPointF> LivePath(std::mt19937& Random) {
    std::normal_distribution<float> step(0.0f, 0.004f);
    auto bounce = [](float V) { return V < 0.02f ? 0.04f - V : V > 0.98f ? 1.96f - V : V; };
    std::vector<TPointF> path;
    TPointF p{0.5f, 0.5f};
    for (std::uint32_t i = 0; i < StrokePoints; ++i) {
        path.push_back(p);
        p = {bounce(p.X + step(Random)), bounce(p.Y + step(Random))};
    }
    return path;
}

// The scene, the view over it and the image it is painted into, made once: a 1M-segment scene takes
// a while to build and its first paint replays all of it.
struct TFixture {
    TFixture() {
        std::mt19937 random(42);
        for (std::int64_t strokes = 0; strokes * 199 < SceneSegments; ++strokes) {
            if (strokes % 10 == 0) {
                Scene.AddAction(MakeSceneAction(saPenWidth, 1 + (strokes / 10) % 12));
                const TAlphaColor colour = 0xFF000000u | static_cast<TAlphaColor>(random() & 0xFFFFFF);
                Scene.AddAction(MakeSceneAction(saStrokeColor, colour));
            }
            Scene.AddAction(Stroke(random));
        }
        Path = LivePath(random);
        View.resize(Screen);
        View.OnPaint = [this](QObject*, TCanvas& Canvas, const TRectF& ARect) {
            View.PaintScene(Scene, Canvas, ARect);
        };
        Target.fill(Qt::black);
        // The warm paint: it hands the replay to the renderer's worker; once that is done, the
        // retained picture holds every stored action.
        View.render(&Target, QPoint(), QRegion(), {});
        View.Renderer().WaitUntilIdle(3'600'000);
        View.render(&Target, QPoint(), QRegion(), {});
    }

    TScene Scene;
    TSceneView View{nullptr};
    QImage Target{Screen, TQtCanvas::PreferredImageFormat};
    std::vector<TPointF> Path;
};

// Held here rather than as a static local so that main can let it go while the application lives.
std::unique_ptr<TFixture> gFixture;

TFixture& Fixture() {
    if (!gFixture)
        gFixture = std::make_unique<TFixture>();
    return *gFixture;
}

// Where the live stroke is: its identifier and how many of the path's points it has.
struct TLiveCursor {
    std::uint32_t Length = StrokePoints;
    std::uint32_t Id = 1;
    std::uint32_t Next = 0;

    // The points of the next update, and starts the stroke afresh when it has Length points.
    std::span<const TPointF> Take(const std::vector<TPointF>& Path, bool& Restarted) {
        Restarted = Next + PointsPerUpdate > std::min<std::size_t>(Length, Path.size());
        if (Restarted) {
            ++Id;
            Next = 0;
        }
        const std::span<const TPointF> points(Path.data() + Next, PointsPerUpdate);
        Next += PointsPerUpdate;
        return points;
    }
    // The new segments of the update just taken: from the last point the stroke had before it.
    std::span<const TPointF> NewSegments(const std::vector<TPointF>& Path) const {
        const std::uint32_t from = Next == PointsPerUpdate ? 0 : Next - PointsPerUpdate - 1;
        return std::span(Path.data() + from, Next - from);
    }
};

// The box the view asks to repaint for new segments: their bounds on the surface, widened by half the
// pen and 2 pixels.
QRect DirtyBox(std::span<const TPointF> Segments, float Thickness) {
    float left = Segments[0].X, top = Segments[0].Y, right = left, bottom = top;
    for (const TPointF& p : Segments) {
        left = std::min(left, p.X);
        top = std::min(top, p.Y);
        right = std::max(right, p.X);
        bottom = std::max(bottom, p.Y);
    }
    const double margin = std::max(0.0f, Thickness) / 2.0 + 2.0;
    return QRectF(QPointF(left * Screen.width() - margin, top * Screen.height() - margin),
                  QPointF(right * Screen.width() + margin, bottom * Screen.height() + margin))
        .toAlignedRect();
}

// Nanoseconds of the bare loop per update, from this run.
double gBareNsPerUpdate = 0;

void Report(benchmark::State& State, double TotalNs) {
    const double perUpdate = TotalNs / static_cast<double>(State.iterations());
    State.counters["us_per_update"] = perUpdate / 1000.0;
    if (gBareNsPerUpdate > 0)
        State.counters["vs_bare_painter"] = perUpdate / gBareNsPerUpdate;
    State.counters["pen_px"] = Fixture().View.Renderer().Picture().Brush.Thickness;
}

// The least the same pixels can cost: the new segments drawn straight onto an image of the same size
// and format, antialiased, with the pen the view draws the stroke with.
void BM_BarePainter(benchmark::State& State) {
    TFixture& f = Fixture();
    QImage image(Screen, TQtCanvas::PreferredImageFormat);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour(0x20, 0xA0, 0xF0);
    painter.setPen(QPen(colour, f.View.Renderer().Picture().Brush.Thickness, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    TLiveCursor cursor;
    double totalNs = 0;
    for (auto _ : State) {
        QElapsedTimer timer;
        timer.start();
        bool restarted = false;
        cursor.Take(f.Path, restarted);
        // The view's measurement leaves out the first update of each stroke; so does this one.
        if (cursor.Next == PointsPerUpdate)
            continue;
        const std::span<const TPointF> segments = cursor.NewSegments(f.Path);
        for (std::size_t i = 1; i < segments.size(); ++i)
            painter.drawLine(QLineF(segments[i - 1].X * Screen.width(), segments[i - 1].Y * Screen.height(),
                                    segments[i].X * Screen.width(), segments[i].Y * Screen.height()));
        totalNs += static_cast<double>(timer.nsecsElapsed());
    }
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    gBareNsPerUpdate = totalNs / static_cast<double>(State.iterations());
    Report(State, totalNs);
}

// One update through the view, then a paint of the box it asked for, or of the whole surface.
void LiveStrokeUpdate(benchmark::State& State, bool WholeSurface) {
    TFixture& f = Fixture();
    TLiveCursor cursor;
    cursor.Length = static_cast<std::uint32_t>(State.range(0));
    double totalNs = 0;
    double dirtyPixels = 0;
    for (auto _ : State) {
        bool restarted = false;
        const std::uint32_t first = cursor.Next;
        const std::span<const TPointF> points = cursor.Take(f.Path, restarted);
        if (restarted || first == 0) {
            // A new stroke replaces the old one and repaints everything; it is not what is measured.
            State.PauseTiming();
            f.View.DropLiveStroke(Sender);
            f.View.UpdateLiveStroke(Sender, cursor.Id, 0, points);
            f.View.render(&f.Target, QPoint(), QRegion(), {});
            State.ResumeTiming();
            continue;
        }
        QElapsedTimer timer;
        timer.start();
        f.View.UpdateLiveStroke(Sender, cursor.Id, cursor.Next - PointsPerUpdate, points);
        const QRect surface(QPoint(), Screen);
        const float pen = f.View.Renderer().Picture().Brush.Thickness;
        const QRect box = WholeSurface ? surface : DirtyBox(cursor.NewSegments(f.Path), pen) & surface;
        f.View.render(&f.Target, box.topLeft(), QRegion(box), {});
        totalNs += static_cast<double>(timer.nsecsElapsed());
        dirtyPixels += static_cast<double>(box.width()) * box.height();
    }
    f.View.DropLiveStroke(Sender);
    Report(State, totalNs);
    State.counters["painted_px"] = dirtyPixels / static_cast<double>(State.iterations());
}

void BM_UpdateDirtyBox(benchmark::State& State) {
    LiveStrokeUpdate(State, false);
}

void BM_UpdateWholeSurface(benchmark::State& State) {
    LiveStrokeUpdate(State, true);
}

// The baseline runs first: the others divide by it.
BENCHMARK(BM_BarePainter)->UseRealTime()->Unit(benchmark::kMicrosecond);
void StrokeLengths(benchmark::internal::Benchmark* B) {
    B->ArgName("stroke_points")->Arg(StrokePoints)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_UpdateDirtyBox)->Apply(StrokeLengths);
BENCHMARK(BM_UpdateWholeSurface)->Apply(StrokeLengths);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gFixture.reset();
    return 0;
}
