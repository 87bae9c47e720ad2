#include "tethering/TetheringEngine.h"

#include <QCborArray>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QTimer>

#include <limits>

using namespace TetheringProtocol;

namespace {

QLatin1StringView Key(const char* K) {
    return QLatin1StringView(K);
}

// Resources of one connection handled at a time: at this many without their acknowledgement, the
// connection is not read until half of them are answered.
constexpr int MaxUnacknowledged = 64;
constexpr int ProbesPerSourcePerSecond = 8;
// Repeated answers (a source's second and later in one second) in all; a source's first answer in a
// second comes out of a larger budget, so that sources flooding the port cannot starve one that asks
// now and then.
constexpr int RepeatedProbesPerSecond = 64;
constexpr int SourcesPerSecond = 256;

QHostAddress Plain(const QHostAddress& Address) {
    bool ok = false;
    const quint32 v4 = Address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : Address;
}

} // namespace

TTetheringEngine::TTetheringEngine(std::shared_ptr<TTetheringShared> Shared, TTetheringEngineSettings Settings)
    : fShared(std::move(Shared)), fSettings(std::move(Settings)),
      fPairLimiter(fSettings.Timeouts.PairRetryBaseMs, fSettings.Timeouts.PairRetryMaxMs) {}

TTetheringEngine::~TTetheringEngine() {
    Stop(QStringLiteral("manager shut down"));
}

// ---------------------------------------------------------------- start and stop

void TTetheringEngine::Start() {
    fStopping = false;
    if (!fServer) {
        fServer = new QTcpServer(this);
        // Managers talk on the local network only: a system proxy would never be the way there.
        fServer->setProxy(QNetworkProxy::NoProxy);
        connect(fServer, &QTcpServer::newConnection, this, &TTetheringEngine::serverNewConnection);
        if (!fServer->listen(fSettings.ListenAddress, fSettings.TcpPort))
            qCWarning(lcTethering) << "cannot listen on TCP port" << fSettings.TcpPort << fServer->errorString();
        fShared->fTcpPort = fServer->serverPort();
    }
    if (!fDiscoverySocket && fSettings.Discoverable) {
        fDiscoverySocket = new QUdpSocket(this);
        fDiscoverySocket->setProxy(QNetworkProxy::NoProxy);
        const bool any = fSettings.ListenAddress == QHostAddress::Any ||
                         fSettings.ListenAddress == QHostAddress::AnyIPv4;
        const QHostAddress bindAddress = any ? QHostAddress(QHostAddress::AnyIPv4) : fSettings.ListenAddress;
        if (!fDiscoverySocket->bind(bindAddress, fSettings.DiscoveryPort,
                                    QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
            qCWarning(lcTethering) << "cannot bind discovery port" << fSettings.DiscoveryPort
                                   << fDiscoverySocket->errorString();
        } else if (any) {
            // Only a socket on the any-address can take multicast; one bound to loopback never joins.
            for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
                const auto flags = iface.flags();
                if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::CanMulticast))
                    fDiscoverySocket->joinMulticastGroup(QHostAddress(QLatin1StringView(MulticastGroup)), iface);
            }
        }
        fShared->fDiscoveryPort = fDiscoverySocket->localPort();
        connect(fDiscoverySocket, &QUdpSocket::readyRead, this, &TTetheringEngine::discoveryReadyRead);
    }
}

void TTetheringEngine::Stop(const QString& Reason) {
    fStopping = true;
    for (auto& [serial, peer] : fPeers) {
        if (peer.Link)
            peer.Link->Close(Reason, mtGoodbye);
    }
    fPeers.clear();
    for (TDiscoveryRun* run : std::as_const(fRuns)) {
        run->Done->Finish(ocStopped, Reason);
        delete run->Socket;
        delete run;
    }
    fRuns.clear();
    delete fServer;
    fServer = nullptr;
    delete fDiscoverySocket;
    fDiscoverySocket = nullptr;
    fShared->fTcpPort = 0;
    fShared->fDiscoveryPort = 0;
    fStopping = false;
}

// ---------------------------------------------------------------- links

void TTetheringEngine::serverNewConnection() {
    while (QTcpSocket* socket = fServer->nextPendingConnection()) {
        auto* link = new TTetheringLink(socket, fSettings.Timeouts.KeepAliveMs, fSettings.Timeouts.DeadPeerMs, this);
        TPeer& peer = AddPeer(link, false);
        peer.Address = Plain(socket->peerAddress());
        SendHello(peer);
    }
}

TTetheringEngine::TPeer& TTetheringEngine::AddPeer(TTetheringLink* Link, bool Outgoing) {
    const quint64 serial = fNextSerial++;
    TPeer& peer = fPeers[serial];
    peer.Serial = serial;
    peer.Link = Link;
    peer.Outgoing = Outgoing;
    Link->SetMaxFrameSize(MaxUnpairedFrameSize);
    connect(Link, &TTetheringLink::MessageReceived, this,
            [this, serial](const QCborMap& Message) { linkMessage(serial, Message); });
    connect(Link, &TTetheringLink::Closed, this,
            [this, serial](const QString& Reason) { linkClosed(serial, Reason); });
    // Data that trickles in keeps the dead-peer timer from firing, so the handshake has a deadline of
    // its own: a peer that has not said Hello within the dead-peer time holds no connection.
    const int helloMs = fSettings.Timeouts.DeadPeerMs;
    QTimer::singleShot(helloMs, Link, [this, serial, helloMs] {
        TPeer* p = PeerBySerial(serial);
        if (p && !p->HelloReceived)
            Violation(*p, QStringLiteral("no Hello within %1 ms").arg(helloMs));
    });
    return peer;
}

TTetheringEngine::TPeer* TTetheringEngine::PeerBySerial(quint64 Serial) {
    const auto it = fPeers.find(Serial);
    return it == fPeers.end() || !it->second.Link ? nullptr : &it->second;
}

TTetheringEngine::TPeer* TTetheringEngine::PeerByManager(const QString& ManagerIdentifier) {
    for (auto& [serial, peer] : fPeers) {
        if (peer.Link && peer.HelloReceived && peer.ManagerIdentifier == ManagerIdentifier)
            return &peer;
    }
    return nullptr;
}

void TTetheringEngine::SendHello(TPeer& Peer) {
    QCborMap hello = MakeMessage(mtHello);
    hello.insert(Key("v"), Version);
    hello.insert(Key("mgr"), fShared->fManagerIdentifier);
    {
        std::unique_lock lock(fShared->fMutex);
        hello.insert(Key("text"), fShared->fText);
    }
    Peer.Link->Send(hello);
}

void TTetheringEngine::Violation(TPeer& Peer, const QString& Reason) {
    qCWarning(lcTethering).noquote() << "closing connection to" << Peer.Link->PeerAddress()
                                     << (Peer.ManagerIdentifier.isEmpty() ? QString() : Peer.ManagerIdentifier)
                                     << "bad input:" << Reason;
    Peer.Link->Close(Reason, mtError);
}

void TTetheringEngine::linkClosed(quint64 Serial, const QString& Reason) {
    const auto it = fPeers.find(Serial);
    if (it == fPeers.end() || !it->second.Link)
        return;
    TPeer& peer = it->second;
    qCDebug(lcTethering).noquote() << "connection to" << peer.Address.toString() << peer.ManagerIdentifier
                                   << "ended:" << Reason;
    const bool wasPaired = peer.State == psPaired;
    const TTetheringManagerInfo info = peer.Info();
    DropPairing(peer, false);
    FinishPair(peer, false, Reason);
    for (const TCompletionPtr& done : std::as_const(peer.UnpairDone))
        done->Finish(ocOk);
    peer.Link->deleteLater();
    peer.Link = nullptr;
    // Handlers up the stack may still hold this peer: forget it once they have returned.
    QMetaObject::invokeMethod(this, [this, Serial] { fPeers.erase(Serial); }, Qt::QueuedConnection);
    if (wasPaired && !fStopping)
        fShared->RaiseManagerEvent(TTetheringShared::meRemoteShutdown, info);
}

void TTetheringEngine::linkMessage(quint64 Serial, const QCborMap& Message) {
    TPeer* found = PeerBySerial(Serial);
    if (!found)
        return;
    TPeer& peer = *found;
    const qint64 type = Message.value(Key("t")).toInteger();
    TMessageReader reader(Message);
    if (type != mtHello && !peer.HelloReceived) {
        Violation(peer, QStringLiteral("%1 before Hello").arg(MessageTypeName(static_cast<int>(type))));
        return;
    }
    switch (type) {
    case mtHello:
        OnHello(peer, reader);
        break;
    case mtPairRequest:
        OnPairRequest(peer, reader);
        break;
    case mtPairChallenge:
        OnPairChallenge(peer, reader);
        break;
    case mtPairResponse:
        OnPairResponse(peer, reader);
        break;
    case mtPairResult:
        OnPairResult(peer, reader);
        break;
    case mtUnpair:
        OnUnpair(peer);
        break;
    case mtUnpairDone: {
        PeerSeesUsUnpaired(peer);
        const QList<TCompletionPtr> waiting = std::exchange(peer.UnpairDone, {});
        for (const TCompletionPtr& done : waiting)
            done->Finish(ocOk);
        break;
    }
    case mtProfilesRequest:
        if (peer.State != psPaired) {
            Violation(peer, QStringLiteral("ProfilesRequest before pairing"));
            return;
        }
        {
            QCborMap list = MakeMessage(mtProfilesList);
            list.insert(Key("profiles"), EncodeProfiles(fShared->VisibleProfiles()));
            peer.Link->SendAnswer(list);
        }
        break;
    case mtProfilesList:
        OnProfilesList(peer, reader);
        break;
    case mtConnectProfile:
        OnConnectProfile(peer, reader);
        break;
    case mtConnectResult:
        OnConnectResult(peer, reader);
        break;
    case mtResource:
        OnResource(peer, reader, Message);
        break;
    case mtResourceAck:
        OnResourceAck(peer, reader);
        break;
    case mtPing:
        break;
    case mtGoodbye:
    case mtError: {
        const QString reason = Message.value(Key("reason")).toString();
        if (type == mtError)
            qCWarning(lcTethering).noquote() << "peer" << peer.ManagerIdentifier << "reported an error:" << reason;
        peer.Link->Close(QStringLiteral("peer said %1: %2").arg(MessageTypeName(static_cast<int>(type)), reason),
                         mtGoodbye, false);
        break;
    }
    default:
        Violation(peer, QStringLiteral("unknown message type %1").arg(type));
        break;
    }
}

void TTetheringEngine::OnHello(TPeer& Peer, TMessageReader& Reader) {
    if (Peer.HelloReceived) {
        Violation(Peer, QStringLiteral("second Hello"));
        return;
    }
    const quint64 version = Reader.Unsigned("v");
    const QString manager = Reader.Text("mgr");
    const QString text = Reader.Text("text");
    if (!Reader.Ok()) {
        Violation(Peer, QStringLiteral("Hello: %1").arg(Reader.Error()));
        return;
    }
    if (version != static_cast<quint64>(Version)) {
        Violation(Peer, QStringLiteral("protocol version %1 is not %2").arg(version).arg(Version));
        return;
    }
    if (manager.isEmpty() || manager == fShared->fManagerIdentifier) {
        Violation(Peer, QStringLiteral("Hello claims an empty identifier or ours"));
        return;
    }
    if (PeerByManager(manager)) {
        Violation(Peer, QStringLiteral("manager %1 is already connected").arg(manager));
        return;
    }
    Peer.HelloReceived = true;
    Peer.ManagerIdentifier = manager;
    Peer.ManagerText = text;
    if (Peer.PairWhenReady) {
        Peer.PairWhenReady = false;
        SendPairRequest(Peer);
    }
}

// ---------------------------------------------------------------- pairing

void TTetheringEngine::Pair(const TTetheringManagerInfo& Manager, const QString& Password, TCompletionPtr Done) {
    if (!fServer) {
        Done->Finish(ocStopped, QStringLiteral("manager is not enabled"));
        return;
    }
    TPeer* existing = PeerByManager(Manager.ManagerIdentifier);
    if (existing && existing->PairDone) {
        Done->Finish(ocFailed, QStringLiteral("pairing already in progress"));
        return;
    }
    if (existing) {
        // Pairing again while paired: the other side drops the old pairing first, and so do we.
        DropPairing(*existing, false);
        existing->PairDone = Done;
        existing->Password = Password;
        SendPairRequest(*existing);
        return;
    }
    if (Manager.Address.isNull() || Manager.Port == 0) {
        Done->Finish(ocFailed, QStringLiteral("manager has no address"));
        return;
    }
    auto* socket = new QTcpSocket();
    socket->setProxy(QNetworkProxy::NoProxy);
    auto* link = new TTetheringLink(socket, fSettings.Timeouts.KeepAliveMs, fSettings.Timeouts.DeadPeerMs, this);
    TPeer& peer = AddPeer(link, true);
    peer.Address = Manager.Address;
    peer.Port = Manager.Port;
    peer.ManagerIdentifier = Manager.ManagerIdentifier;
    peer.ManagerText = Manager.ManagerText;
    peer.PairDone = Done;
    peer.Password = Password;
    peer.PairWhenReady = true;
    const quint64 serial = peer.Serial;
    connect(link, &TTetheringLink::Connected, this, [this, serial] {
        if (TPeer* p = PeerBySerial(serial))
            SendHello(*p);
    });
    link->ConnectTo(Manager.Address, Manager.Port);
}

void TTetheringEngine::SendPairRequest(TPeer& Peer) {
    Peer.ActiveNonce = TetheringPairing::RandomNonce();
    Peer.State = psRequested;
    QCborMap request = MakeMessage(mtPairRequest);
    request.insert(Key("nonce"), Peer.ActiveNonce);
    request.insert(Key("profiles"), EncodeProfiles(fShared->VisibleProfiles()));
    Peer.Link->Send(request);
    const quint64 serial = Peer.Serial;
    QTimer::singleShot(fSettings.Timeouts.RequestMs, this, [this, serial, done = Peer.PairDone] {
        TPeer* p = PeerBySerial(serial);
        if (p && p->PairDone == done && done) {
            p->State = psUnpaired;
            FinishPair(*p, false, QStringLiteral("no answer to the pairing request"));
        }
    });
}

void TTetheringEngine::FinishPair(TPeer& Peer, bool Succeeded, const QString& Reason) {
    const TCompletionPtr done = std::exchange(Peer.PairDone, nullptr);
    Peer.Password.clear();
    if (!done)
        return;
    done->Finish(Succeeded ? ocOk : ocFailed, Reason);
    fShared->RaisePairResult(Peer.Info(), Succeeded, Reason);
}

void TTetheringEngine::OnPairRequest(TPeer& Peer, TMessageReader& Reader) {
    const QByteArray nonce = Reader.Bytes("nonce", NonceSize);
    const QList<TTetheringProfileInfo> profiles = Reader.Profiles("profiles", Peer.ManagerIdentifier);
    if (!Reader.Ok()) {
        Violation(Peer, QStringLiteral("PairRequest: %1").arg(Reader.Error()));
        return;
    }
    if (Peer.State == psPaired)
        DropPairing(Peer, true);
    Peer.State = psUnpaired;
    PeerSeesUsUnpaired(Peer);
    const QString address = Peer.Address.toString();
    auto refuse = [&Peer](const QString& Reason) {
        QCborMap result = MakeMessage(mtPairResult);
        result.insert(Key("ok"), false);
        result.insert(Key("reason"), Reason);
        Peer.Link->SendAnswer(result);
    };
    if (!fPairLimiter.Allowed(address)) {
        refuse(QStringLiteral("try again later"));
        return;
    }
    QString password;
    {
        std::unique_lock lock(fShared->fMutex);
        password = fShared->fPassword;
    }
    Peer.ActiveNonce = nonce;
    Peer.OfferedProfiles = profiles;
    if (password.isEmpty()) {
        BecomePaired(Peer, profiles);
        QCborMap result = MakeMessage(mtPairResult);
        result.insert(Key("ok"), true);
        result.insert(Key("reason"), QString());
        result.insert(Key("profiles"), EncodeProfiles(fShared->VisibleProfiles()));
        Peer.Link->SendAnswer(result);
        return;
    }
    Peer.PassiveNonce = TetheringPairing::RandomNonce();
    Peer.State = psChallenged;
    QCborMap challenge = MakeMessage(mtPairChallenge);
    challenge.insert(Key("nonce"), Peer.PassiveNonce);
    Peer.Link->SendAnswer(challenge);
}

void TTetheringEngine::OnPairChallenge(TPeer& Peer, TMessageReader& Reader) {
    const QByteArray nonce = Reader.Bytes("nonce", NonceSize);
    if (!Reader.Ok() || Peer.State != psRequested) {
        Violation(Peer, Reader.Ok() ? QStringLiteral("PairChallenge without a PairRequest")
                                    : QStringLiteral("PairChallenge: %1").arg(Reader.Error()));
        return;
    }
    Peer.PassiveNonce = nonce;
    PeerSeesUsUnpaired(Peer);
    if (Peer.Password.isEmpty()) {
        Peer.State = psUnpaired;
        fShared->RaiseManagerEvent(TTetheringShared::meRequestPassword, Peer.Info());
        FinishPair(Peer, false, QStringLiteral("password required"));
        return;
    }
    QCborMap response = MakeMessage(mtPairResponse);
    response.insert(Key("mac"), TetheringPairing::Mac(Peer.Password, true, Peer.ActiveNonce, Peer.PassiveNonce,
                                                      fShared->fManagerIdentifier, Peer.ManagerIdentifier));
    Peer.Link->SendAnswer(response);
    Peer.State = psResponded;
}

void TTetheringEngine::OnPairResponse(TPeer& Peer, TMessageReader& Reader) {
    const QByteArray mac = Reader.Bytes("mac", 32);
    if (!Reader.Ok() || Peer.State != psChallenged) {
        Violation(Peer, Reader.Ok() ? QStringLiteral("PairResponse without a challenge")
                                    : QStringLiteral("PairResponse: %1").arg(Reader.Error()));
        return;
    }
    QString password;
    {
        std::unique_lock lock(fShared->fMutex);
        password = fShared->fPassword;
    }
    const QString address = Peer.Address.toString();
    const QByteArray expected = TetheringPairing::Mac(password, true, Peer.ActiveNonce, Peer.PassiveNonce,
                                                      Peer.ManagerIdentifier, fShared->fManagerIdentifier);
    QCborMap result = MakeMessage(mtPairResult);
    if (!TetheringPairing::ConstantTimeEqual(mac, expected)) {
        fPairLimiter.Failed(address);
        Peer.State = psUnpaired;
        qCInfo(lcTethering).noquote() << "wrong pairing answer from" << address << Peer.ManagerIdentifier;
        result.insert(Key("ok"), false);
        result.insert(Key("reason"), QStringLiteral("wrong password"));
        Peer.Link->SendAnswer(result);
        return;
    }
    fPairLimiter.Succeeded(address);
    BecomePaired(Peer, Peer.OfferedProfiles);
    result.insert(Key("ok"), true);
    result.insert(Key("reason"), QString());
    result.insert(Key("mac"), TetheringPairing::Mac(password, false, Peer.ActiveNonce, Peer.PassiveNonce,
                                                    Peer.ManagerIdentifier, fShared->fManagerIdentifier));
    result.insert(Key("profiles"), EncodeProfiles(fShared->VisibleProfiles()));
    Peer.Link->SendAnswer(result);
}

void TTetheringEngine::OnPairResult(TPeer& Peer, TMessageReader& Reader) {
    const bool ok = Reader.Bool("ok");
    const QString reason = Reader.Text("reason");
    if (!Reader.Ok() || (Peer.State != psRequested && Peer.State != psResponded)) {
        Violation(Peer, Reader.Ok() ? QStringLiteral("PairResult without a PairRequest")
                                    : QStringLiteral("PairResult: %1").arg(Reader.Error()));
        return;
    }
    if (!ok) {
        Peer.State = psUnpaired;
        PeerSeesUsUnpaired(Peer);
        FinishPair(Peer, false, reason.isEmpty() ? QStringLiteral("pairing refused") : reason);
        return;
    }
    const QList<TTetheringProfileInfo> profiles = Reader.Profiles("profiles", Peer.ManagerIdentifier);
    if (Peer.State == psResponded) {
        const QByteArray proof = Reader.Bytes("mac", 32);
        const QByteArray expected = TetheringPairing::Mac(Peer.Password, false, Peer.ActiveNonce, Peer.PassiveNonce,
                                                          fShared->fManagerIdentifier, Peer.ManagerIdentifier);
        if (Reader.Ok() && !TetheringPairing::ConstantTimeEqual(proof, expected)) {
            // The other side does not know the password it claims to check: do not stay paired to it.
            Peer.State = psUnpaired;
            Peer.Link->Send(MakeMessage(mtUnpair));
            FinishPair(Peer, false, QStringLiteral("the remote manager failed to prove the password"));
            return;
        }
    }
    if (!Reader.Ok()) {
        Violation(Peer, QStringLiteral("PairResult: %1").arg(Reader.Error()));
        return;
    }
    BecomePaired(Peer, profiles);
    FinishPair(Peer, true, QString());
}

void TTetheringEngine::PeerSeesUsUnpaired(TPeer& Peer) {
    if (Peer.State != psPaired)
        Peer.Link->SetMaxFrameSize(MaxUnpairedFrameSize);
}

void TTetheringEngine::BecomePaired(TPeer& Peer, const QList<TTetheringProfileInfo>& Profiles) {
    Peer.State = psPaired;
    Peer.Link->SetMaxFrameSize(MaxFrameSize);
    Peer.Profiles = Profiles;
    Peer.Inbound.clear();
    Peer.Outbound.clear();
    fShared->AddPairedManager(Peer.Info());
    fShared->AppendRemoteProfiles(Profiles);
}

void TTetheringEngine::DropPairing(TPeer& Peer, bool RaiseUnPair) {
    const bool wasPaired = Peer.State == psPaired;
    Peer.State = psUnpaired;
    Peer.Inbound.clear();
    Peer.Outbound.clear();
    Peer.Profiles.clear();
    for (const TPendingConnect& pending : std::as_const(Peer.Connects)) {
        if (pending.Done)
            pending.Done->Finish(ocFailed, QStringLiteral("pairing ended"));
    }
    Peer.Connects.clear();
    FailSends(Peer, ocFailed, QStringLiteral("pairing ended"));
    if (!wasPaired)
        return;
    fShared->RemoveRemoteManager(Peer.ManagerIdentifier);
    if (RaiseUnPair)
        fShared->RaiseManagerEvent(TTetheringShared::meUnPair, Peer.Info());
}

void TTetheringEngine::Unpair(const QString& ManagerIdentifier, TCompletionPtr Done) {
    TPeer* peer = PeerByManager(ManagerIdentifier);
    if (!peer || peer->State != psPaired) {
        Done->Finish(ocFailed, QStringLiteral("not paired with that manager"));
        return;
    }
    DropPairing(*peer, false);
    fShared->fSequencer.Forget(ManagerIdentifier);
    peer->UnpairDone.append(Done);
    peer->Link->Send(MakeMessage(mtUnpair));
    QTimer::singleShot(fSettings.Timeouts.RequestMs, this, [Done] { Done->Finish(ocTimeout); });
}

void TTetheringEngine::OnUnpair(TPeer& Peer) {
    // An unpair only ever speaks for the manager on this connection.
    DropPairing(Peer, true);
    PeerSeesUsUnpaired(Peer);
    fShared->fSequencer.Forget(Peer.ManagerIdentifier);
    Peer.Link->SendAnswer(MakeMessage(mtUnpairDone));
}

void TTetheringEngine::OnProfilesList(TPeer& Peer, TMessageReader& Reader) {
    const QList<TTetheringProfileInfo> profiles = Reader.Profiles("profiles", Peer.ManagerIdentifier);
    if (!Reader.Ok() || Peer.State != psPaired) {
        Violation(Peer, Reader.Ok() ? QStringLiteral("ProfilesList before pairing")
                                    : QStringLiteral("ProfilesList: %1").arg(Reader.Error()));
        return;
    }
    Peer.Profiles = profiles;
    fShared->AppendRemoteProfiles(profiles);
}

const TTetheringProfileInfo* TTetheringEngine::PeerProfile(const TPeer& Peer, const QString& ProfileIdentifier) const {
    for (const TTetheringProfileInfo& profile : Peer.Profiles) {
        if (profile.ProfileIdentifier == ProfileIdentifier)
            return &profile;
    }
    return nullptr;
}

// ---------------------------------------------------------------- profile connections

void TTetheringEngine::ConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote,
                                      TCompletionPtr Done) {
    TPeer* peer = PeerByManager(Remote.ManagerIdentifier);
    if (!peer || peer->State != psPaired) {
        Done->Finish(ocNotConnected, QStringLiteral("not paired with the profile's manager"));
        return;
    }
    if (!PeerProfile(*peer, Remote.ProfileIdentifier)) {
        Done->Finish(ocFailed, QStringLiteral("the remote manager has no such profile"));
        return;
    }
    const quint64 request = peer->NextRequest++;
    QCborMap message = MakeMessage(mtConnectProfile);
    message.insert(Key("req"), static_cast<qint64>(request));
    message.insert(Key("from"), LocalProfile);
    message.insert(Key("to"), Remote.ProfileIdentifier);
    message.insert(Key("back"), true);
    peer->Connects.insert(request, TPendingConnect{LocalProfile, Remote, false, Done});
    peer->Link->Send(message);
    StartRequestTimer(peer->Serial, request);
}

void TTetheringEngine::StartRequestTimer(quint64 Serial, quint64 Request) {
    QTimer::singleShot(fSettings.Timeouts.RequestMs, this, [this, Serial, Request] {
        TPeer* peer = PeerBySerial(Serial);
        if (!peer)
            return;
        if (const auto it = peer->Connects.find(Request); it != peer->Connects.end()) {
            if (it->Done)
                it->Done->Finish(ocTimeout, QStringLiteral("no answer to ConnectProfile"));
            peer->Connects.erase(it);
        }
        if (const auto it = peer->Sends.find(Request); it != peer->Sends.end()) {
            fShared->fSequencer.Unanswered(peer->ManagerIdentifier, it->Sequence, it->Send, RepeatWindowMs());
            it->Done->Finish(ocTimeout, QStringLiteral("no acknowledgement"));
            peer->Sends.erase(it);
        }
    });
}

void TTetheringEngine::FailSends(TPeer& Peer, TOpCode Code, const QString& Reason) {
    QList<TPendingSend> failed = Peer.Sends.values();
    Peer.Sends.clear();
    // In the order they were sent: a sender waiting on each sends them again in that order.
    std::sort(failed.begin(), failed.end(),
              [](const TPendingSend& A, const TPendingSend& B) { return A.Sequence < B.Sequence; });
    for (const TPendingSend& pending : std::as_const(failed))
        fShared->fSequencer.Unanswered(Peer.ManagerIdentifier, pending.Sequence, pending.Send, RepeatWindowMs());
    for (const TPendingSend& pending : std::as_const(failed))
        pending.Done->Finish(Code, Reason);
}

int TTetheringEngine::RepeatWindowMs() const {
    return 2 * fSettings.Timeouts.RequestMs;
}

void TTetheringEngine::OnConnectProfile(TPeer& Peer, TMessageReader& Reader) {
    const quint64 request = Reader.Unsigned("req");
    const QString from = Reader.Text("from");
    const QString to = Reader.Text("to");
    const bool back = Reader.Bool("back");
    if (!Reader.Ok()) {
        Violation(Peer, QStringLiteral("ConnectProfile: %1").arg(Reader.Error()));
        return;
    }
    if (Peer.State != psPaired) {
        Violation(Peer, QStringLiteral("ConnectProfile before pairing"));
        return;
    }
    const TTetheringProfileInfo* remote = PeerProfile(Peer, from);
    if (!remote) {
        Violation(Peer, QStringLiteral("ConnectProfile from %1, not a profile of %2").arg(from, Peer.ManagerIdentifier));
        return;
    }
    const std::optional<TLocalProfile> local = fShared->LocalProfile(to);
    QCborMap result = MakeMessage(mtConnectResult);
    result.insert(Key("req"), static_cast<qint64>(request));
    if (!local || !local->Enabled) {
        result.insert(Key("ok"), false);
        result.insert(Key("reason"), QStringLiteral("no such profile here"));
        Peer.Link->SendAnswer(result);
        return;
    }
    Peer.Inbound.insert({from, to});
    result.insert(Key("ok"), true);
    result.insert(Key("reason"), QString());
    Peer.Link->SendAnswer(result);
    if (back && !Peer.Outbound.contains({to, from})) {
        const quint64 ours = Peer.NextRequest++;
        QCborMap connectBack = MakeMessage(mtConnectProfile);
        connectBack.insert(Key("req"), static_cast<qint64>(ours));
        connectBack.insert(Key("from"), to);
        connectBack.insert(Key("to"), from);
        connectBack.insert(Key("back"), false);
        Peer.Connects.insert(ours, TPendingConnect{to, *remote, true, nullptr});
        Peer.Link->Send(connectBack);
        StartRequestTimer(Peer.Serial, ours);
    }
}

void TTetheringEngine::OnConnectResult(TPeer& Peer, TMessageReader& Reader) {
    const quint64 request = Reader.Unsigned("req");
    const bool ok = Reader.Bool("ok");
    const QString reason = Reader.Text("reason");
    if (!Reader.Ok()) {
        Violation(Peer, QStringLiteral("ConnectResult: %1").arg(Reader.Error()));
        return;
    }
    const auto it = Peer.Connects.find(request);
    if (it == Peer.Connects.end())
        return; // timed out or dropped with the pairing
    const TPendingConnect pending = *it;
    Peer.Connects.erase(it);
    if (ok)
        Peer.Outbound.insert({pending.LocalProfile, pending.Remote.ProfileIdentifier});
    if (pending.Done)
        pending.Done->Finish(ok ? ocOk : ocFailed, reason);
    if (ok && pending.ConnectBack)
        fShared->RaiseAfterConnectProfile(pending.LocalProfile, pending.Remote);
}

// ---------------------------------------------------------------- resources

void TTetheringEngine::Send(const QString& LocalProfile, const TTetheringProfileInfo& Remote, const QString& Hint,
                            const QCborValue& Value, TCompletionPtr Done) {
    TPeer* peer = PeerByManager(Remote.ManagerIdentifier);
    if (!peer || peer->State != psPaired || !peer->Outbound.contains({LocalProfile, Remote.ProfileIdentifier})) {
        Done->Finish(ocNotConnected, QStringLiteral("profile %1 is not connected to %2")
                                         .arg(LocalProfile, Remote.ProfileIdentifier));
        return;
    }
    const quint64 request = peer->NextRequest++;
    QCborMap message = MakeMessage(mtResource);
    message.insert(Key("req"), static_cast<qint64>(request));
    message.insert(Key("from"), LocalProfile);
    message.insert(Key("to"), Remote.ProfileIdentifier);
    message.insert(Key("hint"), Hint);
    message.insert(Key(Value.isString() ? "str" : "bin"), Value);
    // Numbers that are never used keep the message at its final size for the check below.
    message.insert(Key("ses"), static_cast<qint64>(fShared->fSequencer.Session()));
    message.insert(Key("seq"), std::numeric_limits<qint64>::max());
    const QByteArray frame = EncodeFrame(message);
    if (frame.size() - FrameHeaderSize > MaxFrameSize) {
        Done->Finish(ocTooLarge, QStringLiteral("resource of %1 bytes exceeds the frame maximum").arg(frame.size()));
        return;
    }
    TSendSequencer::TSend send{LocalProfile, Remote.ProfileIdentifier, Hint, Value};
    const quint64 sequence = fShared->fSequencer.Number(Remote.ManagerIdentifier, send);
    message.insert(Key("seq"), static_cast<qint64>(sequence));
    peer->Sends.insert(request, TPendingSend{Done, sequence, std::move(send)});
    peer->Link->Send(message);
    StartRequestTimer(peer->Serial, request);
}

void TTetheringEngine::OnResource(TPeer& Peer, TMessageReader& Reader, const QCborMap& Message) {
    const quint64 request = Reader.Unsigned("req");
    const QString from = Reader.Text("from");
    const QString to = Reader.Text("to");
    const QString hint = Reader.Text("hint");
    const QCborValue text = Message.value(Key("str"));
    const QCborValue bytes = Message.value(Key("bin"));
    if (!Reader.Ok() || text.isString() == bytes.isByteArray()) {
        Violation(Peer, QStringLiteral("Resource: %1")
                            .arg(Reader.Ok() ? QStringLiteral("needs exactly one of str and bin") : Reader.Error()));
        return;
    }
    if (Peer.State != psPaired) {
        // Sent before our own unpair or new pairing request reached the peer: refused, not a fault.
        if (!Peer.UnpairDone.isEmpty() || Peer.PairDone) {
            SendAck(Peer.Serial, request, false, false);
            return;
        }
        Violation(Peer, QStringLiteral("Resource before pairing"));
        return;
    }
    const TTetheringProfileInfo* remote = PeerProfile(Peer, from);
    if (!remote) {
        Violation(Peer, QStringLiteral("Resource from %1, not a profile of %2").arg(from, Peer.ManagerIdentifier));
        return;
    }
    if (!Peer.Inbound.contains({from, to})) {
        Violation(Peer, QStringLiteral("Resource from %1 to %2, which are not connected").arg(from, to));
        return;
    }
    // Numbered by the sender: a resource sent again after a lost connection is acknowledged, and handed
    // over only if its first copy was not.
    std::optional<TRepeatFilter::TNumber> number;
    if (Reader.Has("seq") || Reader.Has("ses")) {
        number = TRepeatFilter::TNumber{Peer.ManagerIdentifier, Reader.Unsigned("ses"), Reader.Unsigned("seq")};
        if (!Reader.Ok()) {
            Violation(Peer, QStringLiteral("Resource: %1").arg(Reader.Error()));
            return;
        }
        switch (fShared->fRepeats.Check(*number, {Peer.Serial, request})) {
        case TRepeatFilter::rvNew:
            break;
        case TRepeatFilter::rvHandled:
            qCDebug(lcTethering).noquote() << "resource" << number->Sequence << "from" << Peer.ManagerIdentifier
                                           << "was handed over already; acknowledged again";
            SendAck(Peer.Serial, request, true, false);
            return;
        case TRepeatFilter::rvPending:
            // Answered with its first copy's outcome.
            return;
        }
    }
    TResourceValue value;
    if (text.isString()) {
        value = TResourceValue(text.toString());
    } else {
        const QByteArray data = bytes.toByteArray();
        auto stream = std::make_unique<TMemoryStream>(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                          static_cast<std::size_t>(data.size())));
        value = TResourceValue(std::move(stream));
    }
    auto resource = std::make_shared<TRemoteResource>(*remote, hint, std::move(value));
    if (++Peer.Unacknowledged >= MaxUnacknowledged)
        Peer.Link->SetReadingPaused(true);
    // Answered once: by the event or owning thread after the handler, or when the delivery is dropped
    // unanswered (the manager stopping), so that a repeat waiting for it is never left waiting.
    struct TOutcome {
        std::weak_ptr<TTetheringShared> Shared;
        quint64 Serial = 0;
        quint64 Request = 0;
        std::optional<TRepeatFilter::TNumber> Number;
        std::atomic<bool> Answered{false};

        void Answer(bool Delivered) {
            if (Answered.exchange(true))
                return;
            const std::shared_ptr<TTetheringShared> shared = Shared.lock();
            if (!shared)
                return;
            std::vector<TRepeatFilter::TWaiter> repeats =
                Number ? shared->fRepeats.Finished(*Number, Delivered) : std::vector<TRepeatFilter::TWaiter>{};
            // The acks go out from the network thread, which gets the waiters' list for itself.
            shared->PostToEngine([serial = Serial, request = Request, Delivered,
                                  repeats = std::move(repeats)](TTetheringEngine& Engine) {
                Engine.SendAck(serial, request, Delivered, true);
                for (const TRepeatFilter::TWaiter& repeat : repeats)
                    Engine.SendAck(repeat.Serial, repeat.Request, Delivered, false);
            });
        }
        ~TOutcome() { Answer(false); }
    };
    auto outcome = std::make_shared<TOutcome>();
    outcome->Shared = fShared;
    outcome->Serial = Peer.Serial;
    outcome->Request = request;
    outcome->Number = number;
    fShared->RaiseResourceReceived(to, std::move(resource),
                                   [outcome](bool Delivered) { outcome->Answer(Delivered); });
}

void TTetheringEngine::SendAck(quint64 Serial, quint64 Request, bool Delivered, bool Counted) {
    if (TPeer* peer = PeerBySerial(Serial)) {
        // Reading goes on once half of them are answered, so that the next ones come as a batch.
        if (Counted && --peer->Unacknowledged <= MaxUnacknowledged / 2)
            peer->Link->SetReadingPaused(false);
        QCborMap ack = MakeMessage(mtResourceAck);
        ack.insert(Key("req"), static_cast<qint64>(Request));
        ack.insert(Key("ok"), Delivered);
        peer->Link->SendAnswer(ack);
    }
}

void TTetheringEngine::OnResourceAck(TPeer& Peer, TMessageReader& Reader) {
    const quint64 request = Reader.Unsigned("req");
    const bool ok = Reader.Bool("ok");
    if (!Reader.Ok()) {
        Violation(Peer, QStringLiteral("ResourceAck: %1").arg(Reader.Error()));
        return;
    }
    const auto it = Peer.Sends.find(request);
    if (it == Peer.Sends.end())
        return;
    const TCompletionPtr done = it->Done;
    Peer.Sends.erase(it);
    done->Finish(ok ? ocOk : ocFailed, ok ? QString() : QStringLiteral("the receiver refused the resource"));
}

// ---------------------------------------------------------------- discovery: answering

bool TTetheringEngine::ProbeAllowed(const QHostAddress& Source) {
    if (fProbeWindow.hasExpired()) {
        fProbeWindow = QDeadlineTimer(1000);
        fRepeatedProbesInWindow = 0;
        fProbesBySource.clear();
    }
    const QString source = Source.toString();
    const auto it = fProbesBySource.find(source);
    if (it == fProbesBySource.end()) {
        if (fProbesBySource.size() >= SourcesPerSecond)
            return false;
        fProbesBySource.insert(source, 1);
        return true;
    }
    if (*it >= ProbesPerSourcePerSecond || fRepeatedProbesInWindow >= RepeatedProbesPerSecond)
        return false;
    ++*it;
    ++fRepeatedProbesInWindow;
    return true;
}

void TTetheringEngine::discoveryReadyRead() {
    while (fDiscoverySocket && fDiscoverySocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = fDiscoverySocket->receiveDatagram(MaxProbeSize + 1);
        if (datagram.isValid())
            AnswerProbe(datagram);
    }
}

void TTetheringEngine::AnswerProbe(const QNetworkDatagram& Datagram) {
    const std::optional<TProbe> probe = DecodeProbe(Datagram.data());
    if (!probe)
        return;
    QList<TTetheringProfileInfo> matching;
    for (const TTetheringProfileInfo& profile : fShared->VisibleProfiles()) {
        if (MatchesFilter(profile, probe->Groups, probe->Texts))
            matching.append(profile);
    }
    if (matching.isEmpty() || !ProbeAllowed(Datagram.senderAddress()))
        return;
    TProbeReply reply;
    reply.ProbeIdentifier = probe->ProbeIdentifier;
    reply.ManagerIdentifier = fShared->fManagerIdentifier;
    {
        std::unique_lock lock(fShared->fMutex);
        reply.ManagerText = fShared->fText;
    }
    reply.Port = fServer ? fServer->serverPort() : 0;
    reply.Profiles = matching;
    const QByteArray answer = EncodeReply(reply, Datagram.data().size());
    if (!answer.isEmpty() && reply.Port != 0)
        fDiscoverySocket->writeDatagram(answer, Datagram.senderAddress(), Datagram.senderPort());
}

// ---------------------------------------------------------------- discovery: searching

void TTetheringEngine::Discover(const TTetheringDiscoveryOptions& Options, TCompletionPtr Done) {
    auto* run = new TDiscoveryRun;
    run->ProbeIdentifier = QRandomGenerator::system()->generate64() & 0x7FFFFFFFFFFFFFFFULL;
    run->Done = std::move(Done);
    run->Probe = EncodeProbe(TProbe{run->ProbeIdentifier, Options.Groups, Options.Texts});
    if (run->Probe.isEmpty()) {
        run->Done->Finish(ocFailed, QStringLiteral("filters too long for a probe"));
        delete run;
        return;
    }
    run->Socket = new QUdpSocket(this);
    run->Socket->setProxy(QNetworkProxy::NoProxy);
    const bool loopbackOnly = fSettings.ListenAddress.isLoopback();
    if (!run->Socket->bind(loopbackOnly ? fSettings.ListenAddress : QHostAddress(QHostAddress::AnyIPv4), 0)) {
        run->Done->Finish(ocFailed, run->Socket->errorString());
        delete run->Socket;
        delete run;
        return;
    }
    const quint16 port = fSettings.DiscoveryPort != 0 ? fSettings.DiscoveryPort : DefaultDiscoveryPort;
    for (const auto& [address, targetPort] : Options.Targets)
        run->Destinations.append({address, targetPort != 0 ? targetPort : port});
    if (Options.UseBroadcast && !loopbackOnly) {
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            const auto flags = iface.flags();
            if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::CanBroadcast))
                continue;
            for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
                if (!entry.broadcast().isNull())
                    run->Destinations.append({entry.broadcast(), port});
            }
        }
    }
    if (Options.UseMulticast && !loopbackOnly)
        run->Destinations.append({QHostAddress(QLatin1StringView(MulticastGroup)), port});
    fRuns.append(run);
    connect(run->Socket, &QUdpSocket::readyRead, this, [this, run] { runReadyRead(run); });
    SendProbes(run);
    // A second probe covers a lost datagram.
    QTimer::singleShot(Options.TimeoutMs / 3, run->Socket, [this, run] { SendProbes(run); });
    QTimer::singleShot(Options.TimeoutMs, run->Socket, [this, run] { FinishDiscovery(run); });
}

void TTetheringEngine::SendProbes(TDiscoveryRun* Run) {
    for (const auto& [address, port] : std::as_const(Run->Destinations)) {
        if (address.isMulticast()) {
            for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
                const auto flags = iface.flags();
                if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::CanMulticast)) {
                    Run->Socket->setMulticastInterface(iface);
                    Run->Socket->writeDatagram(Run->Probe, address, port);
                }
            }
        } else {
            Run->Socket->writeDatagram(Run->Probe, address, port);
        }
    }
}

void TTetheringEngine::runReadyRead(TDiscoveryRun* Run) {
    while (Run->Socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = Run->Socket->receiveDatagram(65536);
        const std::optional<TProbeReply> reply = DecodeReply(datagram.data());
        if (!reply || reply->ProbeIdentifier != Run->ProbeIdentifier ||
            reply->ManagerIdentifier == fShared->fManagerIdentifier)
            continue;
        const bool known = std::any_of(Run->Managers.cbegin(), Run->Managers.cend(), [&](const auto& m) {
            return m.ManagerIdentifier == reply->ManagerIdentifier;
        });
        if (known)
            continue;
        Run->Managers.append({reply->ManagerIdentifier, reply->ManagerText, Plain(datagram.senderAddress()),
                              reply->Port});
        Run->Profiles.append(reply->Profiles);
    }
}

void TTetheringEngine::FinishDiscovery(TDiscoveryRun* Run) {
    fRuns.removeOne(Run);
    // Profiles of managers we are already paired with count as discovered again.
    QList<TTetheringProfileInfo> rediscovered;
    for (const TTetheringProfileInfo& profile : std::as_const(Run->Profiles)) {
        const TPeer* peer = PeerByManager(profile.ManagerIdentifier);
        if (peer && peer->State == psPaired && PeerProfile(*peer, profile.ProfileIdentifier))
            rediscovered.append(profile);
    }
    if (!rediscovered.isEmpty())
        fShared->AppendRemoteProfiles(rediscovered);
    TOpResult result;
    result.Code = ocOk;
    result.Managers = TTetheringManagerInfoList(Run->Managers);
    result.Profiles = TTetheringProfileInfoList(Run->Profiles);
    Run->Done->Finish(result);
    fShared->RaiseDiscovery(result.Managers, result.Profiles);
    Run->Socket->deleteLater();
    delete Run;
}
