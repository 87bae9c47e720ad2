#pragma once

#include "tethering/TetheringLink.h"
#include "tethering/TetheringPairing.h"
#include "tethering/TetheringShared.h"

#include <QHash>
#include <QNetworkDatagram>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <QUdpSocket>

#include <memory>

// The settings the network thread works with, copied from the manager when it starts.
struct TTetheringEngineSettings {
    QHostAddress ListenAddress = QHostAddress::Any;
    quint16 TcpPort = 0;
    quint16 DiscoveryPort = 52317;
    bool Discoverable = true;
    TTetheringTimeouts Timeouts;
};

// Everything a manager does on the network, on its network thread: the TCP server, the discovery
// socket, one link per remote manager with its pairing and profile connections, and the discoveries
// in progress. Every method runs on the network thread; the manager reaches it through posted calls.
class TTetheringEngine : public QObject {
    Q_OBJECT
public:
    TTetheringEngine(std::shared_ptr<TTetheringShared> Shared, TTetheringEngineSettings Settings);
    ~TTetheringEngine() override;

    void Start();
    // Says goodbye to every peer, closes every socket and fails every pending operation.
    void Stop(const QString& Reason);

    void Discover(const TTetheringDiscoveryOptions& Options, TCompletionPtr Done);
    void Pair(const TTetheringManagerInfo& Manager, const QString& Password, TCompletionPtr Done);
    void Unpair(const QString& ManagerIdentifier, TCompletionPtr Done);
    void ConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote, TCompletionPtr Done);
    // Value is a QString for a string resource, a QByteArray for a stream.
    void Send(const QString& LocalProfile, const TTetheringProfileInfo& Remote, const QString& Hint,
              const QCborValue& Value, TCompletionPtr Done);
    // Counted: the answer to a resource handed over on that connection (not to a repeat).
    void SendAck(quint64 Serial, quint64 Request, bool Delivered, bool Counted);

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
        TCompletionPtr Done;
    };

    struct TPeer {
        quint64 Serial = 0;
        TTetheringLink* Link = nullptr;
        bool Outgoing = false;
        bool HelloReceived = false;
        QString ManagerIdentifier;
        QString ManagerText;
        QHostAddress Address;
        quint16 Port = 0;
        TPairState State = psUnpaired;
        QByteArray ActiveNonce;
        QByteArray PassiveNonce;
        QString Password;                          // active: what our user gave for this pairing
        QList<TTetheringProfileInfo> OfferedProfiles; // passive: announced in the PairRequest
        QList<TTetheringProfileInfo> Profiles;     // the peer's profiles once paired
        QSet<TProfilePair> Inbound;                // remote profile -> our profile
        QSet<TProfilePair> Outbound;               // our profile -> remote profile
        TCompletionPtr PairDone;
        bool PairWhenReady = false;
        QList<TCompletionPtr> UnpairDone;
        quint64 NextRequest = 1;
        QHash<quint64, TPendingConnect> Connects;
        QHash<quint64, TPendingSend> Sends;
        int Unacknowledged = 0; // resources received on this connection whose ack has not gone out

        TTetheringManagerInfo Info() const { return {ManagerIdentifier, ManagerText, Address, Port}; }
    };

    struct TDiscoveryRun {
        quint64 ProbeIdentifier = 0;
        QUdpSocket* Socket = nullptr;
        QByteArray Probe;
        QList<QPair<QHostAddress, quint16>> Destinations;
        QList<TTetheringManagerInfo> Managers;
        QList<TTetheringProfileInfo> Profiles;
        TCompletionPtr Done;
    };

    // Links
    void serverNewConnection();
    TPeer& AddPeer(TTetheringLink* Link, bool Outgoing);
    TPeer* PeerBySerial(quint64 Serial);
    TPeer* PeerByManager(const QString& ManagerIdentifier);
    void linkMessage(quint64 Serial, const QCborMap& Message);
    void linkClosed(quint64 Serial, const QString& Reason);
    void SendHello(TPeer& Peer);
    // Ends a peer's connection because of what it sent.
    void Violation(TPeer& Peer, const QString& Reason);

    // Messages
    void OnHello(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnPairRequest(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnPairChallenge(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnPairResponse(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnPairResult(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnUnpair(TPeer& Peer);
    void OnProfilesList(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnConnectProfile(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnConnectResult(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);
    void OnResource(TPeer& Peer, TetheringProtocol::TMessageReader& Reader, const QCborMap& Message);
    void OnResourceAck(TPeer& Peer, TetheringProtocol::TMessageReader& Reader);

    // Pairing
    void SendPairRequest(TPeer& Peer);
    void BecomePaired(TPeer& Peer, const QList<TTetheringProfileInfo>& Profiles);
    // A connection takes the unpaired frame limit once everything the peer sent while paired has come:
    // when the peer says so itself (Unpair, PairRequest) or answers our unpair or new PairRequest. Our
    // own unpair does not lower it at once, as a large frame may be on its way.
    void PeerSeesUsUnpaired(TPeer& Peer);
    // Forgets the pairing, its profiles and its profile connections; pending requests on it fail.
    void DropPairing(TPeer& Peer, bool RaiseUnPair);
    void FinishPair(TPeer& Peer, bool Succeeded, const QString& Reason);
    const TTetheringProfileInfo* PeerProfile(const TPeer& Peer, const QString& ProfileIdentifier) const;
    void StartRequestTimer(quint64 Serial, quint64 Request);
    // Fails the sends still waiting on Peer; the receiver may have handled them, so each keeps its number
    // for a repeat.
    void FailSends(TPeer& Peer, TOpCode Code, const QString& Reason);
    // How long a send without an answer may still be sent again as a repeat.
    int RepeatWindowMs() const;

    // Discovery
    void discoveryReadyRead();
    void AnswerProbe(const QNetworkDatagram& Datagram);
    bool ProbeAllowed(const QHostAddress& Source);
    void runReadyRead(TDiscoveryRun* Run);
    void SendProbes(TDiscoveryRun* Run);
    void FinishDiscovery(TDiscoveryRun* Run);

    std::shared_ptr<TTetheringShared> fShared;
    TTetheringEngineSettings fSettings;
    QTcpServer* fServer = nullptr;
    QUdpSocket* fDiscoverySocket = nullptr;
    quint64 fNextSerial = 1;
    bool fStopping = false;
    std::map<quint64, TPeer> fPeers;
    QList<TDiscoveryRun*> fRuns;
    TPairRateLimiter fPairLimiter;
    // Probe rate limits over one-second windows: answers per source address, sources answered, and
    // repeated answers in all.
    QDeadlineTimer fProbeWindow;
    int fRepeatedProbesInWindow = 0;
    QHash<QString, int> fProbesBySource;
};
