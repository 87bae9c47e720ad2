// The desktop's core without a window: fake companions connect through the link interface and send
// decoded messages; what the host reports to a window is written down as lines of a log.
#include "host/DesktopHost.h"
#include "web/WebCompanionServer.h"

#include <QTest>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A companion that hears what the host tells it.
class TFakeCompanion final : public TCompanionLink {
public:
    explicit TFakeCompanion(std::string Name, bool Connected = true,
                            TParticipantKind Kind = TParticipantKind::pkApp, QString Given = {})
        : fSender(std::move(Name)), fConnected(Connected), fKind(Kind), fGiven(std::move(Given)) {}

    std::string Sender() const override { return fSender; }
    TParticipantKind Kind() const override { return fKind; }
    QString GivenName() const override { return fGiven; }
    void Remove(const QString& Reason) override { Removed = Reason; }
    bool StillConnected() const override { return fConnected; }
    void SendDesktopName(const QString& Name) override { Names.append(Name); }
    void SendSurfaceSize(const TSurfaceSize& Size) override { Surfaces.push_back(Size); }
    void SendSceneSync(const QByteArray& Payload) override {
        Syncs.push_back(Payload);
        Order += u'S';
    }
    void SendLiveStrokes(const QByteArray& Payload) override {
        Live.push_back(Payload);
        Order += u'L';
    }
    bool SyncBusy() const override { return Busy; }

    QStringList Names;
    std::vector<TSurfaceSize> Surfaces;
    std::vector<QByteArray> Syncs;
    std::vector<QByteArray> Live;
    // S for each SceneSync, L for each LiveStrokes, in the order sent.
    QString Order;
    bool Busy = false;
    // Why the desktop removed it, once it has.
    QString Removed;

private:
    std::string fSender;
    bool fConnected;
    TParticipantKind fKind;
    QString fGiven;
};

TAppMessage Action(TSceneActionType Kind, std::uint64_t Data = 0, std::vector<TPointF> Points = {}) {
    TAppMessage message;
    message.Kind = TAppMessageKind::amSceneAction;
    message.Action = MakeSceneAction(Kind, Data, std::move(Points));
    return message;
}

TAppMessage DesktopName(const QString& Name) {
    TAppMessage message;
    message.Kind = TAppMessageKind::amDesktopName;
    message.Name = Name;
    return message;
}

TAppMessage Stroke() {
    return Action(saFreehand, 0, {{0.0f, 0.0f}, {1.0f, 1.0f}});
}

TAppMessage Progress(TStrokeProgressOp Op, std::uint32_t Id, std::uint32_t First, std::vector<TPointF> Points = {}) {
    TAppMessage message;
    message.Kind = TAppMessageKind::amStrokeProgress;
    message.Progress = TStrokeProgress{Id, Op, First, std::move(Points)};
    return message;
}

// One thing that happens to the host.
struct TStep {
    enum { stMessage, stFillUp, stGone, stUnpaired } Kind = stMessage;
    std::string Sender = "A";
    TAppMessage Message;
};

TStep Send(TAppMessage Message, std::string Sender = "A") {
    return TStep{TStep::stMessage, std::move(Sender), std::move(Message)};
}
// The store's limit becomes what is stored now: the next stroke finds the drawing full.
const TStep FillUp{TStep::stFillUp, "", {}};
TStep Goes(std::string Sender) { return TStep{TStep::stGone, std::move(Sender), {}}; }
TStep Unpairs(std::string Sender) { return TStep{TStep::stUnpaired, std::move(Sender), {}}; }

const QString FullText = u"the drawing is full: undo or clear to draw on"_s;

} // namespace

Q_DECLARE_METATYPE(std::vector<TStep>)

class tst_DesktopHost : public QObject {
    Q_OBJECT

    std::unique_ptr<TDesktopHost> fHost;
    QStringList fLog;

private Q_SLOTS:
    void init() {
        fHost = std::make_unique<TDesktopHost>();
        // Nothing of the host reaches a network here.
        fHost->TetheringManager().SetEnabled(false);
        fHost->TetheringManager().SetListenAddress(QHostAddress::LocalHost);
        fHost->TetheringManager().SetDiscoveryPort(0);
        fHost->OpenScene(0);
        fLog.clear();
        fHost->OnSceneChanged = [this] { fLog.append(u"scene"_s); };
        fHost->OnLiveStrokeUpdated = [this](const std::string& Sender, std::uint32_t Stroke, std::uint32_t First,
                                            const std::vector<TPointF>& Points, const TSceneBrush&) {
            fLog.append(u"update %1 %2 from %3, %4 points"_s.arg(QString::fromStdString(Sender)).arg(Stroke).arg(First).arg(Points.size()));
        };
        fHost->OnLiveStrokeCancelled = [this](const std::string& Sender, std::uint32_t Stroke) {
            fLog.append(u"cancel %1 %2"_s.arg(QString::fromStdString(Sender)).arg(Stroke));
        };
        fHost->OnLiveStrokeDropped = [this](const std::string& Sender) {
            fLog.append(u"drop %1"_s.arg(QString::fromStdString(Sender)));
        };
        fHost->OnLiveStrokeStored = [this](const std::string& Sender, const TScene& Scene) {
            // Called right after the stroke is stored: the scene already holds it as its last action.
            const bool last = Scene.ActionCount() > 0 && Scene.StoredAction(Scene.ActionCount() - 1).Action == saFreehand;
            fLog.append(u"stored %1%2"_s.arg(QString::fromStdString(Sender), last ? u""_s : u" (not yet in the scene)"_s));
        };
        fHost->OnStatusChanged = [this] { fLog.append(u"status %1"_s.arg(fHost->ConnectedCompanions())); };
        fHost->OnDrawingFullChanged = [this](bool Full) { fLog.append(Full ? u"full"_s : u"room"_s); };
    }
    void cleanup() { fHost.reset(); }

    // What the last step reports, after the steps before it.
    void messagesApplyTheirRules_data() {
        QTest::addColumn<std::vector<TStep>>("steps");
        QTest::addColumn<QStringList>("reported");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<std::vector<TSceneActionType>>("stored");
        QTest::addColumn<int>("connected");

        using Kinds = std::vector<TSceneActionType>;
        QTest::newRow("stroke stored") << std::vector{Send(Stroke())} << QStringList{u"stored A"_s, u"scene"_s} << QString()
                                       << Kinds{saFreehand} << 2;
        QTest::newRow("colour stored, no stroke in progress touched")
            << std::vector{Send(Action(saStrokeColor, 0xFFFF0000))} << QStringList{u"scene"_s} << QString()
            << Kinds{saStrokeColor} << 2;
        QTest::newRow("refused when the drawing is full")
            << std::vector{Send(Stroke()), FillUp, Send(Stroke())}
            << QStringList{u"drop A"_s, u"scene"_s, u"full"_s} << FullText << Kinds{saFreehand} << 2;
        QTest::newRow("a second refusal says it again, full already")
            << std::vector{Send(Stroke()), FillUp, Send(Stroke()), Send(Stroke(), "B")}
            << QStringList{u"drop B"_s, u"scene"_s} << FullText << Kinds{saFreehand} << 2;
        QTest::newRow("undo makes room")
            << std::vector{Send(Stroke()), FillUp, Send(Stroke()), Send(Action(saUndo))}
            << QStringList{u"room"_s, u"scene"_s} << QString() << Kinds{} << 2;
        QTest::newRow("clear drops the sender's stroke in progress and makes room")
            << std::vector{Send(Stroke()), FillUp, Send(Stroke()), Send(Action(saClear))}
            << QStringList{u"drop A"_s, u"room"_s, u"scene"_s} << QString() << Kinds{} << 2;
        QTest::newRow("an undo takes back the sender's own last action, not another's")
            << std::vector{Send(Stroke()), Send(Action(saPenWidth, 4)), Send(Stroke(), "B"), Send(Action(saUndo), "A")}
            << QStringList{u"scene"_s} << QString()
            << Kinds{saFreehand, saStrokeColor, saFillColor, saPenWidth, saFreehand} << 2;
        QTest::newRow("stroke update reaches the window")
            << std::vector{Send(Progress(spPoints, 7, 0, {{0.1f, 0.1f}, {0.2f, 0.2f}}))}
            << QStringList{u"update A 7 from 0, 2 points"_s} << QString() << Kinds{} << 2;
        QTest::newRow("stroke cancel reaches the window")
            << std::vector{Send(Progress(spPoints, 7, 0, {{0.1f, 0.1f}})), Send(Progress(spCancel, 7, 0), "B")}
            << QStringList{u"cancel B 7"_s} << QString() << Kinds{} << 2;
        QTest::newRow("a desktop's own messages are ignored")
            << std::vector{Send(DesktopName(u"x"_s))}
            << QStringList{} << QString() << Kinds{} << 2;
        QTest::newRow("unpair clears and makes room")
            << std::vector{Send(Stroke()), FillUp, Send(Stroke()), Unpairs("A")}
            << QStringList{u"status 1"_s, u"drop A"_s, u"room"_s, u"scene"_s} << QString() << Kinds{} << 1;
        QTest::newRow("a companion gone drops its stroke in progress, not its drawing")
            << std::vector{Send(Stroke()), Goes("B")} << QStringList{u"status 1"_s, u"drop B"_s} << QString()
            << Kinds{saFreehand} << 1;
        QTest::newRow("one never connected going drops its stroke all the same")
            << std::vector{Goes("C")} << QStringList{u"drop C"_s} << QString() << Kinds{} << 2;
    }
    void messagesApplyTheirRules() {
        QFETCH(std::vector<TStep>, steps);
        QFETCH(QStringList, reported);
        QFETCH(QString, refusal);
        QFETCH(std::vector<TSceneActionType>, stored);
        QFETCH(int, connected);

        fHost->Connect(std::make_shared<TFakeCompanion>("A"));
        fHost->Connect(std::make_shared<TFakeCompanion>("B"));
        QString answer;
        for (const TStep& step : steps) {
            fLog.clear();
            answer.clear();
            switch (step.Kind) {
            case TStep::stMessage:
                answer = fHost->Receive(step.Sender, step.Message, u"test"_s);
                break;
            case TStep::stFillUp:
                fHost->SetSceneMemory(fHost->Scene()->StoredBytes());
                break;
            case TStep::stGone:
                fHost->Gone(step.Sender);
                break;
            case TStep::stUnpaired:
                fHost->Unpaired(step.Sender);
                break;
            }
        }
        QCOMPARE(fLog, reported);
        QCOMPARE(answer, refusal);
        std::vector<TSceneActionType> kinds;
        for (std::uint32_t i = 0; i < fHost->Scene()->ActionCount(); ++i)
            kinds.push_back(fHost->Scene()->StoredAction(i).Action);
        QCOMPARE(kinds, stored);
        QCOMPARE(fHost->ConnectedCompanions(), connected);
        QCOMPARE(fHost->DrawingFull(), refusal == FullText);
    }

    // A companion is answered the name as it connects, then told the surface size once per size.
    void connectingCompanionHearsNameAndSize() {
        qputenv("COMPUTERNAME", "Atelier");
        fHost->SetSurfaceSize(TSurfaceSize{640, 431});
        auto early = std::make_shared<TFakeCompanion>("A");
        fHost->Connect(early);
        QCOMPARE(early->Names, QStringList{u"Atelier"_s});
        QCOMPARE(early->Surfaces, (std::vector{TSurfaceSize{640, 431}}));
        QCOMPARE(fLog, QStringList{u"status 1"_s});

        fHost->SetSurfaceSize(TSurfaceSize{800, 600});
        QCOMPARE(early->Surfaces.size(), 1u); // told when the change is over, not at each resize
        auto late = std::make_shared<TFakeCompanion>("B");
        fHost->Connect(late);
        fHost->TellSurfaceSize();
        fHost->TellSurfaceSize();
        QCOMPARE(early->Surfaces, (std::vector{TSurfaceSize{640, 431}, TSurfaceSize{800, 600}}));
        QCOMPARE(late->Surfaces, (std::vector{TSurfaceSize{800, 600}}));
        qunsetenv("COMPUTERNAME");
    }

    // One that went before the host registered it is answered the name and nothing more.
    void companionGoneBeforeRegisteringIsNotCounted() {
        auto gone = std::make_shared<TFakeCompanion>("A", false);
        fHost->SetSurfaceSize(TSurfaceSize{10, 10});
        fHost->Connect(gone);
        QCOMPARE(gone->Names.size(), 1);
        QVERIFY(gone->Surfaces.empty());
        QCOMPARE(fHost->ConnectedCompanions(), 0);
        QVERIFY(fLog.isEmpty());
    }

    // A tethering resource counts only under its exact hint and kind; a refused one is refused.
    void resourcesApplyAsTheirHintSays_data() {
        QTest::addColumn<QString>("hint");
        QTest::addColumn<bool>("asText");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("full");
        QTest::addColumn<std::uint32_t>("stored");
        QTest::addColumn<bool>("refused");

        const QByteArray stroke = AppProtocol::EncodeSceneAction(Stroke().Action);
        QTest::newRow("stroke") << u"SceneUpdate"_s << false << stroke << false << 1u << false;
        QTest::newRow("stroke, the drawing full") << u"SceneUpdate"_s << false << stroke << true << 0u << true;
        QTest::newRow("hint in other case") << u"sceneupdate"_s << false << stroke << false << 0u << false;
        QTest::newRow("hint with trailing blank") << u"SceneUpdate "_s << false << stroke << false << 0u << false;
        QTest::newRow("string with the hint") << u"SceneUpdate"_s << true << QByteArray("01000000") << false << 0u
                                              << false;
        QTest::newRow("empty stream") << u"SceneUpdate"_s << false << QByteArray() << false << 0u << false;
        QTest::newRow("truncated stroke") << u"SceneUpdate"_s << false << stroke.chopped(3) << false << 0u << false;
    }
    void resourcesApplyAsTheirHintSays() {
        QFETCH(QString, hint);
        QFETCH(bool, asText);
        QFETCH(QByteArray, payload);
        QFETCH(bool, full);
        QFETCH(std::uint32_t, stored);
        QFETCH(bool, refused);

        if (full) {
            fHost->Receive("A", Action(saPenWidth, 3), u"test"_s);
            fHost->SetSceneMemory(fHost->Scene()->StoredBytes());
        }
        const std::uint32_t before = fHost->Scene()->ActionCount();
        TResourceValue value = asText ? TResourceValue(QString::fromUtf8(payload))
                                      : TResourceValue(std::make_unique<TMemoryStream>(
                                            std::vector<std::uint8_t>(payload.begin(), payload.end())));
        TTetheringProfileInfo from;
        from.ManagerIdentifier = u"A"_s;
        const TRemoteResource resource(from, hint, std::move(value));
        fHost->ResourceReceived(resource);
        QCOMPARE(fHost->Scene()->ActionCount() - before, stored);
        QCOMPARE(resource.Refused(), refused);
    }

    // The page and the tethering port count guesses at the one access code together.
    void guessesAreCountedOnceForTheDesktop() {
        const std::shared_ptr<TGuessBudget> guesses = fHost->TetheringManager().GuessBudget();
        QVERIFY(guesses);
        QCOMPARE(fHost->WebServer().GuessBudget(), guesses);
        const QHostAddress guesser(u"192.0.2.9"_s);
        QVERIFY(guesses->OpenChallenge(guesser));
        QVERIFY(guesses->StartCheck(guesser));
        guesses->Failed(guesser);
        // What a page's exchange asks of the server's budget is what the tethering port would be told.
        QVERIFY(fHost->WebServer().GuessBudget()->WaitMs(guesser) > 0);
    }

    // A companion proves its key as it sends; after it went, whoever connects next under its
    // identifier must prove the key again before its unpair takes that key's drawing away.
    void unpairTakesOnlyWhatTheConnectionProved_data() {
        QTest::addColumn<QString>("secondProves"); // the key the second connection proves, or none
        QTest::addColumn<bool>("drawingStays");
        QTest::newRow("a stranger under its identifier") << QString() << true;
        QTest::newRow("a stranger with its own key") << u"other"_s << true;
        QTest::newRow("the companion again") << u"mine"_s << false;
    }
    void unpairTakesOnlyWhatTheConnectionProved() {
        QFETCH(QString, secondProves);
        QFETCH(bool, drawingStays);
        const auto send = [this](const QString& Key, const TAppMessage& Message) {
            TTetheringProfileInfo from;
            from.ManagerIdentifier = u"A"_s;
            const QByteArray bytes = Message.Kind == TAppMessageKind::amSceneAction ? AppProtocol::EncodeSceneAction(Message.Action)
                                                                                    : QByteArray();
            TRemoteResource resource(from, u"SceneUpdate"_s,
                                     TResourceValue(std::make_unique<TMemoryStream>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))));
            if (!Key.isEmpty())
                resource.SetProvenSender(Key);
            fHost->ResourceReceived(resource);
        };
        fHost->Connect(std::make_shared<TFakeCompanion>("A"));
        send(u"mine"_s, Stroke());
        fHost->Gone("A");
        fHost->Connect(std::make_shared<TFakeCompanion>("A"));
        if (!secondProves.isEmpty())
            send(secondProves, Action(saClear));
        fHost->Unpaired("A");
        const bool strokeLeft = fHost->Scene()->ActionCount() > 0 &&
                                fHost->Scene()->StoredAction(fHost->Scene()->ActionCount() - 1).Action == saFreehand;
        QCOMPARE(strokeLeft, drawingStays);

        // What a connection sends can reach the host before the connection is registered (they come
        // by different ways from the network thread): its registration keeps what it proved.
        fHost->Gone("A");
        send(u"late"_s, Stroke());
        fHost->Connect(std::make_shared<TFakeCompanion>("A"));
        const std::uint32_t before = fHost->Scene()->ActionCount();
        fHost->Unpaired("A");
        QVERIFY(fHost->Scene()->ActionCount() < before);
    }

    // Who may draw: the room's size, whom the person at the desktop removed, and the pause.
    void whoMayDraw_data() {
        QTest::addColumn<QString>("happening");
        QTest::addColumn<QString>("admitted");  // the refusal Admit gives the sender asking
        QTest::addColumn<QString>("answered");  // what an action of the sender asking is answered
        QTest::addColumn<int>("turnedAway");

        const QString full = u"This desktop is full: 2 people are drawing"_s;
        const QString removed = u"The person at the desktop removed you from this drawing"_s;
        QTest::newRow("a place left") << u"C asks, A left"_s << QString() << QString() << 0;
        QTest::newRow("room full") << u"C asks"_s << full << QString() << 1;
        QTest::newRow("someone inside comes back at a full room") << u"A asks"_s << QString() << QString() << 0;
        QTest::newRow("removed") << u"A asks, A removed"_s << removed << removed << 0;
        QTest::newRow("removed, until the next new address") << u"A asks, A removed, new address"_s << QString()
                                                             << QString() << 0;
        QTest::newRow("paused") << u"A asks, paused"_s << QString() << TDesktopHost::PausedReason() << 0;
        QTest::newRow("resumed") << u"A asks, paused, resumed"_s << QString() << QString() << 0;
    }
    void whoMayDraw() {
        QFETCH(QString, happening);
        QFETCH(QString, admitted);
        QFETCH(QString, answered);
        QFETCH(int, turnedAway);

        fHost->SetRoomSize(2);
        auto a = std::make_shared<TFakeCompanion>("A");
        fHost->Connect(a);
        fHost->Connect(std::make_shared<TFakeCompanion>("B"));
        const QStringList steps = happening.split(u", "_s);
        for (const QString& step : steps.mid(1)) {
            if (step == u"A left")
                fHost->Gone("A");
            else if (step == u"A removed")
                fHost->Remove("A");
            else if (step == u"new address")
                fHost->WebServer().RenewToken();
            else if (step == u"paused")
                fHost->SetPaused(true);
            else if (step == u"resumed")
                fHost->SetPaused(false);
        }
        const std::string asking = steps.first().left(1).toStdString();
        QCOMPARE(fHost->Admit(asking), admitted);
        const std::uint32_t before = fHost->Scene()->ActionCount();
        QCOMPARE(fHost->Receive(asking, Stroke(), u"test"_s), answered);
        QCOMPARE(fHost->Scene()->ActionCount() - before, answered.isEmpty() ? 1u : 0u);
        QCOMPARE(fHost->Room().TurnedAway(), turnedAway);
        // A removed companion's connection is ended, and it is told why where its path can say it.
        const QString removal = u"The person at the desktop removed you from this drawing"_s;
        QCOMPARE(a->Removed, happening.contains(u"removed"_s) ? removal : QString());
    }

    // A companion turned away by a full room makes a page that draws nothing give way, as a page that
    // comes would: its next try gets the place.
    void aCompanionTurnedAwayTakesAnIdlePagesPlace() {
        fHost->SetRoomSize(1);
        TWebServerLimits limits = fHost->WebServer().Limits();
        limits.IdleGivesWayMs = 0;
        fHost->WebServer().SetLimits(limits);
        QString error;
        QVERIFY2(fHost->WebServer().Listen(QHostAddress::LocalHost, 0, error), qPrintable(error));
        const quint16 port = fHost->WebServer().Port();
        QWebSocket page(u"http://127.0.0.1:%1"_s.arg(port));
        QList<TWebMessage> heard;
        connect(&page, &QWebSocket::binaryMessageReceived, &page,
                [&heard](const QByteArray& Bytes) { heard.append(WebProtocol::DecodeDesktopMessage(Bytes)); });
        page.open(QUrl(u"ws://127.0.0.1:%1/%2/ws"_s.arg(port).arg(QString::fromLatin1(fHost->WebServer().Token()))));
        QTRY_COMPARE(page.state(), QAbstractSocket::ConnectedState);
        TWebHello hello;
        hello.PageId = QByteArray(WebProtocol::PageIdBytes, 'p');
        page.sendBinaryMessage(WebProtocol::EncodeHello(hello));
        QTRY_COMPARE(fHost->Room().Inside(), 1);

        QCOMPARE(fHost->Admit("C"), u"This desktop is full: 1 person is drawing"_s);
        QTRY_COMPARE(page.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(heard.last().Type, wtRefused);
        QCOMPARE(heard.last().Refused.Reason, wrRoomFull);
        QTRY_COMPARE(fHost->Room().Inside(), 0);
        QCOMPARE(fHost->Admit("C"), QString());
    }

    // The list of people follows who comes and goes, with the name each gave or one after its kind,
    // and how many strokes of theirs the drawing holds.
    void peopleFollowJoinsAndLeaves() {
        const auto people = [this] {
            QStringList list;
            for (const TParticipant& person : fHost->Participants())
                list.append(u"%1 %2"_s.arg(person.Name).arg(person.Strokes));
            return list;
        };
        fHost->Connect(std::make_shared<TFakeCompanion>("web:01", true, TParticipantKind::pkPage));
        fHost->Connect(std::make_shared<TFakeCompanion>("T", true, TParticipantKind::pkApp, u"Ann's\ntablet"_s));
        fHost->Connect(std::make_shared<TFakeCompanion>("web:02", true, TParticipantKind::pkPage, u"Ben"_s));
        fHost->Connect(std::make_shared<TFakeCompanion>("C", true, TParticipantKind::pkCommandLine));
        fHost->Connect(std::make_shared<TFakeCompanion>("web:03", true, TParticipantKind::pkPage));
        fHost->Receive("web:01", Stroke(), u"test"_s);
        fHost->Receive("web:01", Stroke(), u"test"_s);
        fHost->Receive("C", Stroke(), u"test"_s);
        QCOMPARE(people(), (QStringList{u"Phone 1 2"_s, u"Ann's\uFFFDtablet 0"_s, u"Ben 0"_s, u"Command line 1 1"_s,
                                        u"Phone 2 0"_s}));

        fHost->Gone("web:01");
        fHost->Receive("web:03", Action(saClear), u"test"_s);
        fHost->Receive("C", Action(saUndo), u"test"_s);
        QCOMPARE(people(), (QStringList{u"Ann's\uFFFDtablet 0"_s, u"Ben 0"_s, u"Command line 1 0"_s, u"Phone 2 0"_s}));
        // A page that comes back keeps its name; its drawing stayed while it was away.
        fHost->Connect(std::make_shared<TFakeCompanion>("web:01", true, TParticipantKind::pkPage));
        QCOMPARE(people().last(), u"Phone 1 2"_s);
        fHost->RemoveDrawingOf("web:01");
        QCOMPARE(people().last(), u"Phone 1 0"_s);
        QCOMPARE(fHost->Participants().front().Kind, TParticipantKind::pkApp);
    }

    // Clear all takes everyone's work; giving it back puts it under what was drawn since, each
    // stroke its author's again, so that each person's own undo still takes back their own.
    void clearAllCanBeGivenBack() {
        auto watcher = std::make_shared<TFakeCompanion>("W");
        fHost->Connect(watcher);
        const auto strokeAt = [](float Y) { return Action(saFreehand, 0, {{0.1f, Y}, {0.9f, Y}}); };
        const auto heights = [this] {
            QList<float> list;
            for (std::uint32_t i = 0; i < fHost->Scene()->ActionCount(); ++i) {
                const TSceneAction& action = fHost->Scene()->StoredAction(i);
                if (action.Action == saFreehand)
                    list.append(action.Points[0].Y);
            }
            return list;
        };
        fHost->Receive("A", strokeAt(0.1f), u"test"_s);
        fHost->Receive("B", Action(saStrokeColor, 0xFFFF0000), u"test"_s);
        fHost->Receive("B", strokeAt(0.2f), u"test"_s);
        fHost->Receive("A", strokeAt(0.3f), u"test"_s);
        fHost->Receive("A", Action(saBackColor, 0xFF202020), u"test"_s);
        fHost->SyncReceivers();
        const std::size_t told = watcher->Syncs.size();

        fHost->ClearAll();
        QCOMPARE(fHost->Scene()->ActionCount(), 0u);
        QVERIFY(fHost->CanGiveBack());
        fHost->SyncReceivers();
        QCOMPARE(watcher->Syncs.size(), told + 1);
        fHost->Receive("B", strokeAt(0.4f), u"test"_s);

        fHost->GiveBack();
        QVERIFY(!fHost->CanGiveBack());
        QCOMPARE(heights(), (QList<float>{0.1f, 0.2f, 0.3f, 0.4f}));
        QCOMPARE(fHost->Scene()->ClearColor(), 0xFF202020u);
        QCOMPARE(fHost->PenOf("B").StrokeColor, 0xFFFF0000u);
        fHost->Receive("A", Action(saUndo), u"test"_s);
        QCOMPARE(heights(), (QList<float>{0.1f, 0.2f, 0.4f}));
        // The desktop's own undo takes back the latest, whoever drew it.
        QVERIFY(fHost->UndoLatest());
        QCOMPARE(heights(), (QList<float>{0.1f, 0.2f}));
        QCOMPARE(fHost->Participants().front().Strokes, 0u);
    }

    // Each stroke in progress is drawn with its own author's pen, and follows it when it changes.
    void eachStrokeInProgressHasItsAuthorsPen() {
        QList<QPair<QString, TAlphaColor>> pens;
        fHost->OnLiveStrokeUpdated = [&](const std::string& Sender, std::uint32_t, std::uint32_t,
                                         const std::vector<TPointF>&, const TSceneBrush& Pen) {
            pens.append({QString::fromStdString(Sender), Pen.StrokeColor});
        };
        fHost->OnPenChanged = [&](const std::string& Sender, const TSceneBrush& Pen) {
            pens.append({u"pen of "_s + QString::fromStdString(Sender), Pen.StrokeColor});
        };
        fHost->Receive("A", Action(saStrokeColor, 0xFFFF0000), u"test"_s);
        fHost->Receive("B", Progress(spPoints, 1, 0, {{0.1f, 0.1f}, {0.2f, 0.2f}}), u"test"_s);
        fHost->Receive("A", Progress(spPoints, 1, 0, {{0.1f, 0.1f}, {0.2f, 0.2f}}), u"test"_s);
        fHost->Receive("A", Action(saStrokeColor, 0xFF0000FF), u"test"_s);
        fHost->Receive("B", Action(saUndo), u"test"_s); // nothing of B's: no pen changes
        fHost->Receive("A", Action(saUndo), u"test"_s);
        const QList<QPair<QString, TAlphaColor>> expected = {
            {u"pen of A"_s, 0xFFFF0000}, {u"B"_s, 0xFFFFFFFF}, {u"A"_s, 0xFFFF0000},
            {u"pen of A"_s, 0xFF0000FF}, {u"pen of A"_s, 0xFFFF0000}};
        QCOMPARE(pens, expected);
        QCOMPARE(fHost->PenOf("A").StrokeColor, 0xFFFF0000u);
    }

    // Companions and pages that (re)send their whole drawing, with a clear first, as they do on their
    // first connection and after a desktop restart: each replaces its own work only.
    void resyncsReplaceOnlyTheirOwnWork_data() {
        QTest::addColumn<QStringList>("drawnBefore");
        QTest::addColumn<QStringList>("resyncing");

        QTest::newRow("a first-time companion joins a drawn desktop") << QStringList{u"A"_s, u"B"_s}
                                                                      << QStringList{u"C"_s};
        QTest::newRow("a companion that drew before comes back") << QStringList{u"A"_s, u"B"_s, u"C"_s}
                                                                 << QStringList{u"B"_s};
        QTest::newRow("a restarted desktop, three devices come back") << QStringList{}
                                                                      << QStringList{u"A"_s, u"B"_s, u"C"_s};
    }
    void resyncsReplaceOnlyTheirOwnWork() {
        QFETCH(QStringList, drawnBefore);
        QFETCH(QStringList, resyncing);
        // Each device's drawing: its colour, then a stroke at its own height.
        const auto drawingOf = [](const QString& Device) {
            const float y = float(Device.at(0).unicode() - u'A' + 1) / 8;
            return std::vector{Action(saStrokeColor, 0xFF000000u | Device.at(0).unicode()),
                               Action(saFreehand, 0, {{0.1f, y}, {0.9f, y}})};
        };
        const auto send = [&](const QString& Device, bool Resync) {
            if (Resync)
                fHost->Receive(Device.toStdString(), Action(saClear), u"test"_s);
            for (const TAppMessage& message : drawingOf(Device))
                fHost->Receive(Device.toStdString(), message, u"test"_s);
        };
        for (const QString& device : drawnBefore)
            send(device, false);
        for (const QString& device : resyncing)
            send(device, true);

        // Every device's stroke is there once, in its own colour.
        QStringList everyone = drawnBefore + resyncing;
        everyone.removeDuplicates();
        everyone.sort();
        QStringList shown;
        TSceneBrush brush = TScene::StartingBrush();
        for (std::uint32_t i = 0; i < fHost->Scene()->ActionCount(); ++i) {
            const TSceneAction& action = fHost->Scene()->StoredAction(i);
            TScene::ApplyToBrush(brush, action);
            if (action.Action == saFreehand)
                shown.append(QString(QChar(char16_t(brush.StrokeColor & 0xFFFF))));
        }
        shown.sort();
        QCOMPARE(shown, everyone);
    }

    // Everyone connected is told the whole drawing as they connect and then what changed, once a
    // frame; one whose last message has not left yet is skipped, and then told everything at once.
    void companionsHoldTheDesktopsDrawing() {
        fHost->Receive("A", Action(saBackColor, 0xFF101010), u"test"_s);
        fHost->Receive("A", Stroke(), u"test"_s);
        auto quick = std::make_shared<TFakeCompanion>("B");
        auto slow = std::make_shared<TFakeCompanion>("C");
        fHost->Connect(quick);
        fHost->Connect(slow);
        QCOMPARE(quick->Syncs.size(), 1u);
        slow->Busy = true;
        for (int i = 0; i < 20; ++i) {
            fHost->Receive("B", Stroke(), u"test"_s);
            fHost->Receive(i % 2 ? "A" : "B", Action(saUndo), u"test"_s);
            fHost->SyncReceivers();
        }
        // Nothing queued for a companion that is behind...
        QCOMPARE(slow->Syncs.size(), 1u);
        slow->Busy = false;
        fHost->SyncReceivers();
        // ...and then one message with everything that changed.
        QCOMPARE(slow->Syncs.size(), 2u);
        for (const auto& companion : {quick, slow}) {
            TScene copy;
            for (const QByteArray& payload : companion->Syncs) {
                TSceneSync sync;
                QString reason;
                QVERIFY2(SceneSync::Decode(payload, sync, reason), qPrintable(reason));
                QVERIFY2(SceneSync::Apply(copy, std::move(sync), reason), qPrintable(reason));
            }
            QCOMPARE(copy.ClearColor(), fHost->Scene()->ClearColor());
            QCOMPARE(copy.ActionCount(), fHost->Scene()->ActionCount());
            // As the wire carries them: a data word keeps its low 32 bits.
            for (std::uint32_t i = 0; i < copy.ActionCount(); ++i)
                QCOMPARE(AppProtocol::EncodeSceneAction(copy.StoredAction(i)),
                         AppProtocol::EncodeSceneAction(fHost->Scene()->StoredAction(i)));
        }
    }

    // What others draw in progress reaches every other companion, in their pen, a few points at a
    // time; never a companion's own; and a finished stroke ends only after the drawing holding it.
    void othersStrokesInProgressReachEveryoneElse() {
        auto drawer = std::make_shared<TFakeCompanion>("A");
        auto watcher = std::make_shared<TFakeCompanion>("B");
        fHost->Connect(drawer);
        fHost->Connect(watcher);
        fHost->Receive("A", Action(saStrokeColor, 0xFFFF0000), u"test"_s);
        fHost->Receive("A", Progress(spPoints, 3, 0, {{0.1f, 0.1f}, {0.2f, 0.1f}}), u"test"_s);
        fHost->SyncReceivers();
        fHost->SyncReceivers(); // the drawing first, then the stroke
        watcher->Busy = true;
        fHost->Receive("A", Progress(spPoints, 3, 2, {{0.3f, 0.1f}}), u"test"_s);
        fHost->Receive("A", Progress(spPoints, 3, 3, {{0.4f, 0.1f}}), u"test"_s);
        fHost->SyncReceivers();
        watcher->Busy = false;
        fHost->SyncReceivers();
        fHost->Receive("A", Action(saFreehand, 0, {{0.1f, 0.1f}, {0.4f, 0.1f}}), u"test"_s);
        fHost->SyncReceivers();
        fHost->SyncReceivers();

        QCOMPARE(drawer->Live.size(), 0u);
        QCOMPARE(watcher->Order, u"SSLLSL"_s);
        std::vector<std::vector<TLiveStrokeEntry>> told;
        for (const QByteArray& payload : watcher->Live) {
            QString reason;
            told.emplace_back();
            QVERIFY2(LiveStrokesMessage::Decode(payload, told.back(), reason), qPrintable(reason));
            QCOMPARE(told.back().size(), 1u);
        }
        const TLiveStrokeEntry& first = told[0][0];
        QCOMPARE(first.Op, TLiveStrokeEntry::opPoints);
        QCOMPARE(first.Color, 0xFFFF0000u);
        QCOMPARE(first.First, 0u);
        QCOMPARE(first.Points.size(), 2u);
        // The two updates it missed while busy come as one.
        QCOMPARE(told[1][0].First, 2u);
        QCOMPARE(told[1][0].Points.size(), 2u);
        QCOMPARE(told[1][0].Slot, first.Slot);
        QCOMPARE(told[2][0].Op, TLiveStrokeEntry::opEnded);
    }

    // A huge stroke in progress reaches the others a pass at a time, never more than a pass's points
    // in one message, and whole in the end.
    void hugeStrokesReachOthersAPassAtATime() {
        auto drawer = std::make_shared<TFakeCompanion>("A");
        auto watcher = std::make_shared<TFakeCompanion>("B");
        fHost->Connect(drawer);
        fHost->Connect(watcher);
        fHost->SyncReceivers();
        const std::size_t count = 3 * TDesktopHost::LivePointsPerPass + 7;
        std::vector<TPointF> points(count);
        for (std::size_t i = 0; i < count; ++i)
            points[i] = {float(i % 97) / 97.0f, float(i % 89) / 89.0f};
        fHost->Receive("A", Progress(spPoints, 3, 0, points), u"test"_s);
        TLiveStrokes rebuilt;
        std::size_t heard = 0;
        for (int pass = 0; pass < 8; ++pass) {
            fHost->SyncReceivers();
            for (; heard < watcher->Live.size(); ++heard) {
                std::vector<TLiveStrokeEntry> entries;
                QString reason;
                QVERIFY2(LiveStrokesMessage::Decode(watcher->Live[heard], entries, reason), qPrintable(reason));
                std::size_t told = 0;
                for (const TLiveStrokeEntry& entry : entries) {
                    told += entry.Points.size();
                    rebuilt.Update(std::to_string(entry.Slot), entry.Id, entry.First, entry.Points, 0);
                }
                QVERIFY(told <= TDesktopHost::LivePointsPerPass);
            }
        }
        QCOMPARE(heard, std::size_t(4));
        QCOMPARE(rebuilt.Strokes().size(), std::size_t(1));
        QCOMPARE(rebuilt.Strokes().begin()->second.Points.size(), count);
    }

    // Past the budget of points in progress the host thins a stroke it has partly told others: they
    // hear it end and come again from its first point, and rebuild what the host holds, as a
    // companion's window does with what it is told (an end drops the slot's stroke, points update it).
    void receiversRebuildAThinnedStroke() {
        auto drawer = std::make_shared<TFakeCompanion>("A");
        auto watcher = std::make_shared<TFakeCompanion>("B");
        fHost->Connect(drawer);
        fHost->Connect(watcher);
        fHost->SetLiveStrokeBudget(5);
        fHost->SyncReceivers();
        TLiveStrokes rebuilt;
        std::size_t heard = 0;
        const auto point = [](int I) { return TPointF{0.1f * float(I), 0.05f * float(I)}; };
        const auto draw = [&](std::uint32_t First, int From, int To) {
            std::vector<TPointF> points;
            for (int i = From; i < To; ++i)
                points.push_back(point(i));
            fHost->Receive("A", Progress(spPoints, 3, First, std::move(points)), u"test"_s);
            fHost->SyncReceivers();
            for (; heard < watcher->Live.size(); ++heard) {
                std::vector<TLiveStrokeEntry> entries;
                QString reason;
                QVERIFY2(LiveStrokesMessage::Decode(watcher->Live[heard], entries, reason), qPrintable(reason));
                for (const TLiveStrokeEntry& entry : entries) {
                    const std::string slot = std::to_string(entry.Slot);
                    if (entry.Op == TLiveStrokeEntry::opEnded)
                        rebuilt.Drop(slot);
                    else
                        rebuilt.Update(slot, entry.Id, entry.First, entry.Points, 0);
                }
            }
        };
        const auto same = [&] {
            const auto& held = fHost->LiveStrokes().Strokes().at("A").Points;
            if (rebuilt.Strokes().size() != 1)
                return false;
            const auto& told = rebuilt.Strokes().begin()->second.Points;
            return std::equal(held.begin(), held.end(), told.begin(), told.end(),
                              [](const TPointF& X, const TPointF& Y) { return X.X == Y.X && X.Y == Y.Y; });
        };

        draw(0, 0, 4);
        QVERIFY(same());
        // Past the budget: the stroke keeps its even points, after the watcher was told 0 to 3.
        draw(4, 4, 7);
        QCOMPARE(fHost->LiveStrokes().Strokes().at("A").Stride, 2u);
        QVERIFY(same());
        // It goes on in its sender's numbering; the watcher only hears what is new.
        const std::size_t told = watcher->Live.size();
        draw(7, 7, 9);
        QCOMPARE(fHost->LiveStrokes().Strokes().at("A").Points.size(), 5u);
        QCOMPARE(watcher->Live.size(), told + 1);
        QVERIFY(same());
        // Thinned again, and repeated: the repeat adds nothing, to the host or to the watcher.
        draw(7, 7, 11);
        QCOMPARE(fHost->LiveStrokes().Strokes().at("A").Stride, 4u);
        QVERIFY(same());
        const std::size_t before = watcher->Live.size();
        draw(9, 9, 11);
        QCOMPARE(watcher->Live.size(), before);
        QVERIFY(same());
    }
};

QTEST_GUILESS_MAIN(tst_DesktopHost)
#include "tst_DesktopHost.moc"
