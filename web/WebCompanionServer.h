#pragma once

#include "link/AppProtocol.h"
#include "web/WebGuards.h"
#include "web/WebLimits.h"
#include "web/WebPairing.h"
#include "web/WebProtocol.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QTcpSocket;
class TWebSocket;
struct TWebRequestHead;
class TTetheringClock;
class TWebGate;

struct TWebServerLimits {
    // Messages a page may send at once, and a second after that. A page resending what a restart
    // left unacknowledged sends a burst; a pen sends at most 250 updates a second.
    int Burst = 1000;
    int PerSecond = 500;
    // Page ids whose last seq is remembered.
    int RememberedPages = 1024;
    // Open page sockets, and connections whose request head has not arrived yet. The desktop sets
    // the first from the room's size, with places to tell the pages past it that it is full.
    int MaxPages = 16;
    int MaxWaitingHeads = 64;
    // The places of either kind one address group (an IPv4 address, an IPv6 /64) may hold while
    // others want them: past its share, its own member idle longest gives way to its newcomer. Page
    // sockets have no share of their own by default (0: the whole pool), since a class behind one
    // address (a school's NAT) must fit; a full pool still takes from the group holding the most.
    int MaxWaitingHeadsPerAddress = 16;
    int MaxPagesPerAddress = 0;
    // How long a connection may take to send its request head, and a page socket its Hello. One younger
    // than HeadGraceMs never gives way to a newcomer.
    int HeadTimeoutMs = 10'000;
    int HeadGraceMs = 1'000;
    // How long a page socket being closed may take to finish its closing handshake before it is cut.
    int CloseMs = 3'000;
    // What may wait to be sent on one page socket (the drawing as one message at most, and what
    // follows it); a page that takes no more than this is cut off.
    qint64 MaxUnsentBytes = 4 * 1024 * 1024;
    // Out of descriptors, accepting waits this long before it tries again.
    int AcceptRetryMs = 1'000;
    // Open pages are pinged this often; one not heard from (a message or a pong) for SilentMs is
    // taken for gone, as a phone that went to sleep or out of range leaves its socket open.
    int PingMs = 10'000;
    int SilentMs = 35'000;
    // In a full room, the page that has sent no Action for longest gives its place to a newcomer, if
    // that is at least this long. A page drawing sends an Action at every stroke and every few
    // milliseconds of one, so only those who watch or have stopped for a while give way.
    int IdleGivesWayMs = 10'000;
};

// The drawing page's server: serves the page to any browser that has the address with the current
// token, and turns what the page's WebSocket says into app-protocol messages for the desktop, the
// same values a tethering companion's resources decode to.
//
// Wire grammar (docs/web-protocol.md):
//   page    -> desktop: Hello(version, page id, nonce), then Action(seq, kind, payload)...
//   desktop -> page   : Welcome(last seq, surface, name) | Refused(reason, text); Ack(seq) per Action;
//                       Surface(w, h) whenever the drawing surface changes.
// With an access code the page proves it before its Welcome, and every message after is sealed:
//   Hello -> Challenge(nonce, share); Share(share) -> Proof(mac); Confirm(mac) -> sealed(Welcome)...
//
// Every connection is looked at before any HTTP or WebSocket code sees it: the request head is read
// on the raw socket and a wrong token or origin is answered 403 there. The gate answers every HTTP
// request itself, and an accepted upgrade becomes a TWebSocket. Lives on one thread; sends never wait.
class TWebCompanionServer : public QObject {
    Q_OBJECT

public:
    // Clock: the time rate and attempt limits go by (the system clock when null; not owned).
    explicit TWebCompanionServer(QObject* Parent = nullptr, TTetheringClock* Clock = nullptr,
                                 TWebServerLimits Limits = TWebServerLimits());
    ~TWebCompanionServer() override;

    // False with Error set when the port cannot be had (in use, say). Address Any listens on every
    // local address, IPv4 and IPv6.
    bool Listen(const QHostAddress& Address, quint16 Port, QString& Error);
    bool IsListening() const;
    quint16 Port() const;
    // The page's address on each address it is reachable at: the listening address, or when that is
    // Any every local address but link-local ones, other addresses before loopback.
    QStringList PageUrls() const;

    QByteArray Token() const { return fToken; }
    // Takes Token when it is well formed (a saved one), else makes a new one. Does not close sockets.
    void SetToken(const QByteArray& Token);
    // A new token: every address given out so far stops working, and every page is told so
    // (Refused, old address) and its socket closed.
    void RenewToken();
    // Sends open page Sender the refusal and closes its socket.
    void RefusePage(const std::string& Sender, const TWebRefused& Refusal);
    // In a full room, the open page that has sent no Action for longest gives its place, if that is
    // at least IdleGivesWayMs, as it does for a page that comes: for a companion turned away, whose
    // next try then finds the place. True when a page gave way.
    bool FreeIdlePlace() { return GiveWayToNewcomer(nullptr); }

    // The desktop's access-code guesses, one budget with its companions' pairing; the server has its
    // own (on its clock) until it is given one.
    void SetGuessBudget(std::shared_ptr<TGuessBudget> Guesses);
    std::shared_ptr<TGuessBudget> GuessBudget() const { return fGuesses; }
    // Pages must prove that they know Code before they draw; empty, any page may draw.
    void SetAccessCode(const QString& Code) { fAccessCode = Code; }
    void SetDesktopName(const QString& Name) { fDesktopName = Name; }
    // Tells every open page the new size, once for each size.
    void SetSurfaceSize(std::optional<TSurfaceSize> Size);

    // Takes effect for what comes from now on.
    void SetLimits(const TWebServerLimits& Limits) { fLimits = Limits; }
    const TWebServerLimits& Limits() const { return fLimits; }
    // Pages that have been welcomed and are still connected.
    int OpenPages() const;
    // Connections the server holds before their request head has arrived or while they are answered.
    int HeldConnections() const;
    // Sends page Sender the desktop's drawing, or what changed of it (a SceneSync payload), if it is
    // open and said in its Hello that it shows it; a page that did not is sent nothing.
    void SendSceneSync(const std::string& Sender, const QByteArray& Payload);
    // The same for what others' strokes in progress did (a LiveStrokes payload).
    void SendLiveStrokes(const std::string& Sender, const QByteArray& Payload);
    // Whether what was sent to page Sender has not all left yet: a page that falls behind is sent the
    // next message only once it has.
    bool PageBusy(const std::string& Sender) const;

    // A decoded scene action or stroke update of page Sender ("web:" + page id in hex).
    // Returns why the desktop did not take it (its drawing is full), or an empty string; the page is
    // told (NotTaken) after the acknowledgement.
    std::function<QString(const std::string& Sender, TAppMessage Message)> OnMessage;
    // Whether page Sender, which gave the right access code, may draw: nothing to welcome it, else
    // the refusal it is sent before its socket closes.
    std::function<std::optional<TWebRefused>(const std::string& Sender)> OnAdmit;
    // Page Sender was welcomed, with the name its person gave (empty: none); it counts among
    // OpenPages from now on.
    std::function<void(const std::string& Sender, const QString& Name)> OnPageOpened;
    // A page's socket closed: a stroke it was drawing will not be finished.
    std::function<void(const std::string& Sender)> OnPageGone;
    // OpenPages changed.
    std::function<void()> OnPagesChanged;
    // RenewToken made a new token (the desktop saves it).
    std::function<void(const QByteArray& Token)> OnTokenChanged;

    // What the drawing page's resources weigh together, in bytes.
    static qint64 PageWeight();

private:
    friend class TWebGate;

    enum class TPageState { psAwaitingHello, psOpen, psClosing };
    struct TPage {
        TPageState State = TPageState::psAwaitingHello;
        QByteArray PageId;
        QString Address;
        TWebRateLimiter Limiter;
        std::optional<TSurfaceSize> Told;
        qint64 HeardMs = 0;
        // Its Hello's features (TWebHelloFeature).
        std::uint8_t Features = 0;
        // Its address group, and its place in the pool of page sockets.
        QString Group{};
        quint64 Serial = 0;
        // When it last sent an Action (its start until then): how idle it is when others want its place.
        qint64 ActionMs = 0;
        // The name its Hello gave, for its Welcome.
        QString Name{};
        // The access code's exchange and, once it is proved, the seals; none without a code.
        std::unique_ptr<TWebPairing> Pairing{};
        // A Hello or Share held until the guess budget gives its address a turn (TakeTurns).
        std::optional<TWebMessage> Held{};
    };

    // The gate hands over Raw, whose upgrade with Key it accepted: it becomes a page socket.
    void Upgrading(QTcpSocket* Raw, const QByteArray& Key);
    // Makes room for one more page socket from Group, when the pool is full or Group at its share.
    void MakeRoomForPage(const QString& Group);
    // In a full room, refuses the open page that has sent no Action for longest, when that is at least
    // IdleGivesWayMs; true when it did.
    bool GiveWayToNewcomer(TWebSocket* Newcomer);
    // Logs a refusal of what came from Group, at most once per group per interval with a count.
    void LogRefusal(const QString& Group, const QString& Line);
    // This desktop's names a request may carry as its Host.
    QSet<QByteArray> OwnHostNames(const TWebRequestHead& Head);
    void PageMessage(TWebSocket* Socket, const QByteArray& Bytes);
    void Hello(TWebSocket* Socket, TPage& Page, const TWebHello& Hello);
    // Refuses a page whose address (or the whole desktop) may not have a guess checked now.
    void RefuseGuess(TWebSocket* Socket, TPage& Page);
    // Holds Message of a page whose address may try the code but must wait its turn (exchanges or a
    // check of its own or of all under way, no lockout): pages that come together (a class behind one
    // address, or every page after the desktop restarts) go on one by one instead of being told to
    // come back later, all at the same moments.
    void HoldForTurn(TWebSocket* Socket, TPage& Page, const TWebMessage& Message);
    // Lets held pages go on, in the order they came, as far as the budget gives turns.
    void TakeTurns();
    // A Share or a Confirm of the access code's exchange.
    void Exchange(TWebSocket* Socket, TPage& Page, const TWebMessage& Message);
    // Welcomes a page that said Hello and proved the code if one is needed, when the room has a place.
    void Admit(TWebSocket* Socket, TPage& Page);
    // Every message the desktop sends a page goes out here: sealed once the page proved the code.
    void Send(TWebSocket* Socket, const QByteArray& Message);
    void Action(TWebSocket* Socket, TPage& Page, const TWebAction& Action);
    void Refuse(TWebSocket* Socket, TPage& Page, TWebRefusal Reason, const QString& Text);
    // Ends one page's socket; nothing it sent afterwards is read.
    void ClosePage(TWebSocket* Socket, TPage& Page, int Code, const QString& Reason);
    // What follows once a page socket is closing (Page marked so, WasOpen what it was before): it
    // leaves the room, and is cut if its close takes longer than CloseMs.
    void EndPage(TWebSocket* Socket, bool WasOpen, const std::string& PageSender);
    void PageClosed(TWebSocket* Socket);
    // The open page of Sender, or fPages.end().
    std::unordered_map<TWebSocket*, TPage>::iterator OpenPage(const std::string& PageSender);
    static bool IsOpenPage(const TPage& Page, const std::string& PageSender);
    // Sends Message to page Sender if it is open and said it reads the desktop's drawing.
    void SendDrawingMessage(const std::string& Sender, const QByteArray& Message);
    void PingPages();
    static std::string Sender(const QByteArray& PageId);
    qint64 NowMs() const;

    TTetheringClock* fClock;
    TWebServerLimits fLimits;
    QByteArray fToken;
    QString fAccessCode;
    QString fDesktopName;
    std::optional<TSurfaceSize> fSurface;
    TWebGate* fGate = nullptr; // child
    TWebLogThrottle fLogThrottle;
    QSet<QByteArray> fHostNames;
    qint64 fHostNamesMs = -1;
    quint64 fPageSerial = 0;
    QTimer fPingTimer;
    // Pages held for a turn, and what looks for turns while there are any (a check may end on the
    // tethering thread, which tells nobody here).
    std::vector<TWebSocket*> fWaitingTurn;
    QTimer fTurnTimer;
    std::unordered_map<TWebSocket*, TPage> fPages;
    TWebPageSequences fSequences;
    std::shared_ptr<TGuessBudget> fGuesses;
};
