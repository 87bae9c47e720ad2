#pragma once

#include "tethering/TetheringClock.h"
#include "tethering/TetheringMessages.h"

#include <QHash>
#include <QSet>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QObject>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <vector>

// Discovery over UDP, on the network thread: answering probes on the discovery port, within the
// budgets the protocol sets, and searching for other managers.
class TTetheringDiscovery : public QObject {
    Q_OBJECT
public:
    // What the answers say about us, asked afresh for each probe.
    struct TSelf {
        std::function<QString()> ManagerIdentifier;
        std::function<QString()> ManagerText;
        std::function<QString()> DisplayName;
        std::function<QList<TTetheringProfileInfo>()> VisibleProfiles;
        std::function<quint16()> TcpPort; // 0: not listening, so no answer
    };
    struct TFound {
        QString Error; // the search could not start
        QList<TTetheringManagerInfo> Managers;
        QList<TTetheringProfileInfo> Profiles;
    };

    TTetheringDiscovery(TSelf Self, TTetheringClock& Clock, const QHostAddress& ListenAddress, quint16 DiscoveryPort,
                        QObject* Parent = nullptr);
    // What one search collects at most (ManagersPerDiscovery, ProfilesPerDiscovery).
    void SetBudgets(const TTetheringBudgets& Budgets) { fBudgets = Budgets; }
    ~TTetheringDiscovery() override;

    // Binds the discovery port and answers probes on it. False when the port cannot be bound.
    bool Listen();
    quint16 ListeningPort() const;

    // Probes for Options.TimeoutMs; Finished gets what answered, in order of first answer.
    void Search(const TTetheringDiscoveryOptions& Options, std::function<void(const TFound&)> Finished);
    // Ends every search in progress with Reason as its error.
    void StopSearches(const QString& Reason);

    // Answers per source address in a second, sources answered in a second, and later answers in all.
    static constexpr int ProbesPerSourcePerSecond = 8;
    static constexpr int SourcesPerSecond = 256;
    static constexpr int RepeatedProbesPerSecond = 64;

private:
    struct TSearch;

    void socketReadyRead();
    void Answer(const QNetworkDatagram& Datagram);
    bool ProbeAllowed(const QHostAddress& Source);
    void SendProbes(TSearch& Search);
    void searchReadyRead(TSearch* Search);
    void Finish(TSearch* Search);

    TSelf fSelf;
    TTetheringClock& fClock;
    TTetheringBudgets fBudgets;
    const QHostAddress fListenAddress;
    const quint16 fDiscoveryPort;
    QUdpSocket* fSocket = nullptr;
    std::vector<std::unique_ptr<TSearch>> fSearches;
    // The one-second window of the probe budgets.
    qint64 fWindowEndMs = 0;
    int fRepeatedInWindow = 0;
    QHash<QString, int> fProbesBySource;
};
