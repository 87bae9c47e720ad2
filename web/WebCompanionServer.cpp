#include "web/WebCompanionServer.h"

#include "tethering/TetheringClock.h"
#include "web/WebRequest.h"
#include "web/WebToken.h"

#include <QAbstractHttpServer>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

using namespace Qt::StringLiterals;

// QT_LOGGING_RULES="zelvane.web.debug=true" also reports every request and message.
Q_LOGGING_CATEGORY(lcWeb, "zelvane.web", QtInfoMsg)

namespace {

QString PeerOf(const QAbstractSocket& Socket) {
    return Socket.peerAddress().toString();
}

// The bytes of one of the page's files, compiled into the program.
QByteArray Resource(const QString& Path) {
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray MethodName(QHttpServerRequest::Method Method) {
    switch (Method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Post:
        return "POST";
    default:
        return "OTHER";
    }
}

} // namespace

// Reads each connection's request head off the raw socket (peeking, so the bytes stay for whoever
// gets the connection next) and decides: 403 from here for a wrong token or origin, the WebSocket
// server for an accepted upgrade, the HTTP server for the rest.
class TWebGate : public QTcpServer {
public:
    explicit TWebGate(TWebCompanionServer& Server) : fServer(Server) {}

protected:
    void incomingConnection(qintptr Descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(Descriptor)) {
            socket->deleteLater();
            return;
        }
        if (fWaiting.size() >= fServer.fLimits.MaxWaitingHeads) {
            qCInfo(lcWeb).noquote() << "refused a connection from" << PeerOf(*socket) << ": too many waiting";
            socket->abort();
            socket->deleteLater();
            return;
        }
        // Only the head is read here: a peer that sends more before it is judged leaves the rest in
        // the network, not in our memory.
        socket->setReadBufferSize(WebRequest::MaxHeadBytes);
        fWaiting.insert(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Inspect(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (fWaiting.remove(socket))
                socket->deleteLater();
        });
        QTimer::singleShot(fServer.fLimits.HeadTimeoutMs, socket, [this, socket] {
            if (fWaiting.remove(socket)) {
                qCInfo(lcWeb).noquote() << "closed a connection from" << PeerOf(*socket) << ": no request in time";
                socket->abort();
                socket->deleteLater();
            }
        });
    }

private:
    void Inspect(QTcpSocket* Socket) {
        if (!fWaiting.contains(Socket))
            return;
        TWebRequestHead head;
        const TWebHeadStatus status = WebRequest::ParseHead(Socket->peek(WebRequest::MaxHeadBytes), head);
        if (status == TWebHeadStatus::hsIncomplete)
            return;
        fWaiting.remove(Socket);
        disconnect(Socket, nullptr, this, nullptr);
        Socket->setReadBufferSize(0);
        if (status == TWebHeadStatus::hsInvalid) {
            Answer(Socket, 400, "Bad Request", u"a malformed request"_s);
            return;
        }
        const TWebVerdict verdict = WebRequest::Judge(head, fServer.fToken);
        switch (verdict.Route) {
        case wrForbidden:
            Answer(Socket, 403, "Forbidden", verdict.Reason);
            return;
        case wrUpgrade:
            qCDebug(lcWeb).noquote() << "WebSocket upgrade from" << PeerOf(*Socket);
            // A small message (an Ack) right after a large one (the drawing) must not wait for the
            // page's delayed acknowledgement of the large one.
            Socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            fServer.fSockets.handleConnection(Socket);
            return;
        default:
            // The HTTP server reads the request from the socket's buffer; it judges every request
            // itself as well, the later ones on a kept-alive connection included.
            addPendingConnection(Socket);
            Q_EMIT newConnection();
            if (Socket->bytesAvailable() > 0)
                Q_EMIT Socket->readyRead();
            return;
        }
    }

    void Answer(QTcpSocket* Socket, int Status, const QByteArray& Reason, const QString& Why) {
        qCInfo(lcWeb).noquote() << Status << "to" << PeerOf(*Socket) << ":" << Why;
        Socket->write(WebRequest::PlainResponse(Status, Reason));
        Socket->disconnectFromHost();
        if (Socket->state() == QAbstractSocket::UnconnectedState)
            Socket->deleteLater();
        else
            connect(Socket, &QTcpSocket::disconnected, Socket, &QObject::deleteLater);
    }

    TWebCompanionServer& fServer;
    QSet<QTcpSocket*> fWaiting;
};

// Answers the page's files. Each request is judged on its own: a connection kept alive after the
// page was served must still carry the current token on every request.
class TWebHttpServer : public QAbstractHttpServer {
public:
    TWebHttpServer(TWebCompanionServer& Server) : QAbstractHttpServer(&Server), fServer(Server) {}

protected:
    bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override {
        TWebRequestHead head;
        head.Method = MethodName(Request.method());
        head.Path = Request.url().path(QUrl::FullyEncoded).toLatin1();
        head.Headers = Request.headers();
        const TWebVerdict verdict = WebRequest::Judge(head, fServer.fToken);
        QHttpServerResponder responder = makeResponder(Request, Socket);
        const auto respond = [&](QHttpServerResponder::StatusCode Status, const QByteArray& Type,
                                 const QByteArray& Body, const QByteArray& Location = {}) {
            responder.writeStatusLine(Status);
            for (const auto& [name, value] : WebRequest::SecurityHeaders())
                responder.writeHeader(name, value);
            responder.writeHeader("Content-Type", Type);
            if (!Location.isEmpty())
                responder.writeHeader("Location", Location);
            responder.writeHeader("Content-Length", QByteArray::number(Body.size()));
            responder.writeBody(head.Method == "HEAD" ? QByteArray() : Body);
        };
        const QByteArray text = "text/plain; charset=utf-8";
        switch (verdict.Route) {
        case wrAsset:
            qCDebug(lcWeb).noquote() << "200" << head.Path << "to" << PeerOf(*Socket);
            respond(QHttpServerResponder::StatusCode::Ok, verdict.ContentType, Resource(verdict.Target));
            break;
        case wrRedirect:
            respond(QHttpServerResponder::StatusCode::MovedPermanently, text, "301 Moved Permanently\n",
                    verdict.Target.toLatin1());
            break;
        case wrForbidden:
            qCInfo(lcWeb).noquote() << "403 to" << PeerOf(*Socket) << ":" << verdict.Reason;
            respond(QHttpServerResponder::StatusCode::Forbidden, "text/html; charset=utf-8", WebRequest::ForbiddenPage());
            break;
        case wrMethodNotAllowed:
            respond(QHttpServerResponder::StatusCode::MethodNotAllowed, text, "405 Method Not Allowed\n");
            break;
        case wrNotFound:
            respond(QHttpServerResponder::StatusCode::NotFound, text, "404 Not Found\n");
            break;
        case wrUpgrade: // only the gate hands over upgrades; one here came on a kept-alive connection
        case wrBadRequest:
            respond(QHttpServerResponder::StatusCode::BadRequest, text, "400 Bad Request\n");
            break;
        }
        return true;
    }

    void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override {
        makeResponder(Request, Socket).write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    TWebCompanionServer& fServer;
};

TWebCompanionServer::TWebCompanionServer(QObject* Parent, TTetheringClock* Clock, TWebServerLimits Limits)
    : QObject(Parent), fClock(Clock ? Clock : &TSystemClock::Instance()), fLimits(Limits),
      fToken(WebToken::New()), fSockets(u"Zelvane"_s, QWebSocketServer::NonSecureMode),
      fSequences(Limits.RememberedPages) {
    connect(&fSockets, &QWebSocketServer::newConnection, this, [this] { AcceptSockets(); });
    fPingTimer.setInterval(fLimits.PingMs);
    fPingTimer.callOnTimeout(this, [this] { PingPages(); });
}

TWebCompanionServer::~TWebCompanionServer() {
    // The sockets go without telling the window: it is being taken down too.
    OnPageOpened = nullptr;
    OnPageGone = nullptr;
    OnPagesChanged = nullptr;
    for (auto& [socket, page] : fPages) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
    fPages.clear();
}

bool TWebCompanionServer::Listen(const QHostAddress& Address, quint16 Port, QString& Error) {
    if (fHttp) {
        Error = u"already listening"_s;
        return false;
    }
    auto gate = std::make_unique<TWebGate>(*this);
    if (!gate->listen(Address, Port)) {
        Error = gate->errorString();
        return false;
    }
    fHttp = new TWebHttpServer(*this);
    fGate = gate.release();
    fHttp->bind(fGate); // the HTTP server takes the gate as its child
    fPingTimer.start();
    return true;
}

bool TWebCompanionServer::IsListening() const {
    return fGate && fGate->isListening();
}

quint16 TWebCompanionServer::Port() const {
    return fGate ? fGate->serverPort() : 0;
}

QStringList TWebCompanionServer::PageUrls() const {
    if (!IsListening())
        return {};
    const QHostAddress listening = fGate->serverAddress();
    QList<QHostAddress> addresses;
    if (listening == QHostAddress::Any || listening == QHostAddress::AnyIPv6 || listening == QHostAddress::AnyIPv4) {
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            const bool ipv4 = address.protocol() == QAbstractSocket::IPv4Protocol;
            if (address.isLinkLocal() || (listening == QHostAddress::AnyIPv4 && !ipv4) ||
                (listening == QHostAddress::AnyIPv6 && ipv4))
                continue;
            addresses.append(address);
        }
        // The address a phone can reach first (it is the one the QR code carries), IPv4 before IPv6.
        std::stable_sort(addresses.begin(), addresses.end(), [](const QHostAddress& A, const QHostAddress& B) {
            const auto rank = [](const QHostAddress& Address) {
                return (Address.isLoopback() ? 2 : 0) + (Address.protocol() == QAbstractSocket::IPv4Protocol ? 0 : 1);
            };
            return rank(A) < rank(B);
        });
    } else {
        addresses.append(listening);
    }
    QStringList urls;
    for (QHostAddress address : addresses) {
        address.setScopeId(QString());
        urls.append(WebRequest::PageUrl(address.toString(), Port(), fToken));
    }
    return urls;
}

void TWebCompanionServer::SetToken(const QByteArray& Token) {
    fToken = WebToken::IsWellFormed(Token) ? Token : WebToken::New();
}

void TWebCompanionServer::RenewToken() {
    fToken = WebToken::New();
    qCInfo(lcWeb) << "the drawing page has a new address; closing" << fPages.size() << "page sockets";
    std::vector<QWebSocket*> sockets;
    for (auto& [socket, page] : fPages)
        sockets.push_back(socket);
    // Each page is told why, so that it asks for the new code instead of trying the old address on.
    const TWebRefused old{wrOldAddress, u"This address is old: scan the new code on the desktop"_s};
    for (QWebSocket* socket : sockets) {
        const auto it = fPages.find(socket);
        if (it != fPages.end() && it->second.State != TPageState::psClosing)
            Refuse(socket, it->second, old.Reason, old.Text);
    }
    if (OnTokenChanged)
        OnTokenChanged(fToken);
}

void TWebCompanionServer::RefusePage(const std::string& PageSender, const TWebRefused& Refusal) {
    const auto open = OpenPage(PageSender);
    if (open != fPages.end())
        Refuse(open->first, open->second, Refusal.Reason, Refusal.Text);
}

std::unordered_map<QWebSocket*, TWebCompanionServer::TPage>::iterator
TWebCompanionServer::OpenPage(const std::string& PageSender) {
    return std::find_if(fPages.begin(), fPages.end(),
                        [&](const auto& Entry) { return IsOpenPage(Entry.second, PageSender); });
}

bool TWebCompanionServer::IsOpenPage(const TPage& Page, const std::string& PageSender) {
    return Page.State == TPageState::psOpen && Sender(Page.PageId) == PageSender;
}

void TWebCompanionServer::SetSurfaceSize(std::optional<TSurfaceSize> Size) {
    fSurface = Size;
    if (!Size)
        return;
    for (auto& [socket, page] : fPages) {
        if (page.State != TPageState::psOpen || page.Told == Size)
            continue;
        Send(socket, WebProtocol::EncodeSurface(*Size));
        page.Told = Size;
    }
}

void TWebCompanionServer::SendSceneSync(const std::string& Sender, const QByteArray& Payload) {
    SendDrawingMessage(Sender, WebProtocol::EncodeSceneSync(Payload));
}

void TWebCompanionServer::SendLiveStrokes(const std::string& Sender, const QByteArray& Payload) {
    SendDrawingMessage(Sender, WebProtocol::EncodeLiveStrokes(Payload));
}

void TWebCompanionServer::SendDrawingMessage(const std::string& PageSender, const QByteArray& Message) {
    const auto open = OpenPage(PageSender);
    if (open != fPages.end() && (open->second.Features & hfSceneSync))
        Send(open->first, Message);
}

bool TWebCompanionServer::PageBusy(const std::string& PageSender) const {
    const auto open = std::find_if(fPages.begin(), fPages.end(),
                                   [&](const auto& Entry) { return IsOpenPage(Entry.second, PageSender); });
    return open != fPages.end() && open->first->bytesToWrite() > 0;
}

int TWebCompanionServer::OpenPages() const {
    return int(std::count_if(fPages.begin(), fPages.end(),
                             [](const auto& Entry) { return Entry.second.State == TPageState::psOpen; }));
}

qint64 TWebCompanionServer::PageWeight() {
    qint64 total = 0;
    for (const QString& path : {u":/web/index.html"_s, u":/web/page.js"_s, u":/web/pairing.js"_s, u":/web/page.css"_s})
        total += Resource(path).size();
    return total;
}

qint64 TWebCompanionServer::NowMs() const {
    return fClock->NowMs();
}

std::string TWebCompanionServer::Sender(const QByteArray& PageId) {
    return "web:" + PageId.toHex().toStdString();
}

void TWebCompanionServer::AcceptSockets() {
    while (QWebSocket* socket = fSockets.nextPendingConnection()) {
        socket->setParent(this);
        // A renewal between the head and the end of the handshake: the token the socket came with is
        // looked at again.
        const QByteArray path = socket->requestUrl().path(QUrl::FullyEncoded).toLatin1();
        const QByteArray first = path.mid(1, path.indexOf('/', 1) - 1);
        const bool current = WebToken::Equal(first, fToken);
        if (!current || int(fPages.size()) >= fLimits.MaxPages) {
            // The page shows the close's reason: past the sockets it keeps, it has no other way to say.
            const QString why = current ? u"This desktop is full: too many pages are connecting"_s
                                        : u"This address is old: scan the new code on the desktop"_s;
            qCInfo(lcWeb).noquote() << "closed a page socket from" << socket->peerAddress().toString() << ":" << why;
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
            socket->deleteLater();
            continue;
        }
        socket->setMaxAllowedIncomingMessageSize(quint64(WebProtocol::MaxMessageBytes));
        socket->setMaxAllowedIncomingFrameSize(quint64(WebProtocol::MaxMessageBytes));
        fPages.emplace(socket, TPage{TPageState::psAwaitingHello, {}, socket->peerAddress().toString(),
                                     TWebRateLimiter(fLimits.Burst, fLimits.PerSecond, NowMs()), std::nullopt,
                                     NowMs()});
        connect(socket, &QWebSocket::pong, this, [this, socket] {
            const auto it = fPages.find(socket);
            if (it != fPages.end())
                it->second.HeardMs = NowMs();
        });
        // A socket that never says Hello would hold one of the few page places for good.
        QTimer::singleShot(fLimits.HeadTimeoutMs, socket, [this, socket] {
            const auto it = fPages.find(socket);
            if (it != fPages.end() && it->second.State == TPageState::psAwaitingHello)
                ClosePage(socket, it->second, QWebSocketProtocol::CloseCodePolicyViolated, u"no Hello in time"_s);
        });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray& Bytes) { PageMessage(socket, Bytes); });
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString&) {
            const auto it = fPages.find(socket);
            if (it != fPages.end())
                ClosePage(socket, it->second, QWebSocketProtocol::CloseCodeProtocolError, u"a text message"_s);
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { PageClosed(socket); });
        qCDebug(lcWeb).noquote() << "page socket from" << socket->peerAddress().toString();
    }
}

void TWebCompanionServer::PageMessage(QWebSocket* Socket, const QByteArray& Bytes) {
    const auto it = fPages.find(Socket);
    if (it == fPages.end() || it->second.State == TPageState::psClosing)
        return;
    TPage& page = it->second;
    page.HeardMs = NowMs();
    if (!page.Limiter.Take(NowMs())) {
        ClosePage(Socket, page, QWebSocketProtocol::CloseCodePolicyViolated, u"too many messages"_s);
        return;
    }
    TWebMessage message = WebProtocol::DecodePageMessage(Bytes);
    if (message.Type == 0) {
        ClosePage(Socket, page, QWebSocketProtocol::CloseCodeProtocolError, message.Reason);
        return;
    }
    // Once the page proved the code, everything it sends comes sealed and in its place.
    const bool sealed = page.Pairing && page.Pairing->IsSealed();
    if (sealed != (message.Type == wtPageSealed)) {
        ClosePage(Socket, page, QWebSocketProtocol::CloseCodeProtocolError,
                  sealed ? u"an unsealed message after the access code was proved"_s
                         : u"a sealed message without a proved access code"_s);
        return;
    }
    if (sealed) {
        const QByteArray inner = page.Pairing->Open(message.Sealed);
        message = inner.isEmpty() ? TWebMessage{} : WebProtocol::DecodePageMessage(inner);
        if (message.Type == 0 || message.Type == wtPageSealed) {
            ClosePage(Socket, page, QWebSocketProtocol::CloseCodeProtocolError,
                      inner.isEmpty() ? u"a sealed message that was changed, replayed or moved"_s
                                      : u"sealed: "_s + (message.Reason.isEmpty() ? u"a Sealed"_s : message.Reason));
            return;
        }
    }
    if (page.State == TPageState::psAwaitingHello) {
        if (page.Pairing)
            Exchange(Socket, page, message);
        else if (message.Type != wtHello)
            ClosePage(Socket, page, QWebSocketProtocol::CloseCodeProtocolError, u"a message before Hello"_s);
        else
            Hello(Socket, page, message.Hello);
        return;
    }
    if (message.Type != wtAction) {
        ClosePage(Socket, page, QWebSocketProtocol::CloseCodeProtocolError,
                  message.Type == wtHello ? u"a second Hello"_s : u"an exchange message after Welcome"_s);
        return;
    }
    Action(Socket, page, message.Action);
}

void TWebCompanionServer::PingPages() {
    const qint64 now = NowMs();
    for (auto& [socket, page] : fPages) {
        if (page.State != TPageState::psOpen)
            continue;
        if (now - page.HeardMs > fLimits.SilentMs)
            ClosePage(socket, page, QWebSocketProtocol::CloseCodeGoingAway, u"silent"_s);
        else
            socket->ping();
    }
}

void TWebCompanionServer::Hello(QWebSocket* Socket, TPage& Page, const TWebHello& Hello) {
    if (Hello.Version != WebProtocol::Version) {
        Refuse(Socket, Page, wrUnsupportedVersion,
               Hello.Version < WebProtocol::Version
                   ? u"This page is older than the desktop: reload the page"_s
                   : u"This desktop speaks version %1 of the page"_s.arg(WebProtocol::Version));
        return;
    }
    Page.PageId = Hello.PageId;
    Page.Features = Hello.Features;
    Page.Name = Hello.Name;
    if (fAccessCode.isEmpty()) {
        Admit(Socket, Page);
        return;
    }
    Page.Pairing = std::make_unique<TWebPairing>(fAttempts, Page.Address);
    // Checked before any exchange, so that an address over the limit gets nothing to test a guess with.
    if (Page.Pairing->Blocked(NowMs())) {
        Refuse(Socket, Page, wrTooManyAttempts, u"too many wrong access codes; try again in a minute"_s);
        return;
    }
    const QByteArray challenge = Page.Pairing->Challenge(fAccessCode, Hello);
    if (challenge.isEmpty()) {
        ClosePage(Socket, Page, QWebSocketProtocol::CloseCodeBadOperation, u"the exchange could not start"_s);
        return;
    }
    Send(Socket, challenge);
}

void TWebCompanionServer::Exchange(QWebSocket* Socket, TPage& Page, const TWebMessage& Message) {
    TWebPairing& pairing = *Page.Pairing;
    if (pairing.Step() == TWebPairing::TStep::wpChallenged && Message.Type == wtShare) {
        // A lockout that began after the challenge holds for it too: no proof, so no guess tested.
        if (pairing.Blocked(NowMs())) {
            Refuse(Socket, Page, wrTooManyAttempts, u"too many wrong access codes; try again in a minute"_s);
            return;
        }
        const QByteArray proof = pairing.Prove(Message.Share, NowMs());
        if (proof.isEmpty())
            ClosePage(Socket, Page, QWebSocketProtocol::CloseCodeProtocolError, u"a share that is no valid element"_s);
        else
            Send(Socket, proof);
        return;
    }
    if (pairing.Step() == TWebPairing::TStep::wpProved && Message.Type == wtConfirm) {
        if (pairing.Confirm(Message.Proof, NowMs()))
            Admit(Socket, Page);
        else
            Refuse(Socket, Page, wrWrongCode, u"wrong access code"_s);
        return;
    }
    ClosePage(Socket, Page, QWebSocketProtocol::CloseCodeProtocolError,
              u"a message of type 0x%1 out of place in the access code's exchange"_s.arg(int(Message.Type), 2, 16, QChar(u'0')));
}

void TWebCompanionServer::Admit(QWebSocket* Socket, TPage& Page) {
    // Whether the room has a place for this person, asked only once the page has shown it may draw.
    if (OnAdmit) {
        const std::optional<TWebRefused> refusal = OnAdmit(Sender(Page.PageId));
        if (refusal) {
            Refuse(Socket, Page, refusal->Reason, refusal->Text);
            return;
        }
    }
    // The page's earlier socket, if one is still open, is a connection it has given up on.
    for (auto& [socket, page] : fPages) {
        if (socket != Socket && page.State == TPageState::psOpen && page.PageId == Page.PageId)
            ClosePage(socket, page, QWebSocketProtocol::CloseCodeNormal, u"the page connected again"_s);
    }
    Page.State = TPageState::psOpen;
    TWebWelcome welcome;
    welcome.LastSeq = fSequences.Last(Page.PageId).value_or(0);
    welcome.Surface = fSurface.value_or(TSurfaceSize{});
    welcome.DesktopName = fDesktopName;
    Page.Told = fSurface;
    Send(Socket, WebProtocol::EncodeWelcome(welcome));
    qCInfo(lcWeb).noquote() << "page" << QString::fromLatin1(Page.PageId.toHex()) << "from" << Page.Address
                            << "connected; last seq" << welcome.LastSeq << (Page.Pairing ? "(code proved)" : "");
    if (OnPageOpened)
        OnPageOpened(Sender(Page.PageId), Page.Name);
    if (OnPagesChanged)
        OnPagesChanged();
}

void TWebCompanionServer::Send(QWebSocket* Socket, const QByteArray& Message) {
    const auto it = fPages.find(Socket);
    const bool sealed = it != fPages.end() && it->second.Pairing && it->second.Pairing->IsSealed();
    Socket->sendBinaryMessage(sealed ? it->second.Pairing->Seal(Message) : Message);
}

void TWebCompanionServer::Action(QWebSocket* Socket, TPage& Page, const TWebAction& Action) {
    const std::optional<std::uint32_t> last = fSequences.Last(Page.PageId);
    if (last && Action.Seq <= *last) {
        // A resend of what was applied before a reconnection: said again, never applied twice.
        Send(Socket, WebProtocol::EncodeAck(Action.Seq));
        return;
    }
    if (last && Action.Seq != *last + 1) {
        ClosePage(Socket, Page, QWebSocketProtocol::CloseCodeProtocolError,
                  u"seq %1 after %2: a gap"_s.arg(Action.Seq).arg(*last));
        return;
    }
    TAppMessage message = AppProtocol::DecodeStream(WebProtocol::ActionHint(Action.Kind), Action.Payload);
    if (message.Kind == TAppMessageKind::amIgnored) {
        ClosePage(Socket, Page, QWebSocketProtocol::CloseCodeProtocolError, u"seq %1: %2"_s.arg(Action.Seq).arg(message.Reason));
        return;
    }
    fSequences.Applied(Page.PageId, Action.Seq);
    // The handler may do anything, closing this very socket included: Page is not read after it.
    const QPointer<QWebSocket> socket(Socket);
    const QString notTaken = OnMessage ? OnMessage(Sender(Page.PageId), std::move(message)) : QString();
    if (!socket)
        return;
    Send(socket, WebProtocol::EncodeAck(Action.Seq));
    // Acknowledged all the same: sent again, it would meet the same answer.
    if (!notTaken.isEmpty())
        Send(socket, WebProtocol::EncodeNotTaken({Action.Seq, notTaken}));
}

void TWebCompanionServer::Refuse(QWebSocket* Socket, TPage& Page, TWebRefusal Reason, const QString& Text) {
    Send(Socket, WebProtocol::EncodeRefused({Reason, Text}));
    ClosePage(Socket, Page, QWebSocketProtocol::CloseCodeNormal, Text);
}

void TWebCompanionServer::ClosePage(QWebSocket* Socket, TPage& Page, int Code, const QString& Reason) {
    if (Page.State == TPageState::psClosing)
        return;
    const bool wasOpen = Page.State == TPageState::psOpen;
    Page.State = TPageState::psClosing;
    const std::string sender = Sender(Page.PageId);
    if (Code == QWebSocketProtocol::CloseCodeNormal)
        qCInfo(lcWeb).noquote() << "closing the socket of" << Page.Address << ":" << Reason;
    else
        qCWarning(lcWeb).noquote() << "closing the socket of" << Page.Address << "(" << Code << "):" << Reason;
    // The close frame's reason is at most 123 bytes.
    Socket->close(QWebSocketProtocol::CloseCode(Code), Reason.left(60));
    if (wasOpen) {
        if (OnPageGone)
            OnPageGone(sender);
        if (OnPagesChanged)
            OnPagesChanged();
    }
}

// May run inside a close called from this class (the socket can disconnect at once): the entry is
// only marked here and dropped on the next turn of the event loop, so that no caller's reference
// to it goes stale.
void TWebCompanionServer::PageClosed(QWebSocket* Socket) {
    const auto it = fPages.find(Socket);
    if (it == fPages.end())
        return;
    const bool wasOpen = it->second.State == TPageState::psOpen;
    it->second.State = TPageState::psClosing;
    const std::string sender = Sender(it->second.PageId);
    QMetaObject::invokeMethod(
        this,
        [this, Socket] {
            if (fPages.erase(Socket) > 0)
                Socket->deleteLater();
        },
        Qt::QueuedConnection);
    if (wasOpen) {
        qCInfo(lcWeb).noquote() << "page" << QString::fromStdString(sender) << "disconnected";
        if (OnPageGone)
            OnPageGone(sender);
        if (OnPagesChanged)
            OnPagesChanged();
    }
}
