// A person drawing on the real desktop window (offscreen, its drawing surface 1280 x 720) while
// FLOODERS others each push a stroke in progress to the most points one may hold (2,096,638), in one
// process and without sockets: every companion is a link of this benchmark's own, connected to the
// desktop's core, whose messages arrive as queued events on the window's thread as a connection's
// would. Each says it shows the desktop's drawing, so the desktop tells every one of them the others'
// strokes in progress (encoded, then dropped here).
//
//   build/default/app/bench/bench_LiveFlood [FLOODERS [SECONDS [BUDGET [path]]]]
//
// The person draws as a page does: a pointer position every 16 ms, one update in flight, the next as
// soon as the last was answered, and a finished stroke every 60 points. Each flooder sends its whole
// stroke in one update, then says once a second that the pen is still down. Their strokes jump across the surface at every point (the most a
// segment can cost to draw), or with "path" wander as a pen does, a few pixels a point. BUDGET sets
// [Budgets] LiveStrokePoints (its default when 0 or left out). The figure is the person's acknowledgement time: from the moment an
// update arrives on the window's thread to the moment the desktop has handled it, which is when a
// page or companion is acknowledged. Printed as p50 / p99 / max with the same companions connected
// and idle for SECONDS (default 10), then with FLOODERS (default 8) flooding: while their strokes fill
// (at most SECONDS) and for SECONDS while they are held; each as a ratio against the idle figure of
// the same run. The window's paints are counted alongside, with the longest.
#include "app/bench/BenchFigures.h"
#include "app/formMain.h"
#include "host/CompanionLink.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;
using BenchFigures::Ms;
using BenchFigures::RssMiB;
using BenchFigures::Percentile;
using TClock = BenchFigures::TClock;

namespace {

// A companion as the desktop's core sees it, with nothing behind it: what it is sent is only counted.
class TBenchLink : public TCompanionLink {
public:
    explicit TBenchLink(std::string Sender) : fSender(std::move(Sender)) {}
    std::string Sender() const override { return fSender; }
    TParticipantKind Kind() const override { return TParticipantKind::pkPage; }
    QString GivenName() const override { return {}; }
    void Remove(const QString&) override {}
    bool StillConnected() const override { return true; }
    void SendDesktopName(const QString&) override {}
    void SendSurfaceSize(const TSurfaceSize&) override {}
    void SendSceneSync(const QByteArray& Payload) override { SentBytes += Payload.size(); }
    void SendLiveStrokes(const QByteArray& Payload) override { SentBytes += Payload.size(); }
    bool SyncBusy() const override { return false; }
    std::int64_t SentBytes = 0;

private:
    std::string fSender;
};

// Runs the window's event loop for Seconds.
void RunFor(double Seconds) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(std::llround(Seconds * 1000)), &loop, &QEventLoop::quit);
    loop.exec();
}

// What the person saw over one stretch of the run.
struct TFigures {
    double Seconds = 0;
    double P50Ms = 0;
    double P99Ms = 0;
    double MaxMs = 0;
    std::size_t Acks = 0;
    // Points the flooders had sent at its end.
    std::size_t FloodPoints = 0;
    // The window's paints meanwhile: how many, and the longest.
    std::size_t Paints = 0;
    double LongestPaintMs = 0;
    // What the desktop sent the companions meanwhile, and the process's RSS at its end.
    std::int64_t SentBytes = 0;
    double RssMiB = 0;
};

// One sender's messages, one in flight at a time, handed to the window's thread.
struct TSenderState {
    std::string Sender;
    std::atomic<bool> InFlight{false};
    std::uint32_t Stroke = 1;
    std::size_t Sent = 0;
    TClock::time_point LastSent{};
};

// Where flooder Flooder's point At lies: a scribble over the whole surface, or a wandering path.
TPointF FloodPoint(std::size_t Flooder, std::size_t At, bool Path) {
    if (!Path)
        return {float((At * 7919 + Flooder * 104729) % 1000) / 1000.0f,
                float((At * 6271 + Flooder * 15485863) % 997) / 997.0f};
    // A triangle wave on each axis, at rates a little apart, so that the path crosses the surface
    // back and forth in steps of about 3 pixels.
    const auto wave = [](double T) { return float(std::abs(std::fmod(T, 2.0) - 1.0)); };
    const double t = double(At) * 0.0025;
    return {0.02f + 0.96f * wave(t + double(Flooder) * 0.13), 0.02f + 0.96f * wave(t * 1.618 + double(Flooder) * 0.29)};
}

// Two stretches: while the flooders' strokes fill (at most Seconds), then Seconds while they are held.
std::vector<TFigures> Measure(int Flooders, bool Flood, double Seconds, bool Path) {
    TfrmMain form;
    frmMain = &form;
    form.TetheringManager->SetListenAddress(QHostAddress::LocalHost);
    form.TetheringManager->SetDiscoveryPort(0);
    form.Create();
    form.resize(1280, 720 + 49);
    form.show();
    if (Flooders + 1 > form.Host().Room().Capacity())
        form.Host().SetRoomSize(Flooders + 1);
    TDesktopHost& host = form.Host();

    std::vector<std::shared_ptr<TBenchLink>> links;
    for (int i = 0; i <= Flooders; ++i) {
        links.push_back(std::make_shared<TBenchLink>("bench:" + std::to_string(i)));
        host.Connect(links.back());
    }
    RunFor(0.3);

    std::mutex lock;
    std::vector<double> acks;
    TFigures figures;
    form.viewport->OnPainted = [&](std::int64_t PaintNs, const QRegion&) {
        ++figures.Paints;
        figures.LongestPaintMs = std::max(figures.LongestPaintMs, double(PaintNs) / 1e6);
    };
    std::vector<TSenderState> senders(std::size_t(Flooders) + 1);
    for (std::size_t i = 0; i < senders.size(); ++i)
        senders[i].Sender = links[i]->Sender();
    std::atomic<bool> stop{false};

    // Hands Message from Sender to the desktop on the window's thread; Person's are timed.
    const auto post = [&](TSenderState& Sender, TAppMessage Message, bool Person) {
        Sender.InFlight = true;
        const auto posted = TClock::now();
        QMetaObject::invokeMethod(
            &form,
            [&, &SenderState = Sender, Message = std::move(Message), posted, Person]() mutable {
                host.Receive(SenderState.Sender, std::move(Message), u"bench"_s);
                if (Person) {
                    const std::lock_guard guard(lock);
                    acks.push_back(Ms(TClock::now() - posted));
                }
                SenderState.InFlight = false;
            },
            Qt::QueuedConnection);
    };

    std::thread driver([&] {
        constexpr std::size_t PersonStroke = 60;
        constexpr std::size_t Chunk = TLiveStrokes::DefaultMaxPoints;
        std::vector<TPointF> person;
        std::size_t personSent = 0;
        auto nextMove = TClock::now();
        while (!stop) {
            const auto now = TClock::now();
            TSenderState& me = senders[0];
            if (now >= nextMove) {
                nextMove += std::chrono::milliseconds(16);
                const float x = float(person.size()) / PersonStroke;
                person.push_back({0.05f + 0.9f * x, 0.5f + 0.1f * x});
            }
            if (!me.InFlight && person.size() >= PersonStroke) {
                TAppMessage finished;
                finished.Kind = TAppMessageKind::amSceneAction;
                finished.Action = MakeSceneAction(saFreehand, 0, person);
                post(me, std::move(finished), true);
                person.clear();
                personSent = 0;
                ++me.Stroke;
            } else if (!me.InFlight && personSent < person.size()) {
                TAppMessage update;
                update.Kind = TAppMessageKind::amStrokeProgress;
                update.Progress.Stroke = me.Stroke;
                update.Progress.First = std::uint32_t(personSent);
                update.Progress.Points.assign(person.begin() + std::ptrdiff_t(personSent), person.end());
                personSent = person.size();
                post(me, std::move(update), true);
            }
            for (std::size_t i = 1; Flood && i < senders.size(); ++i) {
                TSenderState& flooder = senders[i];
                if (flooder.InFlight)
                    continue;
                const bool full = flooder.Sent >= TLiveStrokes::DefaultMaxPoints;
                if (full && now - flooder.LastSent < std::chrono::seconds(1))
                    continue;
                TAppMessage update;
                update.Kind = TAppMessageKind::amStrokeProgress;
                update.Progress.Stroke = flooder.Stroke;
                update.Progress.First = std::uint32_t(flooder.Sent);
                const std::size_t count = full ? 0 : std::min(Chunk, TLiveStrokes::DefaultMaxPoints - flooder.Sent);
                update.Progress.Points.resize(count);
                for (std::size_t p = 0; p < count; ++p)
                    update.Progress.Points[p] = FloodPoint(i, flooder.Sent + p, Path);
                flooder.Sent += count;
                flooder.LastSent = now;
                post(flooder, std::move(update), false);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<TFigures> stretches;
    const auto flooded = [&] {
        std::size_t sent = 0;
        for (std::size_t i = 1; i < senders.size(); ++i)
            sent += senders[i].Sent;
        return sent;
    };
    // Closes a stretch that began at Start.
    const auto close = [&](TClock::time_point Start) {
        const std::lock_guard guard(lock);
        figures.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
        figures.P50Ms = Percentile(acks, 0.5);
        figures.P99Ms = Percentile(acks, 0.99);
        figures.MaxMs = Percentile(acks, 1.0);
        figures.Acks = acks.size();
        figures.FloodPoints = flooded();
        for (const auto& link : links)
            figures.SentBytes += std::exchange(link->SentBytes, 0);
        figures.RssMiB = RssMiB();
        stretches.push_back(figures);
        acks.clear();
        figures = {};
    };
    const std::size_t full = std::size_t(Flooders) * TLiveStrokes::DefaultMaxPoints;
    auto start = TClock::now();
    while (Flood && flooded() < full && TClock::now() - start < std::chrono::duration<double>(Seconds))
        RunFor(0.05);
    close(start);
    start = TClock::now();
    RunFor(Seconds);
    close(start);
    stop = true;
    driver.join();
    // What was posted and not handled yet goes before the window does.
    RunFor(0.5);
    frmMain = nullptr;
    return stretches;
}

void Print(const char* Name, const TFigures& Figures, const TFigures& Idle) {
    const auto ratio = [](double A, double B) { return B > 0 ? A / B : 0.0; };
    std::printf("%-8s %5.1f s, %8zu points in progress sent: ack p50 %8.2f ms (%7.1fx), p99 %8.2f ms (%7.1fx), "
                "max %8.2f ms (%7.1fx), %4zu acks; %4zu paints, longest %7.1f ms; %7.1f MiB told the others, "
                "RSS %6.1f MiB\n",
                Name, Figures.Seconds, Figures.FloodPoints, Figures.P50Ms, ratio(Figures.P50Ms, Idle.P50Ms),
                Figures.P99Ms, ratio(Figures.P99Ms, Idle.P99Ms), Figures.MaxMs, ratio(Figures.MaxMs, Idle.MaxMs),
                Figures.Acks, Figures.Paints, Figures.LongestPaintMs, double(Figures.SentBytes) / (1 << 20),
                Figures.RssMiB);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int flooders = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 8;
    const double seconds = argc > 2 && std::atof(argv[2]) > 0 ? std::atof(argv[2]) : 10.0;
    if (argc > 3 && std::atoll(argv[3]) > 0)
        TfrmMain::AtStart.Budgets.LiveStrokePoints = std::atoll(argv[3]);
    const bool path = argc > 4 && std::string(argv[4]) == "path";

    std::printf("%d others, their strokes %s, [Budgets] LiveStrokePoints %lld; ratios against the idle run\n",
                flooders, path ? "a wandering path" : "a scribble",
                static_cast<long long>(TfrmMain::AtStart.Budgets.LiveStrokePoints));
    const TFigures idle = Measure(flooders, false, seconds, path).back();
    Print("idle", idle, idle);
    const std::vector<TFigures> flood = Measure(flooders, true, seconds, path);
    Print("filling", flood.front(), idle);
    Print("held", flood.back(), idle);
    return 0;
}
