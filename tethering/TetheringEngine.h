#pragma once

#include "tethering/TetheringClock.h"
#include "tethering/TetheringCore.h"
#include "tethering/TetheringDiscovery.h"
#include "tethering/TetheringGuesses.h"
#include "tethering/TetheringPairing.h"
#include "tethering/TetheringSession.h"

#include <QObject>
#include <QTcpServer>

#include <map>
#include <set>
#include <memory>

// The settings the network thread works with, copied from the manager when it starts.
struct TTetheringEngineSettings {
    QHostAddress ListenAddress = QHostAddress::Any;
    quint16 TcpPort = 0;
    quint16 DiscoveryPort = 52317;
    bool Discoverable = true;
    TTetheringTimeouts Timeouts;
    TTetheringBudgets Budgets;
    // The desktop's access-code guesses, shared with its drawing page; the engine makes its own when
    // none is given.
    std::shared_ptr<TGuessBudget> Guesses{};
};

// What a manager does on the network, on its network thread: the TCP server, discovery, and a registry
// of sessions, one per connection. The manager and its profiles reach it through posted calls (the
// engine handle); it tells them what happened through the manager's state and events.
class TTetheringEngine : public QObject, public TTetheringSessionHost {
    Q_OBJECT
public:
    TTetheringEngine(std::shared_ptr<TTetheringCore> Core, TTetheringEngineSettings Settings,
                     TTetheringClock& Clock = TSystemClock::Instance());
    ~TTetheringEngine() override;

    void Start();
    // Says goodbye to every peer, closes every socket and fails every pending operation.
    void Stop(const QString& Reason);

    void Discover(const TTetheringDiscoveryOptions& Options, TCompletionPtr Done);
    void Pair(const TTetheringManagerInfo& Manager, const QString& Password, TCompletionPtr Done);
    void Unpair(const QString& ManagerIdentifier, TCompletionPtr Done);
    // Ends the connection to one manager (with a Goodbye), as a lost connection ends: its pairing goes,
    // sends waiting on it fail and keep their numbers for a repeat.
    void DropConnection(const QString& ManagerIdentifier, TCompletionPtr Done);
    void ConnectProfile(const QString& LocalProfile, const TTetheringProfileInfo& Remote, TCompletionPtr Done);
    // Value is a QString for a string resource, a QByteArray for a stream.
    void Send(const QString& LocalProfile, const TTetheringProfileInfo& Remote, const QString& Hint,
              const QCborValue& Value, TCompletionPtr Done);
    // Counted: the answer to a resource handed over on that connection (not to a repeat).
    void SendAck(quint64 Serial, quint64 Request, bool Delivered, bool Counted, const QString& Reason = {});

    // A resource handed over by ResourceArrived was handled (or dropped): its bytes are free again.
    void ResourceHandled(qint64 Bytes);

private:
    void serverNewConnection();
    // Makes room in the unpaired-connection budgets for a new connection from Address: when its
    // address group is at its share, or the pool is full, the unpaired connection that made no pairing
    // progress for longest is closed (see TetheringAddresses::GivesWay).
    void MakeUnpairedRoom(const QHostAddress& Address);
    void SetReadingHeld(bool Held);
    TTetheringSession& AddSession(std::unique_ptr<TTetheringLink> Link, bool Outgoing, const QHostAddress& Address,
                                  quint16 Port);
    // The open session of a manager that has said Hello.
    TTetheringSession* SessionByManager(const QString& ManagerIdentifier) const;

    // What sessions need and tell: for them alone.
    TTetheringClock& Clock() override { return fClock; }
    const TTetheringTimeouts& Timeouts() const override { return fSettings.Timeouts; }
    const TTetheringBudgets& Budgets() const override { return fSettings.Budgets; }
    const QString& ManagerIdentifier() const override;
    QString ManagerText() const override;
    QString Password() const override;
    QList<TTetheringProfileInfo> VisibleProfiles() const override;
    QString RefuseConnect(const QString& LocalProfile, const TTetheringProfileInfo& Remote) override;
    bool ManagerConnected(const QString& ManagerIdentifier, const TTetheringSession* Except) const override;
    TGuessBudget& Guesses() override { return *fGuesses; }
    TSendSequencer& Sequencer() override;
    TRepeatFilter& Repeats() override;
    void Paired(const TTetheringManagerInfo& Manager, const TetheringProtocol::TProfiles& Profiles) override;
    void ProfilesListed(const TetheringProtocol::TProfiles& Profiles) override;
    void Unpaired(const TTetheringManagerInfo& Manager, bool ByPeer) override;
    void PairedPeerLost(const TTetheringManagerInfo& Manager) override;
    void PairFinished(const TTetheringManagerInfo& Manager, bool Succeeded, const QString& Reason) override;
    void PasswordRequested(const TTetheringManagerInfo& Manager) override;
    void ConnectedBack(const QString& LocalProfile, const TTetheringProfileInfo& Remote) override;
    void ResourceArrived(TTetheringSession& Session, quint64 Request, const QString& LocalProfile,
                         std::shared_ptr<TRemoteResource> Resource,
                         std::optional<TRepeatFilter::TNumber> Number) override;
    void SessionEnded(TTetheringSession& Session) override;

    std::shared_ptr<TTetheringCore> fCore;
    TTetheringEngineSettings fSettings;
    TTetheringClock& fClock;
    QTcpServer* fServer = nullptr;
    std::unique_ptr<TTetheringDiscovery> fDiscovery;
    quint64 fNextSerial = 1;
    bool fStopping = false;
    std::map<quint64, std::unique_ptr<TTetheringSession>> fSessions;
    std::set<quint64> fIncoming; // serials of the sessions that others opened
    std::shared_ptr<TGuessBudget> fGuesses;
    qint64 fUnhandledBytes = 0;  // of resources handed over and not yet handled, across all sessions
    bool fReadingHeld = false;   // every session held for the budget of unhandled resources
};
