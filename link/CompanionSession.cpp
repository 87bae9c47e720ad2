#include "link/CompanionSession.h"

#include <algorithm>
#include <chrono>

using namespace Qt::StringLiterals;

namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The sender keeps a lost send's number for twice the request time; a second's margin for the time
// between the loss and our noticing it.
std::int64_t ResendWindowMs(const TTetheringTimeouts& Timeouts) {
    return 2 * std::int64_t(Timeouts.RequestMs) - 1000;
}

} // namespace

TSessionError PairingError(const TTetheringPairResult& Result) {
    if (Result.Succeeded)
        return TSessionError::seNone;
    switch (Result.Error) {
    case pePasswordRequired:
        return TSessionError::sePasswordRequired;
    case peWrongPassword:
        return TSessionError::seWrongPassword;
    case peRateLimited:
        return TSessionError::seRateLimited;
    case peUnproven:
        return TSessionError::seUnproven;
    case peUnsupported:
        return TSessionError::seUnsupported;
    default:
        return TSessionError::seRefused;
    }
}

TCompanionSession::TCompanionSession(const TCompanionSettings& Settings)
    : fSettings(Settings), fReconnect(Settings.Reconnect, ResendWindowMs(Settings.Timeouts)) {
    fManager.SetText(Settings.Text);
    fManager.SetListenAddress(Settings.ListenAddress);
    fManager.SetTimeouts(Settings.Timeouts);
    // A companion searches; nobody needs to find it.
    fManager.SetDiscoverable(false);
    // Events run on the manager's event thread, so the blocking calls here never need an event loop
    // on the caller's thread.
    fManager.SetSynchronizeEvents(false);
    fProfile.SetManager(&fManager);
    fProfile.SetText(Settings.Text);
    fProfile.SetGroup(Settings.Group.isEmpty() ? AppProtocol::Group : Settings.Group);
    fProfile.SetSynchronizeEvents(false);
    fProfile.OnResourceReceived = [this](QObject*, const TRemoteResource& AResource) {
        const TAppMessage message = AppProtocol::Decode(AResource);
        if (message.Kind == TAppMessageKind::amSceneSync) {
            if (OnSceneSync)
                OnSceneSync(AResource.Profile().ManagerIdentifier, message.Sync);
            return;
        }
        if (message.Kind == TAppMessageKind::amLiveStrokes) {
            if (OnLiveStrokes)
                OnLiveStrokes(AResource.Profile().ManagerIdentifier, message.Live);
            return;
        }
        if (message.Kind == TAppMessageKind::amDesktopSurface) {
            if (OnDesktopSurface)
                OnDesktopSurface(AResource.Profile().ManagerIdentifier, message.Surface);
            return;
        }
        if (message.Kind != TAppMessageKind::amDesktopName)
            return;
        {
            std::lock_guard lock(fNameMutex);
            fDesktopName = message.Name;
        }
        fNameArrived.notify_all();
        if (OnDesktopName)
            OnDesktopName(AResource.Profile().ManagerIdentifier, message.Name);
    };
    // Started here, on the thread that owns the manager, whichever thread the blocking calls come from.
    fManager.WaitForListening();
}

TCompanionSession::~TCompanionSession() {
    // Taking the profile off its manager waits for a handler of it that is running, and no handler
    // starts after; clearing the handler instead would race with the event thread's look at it.
    fProfile.SetManager(nullptr);
}

bool TCompanionSession::IsPaired() const {
    for (const TTetheringManagerInfo& paired : fManager.PairedManagers()) {
        if (paired.ManagerIdentifier == fDesktop.ManagerIdentifier)
            return true;
    }
    return false;
}

TSessionResult TCompanionSession::WithPairing(const std::function<TSessionResult()>& Step) {
    const auto pair = [this]() -> TSessionResult {
        const TTetheringPairResult paired = fManager.PairManager(fDesktop, fPassword);
        return paired.Succeeded ? TSessionResult{} : TSessionResult{PairingError(paired), paired.Reason};
    };
    const bool wasPaired = IsPaired();
    if (!wasPaired) {
        if (TSessionResult result = pair(); !result.Ok())
            return result;
    }
    TSessionResult result = Step();
    // A pairing that looked alive may have ended with its connection while Step used it: pair again,
    // once.
    if (!result.Ok() && wasPaired && !IsPaired()) {
        if (TSessionResult paired = pair(); !paired.Ok())
            return paired;
        result = Step();
    }
    return result;
}

TSessionResult TCompanionSession::Open(const TTetheringManagerInfo& Desktop, const QString& Password,
                                       const QStringList& Texts) {
    if (!fDesktop.ManagerIdentifier.isEmpty() && Desktop.ManagerIdentifier != fDesktop.ManagerIdentifier)
        DiscardQueue();
    fDesktop = Desktop;
    fPassword = Password;
    fTexts = Texts;
    return Reopen();
}

TSessionResult TCompanionSession::Reopen() {
    fOpen = false;
    Settle();
    {
        std::lock_guard lock(fNameMutex);
        fDesktopName.reset();
    }
    const TSessionResult result = WithPairing([this]() -> TSessionResult {
        const QString group = fProfile.Group();
        const TTetheringProfileInfoList remote = fManager.RemoteProfiles();
        const auto found = std::find_if(remote.begin(), remote.end(), [&](const TTetheringProfileInfo& P) {
            return P.ManagerIdentifier == fDesktop.ManagerIdentifier && P.ProfileGroup == group &&
                   (fTexts.isEmpty() || fTexts.contains(P.ProfileText));
        });
        if (found == remote.end())
            return {TSessionError::seNoProfile, u"the desktop offers no profile of group %1"_s.arg(group)};
        fDesktopProfile = *found;
        const TTetheringConnectResult connected = fProfile.TryConnect(fDesktopProfile);
        if (connected.Refused)
            return {TSessionError::seConnectRefused, connected.Reason};
        if (!connected.Connected)
            return {TSessionError::seRefused, u"the desktop did not accept the connection: %1"_s.arg(connected.Reason)};
        return {};
    });
    if (!result.Ok()) {
        fReconnect.Failed(result.Error, NowMs());
        return result;
    }
    fOpen = true;
    fReconnect.Connected();
    // What went out before and was never answered goes again, first and in its order.
    return Pump();
}

TReconnectStep TCompanionSession::NextReconnect() const {
    return fReconnect.Next(NowMs());
}

TReconnectStep TCompanionSession::NoteLost() {
    return fReconnect.Lost(NowMs(), fSent > 0);
}

TReconnectStep TCompanionSession::NoteFailed(TSessionError Error) {
    return fReconnect.Failed(Error, NowMs());
}

std::optional<QString> TCompanionSession::WaitForDesktopName(int TimeoutMs) {
    std::unique_lock lock(fNameMutex);
    fNameArrived.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return fDesktopName.has_value(); });
    return fDesktopName;
}

TSessionResult TCompanionSession::SendAction(const TSceneAction& Action) {
    return Queue({AppProtocol::SceneUpdateHint, AppProtocol::EncodeSceneAction(Action), true, std::nullopt}, true);
}

TSessionResult TCompanionSession::SendProgress(const TStrokeProgress& Progress) {
    return Queue({AppProtocol::StrokeProgressHint, AppProtocol::EncodeStrokeProgress(Progress), false, std::nullopt},
                 true);
}

TSessionResult TCompanionSession::QueueAction(const TSceneAction& Action) {
    return Queue({AppProtocol::SceneUpdateHint, AppProtocol::EncodeSceneAction(Action), true, std::nullopt}, false);
}

TSessionResult TCompanionSession::QueueProgress(const TStrokeProgress& Progress) {
    return Queue({AppProtocol::StrokeProgressHint, AppProtocol::EncodeStrokeProgress(Progress), false, std::nullopt},
                 false);
}

TSessionResult TCompanionSession::Queue(TOutgoing Message, bool WaitForRoom) {
    // Refused here rather than by the connection, where it would stand at the head of the queue for
    // good.
    if (Message.Bytes.size() > AppProtocol::MaxPayloadBytes)
        return {TSessionError::seTooLarge,
                u"a message of %1 bytes, above the %2 a connection carries"_s.arg(Message.Bytes.size())
                    .arg(AppProtocol::MaxPayloadBytes)};
    fOutbox.push_back(std::move(Message));
    if (!fOpen)
        return {TSessionError::seLost, u"not connected"_s};
    // Room in the window first, so that a sender faster than the desktop is held here.
    while (WaitForRoom && fSent >= fSettings.InFlight) {
        bool collected = false;
        if (TSessionResult result = CollectOldest(-1, collected); !result.Ok())
            return result;
    }
    return Pump();
}

TSessionResult TCompanionSession::Pump() {
    while (fOpen && fSent < fOutbox.size() && fSent < fSettings.InFlight) {
        TOutgoing& message = fOutbox[fSent];
        TMemoryStream stream(std::span(reinterpret_cast<const std::uint8_t*>(message.Bytes.constData()),
                                       static_cast<std::size_t>(message.Bytes.size())));
        try {
            message.Ack = fProfile.SendStreamAsync(fDesktopProfile, message.Hint, stream);
        } catch (const ETetheringException& e) {
            return ConnectionLost(QString::fromUtf8(e.what()));
        }
        ++fSent;
    }
    return {};
}

TSessionResult TCompanionSession::CollectOldest(int WaitMs, bool& Collected) {
    Collected = false;
    if (fSent == 0)
        return {};
    std::future<bool>& ack = *fOutbox.front().Ack;
    if (WaitMs >= 0 && ack.wait_for(std::chrono::milliseconds(WaitMs)) != std::future_status::ready)
        return {};
    bool delivered = false;
    QString reason = u"the desktop did not acknowledge a message"_s;
    try {
        delivered = ack.get();
    } catch (const ETetheringRefused& e) {
        // Answered, so not sent again: the same message would meet the same answer.
        Collected = true;
        fProgressAnswered += !fOutbox.front().Action;
        fOutbox.pop_front();
        --fSent;
        return {TSessionError::seNotTaken, QString::fromUtf8(e.what())};
    } catch (const ETetheringException& e) {
        reason = QString::fromUtf8(e.what());
    }
    if (!delivered) {
        fOutbox.front().Ack.reset();
        return ConnectionLost(reason);
    }
    Collected = true;
    fReconnect.Acknowledged();
    fActionsAcknowledged += fOutbox.front().Action;
    fProgressAnswered += !fOutbox.front().Action;
    fOutbox.pop_front();
    --fSent;
    return {};
}

TSessionResult TCompanionSession::ConnectionLost(const QString& Reason) {
    fOpen = false;
    fReconnect.Lost(NowMs(), fSent > 0);
    Settle();
    return {TSessionError::seLost, Reason};
}

// What went out on a connection that is gone: each send finishes on its own (a lost connection fails
// them all at once), so that the tethering layer holds them as unanswered, in order, before anything is
// sent again. One the desktop did take after all leaves the queue.
void TCompanionSession::Settle() {
    std::deque<TOutgoing> kept;
    for (TOutgoing& message : fOutbox) {
        bool delivered = false;
        if (message.Ack) {
            try {
                delivered = message.Ack->get();
            } catch (const ETetheringException&) {
            }
        }
        message.Ack.reset();
        if (delivered) {
            fActionsAcknowledged += message.Action;
            fProgressAnswered += !message.Action;
        } else {
            kept.push_back(std::move(message));
        }
    }
    fOutbox = std::move(kept);
    fSent = 0;
}

TSessionResult TCompanionSession::Poll(int WaitMs) {
    bool collected = true;
    for (int wait = WaitMs; collected && fSent > 0; wait = 0) {
        if (TSessionResult result = CollectOldest(wait, collected); !result.Ok())
            return result;
    }
    return fOpen ? Pump() : TSessionResult{TSessionError::seLost, u"not connected"_s};
}

TSessionResult TCompanionSession::Flush() {
    while (!fOutbox.empty()) {
        if (!fOpen)
            return {TSessionError::seLost, u"not connected"_s};
        bool collected = false;
        if (TSessionResult result = CollectOldest(-1, collected); !result.Ok())
            return result;
        if (TSessionResult result = Pump(); !result.Ok())
            return result;
    }
    return {};
}

void TCompanionSession::DiscardQueue() {
    // What is in flight finishes on its own; nobody waits for it.
    fOutbox.clear();
    fSent = 0;
    fReconnect.Discarded();
}

std::size_t TCompanionSession::ActionsWaiting() const {
    return static_cast<std::size_t>(
        std::count_if(fOutbox.begin(), fOutbox.end(), [](const TOutgoing& Message) { return Message.Action; }));
}

bool TCompanionSession::ResendIsSafe() const {
    return fOutbox.empty() || fReconnect.ResendIsSafe(NowMs());
}

void TCompanionSession::Close() {
    if (!fOpen && !IsPaired())
        return;
    // The manager keeps its identity, so the desktop takes the next connection as the same companion's.
    fManager.DropConnection(fDesktop);
    if (fOpen)
        ConnectionLost(u"closed"_s);
}

TSessionResult TCompanionSession::Unpair() {
    fOpen = false;
    if (fDesktop.ManagerIdentifier.isEmpty()) {
        DiscardQueue();
        return {};
    }
    // Only a paired manager can unpair; one that is not paired now pairs first, which leaves the
    // desktop's drawing alone.
    const TSessionResult result = WithPairing([this]() -> TSessionResult {
        if (!fManager.UnPairManager(fDesktop))
            return {TSessionError::seLost, u"the desktop did not answer the unpairing"_s};
        return {};
    });
    // The drawing is gone from the desktop with the pairing; otherwise what it has not acknowledged
    // still waits for it.
    if (result.Ok())
        DiscardQueue();
    else
        Settle();
    return result;
}
