// SendStream from a companion to a desktop on loopback, each resource handed to the desktop's owning
// thread and acknowledged after its handler returned: resources per second and send-to-handler latency.
// Baseline, measured in the same run: a bare TCP request/ack round trip between two threads with the
// same payload, which is the least any acknowledged send can cost.
// Password pairing: the time of one pairing exchange (CPace and its proofs) against an open pairing on
// the same connection and the bare round trip; and pipelined sends on a password-paired connection,
// every message sealed, against the same sends unsealed.
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"
#include "tethering/TetheringPairing.h"
#include "tethering/bench/TcpBaseline.h"

#include <QCoreApplication>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

// The desktop's components on their own UI thread; the handler notes how long each resource took.
class TBenchDesktop {
public:
    explicit TBenchDesktop(const QString& Password = {}) {
        fContext.moveToThread(&fThread);
        fThread.start();
        QMetaObject::invokeMethod(&fContext, [this, Password] {
            Manager = new TTetheringManager(&fContext);
            Manager->SetListenAddress(QHostAddress::LocalHost);
            Manager->SetDiscoveryPort(0);
            Manager->SetPassword(Password);
            Profile = new TTetheringAppProfile(&fContext);
            Profile->SetManager(Manager);
            Profile->SetGroup(QStringLiteral("Zelvane"));
            Profile->OnResourceReceived = [this](QObject*, const TRemoteResource& Resource) {
                TStream* stream = Resource.Value().AsStream();
                std::int64_t sent = 0;
                stream->SetPosition(0);
                stream->Read(&sent, sizeof sent);
                const std::int64_t latency = NowNs() - sent;
                QMutexLocker lock(&Mutex);
                LatenciesNs.push_back(latency);
            };
            Manager->WaitForListening();
        }, Qt::BlockingQueuedConnection);
    }
    ~TBenchDesktop() {
        QMetaObject::invokeMethod(&fContext, [this] {
            delete Profile;
            delete Manager;
        }, Qt::BlockingQueuedConnection);
        fThread.quit();
        fThread.wait();
    }

    TTetheringManager* Manager = nullptr;
    TTetheringAppProfile* Profile = nullptr;
    QMutex Mutex;
    std::vector<std::int64_t> LatenciesNs;

private:
    QThread fThread;
    QObject fContext;
};

struct TBenchLink {
    explicit TBenchLink(const QString& Password = {}) : Desktop(Password) {
        Companion.SetListenAddress(QHostAddress::LocalHost);
        Companion.SetDiscoverable(false);
        Profile.SetManager(&Companion);
        Profile.SetGroup(QStringLiteral("Zelvane"));
        TTetheringManagerInfo desktop;
        desktop.ManagerIdentifier = Desktop.Manager->Identifier();
        desktop.Address = QHostAddress::LocalHost;
        desktop.Port = Desktop.Manager->ListeningTcpPort();
        DesktopInfo = desktop;
        if (!Companion.PairManager(desktop, Password).Succeeded)
            throw std::runtime_error("pairing failed");
        Target = Companion.RemoteProfiles()[0];
        if (!Profile.Connect(Target))
            throw std::runtime_error("connect failed");
    }

    TBenchDesktop Desktop;
    TTetheringManager Companion;
    TTetheringAppProfile Profile;
    TTetheringProfileInfo Target;
    TTetheringManagerInfo DesktopInfo;
};

double Percentile(std::vector<std::int64_t> Values, double P) {
    if (Values.empty())
        return 0;
    const auto index = static_cast<std::size_t>(P * static_cast<double>(Values.size() - 1));
    std::nth_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(index), Values.end());
    return static_cast<double>(Values[index]) / 1000.0;
}

// Bare round trips per second by payload size, from this run's baseline.
std::map<std::int64_t, double> gBaselinePerSecond;

// Our rate as a share of the bare TCP round trip's at the same size (1.0 = as fast as bare TCP).
void RatioToBaseline(benchmark::State& State, TClock::time_point Start) {
    const double seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    const auto it = gBaselinePerSecond.find(State.range(0));
    if (it != gBaselinePerSecond.end() && seconds > 0)
        State.counters["vs_bare_tcp"] = static_cast<double>(State.iterations()) / seconds / it->second;
}

void BM_SendStream(benchmark::State& State) {
    const auto size = static_cast<std::size_t>(State.range(0));
    TBenchLink link;
    std::vector<std::uint8_t> payload(size, 0x5A);
    TMemoryStream stream;
    std::int64_t failures = 0;
    const TClock::time_point start = TClock::now();
    for (auto _ : State) {
        const std::int64_t now = NowNs();
        std::memcpy(payload.data(), &now, sizeof now);
        stream.Clear();
        stream.Write(payload.data(), static_cast<std::int64_t>(size));
        if (!link.Profile.SendStream(link.Target, QStringLiteral("SceneUpdate"), stream))
            ++failures;
    }
    RatioToBaseline(State, start);
    State.SetItemsProcessed(State.iterations());
    State.SetBytesProcessed(State.iterations() * static_cast<std::int64_t>(size));
    std::vector<std::int64_t> latencies;
    {
        QMutexLocker lock(&link.Desktop.Mutex);
        latencies = link.Desktop.LatenciesNs;
    }
    State.counters["p50_us"] = Percentile(latencies, 0.50);
    State.counters["p99_us"] = Percentile(latencies, 0.99);
    State.counters["failures"] = static_cast<double>(failures);
}

// Pipelined sends per second by size, unsealed, from this run.
std::map<std::int64_t, double> gUnsealedPerSecond;

// The same resources without waiting for each acknowledgement: up to 32 in flight, every ack checked.
// The second argument 1: over a password-paired connection, every message sealed.
void BM_SendStreamPipelined(benchmark::State& State) {
    const auto size = static_cast<std::size_t>(State.range(0));
    const bool sealed = State.range(1) != 0;
    constexpr std::size_t window = 32;
    TBenchLink link(sealed ? QStringLiteral("pw") : QString());
    std::vector<std::uint8_t> payload(size, 0x5A);
    TMemoryStream stream;
    std::deque<std::future<bool>> inFlight;
    std::int64_t failures = 0;
    const TClock::time_point start = TClock::now();
    for (auto _ : State) {
        if (inFlight.size() == window) {
            failures += inFlight.front().get() ? 0 : 1;
            inFlight.pop_front();
        }
        const std::int64_t now = NowNs();
        std::memcpy(payload.data(), &now, sizeof now);
        stream.Clear();
        stream.Write(payload.data(), static_cast<std::int64_t>(size));
        inFlight.push_back(link.Profile.SendStreamAsync(link.Target, QStringLiteral("SceneUpdate"), stream));
    }
    for (std::future<bool>& f : inFlight)
        failures += f.get() ? 0 : 1;
    RatioToBaseline(State, start);
    const double perSecond = static_cast<double>(State.iterations()) /
                             std::chrono::duration<double>(TClock::now() - start).count();
    if (!sealed)
        gUnsealedPerSecond[State.range(0)] = perSecond;
    else if (const auto it = gUnsealedPerSecond.find(State.range(0)); it != gUnsealedPerSecond.end())
        State.counters["vs_unsealed"] = perSecond / it->second;
    State.SetItemsProcessed(State.iterations());
    std::vector<std::int64_t> latencies;
    {
        QMutexLocker lock(&link.Desktop.Mutex);
        latencies = link.Desktop.LatenciesNs;
    }
    State.counters["p50_us"] = Percentile(latencies, 0.50);
    State.counters["p99_us"] = Percentile(latencies, 0.99);
    State.counters["failures"] = static_cast<double>(failures);
}

// A bare round trip: write a length-prefixed payload, wait for a one-byte ack, on loopback.
void BM_BareTcpRoundTrip(benchmark::State& State) {
    const auto size = static_cast<qsizetype>(State.range(0));
    TTcpAcknowledger server(4 + size);
    TTcpRequester client(server.Port, 4 + size);
    const TClock::time_point start = TClock::now();
    for (auto _ : State)
        client.RoundTrip();
    gBaselinePerSecond[State.range(0)] =
        static_cast<double>(State.iterations()) / std::chrono::duration<double>(TClock::now() - start).count();
    State.SetItemsProcessed(State.iterations());
}

// Pairings per second on one connection (each drops the one before): open, then with a password.
double gOpenPairingsPerSecond = 0;

void BM_Pair(benchmark::State& State) {
    const bool password = State.range(0) != 0;
    const QString pw = password ? QStringLiteral("correct horse") : QString();
    TBenchLink link(pw);
    std::int64_t failures = 0;
    const TClock::time_point start = TClock::now();
    for (auto _ : State) {
        if (!link.Companion.PairManager(link.DesktopInfo, pw).Succeeded)
            ++failures;
    }
    const double perSecond = static_cast<double>(State.iterations()) /
                             std::chrono::duration<double>(TClock::now() - start).count();
    if (!password)
        gOpenPairingsPerSecond = perSecond;
    else if (gOpenPairingsPerSecond > 0)
        State.counters["vs_open_pairing"] = perSecond / gOpenPairingsPerSecond;
    if (const auto it = gBaselinePerSecond.find(28); it != gBaselinePerSecond.end())
        State.counters["vs_bare_tcp"] = perSecond / it->second;
    State.counters["failures"] = static_cast<double>(failures);
    State.SetItemsProcessed(State.iterations());
}

// What sealing costs on its own, without sockets or threads (so a busy machine moves it little): a
// Resource frame encoded and decoded as a session does, second argument 1 sealed and opened too.

void BM_ResourceCodec(benchmark::State& State) {
    using namespace TetheringProtocol;
    const bool sealed = State.range(1) != 0;
    TResource resource;
    resource.Request = 1;
    resource.From = QStringLiteral("companion-profile");
    resource.To = QStringLiteral("desktop-profile");
    resource.Hint = QStringLiteral("SceneUpdate");
    resource.Bytes = QByteArray(static_cast<qsizetype>(State.range(0)), 'x');
    resource.Session = 7;
    TetheringPairing::TFrameSeal out;
    TetheringPairing::TFrameSeal in;
    out.Start(QByteArray(32, 'k'));
    in.Start(QByteArray(32, 'k'));
    for (auto _ : State) {
        resource.Sequence = static_cast<quint64>(State.iterations());
        QByteArray frame;
        if (sealed) {
            TSealed message;
            message.Payload = EncodePayload(resource);
            message.Tag = out.Seal(message.Payload);
            frame = EncodeFrame(message);
        } else {
            frame = EncodeFrame(resource);
        }
        QCborMap map;
        QString error;
        DecodePayload(frame.mid(FrameHeaderSize), map, error);
        TDecoded decoded = DecodeMessage(map);
        if (sealed)
            decoded = TetheringPairing::Unseal(in, std::get<TSealed>(*decoded.Message));
        benchmark::DoNotOptimize(decoded);
    }
    State.SetBytesProcessed(State.iterations() * State.range(0));
}

} // namespace

BENCHMARK(BM_ResourceCodec)->Args({1600, 0})->Args({1600, 1})->Args({65536, 0})->Args({65536, 1})->MinTime(1.0);
BENCHMARK(BM_BareTcpRoundTrip)->Arg(28)->Arg(1600)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SendStream)->Arg(28)->Arg(1600)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SendStreamPipelined)
    ->Args({28, 0})
    ->Args({1600, 0})
    ->Args({65536, 0})
    ->Args({28, 1})
    ->Args({1600, 1})
    ->Args({65536, 1})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Pair)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
