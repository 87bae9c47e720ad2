#pragma once

#include "host/CompanionLink.h"
#include "host/Room.h"
#include "link/AppProtocol.h"
#include "link/SceneSync.h"
#include "scene/uLiveStrokes.h"
#include "scene/uScene.h"
#include "scene/uSharedDrawing.h"
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"
#include "web/WebCompanionServer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TTetheringClock;

// Someone drawing on the desktop, as its list of people shows them.
struct TParticipant {
    std::string Sender;
    // The name they gave, or one the desktop gave them ("Phone 2", "App 1", "Command line 1").
    QString Name;
    TParticipantKind Kind = TParticipantKind::pkApp;
    // Strokes of theirs in the drawing.
    std::uint32_t Strokes = 0;
};

// The desktop's core, without a window: the scene, the tethering manager and app profile, the drawing
// page's server, the companions connected through either, and the rules that apply what they send.
//
// Both paths come in through the same few calls: Connect when a companion has connected, Receive for
// each decoded message, Gone and Unpaired when it leaves. What a window has to show goes out through
// the On... callbacks; the host never draws. Lives on one thread (the UI thread of the program), except
// where a call says otherwise.
class TDesktopHost : public QObject {
    Q_OBJECT

public:
    // Clock: what the page's server measures its rates and timeouts by (the system clock when null;
    // not owned).
    explicit TDesktopHost(QObject* Parent = nullptr, TTetheringClock* Clock = nullptr);
    ~TDesktopHost() override;

    TTetheringManager& TetheringManager() { return *fTetheringManager; }
    TTetheringAppProfile& TetheringAppProfile() { return *fTetheringAppProfile; }
    TWebCompanionServer& WebServer() { return *fWebServer; }

    // The scene exists between OpenScene and CloseScene; messages that come without one are dropped.
    void OpenScene(std::int64_t StoreLimit);
    void CloseScene();
    const TScene* Scene() const { return fScene.get(); }
    // The view paints from it (and keeps its own picture of it).
    TScene* Scene() { return fScene.get(); }
    // The drawing everyone shares on the scene: whose each action is, and each person's pen.
    const TSharedDrawing* Drawing() const { return fDrawing.get(); }
    // The pen Sender's stroke in progress is drawn with: its author's, whoever else draws.
    TSceneBrush PenOf(const std::string& Sender) const;
    // Who draws through a tethering resource: the key its sender proved (version 2), else the manager
    // identifier it gave, in names that no page and no other kind of sender can take.
    static std::string AuthorOf(const TRemoteResource& Resource);

    // The most the stored drawing may take from now on, in bytes (0: no limit). What is stored stays.
    void SetSceneMemory(std::int64_t Bytes) { fScene->SetStoreLimit(Bytes); }
    // The points all strokes in progress together hold, as companions are told them: past it the
    // largest are thinned (TLiveStrokes), never refused. The window keeps its own to the same budget.
    void SetLiveStrokeBudget(std::size_t Points);
    const TLiveStrokes& LiveStrokes() const { return fLive; }

    // Companions must prove they know Code to pair, pages must send it; empty, anyone may draw.
    void SetAccessCode(const QString& Code);
    bool NeedsAccessCode() const { return fNeedsAccessCode; }
    bool DrawingFull() const { return fDrawingFull; }

    // The drawing surface as companions are to be told it, nothing while it has no area. Setting it
    // tells nobody; TellSurfaceSize does, so that the resizes of one change go out as one.
    void SetSurfaceSize(std::optional<TSurfaceSize> Size) { fSurfaceSize = Size; }
    std::optional<TSurfaceSize> SurfaceSize() const { return fSurfaceSize; }
    // Tells every connected companion the surface size, unless it was told that size already, and
    // the page's server, for the next page's Welcome.
    void TellSurfaceSize();
    // Whether anyone hears TellSurfaceSize: a connected companion, or the page's server.
    bool HasSurfaceAudience() const { return !fLinks.empty() || fWebServer->IsListening(); }

    // Serves the drawing page; false with Error set when it cannot listen. Uses the token given when
    // it is well formed, and makes one otherwise.
    bool StartWebPage(const QHostAddress& Address, quint16 Port, const QByteArray& Token, QString& Error);

    // Connected companions, tethering and pages alike.
    int ConnectedCompanions() const { return int(fLinks.size()); }

    // The room: who may draw. People is how many at once, pages and companions together; the page's
    // server keeps that many sockets and a few more, to tell the pages past it that the room is full.
    void SetRoomSize(int People);
    const TRoom& Room() const { return fRoom; }
    // Whether companion Sender may draw now: empty, or the text they are refused with (the room is
    // full, they were removed). Refused by a full room, they make the page idle longest give way
    // (TWebCompanionServer::FreeIdlePlace) for their next try. May run on any thread.
    QString Admit(const std::string& Sender);
    // The people connected, in the order they came.
    std::vector<TParticipant> Participants() const;
    // Ends Sender's connection and refuses them until the page's address is renewed. Their drawing stays.
    void Remove(const std::string& Sender);
    // Takes Sender's work away, as their own clear would.
    void RemoveDrawingOf(const std::string& Sender);

    // What the person at the desktop does to the drawing.
    // Clears everyone's work, which GiveBack puts back (under whatever was drawn since) until
    // ForgetCleared or the next ClearAll.
    void ClearAll();
    bool CanGiveBack() const { return !fCleared.Empty(); }
    void GiveBack();
    void ForgetCleared() { fCleared = {}; }
    // Takes back the most recent action stored, whoever made it. False when there is none.
    bool UndoLatest();
    // While paused, every action is refused with PausedReason and strokes in progress are not shown.
    void SetPaused(bool Paused);
    bool Paused() const { return fPaused; }
    static QString PausedReason() { return QStringLiteral("drawing is paused"); }

    // A companion has connected. Answers it the desktop's name at once, on the calling thread (any
    // thread); then, on the host's thread, registers it if it is still connected and tells it the
    // surface size.
    void Connect(std::shared_ptr<TCompanionLink> Link);
    // Applies one message of companion Sender (a tethering resource or a page's action); Hint is what
    // the log calls it. Author is the person whose drawing it changes, Sender itself when empty; the
    // sender's later unpair removes that author's work. Returns why it was not taken (the drawing is
    // full), or an empty string.
    QString Receive(const std::string& Sender, TAppMessage Message, const QString& Hint,
                    const std::string& Author = {});
    // Sender went away: its drawing stays, a stroke it was still drawing goes.
    void Gone(const std::string& Sender);
    // Sender unpaired: it goes, and its drawing with it; everyone else's stays.
    void Unpaired(const std::string& Sender);

    // Every connected companion and page is told the drawing when it connects and then every change:
    // once a display frame at most, the next only when the last has left, each with all that changed
    // since. This is that frame's work, which the host's own timer runs while anyone is behind.
    void SyncReceivers();
    // The most bytes of actions one SceneSync carries; a longer drawing goes over several frames.
    static constexpr std::int64_t SyncBudgetBytes = 1024 * 1024;
    // Points of others' strokes in progress told to one receiver in one pass; the rest follow in
    // the next passes, so that a flood of huge strokes is never encoded at once on the UI thread.
    static constexpr std::size_t LivePointsPerPass = 65'536;
    static constexpr int SyncIntervalMs = 16;
    static constexpr int TrimIntervalMs = 30'000;

    // The tethering path, from the components' events.
    void ResourceReceived(const TRemoteResource& Resource);
    // Runs on a network thread of the tethering component.
    void AfterConnectProfile(const TTetheringProfileInfo& Profile);
    void UnPairManager(const TTetheringManagerInfo& Manager);
    void RemoteManagerShutdown(const TTetheringManagerInfo& Manager);

    // The name announced to a connecting companion: COMPUTERNAME when it is set (even to an empty
    // value), otherwise this machine's host name.
    static QString DesktopName();

    // What a window shows; each may be left unset.
    // The stored drawing changed (an action, a refusal that left it as it was, a clear).
    std::function<void()> OnSceneChanged;
    // A stroke in progress of Sender: points from First on, drawn with Pen (PenOf), cancelled, dropped
    // (cleared, refused, its companion gone), or just stored as a finished stroke in Scene. Sender's pen
    // changed: its stroke in progress, if any, is drawn with the new one.
    std::function<void(const std::string& Sender, std::uint32_t Stroke, std::uint32_t First,
                       const std::vector<TPointF>& Points, const TSceneBrush& Pen)>
        OnLiveStrokeUpdated;
    std::function<void(const std::string& Sender, const TSceneBrush& Pen)> OnPenChanged;
    std::function<void(const std::string& Sender, std::uint32_t Stroke)> OnLiveStrokeCancelled;
    std::function<void(const std::string& Sender)> OnLiveStrokeDropped;
    std::function<void(const std::string& Sender, const TScene& Scene)> OnLiveStrokeStored;
    // Connected companions, pages, the access code, the pause or who was turned away changed.
    std::function<void()> OnStatusChanged;
    std::function<void(bool Full)> OnDrawingFullChanged;
    // The page's server made a new token.
    std::function<void(const QByteArray& Token)> OnTokenChanged;

private:
    void Register(const std::shared_ptr<TCompanionLink>& Link);
    QString NameOf(const TCompanionLink& Link);
    // Asks the room whether Sender may draw (any thread); Admit and the page's server say its answer.
    TRoomRefusal Knock(const std::string& Sender);
    // The drawing changed by the desktop's own hand: everyone is told, the window too.
    void DrawingChanged();
    void SetDrawingFull(bool Full);
    void StatusChanged();
    void DropLiveStroke(const std::string& Sender);
    // The author Sender last drew as.
    const std::string& AuthorBehind(const std::string& Sender) const;

    struct TConnected {
        std::shared_ptr<TCompanionLink> Link;
        // When it came, among everyone who did: the list of people keeps that order.
        std::uint64_t Came = 0;
        // The surface size it was last told.
        std::optional<TSurfaceSize> Told;
        // What it was told of the drawing.
        TSceneSyncSender Sync;
        // What it was told of each stroke in progress, by the stroke's sender: the stroke's points as
        // this desktop keeps them, thinned as they were then.
        struct TLiveSent {
            std::uint32_t Id = 0;
            std::size_t Points = 0;
            TSceneBrush Pen;
            std::size_t Stride = 1;
        };
        std::unordered_map<std::string, TLiveSent> LiveSent;
    };
    // What the strokes in progress of others did since Connected was last told.
    std::vector<TLiveStrokeEntry> LiveChanges(const std::string& Receiver, TConnected& Connected);
    // The slot Sender's strokes in progress go under, given the first time it is asked for.
    std::uint32_t SlotOf(const std::string& Sender);
    qint64 NowMs() const;
    // The drawing changed, or someone connected: their next frame tells them.
    void ScheduleSync();

    TTetheringClock* fClock; // not owned; null: fSteady
    QElapsedTimer fSteady;
    std::unique_ptr<TScene> fScene;
    std::unique_ptr<TSharedDrawing> fDrawing;
    TTetheringManager* fTetheringManager; // child
    TTetheringAppProfile* fTetheringAppProfile; // child
    TWebCompanionServer* fWebServer; // child
    // Each connected companion by its sender. Host thread only.
    std::unordered_map<std::string, TConnected> fLinks;
    // The author of each sender whose author is not the sender itself, while that author has work
    // stored or the sender is connected.
    std::unordered_map<std::string, std::string> fAuthors;
    // The senders in fAuthors whose author was proved by a connection that has gone since.
    std::unordered_set<std::string> fAuthorsOfGone;
    std::optional<TSurfaceSize> fSurfaceSize;
    QTimer fSyncTimer;
    // Hands the memory a flood left freed back to the system now and then (glibc keeps it otherwise).
    QTimer fTrimTimer;
    // The strokes in progress, as companions are told them, and the slot each sender's go under.
    TLiveStrokes fLive;
    std::unordered_map<std::string, std::uint32_t> fSlots;
    std::uint32_t fNextSlot = 0;
    bool fNeedsAccessCode = false;
    bool fDrawingFull = false;
    bool fPaused = false;
    TRoom fRoom;
    std::uint64_t fArrivals = 0;
    // The name each sender goes by while the desktop runs, and how many of each kind were named.
    std::unordered_map<std::string, QString> fNames;
    int fNamed[3] = {};
    TSharedDrawing::TTaken fCleared;
};
