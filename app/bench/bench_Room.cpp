// A room drawing together on the real desktop window (offscreen, its drawing surface 1280 x 720), in
// one process: N drawing pages on a thread of their own, each drawing live at 60 pointer positions a
// second and pacing its stroke updates as the page does (one in flight, the next as soon as it is
// answered), finishing a stroke every second. Every page says it shows the desktop's drawing, so the
// desktop sends each one the others' strokes in progress and the drawing as it changes.
//
//   build/default/app/bench/bench_Room [PARTICIPANTS [SECONDS [CODE]]]
//
// With CODE the desktop asks for that access code: every page proves it (the exchange of
// docs/web-protocol.md, section 3) and every message after it is sealed, both ways. Pages that are
// asked to wait (Refused 3: the exchanges of one address are few at a time) try again as the page
// does, after 2 s doubling to 30 s; how long until all were welcomed is printed too.
//
// Printed for 1, 2 and PARTICIPANTS (default 64) pages, each over SECONDS (default 5):
//   - the desktop's longest UI-thread block: the longest gap between the ticks of a 1 ms timer;
//   - each page's acknowledgement p99: an Action sent to its Ack;
//   - the echo p99: a point sent by one page to its arrival at every other page in a LiveStrokes;
//   - the desktop's CPU (every thread but the pages') as a share of one core, and the process's RSS.
// Each figure is also printed as a ratio against the single page (the echo against two pages).
#include "app/bench/BenchFigures.h"
#include "app/formMain.h"
#include "link/AppProtocol.h"
#include "link/SceneSync.h"
#include "web/WebPairing.h"
#include "web/WebProtocol.h"

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;
using BenchFigures::Ms;
using BenchFigures::RssMiB;
using BenchFigures::Percentile;
using TClock = BenchFigures::TClock;

namespace {

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& T) { return double(T.tv_sec) + double(T.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One page: draws its strokes at 60 points a second and listens to what the desktop tells it. Lives on
// the pages' thread.
class TRoomPage : public QObject {
public:
    // Index is carried in every point's Y, so that the others know whose point they see.
    TRoomPage(const QUrl& Page, int Index, const QString& Code, std::vector<double>& Acks, std::vector<double>& Echoes,
              std::vector<std::map<std::uint64_t, TClock::time_point>>& Sent)
        : fIndex(Index), fCode(Code), fAcks(Acks), fEchoes(Echoes), fSent(Sent), fSocket(u"http://"_s + Page.authority()) {
        fPageId = QByteArray(WebProtocol::PageIdBytes, '\0');
        fPageId[0] = char(fIndex);
        fPageId[1] = char(fIndex >> 8);
        fPageId[15] = '\x5a';
        connect(&fSocket, &QWebSocket::connected, this, [this] {
            TWebHello hello;
            hello.PageId = fPageId;
            hello.Features = hfSceneSync;
            if (!fCode.isEmpty()) {
                fPairing = std::make_unique<TWebPagePairing>();
                hello.Nonce = fPairing->Nonce();
            }
            fSocket.sendBinaryMessage(WebProtocol::EncodeHello(hello));
        });
        fUrl = Page;
        fUrl.setScheme(u"ws"_s);
        fUrl.setPath(Page.path() + u"ws"_s);
        connect(&fSocket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& Bytes) { Received(Bytes); });
        // Asked to wait, the page tries again as the drawing page does.
        connect(&fSocket, &QWebSocket::disconnected, this, [this] {
            if (fWelcomed)
                return;
            fRetryMs = std::min(30'000, fRetryMs ? fRetryMs * 2 : 2'000);
            QTimer::singleShot(fRetryMs, this, [this] { fSocket.open(fUrl); });
        });
        fSocket.open(fUrl);
        fTimer.setTimerType(Qt::PreciseTimer);
        fTimer.setInterval(16);
        connect(&fTimer, &QTimer::timeout, this, [this] { Move(); });
    }
    bool Welcomed() const { return fWelcomed; }
    // When it was welcomed, and how often it was asked to wait before.
    TClock::time_point WelcomedAt() const { return fWelcomedAt; }
    int Waits() const { return fWaits; }

private:
    static constexpr int PointsPerStroke = 60;

    void Move() {
        const float x = float(fPoints.size() % PointsPerStroke) / PointsPerStroke;
        fPoints.push_back({0.05f + 0.9f * x, float(fIndex + 1) / 1000.0f});
        if (fPoints.size() >= PointsPerStroke) {
            Send(wkSceneUpdate, AppProtocol::EncodeSceneAction(MakeSceneAction(saFreehand, 0, fPoints)));
            fPoints.clear();
            fSentPoints = 0;
            ++fStroke;
            fInFlight = 0;
            return;
        }
        SendProgress();
    }

    void SendProgress() {
        if (fInFlight != 0 || fSentPoints >= fPoints.size())
            return;
        TStrokeProgress progress;
        progress.Stroke = fStroke;
        progress.First = std::uint32_t(fSentPoints);
        progress.Points.assign(fPoints.begin() + std::ptrdiff_t(fSentPoints), fPoints.end());
        const auto now = TClock::now();
        for (std::size_t i = fSentPoints; i < fPoints.size(); ++i)
            fSent[std::size_t(fIndex)][Key(fStroke, std::uint32_t(i))] = now;
        fSentPoints = fPoints.size();
        fInFlight = Send(wkStrokeProgress, AppProtocol::EncodeStrokeProgress(progress));
    }

    std::uint32_t Send(TWebActionKind Kind, const QByteArray& Payload) {
        const std::uint32_t seq = ++fSeq;
        fSentAt[seq] = TClock::now();
        const QByteArray action = WebProtocol::EncodeAction({seq, Kind, Payload});
        fSocket.sendBinaryMessage(fPairing ? fPairing->Seal(action) : action);
        return seq;
    }

    // The access code's exchange, until the page's proof is sent.
    void Exchange(const TWebMessage& Message) {
        if (Message.Type == wtChallenge)
            fSocket.sendBinaryMessage(fPairing->Answer(fCode, fPageId, Message.Challenge));
        else if (Message.Type == wtProof)
            fSocket.sendBinaryMessage(fPairing->Confirm(Message.Proof));
        else if (Message.Type == wtRefused && Message.Refused.Reason == wrTooManyAttempts)
            ++fWaits;
    }

    void Received(const QByteArray& Bytes) {
        if (!fPairing) {
            Read(Bytes);
            return;
        }
        const TWebMessage message = WebProtocol::DecodeDesktopMessage(Bytes);
        if (!fPairing->IsSealed())
            Exchange(message);
        // A sealed message holds the desktop's message as it stands: the desktop's sealing is what is
        // measured here, not the pages' checking of it.
        else if (message.Type == wtDesktopSealed)
            Read(message.Sealed.Message);
    }

    // One message of the desktop's, unsealed.
    void Read(const QByteArray& Bytes) {
        const auto now = TClock::now();
        if (Bytes.isEmpty())
            return;
        const auto type = static_cast<std::uint8_t>(Bytes[0]);
        if (type == wtWelcome) {
            fWelcomed = true;
            fWelcomedAt = now;
            fTimer.start();
            return;
        }
        if (type == wtAck) {
            const TWebMessage message = WebProtocol::DecodeDesktopMessage(Bytes);
            const auto sent = fSentAt.find(message.AckSeq);
            if (sent != fSentAt.end()) {
                fAcks.push_back(Ms(now - sent->second));
                fSentAt.erase(fSentAt.begin(), std::next(sent));
            }
            if (message.AckSeq == fInFlight) {
                fInFlight = 0;
                SendProgress();
            }
            return;
        }
        if (type == wtLiveStrokes) {
            std::vector<TLiveStrokeEntry> entries;
            QString reason;
            if (!LiveStrokesMessage::Decode(Bytes.mid(1), entries, reason))
                return;
            for (const TLiveStrokeEntry& entry : entries) {
                if (entry.Op != TLiveStrokeEntry::opPoints || entry.Points.empty())
                    continue;
                // The newest point of the entry: the others came with it or before.
                const int sender = int(std::lround(entry.Points.back().Y * 1000)) - 1;
                const std::uint32_t index = entry.First + std::uint32_t(entry.Points.size()) - 1;
                if (sender < 0 || std::size_t(sender) >= fSent.size())
                    continue;
                const auto sent = fSent[std::size_t(sender)].find(Key(entry.Id, index));
                if (sent != fSent[std::size_t(sender)].end())
                    fEchoes.push_back(Ms(now - sent->second));
            }
        }
    }

    static std::uint64_t Key(std::uint32_t Stroke, std::uint32_t Point) { return std::uint64_t(Stroke) << 32 | Point; }

    int fIndex;
    QString fCode;
    QByteArray fPageId;
    QUrl fUrl;
    std::unique_ptr<TWebPagePairing> fPairing;
    int fRetryMs = 0;
    int fWaits = 0;
    TClock::time_point fWelcomedAt{};
    std::vector<double>& fAcks;
    std::vector<double>& fEchoes;
    std::vector<std::map<std::uint64_t, TClock::time_point>>& fSent;
    QWebSocket fSocket;
    QTimer fTimer;
    std::vector<TPointF> fPoints;
    std::size_t fSentPoints = 0;
    std::uint32_t fStroke = 1;
    std::uint32_t fSeq = 0;
    std::uint32_t fInFlight = 0;
    std::map<std::uint32_t, TClock::time_point> fSentAt;
    bool fWelcomed = false;
};

struct TFigures {
    double LongestBlockMs = 0;
    double AckP99Ms = 0;
    double EchoP99Ms = 0;
    double CpuShare = 0;
    double RssMiB = 0;
    std::size_t Acks = 0;
    std::size_t Echoes = 0;
    // From the first page's connection to the last one's Welcome, and the waits pages were asked for.
    double AllWelcomedS = 0;
    int Waits = 0;
};

// Runs the UI thread's event loop for Seconds, waiting as it waits for events.
void RunFor(double Seconds) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(std::llround(Seconds * 1000)), &loop, &QEventLoop::quit);
    loop.exec();
}

TFigures Measure(int Participants, double Seconds, const QString& Code) {
    TfrmMain form;
    frmMain = &form;
    form.TetheringManager->SetListenAddress(QHostAddress::LocalHost);
    form.TetheringManager->SetDiscoveryPort(0);
    form.Create();
    form.resize(1280, 720 + 49);
    form.show();
    // The room holds 64 by default; a larger run makes it larger, as [Budgets] Participants would.
    if (Participants > form.Host().Room().Capacity())
        form.Host().SetRoomSize(Participants);
    QString error;
    if (!form.StartWebPage(QHostAddress::LocalHost, 0, {}, error)) {
        std::fprintf(stderr, "bench_Room: %s\n", qPrintable(error));
        std::exit(1);
    }
    if (!Code.isEmpty())
        form.Host().WebServer().SetAccessCode(Code);
    const QUrl page(form.WebPageUrls().value(0));
    QCoreApplication::processEvents();

    std::vector<double> acks;
    std::vector<double> echoes;
    std::vector<std::map<std::uint64_t, TClock::time_point>> sent(static_cast<std::size_t>(Participants));
    std::atomic<double> pagesCpu{0};
    QThread pagesThread;
    QObject pagesContext;
    pagesContext.moveToThread(&pagesThread);
    pagesThread.start();
    std::vector<std::unique_ptr<TRoomPage>> pages;
    QMetaObject::invokeMethod(
        &pagesContext,
        [&] {
            for (int i = 0; i < Participants; ++i)
                pages.push_back(std::make_unique<TRoomPage>(page, i, Code, acks, echoes, sent));
        },
        Qt::BlockingQueuedConnection);

    // Once every page is welcomed, the measurement starts afresh.
    const auto welcomed = [&] {
        bool all = false;
        QMetaObject::invokeMethod(
            &pagesContext,
            [&] { all = std::all_of(pages.begin(), pages.end(), [](const auto& P) { return P->Welcomed(); }); },
            Qt::BlockingQueuedConnection);
        return all;
    };
    const auto opened = TClock::now();
    const auto deadline = opened + std::chrono::seconds(Code.isEmpty() ? 30 : 300);
    while (!welcomed() && TClock::now() < deadline)
        RunFor(0.01);
    TFigures figures;
    QMetaObject::invokeMethod(
        &pagesContext,
        [&] {
            for (const auto& p : pages) {
                figures.Waits += p->Waits();
                if (p->Welcomed())
                    figures.AllWelcomedS = std::max(figures.AllWelcomedS, std::chrono::duration<double>(p->WelcomedAt() - opened).count());
            }
        },
        Qt::BlockingQueuedConnection);
    RunFor(0.5);
    double pagesCpuStart = 0;
    QMetaObject::invokeMethod(
        &pagesContext,
        [&] {
            acks.clear();
            echoes.clear();
            pagesCpuStart = ThreadCpuSeconds();
        },
        Qt::BlockingQueuedConnection);

    // The UI thread's ticks: the longest gap between two is the longest it could not answer.
    double longest = 0;
    auto last = TClock::now();
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const auto now = TClock::now();
        longest = std::max(longest, Ms(now - last));
        last = now;
    });
    const double cpuStart = ProcessCpuSeconds();
    const auto start = TClock::now();
    last = start;
    ticks.start();
    RunFor(Seconds);
    ticks.stop();
    const double wall = std::chrono::duration<double>(TClock::now() - start).count();

    QMetaObject::invokeMethod(
        &pagesContext,
        [&] {
            pagesCpu = ThreadCpuSeconds() - pagesCpuStart;
            figures.AckP99Ms = Percentile(acks, 0.99);
            figures.EchoP99Ms = Percentile(echoes, 0.99);
            figures.Acks = acks.size();
            figures.Echoes = echoes.size();
            pages.clear();
        },
        Qt::BlockingQueuedConnection);
    figures.LongestBlockMs = longest;
    figures.CpuShare = (ProcessCpuSeconds() - cpuStart - pagesCpu) / wall;
    figures.RssMiB = RssMiB();
    pagesThread.quit();
    pagesThread.wait();
    frmMain = nullptr;
    return figures;
}

void Print(int Participants, const TFigures& Figures, const TFigures& One, const TFigures& Two) {
    const auto ratio = [](double A, double B) { return B > 0 ? A / B : 0.0; };
    std::printf("%2d pages: longest UI block %6.1f ms (%.1fx), ack p99 %6.1f ms (%.1fx, %zu acks), "
                "echo p99 %6.1f ms (%.1fx against 2 pages, %zu echoes), desktop CPU %5.0f%% of a core (%.1fx), "
                "RSS %6.1f MiB (%.2fx)\n",
                Participants, Figures.LongestBlockMs, ratio(Figures.LongestBlockMs, One.LongestBlockMs),
                Figures.AckP99Ms, ratio(Figures.AckP99Ms, One.AckP99Ms), Figures.Acks, Figures.EchoP99Ms,
                ratio(Figures.EchoP99Ms, Two.EchoP99Ms), Figures.Echoes, Figures.CpuShare * 100,
                ratio(Figures.CpuShare, One.CpuShare), Figures.RssMiB, ratio(Figures.RssMiB, One.RssMiB));
    std::printf("          all welcomed %.1f s after they opened, asked to wait %d times\n", Figures.AllWelcomedS, Figures.Waits);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int participants = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 64;
    const double seconds = argc > 2 && std::atof(argv[2]) > 0 ? std::atof(argv[2]) : 5.0;
    const QString code = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    if (!code.isEmpty())
        std::printf("access code %s: every page proves it, every message sealed\n", qPrintable(code));

    const TFigures one = Measure(1, seconds, code);
    Print(1, one, one, one);
    const TFigures two = Measure(2, seconds, code);
    Print(2, two, one, two);
    const TFigures room = Measure(participants, seconds, code);
    Print(participants, room, one, two);
    return 0;
}
