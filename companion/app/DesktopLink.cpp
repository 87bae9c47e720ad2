#include "companion/app/DesktopLink.h"

#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringHandOff.h"
#include "tethering/TetheringManager.h"

#include <QTimer>

#include <deque>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString SceneUpdateHint = u"SceneUpdate"_s;
const QString DesktopNameHint = u"DesktopName"_s;
const QString DesktopGroup = u"Zelvane"_s;
// What a desktop answers when pairing needs a password that was not given, or was wrong
// (docs/protocol.md, "Pairing").
const QString PasswordRequired = u"password required"_s;
const QString WrongPassword = u"wrong password"_s;

TTetheringDiscoveryOptions SearchOptions(const TDesktopLinkSettings& Settings) {
    TTetheringDiscoveryOptions options = Settings.Discovery;
    options.Groups = {DesktopGroup};
    options.Texts.clear();
    return options;
}

} // namespace

// ------------------------------------------------------------------------------ TDesktopLinkWorker

// Lives on the link's worker thread and does everything there, one step at a time: every call to it
// is queued, so a blocking pairing or send holds up only later steps of the same link, never the UI.
class TDesktopLinkWorker : public QObject {
public:
    TDesktopLinkWorker(TDesktopLink* Link, const TDesktopLinkSettings& Settings)
        : fLink(Link), fSettings(Settings), fRetryTimer(this) {
        fRetryTimer.setSingleShot(true);
        fRetryTimer.callOnTimeout(this, [this] { Attempt(); });
    }

    TTetheringManager* Manager() const { return fManager.get(); }

    void Init() {
        fManager = std::make_unique<TTetheringManager>();
        fManager->SetText(u"ZelvaneCompanion"_s);
        fManager->SetListenAddress(fSettings.ListenAddress);
        fManager->SetTimeouts(fSettings.Timeouts);
        // The companion searches; nobody needs to find it.
        fManager->SetDiscoverable(false);
        // Events run on the manager's event thread and only hand work on; they never wait for a
        // thread of ours.
        fManager->SetSynchronizeEvents(false);
        fManager->OnRemoteManagerShutdown = [this](QObject*, const TTetheringManagerInfo& AManagerInfo) {
            TetheringHandOff::Invoke(this, [this, AManagerInfo] { RemoteManagerGone(AManagerInfo); });
        };
        fProfile = std::make_unique<TTetheringAppProfile>();
        fProfile->SetManager(fManager.get());
        fProfile->SetText(u"ZelvaneCompanion"_s);
        fProfile->SetGroup(DesktopGroup);
        fProfile->SetSynchronizeEvents(false);
        fProfile->OnResourceReceived = [this](QObject*, const TRemoteResource& AResource) {
            if (AResource.Hint() != DesktopNameHint || AResource.ResType() != rtString)
                return;
            const QString manager = AResource.Profile().ManagerIdentifier;
            const QString name = AResource.Value().AsString();
            TetheringHandOff::Invoke(this, [this, manager, name] { DesktopNamed(manager, name); });
        };
        fManager->WaitForListening();
    }

    void Shutdown() {
        fWanted = false;
        fRetryTimer.stop();
        // The manager says goodbye as it goes: the desktop keeps the drawing.
        fProfile.reset();
        fManager.reset();
    }

    void Connect(const TTetheringManagerInfo& Desktop, const QString& Password) {
        const bool sameDesktop = Desktop.ManagerIdentifier == fTarget.ManagerIdentifier;
        if (fConnected && sameDesktop)
            return;
        if (!sameDesktop && (fConnected || IsPaired(fTarget.ManagerIdentifier)))
            CloseConnection();
        fTarget = Desktop;
        fPassword = Password;
        fWanted = true;
        fWasConnected = false;
        fSearch = false;
        fRetryTimer.stop();
        Attempt();
    }

    void Disconnect() {
        fWanted = false;
        fRetryTimer.stop();
        if (fConnected || IsPaired(fTarget.ManagerIdentifier))
            CloseConnection();
        Report(TLinkState::lsIdle);
    }

    void Unpair() {
        fWanted = false;
        fRetryTimer.stop();
        fConnected = false;
        if (fTarget.ManagerIdentifier.isEmpty()) {
            Report(TLinkState::lsIdle);
            return;
        }
        // Only a paired manager can unpair; one that is not paired now pairs first, which leaves the
        // desktop's drawing alone.
        QString detail;
        if (!IsPaired(fTarget.ManagerIdentifier)) {
            const TTetheringPairResult paired = fManager->PairManager(fTarget, fPassword);
            if (!paired.Succeeded)
                detail = paired.Reason;
        }
        if (detail.isEmpty() && !fManager->UnPairManager(fTarget))
            detail = u"the desktop did not answer the unpairing"_s;
        if (detail.isEmpty()) {
            // The desktop's drawing is gone: the next connection sends the whole drawing again.
            fSynced.clear();
            fOutbox.clear();
            detail = u"unpaired, and the desktop cleared the drawing"_s;
        }
        Report(TLinkState::lsIdle, detail);
    }

    void Send(const TSceneAction& Action) {
        fDrawing.AddAction(Action);
        // Until a desktop holds the drawing, the copy alone is kept: connecting sends it whole.
        if (!fSynced.isEmpty())
            fOutbox.push_back(Action);
        if (fConnected)
            PostPump();
        else if (fWanted)
            Report(fWasConnected ? TLinkState::lsReconnecting : TLinkState::lsConnecting, fDetail);
    }

private:
    bool IsPaired(const QString& Manager) const {
        if (Manager.isEmpty())
            return false;
        for (const TTetheringManagerInfo& paired : fManager->PairedManagers()) {
            if (paired.ManagerIdentifier == Manager)
                return true;
        }
        return false;
    }

    std::optional<TTetheringProfileInfo> DesktopProfile(const QString& Manager) const {
        for (const TTetheringProfileInfo& profile : fManager->RemoteProfiles()) {
            if (profile.ManagerIdentifier == Manager && profile.ProfileGroup == DesktopGroup)
                return profile;
        }
        return std::nullopt;
    }

    // The desktop asked for, as it answers now: the same manager, or else one on the same host, which
    // is what a restarted desktop looks like.
    std::optional<TTetheringManagerInfo> FindTarget() {
        const TTetheringManagerInfoList found = fManager->DiscoverManagers(SearchOptions(fSettings));
        for (const TTetheringManagerInfo& desktop : found) {
            if (desktop.ManagerIdentifier == fTarget.ManagerIdentifier)
                return desktop;
        }
        for (const TTetheringManagerInfo& desktop : found) {
            if (desktop.Address == fTarget.Address)
                return desktop;
        }
        return std::nullopt;
    }

    void Attempt() {
        if (!fWanted || fConnected)
            return;
        Report(fWasConnected ? TLinkState::lsReconnecting : TLinkState::lsConnecting, fDetail);
        if (!IsPaired(fTarget.ManagerIdentifier)) {
            if (fSearch) {
                const std::optional<TTetheringManagerInfo> found = FindTarget();
                if (!found) {
                    RetryLater(u"the desktop cannot be found"_s);
                    return;
                }
                fTarget = *found;
            }
            const TTetheringPairResult paired = fManager->PairManager(fTarget, fPassword);
            if (!paired.Succeeded) {
                if (paired.Reason == PasswordRequired || paired.Reason == WrongPassword) {
                    fWanted = false;
                    Report(TLinkState::lsIdle, paired.Reason);
                    const TTetheringManagerInfo desktop = fTarget;
                    const QString reason = paired.Reason;
                    fLink->Post([link = fLink, desktop, reason] {
                        if (link->OnPasswordRequest)
                            link->OnPasswordRequest(link, desktop, reason);
                    });
                    return;
                }
                RetryLater(paired.Reason);
                return;
            }
        }
        const std::optional<TTetheringProfileInfo> profile = DesktopProfile(fTarget.ManagerIdentifier);
        if (!profile) {
            RetryLater(u"the desktop offers no profile of group Zelvane"_s);
            return;
        }
        if (!fProfile->Connect(*profile)) {
            RetryLater(u"the desktop did not accept the connection"_s);
            return;
        }
        fConnected = true;
        fDesktopProfile = *profile;
        fDetail.clear();
        if (fSynced != fTarget.ManagerIdentifier) {
            fOutbox = WholeDrawing();
            fSynced = fTarget.ManagerIdentifier;
        }
        Report(TLinkState::lsConnected);
        PostPump();
    }

    void RetryLater(const QString& Reason) {
        fSearch = true;
        fDetail = Reason;
        Report(fWasConnected ? TLinkState::lsReconnecting : TLinkState::lsConnecting, fDetail);
        fRetryTimer.start(fSettings.RetryIntervalMs);
    }

    void ConnectionLost(const QString& Reason) {
        if (!fConnected)
            return;
        fConnected = false;
        fWasConnected = true;
        if (fWanted)
            RetryLater(Reason);
    }

    void RemoteManagerGone(const TTetheringManagerInfo& Desktop) {
        if (Desktop.ManagerIdentifier == fTarget.ManagerIdentifier)
            ConnectionLost(u"the desktop went away"_s);
    }

    // Ends every connection of the manager: the protocol has no way to close one profile connection,
    // and an unpair would clear the desktop's drawing. The manager keeps its identity, so the desktop
    // takes the next connection as the same companion's.
    void CloseConnection() {
        fConnected = false;
        ++fLink->fManagerRestarts;
        fManager->SetEnabled(false);
        fManager->SetEnabled(true);
        fManager->WaitForListening();
        ++fLink->fManagerRestarts;
    }

    // A clear and then the drawing as this side holds it, so the desktop ends with the same list.
    std::deque<TSceneAction> WholeDrawing() const {
        std::deque<TSceneAction> actions;
        actions.push_back(TSceneAction{saClear, 0, {}, 0});
        if (fDrawing.ClearColor() != TScene::DefaultClearColor)
            actions.push_back(TSceneAction{saBackColor, fDrawing.ClearColor(), {}, 0});
        for (std::uint32_t i = 0; i < fDrawing.ActionCount(); ++i)
            actions.push_back(fDrawing.StoredAction(i));
        return actions;
    }

    void PostPump() {
        if (fPumpPosted)
            return;
        fPumpPosted = true;
        TetheringHandOff::Invoke(this, [this] { Pump(); });
    }

    // Sends the oldest waiting action and comes back for the next one through the queue, so that a
    // Disconnect asked for meanwhile is not held up by a long drawing.
    void Pump() {
        fPumpPosted = false;
        if (!fConnected || fOutbox.empty())
            return;
        TMemoryStream stream;
        TScene::ActionToStream(fOutbox.front(), stream);
        bool delivered = false;
        QString reason = u"the desktop did not acknowledge an action"_s;
        try {
            delivered = fProfile->SendStream(fDesktopProfile, SceneUpdateHint, stream);
        } catch (const ETetheringException& e) {
            reason = QString::fromUtf8(e.what());
        }
        if (!delivered) {
            ConnectionLost(reason);
            return;
        }
        fOutbox.pop_front();
        if (!fOutbox.empty())
            PostPump();
    }

    void DesktopNamed(const QString& Manager, const QString& Name) {
        TTetheringManagerInfo desktop;
        desktop.ManagerIdentifier = Manager;
        if (Manager == fTarget.ManagerIdentifier)
            desktop = fTarget;
        fLink->Post([link = fLink, desktop, Name] {
            if (link->OnDesktopName)
                link->OnDesktopName(link, desktop, Name);
        });
    }

    void Report(TLinkState State, const QString& Detail = {}) {
        TLinkStatus status;
        status.State = State;
        status.Desktop = fTarget;
        status.Detail = Detail;
        status.Waiting = static_cast<int>(fOutbox.size());
        fLink->Post([link = fLink, status] {
            if (link->OnStatusChange)
                link->OnStatusChange(link, status);
        });
    }

    TDesktopLink* const fLink;
    const TDesktopLinkSettings fSettings;
    std::unique_ptr<TTetheringManager> fManager;
    std::unique_ptr<TTetheringAppProfile> fProfile;
    QTimer fRetryTimer;

    // The desktop the user asked for and how to pair with it.
    TTetheringManagerInfo fTarget;
    QString fPassword;
    bool fWanted = false;
    // Connected to fTarget's profile, fDesktopProfile.
    bool fConnected = false;
    TTetheringProfileInfo fDesktopProfile;
    // Connected once since the user asked; a later attempt is a reconnection.
    bool fWasConnected = false;
    // Look for the desktop before pairing: set once an attempt with the known address failed.
    bool fSearch = false;
    QString fDetail;

    // The drawing as sent; the manager whose desktop holds it up to the waiting actions.
    TScene fDrawing;
    QString fSynced;
    std::deque<TSceneAction> fOutbox;
    bool fPumpPosted = false;
};

// --------------------------------------------------------------------------------- TDesktopScanner

// Lives on the link's scanner thread: searches for desktops, now and then, with the worker's manager
// (its blocking calls may come from any thread).
class TDesktopScanner : public QObject {
public:
    TDesktopScanner(TDesktopLink* Link, TTetheringManager* Manager, const TDesktopLinkSettings& Settings)
        : fLink(Link), fManager(Manager), fOptions(SearchOptions(Settings)),
          fIntervalMs(Settings.RefreshIntervalMs), fTimer(this) {
        fTimer.setSingleShot(true);
        fTimer.callOnTimeout(this, [this] { Scan(); });
    }

    void Scan() {
        fTimer.stop();
        const int restartsBefore = fLink->fManagerRestarts;
        const TTetheringManagerInfoList found = fManager->DiscoverManagers(fOptions);
        // A search across a restart of the manager found nothing because the manager was not there.
        if (restartsBefore == fLink->fManagerRestarts && restartsBefore % 2 == 0) {
            fLink->Post([link = fLink, found] {
                if (link->OnDesktopsFound)
                    link->OnDesktopsFound(link, found);
            });
        }
        fTimer.start(fIntervalMs);
    }

    void Stop() { fTimer.stop(); }

private:
    TDesktopLink* const fLink;
    TTetheringManager* const fManager;
    const TTetheringDiscoveryOptions fOptions;
    const int fIntervalMs;
    QTimer fTimer;
};

// ------------------------------------------------------------------------------------ TDesktopLink

TDesktopLink::TDesktopLink(const TDesktopLinkSettings& Settings, QObject* Parent) : QObject(Parent) {
    fWorkerThread.setObjectName(u"DesktopLink"_s);
    fScannerThread.setObjectName(u"DesktopScanner"_s);
    fWorker = new TDesktopLinkWorker(this, Settings);
    fWorker->moveToThread(&fWorkerThread);
    fWorkerThread.start();
    // The manager belongs to the worker's thread, which starts and stops it.
    TetheringHandOff::Invoke(fWorker, [this] { fWorker->Init(); }, Qt::BlockingQueuedConnection);
    fScanner = new TDesktopScanner(this, fWorker->Manager(), Settings);
    fScanner->moveToThread(&fScannerThread);
    fScannerThread.start();
}

TDesktopLink::~TDesktopLink() {
    // The scanner uses the worker's manager, so it stops first.
    TetheringHandOff::Invoke(fScanner, [this] { fScanner->Stop(); }, Qt::BlockingQueuedConnection);
    fScannerThread.quit();
    fScannerThread.wait();
    delete fScanner;
    TetheringHandOff::Invoke(fWorker, [this] { fWorker->Shutdown(); }, Qt::BlockingQueuedConnection);
    fWorkerThread.quit();
    fWorkerThread.wait();
    delete fWorker;
}

void TDesktopLink::Post(std::function<void()> Work) {
    TetheringHandOff::Invoke(this, std::move(Work));
}

void TDesktopLink::Start() {
    RefreshDesktops();
}

void TDesktopLink::RefreshDesktops() {
    TetheringHandOff::Invoke(fScanner, [this] { fScanner->Scan(); });
}

void TDesktopLink::Connect(const TTetheringManagerInfo& Desktop, const QString& Password) {
    TetheringHandOff::Invoke(fWorker, [this, Desktop, Password] { fWorker->Connect(Desktop, Password); });
}

void TDesktopLink::Disconnect() {
    TetheringHandOff::Invoke(fWorker, [this] { fWorker->Disconnect(); });
}

void TDesktopLink::Unpair() {
    TetheringHandOff::Invoke(fWorker, [this] { fWorker->Unpair(); });
}

void TDesktopLink::Send(const TSceneAction& Action) {
    TetheringHandOff::Invoke(fWorker, [this, Action] { fWorker->Send(Action); });
}
