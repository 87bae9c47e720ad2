#include "tethering/TetheringManager.h"

#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringEngine.h"
#include "tethering/TetheringHandOff.h"
#include "tethering/TetheringProtocol.h"
#include "tethering/TetheringShared.h"

#include <QCoreApplication>

TTetheringManager::TTetheringManager(QObject* Parent)
    : QObject(Parent), fShared(std::make_shared<TTetheringShared>(this)),
      fDiscoveryPort(TetheringProtocol::DefaultDiscoveryPort) {
    fShared->fText = QStringLiteral("TetheringManager");
    fNetworkThread.setObjectName(QStringLiteral("TetheringNetwork"));
    fDispatchThread.setObjectName(QStringLiteral("TetheringEvents"));
    fConnectThread.setObjectName(QStringLiteral("TetheringConnect"));
    // Settings made right after construction apply before the first socket opens.
    QMetaObject::invokeMethod(this, [this] { EnsureStarted(); }, Qt::QueuedConnection);
}

TTetheringManager::~TTetheringManager() {
    // Event threads that wait for this thread must let go first: it is about to wait for them.
    fShared->WakeWaiters();
    QCoreApplication::removePostedEvents(this);
    {
        std::unique_lock lock(fShared->fMutex);
        for (const TLocalProfile& local : std::as_const(fShared->fProfiles))
            QCoreApplication::removePostedEvents(local.Profile);
    }
    // The event thread finishes what it holds (acks of handled resources go out before the goodbye);
    // then the network stops, which ends any send that an after-connect handler still waits for.
    FinishThread(fDispatchThread, fShared->fDispatchContext);
    StopEngine();
    FinishThread(fNetworkThread, nullptr);
    FinishThread(fConnectThread, fShared->fConnectContext);
    QList<TTetheringAppProfile*> profiles;
    {
        std::unique_lock lock(fShared->fMutex);
        for (const TLocalProfile& local : std::as_const(fShared->fProfiles))
            profiles.append(local.Profile);
        fShared->fProfiles.clear();
        delete fShared->fDispatchContext;
        delete fShared->fConnectContext;
        fShared->fDispatchContext = nullptr;
        fShared->fConnectContext = nullptr;
        fShared->fManager = nullptr;
    }
    for (TTetheringAppProfile* profile : std::as_const(profiles))
        profile->ManagerGone();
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
    if (fStarted || !fEnabled || fShared->fStopping)
        return;
    fStarted = true;
    if (!fNetworkThread.isRunning()) {
        auto* dispatch = new QObject;
        auto* connectBack = new QObject;
        dispatch->moveToThread(&fDispatchThread);
        connectBack->moveToThread(&fConnectThread);
        {
            std::unique_lock lock(fShared->fMutex);
            fShared->fDispatchContext = dispatch;
            fShared->fConnectContext = connectBack;
        }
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
    auto* engine = new TTetheringEngine(fShared, settings);
    engine->moveToThread(&fNetworkThread);
    TetheringHandOff::Invoke(engine, [engine] { engine->Start(); }, Qt::BlockingQueuedConnection);
    std::unique_lock lock(fShared->fMutex);
    fShared->fEngine = engine;
}

void TTetheringManager::StopEngine() {
    if (!fStarted)
        return;
    fStarted = false;
    TTetheringEngine* engine = nullptr;
    {
        std::unique_lock lock(fShared->fMutex);
        engine = std::exchange(fShared->fEngine, nullptr);
    }
    if (engine && fNetworkThread.isRunning())
        TetheringHandOff::Invoke(engine, [engine] { delete engine; }, Qt::BlockingQueuedConnection);
}

void TTetheringManager::Restart() {
    if (!fStarted)
        return;
    StopEngine();
    EnsureStarted();
}

QString TTetheringManager::Text() const {
    std::unique_lock lock(fShared->fMutex);
    return fShared->fText;
}

void TTetheringManager::SetText(const QString& Value) {
    std::unique_lock lock(fShared->fMutex);
    fShared->fText = Value;
}

void TTetheringManager::SetAllowedAdapters(const QString& Value) {
    if (Value != QStringLiteral("Network"))
        qCWarning(lcTethering) << "adapter" << Value << "is not offered; the manager uses the network alone";
    fAllowedAdapters = QStringLiteral("Network");
}

QString TTetheringManager::Password() const {
    std::unique_lock lock(fShared->fMutex);
    return fShared->fPassword;
}

void TTetheringManager::SetPassword(const QString& Value) {
    std::unique_lock lock(fShared->fMutex);
    fShared->fPassword = Value;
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
    std::unique_lock lock(fShared->fMutex);
    return fShared->fSynchronizeEvents;
}

void TTetheringManager::SetSynchronizeEvents(bool Value) {
    std::unique_lock lock(fShared->fMutex);
    fShared->fSynchronizeEvents = Value;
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
    fShared->fRequestMs = Value.RequestMs;
    Restart();
}

QString TTetheringManager::Identifier() const {
    return fShared->fManagerIdentifier;
}

TTetheringProfileInfoList TTetheringManager::RemoteProfiles() const {
    std::unique_lock lock(fShared->fMutex);
    return fShared->fRemoteProfiles;
}

TTetheringManagerInfoList TTetheringManager::PairedManagers() const {
    std::unique_lock lock(fShared->fMutex);
    return fShared->fPairedManagers;
}

quint16 TTetheringManager::ListeningTcpPort() const {
    return fShared->fTcpPort;
}

quint16 TTetheringManager::ListeningDiscoveryPort() const {
    return fShared->fDiscoveryPort;
}

bool TTetheringManager::WaitForListening(int /*TimeoutMs*/) {
    // Start binds the sockets before it returns, so once started there is nothing left to wait for.
    EnsureStarted();
    return fShared->fTcpPort != 0 && (!fDiscoverable || fShared->fDiscoveryPort != 0);
}

TTetheringManagerInfoList TTetheringManager::DiscoverManagers(const TTetheringDiscoveryOptions& Options) {
    EnsureStarted();
    const TOpResult result = fShared->RunOnEngine(
        [Options](TTetheringEngine& Engine, TCompletionPtr Done) { Engine.Discover(Options, std::move(Done)); },
        Options.TimeoutMs + 5000);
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
    const TOpResult result = fShared->RunOnEngine(
        [Manager, Password](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.Pair(Manager, Password, std::move(Done));
        },
        fTimeouts.RequestMs + fTimeouts.DeadPeerMs + 1000);
    return {result.Ok(), result.Reason};
}

bool TTetheringManager::UnPairManager(const TTetheringManagerInfo& Manager) {
    const QString identifier = Manager.ManagerIdentifier;
    const TOpResult result = fShared->RunOnEngine(
        [identifier](TTetheringEngine& Engine, TCompletionPtr Done) { Engine.Unpair(identifier, std::move(Done)); },
        fTimeouts.RequestMs + 1000);
    return result.Ok();
}

void TTetheringManager::Shutdown() {
    SetEnabled(false);
}
