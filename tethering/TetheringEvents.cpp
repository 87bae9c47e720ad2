#include "tethering/TetheringEvents.h"

#include "tethering/TetheringHandOff.h"
#include "tethering/TetheringSafeText.h"

namespace {

// Finishes a hand-over: right after the call ran, on the owning thread, so that everything the call did
// comes before the waiter goes on (through our own mutex, which the thread sanitizer sees, not Qt's
// reference count on the call, which it cannot); or when the call is done with unrun, because its
// target went away first.
struct TCallDone {
    TCallDone(std::mutex& AMutex, std::condition_variable& ACondition, std::shared_ptr<bool> ADone)
        : Mutex(AMutex), Condition(ACondition), Done(std::move(ADone)) {}
    TCallDone(const TCallDone&) = delete;
    TCallDone& operator=(const TCallDone&) = delete;

    std::mutex& Mutex;
    std::condition_variable& Condition;
    std::shared_ptr<bool> Done;
    void Finish() {
        // Notified under the lock: once the waiter sees Done, this thread touches nothing more here.
        std::lock_guard lock(Mutex);
        *Done = true;
        Condition.notify_all();
    }
    ~TCallDone() { Finish(); }
};

void Guarded(const char* What, const std::function<void()>& Call) {
    // No exception may cross the event loop or a thread boundary: a handler's failure ends the handler.
    try {
        Call();
    } catch (const std::exception& e) {
        qCWarning(lcTethering) << What << "handler failed:" << e.what();
    } catch (...) {
        qCWarning(lcTethering) << What << "handler failed";
    }
}

} // namespace

void TTetheringEvents::SetManagerHandlers(TManagerHandlers Handlers) {
    std::lock_guard lock(fMutex);
    fManager = std::move(Handlers);
}

void TTetheringEvents::SetContexts(QObject* Dispatch, QObject* Connect) {
    std::lock_guard lock(fMutex);
    fDispatchContext = Dispatch;
    fConnectContext = Connect;
}

QObject* TTetheringEvents::DispatchContext() const {
    std::lock_guard lock(fMutex);
    return fDispatchContext;
}

QObject* TTetheringEvents::ConnectContext() const {
    std::lock_guard lock(fMutex);
    return fConnectContext;
}

void TTetheringEvents::WakeWaiters() {
    {
        std::lock_guard lock(fSyncMutex);
        fStopping = true;
    }
    fSyncCondition.notify_all();
}

void TTetheringEvents::PostTo(QObject* Context, std::function<void()> Work) {
    std::lock_guard lock(fMutex);
    if (Context && !fStopping)
        TetheringHandOff::Invoke(Context, std::move(Work));
}

void TTetheringEvents::CallOnOwner(QObject* Context, bool Synchronize, std::function<void()> Call,
                                   std::shared_lock<std::shared_mutex>* Release) {
    if (!Synchronize) {
        Call();
        return;
    }
    auto done = std::make_shared<bool>(false);
    {
        auto token = std::make_shared<TCallDone>(fSyncMutex, fSyncCondition, done);
        std::lock_guard lock(fMutex);
        if (fStopping || !Context)
            return;
        TetheringHandOff::Invoke(Context, [token, Call = std::move(Call)] {
            Call();
            token->Finish();
        });
    }
    if (Release)
        Release->unlock();
    std::unique_lock lock(fSyncMutex);
    fSyncCondition.wait(lock, [&] { return *done || fStopping; });
}

void TTetheringEvents::Enqueue(TEventItem Item) {
    {
        std::lock_guard lock(fEventMutex);
        fEvents.push_back(std::move(Item));
        if (fDrainPosted)
            return;
        fDrainPosted = true;
    }
    PostTo(DispatchContext(), [this] { DrainEvents(); });
}

void TTetheringEvents::DrainEvents() {
    for (;;) {
        std::deque<TEventItem> items;
        {
            std::lock_guard lock(fEventMutex);
            if (fEvents.empty()) {
                fDrainPosted = false;
                return;
            }
            items.swap(fEvents);
        }
        std::vector<TDelivery> group;
        for (TEventItem& item : items) {
            if (!group.empty() && (item.Call || item.Delivery.LocalProfile != group.front().LocalProfile))
                DeliverGroup(group);
            if (item.Call)
                item.Call();
            else
                group.push_back(std::move(item.Delivery));
        }
        if (!group.empty())
            DeliverGroup(group);
    }
}

void TTetheringEvents::DeliverGroup(std::vector<TDelivery>& Group) {
    struct TBatch {
        std::vector<TDelivery> Items;
        std::unique_ptr<std::atomic<bool>[]> Answered;
        // Each resource is answered once: by the owning thread right after its handler (so the ack
        // does not wait for this thread to wake up), or here when its handler never ran.
        void Answer(std::size_t Index, bool Delivered, const QString& Reason) {
            if (!Answered[Index].exchange(true))
                Items[Index].Done(Delivered, Reason);
        }
    };
    auto batch = std::make_shared<TBatch>();
    batch->Items = std::exchange(Group, {});
    batch->Answered = std::make_unique<std::atomic<bool>[]>(batch->Items.size());
    {
        // Find the profile and hand the calls to its thread while the registry cannot change.
        std::shared_lock callLock(fState.CallLock());
        const std::optional<TLocalProfile> local = fState.LocalProfile(batch->Items.front().LocalProfile);
        if (local && local->Enabled && !fStopping) {
            auto call = [this, receive = local->ResourceReceived, batch] {
                for (std::size_t i = 0; i < batch->Items.size(); ++i) {
                    if (fStopping)
                        return;
                    const TRemoteResource& resource = *batch->Items[i].Resource;
                    Guarded("OnResourceReceived", [&] { receive(resource); });
                    if (resource.Refused())
                        qCInfo(lcTethering).noquote() << "refused resource" << SafeRemoteText(resource.Hint(), 200) << "from"
                                                      << resource.Profile().ManagerIdentifier << ":"
                                                      << resource.Refusal();
                    batch->Answer(i, !resource.Refused(), resource.Refusal());
                }
            };
            CallOnOwner(local->Owner, local->Synchronize(), call, &callLock);
        }
    }
    for (std::size_t i = 0; i < batch->Items.size(); ++i)
        batch->Answer(i, false, QStringLiteral("no enabled profile took it"));
}

void TTetheringEvents::RaiseResourceReceived(const QString& LocalProfile, std::shared_ptr<TRemoteResource> Resource,
                                             TResourceDone Done) {
    Enqueue(TEventItem{{}, TDelivery{LocalProfile, std::move(Resource), std::move(Done)}});
}

void TTetheringEvents::RaiseAfterConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote) {
    PostTo(ConnectContext(), [this, LocalProfile, Remote] {
        std::shared_lock callLock(fState.CallLock());
        const std::optional<TLocalProfile> local = fState.LocalProfile(LocalProfile);
        if (local && !fStopping)
            Guarded("OnAfterConnectProfile", [&] { local->AfterConnect(Remote); });
    });
}

QString TTetheringEvents::AskAcceptConnect(const QString& LocalProfile, const TTetheringProfileInfo& Remote) {
    // The call lock keeps the profile from going while its handler runs. It is held for writing only
    // while a profile takes itself off the registry, which waits for nothing; and the lock lets readers
    // in while a writer waits (glibc's default), so a profile waiting to leave behind an after-connect
    // handler that waits for this thread does not hold this thread up.
    std::shared_lock callLock(fState.CallLock());
    const std::optional<TLocalProfile> local = fState.LocalProfile(LocalProfile);
    if (!local || !local->Enabled)
        return QStringLiteral("no such profile here");
    if (fStopping || !local->AcceptConnect)
        return {};
    // A handler that fails has not said yes.
    QString refusal = QStringLiteral("the connection could not be checked");
    Guarded("OnAcceptConnect", [&] { refusal = local->AcceptConnect(Remote); });
    return refusal;
}

void TTetheringEvents::CallManager(std::function<void(const TManagerHandlers&)> Call) {
    Enqueue({[this, Call = std::move(Call)] {
        TManagerHandlers handlers;
        {
            std::lock_guard lock(fMutex);
            handlers = fManager;
        }
        CallOnOwner(handlers.Owner, fState.SynchronizeEvents(), [this, handlers, Call] {
            if (!fStopping)
                Call(handlers);
        });
    }, {}});
}

void TTetheringEvents::RaiseManagerEvent(TManagerEventKind Kind, const TTetheringManagerInfo& Info) {
    CallManager([Kind, Info](const TManagerHandlers& Handlers) {
        if (Handlers.Event)
            Guarded("manager event", [&] { Handlers.Event(Kind, Info); });
    });
}

void TTetheringEvents::RaisePairResult(const TTetheringManagerInfo& Info, bool Succeeded, const QString& Reason) {
    CallManager([Info, Succeeded, Reason](const TManagerHandlers& Handlers) {
        if (Handlers.PairResult)
            Guarded("OnEndPairManager", [&] { Handlers.PairResult(Info, Succeeded, Reason); });
    });
}

void TTetheringEvents::RaiseDiscovery(const TTetheringManagerInfoList& Managers,
                                      const TTetheringProfileInfoList& Profiles) {
    CallManager([Managers, Profiles](const TManagerHandlers& Handlers) {
        if (Handlers.ManagersDiscovered)
            Guarded("OnEndManagersDiscovery", [&] { Handlers.ManagersDiscovered(Managers); });
        if (Handlers.ProfilesDiscovered)
            Guarded("OnEndProfilesDiscovery", [&] { Handlers.ProfilesDiscovered(Profiles); });
    });
}
