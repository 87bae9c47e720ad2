// The drawing page's server on loopback: which requests and upgrades get through, what a page's
// messages do, and that a bad page loses only its own socket.
#include "tethering/TetheringClock.h"
#include "tethering/TetheringGuesses.h"
#include "web/WebCompanionServer.h"
#include "web/WebRequest.h"
#include "web/WebToken.h"

#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace {

// A browser tab as far as the server can tell: a WebSocket with an origin, and what came back. Given
// an access code, it proves it as the page does when the desktop challenges it, and seals what it
// sends from then on; what the tests look at starts after the exchange.
class TTestPage {
public:
    // Each binary message goes through fPairing.Read before anything is decided. A Challenge is
    // answered if the page has a code, and a Proof is answered with the confirmation; neither
    // reaches Received, so Received[0] is the Welcome or the refusal. Without a code the Challenge
    // itself is kept, and accessCode looks for it there.
    explicit TTestPage(const QString& Origin, const QString& Code = {}) : fSocket(Origin), fCode(Code) {
        QObject::connect(&fSocket, &QWebSocket::binaryMessageReceived, &fSocket, [this](const QByteArray& Bytes) {
            Transcript.append(Bytes);
            const TWebMessage message = fPairing.Read(Bytes);
            if (message.Type == wtChallenge && !fCode.isEmpty()) {
                SendRaw(fPairing.Answer(fCode, fId, message.Challenge));
                return;
            }
            if (message.Type == wtProof) {
                SendRaw(fPairing.Confirm(message.Proof));
                return;
            }
            Received.append(message);
        });
        QObject::connect(&fSocket, &QWebSocket::textMessageReceived, &fSocket,
                         [this](const QString&) { ++TextReceived; });
    }

    // Whether the socket opened; false as soon as the handshake is refused.
    bool Open(const QUrl& Url) {
        bool failed = false;
        // Watching the state lets a refused handshake end the wait at once instead of after the
        // ten seconds.
        const QMetaObject::Connection refused = QObject::connect(
            &fSocket, &QWebSocket::stateChanged, &fSocket,
            [&failed](QAbstractSocket::SocketState State) { failed = failed || State == QAbstractSocket::UnconnectedState; });
        fSocket.open(Url);
        const bool opened = QTest::qWaitFor(
            [&] { return failed || fSocket.state() == QAbstractSocket::ConnectedState; }, 10000);
        // The handler refers to the local variable failed, so it must be gone before Open returns:
        // the socket also becomes unconnected later, when it closes.
        QObject::disconnect(refused);
        return opened && !failed;
    }
    void Hello(const QByteArray& Id, std::uint8_t Features = 0, const QString& Name = {}) {
        // The id is kept because the Challenge arrives later, and the answer to it needs the id
        // this Hello gave.
        fId = Id;
        SendRaw(WebProtocol::EncodeHello({WebProtocol::Version, Id, fPairing.Nonce(), Features, Name}));
    }
    // Sealed once the code is proved, as a page sends everything after its confirmation.
    void Send(const QByteArray& Bytes) { SendRaw(fPairing.Seal(Bytes)); }
    // Sent messages are noted here and received ones in the constructor's handler, both in one
    // list, so Transcript keeps the order of the exchange.
    void SendRaw(const QByteArray& Bytes) {
        Transcript.append(Bytes);
        fSocket.sendBinaryMessage(Bytes);
    }
    bool Sealed() const { return fPairing.IsSealed(); }
    // The next message as the page would send it, not sent.
    QByteArray Seal(const QByteArray& Bytes) { return fPairing.Seal(Bytes); }
    void SendText(const QString& Text) { fSocket.sendTextMessage(Text); }
    // Count is the total in Received since the page was made, not the number of new messages.
    // After two actions on a welcomed page it is 3: the Welcome and two Acks. More may have
    // arrived by the time it returns.
    bool WaitFor(qsizetype Count) {
        return QTest::qWaitFor([&] { return Received.size() >= Count; }, 10000);
    }
    bool WaitClosed() {
        return QTest::qWaitFor([this] { return fSocket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    }
    bool Connected() const { return fSocket.state() == QAbstractSocket::ConnectedState; }
    // Means something only once the socket has closed, so the tests call WaitClosed first.
    int CloseCode() const { return int(fSocket.closeCode()); }

    // The messages the exchange did not use up, as fPairing.Read gave them. On a welcomed page
    // index 0 is the Welcome, so the first answer to an action is at index 1 or later.
    QList<TWebMessage> Received;
    int TextReceived = 0;
    // Every message either way, as it travelled: what a listener on the network sees.
    QList<QByteArray> Transcript;

private:
    QWebSocket fSocket;
    QString fCode;
    QByteArray fId;
    // One pairing for each socket: the nonce in the Hello, the answer, the confirmation and the
    // sealing all go through this object. A page that reconnects is therefore played by a new
    // TTestPage with the same id.
    TWebPagePairing fPairing;
};

// An accessCode outcome: the desktop asked a page for a code it does not have.
constexpr int Challenged = -1;

// An id of full length made of one repeated character. Different letters are different pages; the
// same letter on a second socket is the same page coming back.
QByteArray PageId(char Fill) {
    return QByteArray(WebProtocol::PageIdBytes, Fill);
}

// A vertical stroke of two points. X is there to be recognised: a test that sends several strokes
// tells by it which one was applied.
QByteArray Stroke(float X) {
    return AppProtocol::EncodeSceneAction(MakeSceneAction(saFreehand, 0, {{X, 0.1f}, {X, 0.9f}}));
}

// Points of a stroke still being drawn. Stroke is its number, and 0 is not a valid one:
// badMessagesCloseOnlyThatSocket sends it to be refused.
QByteArray Progress(std::uint32_t Stroke) {
    return AppProtocol::EncodeStrokeProgress({Stroke, spPoints, 0, {{0.1f, 0.1f}, {0.2f, 0.2f}}});
}

// Without a payload this is a finished stroke at 0.5. Kind says how Payload is to be read, so a
// Progress payload has to be sent with wkStrokeProgress.
QByteArray Action(std::uint32_t Seq, const QByteArray& Payload = Stroke(0.5f), TWebActionKind Kind = wkSceneUpdate) {
    return WebProtocol::EncodeAction({Seq, Kind, Payload});
}

// What a raw HTTP client got: the status and the head.
struct THttpAnswer {
    // Stays 0 when no status line came back, which matches none of the statuses the tests expect.
    int Status = 0;
    QByteArray Head;
};

} // namespace

// Each test talks over real loopback sockets to a server whose clock moves only when the test
// advances it. The server's callbacks write into fApplied and fGone, and the tests compare these
// with the Acks, refusals and close codes a page sees. Waits have a time limit, so a message that
// never comes fails the test instead of hanging it.
class tst_WebCompanionServer : public QObject {
    Q_OBJECT

private:
    // Declared before fServer, which is given its address, so that it is destroyed after it. Start
    // does not set it back, so tests may rely only on how far they advance it, not on its value.
    TManualClock fClock;
    std::unique_ptr<TWebCompanionServer> fServer;
    // Sender and message of each OnMessage call, in order, whether or not the desktop then took
    // the action.
    std::vector<std::pair<std::string, TAppMessage>> fApplied;
    // The senders given to OnPageGone, in order; a repeated one would show as a second entry.
    std::vector<std::string> fGone;
    // What the desktop answers for each action: empty, taken.
    QString fNotTaken;

    // Runs before each test through init, and again in tests that need other limits. The
    // assignment then destroys the server init made, so Host, Origin and the token must be read
    // after this call, not kept from before.
    void Start(TWebServerLimits Limits = {}) {
        fApplied.clear();
        fNotTaken.clear();
        fGone.clear();
        fServer = std::make_unique<TWebCompanionServer>(nullptr, &fClock, Limits);
        QString error;
        // Port 0 lets the system choose a free port, so that tests running side by side do not
        // collide; Port() tells which one it was.
        QVERIFY2(fServer->Listen(QHostAddress::LocalHost, 0, error), qPrintable(error));
        fServer->SetDesktopName(u"Studio"_s);
        // fNotTaken is read at each call, not when the callback is set, so a test can change the
        // desktop's answer between two actions.
        fServer->OnMessage = [this](const std::string& Sender, TAppMessage Message) {
            fApplied.emplace_back(Sender, std::move(Message));
            return fNotTaken;
        };
        fServer->OnPageGone = [this](const std::string& Sender) { fGone.push_back(Sender); };
    }

    QString Host() const { return u"127.0.0.1:%1"_s.arg(fServer->Port()); }
    QString Origin() const { return u"http://"_s + Host(); }
    // A null Token, which is what the default gives, means the server's token at the time of the
    // call, so a page opened after a renewal gets the new address.
    QUrl SocketUrl(const QByteArray& Token = {}) const {
        return QUrl(u"ws://%1/%2/ws"_s.arg(Host(), QString::fromLatin1(Token.isNull() ? fServer->Token() : Token)));
    }

    // A page that has said Hello, proved Code when the desktop has one, and been welcomed.
    std::unique_ptr<TTestPage> Welcomed(const QByteArray& Id, const QString& Code = {}) {
        // The result is null when the upgrade is refused or the first message kept is not a
        // Welcome, so callers check it before use. Destroying the page drops its socket, which is
        // how tests play a page that goes away.
        auto page = std::make_unique<TTestPage>(Origin(), Code);
        if (!page->Open(SocketUrl()))
            return nullptr;
        page->Hello(Id);
        if (!page->WaitFor(1) || page->Received[0].Type != wtWelcome)
            return nullptr;
        return page;
    }

    // Sends Request byte for byte, so it can carry what a browser's own code would not send. It
    // waits only for the end of the head; a body may be missing or partly read, and is not part of
    // the answer.
    THttpAnswer Raw(const QByteArray& Request) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, fServer->Port());
        THttpAnswer answer;
        QByteArray got;
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { got += socket.readAll(); });
        connect(&socket, &QTcpSocket::connected, &socket, [&] { socket.write(Request); });
        (void)QTest::qWaitFor([&] { return got.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState; },
                        10000);
        // If the connection ended before a blank line came, indexOf gives -1 and left(-1) an empty
        // array, so Status stays 0.
        answer.Head = got.left(got.indexOf("\r\n\r\n"));
        // The status is the second word of the first line: for "HTTP/1.1 101 Switching Protocols"
        // it is 101.
        const QList<QByteArray> status = answer.Head.left(answer.Head.indexOf("\r\n")).split(' ');
        if (status.size() >= 2)
            answer.Status = status[1].toInt();
        return answer;
    }

    QByteArray Upgrade(const QByteArray& Path, const QByteArray& Origin) const {
        QByteArray request = "GET " + Path + " HTTP/1.1\r\nHost: " + Host().toLatin1() +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        // A null Origin leaves the header out altogether, which is a different case from sending
        // one that does not match.
        if (!Origin.isNull())
            request += "Origin: " + Origin + "\r\n";
        return request + "\r\n";
    }

private Q_SLOTS:
    // Qt Test calls init and cleanup around each data row, not just around each test function, so
    // no row sees the pages or messages of the one before.
    void init() { Start(); }
    void cleanup() { fServer.reset(); }

    void requests_data() {
        QTest::addColumn<QByteArray>("request"); // TOKEN stands for the current token
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        // Ends the head. The rows write only the request line before it; those with a POST or a
        // malformed line bring their whole request.
        const QByteArray host = "\r\nHost: 127.0.0.1\r\n\r\n";
        QTest::newRow("page") << "GET /TOKEN/ HTTP/1.1" + host << 200 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("page by name") << "GET /TOKEN/index.html HTTP/1.1" + host << 200 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("script") << "GET /TOKEN/page.js HTTP/1.1" + host << 200 << QByteArray("text/javascript; charset=utf-8");
        QTest::newRow("pairing script") << "GET /TOKEN/pairing.js HTTP/1.1" + host << 200 << QByteArray("text/javascript; charset=utf-8");
        QTest::newRow("style") << "GET /TOKEN/page.css HTTP/1.1" + host << 200 << QByteArray("text/css; charset=utf-8");
        QTest::newRow("query ignored") << "GET /TOKEN/page.js?v=2 HTTP/1.1" + host << 200 << QByteArray("text/javascript; charset=utf-8");
        QTest::newRow("no slash: sent to the page") << "GET /TOKEN HTTP/1.1" + host << 301 << QByteArray();
        QTest::newRow("unknown file") << "GET /TOKEN/secret.txt HTTP/1.1" + host << 404 << QByteArray();
        // The path is matched as it was sent. If the dots were resolved, this would be the page
        // itself and the answer 200.
        QTest::newRow("no climbing out") << "GET /TOKEN/../TOKEN/ HTTP/1.1" + host << 404 << QByteArray();
        QTest::newRow("post") << QByteArray("POST /TOKEN/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n") << 405 << QByteArray();
        // From here to the malformed row the token is missing or wrong, and the answer is 403
        // whether the file exists and whatever the method. An unknown file or a POST gets its own
        // status, 404 or 405, only behind the right token.
        QTest::newRow("root") << "GET / HTTP/1.1" + host << 403 << QByteArray();
        QTest::newRow("wrong token, page") << "GET /AAAAAAAAAAAAAAAAAAAAAAAA/ HTTP/1.1" + host << 403 << QByteArray();
        QTest::newRow("wrong token, script") << "GET /AAAAAAAAAAAAAAAAAAAAAAAA/page.js HTTP/1.1" + host << 403 << QByteArray();
        QTest::newRow("token with more") << "GET /TOKENx/ HTTP/1.1" + host << 403 << QByteArray();
        QTest::newRow("token cut short") << "GET /SHORT/ HTTP/1.1" + host << 403 << QByteArray();
        QTest::newRow("token in the query") << "GET /?t=TOKEN HTTP/1.1" + host << 403 << QByteArray();
        QTest::newRow("wrong token, unknown file") << "GET /nothing/secret.txt HTTP/1.1" + host << 403 << QByteArray();
        QTest::newRow("wrong token, post") << QByteArray("POST /nothing/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n") << 403 << QByteArray();
        // The token is right but the request line has no HTTP version, so the head cannot be read
        // and the answer is 400.
        QTest::newRow("malformed") << QByteArray("GET /TOKEN/\r\n\r\n") << 400 << QByteArray();
    }
    void requests() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        // 23 of the token's 24 characters, to show that the beginning of a token opens nothing.
        request.replace("SHORT", fServer->Token().left(WebToken::Characters - 1));
        request.replace("TOKEN", fServer->Token());
        const THttpAnswer answer = Raw(request);
        QCOMPARE(answer.Status, status);
        // Header names may be written in any case, so the head is compared in lower case; what is
        // looked for below has to be lower case too.
        const QByteArray head = answer.Head.toLower();
        if (!type.isEmpty())
            QVERIFY2(head.contains("\r\ncontent-type: " + type), answer.Head.constData());
        // Asked of every row, not only those that serve a file: redirects, refusals and errors
        // must carry these headers as well.
        for (const QByteArray header : {"cache-control: no-store", "referrer-policy: no-referrer",
                                        "x-content-type-options: nosniff", "content-security-policy: default-src 'none'"})
            QVERIFY2(head.contains("\r\n" + header), header.constData());
    }

    // Raw stops at the end of the head, so this test reads the body over a socket of its own.
    void pageIsServedFromTheResources() {
        QTcpSocket socket;
        QByteArray got;
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { got += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, fServer->Port());
        QTRY_VERIFY(socket.state() == QAbstractSocket::ConnectedState);
        socket.write("GET /" + fServer->Token() + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QTRY_VERIFY(got.contains("</html>"));
        QVERIFY(got.contains("page.js"));
    }

    void upgrades_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("origin"); // SAME: http:// and the Host header
        QTest::addColumn<int>("status");
        QTest::newRow("good") << QByteArray("/TOKEN/ws") << QByteArray("SAME") << 101;
        QTest::newRow("wrong token") << QByteArray("/AAAAAAAAAAAAAAAAAAAAAAAA/ws") << QByteArray("SAME") << 403;
        QTest::newRow("no token") << QByteArray("/ws") << QByteArray("SAME") << 403;
        QTest::newRow("no origin") << QByteArray("/TOKEN/ws") << QByteArray() << 403;
        QTest::newRow("another site") << QByteArray("/TOKEN/ws") << QByteArray("http://example.com") << 403;
        // The origin's scheme counts as well as its host: https with the right host and port is
        // still another origin than the http page.
        QTest::newRow("same host, https") << QByteArray("/TOKEN/ws") << QByteArray("SAMEs") << 403;
        // Browsers send the word null for a page without an origin of its own, such as a sandboxed
        // frame. It is a value that does not match, not a missing header.
        QTest::newRow("null origin") << QByteArray("/TOKEN/ws") << QByteArray("null") << 403;
        // Token and origin are right but the path is not the socket's, so this is an unknown
        // address, 404, and not a forbidden one.
        QTest::newRow("the page's address") << QByteArray("/TOKEN/") << QByteArray("SAME") << 404;
    }
    void upgrades() {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, origin);
        QFETCH(int, status);
        path.replace("TOKEN", fServer->Token());
        // The port is chosen when the server starts, after the rows were written, so the origin
        // can only be filled in here.
        if (origin == "SAME")
            origin = Origin().toLatin1();
        else if (origin == "SAMEs")
            origin = "https://" + Host().toLatin1();
        QCOMPARE(Raw(Upgrade(path, origin)).Status, status);
    }

    void helloAndActions() {
        // Set before the page connects, so that the size has to arrive in the Welcome and not in a
        // later Surface message.
        fServer->SetSurfaceSize(TSurfaceSize{640, 431});
        auto page = Welcomed(PageId('a'));
        QVERIFY(page);
        const TWebWelcome& welcome = page->Received[0].Welcome;
        // 0 tells the page that the desktop has applied nothing from this id yet.
        QCOMPARE(welcome.LastSeq, 0u);
        QCOMPARE(welcome.Surface, (TSurfaceSize{640, 431}));
        QCOMPARE(welcome.DesktopName, u"Studio"_s);
        QCOMPARE(fServer->OpenPages(), 1);

        page->Send(Action(1, Progress(7), wkStrokeProgress));
        page->Send(Action(2, Stroke(0.3f)));
        QVERIFY(page->WaitFor(3));
        QCOMPARE(page->Received[1].Type, wtAck);
        QCOMPARE(page->Received[1].AckSeq, 1u);
        QCOMPARE(page->Received[2].AckSeq, 2u);
        // The test counts on OnMessage having run by the time the action's Ack arrives, so it
        // reads fApplied without another wait.
        QCOMPARE(fApplied.size(), 2u);
        // The sender is "web:" and the id in hex: 'a' is 0x61, so here it is web:616161 and so on
        // for the whole id.
        const std::string sender = "web:" + PageId('a').toHex().toStdString();
        QCOMPARE(fApplied[0].first, sender);
        QCOMPARE(fApplied[0].second.Kind, TAppMessageKind::amStrokeProgress);
        QCOMPARE(fApplied[0].second.Progress.Stroke, 7u);
        QCOMPARE(fApplied[1].second.Kind, TAppMessageKind::amSceneAction);
        QCOMPARE(fApplied[1].second.Action.Points[0].X, 0.3f);
    }

    void surfaceChangesAreToldOnce() {
        fServer->SetSurfaceSize(TSurfaceSize{100, 50});
        auto page = Welcomed(PageId('s'));
        QVERIFY(page);
        // Of these three calls only the second may send anything: the first repeats the size in
        // the Welcome, and the third repeats the second.
        fServer->SetSurfaceSize(TSurfaceSize{100, 50});
        fServer->SetSurfaceSize(TSurfaceSize{300, 200});
        fServer->SetSurfaceSize(TSurfaceSize{300, 200});
        // The action marks the end: its Ack at index 2 shows that exactly one message came between
        // it and the Welcome.
        page->Send(Action(1));
        QVERIFY(page->WaitFor(3));
        QCOMPARE(page->Received[1].Type, wtSurface);
        QCOMPARE(page->Received[1].Surface, (TSurfaceSize{300, 200}));
        QCOMPARE(page->Received[2].Type, wtAck);
    }

    void badMessagesCloseOnlyThatSocket_data() {
        QTest::addColumn<bool>("hello");
        QTest::addColumn<QByteArray>("message"); // empty: a text message instead
        QTest::addColumn<int>("code");
        const QByteArray hello = WebProtocol::EncodeHello({WebProtocol::Version, PageId('b'), {}});
        QTest::newRow("text message") << true << QByteArray() << 1002;
        QTest::newRow("action before hello") << false << Action(1) << 1002;
        QTest::newRow("hello cut short") << false << hello.left(10) << 1002;
        QTest::newRow("hello too long") << false << hello + "xy" << 1002;
        // The length is given because the second byte is zero, which would otherwise end the
        // string.
        QTest::newRow("unknown type") << true << QByteArray("\x06\x00", 2) << 1002;
        // It has the outer form of a sealed message, but this desktop has no access code, so no
        // exchange has taken place that could have sealed it.
        QTest::newRow("sealed without a code") << true << "\x05" + Action(1) + QByteArray(32, 't') << 1002;
        QTest::newRow("share without a code") << true << WebProtocol::EncodeShare(QByteArray(32, 's')) << 1002;
        QTest::newRow("share before hello") << false << WebProtocol::EncodeShare(QByteArray(32, 's')) << 1002;
        // A well-formed message, but one that only the desktop sends.
        QTest::newRow("desktop's type") << true << WebProtocol::EncodeAck(1) << 1002;
        QTest::newRow("second hello") << true << hello << 1002;
        QTest::newRow("unknown action kind") << true << Action(1, Stroke(0.5f), TWebActionKind(3)) << 1002;
        QTest::newRow("empty scene update") << true << Action(1, QByteArray()) << 1002;
        QTest::newRow("stroke progress for stroke 0") << true << Action(1, Progress(0), wkStrokeProgress) << 1002;
        QTest::newRow("action cut short") << true << Action(1).left(3) << 1002;
        // The payload alone fills the limit, so the action's own fields push the message past it.
        // It is refused for its size, hence 1009, before anything judges what it holds.
        QTest::newRow("oversized") << true << Action(1, QByteArray(WebProtocol::MaxMessageBytes, 'x')) << 1009;
    }
    void badMessagesCloseOnlyThatSocket() {
        QFETCH(bool, hello);
        QFETCH(QByteArray, message);
        QFETCH(int, code);
        // Connected before the bad page and kept open throughout, so that a server closing more
        // than the one socket would be noticed at the end.
        auto good = Welcomed(PageId('g'));
        QVERIFY(good);

        TTestPage bad(Origin());
        QVERIFY(bad.Open(SocketUrl()));
        if (hello) {
            bad.Send(WebProtocol::EncodeHello({WebProtocol::Version, PageId('b'), {}}));
            QVERIFY(bad.WaitFor(1));
        }
        if (message.isEmpty())
            bad.SendText(u"hello"_s);
        else
            bad.Send(message);
        QVERIFY(bad.WaitClosed());
        QCOMPARE(bad.CloseCode(), code);
        // Nothing of the bad page reached the desktop, so the single entry expected further down
        // can only be the good page's action.
        QVERIFY(fApplied.empty());

        good->Send(Action(1));
        QVERIFY(good->WaitFor(2));
        QCOMPARE(good->Received[1].AckSeq, 1u);
        QCOMPARE(fApplied.size(), 1u);
        QVERIFY(good->Connected());
    }

    void gapClosesTheSocket() {
        auto page = Welcomed(PageId('p'));
        QVERIFY(page);
        page->Send(Action(1));
        // Number 2 is missing. Once a page has a last applied number the next must follow it, so 3
        // closes the socket and only the first action is applied.
        page->Send(Action(3));
        QVERIFY(page->WaitClosed());
        QCOMPARE(page->CloseCode(), 1002);
        QCOMPARE(fApplied.size(), 1u);
    }

    void rateLimit_data() {
        QTest::addColumn<qint64>("pauseMs"); // after the burst
        QTest::addColumn<int>("acked");
        QTest::newRow("no pause: the burst only") << qint64(0) << 5;
        QTest::newRow("half a second: one more") << qint64(500) << 6;
        // The allowance refills by 2 a second but never above 6. Half a second gives 1, so 5 + 1 =
        // 6 actions pass; a minute would give 120 but is held to 6, so 5 + 6 = 11 pass.
        QTest::newRow("long pause: one whole burst more, no more") << qint64(60'000) << 11;
    }
    void rateLimit() {
        QFETCH(qint64, pauseMs);
        QFETCH(int, acked);
        TWebServerLimits limits;
        limits.Burst = 6; // the Hello takes one
        limits.PerSecond = 2;
        Start(limits);
        auto page = Welcomed(PageId('r'));
        QVERIFY(page);
        std::uint32_t seq = 0;
        for (int i = 0; i < 5; ++i)
            page->Send(Action(++seq));
        // All five Acks must be in before the clock moves, or some of these actions would be
        // counted after the refill and not before it.
        QVERIFY(page->WaitFor(6));
        fClock.Advance(pauseMs);
        // Eight are more than the largest refill of 6, so each row runs past its allowance and
        // ends with the close that is checked.
        for (int i = 0; i < 8; ++i)
            page->Send(Action(++seq));
        QVERIFY(page->WaitClosed());
        QCOMPARE(page->CloseCode(), 1008);
        // The Welcome is in Received too, so it is taken off to leave the Acks.
        QCOMPARE(int(page->Received.size()) - 1, acked);
        QCOMPARE(int(fApplied.size()), acked);
    }

    // The page proves the code in the exchange (TTestPage answers as the page does); the desktop finds
    // a wrong one by the page's confirmation and counts it.
    void accessCode_data() {
        QTest::addColumn<QString>("desktopCode");
        QTest::addColumn<QStringList>("tries"); // the codes pages know, one after another; the last one is checked
        QTest::addColumn<qint64>("pauseMs");    // before the last
        QTest::addColumn<int>("outcome");       // 0 welcomed, Challenged: asked for a code it has not, else the refusal
        QTest::newRow("no code needed") << QString() << QStringList{u""_s} << qint64(0) << 0;
        QTest::newRow("no code needed, one given") << QString() << QStringList{u"x"_s} << qint64(0) << 0;
        QTest::newRow("right") << u"4711"_s << QStringList{u"4711"_s} << qint64(0) << 0;
        QTest::newRow("missing") << u"4711"_s << QStringList{u""_s} << qint64(0) << Challenged;
        // A page without a code stops at the Challenge and confirms nothing, so there is no guess
        // to count. Six of them leave the right code welcome at once.
        QTest::newRow("missing ones are no guesses")
            << u"4711"_s << QStringList{u""_s, u""_s, u""_s, u""_s, u""_s, u""_s, u"4711"_s} << qint64(0) << 0;
        QTest::newRow("wrong") << u"4711"_s << QStringList{u"4712"_s} << qint64(0) << int(wrWrongCode);
        // The beginning of the code counts as wrong just as any other code does.
        QTest::newRow("prefix") << u"4711"_s << QStringList{u"471"_s} << qint64(0) << int(wrWrongCode);
        // The desktop's guess budget (shared with companions): after a wrong code the address waits,
        // longer after each one, and never more than LockoutCapMs after the last wrong one.
        QTest::newRow("right at once after a wrong one") << u"4711"_s << QStringList{u"1"_s, u"4711"_s} << qint64(0)
                                                         << int(wrTooManyAttempts);
        // One wrong code makes the address wait for a second at most, so the same two tries as in
        // the row above now end in a welcome.
        QTest::newRow("right a second after a wrong one") << u"4711"_s << QStringList{u"1"_s, u"4711"_s} << qint64(1000) << 0;
        QTest::newRow("right after five wrong") << u"4711"_s << QStringList{u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"5"_s, u"4711"_s}
                                                << qint64(0) << int(wrTooManyAttempts);
        QTest::newRow("right once the longest wait has passed")
            << u"4711"_s << QStringList{u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"5"_s, u"4711"_s} << qint64(TGuessBudget::LockoutCapMs) << 0;
    }
    void accessCode() {
        QFETCH(QString, desktopCode);
        QFETCH(QStringList, tries);
        QFETCH(qint64, pauseMs);
        QFETCH(int, outcome);
        fServer->SetAccessCode(desktopCode);
        for (qsizetype i = 0; i < tries.size(); ++i) {
            // The clock stands still during the earlier tries and moves only here, so the pause is
            // measured from the last wrong code.
            if (i + 1 == tries.size())
                fClock.Advance(pauseMs);
            TTestPage page(Origin(), tries[i]);
            // While the address must wait, its upgrade is already refused at the door (429).
            const bool opened = page.Open(SocketUrl());
            if (i + 1 < tries.size()) {
                // The earlier tries only prepare the last one. One whose upgrade is refused sends
                // nothing; otherwise its answer is awaited before the page goes, so that the
                // desktop has dealt with it before the next try.
                if (opened) {
                    page.Hello(PageId('c'));
                    QVERIFY(page.WaitFor(1));
                }
                continue;
            }
            // An address that must wait can be turned away at the upgrade or by a Refused message
            // after it. Both are right, and without a socket nothing is left to check.
            if (outcome == int(wrTooManyAttempts) && !opened)
                continue;
            QVERIFY(opened);
            page.Hello(PageId('c'));
            QVERIFY(page.WaitFor(1));
            if (outcome == 0) {
                QCOMPARE(page.Received[0].Type, wtWelcome);
                // It is the desktop's code that decides: a page that knows a code stays unsealed
                // when the desktop asks for none.
                QCOMPARE(page.Sealed(), !desktopCode.isEmpty());
                QVERIFY(page.Connected());
            } else if (outcome == Challenged) {
                // The page has nothing to answer with, so the Challenge is the first message kept,
                // and it is not a refusal.
                QCOMPARE(page.Received[0].Type, wtChallenge);
            } else {
                QCOMPARE(page.Received[0].Type, wtRefused);
                QCOMPARE(int(page.Received[0].Refused.Reason), outcome);
                QVERIFY(page.WaitClosed());
            }
        }
    }

    // Nothing a listener sees tests a guess: the code is nowhere in what travels, and after the
    // exchange every message either way is sealed.
    void passiveTranscriptHoldsNoCode() {
        const QString code = u"castle-7213"_s;
        fServer->SetAccessCode(code);
        auto page = Welcomed(PageId('t'), code);
        QVERIFY(page);
        // One action and its Ack, so that the sealed part holds messages in both directions.
        page->Send(Action(1));
        QVERIFY(page->WaitFor(2));
        QCOMPARE(page->Received[1].AckSeq, 1u);
        QCOMPARE(fApplied.size(), 1u);

        // The page and the desktop take turns, the page first. These five travel unsealed, and the
        // Welcome is already the first sealed message.
        const QList<std::uint8_t> exchange{wtHello, wtChallenge, wtShare, wtProof, wtConfirm};
        QCOMPARE(page->Transcript.size(), exchange.size() + 3); // Welcome, Action, Ack
        for (qsizetype i = 0; i < page->Transcript.size(); ++i) {
            const QByteArray& bytes = page->Transcript[i];
            QVERIFY(!bytes.contains(code.toUtf8()));
            // The code is looked for as UTF-8 and also as UTF-16, the form a QString holds: 11
            // characters, 22 bytes.
            QVERIFY(!bytes.contains(QByteArray(reinterpret_cast<const char*>(code.utf16()), code.size() * 2)));
            if (i < exchange.size())
                QCOMPARE(std::uint8_t(bytes[0]), exchange[i]);
            else
                QVERIFY(std::uint8_t(bytes[0]) == wtDesktopSealed || std::uint8_t(bytes[0]) == wtPageSealed);
        }
    }

    // A sealed message that was changed, replayed or not sealed at all closes the socket, and nothing
    // of it reaches the desktop.
    // With an access code, pages that come together from one address (a class behind a school's NAT,
    // or every page again after the desktop restarted) all get in at once: past the few exchanges of
    // an address under way, each waits its turn instead of being told to come back later.
    void aClassBehindOneAddressGetsInTogether() {
        fServer->SetAccessCode(u"4711"_s);
        std::vector<std::unique_ptr<TTestPage>> pages;
        // All sockets are opened before any Hello is sent, and the Hellos then go out without
        // waiting for answers, so that the twelve exchanges overlap.
        for (int i = 0; i < 12; ++i) {
            pages.push_back(std::make_unique<TTestPage>(Origin(), u"4711"_s));
            QVERIFY(pages.back()->Open(SocketUrl()));
        }
        for (std::size_t i = 0; i < pages.size(); ++i)
            pages[i]->Hello(PageId(char('a' + i)));
        // Each wait runs the event loop for all pages, so the order of this loop does not matter.
        // The clock is not advanced, so getting in may not depend on its time passing.
        for (const auto& page : pages) {
            QVERIFY(page->WaitFor(1));
            QCOMPARE(page->Received[0].Type, wtWelcome);
        }
        QCOMPARE(fServer->OpenPages(), 12);
    }

    void tamperedSealedMessagesClose_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("changed") << u"changed"_s;
        QTest::newRow("replayed") << u"replayed"_s;
        QTest::newRow("unsealed") << u"unsealed"_s;
        QTest::newRow("a sealed share") << u"sealed share"_s;
    }
    void tamperedSealedMessagesClose() {
        QFETCH(QString, how);
        fServer->SetAccessCode(u"4711"_s);
        auto page = Welcomed(PageId('x'), u"4711"_s);
        QVERIFY(page);
        page->Send(Action(1));
        QVERIFY(page->WaitFor(2));
        if (how == u"changed") {
            // The next message, in its place, with one byte of its stroke changed on the way.
            QByteArray changed = page->Seal(Action(2));
            changed[12] = char(changed[12] ^ 0x40);
            page->SendRaw(changed);
        } else if (how == u"replayed") {
            // Searched from the end: the Ack is the desktop's, so the last message sealed by the
            // page is Action(1), which has already been applied. It is sent again with the very
            // same bytes.
            const auto sealed = std::find_if(page->Transcript.rbegin(), page->Transcript.rend(),
                                             [](const QByteArray& Bytes) { return Bytes[0] == char(wtPageSealed); });
            page->SendRaw(*sealed);
        } else if (how == u"unsealed") {
            // SendRaw goes round the sealing. Number 2 is the one due, so the missing seal is the
            // only thing wrong with it.
            page->SendRaw(Action(2));
        } else {
            // This one is sealed properly; it is the content that does not belong, as a Share is
            // part of the exchange and that is over.
            page->Send(WebProtocol::EncodeShare(QByteArray(32, 's')));
        }
        QVERIFY(page->WaitClosed());
        QCOMPARE(page->CloseCode(), 1002);
        // The one entry is the Action(1) sent before the tampering.
        QCOMPARE(fApplied.size(), 1u);
    }

    // In the version 1 row the literal is split before 4711, because a hex escape takes in all the
    // hex digits that follow it. The 6 is the two bytes and the four characters.
    void unsupportedVersionIsRefused_data() {
        QTest::addColumn<QByteArray>("hello");
        QTest::addColumn<QString>("says");
        // A page loaded before the desktop was updated: its Hello carries the code itself.
        QTest::newRow("version 1") << QByteArray("\x01\x01") + PageId('v') + QByteArray("\x04\x00" "4711", 6)
                                   << u"reload the page"_s;
        // What follows the version byte is no Hello this desktop can read, so the version has to
        // be judged before the rest is decoded. Otherwise the page would be closed for a bad
        // message and not told why.
        QTest::newRow("version 3") << QByteArray("\x01\x03 whatever version 3 holds") << u"version 2"_s;
    }
    void unsupportedVersionIsRefused() {
        QFETCH(QByteArray, hello);
        QFETCH(QString, says);
        // With a code set, the refusal as first message shows that the version is judged before
        // the page is challenged.
        fServer->SetAccessCode(u"4711"_s);
        TTestPage page(Origin());
        QVERIFY(page.Open(SocketUrl()));
        page.Send(hello);
        QVERIFY(page.WaitFor(1));
        QCOMPARE(page.Received[0].Type, wtRefused);
        QCOMPARE(page.Received[0].Refused.Reason, wrUnsupportedVersion);
        QVERIFY2(page.Received[0].Refused.Text.contains(says), qPrintable(page.Received[0].Refused.Text));
        QVERIFY(page.WaitClosed());
    }

    // A page that reconnects resends what it has no Ack for; what was applied is acknowledged again
    // and not applied twice.
    void resendAfterReconnection() {
        auto page = Welcomed(PageId('r'));
        QVERIFY(page);
        for (std::uint32_t seq = 1; seq <= 3; ++seq)
            page->Send(Action(seq, Stroke(0.1f * float(seq))));
        QVERIFY(page->WaitFor(4));
        page.reset();
        // Waits until the old socket is counted out, so that this is a page coming back; taking
        // over from a socket still open is tested in reconnectionReplacesTheOldSocket.
        QTRY_COMPARE(fServer->OpenPages(), 0);

        auto again = Welcomed(PageId('r'));
        QVERIFY(again);
        QCOMPARE(again->Received[0].Welcome.LastSeq, 3u);
        // The Welcome has said 3, but 2 and 3 are sent again as if their Acks had been lost. Each
        // gets its Ack, and only 4 is new, so fApplied grows from 3 to 4.
        again->Send(Action(2, Stroke(0.2f)));
        again->Send(Action(3, Stroke(0.3f)));
        again->Send(Action(4, Stroke(0.4f)));
        QVERIFY(again->WaitFor(4));
        QCOMPARE(again->Received[1].AckSeq, 2u);
        QCOMPARE(again->Received[2].AckSeq, 3u);
        QCOMPARE(again->Received[3].AckSeq, 4u);
        QCOMPARE(fApplied.size(), 4u);
        QCOMPARE(fApplied[3].second.Action.Points[0].X, 0.4f);
    }

    // An action the desktop does not take (a full drawing) is acknowledged, so that the page does not
    // send it again, and the page is told why; the socket goes on.
    void actionNotTakenIsAcknowledgedAndSaid() {
        auto page = Welcomed(PageId('n'));
        QVERIFY(page);
        fNotTaken = u"the drawing is full: undo or clear to draw on"_s;
        page->Send(Action(1));
        QVERIFY(page->WaitFor(3));
        // The Ack comes first and the reason second. The NotTaken names the action's number, so
        // the page can tell which one it is about.
        QCOMPARE(page->Received[1].Type, std::uint8_t(wtAck));
        QCOMPARE(page->Received[1].AckSeq, 1u);
        QCOMPARE(page->Received[2].Type, std::uint8_t(wtNotTaken));
        QCOMPARE(page->Received[2].NotTaken, (TWebNotTaken{1, fNotTaken}));
        fNotTaken.clear();
        page->Send(Action(2));
        QVERIFY(page->WaitFor(4));
        QCOMPARE(page->Received[3].AckSeq, 2u);
        // Both actions reached OnMessage; the first was turned down there, not before.
        QCOMPARE(fApplied.size(), 2u);
    }

    // A page the desktop does not know (it restarted, say) starts where it is.
    void unknownPageStartsAtAnySeq() {
        auto page = Welcomed(PageId('u'));
        QVERIFY(page);
        QCOMPARE(page->Received[0].Welcome.LastSeq, 0u);
        // With nothing applied from this id the first number may be anything, and it sets the
        // count: after 1000 the next has to be 1001.
        page->Send(Action(1000));
        page->Send(Action(1001));
        QVERIFY(page->WaitFor(3));
        QCOMPARE(page->Received[2].AckSeq, 1001u);
        QCOMPARE(fApplied.size(), 2u);
    }

    // The same page connecting again takes over from a socket it has given up on.
    void reconnectionReplacesTheOldSocket() {
        auto old = Welcomed(PageId('o'));
        QVERIFY(old);
        auto fresh = Welcomed(PageId('o'));
        QVERIFY(fresh);
        QVERIFY(old->WaitClosed());
        // The server may count both sockets for a moment, so the test waits for the old one to
        // drop out.
        QTRY_COMPARE(fServer->OpenPages(), 1);
        fresh->Send(Action(1));
        QVERIFY(fresh->WaitFor(2));
    }

    void closedPageCancelsItsStrokes() {
        auto page = Welcomed(PageId('z'));
        QVERIFY(page);
        page->Send(Action(1, Progress(3), wkStrokeProgress));
        QVERIFY(page->WaitFor(2));
        // Drops the socket while stroke 3 is unfinished. OnPageGone must give the same sender as
        // OnMessage did, as that is what the stroke was known by.
        page.reset();
        QTRY_COMPARE(fGone.size(), 1u);
        QCOMPARE(fGone[0], "web:" + PageId('z').toHex().toStdString());
    }

    void renewalClosesOldSocketsAndAddresses() {
        auto page = Welcomed(PageId('n'));
        QVERIFY(page);
        const QByteArray old = fServer->Token();
        QByteArray told;
        fServer->OnTokenChanged = [&](const QByteArray& Token) { told = Token; };
        fServer->RenewToken();
        QVERIFY(fServer->Token() != old);
        // The callback has run by the time RenewToken returns, so there is nothing to wait for.
        QCOMPARE(told, fServer->Token());
        QVERIFY(WebToken::IsWellFormed(fServer->Token()));
        QVERIFY(page->WaitClosed());
        QCOMPARE(fGone.size(), 1u);

        // The old token fails for the page and for the socket alike, and the new one works at
        // once.
        QCOMPARE(Raw("GET /" + old + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").Status, 403);
        QCOMPARE(Raw(Upgrade("/" + old + "/ws", Origin().toLatin1())).Status, 403);
        QCOMPARE(Raw("GET /" + fServer->Token() + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").Status, 200);
        // SocketUrl reads the token again, so the same page gets in at the new address.
        QVERIFY(Welcomed(PageId('n')));
    }

    // A page the desktop turns away is told why, in a Refused it can show, and only then closed.
    void refusalsSayWhy_data() {
        // Says which way the desktop turns the page away: admit answers its Hello through OnAdmit,
        // remove calls RefusePage on a welcomed page, and renew changes the token under it.
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("wasWelcomed");

        QTest::newRow("the room is full") << u"admit"_s << int(wrRoomFull)
                                          << u"This desktop is full: 64 people are drawing"_s << false;
        QTest::newRow("removed, coming back") << u"admit"_s << int(wrRemoved) << u"removed"_s << false;
        QTest::newRow("removed while drawing") << u"remove"_s << int(wrRemoved) << u"removed"_s << true;
        // The renewal is given no text, so the one expected here is the server's own. In the other
        // rows the text is handed to the server and must come back unchanged.
        QTest::newRow("the address was renewed") << u"renew"_s << int(wrOldAddress)
                                                 << u"This address is old: scan the new code on the desktop"_s << true;
    }
    void refusalsSayWhy() {
        QFETCH(QString, when);
        QFETCH(int, reason);
        QFETCH(QString, text);
        QFETCH(bool, wasWelcomed);

        const QByteArray id = PageId('r');
        const std::string sender = "web:" + id.toHex().toStdString();
        QString name;
        fServer->OnPageOpened = [&](const std::string&, const QString& Name) { name = Name; };
        if (when == u"admit")
            fServer->OnAdmit = [&](const std::string& Sender) -> std::optional<TWebRefused> {
                if (Sender != sender)
                    return std::nullopt;
                return TWebRefused{TWebRefusal(reason), text};
            };
        TTestPage page(Origin());
        QVERIFY(page.Open(SocketUrl()));
        TWebHello hello{WebProtocol::Version, id, {}, hfSceneSync | hfName, u"Ann"_s};
        page.Send(WebProtocol::EncodeHello(hello));
        if (wasWelcomed) {
            // The page must be in before it is turned out, or the refusal would meet a page the
            // server has not yet welcomed.
            QVERIFY(page.WaitFor(1));
            QCOMPARE(page.Received[0].Type, wtWelcome);
            QCOMPARE(name, u"Ann"_s);
            if (when == u"remove")
                fServer->RefusePage(sender, {TWebRefusal(reason), text});
            else
                fServer->RenewToken();
        }
        QVERIFY(page.WaitClosed());
        QVERIFY(!page.Received.isEmpty());
        // A welcomed page has its Welcome in Received as well, so the Refused is looked for at the
        // end.
        const TWebMessage& last = page.Received.last();
        QCOMPARE(last.Type, wtRefused);
        QCOMPARE(int(last.Refused.Reason), reason);
        QCOMPARE(last.Refused.Text, text);
        // A refusal ends with the normal close code; 1002 and 1008 are what a page gets for
        // breaking the rules.
        QCOMPARE(page.CloseCode(), 1000);
        QCOMPARE(fServer->OpenPages(), 0);
        // A page that was never welcomed never counted as gone either.
        QCOMPARE(fGone.size(), wasWelcomed ? 1u : 0u);
    }

    // A wrong or old address gets a page a person can read, which says nothing of why.
    void forbiddenIsAPageForPeople() {
        // No token, a well-formed but wrong one, and the right one with a character added: all
        // three must get the same body.
        for (const QByteArray& path : QByteArrayList{"/", "/AAAAAAAAAAAAAAAAAAAAAAAA/", "/" + fServer->Token() + "x/"}) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, fServer->Port());
            // This blocks without running the event loop. It works because the system completes a
            // connection to a listening port before the server has accepted it.
            QVERIFY(socket.waitForConnected(10000));
            socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QByteArray got;
            QVERIFY(QTest::qWaitFor([&] {
                // No readyRead handler is connected here, so the wait's condition collects the
                // bytes itself each time it is tried.
                got += socket.readAll();
                return got.contains("</html>") || socket.state() == QAbstractSocket::UnconnectedState;
            }, 10000));
            got += socket.readAll();
            QVERIFY2(got.startsWith("HTTP/1.1 403"), got.constData());
            QVERIFY(got.contains("Content-Type: text/html; charset=utf-8"));
            const QByteArray body = got.mid(got.indexOf("\r\n\r\n") + 4);
            QCOMPARE(body, WebRequest::ForbiddenPage());
            QVERIFY(body.contains("old or wrong"));
        }
    }

    // A phone that went to sleep leaves its socket open and answers nothing; a raw client that never
    // answers a ping plays it. Its place is given up once the test's clock has moved past the silence
    // allowed, never before.
    void silentPageIsTakenForGone() {
        TWebServerLimits limits;
        // Pings go out every few milliseconds, while the silence is measured on the test's clock,
        // so the test need not last as long as the silence allowed.
        limits.PingMs = 5;
        limits.SilentMs = 1000;
        Start(limits);
        // A plain TCP socket is needed, since QWebSocket answers pings by itself.
        QTcpSocket raw;
        QByteArray got;
        connect(&raw, &QTcpSocket::readyRead, &raw, [&] { got += raw.readAll(); });
        raw.connectToHost(QHostAddress::LocalHost, fServer->Port());
        QTRY_VERIFY(raw.state() == QAbstractSocket::ConnectedState);
        raw.write(Upgrade("/" + fServer->Token() + "/ws", Origin().toLatin1()));
        QTRY_VERIFY(got.contains("\r\n\r\n"));
        QVERIFY(got.startsWith("HTTP/1.1 101"));
        // Takes the handshake away, so that got begins with the first byte of the desktop's first
        // frame.
        got.remove(0, got.indexOf("\r\n\r\n") + 4);
        // A masked binary frame with a zero mask: the payload goes as it is.
        const QByteArray hello = WebProtocol::EncodeHello({WebProtocol::Version, PageId('q'), {}});
        // 0x82 is the final-frame bit with the binary opcode 2. The length goes into the second
        // byte beside the mask bit, which holds only as long as the Hello is under 126 bytes.
        raw.write(QByteArray("\x82") + char(0x80 | hello.size()) + QByteArray(4, '\0') + hello);
        QTRY_VERIFY(got.startsWith("\x82"));
        QTRY_COMPARE(fServer->OpenPages(), 1);

        // Pings come and go unanswered while the clock stands still.
        QTRY_VERIFY(got.contains("\x89"));
        // 0x89, just seen, is the final-frame bit with the ping opcode 9. An unanswered ping alone
        // does not cost the page its place.
        QCOMPARE(fServer->OpenPages(), 1);
        // One millisecond past the limit: 1001 against the 1000 set above.
        fClock.Advance(limits.SilentMs + 1);
        QTRY_COMPARE(fServer->OpenPages(), 0);
        QCOMPARE(fGone.size(), 1u);
    }

    void urlsCarryTheToken() {
        const QStringList urls = fServer->PageUrls();
        // There is one address because the server listens on loopback only. It ends in a slash,
        // the form that is served directly; without it the answer is a redirect.
        QCOMPARE(urls, QStringList{u"http://127.0.0.1:%1/%2/"_s.arg(fServer->Port()).arg(QString::fromLatin1(fServer->Token()))});
    }

    void portInUseIsAnError() {
        TWebCompanionServer second;
        QString error;
        // The first server still holds the port, so this fails. It must leave a reason in error
        // and a server that does not claim to be listening.
        QVERIFY(!second.Listen(QHostAddress::LocalHost, fServer->Port(), error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!second.IsListening());
    }
};

// Gives the tests an event loop without a GUI, which the sockets need. The moc include after it is
// there because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_WebCompanionServer)
#include "tst_WebCompanionServer.moc"
