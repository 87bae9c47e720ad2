/*
 * Runs the network side of one manager. It accepts and opens TCP connections, keeps a session for
 * each under a serial number, and carries out requests by finding the session of the remote
 * manager and passing the caller's completion on to it. What sessions report goes to the shared
 * state and to the events. A received resource goes out through the events, and its answer is
 * posted back to the network thread, where the acknowledgement is sent. Resources not yet handled
 * are counted in bytes, and too many of them pause reading on all sessions. Pairing and discovery
 * need Start first; Stop ends every session and search.
 */
#include "tethering/TetheringEngine.h"

#include "tethering/TetheringAddresses.h"

#include <QNetworkProxy>
#include <QTcpSocket>

using TetheringProtocol::PlainAddress;

namespace {

// Builds the whole result because the short form of Finish has no place for the pairing error.
void FailPairing(const TCompletionPtr& Done, TOpCode Code, const QString& Reason, TTetheringPairError Error) {
    TOpResult result;
    result.Code = Code;
    result.Reason = Reason;
    result.PairError = Error;
    Done->Finish(result);
}

} // namespace

// A guess budget from the settings is shared with whoever else holds it; without one the engine
// makes its own, on the same clock and with the retry times of the settings.
TTetheringEngine::TTetheringEngine(std::shared_ptr<TTetheringCore> Core, TTetheringEngineSettings Settings,
                                   TTetheringClock& Clock)
    : fCore(std::move(Core)), fSettings(std::move(Settings)), fClock(Clock),
      fGuesses(fSettings.Guesses ? fSettings.Guesses
                                 : std::make_shared<TGuessBudget>(Clock, fSettings.Timeouts.PairRetryBaseMs,
                                                                  fSettings.Timeouts.PairRetryMaxMs)) {}

TTetheringEngine::~TTetheringEngine() {
    Stop(QStringLiteral("manager shut down"));
}

// ---------------------------------------------------------------- start and stop

void TTetheringEngine::Start() {
    // Start may be called again while running: a server and a discovery that exist are kept.
    fStopping = false;
    if (!fServer) {
        fServer = new QTcpServer(this);
        // Managers talk on the local network only: a system proxy would never be the way there.
        fServer->setProxy(QNetworkProxy::NoProxy);
        connect(fServer, &QTcpServer::newConnection, this, &TTetheringEngine::serverNewConnection);
        // A failed listen is only logged. The server object stays, so Pair can still connect
        // outwards, while serverPort() reads 0 and discovery therefore sends no answers.
        if (!fServer->listen(fSettings.ListenAddress, fSettings.TcpPort))
            qCWarning(lcTethering) << "cannot listen on TCP port" << fSettings.TcpPort << fServer->errorString();
    }
    if (!fDiscovery) {
        TTetheringDiscovery::TSelf self;
        self.ManagerIdentifier = [this] { return fCore->State.ManagerIdentifier(); };
        self.ManagerText = [this] { return fCore->State.Text(); };
        self.DisplayName = [this] { return fCore->State.DisplayName(); };
        self.VisibleProfiles = [this] { return fCore->State.VisibleProfiles(); };
        self.TcpPort = [this] { return fServer ? fServer->serverPort() : quint16(0); };
        fDiscovery = std::make_unique<TTetheringDiscovery>(std::move(self), fClock, fSettings.ListenAddress,
                                                           fSettings.DiscoveryPort);
        fDiscovery->SetBudgets(fSettings.Budgets);
        // A manager that is not discoverable still gets the discovery object, since its own
        // searches need it; it just never binds the port, and ListeningPort() stays 0.
        if (fSettings.Discoverable)
            fDiscovery->Listen();
    }
    fCore->State.SetPorts(fServer->serverPort(), fDiscovery->ListeningPort());
}

void TTetheringEngine::Stop(const QString& Reason) {
    // While this is set, lost peers raise no shutdown event and searches cut short end as
    // ocStopped instead of ocFailed. It must therefore stay set until the sessions and searches
    // below are done.
    fStopping = true;
    // A session that reports its end through SessionEnded is only queued for removal, so the map
    // does not change under this loop. The queued call later finds its serial gone and does
    // nothing.
    for (auto& [serial, session] : fSessions)
        session->Close(Reason);
    fSessions.clear();
    fIncoming.clear();
    if (fDiscovery)
        fDiscovery->StopSearches(Reason);
    fDiscovery.reset();
    delete fServer;
    fServer = nullptr;
    fCore->State.SetPorts(0, 0);
    fStopping = false;
}

// ---------------------------------------------------------------- sessions

void TTetheringEngine::serverNewConnection() {
    while (QTcpSocket* socket = fServer->nextPendingConnection()) {
        const QHostAddress address = PlainAddress(socket->peerAddress());
        // The newcomer always gets in: whoever holds places without pairing cannot shut others out.
        MakeUnpairedRoom(address);
        auto link = std::make_unique<TTetheringTcpLink>(socket, fClock, fSettings.Timeouts.KeepAliveMs,
                                                        fSettings.Timeouts.DeadPeerMs);
        // Set before the session takes the link over, so that the limits hold from the first
        // frame.
        link->SetItemLimits(fSettings.Budgets.CborItemsPerFrame, fSettings.Budgets.CborDepthPerFrame);
        // Only accepted connections enter fIncoming, the pool MakeUnpairedRoom chooses from; those
        // opened by Pair never have to give way. The port is 0 because the peer's end of an
        // accepted connection is not the port it listens on.
        fIncoming.insert(AddSession(std::move(link), false, address, 0).Serial());
    }
}

void TTetheringEngine::MakeUnpairedRoom(const QHostAddress& Address) {
    const TTetheringBudgets& budgets = fSettings.Budgets;
    const QString group = TetheringAddresses::Group(Address);
    std::vector<TetheringAddresses::TPoolMember> members;
    for (const quint64 serial : fIncoming) {
        const auto it = fSessions.find(serial);
        // Closed sessions still waiting for removal take up no place, and neither do paired ones.
        // A session that unpairs counts again, as its serial stays in fIncoming until it ends.
        if (it == fSessions.end() || !it->second->IsOpen() || it->second->IsPaired())
            continue;
        members.push_back({serial, TetheringAddresses::Group(it->second->Info().Address), it->second->ProgressMs()});
    }
    // Usually one gives way; more when connections that unpaired again have put the pool over its size.
    while (const quint64 serial = TetheringAddresses::GivesWay(members, group, budgets.UnpairedConnectionsPerAddress,
                                                               budgets.UnpairedConnections)) {
        const auto member = std::find_if(members.begin(), members.end(),
                                         [serial](const auto& Each) { return Each.Serial == serial; });
        // Read before the erase, which makes the iterator invalid. The member must go from the
        // list, or the next round would count it and choose it again.
        const bool sameGroup = member->Group == group;
        members.erase(member);
        // The serial is sure to be there: it was collected from fSessions above, and removals are
        // queued rather than done during this loop.
        TTetheringSession& oldest = *fSessions.at(serial);
        qCInfo(lcTethering).noquote() << "closing the unpaired connection idle longest, from"
                                      << oldest.Info().Address.toString() << "for a new one from"
                                      << Address.toString();
        oldest.Close(sameGroup ? QStringLiteral("too many unpaired connections from this address (%1): the one "
                                                "idle longest gives way")
                                     .arg(budgets.UnpairedConnectionsPerAddress)
                               : QStringLiteral("too many unpaired connections (%1): the one idle longest gives way")
                                     .arg(budgets.UnpairedConnections));
    }
}

TTetheringSession& TTetheringEngine::AddSession(std::unique_ptr<TTetheringLink> Link, bool Outgoing,
                                                const QHostAddress& Address, quint16 Port) {
    const quint64 serial = fNextSerial++;
    auto session = std::make_unique<TTetheringSession>(*this, serial, std::move(Link), Outgoing, Address, Port);
    TTetheringSession& added = *session;
    fSessions.emplace(serial, std::move(session));
    // SetReadingHeld reaches only the sessions present when it is called, so one added during a
    // hold has to be held here.
    if (fReadingHeld)
        added.HoldReading(true);
    return added;
}

TTetheringSession* TTetheringEngine::SessionByManager(const QString& ManagerIdentifier) const {
    for (const auto& [serial, session] : fSessions) {
        // A closed session awaiting removal is passed over, and so is one whose peer has not yet
        // said who it is. Requests made in that time end as if there were no connection.
        if (session->IsOpen() && session->HelloReceived() && session->ManagerIdentifier() == ManagerIdentifier)
            return session.get();
    }
    return nullptr;
}

void TTetheringEngine::SessionEnded(TTetheringSession& Session) {
    // Its handlers are still on the stack: it goes once they have returned.
    const quint64 serial = Session.Serial();
    // Only the serial is captured, because Stop may free the session before the queued call runs.
    // Serials are not used twice, so a late removal cannot hit a newer session. With the engine as
    // receiver, the call is dropped if the engine goes first.
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            fSessions.erase(serial);
            fIncoming.erase(serial);
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------- what the manager asks

void TTetheringEngine::Pair(const TTetheringManagerInfo& Manager, const QString& Password, TCompletionPtr Done) {
    // The server exists from Start to Stop, so it also tells whether the engine is running.
    if (!fServer) {
        FailPairing(Done, ocStopped, QStringLiteral("manager is not enabled"), peNotPossible);
        return;
    }
    // An open connection to that manager is used again, whichever side made it. A pairing already
    // under way is left alone, and only the new request fails.
    if (TTetheringSession* existing = SessionByManager(Manager.ManagerIdentifier)) {
        if (existing->PairInProgress())
            FailPairing(Done, ocFailed, QStringLiteral("pairing already in progress"), peNotPossible);
        else
            existing->Pair(Password, std::move(Done));
        return;
    }
    if (Manager.Address.isNull() || Manager.Port == 0) {
        FailPairing(Done, ocFailed, QStringLiteral("manager has no address"), peNotPossible);
        return;
    }
    auto* socket = new QTcpSocket();
    socket->setProxy(QNetworkProxy::NoProxy);
    auto link = std::make_unique<TTetheringTcpLink>(socket, fClock, fSettings.Timeouts.KeepAliveMs,
                                                    fSettings.Timeouts.DeadPeerMs);
    link->SetItemLimits(fSettings.Budgets.CborItemsPerFrame, fSettings.Budgets.CborDepthPerFrame);
    // The session takes ownership of the link, so a plain pointer is kept for the connect below.
    TTetheringTcpLink* tcp = link.get();
    TTetheringSession& session = AddSession(std::move(link), true, Manager.Address, Manager.Port);
    // The expected manager and the pairing are set before connecting, so that both are in place
    // for whatever the link reports, even an immediate failure.
    session.Expect(Manager);
    session.Pair(Password, std::move(Done));
    tcp->ConnectTo(Manager.Address, Manager.Port);
}

void TTetheringEngine::Unpair(const QString& ManagerIdentifier, TCompletionPtr Done) {
    TTetheringSession* session = SessionByManager(ManagerIdentifier);
    if (!session) {
        Done->Finish(ocFailed, QStringLiteral("not paired with that manager"));
        return;
    }
    session->Unpair(std::move(Done));
}

void TTetheringEngine::DropConnection(const QString& ManagerIdentifier, TCompletionPtr Done) {
    TTetheringSession* session = SessionByManager(ManagerIdentifier);
    if (!session) {
        Done->Finish(ocNotConnected, QStringLiteral("not connected to that manager"));
        return;
    }
    // Answered as soon as Close returns; the session object itself may go a little later, from the
    // event loop.
    session->Close(QStringLiteral("connection dropped"));
    Done->Finish(ocOk);
}

void TTetheringEngine::ConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote,
                                      TCompletionPtr Done) {
    TTetheringSession* session = SessionByManager(Remote.ManagerIdentifier);
    if (!session) {
        Done->Finish(ocNotConnected, QStringLiteral("not paired with the profile's manager"));
        return;
    }
    session->ConnectProfile(LocalProfile, Remote, std::move(Done));
}

void TTetheringEngine::Send(const QString& LocalProfile, const TTetheringProfileInfo& Remote, const QString& Hint,
                            const QCborValue& Value, TCompletionPtr Done) {
    TTetheringSession* session = SessionByManager(Remote.ManagerIdentifier);
    if (!session) {
        Done->Finish(ocNotConnected, QStringLiteral("profile %1 is not connected to %2")
                                         .arg(LocalProfile, Remote.ProfileIdentifier));
        return;
    }
    session->Send(LocalProfile, Remote, Hint, Value, std::move(Done));
}

void TTetheringEngine::SendAck(quint64 Serial, quint64 Request, bool Delivered, bool Counted, const QString& Reason) {
    // The handler may take longer than the connection lasts. An acknowledgement for a session that
    // has gone or closed is dropped, and since serials are not reused it cannot reach a different
    // one.
    const auto it = fSessions.find(Serial);
    if (it != fSessions.end() && it->second->IsOpen())
        it->second->SendAck(Request, Delivered, Counted, Reason);
}

void TTetheringEngine::Discover(const TTetheringDiscoveryOptions& Options, TCompletionPtr Done) {
    if (!fDiscovery) {
        Done->Finish(ocStopped, QStringLiteral("manager is not enabled"));
        return;
    }
    fDiscovery->Search(Options, [this, Done](const TTetheringDiscovery::TFound& Found) {
        if (!Found.Error.isEmpty()) {
            // The same error text path serves both cases: a search ended by Stop counts as
            // stopped, one that could not start as failed.
            Done->Finish(fStopping ? ocStopped : ocFailed, Found.Error);
            return;
        }
        // Profiles of managers we are already paired with count as discovered again.
        QList<TTetheringProfileInfo> rediscovered;
        for (const TTetheringProfileInfo& profile : Found.Profiles) {
            const TTetheringSession* session = SessionByManager(profile.ManagerIdentifier);
            // Only profiles that a paired session already knows go into the state. Those of other
            // managers are returned to the caller and the event, and leave no trace here.
            if (session && session->IsPaired() && session->PeerProfile(profile.ProfileIdentifier))
                rediscovered.append(profile);
        }
        if (!rediscovered.isEmpty())
            fCore->State.AppendRemoteProfiles(rediscovered);
        TOpResult result;
        result.Code = ocOk;
        result.Managers = TTetheringManagerInfoList(Found.Managers);
        result.Profiles = TTetheringProfileInfoList(Found.Profiles);
        // The caller is answered before the event is raised, so it does not wait for event
        // handlers.
        Done->Finish(result);
        fCore->Events.RaiseDiscovery(result.Managers, result.Profiles);
    });
}

// ---------------------------------------------------------------- what sessions need and tell

const QString& TTetheringEngine::ManagerIdentifier() const {
    return fCore->State.ManagerIdentifier();
}

QString TTetheringEngine::ManagerText() const {
    return fCore->State.Text();
}

QString TTetheringEngine::Password() const {
    return fCore->State.Password();
}

QList<TTetheringProfileInfo> TTetheringEngine::VisibleProfiles() const {
    return fCore->State.VisibleProfiles();
}

// Called by a session while the remote connect waits for its answer. An empty text accepts; any
// other is the reason for the refusal.
QString TTetheringEngine::RefuseConnect(const QString& LocalProfile, const TTetheringProfileInfo& Remote) {
    return fCore->Events.AskAcceptConnect(LocalProfile, Remote);
}

bool TTetheringEngine::ManagerConnected(const QString& ManagerIdentifier, const TTetheringSession* Except) const {
    const TTetheringSession* session = SessionByManager(ManagerIdentifier);
    return session && session != Except;
}

TSendSequencer& TTetheringEngine::Sequencer() {
    return fCore->State.Sequencer();
}

TRepeatFilter& TTetheringEngine::Repeats() {
    return fCore->State.Repeats();
}

void TTetheringEngine::Paired(const TTetheringManagerInfo& Manager, const TetheringProtocol::TProfiles& Profiles) {
    fCore->State.AddPairedManager(Manager);
    fCore->State.AppendRemoteProfiles(Profiles);
}

void TTetheringEngine::ProfilesListed(const TetheringProtocol::TProfiles& Profiles) {
    fCore->State.AppendRemoteProfiles(Profiles);
}

void TTetheringEngine::Unpaired(const TTetheringManagerInfo& Manager, bool ByPeer) {
    fCore->State.RemoveRemoteManager(Manager.ManagerIdentifier);
    // Either way the manager leaves the state, but the event tells only of an unpairing by the
    // other side; whoever called Unpair here learns of it through the completion.
    if (ByPeer)
        fCore->Events.RaiseManagerEvent(TTetheringEvents::meUnPair, Manager);
}

void TTetheringEngine::PairedPeerLost(const TTetheringManagerInfo& Manager) {
    // Connections that Stop closes itself must not look like a remote manager shutting down.
    if (!fStopping)
        fCore->Events.RaiseManagerEvent(TTetheringEvents::meRemoteShutdown, Manager);
}

void TTetheringEngine::PairFinished(const TTetheringManagerInfo& Manager, bool Succeeded, const QString& Reason) {
    fCore->Events.RaisePairResult(Manager, Succeeded, Reason);
}

void TTetheringEngine::PasswordRequested(const TTetheringManagerInfo& Manager) {
    fCore->Events.RaiseManagerEvent(TTetheringEvents::meRequestPassword, Manager);
}

void TTetheringEngine::ConnectedBack(const QString& LocalProfile, const TTetheringProfileInfo& Remote) {
    fCore->Events.RaiseAfterConnectProfile(LocalProfile, Remote);
}

// Hands a resource to the profile's handler and arranges its acknowledgement. The shared outcome
// travels with the delivery callback; its first Answer, from whichever thread, posts the release
// of the bytes and the acks to the network thread.
void TTetheringEngine::ResourceArrived(TTetheringSession& Session, quint64 Request, const QString& LocalProfile,
                                       std::shared_ptr<TRemoteResource> Resource,
                                       std::optional<TRepeatFilter::TNumber> Number) {
    // Answered once: by the event or owning thread after the handler, or when the delivery is dropped
    // unanswered (the manager stopping), so that a repeat waiting for it is never left waiting.
    struct TOutcome {
        // Weak, because the core owns the events and a waiting delivery there holds this outcome;
        // a strong pointer would let the core keep itself alive.
        std::weak_ptr<TTetheringCore> Core;
        quint64 Serial = 0;
        quint64 Request = 0;
        qint64 Bytes = 0;
        std::optional<TRepeatFilter::TNumber> Number;
        std::atomic<bool> Answered{false};

        void Answer(bool Delivered, const QString& Reason) {
            // The handler's answer is followed by the destructor's, and only the first may count,
            // or the bytes would be given back twice.
            if (Answered.exchange(true))
                return;
            const std::shared_ptr<TTetheringCore> core = Core.lock();
            if (!core)
                return;
            // While the first copy was being handled, repeats of the same numbered send may have
            // arrived and been noted as waiters. They all get the first copy's outcome, and the
            // handler does not run again for them.
            std::vector<TRepeatFilter::TWaiter> repeats =
                Number ? core->State.Repeats().Finished(*Number, Delivered) : std::vector<TRepeatFilter::TWaiter>{};
            // The acks go out from the network thread, which gets the waiters' list for itself.
            core->Engine.Post([serial = Serial, request = Request, Delivered, Reason, bytes = Bytes,
                               repeats = std::move(repeats)](TTetheringEngine& Engine) {
                // The bytes are given back even if the session has gone by now. Otherwise a lost
                // connection would leave them counted and could keep reading held for the others.
                Engine.ResourceHandled(bytes);
                Engine.SendAck(serial, request, Delivered, true, Reason);
                for (const TRepeatFilter::TWaiter& repeat : repeats)
                    Engine.SendAck(repeat.Serial, repeat.Request, Delivered, false, Reason);
            });
        }
        ~TOutcome() { Answer(false, QStringLiteral("not handed over")); }
    };
    auto outcome = std::make_shared<TOutcome>();
    outcome->Core = fCore;
    outcome->Serial = Session.Serial();
    outcome->Request = Request;
    outcome->Number = std::move(Number);
    const TResourceValue& value = Resource->Value();
    // A string counts two bytes for each UTF-16 unit, so 1000 units make 2000 bytes; a missing
    // stream counts as 0. The amount is kept in the outcome, so that exactly what is added here is
    // taken off later.
    outcome->Bytes = value.DataType() == rtString ? 2 * value.AsString().size()
                                                   : (value.AsStream() ? value.AsStream()->Size() : 0);
    fUnhandledBytes += outcome->Bytes;
    fCore->State.SetUnhandledResourceBytes(fUnhandledBytes);
    // Checked after adding, so the resource that crosses the budget is still delivered and the
    // total may exceed it. Holding only stops more from being read.
    if (!fReadingHeld && fUnhandledBytes >= fSettings.Budgets.UnhandledResourceBytes) {
        qCInfo(lcTethering).noquote() << fUnhandledBytes << "bytes of received resources wait to be handled;"
                                      << "no connection is read until half of them are";
        SetReadingHeld(true);
    }
    fCore->Events.RaiseResourceReceived(LocalProfile, std::move(Resource),
                                        [outcome](bool Delivered, const QString& Reason) {
                                            outcome->Answer(Delivered, Reason);
                                        });
}

void TTetheringEngine::ResourceHandled(qint64 Bytes) {
    fUnhandledBytes = std::max<qint64>(0, fUnhandledBytes - Bytes);
    fCore->State.SetUnhandledResourceBytes(fUnhandledBytes);
    // Reading resumes at half the budget, not just below it: with a budget of 1000 bytes it stops
    // at 1000 and goes on at 500. The gap keeps it from switching with each resource near the
    // limit.
    if (fReadingHeld && fUnhandledBytes <= fSettings.Budgets.UnhandledResourceBytes / 2)
        SetReadingHeld(false);
}

void TTetheringEngine::SetReadingHeld(bool Held) {
    fReadingHeld = Held;
    // All sessions are held, not only the one that filled the budget, because the bytes are
    // counted for the manager as a whole.
    for (auto& [serial, session] : fSessions)
        session->HoldReading(Held);
}
