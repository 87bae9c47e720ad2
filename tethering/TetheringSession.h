#pragma once

#include "tethering/TetheringClock.h"
#include "tethering/TetheringCompletion.h"
#include "tethering/TetheringGuesses.h"
#include "tethering/TetheringLink.h"
#include "tethering/TetheringMessages.h"
#include "tethering/TetheringPairing.h"
#include "tethering/TetheringResend.h"

#include <QCborValue>
#include <QHostAddress>
#include <QSet>

#include <deque>
#include <map>
#include <memory>
#include <optional>

class TTetheringSession;

// What a session needs from the manager it speaks for, and what it tells it. The engine provides it
// on the network thread; tests provide their own.
class TTetheringSessionHost {
public:
    virtual ~TTetheringSessionHost() = default;

    virtual TTetheringClock& Clock() = 0;
    virtual const TTetheringTimeouts& Timeouts() const = 0;
    virtual const TTetheringBudgets& Budgets() const = 0;
    virtual const QString& ManagerIdentifier() const = 0;
    virtual QString ManagerText() const = 0;
    virtual QString Password() const = 0;
    virtual QList<TTetheringProfileInfo> VisibleProfiles() const = 0;
    // Why our profile LocalProfile does not take a connection from the peer's profile Remote, empty
    // when it does: no such profile is enabled here, or its application refused (a reason for people).
    virtual QString RefuseConnect(const QString& LocalProfile, const TTetheringProfileInfo& Remote) = 0;
    // Whether a session other than Except already speaks for that manager.
    virtual bool ManagerConnected(const QString& ManagerIdentifier, const TTetheringSession* Except) const = 0;
    // The desktop's access-code guesses, shared with whatever else checks the code.
    virtual TGuessBudget& Guesses() = 0;
    virtual TSendSequencer& Sequencer() = 0;
    virtual TRepeatFilter& Repeats() = 0;

    // The peer is paired, with these profiles; or it listed its profiles again.
    virtual void Paired(const TTetheringManagerInfo& Manager, const TetheringProtocol::TProfiles& Profiles) = 0;
    virtual void ProfilesListed(const TetheringProtocol::TProfiles& Profiles) = 0;
    // The pairing ended; ByPeer when the peer ended it (Unpair, or pairing again), which is an unpair
    // event for the user.
    virtual void Unpaired(const TTetheringManagerInfo& Manager, bool ByPeer) = 0;
    // The connection of a paired peer ended without an unpair.
    virtual void PairedPeerLost(const TTetheringManagerInfo& Manager) = 0;
    // An attempt to pair that we started has its outcome.
    virtual void PairFinished(const TTetheringManagerInfo& Manager, bool Succeeded, const QString& Reason) = 0;
    virtual void PasswordRequested(const TTetheringManagerInfo& Manager) = 0;
    // Our profile connected back to the peer's, which had connected to it.
    virtual void ConnectedBack(const QString& LocalProfile, const TTetheringProfileInfo& Remote) = 0;
    // Hand a resource to its profile; the session's SendAck answers it once its handler has run.
    virtual void ResourceArrived(TTetheringSession& Session, quint64 Request, const QString& LocalProfile,
                                 std::shared_ptr<TRemoteResource> Resource,
                                 std::optional<TRepeatFilter::TNumber> Number) = 0;
    // The connection has ended and the session can go, once the current call has returned.
    virtual void SessionEnded(TTetheringSession& Session) = 0;
};

// One connection to another manager: its handshake, its pairing, its profile connections and the
// requests and resources that go over it. Lives on the network thread, owned by the engine.
//
// Pairing is one state machine, changed in one place (SetPairState), which also owns the pairing
// timer and reports every outcome:
//
//   active:  Unpaired -> Requested -> (Shared -> Responded ->) Paired
//                 PairRequest, [PakeChallenge -> PakeShare, PakeProof -> PakeConfirm], PairResult
//   passive: Unpaired -> (Challenged -> Proved ->) Paired
//                 PairRequest -> [PakeChallenge, PakeShare -> PakeProof, PakeConfirm ->] PairResult
//   either:  Paired -> Unpaired                                    Unpair, a new PairRequest, or the end
//
// With a password, the passive end proves first, so an active end that meets a manager without the
// password gives it nothing to test a guess against (it unpairs instead of confirming). Once the
// proofs hold, each end seals all it sends for as long as the connection lasts: the active end from
// the message after PakeConfirm, the passive end from its PairResult; each takes only sealed
// messages from the peer from then on.
class TTetheringSession {
public:
    // Outgoing sessions connect first (the caller calls ConnectTo on the link) and say Hello once the
    // link is up; incoming ones say it at once.
    TTetheringSession(TTetheringSessionHost& Host, quint64 Serial, std::unique_ptr<TTetheringLink> Link,
                      bool Outgoing, const QHostAddress& Address, quint16 Port = 0);
    ~TTetheringSession();
    TTetheringSession(const TTetheringSession&) = delete;
    TTetheringSession& operator=(const TTetheringSession&) = delete;

    quint64 Serial() const { return fSerial; }
    bool IsOpen() const { return !fEnded; }
    bool HelloReceived() const { return fHelloReceived; }
    const QString& ManagerIdentifier() const { return fManagerIdentifier; }
    TTetheringManagerInfo Info() const { return {fManagerIdentifier, fManagerText, fAddress, fPort}; }
    TPairState PairState() const { return fPairState; }
    bool IsPaired() const { return fPairState == psPaired; }
    bool PairInProgress() const { return fPairDone != nullptr; }
    // When the connection last moved towards a pairing: its start, its Hello, or a step of the
    // exchange. Pings and other keep-alives are not progress.
    qint64 ProgressMs() const { return fProgressMs; }
    const TTetheringProfileInfo* PeerProfile(const QString& ProfileIdentifier) const;

    // ---------------------------------------------------------------- what our user asks
    // Names the manager we expect at the other end, before its Hello arrives.
    void Expect(const TTetheringManagerInfo& Manager);
    void Pair(const QString& Password, TCompletionPtr Done);
    void Unpair(TCompletionPtr Done);
    void ConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote, TCompletionPtr Done);
    // Value is a QString for a string resource, a QByteArray for a stream.
    void Send(const QString& LocalProfile, const TTetheringProfileInfo& Remote, const QString& Hint,
              const QCborValue& Value, TCompletionPtr Done);
    // The answer to a resource; Counted when it was handed over on this connection (not a repeat).
    // A refusal goes with its Reason.
    void SendAck(quint64 Request, bool Delivered, bool Counted, const QString& Reason = {});
    // Ends the connection, telling the peer why (Goodbye).
    void Close(const QString& Reason);
    // While held, the connection is not read, as when too many of its own resources wait for their
    // acknowledgement: the manager holds every connection while the resources waiting in all of them
    // are over its budget.
    void HoldReading(bool Held);

    // Resources of one connection handled at a time: at this many without their acknowledgement, the
    // connection is not read until half of them are answered.
    static constexpr int MaxUnacknowledged = 64;

private:
    using TProfilePair = QPair<QString, QString>; // (sender's profile, receiver's profile)

    struct TPendingSend {
        TCompletionPtr Done;
        quint64 Sequence = 0;
        TSendSequencer::TSend Send;
    };
    struct TPendingConnect {
        QString LocalProfile;
        TTetheringProfileInfo Remote;
        bool ConnectBack = false;
        TCompletionPtr Done; // none for a connect-back
    };
    // How a pairing ended, when it ends.
    struct TPairOutcome {
        TTetheringPairError Error = peNone;
        QString Reason;
        bool ByPeer = false; // the peer ended a pairing: an unpair event
    };

    void linkConnected();
    void linkMessage(const QCborMap& Map);
    void linkClosed(const QString& Reason);

    void Send(const TetheringProtocol::TMessage& Message);
    void Answer(const TetheringProtocol::TMessage& Message);
    // Ends the connection because of what the peer sent.
    void Violation(const QString& Reason);

    void On(const TetheringProtocol::THello& Message);
    void On(const TetheringProtocol::TPairRequest& Message);
    void On(const TetheringProtocol::TPairChallenge& Message);
    void On(const TetheringProtocol::TPairResponse& Message);
    void On(const TetheringProtocol::TPairResult& Message);
    void On(const TetheringProtocol::TUnpair& Message);
    void On(const TetheringProtocol::TUnpairDone& Message);
    void On(const TetheringProtocol::TProfilesRequest& Message);
    void On(const TetheringProtocol::TProfilesList& Message);
    void On(const TetheringProtocol::TConnectProfile& Message);
    void On(const TetheringProtocol::TConnectResult& Message);
    void On(const TetheringProtocol::TResource& Message);
    void On(const TetheringProtocol::TResourceAck& Message);
    void On(const TetheringProtocol::TPing& Message);
    void On(const TetheringProtocol::TGoodbye& Message);
    void On(const TetheringProtocol::TError& Message);
    void On(const TetheringProtocol::TPakeChallenge& Message);
    void On(const TetheringProtocol::TPakeShare& Message);
    void On(const TetheringProtocol::TPakeProof& Message);
    void On(const TetheringProtocol::TPakeConfirm& Message);
    void On(const TetheringProtocol::TSealed& Message);
    void Dispatch(const TetheringProtocol::TMessage& Message);

    // The one place the pairing state changes. Entering Paired takes fProfiles as the peer's profiles;
    // leaving it drops the pairing (profile connections, profiles, pending requests); entering
    // Unpaired ends an attempt of ours with Outcome; waiting states run the pairing timer.
    void SetPairState(TPairState Next, const TPairOutcome& Outcome);
    void SetPairState(TPairState Next) { SetPairState(Next, TPairOutcome{}); }
    void SendPairRequest();
    // Our proof that the numbers we send are ours, for the peer's Hello nonce (version 2 peers).
    void ProveSender(std::optional<QByteArray>& Key, std::optional<QByteArray>& Proof) const;
    // Takes the peer's proof for its numbers, if it gave a valid one; otherwise they belong to this
    // connection alone.
    void TakeSenderProof(const std::optional<QByteArray>& Key, const std::optional<QByteArray>& Proof);
    // The repeat memory's sender for a peer that proved no key: this connection alone.
    QString PerConnectionSender() const;
    // A passive exchange that ends without the right confirmation; Answer tells the peer why.
    void RefusePairing(TetheringProtocol::TPairRefusal Code, const QString& Reason);
    // A connection takes the unpaired frame limit once everything the peer sent while paired has come:
    // when the peer says so itself (Unpair, PairRequest) or answers our unpair or new PairRequest. Our
    // own unpair does not lower it at once, as a large frame may be on its way.
    void PeerSeesUsUnpaired();
    void pairTimeout();
    // Whether a pairing message out of place is what is left of an exchange this end gave up on.
    bool LateForAbandonedPairing() const;
    // A connection that others opened and that is not paired runs against the pairing deadline.
    void StartPairDeadline();
    void pairDeadline();

    // Requests (profile connections and resources) all get an answer within the request time; they are
    // numbered in the order sent and all wait as long, so their deadlines come in that order too.
    quint64 StartRequest();
    void requestTimeout();
    // Fails the sends still waiting; the receiver may have handled them, so each keeps its number for
    // a repeat.
    void FailSends(TOpCode Code, const QString& Reason);
    void FailConnects(const QString& Reason);
    int RepeatWindowMs() const { return 2 * fHost.Timeouts().RequestMs; }

    TTetheringSessionHost& fHost;
    const quint64 fSerial;
    const bool fOutgoing;
    std::unique_ptr<TTetheringLink> fLink;
    bool fEnded = false;
    bool fHelloReceived = false;
    QString fManagerIdentifier;
    QString fManagerText;
    QHostAddress fAddress;
    quint16 fPort = 0;
    std::unique_ptr<TTetheringTimer> fHelloTimer;
    std::unique_ptr<TTetheringTimer> fPairDeadline;
    qint64 fProgressMs = 0;
    quint64 fPeerPairingVersion = 1;
    QByteArray fHelloNonce;     // ours, which the peer's sender proof names
    QByteArray fPeerHelloNonce; // the peer's (version 2), which ours names
    // The key the peer proved it numbers its resources under, once it did (version 2).
    std::optional<QByteArray> fProvenKey;
    QString fRepeatSender;      // whose numbers the peer's resources carry: see TRepeatFilter::TNumber

    TPairState fPairState = psUnpaired;
    std::unique_ptr<TTetheringTimer> fPairTimer;
    QByteArray fActiveNonce;
    QByteArray fPassiveNonce;
    std::unique_ptr<TetheringPairing::TPakeParty> fPake;
    TetheringPairing::TPairingKeys fKeys;
    TetheringPairing::TFrameSeal fSealOut;
    TetheringPairing::TFrameSeal fSealIn;
    // Active: the last pairing was given up for want of an answer; the peer may still answer it.
    bool fGaveUpPairing = false;
    bool fChallengeOpen = false;           // passive: holds one of the address's challenges
    std::optional<QByteArray> fOfferedKey; // passive: the sender proof that came with the PairRequest
    std::optional<QByteArray> fOfferedProof;
    QString fPassword;                    // active: what our user gave for this pairing
    TetheringProtocol::TProfiles fOffered; // passive: announced in the PairRequest
    TetheringProtocol::TProfiles fProfiles; // the peer's profiles once paired
    TCompletionPtr fPairDone;
    bool fPairWhenReady = false;
    QList<TCompletionPtr> fUnpairDone;
    std::unique_ptr<TTetheringTimer> fUnpairTimer;

    QSet<TProfilePair> fInbound;  // remote profile -> our profile
    QSet<TProfilePair> fOutbound; // our profile -> remote profile
    quint64 fNextRequest = 1;
    std::map<quint64, TPendingConnect> fConnects;
    std::map<quint64, TPendingSend> fSends;
    std::deque<std::pair<qint64, quint64>> fDeadlines; // (due, request)
    std::unique_ptr<TTetheringTimer> fRequestTimer;
    int fUnacknowledged = 0; // resources received on this connection whose ack has not gone out
    bool fPausedByCount = false;  // MaxUnacknowledged reached, until half of them are answered
    bool fHeldByManager = false;  // HoldReading
};
