#pragma once

#include "tethering/TetheringResend.h"
#include "tethering/TetheringTypes.h"

#include <QPointer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>
#include <mutex>
#include <shared_mutex>

class TTetheringEngine;
class TTetheringManager;
class TTetheringAppProfile;

// Internal to the tethering library: the state that a manager, its profiles, its network thread and
// its event threads share, and the two ways they wait for each other.

enum TOpCode : std::uint8_t {
    ocOk = 0,
    ocFailed = 1,
    ocNotConnected = 2,
    ocTooLarge = 3,
    ocStopped = 4,
    ocTimeout = 5,
};

struct TOpResult {
    TOpCode Code = ocFailed;
    QString Reason;
    TTetheringManagerInfoList Managers;
    TTetheringProfileInfoList Profiles;

    bool Ok() const { return Code == ocOk; }
};

// The end of one operation that some thread waits for. Finished once; later finishes are ignored.
class TCompletion {
public:
    TCompletion() = default;
    // Then runs once, on the thread that finishes the completion, instead of a waiter.
    explicit TCompletion(std::function<void(const TOpResult&)> Then) : fThen(std::move(Then)) {}

    void Finish(TOpResult Result);
    void Finish(TOpCode Code, const QString& Reason = {});
    // Waits until finished or the timeout; a timeout finishes it as ocTimeout.
    TOpResult Wait(std::chrono::milliseconds Timeout);
    bool IsFinished();

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fDone = false;
    TOpResult fResult;
    std::function<void(const TOpResult&)> fThen;
};
using TCompletionPtr = std::shared_ptr<TCompletion>;

struct TLocalProfile {
    TTetheringProfileInfo Info;
    bool Visible = true;
    bool Enabled = true;
    TTetheringAppProfile* Profile = nullptr;
};

class TTetheringShared {
public:
    explicit TTetheringShared(TTetheringManager* Manager);

    // Everything below is guarded by fMutex unless it says otherwise.
    mutable std::mutex fMutex;
    const QString fManagerIdentifier;
    TTetheringManager* fManager; // cleared when the manager goes
    QString fText;
    QString fPassword;
    bool fSynchronizeEvents = true;
    QList<TLocalProfile> fProfiles;
    TTetheringProfileInfoList fRemoteProfiles;
    TTetheringManagerInfoList fPairedManagers;
    TTetheringEngine* fEngine = nullptr;
    QObject* fDispatchContext = nullptr; // resource and manager events, one at a time, in order
    QObject* fConnectContext = nullptr;  // after-connect handlers, which may block on a send
    std::atomic<bool> fStopping{false};
    std::atomic<int> fRequestMs{10000};
    std::atomic<quint16> fTcpPort{0};
    std::atomic<quint16> fDiscoveryPort{0};
    // Numbers the resources this manager sends, across restarts of its network thread; used only there.
    TSendSequencer fSequencer;
    // The numbered resources received lately; outlives the network thread as the senders' numbers do.
    TRepeatFilter fRepeats;

    // Read-held while a profile handler runs off the owning thread or a call to a profile is being
    // handed over, so the profile cannot go meanwhile; a profile takes it for writing as it goes.
    std::shared_mutex fCallLock;

    // ---------------------------------------------------------------- called from any thread

    // Runs Work on the network thread with a fresh completion and waits for it (never on the network
    // thread itself: that would wait for itself).
    TOpResult RunOnEngine(const std::function<void(TTetheringEngine&, TCompletionPtr)>& Work, int TimeoutMs);
    bool PostToEngine(std::function<void(TTetheringEngine&)> Work);
    // Runs Work on the network thread; Then gets the result there, or here at once if not running.
    void StartOnEngine(const std::function<void(TTetheringEngine&, TCompletionPtr)>& Work,
                       std::function<void(const TOpResult&)> Then);

    QList<TTetheringProfileInfo> VisibleProfiles() const;
    std::optional<TLocalProfile> LocalProfile(const QString& Identifier) const;

    // ---------------------------------------------------------------- called on the network thread

    void RaiseResourceReceived(const QString& LocalProfile, std::shared_ptr<TRemoteResource> Resource,
                               std::function<void(bool)> Done);
    void RaiseAfterConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote);
    // Manager events; Kind picks the handler.
    enum TManagerEventKind { meUnPair, meRequestPassword, meRemoteShutdown };
    void RaiseManagerEvent(TManagerEventKind Kind, const TTetheringManagerInfo& Info);
    void RaisePairResult(const TTetheringManagerInfo& Info, bool Succeeded, const QString& Reason);
    void RaiseDiscovery(const TTetheringManagerInfoList& Managers, const TTetheringProfileInfoList& Profiles);

    // Remote profiles of paired managers, in discovery order; a listed profile moves to the end.
    void AppendRemoteProfiles(const QList<TTetheringProfileInfo>& Profiles);
    void RemoveRemoteManager(const QString& ManagerIdentifier);
    void AddPairedManager(const TTetheringManagerInfo& Info);

private:
    // On an event thread: runs Call on the thread that owns Context and waits until it has returned,
    // or runs it here when Synchronize is off. The wait ends early when the manager stops.
    // Release, when given, is unlocked once the call has been handed over (before waiting).
    void CallOnOwner(QObject* Context, bool Synchronize, std::function<void()> Call,
                     std::shared_lock<std::shared_mutex>* Release = nullptr);
    void PostTo(QObject* Context, std::function<void()> Work);

    // Events for the event thread, in arrival order. Resources that follow one another for one profile
    // are handed to its owning thread together: one hand-over, handlers in order, then every ack.
    struct TDelivery {
        QString LocalProfile;
        std::shared_ptr<TRemoteResource> Resource;
        std::function<void(bool)> Done;
    };
    struct TEventItem {
        std::function<void()> Call; // empty for a delivery
        TDelivery Delivery;
    };
    void Enqueue(TEventItem Item);
    void DrainEvents();
    void DeliverGroup(std::vector<TDelivery>& Group);

    std::mutex fEventMutex;
    std::deque<TEventItem> fEvents;
    bool fDrainPosted = false;

    std::mutex fSyncMutex;
    std::condition_variable fSyncCondition;

public:
    // Wakes every event thread that waits for an owning thread; used when the manager stops.
    void WakeWaiters();
};
