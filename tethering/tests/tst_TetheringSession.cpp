// Sessions on virtual time: two sessions joined by a loopback link that carries every message through
// encode and decode, each with a host of its own, and a clock that moves only when a test says so. The
// pairing state machine, its timer, the handshake deadline, request deadlines and the order in which an
// ended pairing is reported, all without a socket or a wall clock.
#include "tethering/TetheringSession.h"

#include <QTest>

#include <deque>

using namespace Qt::StringLiterals;
using namespace TetheringProtocol;

namespace {

class TWire;

// One end of a connection that exists only in memory. Frames wait on the wire until it is pumped.
class TLoopLink final : public TTetheringLink {
public:
    TLoopLink(TWire& Wire, QString Address) : fWire(Wire), fAddress(std::move(Address)) {}
    void Send(const QByteArray& Frame, bool) override;
    void Close(const QString& Reason, TMessageType Farewell, bool Tell) override;
    void SetReadingPaused(bool Paused) override { ReadingPaused = Paused; }
    void SetMaxFrameSize(qsizetype Size) override { MaxFrame = Size; }
    QString PeerAddress() const override { return fAddress; }

    TLoopLink* Peer = nullptr;
    bool Closed = false;
    bool ReadingPaused = false;
    qsizetype MaxFrame = MaxFrameSize;
    QList<TMessageType> Received; // types, in order

private:
    TWire& fWire;
    QString fAddress;
};

class TWire {
public:
    struct TItem {
        TLoopLink* To;
        QByteArray Frame; // empty: the other end closed
    };
    std::deque<TItem> Items;

    // Hands To a message from a peer that the test plays by hand.
    void Inject(TLoopLink* To, const TMessage& Message) {
        Items.push_front({To, EncodeFrame(Message)});
        TItem item = Items.front();
        Items.pop_front();
        Deliver(item);
    }

    // Delivers until nothing is on its way.
    void Pump() {
        while (!Items.empty()) {
            const TItem item = Items.front();
            Items.pop_front();
            Deliver(item);
        }
    }

private:
    void Deliver(const TItem& item) {
        {
            if (item.To->Closed)
                return;
            if (item.Frame.isEmpty()) {
                item.To->Closed = true;
                item.To->OnClosed(u"connection closed by the peer"_s);
                return;
            }
            TFrameDecoder decoder;
            decoder.SetMaxFrameSize(item.To->MaxFrame);
            decoder.Append(item.Frame);
            QCborMap map;
            QString error;
            if (decoder.Next(map, error) != TFrameDecoder::frMessage) {
                item.To->Close(u"bad frame: "_s + error, mtError, true);
                return;
            }
            item.To->Received.append(static_cast<TMessageType>(map.value(u"t"_s).toInteger()));
            item.To->OnMessage(map);
        }
    }
};

void TLoopLink::Send(const QByteArray& Frame, bool) {
    if (!Closed)
        fWire.Items.push_back({Peer, Frame});
}

void TLoopLink::Close(const QString& Reason, TMessageType Farewell, bool Tell) {
    if (Closed)
        return;
    if (Tell)
        Send(Farewell == mtError ? EncodeFrame(TError{Reason}) : EncodeFrame(TGoodbye{Reason}), false);
    Closed = true;
    fWire.Items.push_back({Peer, {}});
    OnClosed(Reason);
}

TTetheringProfileInfo Profile(const QString& Manager, const QString& Id) {
    TTetheringProfileInfo info;
    info.ManagerIdentifier = Manager;
    info.ProfileIdentifier = Id;
    info.ProfileText = u"TetheringAppProfile"_s;
    info.ProfileGroup = u"Zelvane"_s;
    return info;
}

// A manager as its sessions see it, recording what they tell it.
class TTestHost final : public TTetheringSessionHost {
public:
    TTestHost(TManualClock& Clock, QString Identifier, QString Password = {})
        : fClock(Clock), fIdentifier(std::move(Identifier)), fPassword(std::move(Password)),
          fLimiter(Clock, 1000, 30000), fSequencer(7) {
        fTimeouts.RequestMs = 10000;
        fTimeouts.DeadPeerMs = 5000;
        LocalProfile = Profile(fIdentifier, fIdentifier + u"-profile"_s);
    }

    TTetheringClock& Clock() override { return fClock; }
    const TTetheringTimeouts& Timeouts() const override { return fTimeouts; }
    const TTetheringBudgets& Budgets() const override { return fBudgets; }
    const QString& ManagerIdentifier() const override { return fIdentifier; }
    QString ManagerText() const override { return u"TetheringManager"_s; }
    QString Password() const override { return fPassword; }
    QList<TTetheringProfileInfo> VisibleProfiles() const override { return {LocalProfile}; }
    bool ProfileEnabled(const QString& Id) const override { return Id == LocalProfile.ProfileIdentifier; }
    bool ManagerConnected(const QString&, const TTetheringSession*) const override { return false; }
    TPairRateLimiter& PairLimiter() override { return fLimiter; }
    TSendSequencer& Sequencer() override { return fSequencer; }
    TRepeatFilter& Repeats() override { return fRepeats; }

    void Paired(const TTetheringManagerInfo& Manager, const TProfiles&) override {
        PairedWith = Manager.ManagerIdentifier;
        Log.append(u"paired"_s);
    }
    void ProfilesListed(const TProfiles&) override {}
    void Unpaired(const TTetheringManagerInfo&, bool ByPeer) override {
        PairedWith.clear();
        Log.append(ByPeer ? u"unpaired by peer"_s : u"unpaired"_s);
    }
    void PairedPeerLost(const TTetheringManagerInfo&) override { Log.append(u"lost"_s); }
    void PairFinished(const TTetheringManagerInfo&, bool Succeeded, const QString&) override {
        Log.append(Succeeded ? u"pair ok"_s : u"pair failed"_s);
    }
    void PasswordRequested(const TTetheringManagerInfo&) override { Log.append(u"password requested"_s); }
    void ConnectedBack(const QString&, const TTetheringProfileInfo&) override { Log.append(u"connected back"_s); }
    void ResourceArrived(TTetheringSession& Session, quint64 Request, const QString&, std::shared_ptr<TRemoteResource>,
                         std::optional<TRepeatFilter::TNumber> Number) override {
        Arrived.push_back({&Session, Request, Number});
    }
    // The handler of the Index-th resource returns, as the engine reports it.
    void Handled(std::size_t Index) {
        const TArrival& arrival = Arrived.at(Index);
        std::vector<TRepeatFilter::TWaiter> repeats;
        if (arrival.Number)
            repeats = fRepeats.Finished(*arrival.Number, true);
        arrival.Session->SendAck(arrival.Request, true, true);
        for (const TRepeatFilter::TWaiter& repeat : repeats)
            arrival.Session->SendAck(repeat.Request, true, false);
    }
    void SessionEnded(TTetheringSession&) override { Log.append(u"ended"_s); }

    TTetheringProfileInfo LocalProfile;
    QString PairedWith; // empty: not listed as paired
    QStringList Log;
    struct TArrival {
        TTetheringSession* Session;
        quint64 Request;
        std::optional<TRepeatFilter::TNumber> Number;
    };
    std::vector<TArrival> Arrived;
    TTetheringTimeouts fTimeouts;
    TTetheringBudgets fBudgets;

private:
    TManualClock& fClock;
    QString fIdentifier;
    QString fPassword;
    TPairRateLimiter fLimiter;
    TSendSequencer fSequencer;
    TRepeatFilter fRepeats;
};

// A companion's session and a desktop's, joined by the wire; the companion's is the outgoing one.
struct TPair {
    explicit TPair(const QString& DesktopPassword = {})
        : Companion(Clock, u"companion"_s), Desktop(Clock, u"desktop"_s, DesktopPassword) {
        auto companionLink = std::make_unique<TLoopLink>(Wire, u"10.0.0.2"_s);
        auto desktopLink = std::make_unique<TLoopLink>(Wire, u"10.0.0.1"_s);
        CompanionLink = companionLink.get();
        DesktopLink = desktopLink.get();
        CompanionLink->Peer = DesktopLink;
        DesktopLink->Peer = CompanionLink;
        Active = std::make_unique<TTetheringSession>(Companion, 1, std::move(companionLink), true,
                                                     QHostAddress(u"10.0.0.1"_s), 4000);
        Passive = std::make_unique<TTetheringSession>(Desktop, 1, std::move(desktopLink), false,
                                                      QHostAddress(u"10.0.0.2"_s));
        Active->Expect({u"desktop"_s, u"TetheringManager"_s, QHostAddress(u"10.0.0.1"_s), 4000});
        CompanionLink->OnConnected();
        Wire.Pump();
    }

    TOpResult Pair(const QString& Password = {}) {
        auto done = std::make_shared<TCompletion>();
        Active->Pair(Password, done);
        Wire.Pump();
        return done->Wait(std::chrono::milliseconds(0));
    }

    // Pairs, and connects the companion's profile to the desktop's (which connects back).
    void PairAndConnect() {
        QVERIFY(Pair().Ok());
        auto done = std::make_shared<TCompletion>();
        Active->ConnectProfile(Companion.LocalProfile.ProfileIdentifier, Desktop.LocalProfile, done);
        Wire.Pump();
        QVERIFY(done->Wait(std::chrono::milliseconds(0)).Ok());
    }

    TCompletionPtr Send(const QString& Text) {
        auto done = std::make_shared<TCompletion>();
        Active->Send(Companion.LocalProfile.ProfileIdentifier, Desktop.LocalProfile, u"Draw"_s, QCborValue(Text), done);
        Wire.Pump();
        return done;
    }

    TManualClock Clock;
    TWire Wire;
    TTestHost Companion;
    TTestHost Desktop;
    TLoopLink* CompanionLink;
    TLoopLink* DesktopLink;
    std::unique_ptr<TTetheringSession> Active;
    std::unique_ptr<TTetheringSession> Passive;
};

} // namespace

class TestTetheringSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every way an attempt to pair ends, with the error code that callers act on.
    void pairingOutcomes_data() {
        QTest::addColumn<QString>("desktopPassword");
        QTest::addColumn<QString>("given");
        QTest::addColumn<int>("wrongFirst"); // wrong answers the desktop has seen from this address
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("companionLog");
        QTest::newRow("open desktop") << QString() << QString() << 0 << int(peNone)
                                      << QStringList{u"paired"_s, u"pair ok"_s};
        QTest::newRow("right password") << u"pw"_s << u"pw"_s << 0 << int(peNone)
                                        << QStringList{u"paired"_s, u"pair ok"_s};
        QTest::newRow("no password given") << u"pw"_s << QString() << 0 << int(pePasswordRequired)
                                           << QStringList{u"password requested"_s, u"pair failed"_s};
        QTest::newRow("wrong password") << u"pw"_s << u"guess"_s << 0 << int(peWrongPassword)
                                        << QStringList{u"pair failed"_s};
        QTest::newRow("locked out") << u"pw"_s << u"pw"_s << 1 << int(peRateLimited) << QStringList{u"pair failed"_s};
        QTest::newRow("password given, desktop open") << QString() << u"pw"_s << 0 << int(peUnproven)
                                                      << QStringList{u"pair failed"_s};
    }

    void pairingOutcomes() {
        QFETCH(QString, desktopPassword);
        QFETCH(QString, given);
        QFETCH(int, wrongFirst);
        QFETCH(int, error);
        QFETCH(QStringList, companionLog);
        TPair pair(desktopPassword);
        for (int i = 0; i < wrongFirst; ++i)
            pair.Desktop.PairLimiter().Failed(u"10.0.0.2"_s);
        const TOpResult result = pair.Pair(given);
        QCOMPARE(int(result.PairError), error);
        QCOMPARE(result.Ok(), error == peNone);
        QCOMPARE(pair.Companion.Log, companionLog);
        QCOMPARE(pair.Active->IsPaired(), error == peNone);
        QCOMPARE(pair.Passive->IsPaired(), error == peNone);
        QCOMPARE(pair.Desktop.PairedWith.isEmpty(), error != peNone);
        // Only a paired connection takes large frames.
        QCOMPARE(pair.DesktopLink->MaxFrame, error == peNone ? MaxFrameSize : MaxUnpairedFrameSize);
        QVERIFY(!pair.CompanionLink->Closed);
    }

    // The lockout after a wrong answer ends on time, not on how busy the machine is.
    void lockoutEndsOnTheClock() {
        TPair pair(u"pw"_s);
        QCOMPARE(pair.Pair(u"guess"_s).PairError, peWrongPassword);
        pair.Clock.Advance(999);
        QCOMPARE(pair.Pair(u"pw"_s).PairError, peRateLimited);
        pair.Clock.Advance(1);
        QVERIFY(pair.Pair(u"pw"_s).Ok());
    }

    // A desktop that accepts the answer but cannot prove it knows the password is not paired with.
    void desktopThatCannotProveThePasswordIsLeft() {
        TPair pair(u"pw"_s);
        auto done = std::make_shared<TCompletion>();
        pair.Active->Pair(u"pw"_s, done);
        // The desktop is played by hand: what the companion sends it is dropped until the end.
        pair.Wire.Items.clear();
        QCOMPARE(pair.Active->PairState(), psRequested);
        pair.Wire.Inject(pair.CompanionLink, TPairChallenge{QByteArray(NonceSize, 'c')});
        QCOMPARE(pair.Active->PairState(), psResponded);
        pair.Wire.Items.clear();
        pair.Wire.Inject(pair.CompanionLink, TPairResult{true, QString(), QByteArray(MacSize, 'x'),
                                                         TProfiles{pair.Desktop.LocalProfile}});
        pair.Wire.Pump();
        QCOMPARE(done->Wait(std::chrono::milliseconds(0)).PairError, peUnproven);
        QVERIFY(!pair.Active->IsPaired());
        QVERIFY(pair.Companion.PairedWith.isEmpty());
        QCOMPARE(pair.DesktopLink->Received.last(), mtUnpair);
    }

    // The pairing timer: no answer within the request time fails the attempt, not a moment sooner.
    void unansweredPairingTimesOut() {
        TPair pair;
        auto done = std::make_shared<TCompletion>();
        pair.Active->Pair(QString(), done);
        pair.Wire.Items.clear(); // the request is lost
        pair.Clock.Advance(pair.Companion.Timeouts().RequestMs - 1);
        QVERIFY(!done->IsFinished());
        pair.Clock.Advance(1);
        QCOMPARE(done->Wait(std::chrono::milliseconds(0)).PairError, peNoAnswer);
        QCOMPARE(pair.Active->PairState(), psUnpaired);
    }

    // A peer that never says Hello holds no connection past the dead-peer time.
    void helloHasADeadline() {
        TManualClock clock;
        TWire wire;
        TTestHost host(clock, u"desktop"_s);
        auto link = std::make_unique<TLoopLink>(wire, u"10.0.0.9"_s);
        TLoopLink peer(wire, u"10.0.0.1"_s);
        peer.OnMessage = [](const QCborMap&) {};
        peer.OnClosed = [](const QString&) {};
        link->Peer = &peer;
        TLoopLink* raw = link.get();
        TTetheringSession session(host, 1, std::move(link), false, QHostAddress(u"10.0.0.9"_s));
        clock.Advance(host.Timeouts().DeadPeerMs - 1);
        QVERIFY(!raw->Closed);
        clock.Advance(1);
        QVERIFY(raw->Closed);
        wire.Pump();
        QCOMPARE(peer.Received, (QList<TMessageType>{mtHello, mtError}));
        QVERIFY(host.Log.contains(u"ended"_s));
    }

    // Sends wait for their acknowledgement for the request time; one that never comes fails the send,
    // which keeps its number, so the same resource sent again is a repeat the desktop hands over once.
    void unacknowledgedSendTimesOutAndRepeatsAsTheSame() {
        TPair pair;
        pair.PairAndConnect();
        const TCompletionPtr first = pair.Send(u"line"_s);
        QCOMPARE(pair.Desktop.Arrived.size(), std::size_t(1));
        pair.Clock.Advance(pair.Companion.Timeouts().RequestMs);
        QCOMPARE(first->Wait(std::chrono::milliseconds(0)).Code, ocTimeout);
        // The desktop's handler returns now: its ack finds no one waiting.
        pair.Desktop.Handled(0);
        pair.Wire.Pump();
        const TCompletionPtr again = pair.Send(u"line"_s);
        QCOMPARE(pair.Desktop.Arrived.size(), std::size_t(1)); // a repeat: acknowledged, not handed over
        QCOMPARE(again->Wait(std::chrono::milliseconds(0)).Code, ocOk);
    }

    // When a paired connection ends, whoever waits on a send hears of it only after the pairing is
    // off the list, so a caller that looks then sees it gone. The peer is lost, not unpaired.
    void lostConnectionUnlistsBeforeFailingSends() {
        TPair pair;
        pair.PairAndConnect();
        pair.Companion.Log.clear();
        QString listedWhenFailed = u"not yet"_s;
        auto done = std::make_shared<TCompletion>(
            [&](const TOpResult&) { listedWhenFailed = pair.Companion.PairedWith; });
        pair.Active->Send(pair.Companion.LocalProfile.ProfileIdentifier, pair.Desktop.LocalProfile, u"Draw"_s,
                          QCborValue(u"x"_s), done);
        pair.Wire.Items.clear();
        pair.DesktopLink->Close(u"gone"_s, mtGoodbye, false);
        pair.Wire.Pump();
        QCOMPARE(listedWhenFailed, QString());
        QCOMPARE(pair.Companion.Log, (QStringList{u"unpaired"_s, u"ended"_s, u"lost"_s}));
    }

    // Our unpair while a resource from the peer is on its way: the resource is refused, not taken for
    // bad input, and the connection takes small frames again once the peer has answered.
    void resourceCrossingOurUnpairIsRefused() {
        TPair pair;
        pair.PairAndConnect();
        // The desktop connected back: it sends to the companion.
        auto sent = std::make_shared<TCompletion>();
        pair.Passive->Send(pair.Desktop.LocalProfile.ProfileIdentifier, pair.Companion.LocalProfile, u"Big"_s,
                           QCborValue(QByteArray(100 * 1024, 'b')), sent);
        auto unpaired = std::make_shared<TCompletion>();
        pair.Active->Unpair(unpaired);
        QCOMPARE(pair.CompanionLink->MaxFrame, MaxFrameSize); // the large frame may still come
        pair.Wire.Pump();
        QCOMPARE(sent->Wait(std::chrono::milliseconds(0)).Code, ocFailed);
        QVERIFY(unpaired->Wait(std::chrono::milliseconds(0)).Ok());
        QVERIFY(pair.Companion.Arrived.empty());
        QVERIFY(!pair.CompanionLink->Closed);
        QCOMPARE(pair.CompanionLink->MaxFrame, MaxUnpairedFrameSize);
        QCOMPARE(pair.Desktop.Log.last(), u"unpaired by peer"_s);
        QVERIFY(pair.Pair().Ok());
    }
};

QTEST_GUILESS_MAIN(TestTetheringSession)
#include "tst_TetheringSession.moc"
