// The desktop under faults and load, in one process: a real TfrmMain on loopback, peers that misbehave
// at the byte level (raw sockets) or in numbers, and beside them a well-behaved companion that must go
// on drawing. After each fault the desktop's threads, file descriptors and heap come back to where
// they were, and its scene holds exactly the actions that were acknowledged.
#include "app/formMain.h"
#include "app/tests/DesktopTestUtil.h"
#include "scene/uSharedDrawing.h"
#include "tethering/TetheringMessages.h"

#include <QCborArray>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>
#include <QtEndian>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace TetheringProtocol;

namespace {

const QString SceneUpdate = u"SceneUpdate"_s;

// The timings of desktop and companions in these tests: a dead peer shows within two seconds.
TTetheringTimeouts FaultTimeouts() {
    TTetheringTimeouts timeouts;
    timeouts.KeepAliveMs = 300;
    timeouts.DeadPeerMs = 2000;
    timeouts.RequestMs = 5000;
    return timeouts;
}

QByteArray ActionBytes(TSceneActionType Kind, std::uint64_t Data, std::vector<TPointF> Points = {}) {
    TMemoryStream stream;
    TScene::ActionToStream(MakeSceneAction(Kind, Data, std::move(Points)), stream);
    return QByteArray(reinterpret_cast<const char*>(stream.Bytes().data()), qsizetype(stream.Bytes().size()));
}

// What the process holds. Threads and descriptors are exact counts; the heap is what malloc has handed
// out (0 where a sanitizer replaces malloc, and then not compared).
struct TFootprint {
    qsizetype Threads = 0;
    qsizetype Descriptors = 0;
    qint64 Heap = 0;

    static TFootprint Now() {
        TFootprint f;
        f.Threads = QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        f.Descriptors = QDir(u"/proc/self/fd"_s).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size();
        const struct mallinfo2 info = mallinfo2();
        f.Heap = qint64(info.uordblks + info.hblkhd);
        return f;
    }
    QString Describe() const {
        return u"%1 threads, %2 descriptors, %3 KiB heap"_s.arg(Threads).arg(Descriptors).arg(Heap / 1024);
    }
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELVANE_SANITIZED_HEAP
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ZELVANE_SANITIZED_HEAP)
constexpr bool HeapComparable = false;
#else
constexpr bool HeapComparable = true;
#endif

// A peer that speaks the protocol by hand over a raw socket, so that it can stop anywhere.
class TRawPeer {
public:
    TRawPeer()
        : fManager(QUuid::createUuid().toString(QUuid::WithoutBraces)),
          fProfile(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
        QObject::connect(&Socket, &QTcpSocket::readyRead, &Socket, [this] { socketReadyRead(); });
    }

    void Open(quint16 Port) { Socket.connectToHost(QHostAddress::LocalHost, Port); }

    QByteArray Hello(const QString& Manager = {}) const {
        return Frame(mtHello, {{"v", Version}, {"mgr", Manager.isEmpty() ? fManager : Manager}, {"text", u"Raw"_s}});
    }
    QByteArray PairRequest() const {
        QCborMap profile{{u"id"_s, fProfile}, {u"text"_s, u"Raw"_s}, {u"group"_s, u"Zelvane"_s}, {u"ver"_s, 1},
                         {u"type"_s, 0}};
        return Frame(mtPairRequest, {{"nonce", QByteArray(NonceSize, 'n')}, {"profiles", QCborArray{profile}}});
    }
    QByteArray Connect(const QString& DesktopProfile) const {
        return Frame(mtConnectProfile, {{"req", 1}, {"from", fProfile}, {"to", DesktopProfile}, {"back", false}});
    }
    QByteArray Resource(const QString& DesktopProfile, qint64 Request, const QByteArray& Bytes) const {
        return Frame(mtResource, {{"req", Request},
                                  {"from", fProfile},
                                  {"to", DesktopProfile},
                                  {"hint", SceneUpdate},
                                  {"bin", Bytes}});
    }
    QByteArray Unpair(const QString& Manager) const { return Frame(mtUnpair, {{"mgr", Manager}}); }
    // Everything up to sending resources.
    QByteArray Handshake(const QString& DesktopProfile) const {
        return Hello() + PairRequest() + Connect(DesktopProfile);
    }

    static QByteArray Frame(TMessageType Type, std::initializer_list<std::pair<const char*, QCborValue>> Keys) {
        QCborMap map = MakeMessage(Type);
        for (const auto& [key, value] : Keys)
            map.insert(QLatin1StringView(key), value);
        return EncodeFrame(map);
    }

    // From now on a ping every KeepAliveMs, as a companion sends them, so that the desktop never takes
    // this peer for dead however long a slow machine takes over the rest of a test.
    void KeepAlive() {
        fKeepAlive.setInterval(FaultTimeouts().KeepAliveMs);
        fKeepAlive.callOnTimeout(&Socket, [this] {
            if (Socket.state() == QAbstractSocket::ConnectedState)
                Socket.write(EncodeFrame(TPing{}));
        });
        fKeepAlive.start();
    }

    bool Acknowledged(qint64 Request) const { return fAcks.value(Request, false); }
    qsizetype AckCount() const { return fAcks.size(); }
    bool Paired() const { return fPaired; }
    QString Manager() const { return fManager; }

    QTcpSocket Socket;

private:
    QTimer fKeepAlive;
    void socketReadyRead() {
        fDecoder.Append(Socket.readAll());
        QCborMap message;
        QString error;
        while (fDecoder.Next(message, error) == TFrameDecoder::frMessage) {
            const qint64 type = message.value("t"_L1).toInteger();
            if (type == mtResourceAck)
                fAcks.insert(message.value("req"_L1).toInteger(), message.value("ok"_L1).toBool());
            else if (type == mtPairResult)
                fPaired = message.value("ok"_L1).toBool();
        }
    }

    QString fManager;
    QString fProfile;
    TFrameDecoder fDecoder;
    QHash<qint64, bool> fAcks;
    bool fPaired = false;
};

// A companion built from the tethering library, as the drawing programs are. Its events run on its own
// event thread, so the test thread stays free to be the desktop's UI thread.
class TCompanion {
public:
    TCompanion() {
        SetUpLoopbackCompanion(fManager, fProfile);
        fManager.SetTimeouts(FaultTimeouts());
        fManager.WaitForListening();
    }

    // Pairs with the desktop at its known address, without discovery, and connects to its profile.
    bool PairAndConnect(TfrmMain& Desktop) {
        fDesktopManager = {Desktop.TetheringManager->Identifier(), u"TetheringManager"_s,
                           QHostAddress(QHostAddress::LocalHost), Desktop.TetheringManager->ListeningTcpPort()};
        const QString desktopProfile = Desktop.TetheringAppProfile->Identifier();
        return OffUiThread([&] {
            if (!fManager.PairManager(fDesktopManager).Succeeded)
                return false;
            for (const TTetheringProfileInfo& profile : fManager.RemoteProfiles()) {
                if (profile.ProfileIdentifier == desktopProfile)
                    fDesktopProfile = profile;
            }
            return fProfile.Connect(fDesktopProfile);
        });
    }

    bool Send(const QByteArray& Action) {
        return OffUiThread([&] {
            TMemoryStream stream(std::vector<std::uint8_t>(Action.begin(), Action.end()));
            return fProfile.SendStream(fDesktopProfile, SceneUpdate, stream);
        });
    }

    bool UnPair() {
        return OffUiThread([&] { return fManager.UnPairManager(fDesktopManager); });
    }

    QString Identifier() const { return fManager.Identifier(); }

private:
    TTetheringManager fManager;
    TTetheringAppProfile fProfile;
    TTetheringManagerInfo fDesktopManager;
    TTetheringProfileInfo fDesktopProfile;
};

} // namespace

class tst_DesktopFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfrmMain> fForm;
    std::unique_ptr<TCompanion> fCompanion;
    // What the well-behaved companion has had acknowledged, in order: stroke colours 1, 2, ...
    std::vector<std::uint64_t> fCompanionColors;

    QString DesktopProfile() const { return fForm->TetheringAppProfile->Identifier(); }
    quint16 TcpPort() const { return fForm->TetheringManager->ListeningTcpPort(); }

    // The stored actions as (kind, data), without the pens the desktop adds where one companion's
    // actions follow another's.
    std::vector<std::pair<TSceneActionType, std::uint64_t>> Stored() const {
        std::vector<std::pair<TSceneActionType, std::uint64_t>> stored;
        const TScene& scene = *fForm->Scene();
        for (std::uint32_t i = 0; i < scene.ActionCount(); ++i) {
            if ((scene.AuthorOf(i) & TSharedDrawing::PenTag) == 0)
                stored.emplace_back(scene.StoredAction(i).Action, scene.StoredAction(i).Data);
        }
        return stored;
    }

    // The stroke colours in the scene that came from the companion (below 0x10000), in order.
    std::vector<std::uint64_t> CompanionColors() const {
        std::vector<std::uint64_t> colors;
        for (const auto& [kind, data] : Stored()) {
            if (kind == saStrokeColor && data < 0x10000)
                colors.push_back(data);
        }
        return colors;
    }

    // The companion draws one more action, which must be acknowledged and stored.
    bool CompanionDraws() {
        const std::uint64_t color = fCompanionColors.size() + 1;
        if (!fCompanion->Send(ActionBytes(saStrokeColor, color)))
            return false;
        fCompanionColors.push_back(color);
        return CompanionColors() == fCompanionColors;
    }

    // Waits until the desktop is back to Before: only the companion paired, and the process's threads
    // and descriptors as they were (a little slack for Qt's own helpers), its heap within Slack bytes.
    void ExpectBackTo(const TFootprint& Before, qint64 Slack) {
        QTRY_COMPARE_WITH_TIMEOUT(fForm->TetheringManager->PairedManagers().Count(), 1, 15000);
        QCOMPARE(fForm->TetheringManager->PairedManagers()[0].ManagerIdentifier, fCompanion->Identifier());
        QTRY_VERIFY_WITH_TIMEOUT(TFootprint::Now().Threads <= Before.Threads + 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(TFootprint::Now().Descriptors <= Before.Descriptors + 2, 15000);
        // Deferred deletions and the request timers of the last connections (which end within the
        // request time) still hold a little; the heap is weighed again until they are gone.
        if (HeapComparable)
            QTRY_VERIFY2_WITH_TIMEOUT(TFootprint::Now().Heap <= Before.Heap + Slack,
                                      qPrintable(u"before: %1; now: %2"_s.arg(Before.Describe(),
                                                                             TFootprint::Now().Describe())),
                                      FaultTimeouts().RequestMs + 3000);
        qInfo().noquote() << u"before: %1; after: %2"_s.arg(Before.Describe(), TFootprint::Now().Describe());
        QVERIFY2(CompanionDraws(), "the companion is no longer served");
    }

    // A warmed-up footprint: one raw peer has come and gone, so lazily built things exist already.
    void Baseline(TFootprint& Out) {
        {
            TRawPeer warm;
            warm.Open(TcpPort());
            QVERIFY(warm.Socket.waitForConnected(3000));
            warm.Socket.write(warm.Handshake(DesktopProfile()) +
                              warm.Resource(DesktopProfile(), 2, ActionBytes(saFillColor, 0x10000)));
            QTRY_VERIFY(warm.Acknowledged(2));
        }
        QTRY_COMPARE(fForm->TetheringManager->PairedManagers().Count(), 1);
        QTest::qWait(300);
        Out = TFootprint::Now();
    }

private Q_SLOTS:
    void initTestCase() {
        // Hundreds of connections come and go: their ordinary ends are not worth a line each.
        QLoggingCategory::setFilterRules(u"zelvane.tethering.info=false"_s);
    }

    void init() {
        QVERIFY(OpenLoopbackDesktop(fForm, [](TfrmMain& Form) { Form.TetheringManager->SetTimeouts(FaultTimeouts()); }));
        fCompanion = std::make_unique<TCompanion>();
        fCompanionColors.clear();
        QVERIFY(fCompanion->PairAndConnect(*fForm));
        QVERIFY(CompanionDraws());
    }

    void cleanup() {
        fCompanion.reset();
        CloseDesktop(fForm);
    }

    // ---------------------------------------------------------------- a peer killed in the middle

    void killedMidFrameKeepsWhatWasAcknowledged_data() {
        QTest::addColumn<int>("cut");
        QTest::addColumn<bool>("huge");
        // Where the last frame ends: bytes of it that were sent, -1 for the whole frame but its last byte.
        QTest::newRow("in the length") << 2 << false;
        QTest::newRow("after the length") << 4 << false;
        QTest::newRow("in the payload") << 20 << false;
        QTest::newRow("one byte short") << -1 << false;
        QTest::newRow("1 MiB into a 16 MiB frame") << 1024 * 1024 << true;
    }
    void killedMidFrameKeepsWhatWasAcknowledged() {
        QFETCH(int, cut);
        QFETCH(bool, huge);
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        std::set<std::uint64_t> acknowledged;
        {
            TRawPeer peer;
            peer.Open(TcpPort());
            QVERIFY(peer.Socket.waitForConnected(3000));
            peer.Socket.write(peer.Handshake(DesktopProfile()));
            for (qint64 req = 2; req < 7; ++req)
                peer.Socket.write(peer.Resource(DesktopProfile(), req, ActionBytes(saStrokeColor, 0x10000 + req)));
            for (qint64 req = 2; req < 7; ++req) {
                QTRY_VERIFY(peer.Acknowledged(req));
                acknowledged.insert(0x10000 + req);
            }
            QByteArray last = peer.Resource(DesktopProfile(), 7, ActionBytes(saStrokeColor, 0x10007));
            if (huge) {
                last = QByteArray(4, '\0');
                qToBigEndian(quint32(MaxFrameSize), last.data());
                last += QByteArray(MaxFrameSize, '\xa5');
            }
            peer.Socket.write(last.left(cut < 0 ? last.size() - 1 : cut));
            while (peer.Socket.bytesToWrite() > 0 && peer.Socket.waitForBytesWritten(3000)) {
            }
            QTest::qWait(100);
            peer.Socket.abort();
        }
        // The companion is served while the desktop notices, and after.
        QVERIFY(CompanionDraws());
        ExpectBackTo(before, 512 * 1024);
        if (QTest::currentTestFailed())
            return;
        std::set<std::uint64_t> stored;
        for (const auto& [kind, data] : Stored()) {
            if (kind == saStrokeColor && data >= 0x10000)
                stored.insert(data);
        }
        QCOMPARE(stored, acknowledged);
        QCOMPARE(CompanionColors(), fCompanionColors);
    }

    // ---------------------------------------------------------------- peers that say nothing, or little

    void silentConnectionsAreDropped() {
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 50; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, TcpPort());
        }
        for (const auto& socket : silent)
            QVERIFY(socket->waitForConnected(3000) || socket->state() == QAbstractSocket::ConnectedState);
        QVERIFY(CompanionDraws());
        // Past the dead-peer time every one of them has been closed by the desktop.
        for (const auto& socket : silent)
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 10000);
        silent.clear();
        ExpectBackTo(before, 512 * 1024);
    }

    void oneByteASecond_data() {
        QTest::addColumn<bool>("paired");
        QTest::newRow("a Hello that never ends") << false;
        QTest::newRow("a resource after pairing") << true;
    }
    void oneByteASecond() {
        QFETCH(bool, paired);
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        constexpr int Peers = 10;
        std::vector<std::unique_ptr<TRawPeer>> peers;
        for (int i = 0; i < Peers; ++i) {
            peers.push_back(std::make_unique<TRawPeer>());
            peers.back()->Open(TcpPort());
        }
        for (const auto& peer : peers) {
            QVERIFY(peer->Socket.waitForConnected(3000) || peer->Socket.state() == QAbstractSocket::ConnectedState);
            if (paired)
                peer->Socket.write(peer->Handshake(DesktopProfile()));
        }
        if (paired) {
            for (const auto& peer : peers)
                QTRY_VERIFY(peer->Paired());
        }
        // Five seconds, more than twice the dead-peer time, of one byte a second from each, the companion
        // drawing meanwhile.
        const qint64 request = 2;
        constexpr int Seconds = 5;
        for (int second = 0; second < Seconds; ++second) {
            for (std::size_t i = 0; i < peers.size(); ++i) {
                TRawPeer& peer = *peers[i];
                const QByteArray frame = paired ? peer.Resource(DesktopProfile(), request,
                                                                ActionBytes(saStrokeColor, 0x20000 + i))
                                                : peer.Hello();
                if (peer.Socket.state() == QAbstractSocket::ConnectedState)
                    peer.Socket.write(frame.mid(second, 1));
            }
            QVERIFY(CompanionDraws());
            QTest::qWait(1000);
        }
        if (paired) {
            // Slow is not dead: the rest of the frame arrives, is applied and acknowledged.
            for (std::size_t i = 0; i < peers.size(); ++i) {
                TRawPeer& peer = *peers[i];
                QCOMPARE(peer.Socket.state(), QAbstractSocket::ConnectedState);
                peer.Socket.write(
                    peer.Resource(DesktopProfile(), request, ActionBytes(saStrokeColor, 0x20000 + i)).mid(Seconds));
            }
            for (const auto& peer : peers)
                QTRY_VERIFY(peer->Acknowledged(request));
            std::set<std::uint64_t> stored;
            for (const auto& [kind, data] : Stored()) {
                if (kind == saStrokeColor && data >= 0x20000)
                    stored.insert(data);
            }
            QCOMPARE(stored.size(), std::size_t(Peers));
        } else {
            // A Hello must arrive whole within the dead-peer time: trickling it does not hold the line. The
            // last byte went out a second ago, so the dead-peer timer alone would not have ended them yet.
            for (const auto& peer : peers)
                QTRY_COMPARE_WITH_TIMEOUT(peer->Socket.state(), QAbstractSocket::UnconnectedState, 500);
        }
        peers.clear();
        ExpectBackTo(before, 512 * 1024);
    }

    // ---------------------------------------------------------------- numbers

    // Two hundred peers connect at once, each pairs and draws one action: every one acknowledged and in
    // the scene, nothing else in it.
    void twoHundredConnectionsAtOnce() {
        constexpr int Peers = 200;
        // So many at once from one address is more than a desktop lets wait unpaired by default (that
        // refusal has tests of its own): this one is set for it. New budgets restart the manager, so
        // the companion pairs again.
        TTetheringBudgets budgets = fForm->TetheringManager->Budgets();
        budgets.UnpairedConnectionsPerAddress = Peers;
        budgets.UnpairedConnections = Peers;
        fForm->TetheringManager->SetBudgets(budgets);
        QVERIFY(fForm->TetheringManager->WaitForListening());
        fCompanion = std::make_unique<TCompanion>();
        QVERIFY(fCompanion->PairAndConnect(*fForm));
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        std::vector<std::unique_ptr<TRawPeer>> peers;
        for (int i = 0; i < Peers; ++i) {
            peers.push_back(std::make_unique<TRawPeer>());
            TRawPeer& peer = *peers.back();
            QObject::connect(&peer.Socket, &QTcpSocket::connected, &peer.Socket, [&peer, this, i] {
                peer.Socket.write(peer.Handshake(DesktopProfile()) +
                                  peer.Resource(DesktopProfile(), 2, ActionBytes(saStrokeColor, 0x30000 + i)));
                peer.KeepAlive();
            });
            peer.Open(TcpPort());
        }
        QVERIFY(CompanionDraws());
        for (const auto& peer : peers)
            QTRY_VERIFY_WITH_TIMEOUT(peer->Acknowledged(2), 20000);
        std::multiset<std::uint64_t> stored;
        for (const auto& [kind, data] : Stored()) {
            if (kind == saStrokeColor && data >= 0x10000)
                stored.insert(data);
        }
        std::multiset<std::uint64_t> expected;
        for (int i = 0; i < Peers; ++i)
            expected.insert(0x30000 + i);
        QCOMPARE(stored, expected);
        QCOMPARE(fForm->TetheringManager->PairedManagers().Count(), Peers + 1);
        QCOMPARE(CompanionColors(), fCompanionColors);
        for (const auto& peer : peers)
            peer->Socket.disconnectFromHost();
        peers.clear();
        // The scene holds 200 more actions than before: a heap slack that covers them, not a leak per peer.
        ExpectBackTo(before, 1024 * 1024);
    }

    // A hundred companions in turn pair, connect, draw and unpair; each unpair takes its own drawing
    // with it and leaves the companion's.
    void hundredPairCycles() {
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        const auto drawing = Stored();
        for (int cycle = 0; cycle < 100; ++cycle) {
            TCompanion visitor;
            QVERIFY2(visitor.PairAndConnect(*fForm), qPrintable(u"cycle %1"_s.arg(cycle)));
            QVERIFY(visitor.Send(ActionBytes(saStrokeColor, 0x40000 + cycle)));
            QCOMPARE(Stored().back(), std::make_pair(saStrokeColor, std::uint64_t(0x40000 + cycle)));
            QVERIFY(visitor.UnPair());
            QTRY_COMPARE(Stored(), drawing);
        }
        ExpectBackTo(before, 512 * 1024);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(CompanionColors(), fCompanionColors);
    }

    // A paired peer that sends without waiting for acknowledgements, while the desktop's window is
    // busy: the desktop takes in only a bounded part of it meanwhile, then handles all of it, in order.
    void senderThatDoesNotWaitIsHeldBack() {
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        constexpr int Count = 20000;
        const QString desktopProfile = DesktopProfile();
        const quint16 port = TcpPort();
        std::atomic<bool> written{false};
        auto acks = std::async(std::launch::async, [&] {
            TRawPeer peer;
            peer.Open(port);
            if (!peer.Socket.waitForConnected(3000))
                return qsizetype(-1);
            // Written as fast as the network takes it, never more than 64 KiB ahead of it, so that what
            // the process holds meanwhile is the desktop's.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            peer.Socket.write(peer.Handshake(desktopProfile));
            for (int i = 0; i < Count; ++i) {
                peer.Socket.write(peer.Resource(desktopProfile, 2 + i, ActionBytes(saStrokeColor, 0x50000 + i)));
                while (peer.Socket.bytesToWrite() > 64 * 1024 && std::chrono::steady_clock::now() < deadline)
                    peer.Socket.waitForBytesWritten(100);
            }
            while (peer.Socket.bytesToWrite() > 0 && std::chrono::steady_clock::now() < deadline)
                peer.Socket.waitForBytesWritten(100);
            written = true;
            while (peer.AckCount() < Count && std::chrono::steady_clock::now() < deadline)
                peer.Socket.waitForReadyRead(100);
            for (int i = 0; i < Count; ++i) {
                if (!peer.Acknowledged(2 + i))
                    return qsizetype(i);
            }
            return peer.AckCount();
        });
        // The window handles nothing for two seconds; meanwhile the desktop reads what it has room for.
        std::this_thread::sleep_for(2s);
        const TFootprint busy = TFootprint::Now();
        qInfo().noquote() << u"while the window was busy: %1 (before: %2), all written: %3"_s.arg(
            busy.Describe(), before.Describe(), written ? u"yes"_s : u"no"_s);
        if (HeapComparable)
            QVERIFY2(busy.Heap < before.Heap + 4 * 1024 * 1024, qPrintable(busy.Describe()));
        QElapsedTimer handling;
        handling.start();
        while (acks.wait_for(0s) != std::future_status::ready)
            QTest::qWait(10);
        QCOMPARE(acks.get(), qsizetype(Count));
        qInfo("%d resources handled and acknowledged in %lld ms", Count, handling.elapsed());
        std::vector<std::uint64_t> stored;
        for (const auto& [kind, data] : Stored()) {
            if (kind == saStrokeColor && data >= 0x50000)
                stored.push_back(data);
        }
        QCOMPARE(stored.size(), std::size_t(Count));
        for (int i = 0; i < Count; ++i)
            QCOMPARE(stored[i], std::uint64_t(0x50000 + i));
        QCOMPARE(CompanionColors(), fCompanionColors);
        // The scene holds 20000 more actions, a few MiB; a queue of them all would be several times that.
        ExpectBackTo(before, 6 * 1024 * 1024);
    }

    // A paired peer that asks and asks (each request answered with the desktop's profile list, twenty
    // times its size) and never reads an answer: the desktop stops reading it once answers pile up, and
    // closes it when it has taken nothing for the dead-peer time. It is a plain socket with a small
    // receive buffer, so that the only queue that can grow is the desktop's.
    void peerThatNeverReads() {
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        TRawPeer speech;
        const QByteArray handshake = speech.Hello() + speech.PairRequest();
        QByteArray requests = TRawPeer::Frame(mtProfilesRequest, {}).repeated(64 * 1024);
        const quint16 port = TcpPort();
        struct TOutcome {
            qint64 Written = 0;
            bool ClosedByDesktop = false;
        };
        auto asking = std::async(std::launch::async, [&] {
            TOutcome outcome;
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            const timeval wait{0, 100 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            sockaddr_in desktop{};
            desktop.sin_family = AF_INET;
            desktop.sin_port = htons(port);
            desktop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&desktop), sizeof desktop) != 0) {
                ::close(fd);
                return outcome;
            }
            ::send(fd, handshake.constData(), size_t(handshake.size()), MSG_NOSIGNAL);
            // At most 32 MiB of requests, or 15 s: without a bound on its side, the desktop would
            // take them all in and queue twenty times as much in answers.
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            qsizetype at = 0;
            while (outcome.Written < 32 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
                const ssize_t sent = ::send(fd, requests.constData() + at, size_t(requests.size() - at), MSG_NOSIGNAL);
                if (sent > 0) {
                    outcome.Written += sent;
                    at = (at + sent) % requests.size();
                } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    outcome.ClosedByDesktop = true;
                    break;
                }
            }
            ::close(fd);
            return outcome;
        });
        TFootprint peak = before;
        while (asking.wait_for(0s) != std::future_status::ready) {
            QTest::qWait(50);
            const TFootprint now = TFootprint::Now();
            if (now.Heap > peak.Heap)
                peak = now;
        }
        const TOutcome outcome = asking.get();
        // The peer's 512 KiB of requests are the test's, not the desktop's.
        requests.clear();
        requests.squeeze();
        qInfo().noquote() << u"the peer wrote %1 KiB of requests; the desktop's heap peaked at %2 (before: %3)"_s.arg(
            outcome.Written / 1024).arg(peak.Describe(), before.Describe());
        QVERIFY2(outcome.ClosedByDesktop, "the desktop still holds a peer that reads nothing");
        if (HeapComparable)
            QVERIFY2(peak.Heap < before.Heap + 12 * 1024 * 1024, qPrintable(peak.Describe()));
        QVERIFY(CompanionDraws());
        ExpectBackTo(before, 512 * 1024);
    }

    // ---------------------------------------------------------------- the discovery port

    // Several sources flood the discovery port with valid and invalid probes while a companion looks
    // for the desktop: it is found, however many flood, no answer is larger than its probe, fewer bytes go out than come in,
    // and nothing grows.
    void probeFloodIsNoAmplifier_data() {
        QTest::addColumn<int>("sourceCount");
        QTest::newRow("6 sources") << 6;
        // Each flood round alone asks for more answers than the repeated ones in all: a seeker that
        // had to share that budget would find it spent whenever it asks.
        QTest::newRow("32 sources") << 32;
    }
    void probeFloodIsNoAmplifier() {
        QFETCH(int, sourceCount);
        TFootprint before;
        Baseline(before);
        if (QTest::currentTestFailed())
            return;
        const quint16 port = fForm->TetheringManager->ListeningDiscoveryPort();
        std::vector<std::unique_ptr<QUdpSocket>> sources;
        for (int i = 0; i < sourceCount; ++i) {
            sources.push_back(std::make_unique<QUdpSocket>());
            QVERIFY(sources.back()->bind(QHostAddress(u"127.0.0.%1"_s.arg(i + 2)), 0));
        }
        const QByteArray good = EncodeProbe(TProbe{1, {}, {}});
        QByteArray wrongMagic = good;
        wrongMagic[0] = 'X';
        const QList<QByteArray> invalid = {
            good.left(100),
            good + QByteArray(1000, '\0'),
            wrongMagic,
            QByteArray("ZLVD") + QByteArray(400, '\xff'),
            QByteArray(1200, '\0'),
            TRawPeer::Frame(mtUnpair, {}) + QByteArray(300, '\0'),
        };
        std::map<quint64, qsizetype> probeSizes;
        qint64 bytesIn = 0;
        qint64 bytesOut = 0;
        qint64 answers = 0;
        quint64 nextProbe = 100;
        auto flood = [&] {
            for (const auto& source : sources) {
                for (int k = 0; k < 10; ++k) {
                    QByteArray datagram;
                    if (k % 2 == 0) {
                        // Valid probes of every size, some asking for a group the desktop is not in.
                        const quint64 id = nextProbe++;
                        TProbe probe{id, k % 4 == 0 ? QStringList{} : QStringList{u"Other"_s}, {}};
                        datagram = EncodeProbe(probe);
                        probeSizes[id] = datagram.size();
                    } else {
                        datagram = invalid[(k / 2) % invalid.size()];
                    }
                    bytesIn += source->writeDatagram(datagram, QHostAddress::LocalHost, port);
                }
            }
        };
        auto collect = [&] {
            for (const auto& source : sources) {
                while (source->hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = source->receiveDatagram();
                    bytesOut += datagram.data().size();
                    ++answers;
                    const std::optional<TProbeReply> reply = DecodeReply(datagram.data());
                    QVERIFY(reply.has_value());
                    QVERIFY(probeSizes.count(reply->ProbeIdentifier));
                    QVERIFY(datagram.data().size() <= probeSizes[reply->ProbeIdentifier]);
                }
            }
        };
        // A companion looks for the desktop while the flood goes on.
        auto seeker = std::make_unique<TTetheringManager>();
        seeker->SetListenAddress(QHostAddress::LocalHost);
        seeker->SetDiscoveryPort(0);
        seeker->SetDiscoverable(false);
        QVERIFY(seeker->WaitForListening());
        TTetheringDiscoveryOptions options;
        options.TimeoutMs = 1500;
        options.UseBroadcast = false;
        options.UseMulticast = false;
        options.Targets.append({QHostAddress(QHostAddress::LocalHost), port});
        std::future<qsizetype> found;
        // Bounded: 30 rounds of 10 datagrams per source, about three seconds. The seeker starts once
        // the flood is under way.
        QElapsedTimer floodTime;
        floodTime.start();
        for (int round = 0; round < 30; ++round) {
            flood();
            if (round == 3)
                found = std::async(std::launch::async, [&] { return seeker->DiscoverManagers(options).Count(); });
            QTest::qWait(100);
            collect();
        }
        while (found.wait_for(0s) != std::future_status::ready)
            QTest::qWait(10);
        QCOMPARE(found.get(), 1);
        QTest::qWait(200);
        collect();
        qInfo("flood: %lld bytes in, %lld bytes out in %lld answers", bytesIn, bytesOut, answers);
        QVERIFY(answers > 0);
        QVERIFY2(bytesOut <= bytesIn, qPrintable(u"%1 bytes out for %2 in"_s.arg(bytesOut).arg(bytesIn)));
        // At most eight answers a second per source; the flood straddles one more one-second window.
        const qint64 windows = floodTime.elapsed() / 1000 + 2;
        QVERIFY2(answers <= qint64(sources.size()) * 8 * windows,
                 qPrintable(u"%1 answers in %2 windows"_s.arg(answers).arg(windows)));
        sources.clear();
        seeker.reset();
        ExpectBackTo(before, 512 * 1024);
    }

    // ---------------------------------------------------------------- forged unpairs

    void forgedUnpairChangesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("datagram naming the companion") << u"datagram"_s;
        QTest::newRow("frame as a datagram") << u"frame datagram"_s;
        QTest::newRow("unpaired connection naming the companion") << u"unpaired"_s;
        QTest::newRow("Hello as the companion, then Unpair") << u"impostor"_s;
    }
    void forgedUnpairChangesNothing() {
        QFETCH(QString, how);
        QVERIFY(CompanionDraws());
        const auto drawing = Stored();
        const QString companion = fCompanion->Identifier();
        TRawPeer forger;
        if (how.contains(u"datagram"_s)) {
            QUdpSocket udp;
            QVERIFY(udp.bind(QHostAddress::LocalHost, 0));
            const QCborMap unpair{{u"t"_s, int(mtUnpair)}, {u"v"_s, Version}, {u"mgr"_s, companion}};
            QByteArray datagram = how == u"datagram"_s ? QByteArray("ZLVD") + QCborValue(unpair).toCbor()
                                                       : forger.Unpair(companion);
            datagram.append(QByteArray(qMax<qsizetype>(0, MinProbeSize - datagram.size()), '\0'));
            for (int i = 0; i < 5; ++i)
                udp.writeDatagram(datagram, QHostAddress::LocalHost, fForm->TetheringManager->ListeningDiscoveryPort());
            QTest::qWait(300);
            QVERIFY(!udp.hasPendingDatagrams());
        } else {
            forger.Open(TcpPort());
            QVERIFY(forger.Socket.waitForConnected(3000));
            forger.Socket.write((how == u"impostor"_s ? forger.Hello(companion) : forger.Hello()) +
                                forger.Unpair(companion));
            QTest::qWait(300);
        }
        QCOMPARE(Stored(), drawing);
        QCOMPARE(fForm->TetheringManager->PairedManagers().Count(), 1);
        QCOMPARE(fForm->TetheringManager->PairedManagers()[0].ManagerIdentifier, companion);
        QVERIFY(CompanionDraws());
    }
};

QTEST_MAIN(tst_DesktopFaults)
#include "tst_DesktopFaults.moc"
