/*
 * Runs the manager's life cycle on its owning thread and passes state and network work to a shared
 * core. A setter keeps its value here, in the core's state, or both; what the engine takes at
 * creation needs a restart to change. Starting brings up three threads, starts an engine on the
 * network thread and attaches it to the core; stopping detaches it and deletes it on that same
 * thread. The threads outlive a restart and end in the destructor. Discovery, pairing, unpairing
 * and dropping give Engine.Run a function and an allowance in milliseconds, then turn its
 * TOpResult into their answer.
 */
#include "tethering/TetheringManager.h"

#include "tethering/TetheringCore.h"
#include "tethering/TetheringEngine.h"
#include "tethering/TetheringHandOff.h"
#include "tethering/TetheringProtocol.h"

#include <QCoreApplication>

#include <limits>

#if defined(Q_OS_UNIX)
#include <sys/resource.h>
#endif

// fGuesses is built from fTimeouts, which works because the class declares fTimeouts first:
// members are initialised in declaration order, whatever the order of this list.
TTetheringManager::TTetheringManager(QObject* Parent)
    : QObject(Parent), fCore(std::make_shared<TTetheringCore>()),
      fDiscoveryPort(TetheringProtocol::DefaultDiscoveryPort),
      fGuesses(std::make_shared<TGuessBudget>(TSystemClock::Instance(), fTimeouts.PairRetryBaseMs,
                                              fTimeouts.PairRetryMaxMs)) {
    fNetworkThread.setObjectName(QStringLiteral("TetheringNetwork"));
    fDispatchThread.setObjectName(QStringLiteral("TetheringEvents"));
    fConnectThread.setObjectName(QStringLiteral("TetheringConnect"));
    TTetheringEvents::TManagerHandlers handlers;
    handlers.Owner = this;
    // Each reads the handler when it runs, so one assigned after the manager started still counts.
    handlers.Event = [this](TTetheringEvents::TManagerEventKind Kind, const TTetheringManagerInfo& Info) {
        const TTetheringManagerEvent& handler = Kind == TTetheringEvents::meUnPair            ? OnUnPairManager
                                                : Kind == TTetheringEvents::meRequestPassword ? OnRequestManagerPassword
                                                                                              : OnRemoteManagerShutdown;
        if (handler)
            handler(this, Info);
    };
    handlers.PairResult = [this](const TTetheringManagerInfo& Info, bool Succeeded, const QString& Reason) {
        if (OnEndPairManager)
            OnEndPairManager(this, Info, Succeeded, Reason);
    };
    handlers.ManagersDiscovered = [this](const TTetheringManagerInfoList& Managers) {
        if (OnEndManagersDiscovery)
            OnEndManagersDiscovery(this, Managers);
    };
    handlers.ProfilesDiscovered = [this](const TTetheringProfileInfoList& Profiles) {
        if (OnEndProfilesDiscovery)
            OnEndProfilesDiscovery(this, Profiles);
    };
    fCore->Events.SetManagerHandlers(std::move(handlers));
    // Settings made right after construction apply before the first socket opens.
    QMetaObject::invokeMethod(this, [this] { EnsureStarted(); }, Qt::QueuedConnection);
}

// The steps run in order of dependence: the engine goes before the network thread it is deleted
// on, the threads before the contexts they run calls for, and the app profiles are told last, when
// no thread of this manager is left. The handlers hold this, so they are cleared from the shared
// core, which can outlive the manager.
TTetheringManager::~TTetheringManager() {
    // Event threads that wait for this thread must let go first: it is about to wait for them.
    fCore->Events.WakeWaiters();
    // Calls still queued for this object, such as the start from the constructor, are dropped
    // rather than run on a manager that is going away.
    QCoreApplication::removePostedEvents(this);
    for (QObject* owner : fCore->State.ProfileOwners())
        QCoreApplication::removePostedEvents(owner);
    // The event thread finishes what it holds (acks of handled resources go out before the goodbye);
    // then the network stops, which ends any send that an after-connect handler still waits for.
    QObject* dispatch = fCore->Events.DispatchContext();
    QObject* connectBack = fCore->Events.ConnectContext();
    FinishThread(fDispatchThread, dispatch);
    StopEngine();
    FinishThread(fNetworkThread, nullptr);
    FinishThread(fConnectThread, connectBack);
    fCore->Events.SetContexts(nullptr, nullptr);
    fCore->Events.SetManagerHandlers({});
    delete dispatch;
    delete connectBack;
    for (const TLocalProfile& profile : fCore->State.TakeProfiles())
        profile.ManagerGone();
}

void TTetheringManager::FinishThread(QThread& Thread, QObject* Context) {
    // A last call through the thread's queue orders everything it did before this one goes on.
    if (Context && Thread.isRunning())
        TetheringHandOff::Invoke(Context, [] {}, Qt::BlockingQueuedConnection);
    Thread.quit();
    Thread.wait();
}

void TTetheringManager::EnsureStarted() {
    // Only the owning thread starts and stops; other threads find the manager running or not.
    if (thread() != QThread::currentThread())
        return;
    if (fStarted || !fEnabled || fCore->Events.Stopping())
        return;
    fStarted = true;
    RaiseDescriptorLimit();
    // After a stop the threads are still running, so a later start finds them and makes only a new
    // engine.
    if (!fNetworkThread.isRunning()) {
        // Without a parent, because moveToThread refuses an object that has one.
        auto* dispatch = new QObject;
        auto* connectBack = new QObject;
        dispatch->moveToThread(&fDispatchThread);
        connectBack->moveToThread(&fConnectThread);
        fCore->Events.SetContexts(dispatch, connectBack);
        fDispatchThread.start();
        fConnectThread.start();
        fNetworkThread.start();
    }
    TTetheringEngineSettings settings;
    settings.ListenAddress = fListenAddress;
    settings.TcpPort = fTcpPort;
    settings.DiscoveryPort = fDiscoveryPort;
    settings.Discoverable = fDiscoverable;
    settings.Timeouts = fTimeouts;
    settings.Budgets = fBudgets;
    // Shared rather than copied, so the counted guesses carry over when a restart replaces the
    // engine.
    settings.Guesses = fGuesses;
    auto* engine = new TTetheringEngine(fCore, settings);
    engine->moveToThread(&fNetworkThread);
    // Blocks until Start has returned on the network thread. The engine is attached only after
    // that, so no operation reaches one that is still starting.
    TetheringHandOff::Invoke(engine, [engine] { engine->Start(); }, Qt::BlockingQueuedConnection);
    fEngine = engine;
    fCore->Engine.Attach(engine, engine);
}

void TTetheringManager::StopEngine() {
    if (!fStarted)
        return;
    fStarted = false;
    // Detached before it is deleted, so that an operation from another thread is not given an
    // engine that is going.
    fCore->Engine.Detach();
    TTetheringEngine* engine = std::exchange(fEngine, nullptr);
    // The engine lives on the network thread and must be deleted there. Blocking keeps a following
    // EnsureStarted from opening new sockets before the old engine is gone.
    if (engine && fNetworkThread.isRunning())
        TetheringHandOff::Invoke(engine, [engine] { delete engine; }, Qt::BlockingQueuedConnection);
}

// Does nothing before the first start or while disabled: the next EnsureStarted reads the stored
// settings anyway. Once started, each setter that calls this costs a full stop and start of the
// engine, even when the value is unchanged.
void TTetheringManager::Restart() {
    if (!fStarted)
        return;
    StopEngine();
    EnsureStarted();
}

QString TTetheringManager::Text() const {
    return fCore->State.Text();
}

void TTetheringManager::SetText(const QString& Value) {
    fCore->State.SetText(Value);
}

void TTetheringManager::SetAllowedAdapters(const QString& Value) {
    // Any other value is logged and then replaced, so the property reads "Network" whatever was
    // assigned.
    if (Value != QStringLiteral("Network"))
        qCWarning(lcTethering) << "adapter" << Value << "is not offered; the manager uses the network alone";
    fAllowedAdapters = QStringLiteral("Network");
}

QString TTetheringManager::DisplayName() const {
    return fCore->State.DisplayName();
}

void TTetheringManager::SetDisplayName(const QString& Value) {
    fCore->State.SetDisplayName(Value);
}

QString TTetheringManager::Password() const {
    return fCore->State.Password();
}

void TTetheringManager::SetPassword(const QString& Value) {
    fCore->State.SetPassword(Value);
}

void TTetheringManager::SetEnabled(bool Value) {
    if (fEnabled == Value)
        return;
    fEnabled = Value;
    if (Value)
        EnsureStarted();
    else
        StopEngine();
}

bool TTetheringManager::SynchronizeEvents() const {
    return fCore->State.SynchronizeEvents();
}

void TTetheringManager::SetSynchronizeEvents(bool Value) {
    fCore->State.SetSynchronizeEvents(Value);
}

void TTetheringManager::SetListenAddress(const QHostAddress& Value) {
    fListenAddress = Value;
    Restart();
}

void TTetheringManager::SetDiscoveryPort(quint16 Value) {
    fDiscoveryPort = Value;
    Restart();
}

void TTetheringManager::SetTcpPort(quint16 Value) {
    fTcpPort = Value;
    Restart();
}

void TTetheringManager::SetDiscoverable(bool Value) {
    fDiscoverable = Value;
    Restart();
}

void TTetheringManager::SetTimeouts(const TTetheringTimeouts& Value) {
    fTimeouts = Value;
    // The timeouts live in three places: the guess budget has the retry delays, the core's state
    // the request time, and the engine gets the whole set from the restart, which therefore comes
    // last.
    fGuesses->SetDelays(Value.PairRetryBaseMs, Value.PairRetryMaxMs);
    fCore->State.SetRequestMs(Value.RequestMs);
    Restart();
}

void TTetheringManager::SetGuessBudget(std::shared_ptr<TGuessBudget> Value) {
    // A null budget is ignored, so fGuesses can be used without a test. The delays of the one
    // taken are overwritten with this manager's, also for whoever shares it.
    if (!Value)
        return;
    fGuesses = std::move(Value);
    fGuesses->SetDelays(fTimeouts.PairRetryBaseMs, fTimeouts.PairRetryMaxMs);
    Restart();
}

void TTetheringManager::SetBudgets(const TTetheringBudgets& Value) {
    fBudgets = Value;
    fCore->State.Repeats().SetMemoryBudget(Value.RepeatMemoryBytes);
    Restart();
}

qint64 TTetheringManager::UnhandledResourceBytes() const {
    return fCore->State.UnhandledResourceBytes();
}

// With a soft limit of 1024 and a hard limit of 4096 this sets and returns 4096; when setrlimit
// refuses, it returns 1024.
qint64 TTetheringManager::RaiseDescriptorLimit() {
#if defined(Q_OS_UNIX)
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            qCInfo(lcTethering) << "cannot raise the descriptor limit from" << was;
            limit.rlim_cur = was;
        }
    }
    // An unlimited value is mapped to the largest qint64, since on Linux RLIM_INFINITY has all
    // bits set and a plain cast would give -1, the answer for no limit to raise.
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
#else
    return -1;
#endif
}

QString TTetheringManager::Identifier() const {
    return fCore->State.ManagerIdentifier();
}

TTetheringProfileInfoList TTetheringManager::RemoteProfiles() const {
    return fCore->State.RemoteProfiles();
}

TTetheringManagerInfoList TTetheringManager::PairedManagers() const {
    return fCore->State.PairedManagers();
}

quint16 TTetheringManager::ListeningTcpPort() const {
    return fCore->State.TcpPort();
}

quint16 TTetheringManager::ListeningDiscoveryPort() const {
    return fCore->State.DiscoveryPort();
}

bool TTetheringManager::WaitForListening(int /*TimeoutMs*/) {
    // Start binds the sockets before it returns, so once started there is nothing left to wait for.
    EnsureStarted();
    return fCore->State.TcpPort() != 0 && (!fDiscoverable || fCore->State.DiscoveryPort() != 0);
}

TTetheringManagerInfoList TTetheringManager::DiscoverManagers(const TTetheringDiscoveryOptions& Options) {
    EnsureStarted();
    // The probing itself takes Options.TimeoutMs, so Run is allowed 5000 ms more: 3000 ms of
    // probing gives 8000 ms.
    const TOpResult result = fCore->Engine.Run(
        [Options](TTetheringEngine& Engine, TCompletionPtr Done) { Engine.Discover(Options, std::move(Done)); },
        Options.TimeoutMs + 5000);
    // Locked only after the blocking call, so DiscoveredProfiles can answer with the previous
    // result while a search runs.
    std::unique_lock lock(fDiscoveredMutex);
    fDiscoveredProfiles = result.Profiles;
    return result.Managers;
}

TTetheringProfileInfoList TTetheringManager::DiscoveredProfiles() const {
    std::unique_lock lock(fDiscoveredMutex);
    return fDiscoveredProfiles;
}

TTetheringPairResult TTetheringManager::PairManager(const TTetheringManagerInfo& Manager, const QString& Password) {
    EnsureStarted();
    const TOpResult result = fCore->Engine.Run(
        [Manager, Password](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.Pair(Manager, Password, std::move(Done));
        },
        fTimeouts.RequestMs + fTimeouts.DeadPeerMs + 1000);
    // An operation that never reached the network thread ended with it: the connection is what failed.
    const TTetheringPairError error = result.Ok() ? peNone : result.PairError != peNone ? result.PairError : peLost;
    // A failure therefore never carries peNone, and the caller can branch on the error alone.
    return {result.Ok(), result.Reason, error};
}

// Only the identifier of Manager counts here and in DropConnection; its other fields may be out of
// date.
bool TTetheringManager::UnPairManager(const TTetheringManagerInfo& Manager) {
    const QString identifier = Manager.ManagerIdentifier;
    const TOpResult result = fCore->Engine.Run(
        [identifier](TTetheringEngine& Engine, TCompletionPtr Done) { Engine.Unpair(identifier, std::move(Done)); },
        fTimeouts.RequestMs + 1000);
    return result.Ok();
}

bool TTetheringManager::DropConnection(const TTetheringManagerInfo& Manager) {
    const QString identifier = Manager.ManagerIdentifier;
    const TOpResult result = fCore->Engine.Run(
        [identifier](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.DropConnection(identifier, std::move(Done));
        },
        fTimeouts.RequestMs + 1000);
    return result.Ok();
}

// Leaves fEnabled false, so later calls to EnsureStarted do nothing until SetEnabled(true).
void TTetheringManager::Shutdown() {
    SetEnabled(false);
}
