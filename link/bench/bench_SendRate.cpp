// How many scene actions a companion session gets acknowledged per second on loopback, against the
// least that an acknowledged send can cost: a bare TCP request/acknowledge round trip between two
// threads, with a request as long as the action, measured in the same run.
//
//   build/default/link/bench/bench_SendRate [ACTIONS [ROUND_TRIPS]]
//
// ACTIONS (default 20000) freehand strokes of 4 points go through a TCompanionSession to a desktop
// hosted in this process: a manager and a profile of group "Zelvane" on their own thread, which decode
// each resource and apply it to a scene as the desktop program does. The companion finds the desktop
// by a unicast probe, pairs, connects and sends; the clock runs from the first SendAction to the end of
// Flush. Once with the session's usual window, once with one message in flight. The program fails
// when the desktop's scene does not end up with every action.
#include "link/CompanionSession.h"
#include "tethering/bench/TcpBaseline.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using TClock = std::chrono::steady_clock;

// A sender that stalls this long has lost its desktop; the program says so instead of hanging.
constexpr auto RunLimit = std::chrono::seconds(300);

double SecondsSince(TClock::time_point Start) {
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

// ---------------------------------------------------------------------------- bare TCP baseline

// Round trips per second of a Request-byte request answered by one byte, each waited for before the
// next, between this thread and a server on its own thread; nothing when the link fails.
std::optional<double> RawRoundTripsPerSecond(qsizetype Request, int Count) {
    TTcpAcknowledger server(Request);
    TTcpRequester client(server.Port, Request);
    if (!client.Connected())
        return std::nullopt;
    // The first few wake both threads and fill the caches; they are not counted.
    bool ok = true;
    for (int i = 0; ok && i < 500; ++i)
        ok = client.RoundTrip();
    const TClock::time_point start = TClock::now();
    for (int i = 0; ok && i < Count; ++i)
        ok = client.RoundTrip();
    if (!ok)
        return std::nullopt;
    return Count / SecondsSince(start);
}

// ---------------------------------------------------------------------------- the desktop side

// The desktop's manager, profile and scene on a thread of their own, standing in for its UI thread:
// each resource is handed to that thread, decoded and applied before it is acknowledged.
class TBenchDesktop {
public:
    TBenchDesktop() {
        fContext.moveToThread(&fThread);
        fThread.start();
        QMetaObject::invokeMethod(&fContext, [this] {
            fManager = new TTetheringManager(&fContext);
            fManager->SetText(u"ZelvaneDesktop"_s);
            fManager->SetListenAddress(QHostAddress::LocalHost);
            // Private ports, so that a desktop running on this machine neither answers nor hears.
            fManager->SetDiscoveryPort(0);
            fManager->SetTcpPort(0);
            fProfile = new TTetheringAppProfile(&fContext);
            fProfile->SetManager(fManager);
            fProfile->SetText(u"ZelvaneDesktop"_s);
            fProfile->SetGroup(AppProtocol::Group);
            fProfile->OnResourceReceived = [this](QObject*, const TRemoteResource& Resource) {
                TAppMessage message = AppProtocol::Decode(Resource);
                if (message.Kind == TAppMessageKind::amSceneAction)
                    fScene.AddAction(std::move(message.Action));
                else
                    ++fIgnored;
            };
            fListening = fManager->WaitForListening();
            fIdentifier = fManager->Identifier();
            fDiscoveryPort = fManager->ListeningDiscoveryPort();
        }, Qt::BlockingQueuedConnection);
    }
    ~TBenchDesktop() {
        QMetaObject::invokeMethod(&fContext, [this] {
            delete fProfile;
            delete fManager;
        }, Qt::BlockingQueuedConnection);
        fThread.quit();
        fThread.wait();
    }
    TBenchDesktop(const TBenchDesktop&) = delete;
    TBenchDesktop& operator=(const TBenchDesktop&) = delete;

    bool Listening() const { return fListening; }
    const QString& Identifier() const { return fIdentifier; }
    quint16 DiscoveryPort() const { return fDiscoveryPort; }

    // The scene is the desktop thread's: these ask that thread.
    void ClearScene() {
        QMetaObject::invokeMethod(&fContext, [this] {
            fScene.Clear();
            fIgnored = 0;
        }, Qt::BlockingQueuedConnection);
    }
    // Stored actions that are the strokes sent: freehand, 4 points each.
    std::uint32_t StrokesReceived() {
        std::uint32_t strokes = 0;
        QMetaObject::invokeMethod(&fContext, [this, &strokes] {
            for (std::uint32_t i = 0; i < fScene.ActionCount(); ++i) {
                const TSceneAction& action = fScene.StoredAction(i);
                strokes += action.Action == saFreehand && action.PointCount == 4;
            }
        }, Qt::BlockingQueuedConnection);
        return strokes;
    }
    std::uint32_t Ignored() {
        std::uint32_t ignored = 0;
        QMetaObject::invokeMethod(
            &fContext, [this, &ignored] { ignored = fIgnored; }, Qt::BlockingQueuedConnection);
        return ignored;
    }

private:
    QThread fThread;
    QObject fContext;
    TTetheringManager* fManager = nullptr;
    TTetheringAppProfile* fProfile = nullptr;
    TScene fScene;
    std::uint32_t fIgnored = 0;
    bool fListening = false;
    QString fIdentifier;
    quint16 fDiscoveryPort = 0;
};

// Short freehand strokes wandering over the surface, as a pen drawn quickly gives.
std::vector<TSceneAction> Strokes(int Count) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> start(0.05f, 0.95f);
    std::normal_distribution<float> step(0.0f, 0.004f);
    std::vector<TSceneAction> strokes;
    strokes.reserve(static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        std::vector<TPointF> points;
        TPointF p{start(random), start(random)};
        for (int k = 0; k < 4; ++k) {
            points.push_back(p);
            p = {p.X + step(random), p.Y + step(random)};
        }
        strokes.push_back(MakeSceneAction(saFreehand, 0, std::move(points)));
    }
    return strokes;
}

struct TSessionRun {
    QString Failure; // empty when every action was acknowledged
    double Seconds = 0;
    std::uint64_t Acknowledged = 0;
};

// A fresh companion finds the desktop, opens a session with InFlight messages at a time and sends
// Strokes; the time from the first send to the end of Flush.
TSessionRun SendThroughSession(TBenchDesktop& Desktop, std::size_t InFlight,
                               const std::vector<TSceneAction>& Strokes) {
    TCompanionSettings settings;
    settings.ListenAddress = QHostAddress::LocalHost;
    settings.InFlight = InFlight;
    TCompanionSession session(settings);

    TTetheringDiscoveryOptions options;
    options.TimeoutMs = 1000;
    options.Groups = {AppProtocol::Group};
    options.Targets = {{QHostAddress::LocalHost, Desktop.DiscoveryPort()}};
    options.UseBroadcast = false;
    options.UseMulticast = false;
    const TTetheringManagerInfoList found = session.Manager().DiscoverManagers(options);
    const auto desktop = std::find_if(found.begin(), found.end(), [&](const TTetheringManagerInfo& M) {
        return M.ManagerIdentifier == Desktop.Identifier();
    });
    if (desktop == found.end())
        return {u"the desktop did not answer the probe"_s};
    if (const TSessionResult opened = session.Open(*desktop); !opened.Ok())
        return {u"open: "_s + opened.Detail};

    TSessionRun run;
    const TClock::time_point start = TClock::now();
    for (const TSceneAction& stroke : Strokes) {
        if (const TSessionResult sent = session.SendAction(stroke); !sent.Ok()) {
            run.Failure = u"send: "_s + sent.Detail;
            break;
        }
        if (TClock::now() - start > RunLimit) {
            run.Failure = u"gave up after %1 s"_s.arg(SecondsSince(start));
            break;
        }
    }
    if (run.Failure.isEmpty()) {
        if (const TSessionResult flushed = session.Flush(); !flushed.Ok())
            run.Failure = u"flush: "_s + flushed.Detail;
    }
    run.Seconds = SecondsSince(start);
    run.Acknowledged = session.ActionsAcknowledged();
    return run;
}

int PositiveArgument(int Argc, char** Argv, int Index, int Default) {
    if (Argc <= Index)
        return Default;
    const int value = std::atoi(Argv[Index]);
    return value > 0 ? value : Default;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int actions = PositiveArgument(argc, argv, 1, 20000);
    const int roundTrips = PositiveArgument(argc, argv, 2, actions);

    const std::vector<TSceneAction> strokes = Strokes(actions);
    // The request is as long as one such action's scene stream: 12 + 8 x 4 bytes.
    const qsizetype request = AppProtocol::EncodeSceneAction(strokes.front()).size();

    const std::optional<double> raw = RawRoundTripsPerSecond(request, roundTrips);
    if (!raw) {
        std::printf("raw TCP request/ack round trips: failed\n");
        return 1;
    }
    std::printf("raw TCP request/ack round trips: %.0f/s (%lld-byte request, 1-byte ack, %d round trips)\n",
                *raw, static_cast<long long>(request), roundTrips);
    std::fflush(stdout);

    TBenchDesktop desktop;
    if (!desktop.Listening()) {
        std::printf("the desktop did not start listening\n");
        return 1;
    }
    int status = 0;
    for (const std::size_t inFlight : {TCompanionSettings().InFlight, std::size_t{1}}) {
        desktop.ClearScene();
        const TSessionRun run = SendThroughSession(desktop, inFlight, strokes);
        const std::uint32_t received = desktop.StrokesReceived();
        const double perSecond = run.Seconds > 0 ? static_cast<double>(run.Acknowledged) / run.Seconds : 0;
        std::printf("session, %zu in flight:%s %.0f actions/s = %.2fx raw round trips (%.2f s)\n", inFlight,
                    inFlight < 10 ? " " : "", perSecond, perSecond / *raw, run.Seconds);
        if (!run.Failure.isEmpty()) {
            std::printf("  failed: %s\n", qPrintable(run.Failure));
            status = 1;
        }
        if (received != static_cast<std::uint32_t>(actions) ||
            run.Acknowledged != static_cast<std::uint64_t>(actions)) {
            std::printf("  the desktop's scene holds %u of %d strokes (%llu acknowledged, %u ignored)\n",
                        received, actions, static_cast<unsigned long long>(run.Acknowledged), desktop.Ignored());
            status = 1;
        }
        std::fflush(stdout);
    }
    return status;
}
