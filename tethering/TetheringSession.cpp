#include "tethering/TetheringSession.h"

#include "platform/Stream.h"
#include "tethering/TetheringSafeText.h"

#include <limits>

using namespace TetheringProtocol;

TTetheringSession::TTetheringSession(TTetheringSessionHost& Host, quint64 Serial, std::unique_ptr<TTetheringLink> Link,
                                     bool Outgoing, const QHostAddress& Address, quint16 Port)
    : fHost(Host), fSerial(Serial), fOutgoing(Outgoing), fLink(std::move(Link)), fAddress(Address), fPort(Port),
      fHelloNonce(TetheringPairing::RandomNonce()), fRepeatSender(PerConnectionSender()) {
    TTetheringClock& clock = fHost.Clock();
    fProgressMs = clock.NowMs();
    fHelloTimer = clock.CreateTimer([this] {
        if (!fHelloReceived)
            Violation(QStringLiteral("no Hello within %1 ms").arg(fHost.Timeouts().DeadPeerMs));
    });
    fPairDeadline = clock.CreateTimer([this] { pairDeadline(); });
    fPairTimer = clock.CreateTimer([this] { pairTimeout(); });
    fUnpairTimer = clock.CreateTimer([this] {
        for (const TCompletionPtr& done : std::exchange(fUnpairDone, {}))
            done->Finish(ocTimeout);
    });
    fRequestTimer = clock.CreateTimer([this] { requestTimeout(); });

    fLink->SetMaxFrameSize(MaxUnpairedFrameSize);
    fLink->OnConnected = [this] { linkConnected(); };
    fLink->OnMessage = [this](const QCborMap& Map) { linkMessage(Map); };
    fLink->OnClosed = [this](const QString& Reason) { linkClosed(Reason); };
    // Data that trickles in keeps the dead-peer timer from firing, so the handshake has a deadline of
    // its own: a peer that has not said Hello within the dead-peer time holds no connection.
    fHelloTimer->Start(fHost.Timeouts().DeadPeerMs);
    if (!Outgoing)
        linkConnected();
}

TTetheringSession::~TTetheringSession() {
    fLink->OnConnected = nullptr;
    fLink->OnMessage = nullptr;
    fLink->OnClosed = nullptr;
}

const TTetheringProfileInfo* TTetheringSession::PeerProfile(const QString& ProfileIdentifier) const {
    for (const TTetheringProfileInfo& profile : fProfiles) {
        if (profile.ProfileIdentifier == ProfileIdentifier)
            return &profile;
    }
    return nullptr;
}

// ---------------------------------------------------------------- the link

void TTetheringSession::linkConnected() {
    Send(THello{static_cast<quint64>(Version), fHost.ManagerIdentifier(), fHost.ManagerText(),
                static_cast<quint64>(PairingVersion), fHelloNonce});
}

void TTetheringSession::linkMessage(const QCborMap& Map) {
    if (fEnded)
        return;
    const TDecoded decoded = DecodeMessage(Map);
    if (!decoded.Message) {
        Violation(decoded.Error);
        return;
    }
    if (!fHelloReceived && !std::holds_alternative<THello>(*decoded.Message)) {
        Violation(QStringLiteral("%1 before Hello").arg(MessageTypeName(static_cast<int>(decoded.Message->index() + 1))));
        return;
    }
    // Once the peer has proved the password, only what it sealed counts. Ping, Goodbye and Error
    // come from its link as they are; they can only keep the connection or end it, which anyone
    // who can write into it could do anyway.
    if (fSealIn.IsOn() && !std::holds_alternative<TSealed>(*decoded.Message) &&
        !std::holds_alternative<TPing>(*decoded.Message) && !std::holds_alternative<TGoodbye>(*decoded.Message) &&
        !std::holds_alternative<TError>(*decoded.Message)) {
        Violation(QStringLiteral("unsealed %1 on a password-paired connection")
                      .arg(MessageTypeName(static_cast<int>(decoded.Message->index() + 1))));
        return;
    }
    Dispatch(*decoded.Message);
}

void TTetheringSession::Dispatch(const TMessage& Message) {
    std::visit([this](const auto& Each) { On(Each); }, Message);
}

void TTetheringSession::On(const TSealed& Message) {
    const TDecoded inner = TetheringPairing::Unseal(fSealIn, Message);
    if (!inner.Message) {
        Violation(inner.Error);
        return;
    }
    Dispatch(*inner.Message);
}

void TTetheringSession::linkClosed(const QString& Reason) {
    if (fEnded)
        return;
    fEnded = true;
    qCDebug(lcTethering).noquote() << "connection to" << fAddress.toString() << SafeRemoteText(fManagerIdentifier, 200)
                                   << "ended:" << Reason;
    // Numbers that counted for this connection alone can never come again.
    if (fRepeatSender == PerConnectionSender())
        fHost.Repeats().Forget(fRepeatSender);
    const bool wasPaired = IsPaired();
    const TTetheringManagerInfo info = Info();
    fHelloTimer->Stop();
    fPairDeadline->Stop();
    SetPairState(psUnpaired, {peLost, Reason});
    fUnpairTimer->Stop();
    for (const TCompletionPtr& done : std::exchange(fUnpairDone, {}))
        done->Finish(ocOk);
    fHost.SessionEnded(*this);
    if (wasPaired)
        fHost.PairedPeerLost(info);
}

namespace {

// What a refusing PairResult means for the code that asked to pair.
TTetheringPairError RefusalError(const TPairResult& Result) {
    if (!Result.Code) {
        // Peers from before the code say why only in words, the words the protocol document gives;
        // with nothing else to go by, those two are read. Every peer that sends a code is read by it.
        return Result.Reason == u"try again later" ? peRateLimited
               : Result.Reason == u"wrong password" ? peWrongPassword
                                                   : peRefused;
    }
    switch (*Result.Code) {
    case prWrongCode:
        return peWrongPassword;
    case prTryLater:
        return peRateLimited;
    case prExpired:
        return peNoAnswer;
    case prTooOld:
        return peUnsupported;
    default:
        return peRefused;
    }
}

QByteArray Sealed(TetheringPairing::TFrameSeal& Seal, const TMessage& Message) {
    if (!Seal.IsOn())
        return EncodeFrame(Message);
    TSealed sealed;
    sealed.Payload = EncodePayload(Message);
    sealed.Tag = Seal.Seal(sealed.Payload);
    return EncodeFrame(sealed);
}

} // namespace

void TTetheringSession::Send(const TMessage& Message) {
    fLink->Send(Sealed(fSealOut, Message), false);
}

void TTetheringSession::Answer(const TMessage& Message) {
    fLink->Send(Sealed(fSealOut, Message), true);
}

void TTetheringSession::Violation(const QString& Reason) {
    qCWarning(lcTethering).noquote() << "closing connection to" << fLink->PeerAddress() << SafeRemoteText(fManagerIdentifier, 200)
                                     << "bad input:" << Reason;
    fLink->Close(Reason, mtError, true);
}

void TTetheringSession::Close(const QString& Reason) {
    fLink->Close(Reason, mtGoodbye, true);
}

void TTetheringSession::HoldReading(bool Held) {
    if (fEnded || fHeldByManager == Held)
        return;
    fHeldByManager = Held;
    fLink->SetReadingPaused(fHeldByManager || fPausedByCount);
}

// ---------------------------------------------------------------- handshake

void TTetheringSession::Expect(const TTetheringManagerInfo& Manager) {
    fManagerIdentifier = Manager.ManagerIdentifier;
    fManagerText = Manager.ManagerText;
    fPort = Manager.Port;
}

void TTetheringSession::On(const THello& Message) {
    if (fHelloReceived) {
        Violation(QStringLiteral("second Hello"));
        return;
    }
    // A peer of any later version still says 1 here; what it adds, it says in `pv`.
    if (Message.Version != static_cast<quint64>(Version)) {
        Violation(QStringLiteral("protocol version %1 is not %2").arg(Message.Version).arg(Version));
        return;
    }
    if (Message.Manager.size() > fHost.Budgets().ManagerIdentifierLength) {
        // Everything we remember of a peer is keyed by its identifier: a long one would make each
        // throw-away identity cost what its peer chooses.
        Violation(QStringLiteral("manager identifier of %1 characters exceeds the budget of %2")
                      .arg(Message.Manager.size())
                      .arg(fHost.Budgets().ManagerIdentifierLength));
        return;
    }
    if (Message.Manager.isEmpty() || Message.Manager == fHost.ManagerIdentifier()) {
        Violation(QStringLiteral("Hello claims an empty identifier or ours"));
        return;
    }
    if (fHost.ManagerConnected(Message.Manager, this)) {
        Violation(QStringLiteral("manager %1 is already connected").arg(Message.Manager));
        return;
    }
    fHelloReceived = true;
    fHelloTimer->Stop();
    fProgressMs = fHost.Clock().NowMs();
    StartPairDeadline();
    fManagerIdentifier = Message.Manager;
    fManagerText = Message.Text;
    fPeerPairingVersion = Message.PairingVersion.value_or(1);
    if (fPeerPairingVersion >= static_cast<quint64>(PairingVersion)) {
        if (!Message.Nonce) {
            Violation(QStringLiteral("Hello: key 'hn': byte string expected"));
            return;
        }
        fPeerHelloNonce = *Message.Nonce;
    }
    if (std::exchange(fPairWhenReady, false))
        SendPairRequest();
}

void TTetheringSession::On(const TPing&) {}

void TTetheringSession::StartPairDeadline() {
    // Our own connections pair on our user's behalf and end with their attempt; the deadline is for
    // the unpaired connections others hold here.
    if (!fOutgoing && !fEnded)
        fPairDeadline->Start(fHost.Timeouts().PairDeadlineMs);
}

void TTetheringSession::pairDeadline() {
    if (IsPaired() || fEnded)
        return;
    qCInfo(lcTethering).noquote() << "closing connection to" << fLink->PeerAddress() << SafeRemoteText(fManagerIdentifier, 200)
                                  << "not paired within" << fHost.Timeouts().PairDeadlineMs << "ms";
    fLink->Close(QStringLiteral("not paired within %1 ms").arg(fHost.Timeouts().PairDeadlineMs), mtGoodbye, true);
}

void TTetheringSession::On(const TGoodbye& Message) {
    fLink->Close(QStringLiteral("peer said Goodbye: %1").arg(Message.Reason.value_or(QString())), mtGoodbye, false);
}

void TTetheringSession::On(const TError& Message) {
    const QString reason = Message.Reason.value_or(QString());
    qCWarning(lcTethering).noquote() << "peer" << SafeRemoteText(fManagerIdentifier, 200) << "reported an error:" << SafeRemoteText(reason, 200);
    fLink->Close(QStringLiteral("peer said Error: %1").arg(reason), mtGoodbye, false);
}

// ---------------------------------------------------------------- pairing

void TTetheringSession::SetPairState(TPairState Next, const TPairOutcome& Outcome) {
    const TPairState previous = std::exchange(fPairState, Next);
    if (Next != psUnpaired)
        fProgressMs = fHost.Clock().NowMs();
    if (Next == psPaired)
        fPairDeadline->Stop();
    else if (previous == psPaired && fHelloReceived)
        StartPairDeadline();
    if (previous == psPaired && Next != psPaired) {
        // Unlisted before anything waiting on the pairing hears that it failed, so that whoever looks
        // at the paired managers then no longer finds this one.
        fHost.Unpaired(Info(), Outcome.ByPeer);
        fInbound.clear();
        fOutbound.clear();
        fProfiles.clear();
        FailConnects(QStringLiteral("pairing ended"));
        FailSends(ocFailed, QStringLiteral("pairing ended"));
    }
    // A passive exchange that got as far as our proof is a guess at the password unless the right
    // confirmation came: however it ends (wrong confirmation, none, unpair, lost connection), it counts.
    if (previous == psProved && Next != psProved) {
        if (Next == psPaired)
            fHost.Guesses().Succeeded(fAddress);
        else
            fHost.Guesses().Failed(fAddress);
    }
    if (fChallengeOpen && Next != psChallenged && Next != psProved) {
        fChallengeOpen = false;
        fHost.Guesses().CloseChallenge(fAddress);
    }
    if (Next == psUnpaired || Next == psPaired) {
        fPake.reset();
        fKeys = TetheringPairing::TPairingKeys{};
    }
    // One pairing timer for each end's whole exchange: the active end's from the request to the
    // result, the passive end's from its challenge to the confirmation (a challenge expires).
    if (Next == psRequested || Next == psChallenged)
        fPairTimer->Start(fHost.Timeouts().RequestMs);
    else if (Next != psResponded && Next != psShared && Next != psProved)
        fPairTimer->Stop();

    if (Next != psPaired && Next != psUnpaired)
        return;
    if (Next == psPaired) {
        fLink->SetMaxFrameSize(MaxFrameSize);
        fInbound.clear();
        fOutbound.clear();
        fHost.Paired(Info(), fProfiles);
    }
    // Ends an attempt of ours, if one is waiting.
    const TCompletionPtr done = std::exchange(fPairDone, nullptr);
    fPassword.clear();
    fPairWhenReady = false;
    if (!done)
        return;
    const bool succeeded = Next == psPaired;
    TOpResult result;
    result.Code = succeeded ? ocOk : ocFailed;
    result.Reason = succeeded ? QString() : Outcome.Reason;
    result.PairError = succeeded ? peNone : Outcome.Error;
    done->Finish(result);
    fHost.PairFinished(Info(), succeeded, result.Reason);
}

void TTetheringSession::Pair(const QString& Password, TCompletionPtr Done) {
    fPairDone = std::move(Done);
    fPassword = Password;
    if (fHelloReceived)
        SendPairRequest();
    else
        fPairWhenReady = true;
}

void TTetheringSession::SendPairRequest() {
    if (!fPassword.isEmpty() && fPeerPairingVersion < static_cast<quint64>(PairingVersion)) {
        // Its way of checking a password would give whoever listens the means to guess it offline.
        SetPairState(psUnpaired, {peUnsupported, QStringLiteral("the remote manager is too old to check a password "
                                                                "safely: it needs a newer version")});
        return;
    }
    fActiveNonce = TetheringPairing::RandomNonce();
    fGaveUpPairing = false;
    // Pairing again while paired: the other side drops the old pairing first, and so do we.
    SetPairState(psRequested);
    TPairRequest request{fActiveNonce, fHost.VisibleProfiles(), std::nullopt, std::nullopt};
    ProveSender(request.SenderKey, request.SenderProof);
    Send(request);
}

void TTetheringSession::ProveSender(std::optional<QByteArray>& Key, std::optional<QByteArray>& Proof) const {
    if (fPeerPairingVersion < static_cast<quint64>(PairingVersion))
        return;
    const TetheringPairing::TSenderKey& key = fHost.Sequencer().Key();
    Key = key.Public();
    Proof = key.Prove(
        TetheringPairing::TSenderKey::Statement(fPeerHelloNonce, fHost.ManagerIdentifier(), fManagerIdentifier));
}

QString TTetheringSession::PerConnectionSender() const {
    return QStringLiteral("connection %1").arg(fSerial);
}

void TTetheringSession::TakeSenderProof(const std::optional<QByteArray>& Key, const std::optional<QByteArray>& Proof) {
    fRepeatSender = PerConnectionSender();
    fProvenKey.reset();
    if (!Key || !Proof)
        return;
    if (TetheringPairing::TSenderKey::Check(
            *Key, *Proof, TetheringPairing::TSenderKey::Statement(fHelloNonce, fManagerIdentifier, fHost.ManagerIdentifier()))) {
        fRepeatSender = QStringLiteral("key ") + QString::fromLatin1(Key->toHex());
        fProvenKey = *Key;
    } else {
        qCInfo(lcTethering).noquote() << "sender proof of" << SafeRemoteText(fManagerIdentifier, 200)
                                      << "does not hold: its resource numbers count for this connection only";
    }
}

void TTetheringSession::pairTimeout() {
    if (fPairState == psRequested || fPairState == psResponded || fPairState == psShared) {
        // The passive end's own time runs from its challenge, a little later than ours: what it
        // still sends of this exchange (its challenge's expiry above all) is not a fault of its own.
        fGaveUpPairing = true;
        SetPairState(psUnpaired, {peNoAnswer, QStringLiteral("no answer to the pairing request")});
    }
    else if (fPairState == psChallenged || fPairState == psProved)
        RefusePairing(prExpired, QStringLiteral("the pairing challenge expired"));
}

void TTetheringSession::RefusePairing(TPairRefusal Code, const QString& Reason) {
    SetPairState(psUnpaired);
    Answer(TPairResult{false, Reason, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Code});
}

void TTetheringSession::PeerSeesUsUnpaired() {
    if (fPairState != psPaired)
        fLink->SetMaxFrameSize(MaxUnpairedFrameSize);
}

void TTetheringSession::On(const TPairRequest& Message) {
    // A new request ends the pairing this connection had (an unpair event), or an attempt of our own.
    SetPairState(psUnpaired, {peRefused, QStringLiteral("the remote manager started a pairing of its own"), true});
    PeerSeesUsUnpaired();
    const QString address = fAddress.toString();
    if (!fHost.Guesses().Allowed(fAddress)) {
        RefusePairing(prTryLater, QStringLiteral("try again later"));
        return;
    }
    const QString password = fHost.Password();
    fActiveNonce = Message.Nonce;
    fOffered = WithManager(Message.Profiles, fManagerIdentifier);
    fOfferedKey = Message.SenderKey;
    fOfferedProof = Message.SenderProof;
    if (password.isEmpty()) {
        TakeSenderProof(fOfferedKey, fOfferedProof);
        fProfiles = fOffered;
        SetPairState(psPaired);
        TPairResult result{true, QString(), std::nullopt, fHost.VisibleProfiles(), std::nullopt, std::nullopt, std::nullopt};
        ProveSender(result.SenderKey, result.SenderProof);
        Answer(result);
        return;
    }
    if (fPeerPairingVersion < static_cast<quint64>(PairingVersion)) {
        RefusePairing(prTooOld, QStringLiteral("a password is set here: pairing needs a newer version at your end"));
        return;
    }
    if (!fHost.Guesses().OpenChallenge(fAddress)) {
        qCInfo(lcTethering).noquote() << "too many pairings at once from" << address;
        RefusePairing(prTryLater, QStringLiteral("try again later"));
        return;
    }
    fChallengeOpen = true;
    fPassiveNonce = TetheringPairing::RandomNonce();
    fPake = std::make_unique<TetheringPairing::TPakeParty>();
    if (!fPake->Start(password, fManagerIdentifier, fHost.ManagerIdentifier(), fActiveNonce, fPassiveNonce)) {
        RefusePairing(prRefused, QStringLiteral("pairing failed"));
        return;
    }
    SetPairState(psChallenged);
    Answer(TPakeChallenge{fPassiveNonce, fPake->Share()});
}

void TTetheringSession::On(const TPairChallenge&) {
    if (fPairState != psRequested) {
        Violation(QStringLiteral("PairChallenge without a PairRequest"));
        return;
    }
    // A version-1 challenge: answering it would hand whoever sent it a value to test guesses of the
    // password against offline. Nothing is answered; the unpair frees the peer's challenge.
    PeerSeesUsUnpaired();
    Send(TUnpair{});
    SetPairState(psUnpaired, {peUnsupported, QStringLiteral("the remote manager is too old to check a password "
                                                            "safely: it needs a newer version")});
}

void TTetheringSession::On(const TPairResponse&) {
    Violation(QStringLiteral("PairResponse without a challenge (password pairing of version 1 is not taken)"));
}

void TTetheringSession::On(const TPakeChallenge& Message) {
    if (fPairState != psRequested) {
        if (LateForAbandonedPairing())
            return;
        Violation(QStringLiteral("PakeChallenge without a PairRequest"));
        return;
    }
    fPassiveNonce = Message.Nonce;
    PeerSeesUsUnpaired();
    if (fPassword.isEmpty()) {
        fHost.PasswordRequested(Info());
        // Frees the challenge the peer holds for us.
        Send(TUnpair{});
        SetPairState(psUnpaired, {pePasswordRequired, QStringLiteral("password required")});
        return;
    }
    fPake = std::make_unique<TetheringPairing::TPakeParty>();
    if (!fPake->Start(fPassword, fHost.ManagerIdentifier(), fManagerIdentifier, fActiveNonce, fPassiveNonce)) {
        SetPairState(psUnpaired, {peRefused, QStringLiteral("pairing failed")});
        return;
    }
    const QByteArray share = fPake->Share();
    if (!fPake->Finish(Message.Share, false, fKeys)) {
        Violation(QStringLiteral("PakeChallenge: the share is no valid element"));
        return;
    }
    Answer(TPakeShare{share});
    SetPairState(psShared);
}

void TTetheringSession::On(const TPakeShare& Message) {
    if (fPairState != psChallenged) {
        Violation(QStringLiteral("PakeShare without a challenge"));
        return;
    }
    if (!fPake->Finish(Message.Share, true, fKeys)) {
        Violation(QStringLiteral("PakeShare: the share is no valid element"));
        return;
    }
    // The lockout holds for answers too: a challenge taken before it started is no way around it.
    if (!fHost.Guesses().StartCheck(fAddress)) {
        RefusePairing(prTryLater, QStringLiteral("try again later"));
        return;
    }
    Answer(TPakeProof{fKeys.PassiveProof});
    SetPairState(psProved);
}

void TTetheringSession::On(const TPakeProof& Message) {
    if (fPairState != psShared) {
        if (LateForAbandonedPairing())
            return;
        Violation(QStringLiteral("PakeProof without a share"));
        return;
    }
    if (!TetheringPairing::SameProof(Message.Mac, fKeys.PassiveProof)) {
        // Either our user's password is not the peer's, or the peer is not the manager we mean: in
        // both cases it has learnt nothing it could test a guess against, as we prove nothing. The
        // unpair ends its side of the exchange, which it counts as a wrong answer.
        qCInfo(lcTethering).noquote() << "the pairing proof of" << fAddress.toString() << SafeRemoteText(fManagerIdentifier, 200)
                                      << "does not hold: wrong password, or not the manager it claims to be";
        SetPairState(psUnpaired, {peWrongPassword, QStringLiteral("wrong password")});
        Send(TUnpair{});
        return;
    }
    fSealIn.Start(fKeys.PassiveFrames);
    Answer(TPakeConfirm{fKeys.ActiveProof});
    fSealOut.Start(fKeys.ActiveFrames);
    SetPairState(psResponded);
}

void TTetheringSession::On(const TPakeConfirm& Message) {
    if (fPairState != psProved) {
        Violation(QStringLiteral("PakeConfirm without a proof"));
        return;
    }
    if (!TetheringPairing::SameProof(Message.Mac, fKeys.ActiveProof)) {
        qCInfo(lcTethering).noquote() << "wrong pairing answer from" << fAddress.toString() << SafeRemoteText(fManagerIdentifier, 200);
        SetPairState(psUnpaired);
        Violation(QStringLiteral("wrong password"));
        return;
    }
    fSealIn.Start(fKeys.ActiveFrames);
    // Sealed from the result on, so that the peer takes nothing unsealed once it has our proof.
    fSealOut.Start(fKeys.PassiveFrames);
    TakeSenderProof(fOfferedKey, fOfferedProof);
    fProfiles = fOffered;
    SetPairState(psPaired);
    TPairResult result{true, QString(), std::nullopt, fHost.VisibleProfiles(), std::nullopt, std::nullopt, std::nullopt};
    ProveSender(result.SenderKey, result.SenderProof);
    Answer(result);
}

bool TTetheringSession::LateForAbandonedPairing() const {
    if (fPairState != psUnpaired || !fGaveUpPairing)
        return false;
    qCDebug(lcTethering).noquote() << "ignored a late answer of a pairing given up, from" << fAddress.toString();
    return true;
}

void TTetheringSession::On(const TPairResult& Message) {
    if (fPairState != psRequested && fPairState != psShared && fPairState != psResponded) {
        if (LateForAbandonedPairing())
            return;
        Violation(QStringLiteral("PairResult without a PairRequest"));
        return;
    }
    if (!Message.Ok) {
        SetPairState(psUnpaired, {RefusalError(Message), Message.Reason.isEmpty() ? QStringLiteral("pairing refused")
                                                                                  : Message.Reason});
        PeerSeesUsUnpaired();
        return;
    }
    if (fPairState == psRequested && !fPassword.isEmpty()) {
        // Our user expects a manager that checks a password; one that pairs without asking has proved
        // nothing, and may not be the one it claims to be.
        Send(TUnpair{});
        SetPairState(psUnpaired,
                     {peUnproven, QStringLiteral("the remote manager paired without checking the password")});
        return;
    }
    if (fPairState == psShared) {
        Violation(QStringLiteral("PairResult before the proof"));
        return;
    }
    if (!Message.Profiles) {
        Violation(QStringLiteral("PairResult: key 'profiles': array of profiles expected"));
        return;
    }
    TakeSenderProof(Message.SenderKey, Message.SenderProof);
    fProfiles = WithManager(*Message.Profiles, fManagerIdentifier);
    SetPairState(psPaired);
}

void TTetheringSession::Unpair(TCompletionPtr Done) {
    if (!IsPaired()) {
        Done->Finish(ocFailed, QStringLiteral("not paired with that manager"));
        return;
    }
    SetPairState(psUnpaired);
    fHost.Sequencer().Forget(fManagerIdentifier);
    fUnpairDone.append(std::move(Done));
    Send(TUnpair{});
    fUnpairTimer->Start(fHost.Timeouts().RequestMs);
}

void TTetheringSession::On(const TUnpair&) {
    // An unpair only ever speaks for the manager on this connection.
    SetPairState(psUnpaired, {peRefused, QStringLiteral("the remote manager unpaired"), true});
    PeerSeesUsUnpaired();
    fHost.Sequencer().Forget(fManagerIdentifier);
    Answer(TUnpairDone{});
}

void TTetheringSession::On(const TUnpairDone&) {
    PeerSeesUsUnpaired();
    fUnpairTimer->Stop();
    for (const TCompletionPtr& done : std::exchange(fUnpairDone, {}))
        done->Finish(ocOk);
}

void TTetheringSession::On(const TProfilesRequest&) {
    if (!IsPaired()) {
        Violation(QStringLiteral("ProfilesRequest before pairing"));
        return;
    }
    Answer(TProfilesList{fHost.VisibleProfiles()});
}

void TTetheringSession::On(const TProfilesList& Message) {
    if (!IsPaired()) {
        Violation(QStringLiteral("ProfilesList before pairing"));
        return;
    }
    if (Message.Profiles.size() > fHost.Budgets().ProfilesPerPeer) {
        Violation(QStringLiteral("%1 profiles exceed the budget of %2 per manager")
                      .arg(Message.Profiles.size())
                      .arg(fHost.Budgets().ProfilesPerPeer));
        return;
    }
    fProfiles = WithManager(Message.Profiles, fManagerIdentifier);
    fHost.ProfilesListed(fProfiles);
}

// ---------------------------------------------------------------- requests

quint64 TTetheringSession::StartRequest() {
    const quint64 request = fNextRequest++;
    const int waitMs = fHost.Timeouts().RequestMs;
    fDeadlines.emplace_back(fHost.Clock().NowMs() + waitMs, request);
    if (!fRequestTimer->IsActive())
        fRequestTimer->Start(waitMs);
    return request;
}

void TTetheringSession::requestTimeout() {
    const qint64 now = fHost.Clock().NowMs();
    while (!fDeadlines.empty() && fDeadlines.front().first <= now) {
        const quint64 request = fDeadlines.front().second;
        fDeadlines.pop_front();
        if (const auto it = fConnects.find(request); it != fConnects.end()) {
            const TCompletionPtr done = it->second.Done;
            fConnects.erase(it);
            if (done)
                done->Finish(ocTimeout, QStringLiteral("no answer to ConnectProfile"));
        }
        if (const auto it = fSends.find(request); it != fSends.end()) {
            const TPendingSend pending = std::move(it->second);
            fSends.erase(it);
            fHost.Sequencer().Unanswered(fManagerIdentifier, pending.Sequence, pending.Send, RepeatWindowMs());
            pending.Done->Finish(ocTimeout, QStringLiteral("no acknowledgement"));
        }
    }
    if (!fDeadlines.empty())
        fRequestTimer->Start(fDeadlines.front().first - now);
}

void TTetheringSession::FailConnects(const QString& Reason) {
    for (const auto& [request, pending] : std::exchange(fConnects, {})) {
        if (pending.Done)
            pending.Done->Finish(ocFailed, Reason);
    }
}

void TTetheringSession::FailSends(TOpCode Code, const QString& Reason) {
    std::vector<TPendingSend> failed;
    for (auto& [request, pending] : fSends)
        failed.push_back(std::move(pending));
    fSends.clear();
    // In the order they were sent: a sender waiting on each sends them again in that order.
    std::sort(failed.begin(), failed.end(),
              [](const TPendingSend& A, const TPendingSend& B) { return A.Sequence < B.Sequence; });
    for (const TPendingSend& pending : failed)
        fHost.Sequencer().Unanswered(fManagerIdentifier, pending.Sequence, pending.Send, RepeatWindowMs());
    for (const TPendingSend& pending : failed)
        pending.Done->Finish(Code, Reason);
}

// ---------------------------------------------------------------- profile connections

void TTetheringSession::ConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote,
                                       TCompletionPtr Done) {
    if (!IsPaired()) {
        Done->Finish(ocNotConnected, QStringLiteral("not paired with the profile's manager"));
        return;
    }
    if (!PeerProfile(Remote.ProfileIdentifier)) {
        Done->Finish(ocFailed, QStringLiteral("the remote manager has no such profile"));
        return;
    }
    const quint64 request = StartRequest();
    fConnects.emplace(request, TPendingConnect{LocalProfile, Remote, false, std::move(Done)});
    Send(TConnectProfile{request, LocalProfile, Remote.ProfileIdentifier, true});
}

void TTetheringSession::On(const TConnectProfile& Message) {
    if (!IsPaired()) {
        Violation(QStringLiteral("ConnectProfile before pairing"));
        return;
    }
    const TTetheringProfileInfo* remote = PeerProfile(Message.From);
    if (!remote) {
        Violation(QStringLiteral("ConnectProfile from %1, not a profile of %2").arg(Message.From, fManagerIdentifier));
        return;
    }
    // A refusal answers this request alone: a connection of the same profiles made before stays, and
    // ending it is the application's to do (it drops the connection).
    if (const QString refusal = fHost.RefuseConnect(Message.To, *remote); !refusal.isEmpty()) {
        qCDebug(lcTethering).noquote() << "refused a connection from profile" << SafeRemoteText(Message.From, 200) << "of"
                                       << SafeRemoteText(fManagerIdentifier, 200) << "to" << SafeRemoteText(Message.To, 200) << ":" << SafeRemoteText(refusal, 200);
        Answer(TConnectResult{Message.Request, false, refusal});
        return;
    }
    fInbound.insert({Message.From, Message.To});
    Answer(TConnectResult{Message.Request, true, QString()});
    if (Message.Back && !fOutbound.contains({Message.To, Message.From})) {
        const quint64 ours = StartRequest();
        fConnects.emplace(ours, TPendingConnect{Message.To, *remote, true, nullptr});
        Send(TConnectProfile{ours, Message.To, Message.From, false});
    }
}

void TTetheringSession::On(const TConnectResult& Message) {
    const auto it = fConnects.find(Message.Request);
    if (it == fConnects.end())
        return; // timed out or dropped with the pairing
    const TPendingConnect pending = std::move(it->second);
    fConnects.erase(it);
    if (Message.Ok)
        fOutbound.insert({pending.LocalProfile, pending.Remote.ProfileIdentifier});
    // The peer's reason for a refusal is its own words, passed on as they are.
    if (pending.Done)
        pending.Done->Finish(Message.Ok ? ocOk : ocRefused, Message.Reason);
    if (Message.Ok && pending.ConnectBack)
        fHost.ConnectedBack(pending.LocalProfile, pending.Remote);
}

// ---------------------------------------------------------------- resources

void TTetheringSession::Send(const QString& LocalProfile, const TTetheringProfileInfo& Remote, const QString& Hint,
                             const QCborValue& Value, TCompletionPtr Done) {
    if (!IsPaired() || !fOutbound.contains({LocalProfile, Remote.ProfileIdentifier})) {
        Done->Finish(ocNotConnected, QStringLiteral("profile %1 is not connected to %2")
                                         .arg(LocalProfile, Remote.ProfileIdentifier));
        return;
    }
    TResource resource;
    resource.From = LocalProfile;
    resource.To = Remote.ProfileIdentifier;
    resource.Hint = Hint;
    qsizetype valueBound = 0;
    if (Value.isString()) {
        resource.Text = Value.toString();
        valueBound = 3 * resource.Text->size(); // UTF-8 takes at most three bytes per UTF-16 unit
    } else {
        resource.Bytes = Value.toByteArray();
        valueBound = resource.Bytes->size();
    }
    // Numbers that are never used keep the message at its largest size for the check; only a resource
    // near the maximum needs the exact size.
    const qsizetype bound = valueBound + 3 * (LocalProfile.size() + Remote.ProfileIdentifier.size() + Hint.size()) + 128;
    // A sealed message goes inside a frame of its own.
    const qsizetype maxSize = MaxFrameSize - (fSealOut.IsOn() ? TetheringPairing::TFrameSeal::Overhead : 0);
    if (bound > maxSize) {
        resource.Request = std::numeric_limits<quint64>::max();
        resource.Session = std::numeric_limits<quint64>::max();
        resource.Sequence = std::numeric_limits<quint64>::max();
        const qsizetype size = EncodePayload(resource).size();
        if (size > maxSize) {
            Done->Finish(ocTooLarge, QStringLiteral("resource of %1 bytes exceeds the frame maximum").arg(size));
            return;
        }
    }
    TSendSequencer::TSend send{LocalProfile, Remote.ProfileIdentifier, Hint, Value};
    resource.Request = StartRequest();
    resource.Session = fHost.Sequencer().Session();
    resource.Sequence = fHost.Sequencer().Number(fManagerIdentifier, send);
    fSends.emplace(resource.Request, TPendingSend{std::move(Done), *resource.Sequence, std::move(send)});
    Send(resource);
}

void TTetheringSession::On(const TResource& Message) {
    if (!IsPaired()) {
        // Sent before our own unpair or new pairing request reached the peer: refused, not a fault.
        if (!fUnpairDone.isEmpty() || fPairDone) {
            SendAck(Message.Request, false, false, QStringLiteral("not paired"));
            return;
        }
        Violation(QStringLiteral("Resource before pairing"));
        return;
    }
    const TTetheringProfileInfo* remote = PeerProfile(Message.From);
    if (!remote) {
        Violation(QStringLiteral("Resource from %1, not a profile of %2").arg(Message.From, fManagerIdentifier));
        return;
    }
    if (!fInbound.contains({Message.From, Message.To})) {
        Violation(QStringLiteral("Resource from %1 to %2, which are not connected").arg(Message.From, Message.To));
        return;
    }
    // Numbered by the sender: a resource sent again after a lost connection is acknowledged, and handed
    // over only if its first copy was not.
    std::optional<TRepeatFilter::TNumber> number;
    if (Message.Session) {
        number = TRepeatFilter::TNumber{fRepeatSender, *Message.Session, *Message.Sequence};
        switch (fHost.Repeats().Check(*number, {fSerial, Message.Request})) {
        case TRepeatFilter::rvNew:
            break;
        case TRepeatFilter::rvHandled:
            qCDebug(lcTethering).noquote() << "resource" << number->Sequence << "from" << SafeRemoteText(fManagerIdentifier, 200)
                                           << "was handed over already; acknowledged again";
            SendAck(Message.Request, true, false);
            return;
        case TRepeatFilter::rvPending:
            // Answered with its first copy's outcome.
            return;
        }
    }
    TResourceValue value;
    if (Message.Text) {
        value = TResourceValue(*Message.Text);
    } else {
        const QByteArray& data = *Message.Bytes;
        value = TResourceValue(std::make_unique<TMemoryStream>(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()))));
    }
    auto resource = std::make_shared<TRemoteResource>(*remote, Message.Hint, std::move(value));
    if (fProvenKey)
        resource->SetProvenSender(QString::fromLatin1(fProvenKey->toHex()));
    if (++fUnacknowledged >= MaxUnacknowledged && !fPausedByCount) {
        fPausedByCount = true;
        fLink->SetReadingPaused(true);
    }
    fHost.ResourceArrived(*this, Message.Request, Message.To, std::move(resource), number);
}

void TTetheringSession::SendAck(quint64 Request, bool Delivered, bool Counted, const QString& Reason) {
    if (fEnded)
        return;
    // Reading goes on once half of them are answered, so that the next ones come as a batch.
    if (Counted && --fUnacknowledged <= MaxUnacknowledged / 2 && fPausedByCount) {
        fPausedByCount = false;
        fLink->SetReadingPaused(fHeldByManager);
    }
    TResourceAck ack{Request, Delivered, std::nullopt};
    if (!Delivered)
        ack.Reason = Reason.isEmpty() ? QStringLiteral("not handled") : Reason;
    Answer(ack);
}

void TTetheringSession::On(const TResourceAck& Message) {
    const auto it = fSends.find(Message.Request);
    if (it == fSends.end())
        return;
    const TCompletionPtr done = it->second.Done;
    fSends.erase(it);
    // Answers come in order: the deadlines of answered requests need not wait to expire.
    while (!fDeadlines.empty() && !fSends.contains(fDeadlines.front().second) &&
           !fConnects.contains(fDeadlines.front().second))
        fDeadlines.pop_front();
    // The receiver's reason is its own words, for people ("the drawing is full", say): passed on as
    // they are.
    done->Finish(Message.Ok ? ocOk : ocRefused,
                 Message.Ok ? QString() : Message.Reason.value_or(QStringLiteral("no reason given")));
}
