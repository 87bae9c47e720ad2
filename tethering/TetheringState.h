#pragma once

#include "tethering/TetheringResend.h"
#include "tethering/TetheringTypes.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

// Internal to the tethering library: what a manager knows and the network thread reads, behind one
// lock. Who we are, what we announce, whom we are paired with.

// A profile of this manager as the registry holds it. The profile sets the calls; they are made with
// the call lock read-held, and the profile takes it for writing as it leaves, so none outlives it.
struct TLocalProfile {
    TTetheringProfileInfo Info;
    bool Visible = true;
    bool Enabled = true;
    QObject* Owner = nullptr; // the profile itself: its thread runs the handlers
    std::function<bool()> Synchronize;
    std::function<void(const TRemoteResource&)> ResourceReceived;
    std::function<void(const TTetheringProfileInfo&)> AfterConnect;
    // Why the profile does not take a connection from the remote profile, empty when it does.
    std::function<QString(const TTetheringProfileInfo&)> AcceptConnect;
    std::function<void()> ManagerGone;
};

class TTetheringState {
public:
    TTetheringState();
    TTetheringState(const TTetheringState&) = delete;
    TTetheringState& operator=(const TTetheringState&) = delete;

    const QString& ManagerIdentifier() const { return fManagerIdentifier; }
    QString Text() const;
    void SetText(const QString& Value);
    QString Password() const;
    void SetPassword(const QString& Value);
    QString DisplayName() const;
    void SetDisplayName(const QString& Value);
    bool SynchronizeEvents() const;
    void SetSynchronizeEvents(bool Value);
    int RequestMs() const { return fRequestMs; }
    void SetRequestMs(int Value) { fRequestMs = Value; }
    // The ports bound now, 0 while not listening.
    quint16 TcpPort() const { return fTcpPort; }
    quint16 DiscoveryPort() const { return fDiscoveryPort; }
    void SetPorts(quint16 Tcp, quint16 Discovery) {
        fTcpPort = Tcp;
        fDiscoveryPort = Discovery;
    }

    // ---------------------------------------------------------------- this manager's profiles
    // Adds the profile, or replaces the one with the same owner in its place.
    void RegisterProfile(TLocalProfile Profile);
    void UnregisterProfile(QObject* Owner);
    QList<TLocalProfile> TakeProfiles();
    QList<TTetheringProfileInfo> VisibleProfiles() const;
    std::optional<TLocalProfile> LocalProfile(const QString& Identifier) const;
    QList<QObject*> ProfileOwners() const;

    // ---------------------------------------------------------------- paired managers
    // Remote profiles of paired managers, in discovery order; a listed profile moves to the end.
    TTetheringProfileInfoList RemoteProfiles() const;
    TTetheringManagerInfoList PairedManagers() const;
    void AppendRemoteProfiles(const QList<TTetheringProfileInfo>& Profiles);
    void AddPairedManager(const TTetheringManagerInfo& Info);
    void RemoveRemoteManager(const QString& ManagerIdentifier);

    // Numbers the resources this manager sends, across restarts of its network thread; used only there.
    TSendSequencer& Sequencer() { return fSequencer; }
    // The numbered resources received lately; outlives the network thread as the senders' numbers do.
    TRepeatFilter& Repeats() { return fRepeats; }

    // Bytes of received resources waiting to be handled, as the network thread last counted them.
    qint64 UnhandledResourceBytes() const { return fUnhandledResourceBytes; }
    void SetUnhandledResourceBytes(qint64 Value) { fUnhandledResourceBytes = Value; }

    // Read-held while a profile handler runs off the owning thread or a call to a profile is being
    // handed over, so the profile cannot go meanwhile; a profile takes it for writing as it goes.
    std::shared_mutex& CallLock() { return fCallLock; }

private:
    mutable std::mutex fMutex;
    const QString fManagerIdentifier;
    QString fText = QStringLiteral("TetheringManager");
    QString fPassword;
    QString fDisplayName;
    bool fSynchronizeEvents = true;
    QList<TLocalProfile> fProfiles;
    TTetheringProfileInfoList fRemoteProfiles;
    TTetheringManagerInfoList fPairedManagers;
    std::atomic<int> fRequestMs{10000};
    std::atomic<quint16> fTcpPort{0};
    std::atomic<quint16> fDiscoveryPort{0};
    std::atomic<qint64> fUnhandledResourceBytes{0};
    TSendSequencer fSequencer;
    TRepeatFilter fRepeats;
    std::shared_mutex fCallLock;
};
