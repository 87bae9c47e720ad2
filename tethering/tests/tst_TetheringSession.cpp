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

    // Delivers the first frame on its way, if any.
    void Step() {
        if (Items.empty())
            return;
        const TItem item = Items.front();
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
    QString RefuseConnect(const QString& Id, const TTetheringProfileInfo& Remote) override {
        if (Id != LocalProfile.ProfileIdentifier)
            return u"no such profile here"_s;
        AskedToAccept.append(Remote);
        return Refusal;
    }
    bool ManagerConnected(const QString&, const TTetheringSession*) const override { return false; }
    TGuessBudget& Guesses() override { return fLimiter; }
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
    // What the application answers a remote profile that connects to LocalProfile; empty takes it.
    QString Refusal;
    QList<TTetheringProfileInfo> AskedToAccept;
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
    TGuessBudget fLimiter;
    TSendSequencer fSequencer;
    TRepeatFilter fRepeats;
};

// A companion's session and a desktop's, joined by the wire; the companion's is the outgoing one.
struct TPair {
    explicit TPair(const QString& DesktopPassword = {})
        : Companion(Clock, u"companion"_s), Desktop(Clock, u"desktop"_s, DesktopPassword) {
        Connect(Companion);
    }

    // Ends the connection (if open) and joins the desktop to CompanionHost over a new one.
    void Reconnect(TTestHost& CompanionHost) {
        if (!CompanionLink->Closed)
            CompanionLink->Close(u"gone"_s, mtGoodbye, false);
        Wire.Pump();
        Connect(CompanionHost);
    }

    TOpResult Pair(const QString& Password = {}) {
        auto done = std::make_shared<TCompletion>();
        Active->Pair(Password, done);
        Wire.Pump();
        return done->Wait(std::chrono::milliseconds(0));
    }

    // Pairs, and connects the companion's profile to the desktop's (which connects back).
    void PairAndConnect(const QString& Password = {}) {
        QVERIFY(Pair(Password).Ok());
        auto done = std::make_shared<TCompletion>();
        Active->ConnectProfile(ActiveHost->LocalProfile.ProfileIdentifier, Desktop.LocalProfile, done);
        Wire.Pump();
        QVERIFY(done->Wait(std::chrono::milliseconds(0)).Ok());
    }

    // Sends without delivering: the frame waits on the wire.
    TCompletionPtr Post(const QString& Text) {
        auto done = std::make_shared<TCompletion>();
        Active->Send(ActiveHost->LocalProfile.ProfileIdentifier, Desktop.LocalProfile, u"Draw"_s, QCborValue(Text), done);
        return done;
    }

    TCompletionPtr Send(const QString& Text) {
        TCompletionPtr done = Post(Text);
        Wire.Pump();
        return done;
    }

    void Connect(TTestHost& CompanionHost) {
        ActiveHost = &CompanionHost;
        ++Serial;
        auto companionLink = std::make_unique<TLoopLink>(Wire, u"10.0.0.2"_s);
        auto desktopLink = std::make_unique<TLoopLink>(Wire, u"10.0.0.1"_s);
        CompanionLink = companionLink.get();
        DesktopLink = desktopLink.get();
        CompanionLink->Peer = DesktopLink;
        DesktopLink->Peer = CompanionLink;
        Active = std::make_unique<TTetheringSession>(CompanionHost, Serial, std::move(companionLink), true,
                                                     QHostAddress(u"10.0.0.1"_s), 4000);
        Passive = std::make_unique<TTetheringSession>(Desktop, Serial, std::move(desktopLink), false,
                                                      QHostAddress(u"10.0.0.2"_s));
        Active->Expect({u"desktop"_s, u"TetheringManager"_s, QHostAddress(u"10.0.0.1"_s), 4000});
        CompanionLink->OnConnected();
        Wire.Pump();
    }

    TManualClock Clock;
    TWire Wire;
    TTestHost Companion;
    TTestHost Desktop;
    TTestHost* ActiveHost = nullptr;
    quint64 Serial = 0;
    TLoopLink* CompanionLink = nullptr;
    TLoopLink* DesktopLink = nullptr;
    std::unique_ptr<TTetheringSession> Active;
    std::unique_ptr<TTetheringSession> Passive;
};

// A session whose peer the test plays by hand: what the session sends is decoded into Got.
struct THandPlayed {
    THandPlayed(TTestHost& Host, TWire& Wire, quint64 Serial, bool Outgoing, const QString& PeerAddress)
        : Peer(Wire, u"10.0.0.1"_s), fWire(Wire) {
        auto link = std::make_unique<TLoopLink>(Wire, PeerAddress);
        Link = link.get();
        Link->Peer = &Peer;
        Peer.Peer = Link;
        Peer.OnMessage = [this](const QCborMap& Map) {
            const TDecoded decoded = DecodeMessage(Map);
            QVERIFY2(decoded.Message.has_value(), qPrintable(decoded.Error));
            Got.push_back(*decoded.Message);
        };
        Peer.OnClosed = [](const QString&) {};
        Session = std::make_unique<TTetheringSession>(Host, Serial, std::move(link), Outgoing, QHostAddress(PeerAddress),
                                                      4000);
        if (Outgoing)
            Link->OnConnected();
        fWire.Pump();
    }

    void Say(const TMessage& Message) {
        fWire.Inject(Link, Message);
        fWire.Pump();
    }
    template <typename T>
    const T* Last() const {
        return Got.empty() ? nullptr : std::get_if<T>(&Got.back());
    }
    QList<TMessageType> Types() const {
        QList<TMessageType> types;
        for (const TMessage& message : Got)
            types.append(static_cast<TMessageType>(message.index() + 1));
        return types;
    }

    TLoopLink Peer;
    TLoopLink* Link = nullptr;
    std::unique_ptr<TTetheringSession> Session;
    std::vector<TMessage> Got;

private:
    TWire& fWire;
};

THello HelloOf(const QString& Manager, bool Version2) {
    THello hello{static_cast<quint64>(Version), Manager, u"TetheringManager"_s, std::nullopt, std::nullopt};
    if (Version2) {
        hello.PairingVersion = static_cast<quint64>(PairingVersion);
        hello.Nonce = QByteArray(NonceSize, 'h');
    }
    return hello;
}

// An active end played by hand against a desktop: it asks for a challenge and answers it with Guess.
struct TGuesser {
    TGuesser(TTestHost& Desktop, TWire& Wire, quint64 Serial, const QString& Address = u"10.0.0.66"_s)
        : Played(Desktop, Wire, Serial, false, Address) {
        Played.Say(HelloOf(u"guesser"_s, true));
    }
    // True when a challenge came.
    bool Ask() {
        Played.Say(TPairRequest{Nonce, TProfiles{Profile(u"guesser"_s, u"g"_s)}, std::nullopt, std::nullopt});
        const TPakeChallenge* challenge = Played.Last<TPakeChallenge>();
        if (!challenge)
            return false;
        Challenge = *challenge;
        return true;
    }
    // Sends the share for Guess; returns the proof the desktop sent back, if any.
    std::optional<QByteArray> Answer(const QString& Guess) {
        TetheringPairing::TPakeParty party;
        if (!party.Start(Guess, u"guesser"_s, u"desktop"_s, Nonce, Challenge.Nonce))
            return std::nullopt;
        const QByteArray share = party.Share();
        if (!party.Finish(Challenge.Share, false, Keys))
            return std::nullopt;
        Played.Say(TPakeShare{share});
        if (const TPakeProof* proof = Played.Last<TPakeProof>())
            return proof->Mac;
        return std::nullopt;
    }

    THandPlayed Played;
    QByteArray Nonce = QByteArray(NonceSize, 'n');
    TPakeChallenge Challenge;
    TetheringPairing::TPairingKeys Keys;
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
            pair.Desktop.Guesses().Failed(QHostAddress(u"10.0.0.2"_s));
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

    // A desktop's refusal reaches the code that asked to pair as an error code: read from the
    // PairResult's code, whatever its words; from the words only when a peer from before the codes
    // sent none.
    void refusalsAreReadByTheirCode_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<qint64>("code"); // -1: none
        QTest::addColumn<int>("error");
        QTest::newRow("try later") << u"bitte später"_s << qint64(prTryLater) << int(peRateLimited);
        QTest::newRow("too old") << u"update"_s << qint64(prTooOld) << int(peUnsupported);
        QTest::newRow("expired") << u"too slow"_s << qint64(prExpired) << int(peNoAnswer);
        QTest::newRow("a code, words of another") << u"try again later"_s << qint64(prRefused) << int(peRefused);
        QTest::newRow("a code from a later version") << u"new"_s << qint64(77) << int(peRefused);
        QTest::newRow("an older peer, no code: its words") << u"try again later"_s << qint64(-1) << int(peRateLimited);
        QTest::newRow("an older peer, wrong password") << u"wrong password"_s << qint64(-1) << int(peWrongPassword);
        QTest::newRow("an older peer, other words") << u"no"_s << qint64(-1) << int(peRefused);
    }
    void refusalsAreReadByTheirCode() {
        QFETCH(QString, reason);
        QFETCH(qint64, code);
        QFETCH(int, error);
        TManualClock clock;
        TWire wire;
        TTestHost companion(clock, u"companion"_s);
        THandPlayed desktop(companion, wire, 1, true, u"10.0.0.1"_s);
        desktop.Session->Expect({u"desktop"_s, u"TetheringManager"_s, QHostAddress(u"10.0.0.1"_s), 4000});
        desktop.Say(HelloOf(u"desktop"_s, true));
        auto done = std::make_shared<TCompletion>();
        desktop.Session->Pair(u"pw"_s, done);
        wire.Pump();
        QVERIFY(desktop.Last<TPairRequest>());
        desktop.Say(TPairResult{false, reason, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                code < 0 ? std::nullopt : std::optional<quint64>(quint64(code))});
        const TOpResult result = done->Wait(std::chrono::milliseconds(0));
        QCOMPARE(int(result.PairError), error);
        QCOMPARE(result.Reason, reason); // for people, as it came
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

    // What a companion with a password gives a desktop that may not know it: only its share, which is
    // a random element whatever the password is, until the desktop has proved the password. A fake
    // desktop that guessed wrong gets an unpair and nothing to test further guesses against offline;
    // one that guessed right (the one online guess per exchange) gets the confirmation.
    void fakeDesktopGetsNothingToTestOffline_data() {
        QTest::addColumn<QString>("desktopGuess");
        QTest::addColumn<int>("error");
        QTest::addColumn<QList<TMessageType>>("emitted");
        QTest::newRow("wrong guess") << u"guess"_s << int(peWrongPassword)
                                     << QList<TMessageType>{mtHello, mtPairRequest, mtPakeShare, mtUnpair};
        QTest::newRow("right guess") << u"secret"_s << int(peNone)
                                     << QList<TMessageType>{mtHello, mtPairRequest, mtPakeShare, mtPakeConfirm};
    }

    void fakeDesktopGetsNothingToTestOffline() {
        QFETCH(QString, desktopGuess);
        QFETCH(int, error);
        QFETCH(QList<TMessageType>, emitted);
        TManualClock clock;
        TWire wire;
        TTestHost companion(clock, u"companion"_s);
        THandPlayed desktop(companion, wire, 1, true, u"10.0.0.1"_s);
        desktop.Session->Expect({u"desktop"_s, u"TetheringManager"_s, QHostAddress(u"10.0.0.1"_s), 4000});
        desktop.Say(HelloOf(u"desktop"_s, true));
        auto done = std::make_shared<TCompletion>();
        desktop.Session->Pair(u"secret"_s, done);
        wire.Pump();
        const TPairRequest* request = desktop.Last<TPairRequest>();
        QVERIFY(request);
        TetheringPairing::TPakeParty fake;
        const QByteArray nonce(NonceSize, 'p');
        QVERIFY(fake.Start(desktopGuess, u"companion"_s, u"desktop"_s, request->Nonce, nonce));
        desktop.Say(TPakeChallenge{nonce, fake.Share()});
        const TPakeShare* share = desktop.Last<TPakeShare>();
        QVERIFY(share);
        TetheringPairing::TPairingKeys keys;
        QVERIFY(fake.Finish(share->Share, true, keys));
        desktop.Say(TPakeProof{keys.PassiveProof});
        QCOMPARE(desktop.Types(), emitted);
        if (error != peNone) {
            QCOMPARE(int(done->Wait(std::chrono::milliseconds(0)).PairError), error);
            QCOMPARE(desktop.Session->PairState(), psUnpaired);
        } else {
            QVERIFY(!done->IsFinished());
            QCOMPARE(desktop.Session->PairState(), psResponded);
        }
    }

    // Peers of version 1 pair as before without a password; with one, they meet a refusal that says
    // why, never silence, and a companion never answers a version-1 challenge (its answer would let
    // the challenger guess the password offline).
    void versionOnePeers_data() {
        QTest::addColumn<bool>("peerIsDesktop");
        QTest::addColumn<QString>("password"); // the desktop's, or the one the companion gives
        QTest::addColumn<bool>("challenge");   // the played version-1 desktop challenges
        QTest::addColumn<QList<TMessageType>>("emitted");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason");
        QTest::newRow("companion, open desktop") << false << QString() << false
                                                 << QList<TMessageType>{mtHello, mtPairResult} << int(peNone) << QString();
        QTest::newRow("companion, desktop with password")
            << false << u"pw"_s << false << QList<TMessageType>{mtHello, mtPairResult} << int(peNone)
            << u"a password is set here: pairing needs a newer version at your end"_s;
        QTest::newRow("desktop, companion with password") << true << u"pw"_s << false << QList<TMessageType>{mtHello}
                                                          << int(peUnsupported) << QString();
        QTest::newRow("desktop challenges") << true << QString() << true
                                            << QList<TMessageType>{mtHello, mtPairRequest, mtUnpair}
                                            << int(peUnsupported) << QString();
    }

    void versionOnePeers() {
        QFETCH(bool, peerIsDesktop);
        QFETCH(QString, password);
        QFETCH(bool, challenge);
        QFETCH(QList<TMessageType>, emitted);
        QFETCH(int, error);
        QFETCH(QString, reason);
        TManualClock clock;
        TWire wire;
        if (!peerIsDesktop) {
            TTestHost desktop(clock, u"desktop"_s, password);
            THandPlayed companion(desktop, wire, 1, false, u"10.0.0.2"_s);
            companion.Say(HelloOf(u"companion"_s, false));
            companion.Say(TPairRequest{QByteArray(NonceSize, 'n'), TProfiles{Profile(u"companion"_s, u"c"_s)},
                                       std::nullopt, std::nullopt});
            QCOMPARE(companion.Types(), emitted);
            const TPairResult* result = companion.Last<TPairResult>();
            QVERIFY(result);
            QCOMPARE(result->Ok, reason.isEmpty());
            QCOMPARE(result->Reason, reason);
            QVERIFY(!result->SenderKey); // a version-1 peer would not know what to do with it
            QCOMPARE(companion.Session->IsPaired(), reason.isEmpty());
            return;
        }
        TTestHost companion(clock, u"companion"_s);
        THandPlayed desktop(companion, wire, 1, true, u"10.0.0.1"_s);
        desktop.Session->Expect({u"desktop"_s, u"TetheringManager"_s, QHostAddress(u"10.0.0.1"_s), 4000});
        desktop.Say(HelloOf(u"desktop"_s, false));
        auto done = std::make_shared<TCompletion>();
        desktop.Session->Pair(password, done);
        wire.Pump();
        if (challenge)
            desktop.Say(TPairChallenge{QByteArray(NonceSize, 'c')});
        QCOMPARE(desktop.Types(), emitted);
        QCOMPARE(int(done->Wait(std::chrono::milliseconds(0)).PairError), error);
        QVERIFY(!desktop.Link->Closed);
    }

    // After a password pairing, every message is sealed: one changed, replayed, moved or sent
    // unsealed ends the connection before it is handled, so numbers sniffed from the wire are no use.
    void sealedMessages_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("handed"); // resources the desktop handed over
        QTest::addColumn<bool>("closed");
        QTest::newRow("as sent") << u"none"_s << 2 << false;
        QTest::newRow("tag changed") << u"tag"_s << 0 << true;
        QTest::newRow("message changed") << u"message"_s << 0 << true;
        QTest::newRow("replayed") << u"replay"_s << 1 << true;
        QTest::newRow("reordered") << u"reorder"_s << 0 << true;
        QTest::newRow("unsealed") << u"unseal"_s << 0 << true;
        QTest::newRow("left out") << u"drop"_s << 0 << true;
    }

    void sealedMessages() {
        QFETCH(QString, change);
        QFETCH(int, handed);
        QFETCH(bool, closed);
        TPair pair(u"pw"_s);
        pair.PairAndConnect(u"pw"_s);
        pair.Post(u"first"_s);
        pair.Post(u"second"_s);
        std::deque<TWire::TItem>& items = pair.Wire.Items;
        QCOMPARE(items.size(), std::size_t(2));
        QCOMPARE(items[0].Frame.mid(FrameHeaderSize).size(), items[0].Frame.size() - FrameHeaderSize);
        if (change == u"tag") {
            items[0].Frame[items[0].Frame.size() - 1] ^= 1;
        } else if (change == u"message") {
            const qsizetype at = items[0].Frame.indexOf("first");
            QVERIFY(at > 0);
            items[0].Frame[at] = 'F';
        } else if (change == u"replay") {
            items[1] = items[0];
        } else if (change == u"reorder") {
            std::swap(items[0], items[1]);
        } else if (change == u"drop") {
            items.pop_front();
        } else if (change == u"unseal") {
            QCborMap map;
            QString error;
            QVERIFY(DecodePayload(items[0].Frame.mid(FrameHeaderSize), map, error));
            const TDecoded decoded = DecodeMessage(map);
            QVERIFY(decoded.Message && std::holds_alternative<TSealed>(*decoded.Message));
            QCborMap inner;
            QVERIFY(DecodePayload(std::get<TSealed>(*decoded.Message).Payload, inner, error));
            items[0].Frame = EncodeFrame(inner);
        }
        pair.Wire.Pump();
        QCOMPARE(int(pair.Desktop.Arrived.size()), handed);
        QCOMPARE(pair.DesktopLink->Closed, closed);
    }

    // A challenge lasts the request time; its answer after that finds nothing to answer.
    void challengeExpires() {
        TManualClock clock;
        TWire wire;
        TTestHost desktop(clock, u"desktop"_s, u"pw"_s);
        TGuesser guesser(desktop, wire, 1);
        QVERIFY(guesser.Ask());
        clock.Advance(desktop.Timeouts().RequestMs - 1);
        QCOMPARE(guesser.Played.Session->PairState(), psChallenged);
        clock.Advance(1);
        wire.Pump();
        const TPairResult* expired = guesser.Played.Last<TPairResult>();
        QVERIFY(expired);
        QCOMPARE(expired->Code, std::optional<quint64>(prExpired));
        QVERIFY(!guesser.Answer(u"pw"_s));
        QVERIFY(guesser.Played.Link->Closed);
    }

    // At most a few challenges of one address are open at once; one that ends frees its place, and
    // other addresses are not held back.
    void openChallengesPerAddressAreLimited() {
        TManualClock clock;
        TWire wire;
        TTestHost desktop(clock, u"desktop"_s, u"pw"_s);
        std::vector<std::unique_ptr<TGuesser>> guessers;
        for (int i = 0; i <= TGuessBudget::MaxOpenChallenges; ++i)
            guessers.push_back(std::make_unique<TGuesser>(desktop, wire, i + 1));
        for (int i = 0; i < TGuessBudget::MaxOpenChallenges; ++i)
            QVERIFY(guessers[i]->Ask());
        TGuesser& extra = *guessers.back();
        QVERIFY(!extra.Ask());
        QCOMPARE(extra.Played.Last<TPairResult>()->Code, std::optional<quint64>(prTryLater));
        TGuesser elsewhere(desktop, wire, 99, u"10.0.0.77"_s);
        QVERIFY(elsewhere.Ask());
        guessers.front()->Played.Peer.Close(u"gone"_s, mtGoodbye, false);
        wire.Pump();
        QVERIFY(extra.Ask());
    }

    // Every exchange that got the desktop's proof without the right confirmation is a wrong answer,
    // whether the guesser confirms, unpairs or leaves; while it is being checked no other answer from
    // that address is, and the lockout it earns holds for answers to challenges taken before it too.
    // So of many guesses at once only one is ever checked.
    void guessesAreCountedWhenChecked_data() {
        QTest::addColumn<QString>("ending"); // how the first guesser ends its exchange
        QTest::newRow("wrong confirmation") << u"confirm"_s;
        QTest::newRow("unpair") << u"unpair"_s;
        QTest::newRow("leaves") << u"leave"_s;
    }

    void guessesAreCountedWhenChecked() {
        QFETCH(QString, ending);
        TManualClock clock;
        TWire wire;
        TTestHost desktop(clock, u"desktop"_s, u"pw"_s);
        std::vector<std::unique_ptr<TGuesser>> guessers;
        for (int i = 0; i < TGuessBudget::MaxOpenChallenges; ++i) {
            guessers.push_back(std::make_unique<TGuesser>(desktop, wire, i + 1));
            QVERIFY(guessers.back()->Ask());
        }
        TGuesser& first = *guessers.front();
        QVERIFY(first.Answer(u"guess"_s));
        QVERIFY(!guessers[1]->Answer(u"pw"_s)); // one answer at a time
        QCOMPARE(guessers[1]->Played.Last<TPairResult>()->Code, std::optional<quint64>(prTryLater));
        if (ending == u"confirm")
            first.Played.Say(TPakeConfirm{QByteArray(MacSize, 'x')});
        else if (ending == u"unpair")
            first.Played.Say(TUnpair{});
        else
            first.Played.Peer.Close(u"gone"_s, mtGoodbye, false);
        wire.Pump();
        // The others took their challenges before the lockout; even the right password waits.
        for (std::size_t i = 2; i < guessers.size(); ++i) {
            QVERIFY(!guessers[i]->Answer(u"pw"_s));
            QCOMPARE(guessers[i]->Played.Last<TPairResult>()->Code, std::optional<quint64>(prTryLater));
        }
        clock.Advance(1000); // the first wrong answer's lockout
        TGuesser later(desktop, wire, 50);
        QVERIFY(later.Ask());
        const std::optional<QByteArray> proof = later.Answer(u"pw"_s);
        QVERIFY(proof);
        QVERIFY(TetheringPairing::SameProof(*proof, later.Keys.PassiveProof));
    }

    // Numbers belong to the sender that proved its key, not to the manager identifier it claims: a
    // peer that takes a departed companion's identifier and session and sends its next numbers
    // cannot make that companion's later resources count as repeats. The companion's own repeat
    // across connections is still known as one.
    void impostorCannotBurnNumbers_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("open desktop") << QString();
        QTest::newRow("desktop with password") << u"pw"_s;
    }

    void impostorCannotBurnNumbers() {
        QFETCH(QString, password);
        TPair pair(password);
        pair.PairAndConnect(password);
        for (const QString& text : {u"r1"_s, u"r2"_s}) {
            pair.Send(text);
            pair.Desktop.Handled(pair.Desktop.Arrived.size() - 1);
            pair.Wire.Pump();
        }
        // r3 is handed over, but the connection goes before its acknowledgement comes back.
        const TCompletionPtr lost = pair.Send(u"r3"_s);
        pair.Desktop.Handled(2);
        pair.Wire.Items.clear();
        TTestHost impostor(pair.Clock, u"companion"_s, {}); // same identifier, same session number
        pair.Reconnect(impostor);
        QCOMPARE(lost->Wait(std::chrono::milliseconds(0)).Code, ocFailed);
        pair.PairAndConnect(password);
        for (int i = 0; i < 3; ++i) // the next numbers are the companion's 4, 5 and 6
            impostor.Sequencer().Number(u"desktop"_s, {u"x"_s, u"y"_s, u"z"_s, QCborValue(i)});
        for (const QString& text : {u"x4"_s, u"x5"_s, u"x6"_s}) {
            pair.Send(text);
            pair.Desktop.Handled(pair.Desktop.Arrived.size() - 1);
            pair.Wire.Pump();
        }
        QCOMPARE(pair.Desktop.Arrived.size(), std::size_t(6));
        pair.Reconnect(pair.Companion);
        pair.PairAndConnect(password);
        // r3 again: a repeat, acknowledged and not handed over; then three new ones, all handed over.
        QVERIFY(pair.Send(u"r3"_s)->Wait(std::chrono::milliseconds(0)).Ok());
        QCOMPARE(pair.Desktop.Arrived.size(), std::size_t(6));
        for (const QString& text : {u"r4"_s, u"r5"_s, u"r6"_s}) {
            pair.Send(text);
            QVERIFY(pair.Desktop.Arrived.back().Number);
        }
        QCOMPARE(pair.Desktop.Arrived.size(), std::size_t(9));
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

    // The companion's time for a pairing runs from its request, the desktop's from its challenge, a
    // little later: what the desktop still sends of a pairing the companion gave up on (its challenge,
    // then that challenge's expiry) is no fault, and the next pairing on the connection succeeds.
    void lateAnswersOfAPairingGivenUp() {
        TPair pair(u"pw"_s);
        auto given = std::make_shared<TCompletion>();
        pair.Active->Pair(u"pw"_s, given);
        pair.Clock.Advance(pair.Companion.Timeouts().RequestMs / 2);
        pair.Wire.Step(); // the request arrives late; the challenge is on its way back
        pair.Clock.Advance(pair.Companion.Timeouts().RequestMs / 2);
        QCOMPARE(given->Wait(std::chrono::milliseconds(0)).PairError, peNoAnswer);
        pair.Wire.Pump(); // the challenge, after the companion gave up
        pair.Clock.Advance(pair.Desktop.Timeouts().RequestMs);
        pair.Wire.Pump(); // the challenge's expiry
        QVERIFY(!pair.CompanionLink->Closed);
        QVERIFY(!pair.DesktopLink->Closed);
        QVERIFY(pair.Pair(u"pw"_s).Ok());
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

    // A connection that others opened must be paired within the pairing deadline of its Hello; pings
    // every few seconds do not extend it, nor does a challenge taken and left to expire. A pairing
    // that ends starts the deadline again. Times in seconds from the Hello; -1 for never.
    void pairingHasADeadline_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("pairAt");   // a PairRequest (without a password: paired at once)
        QTest::addColumn<int>("unpairAt"); // an Unpair
        QTest::addColumn<int>("closedAt"); // the first ping after the close finds it closed
        QTest::newRow("only pings") << QString() << -1 << -1 << 60;
        QTest::newRow("only pings, access code set") << u"pw"_s << -1 << -1 << 60;
        QTest::newRow("a challenge taken and left") << u"pw"_s << 30 << -1 << 60;
        QTest::newRow("paired just in time") << QString() << 55 << -1 << -1;
        QTest::newRow("unpaired: counted from the unpair") << QString() << 10 << 100 << 160;
    }

    void pairingHasADeadline() {
        QFETCH(QString, password);
        QFETCH(int, pairAt);
        QFETCH(int, unpairAt);
        QFETCH(int, closedAt);
        TManualClock clock;
        TWire wire;
        TTestHost desktop(clock, u"desktop"_s, password);
        QCOMPARE(desktop.Timeouts().PairDeadlineMs, 60000);
        THandPlayed peer(desktop, wire, 1, false, u"10.0.0.9"_s);
        peer.Say(HelloOf(u"pinger"_s, true));
        int closedFirstAt = -1;
        for (int second = 5; second <= 200 && closedFirstAt < 0; second += 5) {
            clock.Advance(5000);
            wire.Pump();
            if (peer.Link->Closed) {
                closedFirstAt = second;
                break;
            }
            if (second == pairAt)
                peer.Say(TPairRequest{QByteArray(NonceSize, 'n'), TProfiles{Profile(u"pinger"_s, u"p"_s)},
                                      std::nullopt, std::nullopt});
            if (second == unpairAt)
                peer.Say(TUnpair{});
            peer.Say(TPing{});
        }
        QCOMPARE(closedFirstAt, closedAt);
        if (closedAt >= 0) {
            const TGoodbye* goodbye = peer.Last<TGoodbye>();
            QVERIFY(goodbye);
            QCOMPARE(goodbye->Reason.value_or(QString()), u"not paired within 60000 ms"_s);
        }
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

    // The desktop's application may refuse a profile connection: the companion's connect ends with
    // the application's words exactly, nothing is connected either way (so nothing connects back and no
    // after-connect event is raised), and the connection itself goes on. One it takes connects both ways.
    void applicationDecidesOnAProfileConnection_data() {
        QTest::addColumn<QString>("refusal");
        QTest::newRow("taken") << QString();
        QTest::newRow("refused") << u"This desktop is full: 64 people are drawing"_s;
    }
    void applicationDecidesOnAProfileConnection() {
        QFETCH(QString, refusal);
        TPair pair;
        QVERIFY(pair.Pair().Ok());
        pair.Desktop.Refusal = refusal;
        pair.Desktop.Log.clear();
        auto done = std::make_shared<TCompletion>();
        pair.Active->ConnectProfile(pair.Companion.LocalProfile.ProfileIdentifier, pair.Desktop.LocalProfile, done);
        pair.Wire.Pump();
        const TOpResult result = done->Wait(std::chrono::milliseconds(0));
        QCOMPARE(result.Code, refusal.isEmpty() ? ocOk : ocRefused);
        QCOMPARE(result.Reason, refusal);
        // The application was asked about the companion's profile, as the desktop knows it.
        QCOMPARE(pair.Desktop.AskedToAccept.size(), 1);
        QCOMPARE(pair.Desktop.AskedToAccept[0].ProfileIdentifier, pair.Companion.LocalProfile.ProfileIdentifier);
        QCOMPARE(pair.Desktop.AskedToAccept[0].ManagerIdentifier, u"companion"_s);
        QCOMPARE(pair.Desktop.Log, refusal.isEmpty() ? QStringList{u"connected back"_s} : QStringList{});
        QVERIFY(!pair.CompanionLink->Closed);

        auto toDesktop = std::make_shared<TCompletion>();
        pair.Active->Send(pair.Companion.LocalProfile.ProfileIdentifier, pair.Desktop.LocalProfile, u"Draw"_s,
                          QCborValue(u"x"_s), toDesktop);
        auto toCompanion = std::make_shared<TCompletion>();
        pair.Passive->Send(pair.Desktop.LocalProfile.ProfileIdentifier, pair.Companion.LocalProfile, u"Name"_s,
                           QCborValue(u"y"_s), toCompanion);
        pair.Wire.Pump();
        QCOMPARE(pair.Desktop.Arrived.size(), std::size_t(refusal.isEmpty() ? 1 : 0));
        QCOMPARE(pair.Companion.Arrived.size(), std::size_t(refusal.isEmpty() ? 1 : 0));
        if (!refusal.isEmpty()) {
            QCOMPARE(toDesktop->Wait(std::chrono::milliseconds(0)).Code, ocNotConnected);
            QCOMPARE(toCompanion->Wait(std::chrono::milliseconds(0)).Code, ocNotConnected);
        }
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
