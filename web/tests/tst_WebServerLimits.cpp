// What strangers on the network can hold of the drawing page's server: its shared places go to the
// newcomer at the cost of the member idle longest, and every buffer has a bound. Real sockets on
// loopback, with source addresses of 127.0.0.0/8 standing for other machines; time the server goes by
// comes from a clock the test moves.
#include "tethering/TetheringClock.h"
#include "web/WebCompanionServer.h"
#include "web/WebProtocol.h"
#include "web/tests/ClientFrames.h"

#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The server's frames in what a raw client got after the 101, as (opcode, payload).
QList<QPair<int, QByteArray>> ServerFrames(const QByteArray& Answer) {
    QList<QPair<int, QByteArray>> frames;
    qsizetype at = Answer.indexOf("\r\n\r\n");
    if (at < 0)
        return frames;
    at += 4;
    while (at + 2 <= Answer.size()) {
        const int opcode = quint8(Answer[at]) & 0x0F;
        qsizetype length = quint8(Answer[at + 1]) & 0x7F;
        qsizetype header = 2;
        if (length == 126) {
            length = (qsizetype(quint8(Answer[at + 2])) << 8) | quint8(Answer[at + 3]);
            header = 4;
        }
        if (at + header + length > Answer.size())
            break;
        frames.append({opcode, Answer.mid(at + header, length)});
        at += header + length;
    }
    return frames;
}

} // namespace

class tst_WebServerLimits : public QObject {
    Q_OBJECT

private:
    TManualClock fClock;
    std::unique_ptr<TWebCompanionServer> fServer;
    std::vector<std::unique_ptr<QTcpSocket>> fRaw;
    // The room's size for OnAdmit (0: no room is asked).
    int fRoom = 0;
    std::vector<std::string> fInRoom;

    void Start(TWebServerLimits Limits) {
        fRaw.clear();
        fInRoom.clear();
        fServer = std::make_unique<TWebCompanionServer>(nullptr, &fClock, Limits);
        QString error;
        QVERIFY2(fServer->Listen(QHostAddress::Any, 0, error), qPrintable(error));
        fServer->OnAdmit = [this](const std::string& Sender) -> std::optional<TWebRefused> {
            if (fRoom > 0 && int(fInRoom.size()) >= fRoom)
                return TWebRefused{wrRoomFull, u"This desktop is full"_s};
            fInRoom.push_back(Sender);
            return std::nullopt;
        };
        fServer->OnPageGone = [this](const std::string& Sender) { std::erase(fInRoom, Sender); };
    }

    QByteArray Head(const QByteArray& Path, const QByteArray& Extra = {}) const {
        return "GET /" + fServer->Token() + Path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(fServer->Port()) +
               "\r\n" + Extra + "\r\n";
    }

    // A raw connection from From; unless the pool is full (a place changes hands then), counted by
    // the server before this returns, so that the order the server saw is the order of the calls.
    QTcpSocket* Connect(const QString& From, bool PoolFull = false) {
        const int before = fServer->HeldConnections();
        auto socket = std::make_unique<QTcpSocket>();
        if (!socket->bind(QHostAddress(From)))
            return nullptr;
        socket->connectToHost(QHostAddress(u"127.0.0.1"_s), fServer->Port());
        if (!socket->waitForConnected(10000))
            return nullptr;
        if (!PoolFull && !QTest::qWaitFor([&] { return fServer->HeldConnections() > before || socket->state() != QAbstractSocket::ConnectedState; }, 10000))
            return nullptr;
        fRaw.push_back(std::move(socket));
        return fRaw.back().get();
    }

    // Everything a raw client got until the server closed its connection.
    static QByteArray AnswerOf(QTcpSocket& Socket) {
        (void)QTest::qWaitFor([&] { return Socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
        return Socket.readAll();
    }

    static int Status(const QByteArray& Answer) {
        return Answer.startsWith("HTTP/1.1 ") ? Answer.mid(9, 3).toInt() : 0;
    }

    // A welcomed page (no access code): its socket, or null.
    std::unique_ptr<QWebSocket> Page(char Fill) {
        auto page = std::make_unique<QWebSocket>(u"http://127.0.0.1:%1"_s.arg(fServer->Port()));
        auto welcomed = std::make_shared<bool>(false);
        connect(page.get(), &QWebSocket::binaryMessageReceived, page.get(),
                [welcomed](const QByteArray& Bytes) { *welcomed = *welcomed || WebProtocol::DecodeDesktopMessage(Bytes).Type == wtWelcome; });
        page->open(QUrl(u"ws://127.0.0.1:%1/%2/ws"_s.arg(fServer->Port()).arg(QString::fromLatin1(fServer->Token()))));
        if (!QTest::qWaitFor([&] { return page->state() == QAbstractSocket::ConnectedState; }, 10000))
            return nullptr;
        TWebHello hello;
        hello.PageId = QByteArray(WebProtocol::PageIdBytes, Fill);
        page->sendBinaryMessage(WebProtocol::EncodeHello(hello));
        if (!QTest::qWaitFor([&] { return *welcomed || page->state() != QAbstractSocket::ConnectedState; }, 10000) || !*welcomed)
            return nullptr;
        return page;
    }

    static void Draw(QWebSocket& Page, std::uint32_t Seq) {
        Page.sendBinaryMessage(WebProtocol::EncodeAction(
            {Seq, wkSceneUpdate, AppProtocol::EncodeSceneAction(MakeSceneAction(saFreehand, 0, {{0.1f, 0.1f}, {0.2f, 0.2f}}))}));
    }

private Q_SLOTS:
    // Connections that have not sent their head: with the pool full, or the newcomer's address at its
    // share, the member idle longest gives way, from the address that holds the most; the newcomer is
    // served.
    void waitingHeadsGiveWayToANewcomer_data() {
        QTest::addColumn<QStringList>("idle");
        QTest::addColumn<QString>("newcomer");
        QTest::addColumn<int>("givesWay"); // index into idle, -1: nobody
        QTest::addColumn<bool>("old");     // the idle ones are older than the grace
        QTest::newRow("pool full, all alike") << QStringList{u"127.0.0.2"_s, u"127.0.0.3"_s, u"127.0.0.4"_s, u"127.0.0.5"_s}
                                              << u"127.0.0.9"_s << 0 << true;
        QTest::newRow("pool full, one address holds two")
            << QStringList{u"127.0.0.2"_s, u"127.0.0.3"_s, u"127.0.0.3"_s, u"127.0.0.4"_s} << u"127.0.0.9"_s << 1 << true;
        QTest::newRow("newcomer's address at its share") << QStringList{u"127.0.0.2"_s, u"127.0.0.3"_s, u"127.0.0.3"_s}
                                                         << u"127.0.0.3"_s << 1 << true;
        QTest::newRow("room left") << QStringList{u"127.0.0.2"_s, u"127.0.0.3"_s} << u"127.0.0.9"_s << -1 << true;
        // Pages opened together behind one address all get in: nobody young gives way.
        QTest::newRow("a burst from one address") << QStringList{u"127.0.0.3"_s, u"127.0.0.3"_s, u"127.0.0.3"_s, u"127.0.0.3"_s}
                                                  << u"127.0.0.3"_s << -1 << false;
    }
    void waitingHeadsGiveWayToANewcomer() {
        QFETCH(QStringList, idle);
        QFETCH(QString, newcomer);
        QFETCH(int, givesWay);
        QFETCH(bool, old);
        TWebServerLimits limits;
        limits.MaxWaitingHeads = 4;
        limits.MaxWaitingHeadsPerAddress = 2;
        // The head's own deadline runs on the real clock: out of the way of a slow machine here.
        limits.HeadTimeoutMs = 600'000;
        Start(limits);
        std::vector<QTcpSocket*> held;
        for (const QString& from : idle) {
            fClock.Advance(old ? 100 : 0);
            QTcpSocket* socket = Connect(from);
            QVERIFY(socket);
            socket->write("GET /"); // a head begun and never finished
            held.push_back(socket);
        }
        // Connections younger than a second are spared: these are old enough to give way.
        if (old)
            fClock.Advance(limits.HeadGraceMs);
        QTcpSocket* socket = Connect(newcomer, true);
        QVERIFY(socket);
        socket->write(Head("/page.css"));
        QCOMPARE(Status(AnswerOf(*socket)), 200);
        for (int i = 0; i < int(held.size()); ++i) {
            if (i == givesWay)
                QTRY_COMPARE(held[i]->state(), QAbstractSocket::UnconnectedState);
            else
                QCOMPARE(held[i]->state(), QAbstractSocket::ConnectedState);
        }
    }

    // Page sockets: past the pool, the page whose last Action is oldest gives way (a page that only
    // watches counts as idle from its start); past its address's share, its own idlest one.
    void pageSocketsGiveWayToANewcomer_data() {
        QTest::addColumn<int>("maxPages");
        QTest::addColumn<int>("perAddress");
        QTest::newRow("pool full") << 3 << 3;
        QTest::newRow("address at its share") << 8 << 3;
    }
    void pageSocketsGiveWayToANewcomer() {
        QFETCH(int, maxPages);
        QFETCH(int, perAddress);
        TWebServerLimits limits;
        limits.MaxPages = maxPages;
        limits.MaxPagesPerAddress = perAddress;
        Start(limits);
        std::vector<std::unique_ptr<QWebSocket>> pages;
        for (char fill : {'a', 'b', 'c'}) {
            fClock.Advance(1000);
            pages.push_back(Page(fill));
            QVERIFY(pages.back());
        }
        // a and c draw; b, the middle one, has drawn nothing since its start.
        fClock.Advance(1000);
        Draw(*pages[0], 1);
        Draw(*pages[2], 1);
        QTest::qWait(100);
        const auto newcomer = Page('d');
        QVERIFY(newcomer);
        QTRY_COMPARE(pages[1]->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(int(pages[1]->closeCode()), int(QWebSocketProtocol::CloseCodePolicyViolated));
        QCOMPARE(pages[0]->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(pages[2]->state(), QAbstractSocket::ConnectedState);
    }

    // A full room: the page that has drawn nothing for IdleGivesWayMs gives its place to a newcomer;
    // while everyone drew lately, the newcomer is the one told the room is full.
    void fullRoomGivesAnIdlePlace_data() {
        QTest::addColumn<qint64>("idleMs");
        QTest::addColumn<bool>("newcomerIn");
        QTest::newRow("idle long enough") << qint64(30'000) << true;
        QTest::newRow("everyone drew lately") << qint64(29'000) << false;
    }
    void fullRoomGivesAnIdlePlace() {
        QFETCH(qint64, idleMs);
        QFETCH(bool, newcomerIn);
        TWebServerLimits limits;
        limits.IdleGivesWayMs = 30'000;
        Start(limits);
        fRoom = 2;
        const auto watcher = Page('w');
        const auto drawer = Page('x');
        QVERIFY(watcher && drawer);
        fClock.Advance(idleMs);
        Draw(*drawer, 1);
        QTest::qWait(100);
        const auto newcomer = Page('n');
        QCOMPARE(bool(newcomer), newcomerIn);
        QCOMPARE(watcher->state() == QAbstractSocket::ConnectedState, !newcomerIn);
        QCOMPARE(drawer->state(), QAbstractSocket::ConnectedState);
        fRoom = 0;
    }

    // Each bound on what a client can make the server hold or do.
    void everyBufferHasABound_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("answers");
        QTest::newRow("a body") << QByteArray("POST /T/ HTTP/1.1\r\nHost: H\r\nContent-Length: 100000\r\n\r\n") << 413 << 1;
        QTest::newRow("a chunked body") << QByteArray("GET /T/ HTTP/1.1\r\nHost: H\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n")
                                        << 413 << 1;
        QTest::newRow("pipelined requests: one answer") << QByteArray("GET /T/page.css HTTP/1.1\r\nHost: H\r\n\r\n"
                                                                      "GET /T/page.js HTTP/1.1\r\nHost: H\r\n\r\n")
                                                        << 200 << 1;
        QTest::newRow("bare line feeds: at once") << QByteArray("GET /T/ HTTP/1.1\nHost: H\n\n") << 400 << 1;
        QTest::newRow("another site's name") << QByteArray("GET /T/ HTTP/1.1\r\nHost: evil.example\r\n\r\n") << 421 << 1;
        QTest::newRow("no host") << QByteArray("GET /T/ HTTP/1.1\r\n\r\n") << 400 << 1;
        QTest::newRow("two hosts") << QByteArray("GET /T/ HTTP/1.1\r\nHost: H\r\nHost: H\r\n\r\n") << 400 << 1;
        QTest::newRow("own name") << QByteArray("GET /T/ HTTP/1.1\r\nHost: localhost\r\n\r\n") << 200 << 1;
        QTest::newRow("no token, another name") << QByteArray("GET /x/ HTTP/1.1\r\nHost: evil.example\r\n\r\n") << 403 << 1;
    }
    void everyBufferHasABound() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(int, answers);
        Start(TWebServerLimits{});
        request.replace("/T/", "/" + fServer->Token() + "/");
        request.replace("Host: H", "Host: 127.0.0.1:" + QByteArray::number(fServer->Port()));
        QTcpSocket* socket = Connect(u"127.0.0.2"_s);
        QVERIFY(socket);
        socket->write(request);
        const QByteArray answer = AnswerOf(*socket);
        QCOMPARE(Status(answer), status);
        QCOMPARE(int(answer.count("HTTP/1.1 ")), answers);
        QVERIFY(answer.contains("Connection: close"));
    }

    // Refusals reach the log once per address and interval, whatever a peer floods, and what a peer
    // sent reaches it without its control characters.
    void refusalsAreLoggedOnceCleaned() {
        Start(TWebServerLimits{});
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& Context, const QString& Text) {
            if (QByteArrayView(Context.category) == "zelvane.web")
                lines.append(Text);
        });
        const QByteArray origin = "Origin: http://evil\x1b]0;pwned\x07.example\r\n";
        for (int i = 0; i < 20; ++i) {
            QTcpSocket* socket = Connect(u"127.0.0.2"_s);
            QVERIFY(socket);
            socket->write(Head("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + origin));
            QCOMPARE(Status(AnswerOf(*socket)), 403);
        }
        fClock.Advance(10'000);
        QTcpSocket* socket = Connect(u"127.0.0.2"_s);
        QVERIFY(socket);
        socket->write(Head("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + origin));
        QCOMPARE(Status(AnswerOf(*socket)), 403);
        qInstallMessageHandler(previous);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[1].contains(u"19 more"_s), qPrintable(lines[1]));
        for (const QString& line : lines)
            QVERIFY2(!line.contains(QChar(0x1b)) && !line.contains(QChar(0x07)), qPrintable(line));
    }

    // A head dripped a byte at a time is read as it comes and answered once whole.
    void drippedHeadIsAnswered() {
        Start(TWebServerLimits{});
        QTcpSocket* socket = Connect(u"127.0.0.2"_s);
        QVERIFY(socket);
        for (const char c : Head("/page.css")) {
            socket->write(&c, 1);
            socket->flush();
            QTest::qWait(1);
        }
        QCOMPARE(Status(AnswerOf(*socket)), 200);
    }

    // A raw WebSocket client from 127.0.0.2 whose upgrade was answered 101, or null.
    QTcpSocket* RawPage() {
        QTcpSocket* socket = Connect(u"127.0.0.2"_s);
        if (!socket)
            return nullptr;
        socket->write(Head("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" +
                                      QByteArray::number(fServer->Port()) + "\r\n"));
        if (!QTest::qWaitFor([&] { return socket->peek(64 * 1024).contains("\r\n\r\n"); }, 10000) ||
            !socket->peek(64 * 1024).startsWith("HTTP/1.1 101 "))
            return nullptr;
        return socket;
    }

    // What a client's frames make the server do: the protocol's faults close the socket with their
    // code, however early; pings are answered, and counted among the messages a page may send.
    void framesOnTheWire_data() {
        QTest::addColumn<QByteArray>("frames");
        QTest::addColumn<int>("closeCode"); // 0: the socket stays open
        QTest::addColumn<int>("pongs");
        // A Hello, which a server that let the frame through would welcome.
        TWebHello hello;
        hello.PageId = QByteArray(WebProtocol::PageIdBytes, 'h');
        const QByteArray welcomed = WebProtocol::EncodeHello(hello);
        QTest::newRow("unmasked") << ClientFrame(0x82, welcomed, false) << 1002 << 0;
        QTest::newRow("unmasked ping") << ClientFrame(0x89, "abc", false) << 1002 << 0;
        QTest::newRow("reserved bit") << ClientFrame(0xC2, welcomed) << 1002 << 0;
        QTest::newRow("text") << ClientFrame(0x81, welcomed) << 1002 << 0;
        QTest::newRow("fragmented ping") << ClientFrame(0x09, "p") << 1002 << 0;
        QTest::newRow("past the message limit, header alone")
            << ClientFrame(0x82, {}, true, 0x7fffffff) << 1009 << 0;
        QTest::newRow("close") << ClientFrame(0x88, QByteArray("\x03\xe9", 2)) << 1001 << 0;
        QByteArray pings;
        for (int i = 0; i < 1001; ++i)
            pings += MaskedFrame(0x9, "p");
        QTest::newRow("pings past the burst") << pings << 1008 << 1000;
        QTest::newRow("ping") << MaskedFrame(0x9, "hello") << 0 << 1;
    }
    void framesOnTheWire() {
        QFETCH(QByteArray, frames);
        QFETCH(int, closeCode);
        QFETCH(int, pongs);
        TWebServerLimits limits;
        limits.CloseMs = 200;
        Start(limits);
        QTcpSocket* socket = RawPage();
        QVERIFY(socket);
        socket->write(frames);
        QByteArray answer;
        if (closeCode == 0) {
            QTRY_VERIFY_WITH_TIMEOUT(ServerFrames(socket->peek(1 << 20)).size() >= pongs, 10000);
            answer = socket->readAll();
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        } else {
            answer = AnswerOf(*socket);
        }
        const QList<QPair<int, QByteArray>> got = ServerFrames(answer);
        QVERIFY2(std::none_of(got.begin(), got.end(), [](const auto& Frame) { return Frame.first == 0x2; }),
                 "a page message was answered");
        QCOMPARE(int(std::count_if(got.begin(), got.end(), [](const auto& Frame) { return Frame.first == 0xA; })), pongs);
        if (pongs == 1 && closeCode == 0)
            QCOMPARE(got.first().second, QByteArray("hello"));
        const auto close = std::find_if(got.begin(), got.end(), [](const auto& Frame) { return Frame.first == 0x8; });
        if (closeCode == 0) {
            QVERIFY(close == got.end());
        } else {
            QVERIFY2(close != got.end(), answer.toHex().left(200).constData());
            QVERIFY(close->second.size() >= 2);
            QCOMPARE((quint8(close->second[0]) << 8) | quint8(close->second[1]), closeCode);
        }
    }

    // A peer that goes on sending after the desktop closed its socket, instead of answering the close,
    // is not read for long: its connection ends long before the closing handshake's time is up.
    void sendingOnAfterTheCloseIsNotRead() {
        TWebServerLimits limits;
        limits.CloseMs = 600'000;
        Start(limits);
        QTcpSocket* socket = RawPage();
        QVERIFY(socket);
        QByteArray pings;
        for (int i = 0; i < 20'000; ++i) // 2.6 MB: the 1,001st closes the socket
            pings += MaskedFrame(0x9, QByteArray(125, 'p'));
        socket->write(pings);
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 20000);
    }

    // A peer that sends pings and reads nothing is cut once the pongs waiting for it pass the bound,
    // before Hello as after (the message rate is out of the way here: it would end the flood first).
    void pingsWithoutReadingAreCut() {
        TWebServerLimits limits;
        limits.MaxUnsentBytes = 64 * 1024;
        limits.Burst = 1 << 30;
        limits.PerSecond = 1 << 30;
        Start(limits);
        QTcpSocket* socket = Connect(u"127.0.0.2"_s);
        QVERIFY(socket);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        socket->write(Head("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" +
                                      QByteArray::number(fServer->Port()) + "\r\n"));
        const QByteArray ping = MaskedFrame(0x9, QByteArray(125, 'p'));
        QByteArray burst;
        for (int i = 0; i < 512; ++i)
            burst += ping;
        // Up to 512 MiB of pongs: far past what the kernel buffers between the two ends.
        for (int round = 0; round < 8192 && socket->state() == QAbstractSocket::ConnectedState; ++round) {
            socket->write(burst);
            socket->waitForBytesWritten(100);
            QTest::qWait(0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 10000);
    }

    // A page socket the server closes but whose peer never answers the close is cut within CloseMs,
    // and holds no page place meanwhile.
    void unansweredCloseIsCut() {
        TWebServerLimits limits;
        limits.CloseMs = 200;
        limits.MaxPages = 1;
        Start(limits);
        QTcpSocket* socket = Connect(u"127.0.0.2"_s);
        QVERIFY(socket);
        socket->write(Head("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" +
                                      QByteArray::number(fServer->Port()) + "\r\n"));
        QTRY_VERIFY(socket->bytesAvailable() > 0); // the 101
        socket->write(MaskedFrame(0x1, "text")); // a text message: the server closes the socket
        // Its place is free at once: a page gets in while the closed one still lingers.
        const auto page = Page('p');
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 10000);
    }
};

QTEST_MAIN(tst_WebServerLimits)
#include "tst_WebServerLimits.moc"
