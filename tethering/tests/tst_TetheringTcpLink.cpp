// The TCP link's timers on a clock the test moves, over a real loopback connection: a silent peer is
// closed at the dead-peer time and not a moment before, anything it sends starts that time again, and
// a link with nothing to say pings at the keep-alive interval.
#include "tethering/TetheringLink.h"
#include "tethering/TetheringMessages.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace TetheringProtocol;

namespace {

constexpr int KeepAliveMs = 1000;
constexpr int DeadPeerMs = 5000;

// A link on one end of a loopback connection; the test plays the peer on the other end.
struct TLinkFixture {
    TLinkFixture() {
        QVERIFY(Server.listen(QHostAddress::LocalHost, 0));
        Peer.connectToHost(QHostAddress::LocalHost, Server.serverPort());
        QVERIFY(Server.waitForNewConnection(5000));
        Link = std::make_unique<TTetheringTcpLink>(Server.nextPendingConnection(), Clock, KeepAliveMs, DeadPeerMs);
        Link->OnMessage = [this](const QCborMap& Map) { Received.append(Map); };
        Link->OnClosed = [this](const QString& Reason) { ClosedBecause = Reason; };
        QVERIFY(Peer.waitForConnected(5000));
    }

    // What the peer has read so far, as message types.
    QList<TMessageType> PeerReads() {
        Decoder.Append(Peer.readAll());
        QCborMap map;
        QString error;
        while (Decoder.Next(map, error) == TFrameDecoder::frMessage)
            PeerTypes.append(static_cast<TMessageType>(map.value(u"t"_s).toInteger()));
        return PeerTypes;
    }

    TManualClock Clock;
    QTcpServer Server;
    QTcpSocket Peer;
    std::unique_ptr<TTetheringTcpLink> Link;
    QList<QCborMap> Received;
    std::optional<QString> ClosedBecause;
    TFrameDecoder Decoder;
    QList<TMessageType> PeerTypes;
};

} // namespace

class TestTetheringTcpLink : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void silentPeerIsClosedAtTheDeadPeerTime() {
        TLinkFixture f;
        f.Clock.Advance(DeadPeerMs - 1);
        QVERIFY(!f.ClosedBecause);
        f.Clock.Advance(1);
        QVERIFY(f.ClosedBecause);
        QVERIFY(f.ClosedBecause->contains(u"no data from the peer"_s));
        // It says why before it goes.
        QTRY_VERIFY(f.PeerReads().contains(mtGoodbye));
    }

    void whatThePeerSendsStartsTheTimeAgain() {
        TLinkFixture f;
        f.Clock.Advance(DeadPeerMs - 1);
        f.Peer.write(EncodeFrame(TPing{}));
        QTRY_COMPARE(f.Received.size(), 1);
        f.Clock.Advance(DeadPeerMs - 1);
        QVERIFY(!f.ClosedBecause);
        f.Clock.Advance(1);
        QVERIFY(f.ClosedBecause);
    }

    // A link that has sent nothing for a keep-alive interval pings; one that has sent something does not.
    void pingsOnlyWhenQuiet() {
        TLinkFixture f;
        f.Clock.Advance(KeepAliveMs);
        QTRY_COMPARE(f.PeerReads(), QList<TMessageType>{mtPing});
        f.Link->Send(EncodeFrame(TUnpair{}), false);
        f.Clock.Advance(KeepAliveMs);
        f.Clock.Advance(KeepAliveMs);
        QTRY_COMPARE(f.PeerReads(), (QList<TMessageType>{mtPing, mtUnpair, mtPing}));
    }

    // While the owner holds reading back, the peer's silence cannot be told: no dead-peer close.
    void pausedReadingIsNoSilence() {
        TLinkFixture f;
        f.Link->SetReadingPaused(true);
        f.Clock.Advance(3 * DeadPeerMs);
        QVERIFY(!f.ClosedBecause);
        f.Link->SetReadingPaused(false);
        f.Clock.Advance(DeadPeerMs);
        QVERIFY(f.ClosedBecause);
    }
};

QTEST_GUILESS_MAIN(TestTetheringTcpLink)
#include "tst_TetheringTcpLink.moc"
