#pragma once

#include "tethering/TetheringGuesses.h"
#include "tethering/TetheringTypes.h"

#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>

struct TTetheringCore;
class TTetheringEngine;

// A tethering manager: this program's presence on the local network.
//
// Passive use (the desktop): create it with its settings and it listens; remote managers find it,
// pair with it and connect their profiles to its app profiles; it never searches, pairs or connects
// on its own. Active use (a companion): DiscoverManagers, PairManager, then Connect and send on an
// app profile, UnPairManager, and Shutdown or destruction.
//
// Starting: the manager starts listening when control first returns to the event loop of its thread
// after construction, so settings made right after `new` apply from the start. Any of WaitForListening,
// DiscoverManagers or PairManager starts it at once instead. Settings changed later apply to what
// follows (Password to the next pairing; ports, address, timeouts and Enabled restart the listeners).
//
// Threads: all network work runs on the manager's network thread. Events run on one of its event
// threads: OnUnPairManager and the active-end events are handed to the thread that owns the manager
// while the event thread waits, when SynchronizeEvents is true (the default), or run on the event
// thread itself when it is false. The blocking operations may be called from any thread but the
// network thread; they never need the owning thread's event loop.
class TTetheringManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Text READ Text WRITE SetText)
    Q_PROPERTY(QString AllowedAdapters READ AllowedAdapters WRITE SetAllowedAdapters)
    Q_PROPERTY(QString Password READ Password WRITE SetPassword)
    Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled)
    Q_PROPERTY(bool SynchronizeEvents READ SynchronizeEvents WRITE SetSynchronizeEvents)
public:
    explicit TTetheringManager(QObject* Parent = nullptr);
    ~TTetheringManager() override;

    // ---------------------------------------------------------------- settings
    QString Text() const;
    void SetText(const QString& Value);
    // Only "Network" is offered: the manager never opens any other transport.
    QString AllowedAdapters() const { return fAllowedAdapters; }
    void SetAllowedAdapters(const QString& Value);
    // Empty: a pairing request is accepted at once. Otherwise the remote side must prove it knows it.
    QString Password() const;
    void SetPassword(const QString& Value);
    // The name people know this manager by (a desktop's name), announced in discovery replies so that
    // searchers can show it before they connect. Empty: none is announced. Text stays the manager's text.
    QString DisplayName() const;
    void SetDisplayName(const QString& Value);
    bool Enabled() const { return fEnabled; }
    void SetEnabled(bool Value);
    bool SynchronizeEvents() const;
    void SetSynchronizeEvents(bool Value);

    // Network settings beyond the form's; the defaults are the protocol's.
    QHostAddress ListenAddress() const { return fListenAddress; }
    void SetListenAddress(const QHostAddress& Value);
    quint16 DiscoveryPort() const { return fDiscoveryPort; }
    void SetDiscoveryPort(quint16 Value); // 0: any free port
    quint16 TcpPort() const { return fTcpPort; }
    void SetTcpPort(quint16 Value); // 0: any free port (the default)
    // A manager that only searches (a companion) need not answer probes.
    bool Discoverable() const { return fDiscoverable; }
    void SetDiscoverable(bool Value);
    TTetheringTimeouts Timeouts() const { return fTimeouts; }
    void SetTimeouts(const TTetheringTimeouts& Value);
    // What others on the network may make this manager hold (see TTetheringBudgets); like the
    // timeouts, a change restarts the listeners.
    TTetheringBudgets Budgets() const { return fBudgets; }
    void SetBudgets(const TTetheringBudgets& Value);
    // The access-code guesses this manager counts (TGuessBudget), one budget for the whole desktop:
    // whatever else checks the same code (the drawing page) takes this one, or gives the manager its
    // own before it starts. Its delays follow the timeouts' PairRetryBaseMs and PairRetryMaxMs.
    std::shared_ptr<TGuessBudget> GuessBudget() const { return fGuesses; }
    void SetGuessBudget(std::shared_ptr<TGuessBudget> Value);

    // ---------------------------------------------------------------- state, from any thread
    QString Identifier() const;
    // The remote profiles of paired managers in discovery order, as a copy.
    TTetheringProfileInfoList RemoteProfiles() const;
    TTetheringManagerInfoList PairedManagers() const;
    // The ports actually bound, 0 while not listening.
    quint16 ListeningTcpPort() const;
    quint16 ListeningDiscoveryPort() const;
    // Starts now if not yet started and waits until the sockets are bound.
    bool WaitForListening(int TimeoutMs = 5000);
    // Bytes of received resources that wait for their handlers now, across all connections.
    qint64 UnhandledResourceBytes() const;

    // Raises this process's soft limit of open descriptors to its hard limit, so that the budgets of
    // unpaired connections, not the descriptors, are what a flood of connections meets. The manager
    // calls it as it starts; returns the soft limit now (-1 where there is none to raise).
    static qint64 RaiseDescriptorLimit();

    // ---------------------------------------------------------------- the active end (blocking)
    // Probes for Options.TimeoutMs and returns the managers that answered, in order of answer.
    TTetheringManagerInfoList DiscoverManagers(const TTetheringDiscoveryOptions& Options = {});
    // The profiles found by the last discovery.
    TTetheringProfileInfoList DiscoveredProfiles() const;
    // With a Password, a remote manager must prove that it knows it: one that pairs without asking for
    // it is refused (peUnproven) and unpaired again.
    TTetheringPairResult PairManager(const TTetheringManagerInfo& Manager, const QString& Password = {});
    bool UnPairManager(const TTetheringManagerInfo& Manager);
    // Ends the connection to one remote manager with a goodbye, as if it had been lost: the pairing goes
    // with it (no unpair event), and sends waiting on it fail but may be sent again as repeats. The
    // rest of the manager goes on. False when there was no connection to it.
    bool DropConnection(const TTetheringManagerInfo& Manager);
    // Says goodbye to every remote manager and stops listening, as SetEnabled(false).
    void Shutdown();

    // ---------------------------------------------------------------- events
    // Assign before the manager starts; each runs as the class comment says.
    TTetheringUnPairManagerEvent OnUnPairManager;
    TTetheringDiscoveryEvent OnEndManagersDiscovery;
    TTetheringProfilesEvent OnEndProfilesDiscovery;
    TTetheringPairEvent OnEndPairManager;
    // Raised when a remote manager asks for a password that PairManager was not given; that
    // pairing fails with "password required" and may be tried again with the password.
    TTetheringManagerEvent OnRequestManagerPassword;
    // A paired remote manager went away: it shut down, or its connection died.
    TTetheringManagerEvent OnRemoteManagerShutdown;

private:
    // A profile registers with the manager's core; nothing else of the manager's is its business.
    friend class TTetheringAppProfile;

    void EnsureStarted();
    void Restart();
    void StopEngine();
    static void FinishThread(QThread& Thread, QObject* Context);
    std::shared_ptr<TTetheringCore> Core() const { return fCore; }

    std::shared_ptr<TTetheringCore> fCore;
    TTetheringEngine* fEngine = nullptr; // lives on the network thread; set and cleared on this one
    QString fAllowedAdapters = QStringLiteral("Network");
    bool fEnabled = true;
    QHostAddress fListenAddress = QHostAddress::Any;
    quint16 fDiscoveryPort;
    quint16 fTcpPort = 0;
    bool fDiscoverable = true;
    TTetheringTimeouts fTimeouts;
    TTetheringBudgets fBudgets;
    std::shared_ptr<TGuessBudget> fGuesses;
    bool fStarted = false;
    QThread fNetworkThread;
    QThread fDispatchThread;
    QThread fConnectThread;
    mutable std::mutex fDiscoveredMutex;
    TTetheringProfileInfoList fDiscoveredProfiles;
};
