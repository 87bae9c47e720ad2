#pragma once

#include "tethering/TetheringState.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Internal to the tethering library: hands what the network thread notices to the threads that own
// the manager and its profiles, in the order it happened.
//
// Resource and manager events queue up for the dispatch thread, which hands each to its owning thread
// and waits for the handler (or runs it itself when events are not synchronized). After-connect
// handlers run on a thread of their own, as they may block on a send. Whether a profile takes a
// connection is asked on the network thread itself, which answers the peer with it.
class TTetheringEvents {
public:
    explicit TTetheringEvents(TTetheringState& State) : fState(State) {}
    TTetheringEvents(const TTetheringEvents&) = delete;
    TTetheringEvents& operator=(const TTetheringEvents&) = delete;

    enum TManagerEventKind { meUnPair, meRequestPassword, meRemoteShutdown };
    // What the manager handles, run on the thread of Owner.
    struct TManagerHandlers {
        QObject* Owner = nullptr;
        std::function<void(TManagerEventKind, const TTetheringManagerInfo&)> Event;
        std::function<void(const TTetheringManagerInfo&, bool Succeeded, const QString& Reason)> PairResult;
        std::function<void(const TTetheringManagerInfoList&)> ManagersDiscovered;
        std::function<void(const TTetheringProfileInfoList&)> ProfilesDiscovered;
    };
    void SetManagerHandlers(TManagerHandlers Handlers);

    // The objects whose threads carry the events and the after-connect handlers; null while none run.
    void SetContexts(QObject* Dispatch, QObject* Connect);
    QObject* DispatchContext() const;
    QObject* ConnectContext() const;

    // ---------------------------------------------------------------- from the network thread
    // Done gets whether the handler ran and took the resource (and why not), once, from whichever
    // thread ran it or gave up on it.
    using TResourceDone = std::function<void(bool Delivered, const QString& Reason)>;
    void RaiseResourceReceived(const QString& LocalProfile, std::shared_ptr<TRemoteResource> Resource,
                               TResourceDone Done);
    void RaiseAfterConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote);
    // Why our profile LocalProfile does not take a connection from Remote, empty when it does: it is
    // gone or disabled, or its handler said no. Runs the handler here, on the calling thread.
    QString AskAcceptConnect(const QString& LocalProfile, const TTetheringProfileInfo& Remote);
    void RaiseManagerEvent(TManagerEventKind Kind, const TTetheringManagerInfo& Info);
    void RaisePairResult(const TTetheringManagerInfo& Info, bool Succeeded, const QString& Reason);
    void RaiseDiscovery(const TTetheringManagerInfoList& Managers, const TTetheringProfileInfoList& Profiles);

    // Wakes every event thread that waits for an owning thread, and raises nothing more; used when the
    // manager goes.
    void WakeWaiters();
    bool Stopping() const { return fStopping; }

private:
    // On an event thread: runs Call on the thread that owns Context and waits until it has returned,
    // or runs it here when Synchronize is off. The wait ends early when the manager stops.
    // Release, when given, is unlocked once the call has been handed over (before waiting).
    void CallOnOwner(QObject* Context, bool Synchronize, std::function<void()> Call,
                     std::shared_lock<std::shared_mutex>* Release = nullptr);
    void PostTo(QObject* Context, std::function<void()> Work);
    // Runs Call with the manager's handlers on the manager's thread.
    void CallManager(std::function<void(const TManagerHandlers&)> Call);

    // Events for the event thread, in arrival order. Resources that follow one another for one profile
    // are handed to its owning thread together: one hand-over, handlers in order, then every ack.
    struct TDelivery {
        QString LocalProfile;
        std::shared_ptr<TRemoteResource> Resource;
        TResourceDone Done;
    };
    struct TEventItem {
        std::function<void()> Call; // empty for a delivery
        TDelivery Delivery;
    };
    void Enqueue(TEventItem Item);
    void DrainEvents();
    void DeliverGroup(std::vector<TDelivery>& Group);

    TTetheringState& fState;
    mutable std::mutex fMutex;
    TManagerHandlers fManager;
    QObject* fDispatchContext = nullptr;
    QObject* fConnectContext = nullptr;
    std::atomic<bool> fStopping{false};

    std::mutex fEventMutex;
    std::deque<TEventItem> fEvents;
    bool fDrainPosted = false;

    std::mutex fSyncMutex;
    std::condition_variable fSyncCondition;
};
