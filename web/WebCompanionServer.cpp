#include "web/WebCompanionServer.h"

#include "tethering/TetheringClock.h"
#include "tethering/TetheringGuesses.h"
#include "web/WebRequest.h"
#include "web/WebSocket.h"
#include "web/WebToken.h"

#include "tethering/TetheringSafeText.h"
#include "tethering/TetheringAddresses.h"

#include <QFile>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

using namespace Qt::StringLiterals;

// QT_LOGGING_RULES="zelvane.web.debug=true" also reports every request and message.
Q_LOGGING_CATEGORY(lcWeb, "zelvane.web", QtInfoMsg)

namespace {

// The bytes of one of the page's files, compiled into the program.
QByteArray Resource(const QString& Path) {
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A wait as people are told it: whole seconds, rounded up, at least one.
qint64 WaitSeconds(qint64 Ms) {
    return std::max<qint64>(1, (Ms + 999) / 1000);
}

} // namespace

// Holds each connection until its request head has arrived, and answers it: every request but an
// accepted WebSocket upgrade is answered here, one per connection, which is then closed. An upgrade
// goes to the WebSocket server. The connections held share a pool of MaxWaitingHeads places with a
// share per address group; a newcomer always gets one, at the cost of the member idle longest.
class TWebGate : public QTcpServer {
public:
    explicit TWebGate(TWebCompanionServer& Server) : fServer(Server) {
        connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError Error) {
            // Out of descriptors the listening socket stays readable: accepting again at once would
            // spin. A second later some may have been given back.
            if (Error != QAbstractSocket::SocketResourceError)
                return;
            fServer.LogRefusal(QString(), u"cannot accept connections now: %1"_s.arg(errorString()));
            pauseAccepting();
            QTimer::singleShot(fServer.fLimits.AcceptRetryMs, this, [this] { resumeAccepting(); });
        });
    }

    // How many connections are held, for the tests.
    int Held() const { return int(fHeld.size()); }

protected:
    void incomingConnection(qintptr Descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(Descriptor)) {
            socket->deleteLater();
            return;
        }
        const QString group = TetheringAddresses::Group(socket->peerAddress());
        MakeRoom(group);
        // Only the head is read here: a peer that sends more before it is judged leaves the rest in
        // the network, not in our memory.
        socket->setReadBufferSize(WebRequest::MaxHeadBytes);
        fHeld.emplace(socket, THeld{++fSerial, group, fServer.NowMs()});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Inspect(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { Drop(socket); });
        // The whole head within HeadTimeoutMs, however it is dripped; an answer that the peer does not
        // take within it is not waited for either.
        QTimer::singleShot(fServer.fLimits.HeadTimeoutMs, socket, [this, socket] {
            const auto it = fHeld.find(socket);
            if (it == fHeld.end())
                return;
            if (!it->second.Answered)
                fServer.LogRefusal(it->second.Group, u"closed a connection from %1: no request in time"_s.arg(it->second.Group));
            Drop(socket);
        });
    }

private:
    // Makes a place for a newcomer from Group: when the pool is full, or the group holds its share,
    // the member idle longest gives way (of the group at its share, else of the group holding the
    // most). Members younger than HeadGraceMs are spared, since a burst of pages opened together (a
    // class behind one address) must not cut itself off: the pool may then hold up to four times its
    // size for a moment, and past that the group holding the most gives way however young.
    void MakeRoom(const QString& Group) {
        const TWebServerLimits& limits = fServer.fLimits;
        const qint64 now = fServer.NowMs();
        const int ofGroup = int(std::count_if(fHeld.begin(), fHeld.end(),
                                              [&](const auto& Entry) { return Entry.second.Group == Group; }));
        const bool groupFull = ofGroup >= limits.MaxWaitingHeadsPerAddress;
        if (!groupFull && int(fHeld.size()) < limits.MaxWaitingHeads)
            return;
        std::vector<TetheringAddresses::TPoolMember> old;
        for (const auto& [held, connection] : fHeld) {
            if (now - connection.SinceMs >= limits.HeadGraceMs && (!groupFull || connection.Group == Group))
                old.push_back({connection.Serial, connection.Group, connection.SinceMs});
        }
        quint64 victim = TetheringAddresses::GivesWay(old, Group, groupFull ? 1 : std::numeric_limits<int>::max(), 1);
        if (victim == 0 && int(fHeld.size()) >= 4 * limits.MaxWaitingHeads) {
            // Even that is full: the group holding the most gives way, however young its members.
            std::vector<TetheringAddresses::TPoolMember> all;
            for (const auto& [held, connection] : fHeld)
                all.push_back({connection.Serial, connection.Group, connection.SinceMs});
            victim = TetheringAddresses::GivesWay(all, Group, std::numeric_limits<int>::max(), 1);
        }
        if (victim == 0)
            return;
        const auto it = std::find_if(fHeld.begin(), fHeld.end(), [victim](const auto& Entry) { return Entry.second.Serial == victim; });
        fServer.LogRefusal(it->second.Group, u"closed a connection from %1: its place went to a newcomer"_s.arg(it->second.Group));
        Drop(it->first);
    }

    struct THeld {
        quint64 Serial = 0;
        QString Group{};
        qint64 SinceMs = 0;
        // How far the bytes were searched for the head's end.
        qsizetype Scanned = 0;
        bool Answered = false;
    };

    void Inspect(QTcpSocket* Socket) {
        const auto it = fHeld.find(Socket);
        if (it == fHeld.end() || it->second.Answered)
            return;
        const QByteArray bytes = Socket->peek(WebRequest::MaxHeadBytes);
        const qsizetype end = WebRequest::HeadEnd(bytes, std::max<qsizetype>(it->second.Scanned - 2, 0));
        it->second.Scanned = bytes.size();
        if (end < 0 && bytes.size() < WebRequest::MaxHeadBytes)
            return;
        TWebRequestHead head;
        const TWebHeadStatus status = WebRequest::ParseHead(bytes, head);
        const QString group = it->second.Group;
        if (status != TWebHeadStatus::hsComplete) {
            Answer(Socket, 400, "Bad Request", {}, group, u"a malformed request"_s);
            return;
        }
        TWebVerdict verdict = WebRequest::Judge(head, fServer.fToken);
        if (verdict.Route != wrForbidden) {
            if (std::optional<TWebVerdict> host = WebRequest::CheckHost(head, fServer.OwnHostNames(head)))
                verdict = *host;
        }
        const bool headOnly = head.Method == "HEAD";
        switch (verdict.Route) {
        case wrUpgrade: {
            // While the address (or the whole desktop) may have no access code checked, a socket
            // would only be told so after its handshake: a flood of guessers is answered here, for
            // the price of a refused request.
            if (!fServer.fAccessCode.isEmpty() && !fServer.fGuesses->Allowed(Socket->peerAddress())) {
                const qint64 wait = WaitSeconds(fServer.fGuesses->WaitMs(Socket->peerAddress()));
                Answer(Socket, 429, "Too Many Requests",
                       WebRequest::Response(429, "Too Many Requests", "text/plain; charset=utf-8",
                                            "429 Too Many Requests\n", false, {{"Retry-After", QByteArray::number(wait)}}),
                       group, u"an upgrade while wrong access codes make it wait"_s);
                return;
            }
            fHeld.erase(it);
            disconnect(Socket, nullptr, this, nullptr);
            Socket->setReadBufferSize(0);
            // The head is read; what follows it belongs to the WebSocket.
            Socket->skip(end);
            qCDebug(lcWeb).noquote() << "WebSocket upgrade from" << group;
            // A small message (an Ack) right after a large one (the drawing) must not wait for the
            // page's delayed acknowledgement of the large one.
            Socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            fServer.Upgrading(Socket, head.Header("Sec-WebSocket-Key"));
            return;
        }
        case wrAsset:
            qCDebug(lcWeb).noquote() << "200" << SafeRemoteText(QString::fromLatin1(head.Path), 80) << "to" << group;
            Answer(Socket, 200, "OK", WebRequest::Response(200, "OK", verdict.ContentType, Resource(verdict.Target), headOnly));
            return;
        case wrRedirect:
            Answer(Socket, 301, "Moved Permanently",
                   WebRequest::Response(301, "Moved Permanently", "text/plain; charset=utf-8", "301 Moved Permanently\n",
                                        headOnly, {{"Location", verdict.Target.toLatin1()}}));
            return;
        case wrForbidden:
            Answer(Socket, 403, "Forbidden", {}, group, verdict.Reason);
            return;
        case wrMisdirected:
            Answer(Socket, 421, "Misdirected Request", {}, group, verdict.Reason);
            return;
        case wrUpgradeRequired:
            Answer(Socket, 426, "Upgrade Required",
                   WebRequest::Response(426, "Upgrade Required", "text/plain; charset=utf-8", "426 Upgrade Required\n",
                                        headOnly, {{"Sec-WebSocket-Version", "13"}}),
                   group, verdict.Reason);
            return;
        case wrContentTooLarge:
            Answer(Socket, 413, "Content Too Large", {}, group, verdict.Reason);
            return;
        case wrMethodNotAllowed:
            Answer(Socket, 405, "Method Not Allowed", {});
            return;
        case wrNotFound:
            Answer(Socket, 404, "Not Found", {});
            return;
        case wrBadRequest:
            Answer(Socket, 400, "Bad Request", {}, group, verdict.Reason);
            return;
        }
    }

    // Sends Response (or the plain one for Status) and closes the connection once it has left; the
    // connection keeps its place in the pool until then. Why, when given, goes to the log.
    void Answer(QTcpSocket* Socket, int Status, const QByteArray& Reason, QByteArray Response,
                const QString& Group = {}, const QString& Why = {}) {
        if (!Why.isEmpty())
            fServer.LogRefusal(Group, u"%1 to %2: %3"_s.arg(Status).arg(Group, SafeRemoteText(Why, 160)));
        const auto it = fHeld.find(Socket);
        it->second.Answered = true;
        it->second.SinceMs = fServer.NowMs();
        Socket->write(Response.isEmpty() ? WebRequest::PlainResponse(Status, Reason) : Response);
        Socket->disconnectFromHost();
    }

    // Ends a held connection and gives its place back.
    void Drop(QTcpSocket* Socket) {
        if (fHeld.erase(Socket) == 0)
            return;
        disconnect(Socket, nullptr, this, nullptr);
        Socket->abort();
        Socket->deleteLater();
    }

    TWebCompanionServer& fServer;
    std::unordered_map<QTcpSocket*, THeld> fHeld;
    quint64 fSerial = 0;
};

TWebCompanionServer::TWebCompanionServer(QObject* Parent, TTetheringClock* Clock, TWebServerLimits Limits)
    : QObject(Parent), fClock(Clock ? Clock : &TSystemClock::Instance()), fLimits(Limits),
      fToken(WebToken::New()),
      fSequences(Limits.RememberedPages),
      fGuesses(std::make_shared<TGuessBudget>(*fClock, TTetheringTimeouts().PairRetryBaseMs,
                                              TTetheringTimeouts().PairRetryMaxMs)) {
    fPingTimer.setInterval(fLimits.PingMs);
    fPingTimer.callOnTimeout(this, [this] { PingPages(); });
    fTurnTimer.setInterval(20);
    fTurnTimer.callOnTimeout(this, [this] { TakeTurns(); });
}

TWebCompanionServer::~TWebCompanionServer() {
    // The sockets go without telling the window: it is being taken down too.
    OnPageOpened = nullptr;
    OnPageGone = nullptr;
    OnPagesChanged = nullptr;
    for (auto& [socket, page] : fPages) {
        socket->disconnect(this);
        socket->Abort();
        delete socket;
    }
    fPages.clear();
}

void TWebCompanionServer::SetGuessBudget(std::shared_ptr<TGuessBudget> Guesses) {
    if (Guesses)
        fGuesses = std::move(Guesses);
}

bool TWebCompanionServer::Listen(const QHostAddress& Address, quint16 Port, QString& Error) {
    if (fGate) {
        Error = u"already listening"_s;
        return false;
    }
    auto gate = std::make_unique<TWebGate>(*this);
    if (!gate->listen(Address, Port)) {
        Error = gate->errorString();
        return false;
    }
    fGate = gate.release();
    fGate->setParent(this);
    fPingTimer.start();
    return true;
}

void TWebCompanionServer::LogRefusal(const QString& Group, const QString& Line) {
    int suppressed = 0;
    if (!fLogThrottle.Take(Group, NowMs(), suppressed))
        return;
    if (suppressed > 0)
        qCInfo(lcWeb).noquote() << Line << u"(and %1 more from there since the last line)"_s.arg(suppressed);
    else
        qCInfo(lcWeb).noquote() << Line;
}

QSet<QByteArray> TWebCompanionServer::OwnHostNames(const TWebRequestHead& Head) {
    // Addresses come and go with networks: a name not known is looked up again, at most once a second.
    const QByteArray asked = WebRequest::HostName(Head.RequestedHost());
    if (fHostNamesMs >= 0 && (fHostNames.contains(asked) || NowMs() - fHostNamesMs < 1'000))
        return fHostNames;
    fHostNamesMs = NowMs();
    fHostNames.clear();
    for (QHostAddress address : QNetworkInterface::allAddresses()) {
        address.setScopeId(QString());
        fHostNames.insert(address.toString().toLatin1().toLower());
        bool ipv4 = false;
        const quint32 v4 = address.toIPv4Address(&ipv4);
        if (ipv4) // an IPv4 address as an IPv6-mapped one
            fHostNames.insert(QHostAddress(v4).toString().toLatin1());
    }
    const QByteArray host = QHostInfo::localHostName().toLatin1().toLower();
    for (const QByteArray& name : {host, host + ".local", QByteArray("localhost")}) {
        if (!name.isEmpty() && name != ".local")
            fHostNames.insert(name);
    }
    return fHostNames;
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
    std::vector<TWebSocket*> sockets;
    for (auto& [socket, page] : fPages)
        sockets.push_back(socket);
    // Each page is told why, so that it asks for the new code instead of trying the old address on.
    const TWebRefused old{wrOldAddress, u"This address is old: scan the new code on the desktop"_s};
    for (TWebSocket* socket : sockets) {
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

std::unordered_map<TWebSocket*, TWebCompanionServer::TPage>::iterator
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
    return open != fPages.end() && open->first->BytesToWrite() > 0;
}

int TWebCompanionServer::OpenPages() const {
    return int(std::count_if(fPages.begin(), fPages.end(),
                             [](const auto& Entry) { return Entry.second.State == TPageState::psOpen; }));
}

int TWebCompanionServer::HeldConnections() const {
    return fGate ? fGate->Held() : 0;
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

void TWebCompanionServer::Upgrading(QTcpSocket* Raw, const QByteArray& Key) {
    const QString group = TetheringAddresses::Group(Raw->peerAddress());
    MakeRoomForPage(group);
    auto* socket = new TWebSocket(Raw, WebProtocol::MaxMessageBytes, fLimits.MaxUnsentBytes, this);
    TPage page{TPageState::psAwaitingHello, {}, Raw->peerAddress().toString(),
               TWebRateLimiter(fLimits.Burst, fLimits.PerSecond, NowMs()), std::nullopt, NowMs()};
    page.Group = group;
    page.Serial = ++fPageSerial;
    page.ActionMs = NowMs();
    fPages.emplace(socket, std::move(page));
    // A ping or a pong says the page is there; each counts as a message, so that neither can be sent
    // without limit (every ping is answered).
    const auto controlFrame = [this, socket] {
        const auto it = fPages.find(socket);
        if (it == fPages.end() || it->second.State == TPageState::psClosing)
            return;
        it->second.HeardMs = NowMs();
        if (!it->second.Limiter.Take(NowMs()))
            ClosePage(socket, it->second, WebSocketFrames::wcPolicyViolated, u"too many messages"_s);
    };
    connect(socket, &TWebSocket::PingReceived, this, controlFrame);
    connect(socket, &TWebSocket::PongReceived, this, controlFrame);
    // A socket that never says Hello, or never finishes proving the code, would hold one of the
    // few page places for good.
    QTimer::singleShot(fLimits.HeadTimeoutMs, socket, [this, socket] {
        const auto it = fPages.find(socket);
        if (it != fPages.end() && it->second.State == TPageState::psAwaitingHello)
            ClosePage(socket, it->second, WebSocketFrames::wcPolicyViolated,
                      it->second.Pairing ? u"the access code not proved in time"_s : u"no Hello in time"_s);
    });
    connect(socket, &TWebSocket::BinaryMessage, this, [this, socket](const QByteArray& Bytes) { PageMessage(socket, Bytes); });
    // The socket has already sent its close frame; the page is only told why in the log.
    connect(socket, &TWebSocket::Failed, this, [this, socket](int Code, const QString& Reason) {
        const auto it = fPages.find(socket);
        if (it != fPages.end())
            ClosePage(socket, it->second, Code, Reason);
    });
    connect(socket, &TWebSocket::PeerClosed, this, [this, socket](int Code) {
        const auto it = fPages.find(socket);
        if (it == fPages.end() || it->second.State == TPageState::psClosing)
            return;
        qCDebug(lcWeb).noquote() << "page socket of" << it->second.Address << "closed by the page:" << Code;
        const bool wasOpen = it->second.State == TPageState::psOpen;
        it->second.State = TPageState::psClosing;
        EndPage(socket, wasOpen, Sender(it->second.PageId));
    });
    connect(socket, &TWebSocket::FellBehind, this, [this, socket, group] {
        LogRefusal(group, u"cut a page socket from %1: it reads nothing of what it is sent"_s.arg(socket->PeerAddress().toString()));
    });
    connect(socket, &TWebSocket::Disconnected, this, [this, socket] { PageClosed(socket); });
    qCDebug(lcWeb).noquote() << "page socket from" << Raw->peerAddress().toString();
    socket->Start(Key);
}

void TWebCompanionServer::MakeRoomForPage(const QString& Group) {
    // Sockets being closed hold no place: they are cut within CloseMs anyway.
    std::vector<TetheringAddresses::TPoolMember> members;
    for (const auto& [socket, page] : fPages) {
        if (page.State != TPageState::psClosing)
            members.push_back({page.Serial, page.Group, page.ActionMs});
    }
    const int share = fLimits.MaxPagesPerAddress > 0 ? fLimits.MaxPagesPerAddress : fLimits.MaxPages;
    const quint64 victim = TetheringAddresses::GivesWay(members, Group, share, fLimits.MaxPages);
    if (victim == 0)
        return;
    const auto it = std::find_if(fPages.begin(), fPages.end(),
                                 [victim](const auto& Entry) { return Entry.second.Serial == victim; });
    LogRefusal(it->second.Group, u"a page socket of %1 gave its place to a newcomer"_s.arg(it->second.Group));
    ClosePage(it->first, it->second, WebSocketFrames::wcPolicyViolated,
              u"Your place went to someone new: nothing was drawn here for a while"_s);
}

void TWebCompanionServer::PageMessage(TWebSocket* Socket, const QByteArray& Bytes) {
    const auto it = fPages.find(Socket);
    if (it == fPages.end() || it->second.State == TPageState::psClosing)
        return;
    TPage& page = it->second;
    page.HeardMs = NowMs();
    if (!page.Limiter.Take(NowMs())) {
        ClosePage(Socket, page, WebSocketFrames::wcPolicyViolated, u"too many messages"_s);
        return;
    }
    TWebMessage message = WebProtocol::DecodePageMessage(Bytes);
    if (message.Type == 0) {
        ClosePage(Socket, page, WebSocketFrames::wcProtocolError, message.Reason);
        return;
    }
    // Once the page proved the code, everything it sends comes sealed and in its place.
    const bool sealed = page.Pairing && page.Pairing->IsSealed();
    if (sealed != (message.Type == wtPageSealed)) {
        ClosePage(Socket, page, WebSocketFrames::wcProtocolError,
                  sealed ? u"an unsealed message after the access code was proved"_s
                         : u"a sealed message without a proved access code"_s);
        return;
    }
    if (sealed) {
        const QByteArray inner = page.Pairing->Open(message.Sealed);
        message = inner.isEmpty() ? TWebMessage{} : WebProtocol::DecodePageMessage(inner);
        if (message.Type == 0 || message.Type == wtPageSealed) {
            ClosePage(Socket, page, WebSocketFrames::wcProtocolError,
                      inner.isEmpty() ? u"a sealed message that was changed, replayed or moved"_s
                                      : u"sealed: "_s + (message.Reason.isEmpty() ? u"a Sealed"_s : message.Reason));
            return;
        }
    }
    if (page.State == TPageState::psAwaitingHello) {
        if (page.Pairing)
            Exchange(Socket, page, message);
        else if (message.Type != wtHello)
            ClosePage(Socket, page, WebSocketFrames::wcProtocolError, u"a message before Hello"_s);
        else
            Hello(Socket, page, message.Hello);
        return;
    }
    if (message.Type != wtAction) {
        ClosePage(Socket, page, WebSocketFrames::wcProtocolError,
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
            ClosePage(socket, page, WebSocketFrames::wcGoingAway, u"silent"_s);
        else
            socket->Ping();
    }
}

void TWebCompanionServer::Hello(TWebSocket* Socket, TPage& Page, const TWebHello& Hello) {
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
    Page.Pairing = std::make_unique<TWebPairing>(fGuesses, QHostAddress(Page.Address));
    // Checked before any exchange, so that an address over the limit gets nothing to test a guess with.
    if (!Page.Pairing->OpenChallenge()) {
        TWebMessage held;
        held.Type = wtHello;
        held.Hello = Hello;
        if (fGuesses->Allowed(QHostAddress(Page.Address)))
            HoldForTurn(Socket, Page, held);
        else
            RefuseGuess(Socket, Page);
        return;
    }
    const QByteArray challenge = Page.Pairing->Challenge(fAccessCode, Hello);
    if (challenge.isEmpty()) {
        ClosePage(Socket, Page, WebSocketFrames::wcInternalError, u"the exchange could not start"_s);
        return;
    }
    Send(Socket, challenge);
}

void TWebCompanionServer::RefuseGuess(TWebSocket* Socket, TPage& Page) {
    const qint64 seconds = WaitSeconds(Page.Pairing->WaitMs());
    Refuse(Socket, Page, wrTooManyAttempts,
           u"Too many wrong access codes were tried: try again in %1 s"_s.arg(std::min<qint64>(seconds, 60)));
}

void TWebCompanionServer::Exchange(TWebSocket* Socket, TPage& Page, const TWebMessage& Message) {
    TWebPairing& pairing = *Page.Pairing;
    if (pairing.Step() == TWebPairing::TStep::wpChallenged && Message.Type == wtShare) {
        if (pairing.WaitMs() > 0 && fGuesses->Allowed(QHostAddress(Page.Address))) {
            HoldForTurn(Socket, Page, Message);
            return;
        }
        bool locked = false;
        const QByteArray proof = pairing.Prove(Message.Share, locked);
        if (locked)
            RefuseGuess(Socket, Page);
        else if (proof.isEmpty())
            ClosePage(Socket, Page, WebSocketFrames::wcProtocolError, u"a share that is no valid element"_s);
        else
            Send(Socket, proof);
        return;
    }
    if (pairing.Step() == TWebPairing::TStep::wpProved && Message.Type == wtConfirm) {
        if (pairing.Confirm(Message.Proof))
            Admit(Socket, Page);
        else
            Refuse(Socket, Page, wrWrongCode, u"wrong access code"_s);
        return;
    }
    ClosePage(Socket, Page, WebSocketFrames::wcProtocolError,
              u"a message of type 0x%1 out of place in the access code's exchange"_s.arg(int(Message.Type), 2, 16, QChar(u'0')));
}

void TWebCompanionServer::HoldForTurn(TWebSocket* Socket, TPage& Page, const TWebMessage& Message) {
    Page.Held = Message;
    fWaitingTurn.push_back(Socket);
    if (!fTurnTimer.isActive())
        fTurnTimer.start();
}

void TWebCompanionServer::TakeTurns() {
    // Each held step runs again as it first ran, and holds itself again if its turn has not come; a
    // lockout that began meanwhile refuses it as any other.
    std::vector<TWebSocket*> waiting;
    waiting.swap(fWaitingTurn);
    for (TWebSocket* socket : waiting) {
        const auto it = fPages.find(socket);
        if (it == fPages.end() || it->second.State != TPageState::psAwaitingHello || !it->second.Held)
            continue;
        const TWebMessage held = *std::exchange(it->second.Held, std::nullopt);
        if (held.Type == wtHello)
            Hello(socket, it->second, held.Hello);
        else
            Exchange(socket, it->second, held);
    }
    if (fWaitingTurn.empty())
        fTurnTimer.stop();
}

void TWebCompanionServer::Admit(TWebSocket* Socket, TPage& Page) {
    // New page ids are few per address and minute, so that churning them cannot make the desktop
    // forget the seq of a page that is away for a moment.
    if (!fSequences.Start(Page.PageId, Page.Group, NowMs())) {
        Refuse(Socket, Page, wrRoomFull, u"Too many new pages are connecting: try again in a minute"_s);
        return;
    }
    // Whether the room has a place for this person, asked only once the page has shown it may draw.
    // In a full room the page that has drawn nothing for longest gives its place, if it has been idle
    // for IdleGivesWayMs: a page that only watches keeps its place while there is room.
    if (OnAdmit) {
        std::optional<TWebRefused> refusal = OnAdmit(Sender(Page.PageId));
        if (refusal && refusal->Reason == wrRoomFull && GiveWayToNewcomer(Socket))
            refusal = OnAdmit(Sender(Page.PageId));
        if (refusal) {
            Refuse(Socket, Page, refusal->Reason, refusal->Text);
            return;
        }
    }
    // The page's earlier socket, if one is still open, is a connection it has given up on.
    for (auto& [socket, page] : fPages) {
        if (socket != Socket && page.State == TPageState::psOpen && page.PageId == Page.PageId)
            ClosePage(socket, page, WebSocketFrames::wcNormal, u"the page connected again"_s);
    }
    Page.State = TPageState::psOpen;
    TWebWelcome welcome;
    welcome.LastSeq = fSequences.Last(Page.PageId, NowMs()).value_or(0);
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

void TWebCompanionServer::Send(TWebSocket* Socket, const QByteArray& Message) {
    const auto it = fPages.find(Socket);
    const bool sealed = it != fPages.end() && it->second.Pairing && it->second.Pairing->IsSealed();
    // A page that lets too much wait is cut off here (TWebSocket::FellBehind).
    Socket->SendBinary(sealed ? it->second.Pairing->Seal(Message) : Message);
}

bool TWebCompanionServer::GiveWayToNewcomer(TWebSocket* Newcomer) {
    const qint64 now = NowMs();
    auto idlest = fPages.end();
    for (auto it = fPages.begin(); it != fPages.end(); ++it) {
        if (it->first == Newcomer || it->second.State != TPageState::psOpen || now - it->second.ActionMs < fLimits.IdleGivesWayMs)
            continue;
        if (idlest == fPages.end() || it->second.ActionMs < idlest->second.ActionMs)
            idlest = it;
    }
    if (idlest == fPages.end())
        return false;
    Refuse(idlest->first, idlest->second, wrRoomFull, u"Your place went to someone new: you had not drawn for a while"_s);
    return true;
}

void TWebCompanionServer::Action(TWebSocket* Socket, TPage& Page, const TWebAction& Action) {
    Page.ActionMs = NowMs();
    // Seqs run from 1 to 2^32 - 1 and never wrap: 0 would read as a resend of what was applied long
    // ago. A page that used them all goes on under a new page id.
    if (Action.Seq == 0) {
        ClosePage(Socket, Page, WebSocketFrames::wcProtocolError, u"seq 0"_s);
        return;
    }
    const std::optional<std::uint32_t> last = fSequences.Last(Page.PageId, NowMs());
    if (last && Action.Seq <= *last) {
        // A resend of what was applied before a reconnection: said again, never applied twice.
        Send(Socket, WebProtocol::EncodeAck(Action.Seq));
        return;
    }
    if (last && Action.Seq != *last + 1) {
        ClosePage(Socket, Page, WebSocketFrames::wcProtocolError,
                  u"seq %1 after %2: a gap"_s.arg(Action.Seq).arg(*last));
        return;
    }
    TAppMessage message = AppProtocol::DecodeStream(WebProtocol::ActionHint(Action.Kind), Action.Payload);
    if (message.Kind == TAppMessageKind::amIgnored) {
        ClosePage(Socket, Page, WebSocketFrames::wcProtocolError, u"seq %1: %2"_s.arg(Action.Seq).arg(message.Reason));
        return;
    }
    fSequences.Applied(Page.PageId, Action.Seq, NowMs());
    // The handler may do anything, closing this very socket included: Page is not read after it.
    const QPointer<TWebSocket> socket(Socket);
    const QString notTaken = OnMessage ? OnMessage(Sender(Page.PageId), std::move(message)) : QString();
    if (!socket)
        return;
    Send(socket, WebProtocol::EncodeAck(Action.Seq));
    // Acknowledged all the same: sent again, it would meet the same answer.
    if (!notTaken.isEmpty())
        Send(socket, WebProtocol::EncodeNotTaken({Action.Seq, notTaken}));
}

void TWebCompanionServer::Refuse(TWebSocket* Socket, TPage& Page, TWebRefusal Reason, const QString& Text) {
    Send(Socket, WebProtocol::EncodeRefused({Reason, Text}));
    ClosePage(Socket, Page, WebSocketFrames::wcNormal, Text);
}

void TWebCompanionServer::ClosePage(TWebSocket* Socket, TPage& Page, int Code, const QString& Reason) {
    if (Page.State == TPageState::psClosing)
        return;
    const bool wasOpen = Page.State == TPageState::psOpen;
    Page.State = TPageState::psClosing;
    const std::string sender = Sender(Page.PageId);
    if (Code == WebSocketFrames::wcNormal)
        LogRefusal(Page.Group, u"closing the socket of %1: %2"_s.arg(Page.Address, Reason));
    else
        LogRefusal(Page.Group, u"closing the socket of %1 (%2): %3"_s.arg(Page.Address).arg(Code).arg(Reason));
    Socket->Close(Code, Reason);
    EndPage(Socket, wasOpen, sender);
}

void TWebCompanionServer::EndPage(TWebSocket* Socket, bool WasOpen, const std::string& PageSender) {
    // A peer that never answers the close (or reads nothing) does not keep the socket: it holds no
    // page place from now on, and is cut when its closing takes too long.
    QTimer::singleShot(fLimits.CloseMs, Socket, [Socket] { Socket->Abort(); });
    if (WasOpen) {
        if (OnPageGone)
            OnPageGone(PageSender);
        if (OnPagesChanged)
            OnPagesChanged();
    }
}

// May run inside a close called from this class (the socket can disconnect at once): the entry is
// only marked here and dropped on the next turn of the event loop, so that no caller's reference
// to it goes stale.
void TWebCompanionServer::PageClosed(TWebSocket* Socket) {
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
