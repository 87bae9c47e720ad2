// The companion window against a real desktop window, in one process over loopback: what the user does
// on the companion's surface and toolbar is what the desktop ends up holding.
//
// Both windows share this thread. The desktop's handlers run on it and acknowledge each action only
// once they have returned, so every test here would hang if the companion waited for an acknowledgement
// on its UI thread.
#include "app/formMain.h"
#include "companion/app/formCompanion.h"

#include <QColorDialog>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <cmath>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// What one "SceneUpdate" looked like when it reached the desktop.
struct TArrived {
    TSceneActionType Action = saBackColor;
    std::uint32_t Data = 0;
    std::vector<TPointF> Points;
};

std::vector<TSceneActionType> Kinds(const std::vector<TArrived>& Actions) {
    std::vector<TSceneActionType> kinds;
    for (const TArrived& action : Actions)
        kinds.push_back(action.Action);
    return kinds;
}

// A stored list, kinds, data and points, for comparing two scenes.
std::vector<TArrived> StoredList(const TScene& Scene) {
    std::vector<TArrived> list;
    for (std::uint32_t i = 0; i < Scene.ActionCount(); ++i) {
        const TSceneAction& action = Scene.StoredAction(i);
        list.push_back({action.Action, static_cast<std::uint32_t>(action.Data),
                        {action.Points.begin(), action.Points.begin() + action.PointCount}});
    }
    return list;
}

bool SameList(const std::vector<TArrived>& A, const std::vector<TArrived>& B) {
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        if (A[i].Action != B[i].Action || A[i].Data != B[i].Data || A[i].Points != B[i].Points)
            return false;
    }
    return true;
}

// Answers the modal dialogs of type TDialog as they show, one answer each, in order.
template <typename TDialog>
void AnswerDialogs(std::vector<std::function<void(TDialog&)>> Answers) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    poll->callOnTimeout(poll, [poll, Answers, next = std::size_t(0)]() mutable {
        auto* dialog = qobject_cast<TDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        Answers[next++](*dialog);
        if (next == Answers.size()) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start();
}

void AnswerColorDialog(QColor Color) {
    AnswerDialogs<QColorDialog>({[Color](QColorDialog& Dialog) {
        Dialog.setCurrentColor(Color);
        Dialog.accept();
    }});
}

// Asked: each dialog's title and question, as the user saw them.
void AnswerPasswordDialogs(const QStringList& Passwords, std::shared_ptr<QStringList> Asked = {}) {
    std::vector<std::function<void(QInputDialog&)>> answers;
    for (const QString& password : Passwords) {
        answers.push_back([password, Asked](QInputDialog& Dialog) {
            if (Asked)
                Asked->append(Dialog.windowTitle() + u": "_s + Dialog.labelText());
            Dialog.setTextValue(password);
            Dialog.accept();
        });
    }
    AnswerDialogs<QInputDialog>(answers);
}

} // namespace

Q_DECLARE_METATYPE(QList<QPoint>)
Q_DECLARE_METATYPE(QList<QPointF>)

class tst_formCompanion : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfrmMain> fDesktop;
    std::unique_ptr<TfrmCompanion> fCompanion;
    quint16 fDesktopDiscoveryPort = 0;
    std::vector<TArrived> fArrived;
    std::unique_ptr<QPointingDevice> fTouchScreen;
    // The companion's clock, in tests that move it themselves.
    std::int64_t fNowMs = 0;
    // While set, the desktop refuses every scene update with this reason, as a paused or full drawing
    // does.
    QString fRefuseActions;

    // A desktop on loopback, with a private discovery port that a restarted desktop takes over.
    void StartDesktop() {
        fDesktop = std::make_unique<TfrmMain>();
        frmMain = fDesktop.get();
        fDesktop->TetheringManager->SetListenAddress(QHostAddress::LocalHost);
        fDesktop->TetheringManager->SetDiscoveryPort(fDesktopDiscoveryPort);
        fDesktop->Create();
        fDesktop->show();
        QVERIFY(QTest::qWaitForWindowExposed(fDesktop.get()));
        QVERIFY(fDesktop->TetheringManager->WaitForListening());
        fDesktopDiscoveryPort = fDesktop->TetheringManager->ListeningDiscoveryPort();
        // Record every scene update as it reaches the desktop, then let the desktop handle it.
        fDesktop->TetheringAppProfile->OnResourceReceived = [this](QObject* Sender,
                                                                   const TRemoteResource& AResource) {
            if (!fRefuseActions.isEmpty() && AResource.Hint() == u"SceneUpdate"_s) {
                AResource.Refuse(fRefuseActions);
                return;
            }
            if (AResource.Hint() == u"SceneUpdate"_s && AResource.Value().AsStream()) {
                TStream& stream = *AResource.Value().AsStream();
                stream.SetPosition(0);
                TSceneAction action;
                TScene::ActionFromStream(action, stream);
                fArrived.push_back({action.Action, static_cast<std::uint32_t>(action.Data), action.Points});
            }
            fDesktop->TetheringAppProfileResourceReceived(Sender, AResource);
        };
    }

    void StartCompanion() {
        TDesktopLinkSettings settings;
        settings.Discovery.UseBroadcast = false;
        settings.Discovery.UseMulticast = false;
        settings.Discovery.TimeoutMs = 200;
        settings.Discovery.Targets.append({QHostAddress(QHostAddress::LocalHost), fDesktopDiscoveryPort});
        settings.ListenAddress = QHostAddress::LocalHost;
        settings.Timeouts.KeepAliveMs = 100;
        settings.Timeouts.DeadPeerMs = 500;
        settings.Timeouts.RequestMs = 3000;
        settings.RefreshIntervalMs = 300;
        settings.RetryIntervalMs = 100;
        fCompanion = std::make_unique<TfrmCompanion>(settings);
        fCompanion->Create();
        fCompanion->show();
        QVERIFY(QTest::qWaitForWindowExposed(fCompanion.get()));
    }

    // Picks the desktop from the list and connects, as the user does; then waits until the desktop
    // holds the companion's drawing and forgets what arrived so far.
    void ConnectToDesktop() {
        QTRY_VERIFY(fCompanion->cbDesktops->count() > 0);
        QTRY_VERIFY(fCompanion->btnConnect->isEnabled());
        QTest::mouseClick(fCompanion->btnConnect, Qt::LeftButton);
        QTRY_COMPARE(fCompanion->LinkStatus().State, TLinkState::lsConnected);
        QTRY_VERIFY(!fArrived.empty());
        // The surface has taken the desktop's shape: strokes drawn from here on keep it.
        QTRY_VERIFY(fCompanion->DesktopSurface().has_value());
        fArrived.clear();
    }

    // Presses, moves and releases the mouse along Path (pnlSurface coordinates) through the window, as
    // the window system delivers it: to whatever widget is under the pointer when it goes down.
    void DragInRoom(const QList<QPoint>& Path) {
        QWindow* window = fCompanion->windowHandle();
        const auto at = [this](QPoint P) { return fCompanion->pnlSurface->mapTo(fCompanion.get(), P); };
        QTest::mousePress(window, Qt::LeftButton, {}, at(Path.front()));
        for (qsizetype i = 1; i < Path.size(); ++i)
            QTest::mouseMove(window, at(Path[i]));
        QTest::mouseRelease(window, Qt::LeftButton, {}, at(Path.back()));
    }

    // Sizes the windows so that the companion's room and the desktop's surface are exactly these.
    void SizeWindows(QSize CompanionRoom, QSize DesktopSurface) {
        const QSize bars = fCompanion->size() - fCompanion->pnlSurface->size();
        fCompanion->resize(CompanionRoom + bars);
        QTRY_COMPARE(fCompanion->pnlSurface->size(), CompanionRoom);
        fDesktop->resize(DesktopSurface + QSize(0, 49));
        QTRY_COMPARE(fDesktop->viewport->size(), DesktopSurface);
    }

    void Drag(const QList<QPoint>& Path) {
        QWidget* surface = fCompanion->viewport;
        QTest::mousePress(surface, Qt::LeftButton, {}, Path.front());
        for (qsizetype i = 1; i < Path.size(); ++i)
            QTest::mouseMove(surface, Path[i]);
        QTest::mouseRelease(surface, Qt::LeftButton, {}, Path.back());
    }

    void PickWidth(std::uint64_t Width) {
        QComboBox* box = fCompanion->cbPenWidth;
        const int index = box->findData(QVariant::fromValue(static_cast<qulonglong>(Width)));
        QVERIFY(index >= 0);
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }

    void PickColor(TSpeedButton* Button, TAlphaColor Color) {
        AnswerColorDialog(QColor::fromRgba(Color));
        QTest::mouseClick(Button, Qt::LeftButton);
    }

    // The colour each stroke of Scene is drawn in, in order.
    static std::vector<TAlphaColor> StrokeColors(const TScene& Scene) {
        std::vector<TAlphaColor> colors;
        TSceneBrush brush = TScene::StartingBrush();
        for (std::uint32_t i = 0; i < Scene.ActionCount(); ++i) {
            TScene::ApplyToBrush(brush, Scene.StoredAction(i));
            if (Scene.StoredAction(i).Action == saFreehand)
                colors.push_back(brush.StrokeColor);
        }
        return colors;
    }

    // The desktop's list is the companion's list, and its background the companion's.
    bool DesktopMatchesCompanion() const {
        return fDesktop && SameList(StoredList(*fDesktop->Scene()), StoredList(*fCompanion->Scene())) &&
               fDesktop->Scene()->ClearColor() == fCompanion->Scene()->ClearColor();
    }

private Q_SLOTS:
    void initTestCase() { fTouchScreen.reset(QTest::createTouchDevice()); }
    void cleanupTestCase() { fTouchScreen.reset(); }

    void init() {
        fDesktopDiscoveryPort = 0;
        fArrived.clear();
        fRefuseActions.clear();
        StartDesktop();
        StartCompanion();
    }

    void cleanup() {
        fCompanion.reset();
        fDesktop.reset();
        frmMain = nullptr;
        qunsetenv("COMPUTERNAME");
    }

    void pointerPathArrivesAsOneStroke_data() {
        QTest::addColumn<QString>("pointer");
        QTest::addColumn<QList<QPoint>>("path");
        QTest::addColumn<bool>("drawn");
        const QList<QPoint> diagonal{{40, 30}, {120, 90}, {200, 150}, {310, 220}};
        QTest::newRow("mouse") << u"mouse"_s << diagonal << true;
        QTest::newRow("pen") << u"pen"_s << diagonal << true;
        QTest::newRow("touch") << u"touch"_s << diagonal << true;
        QTest::newRow("touch taken away by the system") << u"cancelled touch"_s << diagonal << false;
        QTest::newRow("tap without movement") << u"mouse"_s << QList<QPoint>{{50, 50}} << false;
    }
    void pointerPathArrivesAsOneStroke() {
        QFETCH(QString, pointer);
        QFETCH(QList<QPoint>, path);
        QFETCH(bool, drawn);
        ConnectToDesktop();

        TDrawingSurface* surface = fCompanion->viewport;
        if (pointer == u"mouse"_s) {
            Drag(path);
        } else if (pointer == u"pen"_s) {
            const QPointingDevice pen(u"pen"_s, 1, QInputDevice::DeviceType::Stylus,
                                      QPointingDevice::PointerType::Pen,
                                      QInputDevice::Capability::Position | QInputDevice::Capability::Pressure,
                                      1, 3);
            const auto send = [&](QEvent::Type Type, QPoint Position, Qt::MouseButtons Buttons) {
                QTabletEvent event(Type, &pen, Position, surface->mapToGlobal(QPointF(Position)), 0.5, 0, 0,
                                   0, 0, 0, {}, Qt::LeftButton, Buttons);
                QApplication::sendEvent(surface, &event);
            };
            send(QEvent::TabletPress, path.front(), Qt::LeftButton);
            for (qsizetype i = 1; i < path.size(); ++i)
                send(QEvent::TabletMove, path[i], Qt::LeftButton);
            send(QEvent::TabletRelease, path.back(), Qt::NoButton);
        } else {
            QPointingDevice* screen = fTouchScreen.get();
            QTest::touchEvent(surface, screen).press(0, path.front());
            for (qsizetype i = 1; i < path.size(); ++i)
                QTest::touchEvent(surface, screen).move(0, path[i]);
            if (pointer == u"touch"_s) {
                QTest::touchEvent(surface, screen).release(0, path.back());
            } else {
                QTouchEvent cancel(QEvent::TouchCancel, screen);
                QApplication::sendEvent(surface, &cancel);
            }
        }
        // Something that surely arrives, after the stroke if there was one.
        PickColor(fCompanion->btnBackColor, 0xFF112233);
        QTRY_COMPARE(fArrived.empty() ? saUndo : fArrived.back().Action, saBackColor);

        std::vector<TSceneActionType> expected{saBackColor};
        if (drawn)
            expected.insert(expected.begin(), saFreehand);
        QCOMPARE(Kinds(fArrived), expected);
        QVERIFY(DesktopMatchesCompanion());
        if (!drawn)
            return;
        // The points are the path as fractions of the surface, the press included, to within the
        // pixel by which the drawing's place on the surface is rounded.
        const std::vector<TPointF>& points = fArrived.front().Points;
        QCOMPARE(points.size(), std::size_t(path.size()));
        for (qsizetype i = 0; i < path.size(); ++i) {
            QVERIFY(qAbs(points[i].X - float(path[i].x()) / float(surface->width())) < 1.5f / surface->width());
            QVERIFY(qAbs(points[i].Y - float(path[i].y()) / float(surface->height())) < 1.5f / surface->height());
        }
    }

    // The desktop shows the stroke from the first move on, and the finished stroke takes its place.
    // The companion's clock moves by the least interval between updates at each move, never as far as
    // the time an unanswered update is given up on: each point reaches the desktop because the update
    // before it was answered.
    void aStrokeShowsOnTheDesktopWhileItIsDrawn_data() {
        QTest::addColumn<bool>("lifted");
        QTest::newRow("pen lifted") << true;
        QTest::newRow("touch taken away by the system") << false;
    }
    void aStrokeShowsOnTheDesktopWhileItIsDrawn() {
        QFETCH(bool, lifted);
        ConnectToDesktop();
        fNowMs = 0;
        fCompanion->SetClock([this] { return fNowMs; });
        const auto live = [this]() -> std::vector<TPointF> {
            const auto& strokes = fDesktop->viewport->LiveStrokes().Strokes();
            return strokes.empty() ? std::vector<TPointF>{} : strokes.begin()->second.Points;
        };
        const auto drawing = [this] {
            const TSceneAction& stroke = fCompanion->Scene()->ActionInProgress();
            return std::vector<TPointF>(stroke.Points.begin(), stroke.Points.begin() + stroke.PointCount);
        };
        QWidget* surface = fCompanion->viewport;
        QPointingDevice* screen = fTouchScreen.get();
        const QList<QPoint> path{{40, 30}, {120, 90}, {200, 150}, {310, 220}};
        if (lifted)
            QTest::mousePress(surface, Qt::LeftButton, {}, path.front());
        else
            QTest::touchEvent(surface, screen).press(0, path.front());
        for (qsizetype i = 1; i < path.size(); ++i) {
            fNowMs += TLiveStrokeSender::DefaultMinIntervalMs;
            if (lifted)
                QTest::mouseMove(surface, path[i]);
            else
                QTest::touchEvent(surface, screen).move(0, path[i]);
            // Once the update before is answered, the desktop has every point so far.
            QTRY_COMPARE(live(), drawing());
        }
        QCOMPARE(live().size(), std::size_t(path.size()));
        QCOMPARE(fDesktop->Scene()->ActionCount(), 0u);

        if (lifted) {
            QTest::mouseRelease(surface, Qt::LeftButton, {}, path.back());
        } else {
            QTouchEvent cancel(QEvent::TouchCancel, screen);
            QApplication::sendEvent(surface, &cancel);
        }
        QTRY_VERIFY(live().empty());
        QCOMPARE(fDesktop->Scene()->ActionCount(), lifted ? 1u : 0u);
        QVERIFY(DesktopMatchesCompanion());
    }

    // A picked pen goes with the next stroke; an undo takes back a stroke with the pen stored for it.
    void toolbarActionsArriveInOrder() {
        ConnectToDesktop();
        PickColor(fCompanion->btnStrokeColor, 0xFFFF0000);
        PickWidth(8);
        QCOMPARE(fCompanion->Scene()->ActionCount(), 0u); // nothing drawn with it yet
        Drag({{20, 20}, {200, 200}});
        QTest::mouseClick(fCompanion->btnUndo, Qt::LeftButton);
        PickColor(fCompanion->btnBackColor, 0xFF000080);
        Drag({{20, 200}, {200, 20}});
        QTRY_COMPARE(fArrived.size(), 10u);
        QCOMPARE(Kinds(fArrived), (std::vector{saStrokeColor, saPenWidth, saFreehand, saUndo, saUndo, saUndo,
                                               saBackColor, saStrokeColor, saPenWidth, saFreehand}));
        QCOMPARE(fArrived[0].Data, 0xFFFF0000u);
        QCOMPARE(fArrived[1].Data, 8u);
        QCOMPARE(fArrived[6].Data, 0xFF000080u);
        QVERIFY(DesktopMatchesCompanion());
        // The toolbar shows the pen the next stroke gets.
        QCOMPARE(fCompanion->StrokeColor(), 0xFFFF0000u);
        QCOMPARE(fCompanion->cbPenWidth->currentData().toULongLong(), 8u);

        // No click is spent on a pen: with no stroke left an undo sends nothing, and the pen picked
        // stays picked.
        QTest::mouseClick(fCompanion->btnUndo, Qt::LeftButton);
        QTest::mouseClick(fCompanion->btnUndo, Qt::LeftButton);
        QTRY_COMPARE(fArrived.size(), 13u);
        QVERIFY(DesktopMatchesCompanion());
        QCOMPARE(fDesktop->Scene()->ActionCount(), 0u);
        QCOMPARE(fCompanion->cbPenWidth->currentData().toULongLong(), 8u);
        QCOMPARE(fCompanion->StrokeColor(), 0xFFFF0000u);

        QTest::mouseClick(fCompanion->btnClear, Qt::LeftButton);
        QTRY_COMPARE(fArrived.size(), 14u);
        QCOMPARE(fArrived.back().Action, saClear);
        QCOMPARE(fDesktop->Scene()->ActionCount(), 0u);
        QCOMPARE(fDesktop->Scene()->ClearColor(), TScene::DefaultClearColor);
        QVERIFY(DesktopMatchesCompanion());
    }

    // A companion sends a clear and its whole drawing when it first connects: that replaces its own
    // work only, and what an earlier one drew stays, in its own colour.
    void aFirstConnectionKeepsWhatOthersDrew() {
        ConnectToDesktop();
        PickColor(fCompanion->btnStrokeColor, 0xFF00FF00);
        Drag({{20, 20}, {300, 40}});
        QTRY_COMPARE(fDesktop->Scene()->ActionCount(), 2u);
        fCompanion.reset();
        QTRY_COMPARE(fDesktop->TetheringManager->PairedManagers().Count(), 0);

        // The next one draws before it connects.
        StartCompanion();
        PickColor(fCompanion->btnBackColor, 0xFF202020);
        Drag({{10, 10}, {100, 60}, {150, 200}});
        fArrived.clear();
        QTRY_VERIFY(fCompanion->btnConnect->isEnabled());
        QTest::mouseClick(fCompanion->btnConnect, Qt::LeftButton);
        QTRY_COMPARE(fArrived.size(), 3u);
        QCOMPARE(Kinds(fArrived), (std::vector{saClear, saBackColor, saFreehand}));
        QCOMPARE(StrokeColors(*fDesktop->Scene()), (std::vector<TAlphaColor>{0xFF00FF00, 0xFFFFFFFF}));
        QCOMPARE(fDesktop->Scene()->ClearColor(), 0xFF202020u);
    }

    void dropAndReconnectLosesNothing_data() {
        QTest::addColumn<bool>("restart");
        QTest::newRow("the desktop's network goes and comes back") << false;
        QTest::newRow("the desktop restarts") << true;
    }
    void dropAndReconnectLosesNothing() {
        QFETCH(bool, restart);
        ConnectToDesktop();
        Drag({{20, 20}, {300, 40}});
        QTRY_COMPARE(fArrived.size(), 1u);

        if (restart)
            fDesktop.reset();
        else
            fDesktop->TetheringManager->SetEnabled(false);
        QTRY_COMPARE(fCompanion->LinkStatus().State, TLinkState::lsReconnecting);
        QVERIFY(fCompanion->lblStatus->text().contains(u"lost"_s));

        // Drawn while the desktop is away: waits, in order.
        Drag({{20, 100}, {300, 120}});
        PickColor(fCompanion->btnStrokeColor, 0xFF00FFFF);
        Drag({{20, 200}, {300, 220}, {310, 260}});
        QTest::mouseClick(fCompanion->btnUndo, Qt::LeftButton);
        Drag({{40, 200}, {200, 260}});
        // The undo takes the stroke back with the colour stored for it; the next stroke stores it again.
        QTRY_VERIFY(fCompanion->lblStatus->text().contains(u"7 actions waiting"_s));

        fArrived.clear();
        if (restart) {
            StartDesktop();
        } else {
            fDesktop->TetheringManager->SetDiscoveryPort(fDesktopDiscoveryPort);
            fDesktop->TetheringManager->SetEnabled(true);
        }
        QTRY_COMPARE(fCompanion->LinkStatus().State, TLinkState::lsConnected);
        QTRY_VERIFY(DesktopMatchesCompanion());
        QCOMPARE(fDesktop->Scene()->ActionCount(), 4u);
        // The desktop that kept its drawing gets the waiting actions alone; a restarted one, empty, gets
        // the whole drawing.
        if (restart)
            QCOMPARE(Kinds(fArrived),
                     (std::vector{saClear, saFreehand, saFreehand, saStrokeColor, saFreehand}));
        else
            QCOMPARE(Kinds(fArrived),
                     (std::vector{saFreehand, saStrokeColor, saFreehand, saUndo, saUndo, saStrokeColor, saFreehand}));
    }

    void endingTheConnection_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("drawingStays");
        QTest::newRow("disconnect") << u"disconnect"_s << true;
        QTest::newRow("closing the app") << u"close"_s << true;
        QTest::newRow("unpair") << u"unpair"_s << false;
    }
    void endingTheConnection() {
        QFETCH(QString, how);
        QFETCH(bool, drawingStays);
        ConnectToDesktop();
        Drag({{20, 20}, {300, 40}});
        QTRY_COMPARE(fDesktop->Scene()->ActionCount(), 1u);
        QCOMPARE(fDesktop->TetheringManager->PairedManagers().Count(), 1);

        if (how == u"disconnect"_s)
            QTest::mouseClick(fCompanion->btnDisconnect, Qt::LeftButton);
        else if (how == u"unpair"_s)
            QTest::mouseClick(fCompanion->btnUnpair, Qt::LeftButton);
        else
            fCompanion.reset();
        QTRY_COMPARE(fDesktop->TetheringManager->PairedManagers().Count(), 0);
        // The unpair event follows the end of the pairing; a drawing that stays is proven below, when
        // connecting again adds to it.
        QTRY_COMPARE(fDesktop->Scene()->ActionCount(), drawingStays ? 1u : 0u);
        if (!fCompanion)
            return;
        QTRY_COMPARE(fCompanion->LinkStatus().State, TLinkState::lsIdle);
        QCOMPARE(fCompanion->Scene()->ActionCount(), 1u);

        // Connecting again brings the desktop back to the companion's drawing, whatever it kept.
        Drag({{20, 100}, {300, 120}});
        fArrived.clear();
        QTRY_VERIFY(fCompanion->btnConnect->isEnabled());
        QTest::mouseClick(fCompanion->btnConnect, Qt::LeftButton);
        QTRY_COMPARE(fCompanion->LinkStatus().State, TLinkState::lsConnected);
        QTRY_VERIFY(DesktopMatchesCompanion());
        QCOMPARE(fDesktop->Scene()->ActionCount(), 2u);
    }

    void desktopAskingForAPasswordGetsTheOneTyped_data() {
        QTest::addColumn<QStringList>("typed");
        QTest::newRow("right password") << QStringList{u"sesame"_s};
        QTest::newRow("wrong, then right") << QStringList{u"open"_s, u"sesame"_s};
    }
    void desktopAskingForAPasswordGetsTheOneTyped() {
        QFETCH(QStringList, typed);
        fDesktop->TetheringManager->SetPassword(u"sesame"_s);
        QTRY_VERIFY(fCompanion->cbDesktops->count() > 0);
        auto questions = std::make_shared<QStringList>();
        AnswerPasswordDialogs(typed, questions);
        QTest::mouseClick(fCompanion->btnConnect, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(fCompanion->LinkStatus().State, TLinkState::lsConnected, 10000);
        // The secret has the name the desktop and its page give it.
        QCOMPARE(questions->size(), typed.size());
        for (const QString& question : std::as_const(*questions)) {
            QVERIFY2(question.contains(u"access code"_s, Qt::CaseInsensitive), qPrintable(question));
            QVERIFY2(!question.contains(u"password"_s, Qt::CaseInsensitive), qPrintable(question));
        }
        Drag({{20, 20}, {300, 40}});
        QTRY_COMPARE(fDesktop->Scene()->ActionCount(), 1u);
        // Remembered for that desktop while the program runs: connecting again asks nothing.
        QTest::mouseClick(fCompanion->btnDisconnect, Qt::LeftButton);
        QTRY_COMPARE(fCompanion->LinkStatus().State, TLinkState::lsIdle);
        int asked = 0;
        QTimer watch;
        watch.setInterval(10);
        watch.callOnTimeout([&asked] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (dialog && dialog->isVisible()) {
                ++asked;
                dialog->reject();
            }
        });
        watch.start();
        QTest::mouseClick(fCompanion->btnConnect, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(fCompanion->LinkStatus().State, TLinkState::lsConnected, 10000);
        watch.stop();
        QCOMPARE(asked, 0);
    }

    // Where a pointer lands on the surface, with the desktop's shape told (or not): a table of paths in
    // a 1000 x 500 room and the points the stroke gets, normalised; no points when nothing is drawn.
    void surfaceTakesTheDesktopShape_data() {
        QTest::addColumn<QSize>("desktop");
        QTest::addColumn<QList<QPoint>>("path");
        QTest::addColumn<QList<QPointF>>("expected");
        const QSize square(300, 300); // a 500 x 500 surface from x 250
        const QSize wide(1600, 400);  // a 1000 x 250 surface from y 125
        QTest::newRow("nothing told: the whole room") << QSize() << QList<QPoint>{{100, 50}, {500, 250}}
                                                      << QList<QPointF>{{0.1, 0.1}, {0.5, 0.5}};
        QTest::newRow("square desktop") << square << QList<QPoint>{{500, 250}, {600, 350}}
                                        << QList<QPointF>{{0.5, 0.5}, {0.7, 0.7}};
        QTest::newRow("square desktop, press in the margin beside it")
            << square << QList<QPoint>{{100, 250}, {500, 250}} << QList<QPointF>{};
        QTest::newRow("square desktop, stroke runs off its edge")
            << square << QList<QPoint>{{500, 250}, {900, 250}, {900, 400}, {700, 450}}
            << QList<QPointF>{{0.5, 0.5}, {1.0, 0.5}, {1.0, 0.8}, {0.9, 0.9}};
        QTest::newRow("wide desktop") << wide << QList<QPoint>{{500, 250}, {750, 175}}
                                      << QList<QPointF>{{0.5, 0.5}, {0.75, 0.2}};
        QTest::newRow("wide desktop, press in the margin above it")
            << wide << QList<QPoint>{{500, 60}, {500, 250}} << QList<QPointF>{};
    }
    void surfaceTakesTheDesktopShape() {
        QFETCH(QSize, desktop);
        QFETCH(QList<QPoint>, path);
        QFETCH(QList<QPointF>, expected);
        SizeWindows({1000, 500}, {640, 431});
        if (QTest::currentTestFailed())
            return;
        if (desktop.isValid()) {
            const TSurfaceSize told{std::uint32_t(desktop.width()), std::uint32_t(desktop.height())};
            const TTetheringManagerInfo& asked = fCompanion->LinkStatus().Desktop;
            fCompanion->DesktopLinkDesktopSurface(fCompanion->DesktopLink, asked, told);
        }
        DragInRoom(path);
        QVERIFY(!fCompanion->Scene()->Constructing());
        if (expected.isEmpty()) {
            QCOMPARE(fCompanion->Scene()->ActionCount(), 0u);
            return;
        }
        QCOMPARE(fCompanion->Scene()->ActionCount(), 1u);
        const TSceneAction& stroke = fCompanion->Scene()->StoredAction(0);
        QCOMPARE(stroke.PointCount, std::uint32_t(expected.size()));
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const TPointF point = stroke.Points[i];
            QVERIFY2(qAbs(point.X - expected[i].x()) < 1e-4 && qAbs(point.Y - expected[i].y()) < 1e-4,
                     qPrintable(u"point %1 is (%2, %3)"_s.arg(i).arg(point.X).arg(point.Y)));
        }
    }

    // The desktop tells its drawing's shape on connecting (the size its surface had first, 640 x 431
    // here); the companion's surface takes it, with plain margins beside it, and keeps it however the
    // desktop's window changes.
    void surfaceTakesTheDrawingsShape() {
        SizeWindows({1000, 500}, {640, 480});
        if (QTest::currentTestFailed())
            return;
        ConnectToDesktop();
        QTRY_COMPARE(fCompanion->viewport->geometry(), QRect(129, 0, 742, 500));
        const QImage shown = fCompanion->grab().toImage();
        const QPoint margin = fCompanion->pnlSurface->mapTo(fCompanion.get(), QPoint(60, 250));
        QCOMPARE(shown.pixel(margin), fCompanion->pnlSurface->palette().color(QPalette::Mid).rgba());

        fDesktop->resize(800, 349);
        QTest::qWait(300);
        QCOMPARE(fCompanion->DesktopSurface(), (std::optional(TSurfaceSize{640, 431})));
        QCOMPARE(fCompanion->viewport->geometry(), QRect(129, 0, 742, 500));

        // One desktop's shape is not kept for another: until that one tells its own, the whole room.
        TLinkStatus another;
        another.State = TLinkState::lsConnecting;
        another.Desktop.ManagerIdentifier = u"another desktop"_s;
        fCompanion->DesktopLinkStatusChange(fCompanion->DesktopLink, another);
        QCOMPARE(fCompanion->DesktopSurface(), std::nullopt);
        QCOMPARE(fCompanion->viewport->geometry(), QRect(0, 0, 1000, 500));
    }

    // A circle drawn on a 16:9 companion lands round on the desktop's drawing: its painted pixels span
    // as wide as high.
    void circleDrawnIsRoundOnTheDesktop() {
        SizeWindows({960, 540}, {640, 480});
        if (QTest::currentTestFailed())
            return;
        ConnectToDesktop();
        QTRY_COMPARE(fCompanion->viewport->geometry(), QRect(79, 0, 802, 540));
        QList<QPoint> circle;
        for (int i = 0; i <= 72; ++i) {
            const double angle = i * 2 * M_PI / 72;
            circle.append(QPoint(480 + qRound(200 * std::cos(angle)), 270 + qRound(200 * std::sin(angle))));
        }
        DragInRoom(circle);
        QTRY_COMPARE(fDesktop->Scene()->ActionCount(), 1u);

        const QImage shown = fDesktop->viewport->grab().toImage();
        QRect painted;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                if (shown.pixel(x, y) != TScene::DefaultClearColor && shown.pixel(x, y) != DrawingMarginColor)
                    painted |= QRect(x, y, 1, 1);
            }
        }
        // A radius of 200 of the companion's 802 x 540 is 160 of the desktop's 640 x 431, both ways.
        QVERIFY2(qAbs(painted.width() - painted.height()) <= 2 && qAbs(painted.width() - 320) <= 4,
                 qPrintable(u"painted %1 x %2"_s.arg(painted.width()).arg(painted.height())));
    }

    // Every companion shows the desktop's drawing, everyone's: once nobody draws, its surface has the
    // desktop's pixels.
    void showsEveryonesDrawingWithTheDesktopsPixels() {
        SizeWindows({1000, 431}, {640, 431});
        if (QTest::currentTestFailed())
            return;
        ConnectToDesktop();
        // Someone else draws: a page, say.
        const auto other = [this](TSceneAction Action) {
            TAppMessage message;
            message.Kind = TAppMessageKind::amSceneAction;
            message.Action = std::move(Action);
            fDesktop->Host().Receive("web:another", std::move(message), u"test"_s);
        };
        other(MakeSceneAction(saStrokeColor, 0xFFFF4000));
        other(MakeSceneAction(saPenWidth, 18));
        other(MakeSceneAction(saFreehand, 0, {{0.1f, 0.8f}, {0.5f, 0.2f}, {0.9f, 0.8f}}));
        PickColor(fCompanion->btnStrokeColor, 0xFF00C0FF);
        Drag({{40, 40}, {300, 100}, {600, 60}});
        // The page's 3, the whole pen the desktop puts before the companion's run, its colour and stroke.
        QTRY_COMPARE(fDesktop->Scene()->ActionCount(), 8u);
        QTRY_VERIFY(fCompanion->DesktopScene() && fCompanion->DesktopScene()->ActionCount() == 8u);

        const auto settled = [](TSceneView& View) {
            View.Renderer().WaitUntilIdle(10000);
            QCoreApplication::processEvents();
            return View.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        };
        QImage desktop;
        QImage companion;
        QTRY_VERIFY_WITH_TIMEOUT((desktop = settled(*fDesktop->viewport), companion = settled(*fCompanion->viewport),
                                  desktop == companion),
                                 10000);
        // The page's orange stroke is there, under the companion's own.
        QCOMPARE(QColor(companion.pixel(192, 215)).rgb() & 0xFFFFFF, 0xFF4000u);
    }

    // A desktop that pairs but refuses the connection (a full room) has its reason shown, and is asked
    // again at the reconnect pace until it takes the companion.
    void aRefusedConnectionShowsTheDesktopsReason() {
        const QString full = u"This desktop is full: 64 people are drawing"_s;
        auto refusing = std::make_shared<std::atomic<bool>>(true);
        auto asked = std::make_shared<std::atomic<int>>(0);
        // Runs on the desktop's network thread.
        fDesktop->TetheringAppProfile->OnAcceptConnect = [refusing, asked, full](const TTetheringProfileInfo&) {
            ++*asked;
            return refusing->load() ? full : QString();
        };
        QTRY_VERIFY(fCompanion->cbDesktops->count() > 0);
        QTest::mouseClick(fCompanion->btnConnect, Qt::LeftButton);
        QTRY_VERIFY2(fCompanion->lblStatus->text().contains(u"refused the connection: "_s + full),
                     qPrintable(fCompanion->lblStatus->text()));
        QCOMPARE(fCompanion->LinkStatus().State, TLinkState::lsConnecting);
        QTRY_VERIFY(*asked >= 2);
        QCOMPARE(fDesktop->Scene()->ActionCount(), 0u);
        refusing->store(false);
        QTRY_COMPARE(fCompanion->LinkStatus().State, TLinkState::lsConnected);
        QVERIFY2(!fCompanion->lblStatus->text().contains(full), qPrintable(fCompanion->lblStatus->text()));
    }

    // An action the desktop does not take has the desktop's reason shown, whatever it is, as plain
    // text; once the desktop takes actions again, the reason goes.
    void aRefusedActionShowsTheDesktopsReason_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("shown");
        QTest::newRow("paused") << u"drawing is paused"_s << u"drawing is paused"_s;
        QTest::newRow("full") << u"the drawing is full: undo or clear to draw on"_s
                              << u"the drawing is full: undo or clear to draw on"_s;
        QTest::newRow("with an escape") << u"\x1b]0;owned\x07paused"_s << u"\uFFFD]0;owned\uFFFDpaused"_s;
    }
    void aRefusedActionShowsTheDesktopsReason() {
        QFETCH(QString, reason);
        QFETCH(QString, shown);
        ConnectToDesktop();
        fRefuseActions = reason;
        Drag({{20, 20}, {300, 40}});
        QTRY_VERIFY2(fCompanion->lblStatus->text().contains(u"did not take a stroke: "_s + shown),
                     qPrintable(fCompanion->lblStatus->text()));
        QCOMPARE(fCompanion->LinkStatus().State, TLinkState::lsConnected);
        QCOMPARE(fDesktop->Scene()->ActionCount(), 0u);
        fRefuseActions.clear();
        Drag({{20, 100}, {300, 120}});
        QTRY_COMPARE(fDesktop->Scene()->ActionCount(), 1u);
        QTRY_VERIFY2(!fCompanion->lblStatus->text().contains(u"did not take"_s),
                     qPrintable(fCompanion->lblStatus->text()));
    }

    void desktopListShowsTheAnnouncedName() {
        qputenv("COMPUTERNAME", "Studio PC");
        QTRY_VERIFY(fCompanion->cbDesktops->count() > 0);
        QVERIFY(!fCompanion->cbDesktops->currentText().contains(u"Studio PC"_s));
        ConnectToDesktop();
        QTRY_VERIFY(fCompanion->cbDesktops->currentText().startsWith(u"Studio PC"_s));
        QVERIFY(fCompanion->lblStatus->text().contains(u"Studio PC"_s));
    }
};

QTEST_MAIN(tst_formCompanion)
#include "tst_formCompanion.moc"
