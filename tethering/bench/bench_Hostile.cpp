// The desktop's manager against a hostile local network, one attack per row: what was done, how much,
// and what held, with the desktop's memory (this process's resident set; the attackers write from one
// shared buffer through plain sockets, so they add little of their own) and the longest time a
// well-behaved companion waited for the acknowledgement of a small resource meanwhile, against the same
// companion's longest wait with no attack, measured in the same run.
//
// Loopback only; attackers use loopback addresses of their own (127.0.0.x). Run it as
//   bench_Hostile            (all rows)      bench_Hostile 4 7   (some rows)
#include "tethering/TetheringMessages.h"
#include "tethering/TetheringState.h"
#include "tethering/tests/TetheringTestUtil.h"

#include <QCborArray>
#include <QCborStreamWriter>
#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QUuid>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>

using namespace TetheringProtocol;
using TClock = std::chrono::steady_clock;

namespace {

// Returns the number that follows Key on the first matching line of /proc/self/status, in kB. Key
// must include the colon; std::stoll then skips the blanks after it and stops at the unit. The
// result is -1 when no line matches or the file cannot be opened, as on systems without /proc.
qint64 StatusKb(const char* Key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if (line.rfind(Key, 0) == 0)
            return std::stoll(line.substr(std::string(Key).size()));
    }
    return -1;
}
// Divides kB by 1024, so 204800 kB gives 200.0. A missing line shows up as a tiny negative number
// rather than an error.
double RssMb() {
    return StatusKb("VmRSS:") / 1024.0;
}

double Ms(TClock::duration D) {
    return std::chrono::duration<double, std::milli>(D).count();
}

// A plain blocking socket from a loopback address of its own; writes wait in the kernel, not in a
// buffer of ours, when the desktop stops reading.
class TRawPeer {
public:
    TRawPeer(const char* From, quint16 Port) {
        fSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so bind fixes the source address and leaves the kernel to pick a
        // free port. That lets many peers share one address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, From, &local.sin_addr);
        ::bind(fSocket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(Port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        Connected = ::connect(fSocket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        // A send that makes no progress for 20 s fails instead of blocking for good, so a thread
        // writing to a desktop that has stopped reading still ends. It is set after connect and so
        // does not bound the connecting.
        timeval timeout{20, 0};
        ::setsockopt(fSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~TRawPeer() { ::close(fSocket); }
    // The destructor closes the descriptor, so a copy would close it twice. With no move either,
    // containers have to hold these peers by pointer, as Row7 does.
    TRawPeer(const TRawPeer&) = delete;
    TRawPeer& operator=(const TRawPeer&) = delete;

    // Returns true once the kernel has taken all the bytes, which does not mean that the desktop
    // has read them. On false, part of the data may already have gone out.
    bool Write(const QByteArray& Bytes) {
        qsizetype done = 0;
        while (done < Bytes.size()) {
            // send may accept just part of the data, hence the loop and the offset. MSG_NOSIGNAL
            // turns a connection closed by the desktop into an error return; without it SIGPIPE
            // would end the whole benchmark.
            const ssize_t n = ::send(fSocket, Bytes.constData() + done, static_cast<size_t>(Bytes.size() - done),
                                     MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Whether the desktop closed the connection (reads what it sent until the end, or Ms).
    bool ClosedWithin(int Ms) {
        // Each recv waits at most 100 ms, so that the loop gets back to its deadline. The deadline
        // is checked only between reads, so a call with 50 on a silent, open connection takes
        // about 100 ms.
        timeval timeout{0, 100 * 1000};
        ::setsockopt(fSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const auto end = TClock::now() + std::chrono::milliseconds(Ms);
        char buffer[4096];
        while (TClock::now() < end) {
            // Received bytes are thrown away and do not count as closing. Reading them also gets
            // past the desktop's answers to the end of the stream, which recv reports as 0.
            const ssize_t n = ::recv(fSocket, buffer, sizeof buffer, 0);
            if (n == 0)
                return true;
            // A timeout just means nothing has come yet. Other errors, such as a reset connection,
            // count as closed.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return true;
        }
        return false;
    }
    bool Connected = false;

private:
    int fSocket = -1;
};

// One profile as it appears in a pairing request or a profiles list. Records differ only in their
// id, so a list built with NewId holds no duplicates.
QCborValue ProfileRecord(const QString& Id) {
    return QCborMap{{QStringLiteral("id"), Id},
                    {QStringLiteral("text"), QStringLiteral("Raw")},
                    {QStringLiteral("group"), QStringLiteral("Zelvane")},
                    {QStringLiteral("ver"), 1},
                    {QStringLiteral("type"), 0}};
}

// Starts from the map MakeMessage gives for the type and adds the keys to it; insert replaces the
// value of a key that is already there. The result includes the frame header, so frames can be
// joined with + and written in one go.
QByteArray Frame(TMessageType Type, std::initializer_list<std::pair<const char*, QCborValue>> Keys) {
    QCborMap map = MakeMessage(Type);
    for (const auto& [key, value] : Keys)
        map.insert(QLatin1StringView(key), value);
    return EncodeFrame(map);
}

// Hello, pairing without a password, and a profile connection to the desktop's profile.
QByteArray PairedPreamble(const QString& Manager, const QString& Profile, const QString& DesktopProfile) {
    // The three frames go out back to back without waiting for an answer. TCP keeps their order,
    // so whatever is written after the preamble reaches the desktop behind the pairing and the
    // connection request.
    return Frame(mtHello, {{"v", Version}, {"mgr", Manager}, {"text", QStringLiteral("Raw")}}) +
           Frame(mtPairRequest, {{"nonce", QByteArray(NonceSize, 'n')}, {"profiles", QCborArray{ProfileRecord(Profile)}}}) +
           Frame(mtConnectProfile, {{"req", 1}, {"from", Profile}, {"to", DesktopProfile}, {"back", false}});
}

QString NewId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A well-behaved companion that sends a small resource every few milliseconds and notes the longest
// wait for its acknowledgement and whether every one was acknowledged.
struct TProbeResult {
    double LongestMs = 0;
    int Sent = 0;
    int Acknowledged = 0;
};
// Sends one resource at a time, so a stall appears as one long wait and a lower Sent count, not as
// a queue of late sends. A send begun just before the end is still waited for, so the call can
// last longer than For.
TProbeResult Probe(TActiveSide& Companion, TDesktopSide& Desktop, std::chrono::milliseconds For) {
    TProbeResult result;
    const TTetheringProfileInfo target = Companion.DesktopProfile(Desktop);
    const auto end = TClock::now() + For;
    while (TClock::now() < end) {
        const auto start = TClock::now();
        bool ok = false;
        // An exception leaves ok false: the send counts in Sent but not in Acknowledged, and the
        // time it took still counts towards LongestMs.
        try {
            ok = Companion.Profile->SendString(target, QStringLiteral("Probe"), QStringLiteral("x"));
        } catch (const std::exception&) {
        }
        result.LongestMs = std::max(result.LongestMs, Ms(TClock::now() - start));
        ++result.Sent;
        result.Acknowledged += ok ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
}

// Flushes after printing, so finished rows are visible while a long one runs and are kept if a
// later one crashes.
void Row(const char* Number, const std::string& Attack, const std::string& HowMuch, const std::string& Held) {
    std::printf("| %s | %s | %s | %s |\n", Number, Attack.c_str(), HowMuch.c_str(), Held.c_str());
    std::fflush(stdout);
}

// Text beyond 511 characters is cut off. The values are passed on to snprintf unchanged, so their
// types must match the pattern exactly; a qint64, for example, needs %lld.
std::string Format(const char* Pattern, auto... Values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, Pattern, Values...);
    return buffer;
}

// A desktop and a companion that draws, paired and connected.
struct TScene {
    // Declared before Companion, so the desktop is built first and destroyed last, after the
    // companion connected to it has gone.
    TDesktopSide Desktop;
    TActiveSide Companion;
    explicit TScene(const TTetheringBudgets& Budgets = {}) {
        Desktop.Start();
        // The budgets are set before the companion pairs, so they are requested ahead of the
        // scene's first connection.
        Desktop.OnUiThread([&] { Desktop.Manager->SetBudgets(Budgets); });
        Companion.PairWith(Desktop);
        Companion.Profile->Connect(Companion.DesktopProfile(Desktop));
    }
};

// ---------------------------------------------------------------- the rows

void Row3() {
    // Four identities, each with 64 resources of 4 MiB unacknowledged while the window is busy; a budget
    // small enough for loopback on a busy machine to fill within the busy time.
    TTetheringBudgets budgets;
    // The four peers offer 4 x 64 x 4 MiB = 1024 MiB, which is 32 times this budget; about eight
    // payloads fill it.
    budgets.UnhandledResourceBytes = 32 * 1024 * 1024;
    TScene scene(budgets);
    const QString desktopProfile = scene.Desktop.Profile->Identifier();
    // A window that draws what it gets and keeps nothing of the resource itself, busy until released.
    std::atomic<int> handledCount{0};
    // Starts at zero, so the first handler call blocks in acquire, and the desktop's UI thread
    // with it, until the release below. The post-increment lets exactly one call see 0, so later
    // calls pass straight through.
    std::binary_semaphore busy{0};
    scene.Desktop.OnUiThread([&] {
        scene.Desktop.Profile->OnResourceReceived = [&](QObject*, const TRemoteResource&) {
            if (handledCount++ == 0)
                busy.acquire();
        };
    });
    // Read before the payload and the threads' four frames exist. Those five buffers of about 4
    // MiB are part of the growth reported, roughly 20 MiB that is not the desktop's.
    const double before = RssMb();
    const QByteArray payload(4 * 1024 * 1024, 'x');
    std::vector<std::thread> attackers;
    std::atomic<int> written{0};
    for (int a = 0; a < 4; ++a) {
        attackers.emplace_back([&, a] {
            TRawPeer peer(Format("127.0.0.%d", 10 + a).c_str(), scene.Desktop.TcpPort());
            const QString profile = NewId();
            peer.Write(PairedPreamble(NewId(), profile, desktopProfile));
            // One frame written 64 times (the desktop answers each, request numbers or not): the attacker
            // holds one frame of its own, not one for each resource.
            const QByteArray frame = Frame(mtResource, {{"req", 2}, {"from", profile}, {"to", desktopProfile},
                                                        {"hint", QStringLiteral("Kept")}, {"bin", payload}});
            for (int i = 0; i < 64; ++i) {
                if (!peer.Write(frame))
                    break;
                ++written;
            }
            peer.ClosedWithin(60000); // stays until the desktop has taken everything
        });
    }
    double peak = before;
    qint64 peakWaiting = 0;
    // The 6 s busy time is shorter than the 20 s send timeout, so a peer held back during it does
    // not give up. Memory is sampled every 20 ms; a shorter spike can be missed.
    const auto end = TClock::now() + std::chrono::seconds(6);
    while (TClock::now() < end) {
        peak = std::max(peak, RssMb());
        peakWaiting = std::max(peakWaiting, scene.Desktop.Manager->UnhandledResourceBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Keeps the figure for the busy phase. peak is not reset, so the later figure covers both
    // phases and is never below this one.
    const double busyPeak = peak;
    // Has to come before the wait for 256 handled resources, because the blocked handler holds up
    // all the others.
    busy.release();
    const auto deadline = TClock::now() + std::chrono::seconds(120);
    while (handledCount < 4 * 64 && TClock::now() < deadline) {
        peak = std::max(peak, RssMb());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read before the joins, since a peer may stay for up to 60 s more and resources handled in
    // that time would change the count.
    const int received = handledCount;
    for (std::thread& attacker : attackers)
        attacker.join();
    Row("3", "4 identities x 64 x 4 MiB resources, window busy 6 s",
        Format("%.0f MiB sent", 4 * 64 * 4.0),
        Format("waiting peak %.0f MiB (budget %lld MiB); RSS %.0f MB -> peak %.0f MB while busy, %.0f MB while catching up; %d/256 handled after", peakWaiting / 1048576.0,
               budgets.UnhandledResourceBytes / 1048576, before, busyPeak, peak, received));
}

void Row4() {
    // The merge alone, in this thread: 80k profiles into a list of 80k, against copying such a list.
    QList<TTetheringProfileInfo> many;
    // The ids run from "0" to "79999" under one manager. Appending the same list twice means that
    // the second, timed call meets only profiles it has already been given.
    for (int i = 0; i < 80000; ++i) {
        TTetheringProfileInfo info;
        info.ManagerIdentifier = QStringLiteral("m");
        info.ProfileIdentifier = QString::number(i);
        many.append(info);
    }
    TTetheringState state;
    state.AppendRemoteProfiles(many);
    auto start = TClock::now();
    state.AppendRemoteProfiles(many);
    const double mergeMs = Ms(TClock::now() - start);
    start = TClock::now();
    // The iterator constructor copies element by element. A plain copy of a QList would just share
    // its data and take almost no time, which would make the ratio meaningless.
    QList<TTetheringProfileInfo> copy(many.cbegin(), many.cend());
    const double copyMs = Ms(TClock::now() - start);
    Row("4a", "merge 80k listed profiles into 80k", "AppendRemoteProfiles",
        Format("%.1f ms, %.1fx a plain copy of the list (%.1f ms); no lock held while it runs", mergeMs,
               mergeMs / std::max(copyMs, 0.001), copyMs));

    // On the wire: an unsolicited ProfilesList of 80k profiles while a companion draws.
    TScene scene;
    const TProbeResult baseline = Probe(scene.Companion, scene.Desktop, std::chrono::milliseconds(1500));
    QCborArray profiles;
    for (int i = 0; i < 80000; ++i)
        profiles.append(ProfileRecord(NewId()));
    // Built before the thread starts, so the cost of encoding 80,000 records does not disturb the
    // companion's timing.
    const QByteArray list = Frame(mtProfilesList, {{"profiles", profiles}});
    std::atomic<bool> closed{false};
    std::thread attacker([&] {
        TRawPeer peer("127.0.0.20", scene.Desktop.TcpPort());
        peer.Write(PairedPreamble(NewId(), NewId(), scene.Desktop.Profile->Identifier()) + list);
        closed = peer.ClosedWithin(10000);
    });
    // Runs while the other thread writes and waits. That thread may wait up to 10 s, so a
    // connection closed after the 1.5 s of probing still counts as closed.
    const TProbeResult during = Probe(scene.Companion, scene.Desktop, std::chrono::milliseconds(1500));
    attacker.join();
    Row("4b", "unsolicited ProfilesList of 80k profiles", Format("%.1f MB frame", list.size() / 1e6),
        Format("refused and closed: %s; companion's longest ack %.1f ms (baseline %.1f ms), %d/%d acknowledged",
               closed ? "yes" : "no", during.LongestMs, baseline.LongestMs, during.Acknowledged, during.Sent));
}

void Row5() {
    TScene scene;
    const TProbeResult baseline = Probe(scene.Companion, scene.Desktop, std::chrono::milliseconds(1500));
    const double before = RssMb();
    // VmHWM is the highest resident set since the process started. It catches spikes that sampling
    // would miss, but shows only growth beyond any earlier peak.
    const qint64 hwmBefore = StatusKb("VmHWM:");
    // 16 MiB of one-byte items under a key the Ping ignores.
    QByteArray payload;
    {
        // Written straight to bytes. Building a QCborArray first would keep an element in memory
        // for each of the millions of items and raise the very peak being measured.
        QCborStreamWriter writer(&payload);
        writer.startMap(2);
        writer.append(QLatin1StringView("t"));
        writer.append(quint64(mtPing));
        writer.append(QLatin1StringView("pad"));
        // The 32 bytes left free cover everything but the items: map head 1, key "t" 2, type at
        // most 9, key "pad" 4 and array head at most 9, 25 in all. The payload thus stays within
        // MaxFrameSize, and its size is not what gets it refused.
        const quint64 items = MaxFrameSize - 32;
        writer.startArray(items);
        for (quint64 i = 0; i < items; ++i)
            writer.append(0);
        writer.endArray();
        writer.endMap();
    }
    QByteArray frame(FrameHeaderSize, Qt::Uninitialized);
    // The length is big-endian and counts the payload without the header.
    qToBigEndian(quint32(payload.size()), frame.data());
    frame += payload;
    // Drops the second copy of the payload, so that the next reading includes the finished frame
    // alone.
    payload.clear();
    const double withFrame = RssMb();
    // What refusing it costs the thread that reads it, alone: the payload reader stops at its budget.
    double refuseMs = 0;
    {
        TFrameDecoder decoder;
        const auto start = TClock::now();
        // Feeds the decoder in 256 KiB pieces, as data arrives in parts from a socket; mid
        // shortens the last piece. The result of Next is not looked at, because only the time
        // matters here.
        for (qsizetype at = 0; at < frame.size(); at += 256 * 1024)
            decoder.Append(frame.mid(at, 256 * 1024));
        QCborMap message;
        QString error;
        decoder.Next(message, error);
        refuseMs = Ms(TClock::now() - start);
    }
    std::atomic<bool> closed{false};
    std::thread attacker([&] {
        TRawPeer peer("127.0.0.21", scene.Desktop.TcpPort());
        peer.Write(PairedPreamble(NewId(), NewId(), scene.Desktop.Profile->Identifier()));
        peer.Write(frame);
        closed = peer.ClosedWithin(10000);
    });
    const TProbeResult during = Probe(scene.Companion, scene.Desktop, std::chrono::milliseconds(1500));
    attacker.join();
    // Read after the join, when the peer has seen its connection close or has stopped waiting.
    const double hwmGrowth = (StatusKb("VmHWM:") - hwmBefore) / 1024.0;
    Row("5", "16 MiB frame of one-byte CBOR items under an ignored key", Format("%.1f MB frame", frame.size() / 1e6),
        Format("refused and closed: %s (reading and refusing it alone: %.1f ms); peak RSS +%.0f MB (the attacker's own frame %.0f MB of it), "
               "RSS before %.0f MB; companion's longest ack %.1f ms (baseline %.1f ms), %d/%d acknowledged",
               closed ? "yes" : "no", refuseMs, hwmGrowth, withFrame - before, before, during.LongestMs, baseline.LongestMs,
               during.Acknowledged, during.Sent));
}

void Row6() {
    TScene scene;
    const double before = RssMb();
    int closed = 0;
    const QString longId(65000, QLatin1Char('m'));
    for (int i = 0; i < 200; ++i) {
        // Peers come one after another: each is closed at the end of its pass, so this row tests
        // what identities leave behind, not how many connections are open.
        TRawPeer peer("127.0.0.22", scene.Desktop.TcpPort());
        QString id = longId;
        // Overwrites the first eight characters with the counter, so 7 gives "00000007mmm..." Each
        // id is different while the length stays at 65,000.
        id.replace(0, 8, QString::number(i).rightJustified(8, QLatin1Char('0')));
        peer.Write(PairedPreamble(id, NewId(), scene.Desktop.Profile->Identifier()) +
                   Frame(mtResource, {{"req", 2}, {"from", QStringLiteral("p")}, {"to", QStringLiteral("p")},
                                      {"hint", QStringLiteral("x")}, {"bin", QByteArray(1, 'x')},
                                      {"ses", 1}, {"seq", 1}}));
        closed += peer.ClosedWithin(3000) ? 1 : 0;
    }
    // Gives the desktop a moment to finish with the last connections before its memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Row("6", "throw-away identities with 65,000-character manager ids, one numbered resource each", "200 identities",
        Format("%d/200 refused at Hello (budget %d characters); RSS %.0f -> %.0f MB", closed,
               TTetheringBudgets().ManagerIdentifierLength, before, RssMb()));
}

void Row7() {
    TScene scene;
    // Both ends of each connection live in this process, so 1,012 connections can need about 2,024
    // descriptors. The limit is printed because it decides whether the budgets or the system stop
    // them first.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const TProbeResult baseline = Probe(scene.Companion, scene.Desktop, std::chrono::milliseconds(1000));
    std::vector<std::unique_ptr<TRawPeer>> idle;
    int refused = 0;
    for (int i = 0; i < 1012; ++i) {
        idle.push_back(std::make_unique<TRawPeer>("127.0.0.23", scene.Desktop.TcpPort()));
        // Sends a Hello and no pairing request, so the connection stays unpaired. The result is
        // ignored, as the desktop may already have closed it.
        idle.back()->Write(Frame(mtHello, {{"v", Version}, {"mgr", NewId()}, {"text", QStringLiteral("Idle")}}));
    }
    for (const auto& peer : idle)
        refused += peer->ClosedWithin(50) ? 1 : 0;
    // A new companion from this machine's own address still pairs and draws, and the old one goes on.
    TActiveSide late;
    // Done while the idle peers are still held open in the vector. Connect is tried only if the
    // pairing succeeded.
    const bool paired = late.PairWith(scene.Desktop).Succeeded && late.Profile->Connect(late.DesktopProfile(scene.Desktop));
    const TProbeResult during = Probe(scene.Companion, scene.Desktop, std::chrono::milliseconds(1000));
    Row("7", "idle unpaired connections from one address", "1,012 connections",
        Format("%d refused (budgets %d per address, %d in all); descriptor limit %llu; new companion paired: %s; "
               "drawing companion's longest ack %.1f ms (baseline %.1f ms), %d/%d acknowledged",
               refused, TTetheringBudgets().UnpairedConnectionsPerAddress, TTetheringBudgets().UnpairedConnections,
               static_cast<unsigned long long>(limit.rlim_cur), paired ? "yes" : "no", during.LongestMs,
               baseline.LongestMs, during.Acknowledged, during.Sent));
}

void Row10() {
    TActiveSide companion;
    QUdpSocket flood;
    flood.bind(QHostAddress::LocalHost, 0);
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::thread answering([&] {
        while (!done) {
            // The short wait lets the thread notice done within about 20 ms when no probe arrives.
            if (!flood.waitForReadyRead(20))
                continue;
            while (flood.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = flood.receiveDatagram();
                const auto probe = DecodeProbe(datagram.data());
                if (!probe)
                    continue;
                for (int i = 0; i < 5000 && !done; ++i) {
                    TProbeReply reply;
                    // Repeats the probe's own identifier so that the answer belongs to this
                    // search. The new manager and profile ids below make every answer look like
                    // another manager, so none can be merged as a duplicate.
                    reply.ProbeIdentifier = probe->ProbeIdentifier;
                    reply.ManagerIdentifier = NewId();
                    reply.ManagerText = QStringLiteral("Flood");
                    reply.Port = 9;
                    TTetheringProfileInfo profile;
                    profile.ProfileIdentifier = NewId();
                    reply.Profiles.append(profile);
                    flood.writeDatagram(EncodeReply(reply, datagram.data().size()), datagram.senderAddress(),
                                        datagram.senderPort());
                    // Counts answers handed to the socket, not answers received; UDP may drop some
                    // when the companion's buffer is full.
                    ++answers;
                }
            }
        }
    });
    const double before = RssMb();
    TTetheringDiscoveryOptions options = TActiveSide::Unicast({flood.localPort()});
    options.TimeoutMs = 1500;
    const auto start = TClock::now();
    const TTetheringManagerInfoList found = companion.Manager->DiscoverManagers(options);
    const double took = Ms(TClock::now() - start);
    // Stops the flood once the search has returned. The join must follow before the socket and the
    // counters go out of scope.
    done = true;
    answering.join();
    Row("10", "a flood of valid discovery answers to one search", Format("%d answers", answers.load()),
        Format("%lld managers, %lld profiles kept (budgets %d, %d); search took %.0f ms for a %d ms deadline; RSS %.0f "
               "-> %.0f MB",
               static_cast<long long>(found.Count()), static_cast<long long>(companion.Manager->DiscoveredProfiles().Count()),
               TTetheringBudgets().ManagersPerDiscovery, TTetheringBudgets().ProfilesPerDiscovery, took,
               options.TimeoutMs, before, RssMb()));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // The refusals are logged by the manager; the table says what matters.
    QLoggingCategory::setFilterRules(QStringLiteral("zelvane.tethering.info=false\nzelvane.tethering.warning=false"));
    // Comes before the rows, since Row7 opens about a thousand connections and reports the limit
    // in force.
    TTetheringManager::RaiseDescriptorLimit();
    QStringList rows = application.arguments().mid(1);
    // Compares whole strings: "4" runs both 4a and 4b, while "4a" matches nothing. The order of
    // the arguments does not change the order of the rows.
    const auto wanted = [&](const char* Number) { return rows.isEmpty() || rows.contains(QLatin1StringView(Number)); };
    std::printf("| # | attack | how much | what held |\n|---|---|---|---|\n");
    if (wanted("4"))
        Row4();
    if (wanted("5"))
        Row5();
    if (wanted("6"))
        Row6();
    if (wanted("7"))
        Row7();
    if (wanted("10"))
        Row10();
    // Runs last because the high-water mark it leaves lasts as long as the process and could hide
    // the growth that Row5 measures.
    if (wanted("3"))
        Row3();
    return 0;
}
