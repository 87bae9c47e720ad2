// From a pen move on the companion to the desktop's paint that shows it, on loopback in one process:
// the real desktop window (offscreen, its drawing surface 1920 x 1080) and a companion session on a
// thread of its own, fed 240 pointer positions a second and paced as the companion app paces its
// stroke-in-progress updates: one in flight at a time, the next as soon as it is answered.
//
//   build/default/app/bench/bench_LiveStroke [SECONDS [INTERVAL_MS]]
//
// For every position, the latency is the time from its pointer event to the end of the first desktop
// paint that draws it. INTERVAL_MS is the least time between two updates (default 8), the ceiling on
// their rate when the desktop answers at once. Printed as p50 / p99 / max over SECONDS (default 5) of
// drawing, on an empty scene and on one of 1M segments, with the loopback TCP round trip of the same
// run for scale, and the desktop's cost of one update (the paint of the box around the new segments).
#include "app/bench/BenchFigures.h"
#include "app/formMain.h"
#include "link/CompanionSession.h"
#include "link/LiveStrokeSender.h"
#include "tethering/bench/TcpBaseline.h"

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using BenchFigures::Ms;
using BenchFigures::Percentile;
using TClock = BenchFigures::TClock;

namespace {

// The loopback round trip of a small request answered at once, p50 in milliseconds.
double RawRoundTripMs() {
    constexpr qsizetype Request = 60;
    TTcpAcknowledger server(Request);
    TTcpRequester client(server.Port, Request);
    std::vector<double> times;
    for (int i = 0; client.Connected() && i < 2000; ++i) {
        const auto start = TClock::now();
        if (!client.RoundTrip())
            break;
        // The first few wake both threads and fill the caches.
        if (i >= 200)
            times.push_back(Ms(TClock::now() - start));
    }
    return Percentile(times, 0.5);
}

// 1M segments in 200-point strokes wandering over the surface, pen widths 1 to 12.
void FillScene(TfrmMain& Desktop) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> start(0.05f, 0.95f);
    std::normal_distribution<float> step(0.0f, 0.004f);
    const TTetheringProfileInfo sender;
    const auto apply = [&](const TSceneAction& Action) {
        const QByteArray bytes = AppProtocol::EncodeSceneAction(Action);
        auto stream = std::make_unique<TMemoryStream>(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())));
        const TRemoteResource resource(sender, AppProtocol::SceneUpdateHint, TResourceValue(std::move(stream)));
        Desktop.TetheringAppProfileResourceReceived(nullptr, resource);
    };
    for (int i = 0; i < 5025; ++i) {
        if (i % 50 == 0)
            apply(MakeSceneAction(saPenWidth, 1 + (i / 50) % 12));
        std::vector<TPointF> points;
        TPointF p{start(random), start(random)};
        for (int k = 0; k < 200; ++k) {
            points.push_back(p);
            p = {std::clamp(p.X + step(random), 0.0f, 1.0f), std::clamp(p.Y + step(random), 0.0f, 1.0f)};
        }
        apply(MakeSceneAction(saFreehand, 0, std::move(points)));
    }
    apply(MakeSceneAction(saPenWidth, 4));
}

struct TRun {
    std::vector<double> LatencyMs;
    std::vector<double> PaintMs;
    std::size_t Updates = 0;
};

// Draws for Seconds on Desktop from a companion session on its own thread, and measures.
TRun Measure(TfrmMain& Desktop, double Seconds, std::int64_t IntervalMs) {
    TRun run;
    std::mutex mutex;
    std::vector<TClock::time_point> moved; // when each point's pointer event came
    std::vector<bool> seen;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};

    Desktop.viewport->OnPainted = [&](std::int64_t PaintNs, const QRegion&) {
        const auto now = TClock::now();
        const auto& strokes = Desktop.viewport->LiveStrokes().Strokes();
        if (strokes.empty())
            return;
        const std::size_t shown = strokes.begin()->second.Points.size();
        std::lock_guard lock(mutex);
        run.PaintMs.push_back(PaintNs / 1e6);
        for (std::size_t i = 0; i < std::min(shown, moved.size()); ++i) {
            if (!seen[i]) {
                seen[i] = true;
                run.LatencyMs.push_back(Ms(now - moved[i]));
            }
        }
    };

    const TTetheringManagerInfo desktop{Desktop.TetheringManager->Identifier(), u"TetheringManager"_s,
                                        QHostAddress(QHostAddress::LocalHost),
                                        Desktop.TetheringManager->ListeningTcpPort()};
    std::thread companion([&] {
        TCompanionSettings settings;
        settings.ListenAddress = QHostAddress::LocalHost;
        TCompanionSession session(settings);
        if (!session.Open(desktop).Ok()) {
            failed = true;
            done = true;
            return;
        }
        const auto nowMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now().time_since_epoch()).count();
        };
        TLiveStrokeSender sender(IntervalMs);
        std::uint64_t answered = 0;
        std::vector<TPointF> points;
        const auto start = TClock::now();
        const auto period = std::chrono::microseconds(1'000'000 / 240);
        auto nextEvent = start;
        sender.Begin(nowMs());
        while (TClock::now() - start < std::chrono::duration<double>(Seconds)) {
            const auto now = TClock::now();
            if (now >= nextEvent) {
                // A circle, drawn once every two seconds.
                const double t = std::chrono::duration<double>(now - start).count();
                points.push_back({float(0.5 + 0.3 * std::cos(t * M_PI)), float(0.5 + 0.3 * std::sin(t * M_PI))});
                {
                    std::lock_guard lock(mutex);
                    moved.push_back(now);
                    seen.push_back(false);
                }
                nextEvent += period;
            }
            if (std::optional<TStrokeProgress> update = sender.Due(points, nowMs())) {
                ++run.Updates;
                if (!session.SendProgress(*update).Ok()) {
                    failed = true;
                    break;
                }
            }
            const auto due = sender.NextDueMs(points.size());
            auto wake = nextEvent;
            if (due)
                wake = std::min(wake, TClock::time_point(std::chrono::milliseconds(*due)));
            // An answer may come before then, and frees the next update at once.
            if (session.Waiting() > 0) {
                const auto waitMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(wake - TClock::now());
                session.Poll(int(std::max<std::int64_t>(0, waitMs.count())));
            } else {
                std::this_thread::sleep_until(wake);
            }
            for (; answered < session.ProgressAnswered(); ++answered)
                sender.Acknowledged();
        }
        session.Flush();
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    companion.join();
    // The last paints.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    Desktop.viewport->OnPainted = nullptr;
    if (failed)
        std::printf("  the companion lost its desktop\n");
    return run;
}

void Report(const char* Name, const TRun& Run, double RawMs) {
    std::printf("%s: pen move -> desktop pixel p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu moves, %zu updates); "
                "desktop paint per update p50 %.3f ms, p99 %.3f ms; p99 = %.0fx the raw TCP round trip\n",
                Name, Percentile(Run.LatencyMs, 0.5), Percentile(Run.LatencyMs, 0.99),
                Run.LatencyMs.empty() ? 0.0 : *std::max_element(Run.LatencyMs.begin(), Run.LatencyMs.end()),
                Run.LatencyMs.size(), Run.Updates, Percentile(Run.PaintMs, 0.5), Percentile(Run.PaintMs, 0.99),
                RawMs > 0 ? Percentile(Run.LatencyMs, 0.99) / RawMs : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 5.0;
    const std::int64_t intervalMs =
        argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : TLiveStrokeSender::DefaultMinIntervalMs;

    const double raw = RawRoundTripMs();
    std::printf("raw loopback TCP round trip: p50 %.3f ms; updates one in flight, at least %lld ms apart\n",
                raw, static_cast<long long>(intervalMs));

    TfrmMain form;
    frmMain = &form;
    form.TetheringManager->SetListenAddress(QHostAddress::LocalHost);
    form.TetheringManager->SetDiscoveryPort(0);
    form.Create();
    form.resize(1920, 1080 + 49);
    form.show();
    form.TetheringManager->WaitForListening();
    QCoreApplication::processEvents();

    Report("empty scene", Measure(form, seconds, intervalMs), raw);
    FillScene(form);
    // The picture of the million segments is made once, before the measurement.
    form.viewport->repaint();
    form.viewport->Renderer().WaitUntilIdle(600000);
    QCoreApplication::processEvents();
    form.viewport->repaint();
    Report("1M-segment scene", Measure(form, seconds, intervalMs), raw);
    frmMain = nullptr;
    return 0;
}
