#pragma once

#include "link/AppProtocol.h"
#include "link/ReconnectPolicy.h"
#include "link/SessionError.h"
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

struct TSessionResult {
    TSessionError Error = TSessionError::seNone;
    QString Detail;

    bool Ok() const { return Error == TSessionError::seNone; }
};

// The error a pairing result stands for.
TSessionError PairingError(const TTetheringPairResult& Result);

struct TCompanionSettings {
    // What the companion's manager and profile announce.
    QString Text = QStringLiteral("ZelvaneCompanion");
    QString Group = AppProtocol::Group;
    QHostAddress ListenAddress = QHostAddress::Any;
    TTetheringTimeouts Timeouts;
    // Sends waiting for their acknowledgement at once. The desktop takes up to 64 from one connection
    // before it stops reading; a few more than one keep the link busy while each is acknowledged.
    std::size_t InFlight = 32;
    // When to open again after the desktop went away, and when to stop.
    TReconnectRules Reconnect;
};

// One companion's conversation with one desktop: pair, connect to its profile of the group, then send
// scene actions and strokes in progress, several at a time, each acknowledged in the order sent.
//
// Everything sent is kept until the desktop has acknowledged it. When the connection goes, what was
// not acknowledged stays queued, and Reopen sends it again, in the same order and with the same bytes,
// so the tethering layer numbers it as the same resources and the desktop applies each once. That
// holds for twice the tethering request time after the loss; ResendIsSafe says whether it still does.
// When to call Reopen, and when to stop, is the reconnect policy's to say: the session tells it of
// every loss, open and acknowledgement, and NextReconnect gives its answer.
//
// The calls block the calling thread and may come from any thread but the manager's network thread;
// one thread at a time. OnDesktopName and OnDesktopSurface run on the manager's event thread.
class TCompanionSession {
public:
    explicit TCompanionSession(const TCompanionSettings& Settings = {});
    ~TCompanionSession();
    TCompanionSession(const TCompanionSession&) = delete;
    TCompanionSession& operator=(const TCompanionSession&) = delete;

    TTetheringManager& Manager() { return fManager; }
    TTetheringAppProfile& Profile() { return fProfile; }
    const TCompanionSettings& Settings() const { return fSettings; }

    // Pairs with Desktop (with Password when it asks for one) unless already paired, and connects to
    // its profile of the group whose text is one of Texts (any text when empty). A desktop that refuses
    // the connection gives seConnectRefused with its reason as the Detail.
    TSessionResult Open(const TTetheringManagerInfo& Desktop, const QString& Password = {},
                        const QStringList& Texts = {});
    // Open again with the desktop last opened, then sends what was not acknowledged.
    TSessionResult Reopen();
    // What the reconnect policy says now: wait, open again, or give up.
    TReconnectStep NextReconnect() const;
    // The caller learnt that the connection went before the session did (the desktop said goodbye):
    // the policy counts from now, unless it already counts.
    TReconnectStep NoteLost();
    // A step of reconnecting that the caller took without the session failed (the desktop could not
    // be found, say): the policy counts it as a failed try.
    TReconnectStep NoteFailed(TSessionError Error);
    const TReconnectPolicy& Reconnect() const { return fReconnect; }
    bool IsOpen() const { return fOpen; }
    const TTetheringManagerInfo& Desktop() const { return fDesktop; }
    const TTetheringProfileInfo& DesktopProfile() const { return fDesktopProfile; }

    // The name the desktop announced since the last Open, waiting up to TimeoutMs for it.
    std::optional<QString> WaitForDesktopName(int TimeoutMs);
    std::function<void(const QString& Manager, const QString& Name)> OnDesktopName;
    // The desktop told the size of its drawing surface: on connecting, and whenever it changes.
    std::function<void(const QString& Manager, const TSurfaceSize& Size)> OnDesktopSurface;
    // The desktop's drawing, or what changed of it (see TSceneSync), in the order the desktop sent it.
    std::function<void(const QString& Manager, const TSceneSync& Sync)> OnSceneSync;
    // What the others' strokes in progress on the desktop did.
    std::function<void(const QString& Manager, const std::vector<TLiveStrokeEntry>& Entries)> OnLiveStrokes;

    // Queue one message and send it when fewer than InFlight are waiting for their acknowledgement;
    // waits for the oldest one while that many are. Fails when the connection is gone: the message
    // stays queued for Reopen. A message larger than a connection carries is refused (seTooLarge).
    TSessionResult SendAction(const TSceneAction& Action);
    TSessionResult SendProgress(const TStrokeProgress& Progress);
    // The same without waiting: the message joins the queue and goes out as Poll makes room, so a
    // long queue never holds up the caller.
    TSessionResult QueueAction(const TSceneAction& Action);
    TSessionResult QueueProgress(const TStrokeProgress& Progress);
    // Takes the acknowledgements that have come, waiting up to WaitMs for the oldest, and sends what
    // the window then allows.
    TSessionResult Poll(int WaitMs = 0);
    // Waits until everything queued is acknowledged.
    TSessionResult Flush();

    // Messages queued and not yet acknowledged, sent or not; and of them the scene actions.
    std::size_t Waiting() const { return fOutbox.size(); }
    std::size_t ActionsWaiting() const;
    // Whether what waits can still be sent again without the desktop applying any of it twice: the
    // desktop tells a repeat from a new message only for twice the request time after the loss.
    bool ResendIsSafe() const;
    // Scene actions acknowledged since the session began.
    std::uint64_t ActionsAcknowledged() const { return fActionsAcknowledged; }
    // Strokes in progress answered since the session began, taken or not: a sender that keeps one of
    // them in flight sends the next when this grows.
    std::uint64_t ProgressAnswered() const { return fProgressAnswered; }
    // Forget everything queued: the desktop will be sent its drawing afresh.
    void DiscardQueue();

    // Ends the connection but not the pairing, so the desktop keeps the drawing; what was not
    // acknowledged stays queued.
    void Close();
    // Ends the pairing, which clears the desktop's drawing, and then forgets the queue; when the
    // unpairing fails, what was not acknowledged stays queued.
    TSessionResult Unpair();

private:
    struct TOutgoing {
        QString Hint;
        QByteArray Bytes;
        bool Action = false;
        std::optional<std::future<bool>> Ack; // set once sent
    };

    TSessionResult Queue(TOutgoing Message, bool WaitForRoom);
    TSessionResult Pump();
    TSessionResult CollectOldest(int WaitMs, bool& Collected);
    TSessionResult ConnectionLost(const QString& Reason);
    void Settle();
    bool IsPaired() const;
    // Runs Step with the desktop paired, pairing first when it is not.
    TSessionResult WithPairing(const std::function<TSessionResult()>& Step);

    const TCompanionSettings fSettings;
    // Declared first so that they outlive the profile, whose handler may still run while it goes.
    std::mutex fNameMutex;
    std::condition_variable fNameArrived;
    std::optional<QString> fDesktopName;
    TTetheringManager fManager;
    TTetheringAppProfile fProfile;

    TTetheringManagerInfo fDesktop;
    QString fPassword;
    QStringList fTexts;
    TTetheringProfileInfo fDesktopProfile;
    bool fOpen = false;
    // Oldest first; the first fSent of them have gone out and wait for their acknowledgement.
    std::deque<TOutgoing> fOutbox;
    std::size_t fSent = 0;
    std::uint64_t fActionsAcknowledged = 0;
    std::uint64_t fProgressAnswered = 0;
    // Also knows when sends last went unanswered with a lost connection.
    TReconnectPolicy fReconnect;
};
