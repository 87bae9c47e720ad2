// How long the UI thread is blocked while the worst messages arrive, and how long until the exact
// picture shows, with the scene view at 1920x1080 on the offscreen platform. A watchdog on the UI
// thread (a 1 ms timer) records the longest gap between two turns of the event loop, its own
// millisecond included.
//
//   build/default/view/bench/bench_PictureStall [--quick | --resize | --scribbles]
//
// Figures are printed in milliseconds and as ratios against a bare QPainter loop measured in the same
// run (1,000 antialiased 1-wide lines on an image of the same size), so that a busy machine shows as
// itself. A UI block is split into the UI thread's time on a CPU, waiting for one (a busy machine) and
// the rest, asleep (on a lock, say, or, on a virtual machine, its core taken by the host: the full run
// ends with the same watchdog over two minutes of nothing to do beside two busy threads, the floor any
// figure here stands on). --quick leaves out the 16 MiB stroke's exact picture and the 1M-segment
// resize; --resize runs only that resize; --scribbles only the dense opaque strokes that a person
// shading an area draws, against a two-point stroke of the same pen.
//
// A resize's first frame is also set against the same resize of a window that only fills itself, with
// the page faults of each: the new window buffer's first touch is a cost that no drawing avoids, and
// on a virtual machine it can be most of the frame.
#include "platform/QtCanvas.h"
#include "view/SceneView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

namespace {

const QSize Screen(1920, 1080);

// Milliseconds since Start of the longest gap between turns of the event loop.
class TWatchdog {
public:
    TWatchdog() {
        // A millisecond, not zero: a zero-interval timer keeps the event loop from ever sleeping, and
        // the UI thread would then take a core from the threads drawing the picture.
        fTimer.setInterval(1);
        fTimer.setTimerType(Qt::PreciseTimer);
        fTimer.callOnTimeout(&fTimer, [this] { Tick(); });
        fTimer.start();
        fClock.start();
    }
    void Reset() {
        fLast = fClock.nsecsElapsed();
        fLastCpu = ThreadCpuNs();
        fLastQueued = QueuedNs();
        fLongest = 0;
        fLongestCpu = 0;
        fLongestQueued = 0;
    }
    double LongestMs() const { return fLongest / 1e6; }
    // The UI thread's own CPU time within that gap.
    double LongestCpuMs() const { return fLongestCpu / 1e6; }
    // The time within that gap that the UI thread was ready to run but waited for a core. The rest,
    // neither on a core nor waiting for one, it slept: on a lock or in a system call.
    double LongestQueuedMs() const { return fLongestQueued / 1e6; }

private:
    static qint64 ThreadCpuNs() {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }
    // The second figure of the kernel's scheduler statistics for this thread: nanoseconds spent
    // runnable, waiting for a core. Zero where there are none.
    static qint64 QueuedNs() {
        std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
        if (!file)
            return 0;
        unsigned long long onCpu = 0;
        unsigned long long queued = 0;
        const int read = std::fscanf(file, "%llu %llu", &onCpu, &queued);
        std::fclose(file);
        return read == 2 ? qint64(queued) : 0;
    }
    void Tick() {
        const qint64 now = fClock.nsecsElapsed();
        const qint64 cpu = ThreadCpuNs();
        const qint64 queued = QueuedNs();
        if (now - fLast > fLongest) {
            fLongest = now - fLast;
            fLongestCpu = cpu - fLastCpu;
            fLongestQueued = queued - fLastQueued;
        }
        fLast = now;
        fLastCpu = cpu;
        fLastQueued = queued;
    }
    QTimer fTimer;
    QElapsedTimer fClock;
    qint64 fLast = 0;
    qint64 fLastCpu = 0;
    qint64 fLongest = 0;
    qint64 fLongestCpu = 0;
    qint64 fLastQueued = 0;
    qint64 fLongestQueued = 0;
};

double BareLineMs() {
    QImage image(Screen, TQtCanvas::PreferredImageFormat);
    image.fill(Qt::black);
    std::mt19937 random(1);
    std::uniform_real_distribution<double> x(0, Screen.width());
    std::uniform_real_distribution<double> y(0, Screen.height());
    QElapsedTimer timer;
    timer.start();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x20, 0xA0, 0xF0), 1.0, Qt::SolidLine, Qt::FlatCap));
    for (int i = 0; i < 1000; ++i)
        painter.drawLine(QLineF(x(random), y(random), x(random), y(random)));
    painter.end();
    return timer.nsecsElapsed() / 1e6;
}

// What the machine allows two threads: a fixed amount of arithmetic in two halves on two threads,
// against all of it on one; 0.5 on two idle cores.
double TwoThreadsBare() {
    const auto spin = [](long Steps) {
        volatile double x = 0;
        for (long i = 0; i < Steps; ++i)
            x = x + 1e-9;
    };
    constexpr long Steps = 100'000'000;
    QElapsedTimer timer;
    timer.start();
    std::thread other(spin, Steps / 2);
    spin(Steps / 2);
    other.join();
    const double twoNs = double(timer.nsecsElapsed());
    timer.restart();
    spin(Steps);
    return twoNs / double(timer.nsecsElapsed());
}

// Page faults this process has taken so far, each the first touch of a page of fresh memory.
long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A window that only fills itself: what the first frame at a new size costs whatever it shows. The
// window system hands over a fresh buffer for the new size, and every page of it is touched for the
// first time by that frame.
class TBareWindow : public QWidget {
public:
    TBareWindow() {
        resize(Screen);
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x20, 0x30, 0x40));
    }
};

TSceneAction RandomStroke(std::mt19937& Random, std::uint32_t Points) {
    std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
    std::vector<TPointF> points(Points);
    for (TPointF& p : points)
        p = {coordinate(Random), coordinate(Random)};
    return MakeSceneAction(saFreehand, 0, std::move(points));
}

TSceneAction FullWidthStroke(std::uint32_t Points) {
    std::vector<TPointF> points(Points);
    for (std::uint32_t i = 0; i < Points; ++i)
        points[i] = {i % 2 ? 1.0f : 0.0f, float(i) / float(Points)};
    return MakeSceneAction(saFreehand, 0, std::move(points));
}

// Back and forth across the surface and far past both edges: with the largest pen every band covers
// all of it.
TSceneAction AcrossStroke(std::uint32_t Points) {
    std::vector<TPointF> points(Points);
    for (std::uint32_t i = 0; i < Points; ++i)
        points[i] = {i % 2 ? 2.0f : -1.0f, 0.5f};
    return MakeSceneAction(saFreehand, 0, std::move(points));
}

struct TBench {
    TScene Scene;
    TSceneView View{nullptr};
    TWatchdog Watchdog;
    double Baseline = 1;

    TBench() {
        View.resize(Screen);
        View.OnPaint = [this](QObject*, TCanvas& Canvas, const TRectF& ARect) { View.PaintScene(Scene, Canvas, ARect); };
        View.show();
    }

    // Turns the event loop until the renderer is idle and the picture it made has been painted, or
    // Patience seconds have gone; returns the milliseconds taken, negative when out of patience.
    double UntilExact(double PatienceS) {
        QElapsedTimer timer;
        timer.start();
        // The renderer learns of a change when the view paints.
        View.repaint();
        while (!View.Renderer().Idle() || View.Renderer().Picture().Count != Scene.ActionCount() ||
               View.Renderer().Picture().Size != View.size()) {
            // Sleeps until something comes: the watchdog's tick at the latest.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (timer.nsecsElapsed() / 1e9 > PatienceS)
                return -1;
        }
        View.repaint();
        return timer.nsecsElapsed() / 1e6;
    }

    // Arrive gets the scene as the handler would change it; messages are built before, untimed.
    void Message(const char* Name, const std::function<void()>& Arrive, double PatienceS) {
        QCoreApplication::processEvents();
        Watchdog.Reset();
        QElapsedTimer timer;
        timer.start();
        // What the desktop's resource handler does: change the scene, ask for a repaint, return.
        Arrive();
        View.SceneChanged();
        const double handlerMs = timer.nsecsElapsed() / 1e6;
        const double exactMs = UntilExact(PatienceS);
        Report(Name, handlerMs, exactMs);
    }

    void Report(const char* Name, double HandlerMs, double ExactMs) {
        const double BlockMs = Watchdog.LongestMs();
        char exact[64];
        if (ExactMs < 0)
            std::snprintf(exact, sizeof exact, "not within the patience");
        else
            std::snprintf(exact, sizeof exact, "%10.1f ms (%8.1fx)", ExactMs, ExactMs / Baseline);
        std::printf("%-46s handler %7.2f ms  longest UI block %7.2f ms (%6.2fx; on CPU %6.2f, waiting for one %6.2f)  "
                    "exact picture %s\n",
                    Name, HandlerMs, BlockMs, BlockMs / Baseline, Watchdog.LongestCpuMs(), Watchdog.LongestQueuedMs(),
                    exact);
        std::fflush(stdout);
    }
};

// The machine's own floor for the longest UI block: the same watchdog over an event loop with nothing
// to do, beside two threads that keep both cores busy at the worker's priority, for Seconds. On a
// shared virtual machine it sees gaps that are neither the UI thread's work nor a wait for a core.
void IdleBesideBusyThreads(TBench& Bench, double Seconds) {
    std::atomic<bool> stop{false};
    const auto spin = [&stop] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
        volatile double x = 0;
        while (!stop.load(std::memory_order_relaxed))
            x = x + 1;
    };
    std::thread first(spin);
    std::thread second(spin);
    QCoreApplication::processEvents();
    Bench.Watchdog.Reset();
    QElapsedTimer timer;
    timer.start();
    while (timer.nsecsElapsed() / 1e9 < Seconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    stop = true;
    first.join();
    second.join();
    std::printf("%-46s %.0f s, longest UI block %7.2f ms (%6.2fx; on CPU %6.2f, waiting for one %6.2f)\n",
                "nothing to do, beside two busy threads", Seconds, Bench.Watchdog.LongestMs(),
                Bench.Watchdog.LongestMs() / Bench.Baseline, Bench.Watchdog.LongestCpuMs(),
                Bench.Watchdog.LongestQueuedMs());
    std::fflush(stdout);
}

using TPen = std::function<void(std::uint64_t Width, TAlphaColor Colour)>;

// The worst messages within the protocol's limits, one after the other.
void WorstMessages(TBench& Bench, bool Quick, std::mt19937& Random, const TPen& Pen) {
    // Points in a message of that many bytes: 12 bytes of header, 8 a point.
    const auto points = [](std::uint32_t Bytes) { return (Bytes - 12) / 8; };

    Pen(~0ull, 0x80FF4000);
    TSceneAction stroke = RandomStroke(Random, points(64 << 10));
    Bench.Message("64 KiB translucent stroke, largest pen", [&] { Bench.Scene.AddAction(std::move(stroke)); }, 120);
    stroke = RandomStroke(Random, points(1 << 20));
    Bench.Message("1 MiB translucent stroke, largest pen", [&] { Bench.Scene.AddAction(std::move(stroke)); },
                  Quick ? 0.5 : 120);
    // A few minutes of drawing for its exact picture: waited for unless quick.
    stroke = RandomStroke(Random, points(16 << 20));
    Bench.Message("16 MiB translucent stroke, largest pen", [&] { Bench.Scene.AddAction(std::move(stroke)); },
                  Quick ? 0.5 : 900);
    Bench.Message("undo of it", [&] { Bench.Scene.AddAction(MakeSceneAction(saUndo)); }, Quick ? 0.5 : 120);
    Bench.Message("background change after them", [&] {
        Bench.Scene.AddAction(MakeSceneAction(saBackColor, 0xFF203040));
    }, 0.5);
    Bench.Message("clear", [&] { Bench.Scene.AddAction(MakeSceneAction(saClear)); }, 60);
    Pen(~0ull, 0x80FF4000);
    stroke = AcrossStroke(points(1 << 20));
    Bench.Message("1 MiB translucent stroke over everything, largest pen",
                  [&] { Bench.Scene.AddAction(std::move(stroke)); }, 120);
    Pen(1, 0xFFFFFFFF);
    stroke = FullWidthStroke(points(1 << 20));
    Bench.Message("1 MiB thin full-width stroke, opaque", [&] { Bench.Scene.AddAction(std::move(stroke)); }, 120);
    Pen(1, 0x40FFFFFF);
    stroke = FullWidthStroke(points(1 << 20));
    Bench.Message("1 MiB thin full-width stroke, translucent", [&] { Bench.Scene.AddAction(std::move(stroke)); },
                  120);
    // A new background and, at once, a small stroke: neither waits for anything.
    Bench.Message("background change after them, not waited for", [&] {
        Bench.Scene.AddAction(MakeSceneAction(saBackColor, 0xFF304020));
    }, 0.05);
    stroke = RandomStroke(Random, 20);
    Bench.Message("one small stroke right after it", [&] { Bench.Scene.AddAction(std::move(stroke)); }, 300);
    Bench.Message("background change after them", [&] {
        Bench.Scene.AddAction(MakeSceneAction(saBackColor, 0xFF402030));
    }, 300);
    stroke = RandomStroke(Random, 20);
    Bench.Message("one small stroke on top", [&] { Bench.Scene.AddAction(std::move(stroke)); }, 120);
}

// Shading the way a person does, at 240 points a second: back and forth across a patch about 400 pixels
// wide, twenty points a sweep, each sweep a little lower than the last, so that the stroke overlaps
// itself on every row it covers.
TSceneAction Scribble(std::mt19937& Random, std::uint32_t Points) {
    std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
    std::vector<TPointF> points(Points);
    const std::uint32_t sweeps = std::max<std::uint32_t>(1, Points / 20);
    for (std::uint32_t i = 0; i < Points; ++i) {
        const std::uint32_t sweep = i / 20;
        const float along = float(i % 20) / 19.0f;
        points[i] = {0.4f + 0.2f * (sweep % 2 ? 1.0f - along : along) + jitter(Random),
                     0.35f + 0.3f * float(sweep) / float(sweeps) + jitter(Random)};
    }
    return MakeSceneAction(saFreehand, 0, std::move(points));
}

// Dense opaque strokes against a two-point stroke of the same pen: the exact picture of each, and its
// ratio to the two-point stroke's in the same run.
void Scribbles(TBench& Bench, std::mt19937& Random, const TPen& Pen) {
    Bench.Message("clear", [&] { Bench.Scene.AddAction(MakeSceneAction(saClear)); }, 60);
    Pen(20, 0xFF2060C0);
    std::vector<double> twoPoint;
    for (int i = 0; i < 5; ++i) {
        TSceneAction stroke = Scribble(Random, 2);
        QCoreApplication::processEvents();
        Bench.Scene.AddAction(std::move(stroke));
        Bench.View.SceneChanged();
        twoPoint.push_back(Bench.UntilExact(60));
    }
    std::sort(twoPoint.begin(), twoPoint.end());
    const double baseMs = twoPoint[twoPoint.size() / 2];
    std::printf("two-point stroke, 20-px opaque pen: exact picture %.2f ms (median of 5), the scribbles' baseline\n",
                baseMs);
    for (const std::uint32_t points : {1000u, 5000u, 100000u}) {
        TSceneAction stroke = Scribble(Random, points);
        QCoreApplication::processEvents();
        Bench.Watchdog.Reset();
        Bench.Scene.AddAction(std::move(stroke));
        Bench.View.SceneChanged();
        const double exactMs = Bench.UntilExact(60);
        std::printf("%6u-point scribble, 20-px opaque pen: exact picture %8.2f ms = %6.2fx the two-point stroke; "
                    "longest UI block %.2f ms\n",
                    points, exactMs, exactMs / baseMs, Bench.Watchdog.LongestMs());
        std::fflush(stdout);
    }
}

// A 1M-segment scene, then the window resized: the first frame, the longest block and the exact picture
// against a one-thread full replay.
void ResizeAtOneMillion(TBench& Bench, std::mt19937& Random, const TPen& Pen) {
    // 1M segments in 200-point strokes, pens 1 to 12, as bench_RetainedLayer builds them.
    Bench.Message("clear", [&] { Bench.Scene.AddAction(MakeSceneAction(saClear)); }, 60);
    std::normal_distribution<float> step(0.0f, 0.004f);
    std::uniform_real_distribution<float> start(0.05f, 0.95f);
    Bench.Message("a 1M-segment scene arrives at once", [&] {
        for (int strokes = 0; strokes * 199 < 1'000'000; ++strokes) {
            if (strokes % 10 == 0)
                Pen(1 + (strokes / 10) % 12, 0xFF000000u | static_cast<TAlphaColor>(Random() & 0xFFFFFF));
            std::vector<TPointF> path;
            TPointF p{start(Random), start(Random)};
            for (int i = 0; i < 200; ++i) {
                path.push_back(p);
                p = {p.X + step(Random), p.Y + step(Random)};
            }
            Bench.Scene.AddAction(MakeSceneAction(saFreehand, 0, std::move(path)));
        }
    }, 600);
    QElapsedTimer timer;
    timer.start();
    const QImage replay = TRetainedLayer::FullReplay(Bench.Scene, Screen, 1.0);
    const double replayMs = timer.nsecsElapsed() / 1e6;
    std::printf("one-thread full replay at 1M segments: %.1f ms (%.1fx); bare arithmetic on two threads takes "
                "%.2f of one thread's time\n",
                replayMs, replayMs / Bench.Baseline, TwoThreadsBare());
    for (const QSize size : {QSize(1919, 1080), Screen}) {
        // The same resize of a window that shows nothing, made just before: the floor of any first frame.
        double bareMs = 0;
        long bareFaults = 0;
        {
            TBareWindow bare;
            QCoreApplication::processEvents();
            const long faults = MinorFaults();
            timer.restart();
            bare.resize(size);
            bare.repaint();
            bareMs = timer.nsecsElapsed() / 1e6;
            bareFaults = MinorFaults() - faults;
        }
        QCoreApplication::processEvents();
        Bench.Watchdog.Reset();
        const long faults = MinorFaults();
        timer.restart();
        Bench.View.resize(size);
        Bench.View.repaint();
        const double firstMs = timer.nsecsElapsed() / 1e6;
        const long firstFaults = MinorFaults() - faults;
        const double exactMs = Bench.UntilExact(600);
        std::printf("resize to %dx%d at 1M segments: first frame %.2f ms (%.2fx; %ld page faults), a bare window's "
                    "first frame %.2f ms (%ld page faults): %.2f of it; longest UI block %.2f ms, exact picture "
                    "%.1f ms = %.2f of the one-thread full replay\n",
                    size.width(), size.height(), firstMs, firstMs / Bench.Baseline, firstFaults, bareMs, bareFaults,
                    firstMs / bareMs, Bench.Watchdog.LongestMs(), exactMs, exactMs / replayMs);
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool quick = mode == "--quick";
    TBench bench;
    bench.Baseline = BareLineMs();
    std::printf("baseline: 1,000 bare QPainter lines on 1920x1080: %.2f ms; ratios below are against it\n",
                bench.Baseline);
    std::mt19937 random(7);

    const auto pen = [&bench](std::uint64_t Width, TAlphaColor Colour) {
        bench.Scene.AddAction(MakeSceneAction(saPenWidth, Width));
        bench.Scene.AddAction(MakeSceneAction(saStrokeColor, Colour));
    };
    if (mode == "--scribbles") {
        Scribbles(bench, random, pen);
        return 0;
    }
    if (mode != "--resize")
        WorstMessages(bench, quick, random, pen);
    if (mode != "--resize")
        Scribbles(bench, random, pen);
    if (!quick && mode != "--resize")
        IdleBesideBusyThreads(bench, 120);
    if (!quick)
        ResizeAtOneMillion(bench, random, pen);
    return 0;
}
