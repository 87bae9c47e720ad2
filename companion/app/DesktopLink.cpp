#include "companion/app/DesktopLink.h"

#include "link/CompanionSession.h"
#include "tethering/TetheringHandOff.h"

#include <QTimer>

#include <deque>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// How long one step of the worker waits for an acknowledgement before it looks at its queue again.
constexpr int PollWaitMs = 20;

// What the status says of a step that failed: the session's words, but the companion's own where they
// would name the secret otherwise than the desktop and its page do (an access code), and the desktop's
// reason for refusing the connection as the desktop's.
QString DetailOf(const TSessionResult& Result) {
    switch (Result.Error) {
    case TSessionError::sePasswordRequired:
        return u"the desktop asks for an access code"_s;
    case TSessionError::seWrongPassword:
        return u"wrong access code"_s;
    case TSessionError::seRateLimited:
        return u"the desktop refuses to pair for a while after a wrong access code"_s;
    case TSessionError::seUnproven:
        return u"the desktop did not prove that it knows the access code"_s;
    case TSessionError::seUnsupported:
        return u"the desktop is too old to check an access code safely"_s;
    case TSessionError::seConnectRefused:
        return u"the desktop refused the connection: %1"_s.arg(Result.Detail);
    default:
        return Result.Detail;
    }
}

TTetheringDiscoveryOptions SearchOptions(const TDesktopLinkSettings& Settings) {
    TTetheringDiscoveryOptions options = Settings.Discovery;
    options.Groups = {AppProtocol::Group};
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

    TTetheringManager* Manager() const { return &fSession->Manager(); }

    void Init() {
        TCompanionSettings settings;
        settings.Text = u"ZelvaneCompanion"_s;
        settings.ListenAddress = fSettings.ListenAddress;
        settings.Timeouts = fSettings.Timeouts;
        // The user is looking at the companion and may bring the desktop back at any time: try again
        // at an even pace until the user says otherwise.
        settings.Reconnect.FirstDelayMs = fSettings.RetryIntervalMs;
        settings.Reconnect.RetryDelayMs = fSettings.RetryIntervalMs;
        settings.Reconnect.MaxDelayMs = fSettings.RetryIntervalMs;
        settings.Reconnect.Backoff = 1;
        settings.Reconnect.MaxAttempts = 0;
        fSession = std::make_unique<TCompanionSession>(settings);
        // Events run on the manager's event thread and only hand work on; they never wait for a
        // thread of ours.
        fSession->Manager().OnRemoteManagerShutdown = [this](QObject*, const TTetheringManagerInfo& AManagerInfo) {
            TetheringHandOff::Invoke(this, [this, AManagerInfo] { RemoteManagerGone(AManagerInfo); });
        };
        fSession->OnDesktopName = [this](const QString& Manager, const QString& Name) {
            TetheringHandOff::Invoke(this, [this, Manager, Name] { DesktopNamed(Manager, Name); });
        };
        fSession->OnDesktopSurface = [this](const QString& Manager, const TSurfaceSize& Size) {
            TetheringHandOff::Invoke(this, [this, Manager, Size] { DesktopSurfaced(Manager, Size); });
        };
        fSession->OnSceneSync = [this](const QString& Manager, const TSceneSync& Sync) {
            TetheringHandOff::Invoke(this, [this, Manager, Sync] {
                if (FromTarget(Manager))
                    fLink->Post([link = fLink, Sync] {
                        if (link->OnSceneSync)
                            link->OnSceneSync(link, Sync);
                    });
            });
        };
        fSession->OnLiveStrokes = [this](const QString& Manager, const std::vector<TLiveStrokeEntry>& Entries) {
            TetheringHandOff::Invoke(this, [this, Manager, Entries] {
                if (FromTarget(Manager))
                    fLink->Post([link = fLink, Entries] {
                        if (link->OnLiveStrokes)
                            link->OnLiveStrokes(link, Entries);
                    });
            });
        };
        fSession->Manager().WaitForListening();
    }

    void Shutdown() {
        fWanted = false;
        // A poll still queued finds nothing to poll.
        fConnected = false;
        fRetryTimer.stop();
        // The manager says goodbye as it goes: the desktop keeps the drawing.
        fSession.reset();
    }

    void Connect(const TTetheringManagerInfo& Desktop, const QString& Password) {
        const bool sameDesktop = Desktop.ManagerIdentifier == fTarget.ManagerIdentifier;
        if (fConnected && sameDesktop)
            return;
        if (!sameDesktop)
            Close();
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
        Close();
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
        const TSessionResult result = fSession->Unpair();
        QString detail = result.Detail;
        if (result.Ok()) {
            // The desktop's drawing is gone: the next connection sends the whole drawing again.
            fSynced.clear();
            detail = u"unpaired, and the desktop cleared the drawing"_s;
        }
        Report(TLinkState::lsIdle, detail);
    }

    void Send(const TSceneAction& Action) {
        fDrawing.AddAction(Action);
        // Until a desktop holds the drawing, the copy alone is kept: connecting sends it whole.
        if (fSynced.isEmpty()) {
            if (fWanted && !fConnected)
                Report(TLinkState::lsConnecting, fDetail);
            return;
        }
        Check(fSession->QueueAction(Action));
        if (!fConnected && fWanted)
            Report(fWasConnected ? TLinkState::lsReconnecting : TLinkState::lsConnecting, fDetail);
        PostPoll();
    }

    // A stroke in progress is worth sending only while connected: it is shown as it is drawn, or not.
    // A cancel waits like an action, so that a stroke whose updates go again after a reconnection does
    // not stay on the desktop until it falls silent there.
    void SendProgress(const TStrokeProgress& Progress) {
        const bool cancel = Progress.Op == spCancel && !fSynced.isEmpty();
        if (!fConnected && !cancel) {
            // Nothing to wait for.
            TellProgressAnswered(1);
            return;
        }
        Check(fSession->QueueProgress(Progress));
        PostPoll();
    }

private:
    bool IsPaired(const QString& Manager) const {
        if (Manager.isEmpty())
            return false;
        for (const TTetheringManagerInfo& paired : fSession->Manager().PairedManagers()) {
            if (paired.ManagerIdentifier == Manager)
                return true;
        }
        return false;
    }

    // The desktop asked for, as it answers now: the same manager, or else one on the same host, which
    // is what a restarted desktop looks like.
    std::optional<TTetheringManagerInfo> FindTarget() {
        const TTetheringManagerInfoList found = fSession->Manager().DiscoverManagers(SearchOptions(fSettings));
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
        if (fSearch && !IsPaired(fTarget.ManagerIdentifier)) {
            const std::optional<TTetheringManagerInfo> found = FindTarget();
            if (!found) {
                RetryLater(u"the desktop cannot be found"_s, fSession->NoteFailed(TSessionError::seNoDesktop));
                return;
            }
            fTarget = *found;
        }
        // Opening the same desktop again sends first what it did not acknowledge, unless it was gone so
        // long that it could take that for new: then it gets the whole drawing afresh.
        if (!fSession->ResendIsSafe()) {
            fSession->DiscardQueue();
            fSynced.clear();
        }
        const TSessionResult opened = fSession->Open(fTarget, fPassword);
        if (!opened.Ok()) {
            // A refusal waits like any failed try, so a full desktop is asked again at the policy's
            // pace, not at once.
            RetryLater(DetailOf(opened), fSession->NextReconnect());
            return;
        }
        fConnected = true;
        fDetail.clear();
        fRefusalShown = false;
        if (fSynced != fTarget.ManagerIdentifier) {
            // A desktop that has not seen this drawing: a clear, then the drawing as this side holds it,
            // so that both end with the same list.
            // Queued whole, even if the connection goes meanwhile: it is sent again from there.
            fSession->DiscardQueue();
            fSynced = fTarget.ManagerIdentifier;
            Check(fSession->QueueAction(MakeSceneAction(saClear)));
            if (fDrawing.ClearColor() != TScene::DefaultClearColor)
                Check(fSession->QueueAction(MakeSceneAction(saBackColor, fDrawing.ClearColor())));
            for (std::uint32_t i = 0; i < fDrawing.ActionCount(); ++i)
                Check(fSession->QueueAction(fDrawing.StoredAction(i)));
        }
        if (fConnected)
            Report(TLinkState::lsConnected);
        TellProgressAnswered();
        PostPoll();
    }

    // A try failed or the connection went: the session's policy says when to try again, or that trying
    // again cannot help until the user does something (gives a password, updates the desktop).
    void RetryLater(const QString& Reason, const TReconnectStep& Step) {
        if (Step.Action == TReconnectAction::raGiveUp) {
            fWanted = false;
            Report(TLinkState::lsIdle, Reason);
            const bool password = Step.Reason == TSessionError::sePasswordRequired ||
                                  Step.Reason == TSessionError::seWrongPassword;
            if (password) {
                const TTetheringManagerInfo desktop = fTarget;
                const bool wrong = Step.Reason == TSessionError::seWrongPassword;
                fLink->Post([link = fLink, desktop, wrong] {
                    if (link->OnPasswordRequest)
                        link->OnPasswordRequest(link, desktop, wrong);
                });
            }
            return;
        }
        fSearch = true;
        fDetail = Reason;
        Report(fWasConnected ? TLinkState::lsReconnecting : TLinkState::lsConnecting, fDetail);
        fRetryTimer.start(static_cast<int>(Step.WaitMs));
    }

    void Check(const TSessionResult& Result) {
        // A message the desktop would not take (its drawing is full, or paused) is said with the
        // desktop's reason, and the link goes on: sending it again would meet the same answer. The
        // reason shows until the desktop takes an action again.
        if (Result.Error == TSessionError::seNotTaken) {
            fRefusalShown = true;
            fAcknowledgedAtRefusal = fSession->ActionsAcknowledged();
            Report(TLinkState::lsConnected, u"the desktop did not take a stroke: %1"_s.arg(Result.Detail));
            return;
        }
        if (!Result.Ok() && fConnected)
            ConnectionLost(Result.Detail);
        if (fRefusalShown && fConnected && fSession->ActionsAcknowledged() > fAcknowledgedAtRefusal) {
            fRefusalShown = false;
            Report(TLinkState::lsConnected);
        }
        TellProgressAnswered();
    }

    // The window keeps one stroke update in flight and sends the next when it hears that one was
    // answered: it hears of every answer the session has collected since it last heard, and of Dropped
    // updates that never went.
    void TellProgressAnswered(int Dropped = 0) {
        const std::uint64_t answered = fSession->ProgressAnswered();
        const int count = Dropped + static_cast<int>(answered - fProgressTold);
        fProgressTold = answered;
        if (count <= 0)
            return;
        fLink->Post([link = fLink, count] {
            if (link->OnProgressAnswered)
                link->OnProgressAnswered(link, count);
        });
    }

    void ConnectionLost(const QString& Reason) {
        if (!fConnected)
            return;
        fConnected = false;
        fWasConnected = true;
        if (fWanted)
            RetryLater(Reason, fSession->NoteLost());
    }

    void RemoteManagerGone(const TTetheringManagerInfo& Desktop) {
        if (Desktop.ManagerIdentifier == fTarget.ManagerIdentifier)
            ConnectionLost(u"the desktop went away"_s);
    }

    // Ends the connection but not the pairing: the desktop keeps the drawing.
    void Close() {
        fConnected = false;
        fSession->Close();
    }

    // Takes acknowledgements as they come, a short wait at a time, and comes back through the queue
    // while any are awaited, so that a Disconnect asked for meanwhile is not held up by a long drawing.
    void PostPoll() {
        if (fPollPosted || !fConnected || !fSession || fSession->Waiting() == 0)
            return;
        fPollPosted = true;
        TetheringHandOff::Invoke(this, [this] { Poll(); });
    }

    void Poll() {
        fPollPosted = false;
        if (!fConnected || !fSession)
            return;
        Check(fSession->Poll(PollWaitMs));
        PostPoll();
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

    bool FromTarget(const QString& Manager) const {
        return !Manager.isEmpty() && Manager == fTarget.ManagerIdentifier;
    }

    // Only the desktop asked for shapes the drawing: one left behind may still say something.
    void DesktopSurfaced(const QString& Manager, const TSurfaceSize& Size) {
        if (Manager.isEmpty() || Manager != fTarget.ManagerIdentifier)
            return;
        fLink->Post([link = fLink, desktop = fTarget, Size] {
            if (link->OnDesktopSurface)
                link->OnDesktopSurface(link, desktop, Size);
        });
    }

    void Report(TLinkState State, const QString& Detail = {}) {
        TLinkStatus status;
        status.State = State;
        status.Desktop = fTarget;
        status.Detail = Detail;
        // Before any desktop holds the drawing, all of it waits.
        status.Waiting = static_cast<int>(fSynced.isEmpty() ? fDrawing.ActionCount() : fSession->ActionsWaiting());
        fLink->Post([link = fLink, status] {
            if (link->OnStatusChange)
                link->OnStatusChange(link, status);
        });
    }

    TDesktopLink* const fLink;
    const TDesktopLinkSettings fSettings;
    std::unique_ptr<TCompanionSession> fSession;
    QTimer fRetryTimer;

    // The desktop the user asked for and how to pair with it.
    TTetheringManagerInfo fTarget;
    QString fPassword;
    bool fWanted = false;
    bool fConnected = false;
    // Connected once since the user asked; a later attempt is a reconnection.
    bool fWasConnected = false;
    // Look for the desktop before pairing: set once an attempt with the known address failed.
    bool fSearch = false;
    QString fDetail;
    // The desktop refused a message, and the status says why, until it takes an action again.
    bool fRefusalShown = false;
    std::uint64_t fAcknowledgedAtRefusal = 0;
    bool fPollPosted = false;
    // The session's count of answered stroke updates that the window has heard of.
    std::uint64_t fProgressTold = 0;

    // The drawing as sent, and the manager whose desktop holds it up to what the session has queued.
    TScene fDrawing;
    QString fSynced;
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
        const TTetheringManagerInfoList found = fManager->DiscoverManagers(fOptions);
        fLink->Post([link = fLink, found] {
            if (link->OnDesktopsFound)
                link->OnDesktopsFound(link, found);
        });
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

void TDesktopLink::SendProgress(const TStrokeProgress& Progress) {
    TetheringHandOff::Invoke(fWorker, [this, Progress] { fWorker->SendProgress(Progress); });
}
