/*
 * Finds other managers by UDP and answers those that look for us. The answering side reads probes
 * from one shared socket, keeps the visible profiles that match the filters, and replies within
 * limits counted per one-second window. Each search has its own socket, destinations and two
 * timers: one repeats the probe, the other ends the search and hands over what was collected.
 * Searches run side by side in fSearches, and their handlers refer to them by plain pointer, so a
 * search must be disconnected before it is freed.
 */
#include "tethering/TetheringDiscovery.h"

#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QRandomGenerator>

using namespace TetheringProtocol;

namespace {

template <typename F>
void ForEachMulticastInterface(F&& Each) {
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::CanMulticast))
            Each(iface);
    }
}

} // namespace

// One search in progress, owned by fSearches until Finish or StopSearches takes it out. Its
// address stays the same when the vector grows, since the vector holds only pointers.
struct TTetheringDiscovery::TSearch {
    quint64 ProbeIdentifier = 0;
    std::unique_ptr<QUdpSocket> Socket;
    QByteArray Probe;
    QList<QPair<QHostAddress, quint16>> Destinations;
    TFound Found;
    QSet<QString> Known; // managers of Found
    qint64 Dropped = 0;  // answers past the budgets
    std::function<void(const TFound&)> Finished;
    std::unique_ptr<TTetheringTimer> Again;
    std::unique_ptr<TTetheringTimer> End;
};

TTetheringDiscovery::TTetheringDiscovery(TSelf Self, TTetheringClock& Clock, const QHostAddress& ListenAddress,
                                         quint16 DiscoveryPort, QObject* Parent)
    : QObject(Parent), fSelf(std::move(Self)), fClock(Clock), fListenAddress(ListenAddress),
      fDiscoveryPort(DiscoveryPort) {}

TTetheringDiscovery::~TTetheringDiscovery() {
    StopSearches(QStringLiteral("manager shut down"));
}

bool TTetheringDiscovery::Listen() {
    if (fSocket)
        return true;
    fSocket = new QUdpSocket(this);
    fSocket->setProxy(QNetworkProxy::NoProxy);
    const bool any = fListenAddress == QHostAddress::Any || fListenAddress == QHostAddress::AnyIPv4;
    // The dual-stack any-address is narrowed to IPv4, which is also what the searching sockets
    // bind.
    const QHostAddress bindAddress = any ? QHostAddress(QHostAddress::AnyIPv4) : fListenAddress;
    // Sharing the port lets several managers on one machine listen on it.
    if (!fSocket->bind(bindAddress, fDiscoveryPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        qCWarning(lcTethering) << "cannot bind discovery port" << fDiscoveryPort << fSocket->errorString();
        return false;
    }
    if (any) {
        // Only a socket on the any-address can take multicast; one bound to loopback never joins.
        ForEachMulticastInterface([this](const QNetworkInterface& Interface) {
            fSocket->joinMulticastGroup(QHostAddress(QLatin1StringView(MulticastGroup)), Interface);
        });
    }
    connect(fSocket, &QUdpSocket::readyRead, this, &TTetheringDiscovery::socketReadyRead);
    return true;
}

quint16 TTetheringDiscovery::ListeningPort() const {
    return fSocket ? fSocket->localPort() : 0;
}

// ---------------------------------------------------------------- answering

bool TTetheringDiscovery::ProbeAllowed(const QHostAddress& Source) {
    const qint64 now = fClock.NowMs();
    // The window is fixed and does not slide: the first probe at or after its end opens a new one
    // and clears the counts. A probe at 5000 may open a window to 6000; one at 5999 still counts
    // in it, one at 6000 starts afresh.
    if (now >= fWindowEndMs) {
        fWindowEndMs = now + 1000;
        fRepeatedInWindow = 0;
        fProbesBySource.clear();
    }
    const QString source = Source.toString();
    const auto it = fProbesBySource.find(source);
    if (it == fProbesBySource.end()) {
        // A source's first probe takes one of the source places and none of the shared repeats, so
        // sources that ask again and again cannot use up the room for new ones.
        if (fProbesBySource.size() >= SourcesPerSecond)
            return false;
        fProbesBySource.insert(source, 1);
        return true;
    }
    // Both limits must hold. A source that gets all its 8 answers uses 7 repeats, so nine such
    // sources use 63 of the 64 and leave one for everybody else in that window.
    if (*it >= ProbesPerSourcePerSecond || fRepeatedInWindow >= RepeatedProbesPerSecond)
        return false;
    ++*it;
    ++fRepeatedInWindow;
    return true;
}

void TTetheringDiscovery::socketReadyRead() {
    while (fSocket->hasPendingDatagrams()) {
        // One byte over the maximum is read, so that a datagram that is too long still shows it
        // after being cut, rather than passing for one of exactly the maximum size.
        const QNetworkDatagram datagram = fSocket->receiveDatagram(MaxProbeSize + 1);
        if (datagram.isValid())
            Answer(datagram);
    }
}

void TTetheringDiscovery::Answer(const QNetworkDatagram& Datagram) {
    const std::optional<TProbe> probe = DecodeProbe(Datagram.data());
    if (!probe)
        return;
    QList<TTetheringProfileInfo> matching;
    for (const TTetheringProfileInfo& profile : fSelf.VisibleProfiles()) {
        if (MatchesFilter(profile, probe->Groups, probe->Texts))
            matching.append(profile);
    }
    // The match is tested first, so a probe that gets no answer because no profile fits does not
    // use up the budget.
    if (matching.isEmpty() || !ProbeAllowed(Datagram.senderAddress()))
        return;
    TProbeReply reply;
    reply.ProbeIdentifier = probe->ProbeIdentifier;
    reply.ManagerIdentifier = fSelf.ManagerIdentifier();
    reply.ManagerText = fSelf.ManagerText();
    reply.Name = fSelf.DisplayName();
    reply.Port = fSelf.TcpPort();
    reply.Profiles = matching;
    const QByteArray answer = EncodeReply(reply, Datagram.data().size());
    // Nothing goes out when the reply could not be encoded or no TCP port is open, though the
    // probe has been counted by then.
    if (!answer.isEmpty() && reply.Port != 0)
        fSocket->writeDatagram(answer, Datagram.senderAddress(), Datagram.senderPort());
}

// ---------------------------------------------------------------- searching

void TTetheringDiscovery::Search(const TTetheringDiscoveryOptions& Options,
                                 std::function<void(const TFound&)> Finished) {
    auto search = std::make_unique<TSearch>();
    // Any 64-bit identifier is valid, but managers built before that was said drop probes from 2^63 up.
    search->ProbeIdentifier = QRandomGenerator::system()->generate64() >> 1;
    search->Probe = EncodeProbe(TProbe{search->ProbeIdentifier, Options.Groups, Options.Texts});
    if (search->Probe.isEmpty()) {
        // A search that cannot start calls Finished before Search returns and never enters
        // fSearches, so the caller must be ready for the result at once.
        Finished(TFound{QStringLiteral("filters too long for a probe"), {}, {}});
        return;
    }
    search->Socket = std::make_unique<QUdpSocket>();
    search->Socket->setProxy(QNetworkProxy::NoProxy);
    const bool loopbackOnly = fListenAddress.isLoopback();
    // A manager bound to loopback also searches from there. Broadcast and multicast are left out
    // for it below, so it probes the given targets alone.
    if (!search->Socket->bind(loopbackOnly ? fListenAddress : QHostAddress(QHostAddress::AnyIPv4), 0)) {
        Finished(TFound{search->Socket->errorString(), {}, {}});
        return;
    }
    search->Finished = std::move(Finished);
    // A target without a port gets our own discovery port, or the default one when ours is 0.
    const quint16 port = fDiscoveryPort != 0 ? fDiscoveryPort : DefaultDiscoveryPort;
    for (const auto& [address, targetPort] : Options.Targets)
        search->Destinations.append({address, targetPort != 0 ? targetPort : port});
    if (Options.UseBroadcast && !loopbackOnly) {
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            const auto flags = iface.flags();
            if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::CanBroadcast))
                continue;
            for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
                if (!entry.broadcast().isNull())
                    search->Destinations.append({entry.broadcast(), port});
            }
        }
    }
    if (Options.UseMulticast && !loopbackOnly)
        search->Destinations.append({QHostAddress(QLatin1StringView(MulticastGroup)), port});
    TSearch* raw = search.get();
    connect(raw->Socket.get(), &QUdpSocket::readyRead, this, [this, raw] { searchReadyRead(raw); });
    // A second probe covers a lost datagram.
    raw->Again = fClock.CreateTimer([this, raw] { SendProbes(*raw); });
    raw->End = fClock.CreateTimer([this, raw] { Finish(raw); });
    fSearches.push_back(std::move(search));
    SendProbes(*raw);
    // With a timeout of 3000 ms the second probe goes out at 1000, which leaves 2000 ms for its
    // answers.
    raw->Again->Start(Options.TimeoutMs / 3);
    raw->End->Start(Options.TimeoutMs);
}

void TTetheringDiscovery::SendProbes(TSearch& Search) {
    for (const auto& destination : std::as_const(Search.Destinations)) {
        const QHostAddress& address = destination.first;
        const quint16 port = destination.second;
        if (address.isMulticast()) {
            ForEachMulticastInterface([&](const QNetworkInterface& Interface) {
                // The outgoing interface is chosen anew for each datagram; otherwise the system
                // would send them all through a single one. A manager reachable by several
                // interfaces may thus be probed, and answer, more than once.
                Search.Socket->setMulticastInterface(Interface);
                Search.Socket->writeDatagram(Search.Probe, address, port);
            });
        } else {
            Search.Socket->writeDatagram(Search.Probe, address, port);
        }
    }
}

void TTetheringDiscovery::searchReadyRead(TSearch* Search) {
    const QString self = fSelf.ManagerIdentifier();
    while (Search->Socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = Search->Socket->receiveDatagram(65536);
        TFound& found = Search->Found;
        // Past the budgets, answers are read only to be dropped: a flood of them (each one a new manager
        // if it likes) costs the search nothing more, and the search still ends on its deadline.
        if (found.Managers.size() >= fBudgets.ManagersPerDiscovery ||
            found.Profiles.size() >= fBudgets.ProfilesPerDiscovery) {
            if (Search->Dropped++ == 0)
                qCInfo(lcTethering) << "search" << Search->ProbeIdentifier << "has" << found.Managers.size()
                                    << "managers and" << found.Profiles.size()
                                    << "profiles, its budget; later answers are dropped";
            continue;
        }
        const std::optional<TProbeReply> reply = DecodeReply(datagram.data());
        // The probe can reach our own listening socket too, so an answer with our own identifier
        // is dropped, as is one that carries another search's identifier.
        if (!reply || reply->ProbeIdentifier != Search->ProbeIdentifier || reply->ManagerIdentifier == self ||
            reply->ManagerIdentifier.size() > fBudgets.ManagerIdentifierLength)
            continue;
        // The repeated probe and several interfaces can draw several answers from one manager; the
        // first one counts.
        if (Search->Known.contains(reply->ManagerIdentifier))
            continue;
        Search->Known.insert(reply->ManagerIdentifier);
        found.Managers.append({reply->ManagerIdentifier, reply->ManagerText, PlainAddress(datagram.senderAddress()),
                               reply->Port, reply->Name});
        // Takes only what still fits: with a budget of 100 and 95 profiles collected, a reply with
        // 8 adds its first 5. The check at the top of the loop ensures that at least one fits.
        found.Profiles.append(
            reply->Profiles.first(std::min<qsizetype>(reply->Profiles.size(),
                                                       fBudgets.ProfilesPerDiscovery - found.Profiles.size())));
    }
}

void TTetheringDiscovery::Finish(TSearch* Search) {
    const auto it = std::find_if(fSearches.begin(), fSearches.end(),
                                 [Search](const std::unique_ptr<TSearch>& Each) { return Each.get() == Search; });
    if (it == fSearches.end())
        return;
    // Taken out of the list before Finished runs, so that a handler which starts or stops searches
    // does not meet this one again.
    std::unique_ptr<TSearch> done = std::move(*it);
    fSearches.erase(it);
    done->Socket->disconnect(this);
    // The socket may be the sender of a signal that is being delivered now.
    done->Socket.release()->deleteLater();
    // The result belongs to the search, which is freed on return, so the reference holds only
    // during the call.
    done->Finished(done->Found);
}

void TTetheringDiscovery::StopSearches(const QString& Reason) {
    // The list is emptied first, so a search started by a Finished handler goes into the new list
    // and not into the one being walked. What was collected so far is not handed over, only the
    // reason.
    for (std::unique_ptr<TSearch>& search : std::exchange(fSearches, {})) {
        search->Socket->disconnect(this);
        search->Socket.release()->deleteLater();
        search->Finished(TFound{Reason, {}, {}});
    }
}
