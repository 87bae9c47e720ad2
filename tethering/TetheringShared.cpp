/*
 * Carries work between calling threads, the engine and the application's handlers, and guards the
 * profile and manager lists with fMutex. Calls to the engine go through PostToEngine with a
 * TCompletion that brings the outcome back to a blocked caller or a callback. Most events are
 * queued by Enqueue, drained in order by DrainEvents on fDispatchContext and run by CallOnOwner,
 * either in place or in the owner's context; the after-connect event skips the queue and uses
 * fConnectContext. Handlers of a profile are started under a shared fCallLock. Once WakeWaiters
 * sets fStopping, PostTo drops new work and waiting hand-overs return.
 */
#include "tethering/TetheringShared.h"

#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringEngine.h"
#include "tethering/TetheringHandOff.h"
#include "tethering/TetheringManager.h"

#include <QUuid>

// ---------------------------------------------------------------- TCompletion

void TCompletion::Finish(TOpResult Result) {
    {
        // Test and set share one lock, so of several racing calls only the first stores its
        // result; the others leave without waking anyone or running fThen.
        std::lock_guard lock(fMutex);
        if (fDone)
            return;
        fDone = true;
        fResult = std::move(Result);
    }
    // Waking and calling back happen after the lock is dropped, so fThen can use this completion,
    // for example call IsFinished, without deadlocking on fMutex. It runs on whichever thread
    // finished the operation.
    fCondition.notify_all();
    if (fThen)
        std::exchange(fThen, nullptr)(fResult);
}

void TCompletion::Finish(TOpCode Code, const QString& Reason) {
    TOpResult result;
    result.Code = Code;
    result.Reason = Reason;
    Finish(std::move(result));
}

TOpResult TCompletion::Wait(std::chrono::milliseconds Timeout) {
    std::unique_lock lock(fMutex);
    fCondition.wait_for(lock, Timeout, [this] { return fDone; });
    if (!fDone) {
        // Giving up claims the completion: a result that comes later finds fDone set and is
        // discarded, and fThen does not run, so a later Wait or IsFinished agrees with what this
        // caller was told.
        fDone = true;
        fResult.Code = ocTimeout;
        fResult.Reason = QStringLiteral("timed out");
    }
    return fResult;
}

bool TCompletion::IsFinished() {
    std::lock_guard lock(fMutex);
    return fDone;
}

// ---------------------------------------------------------------- TTetheringShared

TTetheringShared::TTetheringShared(TTetheringManager* Manager)
    : fManagerIdentifier(QUuid::createUuid().toString(QUuid::WithoutBraces)), fManager(Manager) {}

namespace {

// Finishes an operation whose call never reached the network thread: the engine went first and Qt
// dropped the call with it. Whoever waits then hears "stopped" at once instead of at its timeout.
struct TDropGuard {
    explicit TDropGuard(TCompletionPtr Completion) : Done(std::move(Completion)) {}
    ~TDropGuard() {
        if (Done)
            Done->Finish(ocStopped, QStringLiteral("the manager stopped"));
    }
    // Disarms the destructor: whoever takes the completion now has the duty to finish it. It is
    // taken inside the posted call, so a call that never runs leaves the guard armed.
    TCompletionPtr Take() { return std::exchange(Done, nullptr); }
    TCompletionPtr Done;
};

} // namespace

// fMutex stays held from the test of fEngine until the call is handed over, so the pointer tested
// is the one used. Work itself gets the engine, not the lock.
bool TTetheringShared::PostToEngine(std::function<void(TTetheringEngine&)> Work) {
    std::unique_lock lock(fMutex);
    if (!fEngine)
        return false;
    TTetheringEngine* engine = fEngine;
    return TetheringHandOff::Invoke(engine, [engine, Work = std::move(Work)] { Work(*engine); });
}

TOpResult TTetheringShared::RunOnEngine(const std::function<void(TTetheringEngine&, TCompletionPtr)>& Work,
                                        int TimeoutMs) {
    {
        // Waiting on the thread that has to run the work would block it until the timeout, hence
        // the exception. The lock ends with this block because PostToEngine takes fMutex again.
        std::unique_lock lock(fMutex);
        if (fEngine && fEngine->thread() == QThread::currentThread())
            throw ETetheringException(QStringLiteral("a blocking tethering call on the network thread"));
    }
    auto done = std::make_shared<TCompletion>();
    auto guard = std::make_shared<TDropGuard>(done);
    // Work is captured by copy, as the posted call may still run after a caller that timed out has
    // left; its late result is then ignored by the completion.
    if (!PostToEngine([guard, Work](TTetheringEngine& Engine) { Work(Engine, guard->Take()); })) {
        done->Finish(ocStopped, QStringLiteral("the manager is not running"));
    }
    // The engine answers within its own request time; this is only a backstop.
    return done->Wait(std::chrono::milliseconds(TimeoutMs));
}

// Does not wait. Then gets the outcome on the thread that finishes the operation, which is the
// caller's own, before this returns, when nothing could be posted. The local guard outlives that
// failed post, so "the manager is not running" is reported first and the guard's own Finish is
// ignored.
void TTetheringShared::StartOnEngine(const std::function<void(TTetheringEngine&, TCompletionPtr)>& Work,
                                    std::function<void(const TOpResult&)> Then) {
    auto done = std::make_shared<TCompletion>(std::move(Then));
    auto guard = std::make_shared<TDropGuard>(done);
    if (!PostToEngine([guard, Work](TTetheringEngine& Engine) { Work(Engine, guard->Take()); }))
        done->Finish(ocStopped, QStringLiteral("the manager is not running"));
}

QList<TTetheringProfileInfo> TTetheringShared::VisibleProfiles() const {
    std::unique_lock lock(fMutex);
    QList<TTetheringProfileInfo> profiles;
    for (const TLocalProfile& profile : fProfiles) {
        // Both flags are needed to be listed here, whereas LocalProfile finds a profile whatever
        // its flags say.
        if (profile.Visible && profile.Enabled)
            profiles.append(profile.Info);
    }
    return profiles;
}

std::optional<TLocalProfile> TTetheringShared::LocalProfile(const QString& Identifier) const {
    std::unique_lock lock(fMutex);
    for (const TLocalProfile& profile : fProfiles) {
        if (profile.Info.ProfileIdentifier == Identifier)
            return profile;
    }
    return std::nullopt;
}

void TTetheringShared::AppendRemoteProfiles(const QList<TTetheringProfileInfo>& Profiles) {
    std::unique_lock lock(fMutex);
    QList<TTetheringProfileInfo>& list = fRemoteProfiles.AsList();
    for (const TTetheringProfileInfo& profile : Profiles) {
        // Removing before appending keeps one entry per profile, the newest last. With P listed
        // and P, Q, P passed in, the list ends as Q, P.
        list.removeIf([&](const TTetheringProfileInfo& Listed) { return Listed.SameProfile(profile); });
        list.append(profile);
    }
}

void TTetheringShared::RemoveRemoteManager(const QString& ManagerIdentifier) {
    std::unique_lock lock(fMutex);
    // Both lists change under one lock, so a reader holding fMutex does not find the manager gone
    // from one and still present in the other.
    fRemoteProfiles.AsList().removeIf(
        [&](const TTetheringProfileInfo& Listed) { return Listed.ManagerIdentifier == ManagerIdentifier; });
    fPairedManagers.AsList().removeIf(
        [&](const TTetheringManagerInfo& Listed) { return Listed.ManagerIdentifier == ManagerIdentifier; });
}

void TTetheringShared::AddPairedManager(const TTetheringManagerInfo& Info) {
    std::unique_lock lock(fMutex);
    fPairedManagers.AsList().removeIf(
        [&](const TTetheringManagerInfo& Listed) { return Listed.ManagerIdentifier == Info.ManagerIdentifier; });
    fPairedManagers.AsList().append(Info);
}

// ---------------------------------------------------------------- events

void TTetheringShared::WakeWaiters() {
    {
        // Set under fSyncMutex so that a waiter in CallOnOwner cannot test fStopping, miss the
        // change and then sleep through the notification.
        std::lock_guard lock(fSyncMutex);
        fStopping = true;
    }
    fSyncCondition.notify_all();
}

// Work is silently dropped without a context or once stopping, so a caller gets no sign of whether
// it will run.
void TTetheringShared::PostTo(QObject* Context, std::function<void()> Work) {
    std::unique_lock lock(fMutex);
    if (Context && !fStopping)
        TetheringHandOff::Invoke(Context, std::move(Work));
}

namespace {

// Finishes a hand-over when the call that carries it is done with, whether it ran or was dropped
// because its target went away first.
struct TCallDone {
    std::mutex& Mutex;
    std::condition_variable& Condition;
    std::shared_ptr<bool> Done;
    ~TCallDone() {
        {
            std::lock_guard lock(Mutex);
            *Done = true;
        }
        Condition.notify_all();
    }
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

// Without Synchronize the call runs right here, with the lock behind Release still held. Otherwise
// it is posted to Context and this thread waits until it has run, was dropped, or fStopping is
// set; a return is therefore no proof that Call ran.
void TTetheringShared::CallOnOwner(QObject* Context, bool Synchronize, std::function<void()> Call,
                                   std::shared_lock<std::shared_mutex>* Release) {
    if (!Synchronize) {
        Call();
        return;
    }
    auto done = std::make_shared<bool>(false);
    {
        // The posted call must end up as the token's only holder, since its destruction is what
        // sets done. This block drops the local reference before the wait below; kept longer, it
        // would make this thread wait for itself. Being declared before the lock, the token also
        // goes after fMutex is released.
        auto token = std::make_shared<TCallDone>(fSyncMutex, fSyncCondition, done);
        std::unique_lock lock(fMutex);
        if (fStopping)
            return;
        TetheringHandOff::Invoke(Context, [token, Call = std::move(Call)] { Call(); });
    }
    // Let go before waiting: a handler on the owner's thread may take long, and a thread that
    // wants this lock exclusively would be stuck behind it.
    if (Release)
        Release->unlock();
    std::unique_lock lock(fSyncMutex);
    fSyncCondition.wait(lock, [&] { return *done || fStopping; });
}

void TTetheringShared::Enqueue(TEventItem Item) {
    {
        std::lock_guard lock(fEventMutex);
        fEvents.push_back(std::move(Item));
        // One drain serves many items: while the flag is set, the posted or running DrainEvents
        // will pick this one up.
        if (fDrainPosted)
            return;
        fDrainPosted = true;
    }
    PostTo(fDispatchContext, [this] { DrainEvents(); });
}

void TTetheringShared::DrainEvents() {
    for (;;) {
        std::deque<TEventItem> items;
        {
            std::lock_guard lock(fEventMutex);
            if (fEvents.empty()) {
                // Cleared under the same lock that found the queue empty, so an item added a
                // moment later posts a new drain instead of being left behind.
                fDrainPosted = false;
                return;
            }
            items.swap(fEvents);
        }
        std::vector<TDelivery> group;
        for (TEventItem& item : items) {
            // Only neighbours for the same profile are merged, which keeps the order of arrival.
            // For A1, A2, a call, B1, A3 the steps are: deliver A1 and A2, run the call, deliver
            // B1, deliver A3. DeliverGroup leaves the group empty for the next run.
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

void TTetheringShared::DeliverGroup(std::vector<TDelivery>& Group) {
    struct TBatch {
        std::vector<TDelivery> Items;
        std::unique_ptr<std::atomic<bool>[]> Answered;
        // Each resource is answered once: by the owning thread right after its handler (so the ack
        // does not wait for this thread to wake up), or here when its handler never ran.
        void Answer(std::size_t Index, bool Delivered) {
            if (!Answered[Index].exchange(true))
                Items[Index].Done(Delivered);
        }
    };
    auto batch = std::make_shared<TBatch>();
    batch->Items = std::exchange(Group, {});
    batch->Answered = std::make_unique<std::atomic<bool>[]>(batch->Items.size());
    {
        // Find the profile and hand the calls to its thread while the registry cannot change.
        std::shared_lock callLock(fCallLock);
        std::unique_lock lock(fMutex);
        TTetheringAppProfile* profile = nullptr;
        for (const TLocalProfile& local : std::as_const(fProfiles)) {
            if (local.Info.ProfileIdentifier == batch->Items.front().LocalProfile && local.Enabled)
                profile = local.Profile;
        }
        if (profile && !fStopping) {
            // The batch is shared because this thread may stop waiting, on fStopping, while the
            // handler is still using its resources.
            auto call = [this, profile, batch] {
                for (std::size_t i = 0; i < batch->Items.size(); ++i) {
                    if (fStopping)
                        return;
                    // A profile without a handler, or one whose handler throws, still counts as
                    // delivered, because Guarded swallows the exception.
                    if (profile->OnResourceReceived)
                        Guarded("OnResourceReceived",
                                [&] { profile->OnResourceReceived(profile, *batch->Items[i].Resource); });
                    batch->Answer(i, true);
                }
            };
            const bool synchronize = profile->fSynchronizeEvents;
            // CallOnOwner locks fMutex itself, and a handler run in place may call back into
            // methods that do; fCallLock alone stays held.
            lock.unlock();
            CallOnOwner(profile, synchronize, call, &callLock);
        }
    }
    // Covers a missing or disabled profile, a dropped call and a stop halfway. If three resources
    // came and stopping was seen after the first, that one keeps its true and the other two get
    // false.
    for (std::size_t i = 0; i < batch->Items.size(); ++i)
        batch->Answer(i, false);
}

void TTetheringShared::RaiseResourceReceived(const QString& LocalProfile, std::shared_ptr<TRemoteResource> Resource,
                                             std::function<void(bool)> Done) {
    // The empty first member marks the item as a delivery; DrainEvents tells the two kinds apart
    // by it.
    Enqueue(TEventItem{{}, TDelivery{LocalProfile, std::move(Resource), std::move(Done)}});
}

// Has no fixed order against queued events. Unlike DeliverGroup it neither requires the profile to
// be enabled nor looks at its synchronize setting, and it keeps fCallLock for the whole handler.
void TTetheringShared::RaiseAfterConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote) {
    PostTo(fConnectContext, [this, LocalProfile, Remote] {
        std::shared_lock callLock(fCallLock);
        TTetheringAppProfile* profile = nullptr;
        {
            std::unique_lock lock(fMutex);
            for (const TLocalProfile& local : std::as_const(fProfiles)) {
                if (local.Info.ProfileIdentifier == LocalProfile)
                    profile = local.Profile;
            }
        }
        if (profile && profile->OnAfterConnectProfile && !fStopping)
            Guarded("OnAfterConnectProfile", [&] { profile->OnAfterConnectProfile(profile, Remote); });
    });
}

void TTetheringShared::RaiseManagerEvent(TManagerEventKind Kind, const TTetheringManagerInfo& Info) {
    Enqueue({[this, Kind, Info] {
        TTetheringManager* manager = fManager;
        bool synchronize = true;
        {
            // The setting is read when the event is drained, not when it was raised, and the lock
            // is released before CallOnOwner needs it.
            std::unique_lock lock(fMutex);
            synchronize = fSynchronizeEvents;
        }
        CallOnOwner(manager, synchronize, [this, manager, Kind, Info] {
            if (fStopping)
                return;
            // Any kind other than the two tested here goes to the shutdown handler, so a new kind
            // needs its own branch.
            const TTetheringManagerEvent& handler = Kind == meUnPair            ? manager->OnUnPairManager
                                                    : Kind == meRequestPassword ? manager->OnRequestManagerPassword
                                                                                : manager->OnRemoteManagerShutdown;
            if (handler)
                Guarded("manager event", [&] { handler(manager, Info); });
        });
    }, {}});
}

void TTetheringShared::RaisePairResult(const TTetheringManagerInfo& Info, bool Succeeded, const QString& Reason) {
    Enqueue({[this, Info, Succeeded, Reason] {
        TTetheringManager* manager = fManager;
        bool synchronize = true;
        {
            std::unique_lock lock(fMutex);
            synchronize = fSynchronizeEvents;
        }
        CallOnOwner(manager, synchronize, [this, manager, Info, Succeeded, Reason] {
            if (!fStopping && manager->OnEndPairManager)
                Guarded("OnEndPairManager", [&] { manager->OnEndPairManager(manager, Info, Succeeded, Reason); });
        });
    }, {}});
}

void TTetheringShared::RaiseDiscovery(const TTetheringManagerInfoList& Managers,
                                      const TTetheringProfileInfoList& Profiles) {
    Enqueue({[this, Managers, Profiles] {
        TTetheringManager* manager = fManager;
        bool synchronize = true;
        {
            std::unique_lock lock(fMutex);
            synchronize = fSynchronizeEvents;
        }
        CallOnOwner(manager, synchronize, [this, manager, Managers, Profiles] {
            if (fStopping)
                return;
            // Each handler has its own guard, so an exception in the managers handler does not
            // cost the application its profiles event.
            if (manager->OnEndManagersDiscovery)
                Guarded("OnEndManagersDiscovery", [&] { manager->OnEndManagersDiscovery(manager, Managers); });
            if (manager->OnEndProfilesDiscovery)
                Guarded("OnEndProfilesDiscovery", [&] { manager->OnEndProfilesDiscovery(manager, Profiles); });
        });
    }, {}});
}
