// The person at the desktop in charge: clear everyone's work and give it back, undo the latest change,
// save the picture (the same PNG zelvane-cast save makes of the drawing), the list of people with its
// Remove buttons, and the pause, through the window's own keys and buttons.
#include "app/formPeople.h"
#include "app/tests/DesktopTestUtil.h"
#include "companion/cast/CastCommands.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QTest>

#include <algorithm>
#include <limits>
#include <sstream>

using namespace Qt::StringLiterals;

namespace {

TAppMessage StrokeAt(float Y) {
    TAppMessage message;
    message.Kind = TAppMessageKind::amSceneAction;
    message.Action = MakeSceneAction(saFreehand, 0, {{0.1f, Y}, {0.5f, Y + 0.2f}, {0.9f, Y}});
    return message;
}

TAppMessage Say(TSceneActionType Kind, std::uint64_t Data = 0) {
    TAppMessage message;
    message.Kind = TAppMessageKind::amSceneAction;
    message.Action = MakeSceneAction(Kind, Data);
    return message;
}

// The strokes the drawing holds, by their first point's height.
QList<float> Strokes(const TScene& Scene) {
    QList<float> heights;
    for (std::uint32_t i = 0; i < Scene.ActionCount(); ++i) {
        if (Scene.StoredAction(i).Action == saFreehand)
            heights.append(Scene.StoredAction(i).Points[0].Y);
    }
    return heights;
}

} // namespace

class tst_DesktopControls : public QObject {
    Q_OBJECT

    std::unique_ptr<TfrmMain> fForm;

    void Draw() {
        fForm->CompanionMessage("A", Say(saStrokeColor, 0xFFFF0000), u"test"_s);
        fForm->CompanionMessage("A", StrokeAt(0.1f), u"test"_s);
        fForm->CompanionMessage("B", Say(saPenWidth, 6), u"test"_s);
        fForm->CompanionMessage("B", StrokeAt(0.4f), u"test"_s);
        fForm->CompanionMessage("A", Say(saBackColor, 0xFF203040), u"test"_s);
    }

private Q_SLOTS:
    void init() {
        QVERIFY(OpenLoopbackDesktop(fForm));
        fForm->activateWindow();
    }
    void cleanup() { CloseDesktop(fForm); }

    // Delete clears everyone's work; while the notice shows, Ctrl+Z or its Undo gives it back under
    // what was drawn since; once it has gone, Ctrl+Z takes back the latest change instead.
    void clearAllWithItsUndo_data() {
        QTest::addColumn<QString>("giveBack");
        QTest::addColumn<QList<float>>("after");
        QTest::newRow("Ctrl+Z while the notice shows") << u"ctrl+z"_s << QList<float>{0.1f, 0.4f, 0.7f};
        QTest::newRow("the notice's Undo") << u"button"_s << QList<float>{0.1f, 0.4f, 0.7f};
        QTest::newRow("Ctrl+Z after the notice ended") << u"late"_s << QList<float>{};
    }
    void clearAllWithItsUndo() {
        QFETCH(QString, giveBack);
        QFETCH(QList<float>, after);
        Draw();
        QTest::keyClick(fForm.get(), Qt::Key_Delete);
        QCOMPARE(fForm->Scene()->ActionCount(), 0u);
        QVERIFY(fForm->ClearNoticeShown());
        fForm->CompanionMessage("C", StrokeAt(0.7f), u"test"_s);

        if (giveBack == u"button")
            QTest::mouseClick(fForm->btnGiveBack, Qt::LeftButton);
        else {
            if (giveBack == u"late")
                fForm->ExpireClearNotice();
            QTest::keyClick(fForm.get(), Qt::Key_Z, Qt::ControlModifier);
        }
        QVERIFY(!fForm->ClearNoticeShown());
        QCOMPARE(Strokes(*fForm->Scene()), after);
        if (giveBack != u"late") {
            // Everyone's pen and the background came back with their work.
            QCOMPARE(fForm->Host().PenOf("A").StrokeColor, 0xFFFF0000u);
            QCOMPARE(fForm->Host().PenOf("B").Thickness, 6.0f);
            QCOMPARE(fForm->Scene()->ClearColor(), 0xFF203040u);
        }
        // The toolbar's Undo takes back the latest change, whoever made it.
        QTest::mouseClick(fForm->btnUndo, Qt::LeftButton);
        if (!after.isEmpty())
            after.removeLast();
        QCOMPARE(Strokes(*fForm->Scene()), after);
    }

    // Save writes the drawing in its own shape: at its own size exactly what zelvane-cast save makes
    // of the same drawing, at another width the same picture scaled, lines and all.
    void savedPictureIsWhatCastSaves() {
        Draw();
        QTemporaryDir dir;
        const QString ours = dir.filePath(u"desktop.png"_s);
        const QString cast = dir.filePath(u"cast.png"_s);
        QString error;
        QVERIFY2(fForm->SavePicture(ours, 0, error), qPrintable(error));
        const std::string host = "127.0.0.1:" + std::to_string(fForm->TetheringManager->ListeningDiscoveryPort());
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        const int status = OffUiThread([&] {
            TCastIo io{in, out, err, false};
            return RunCast({"save", "--host", host, cast.toStdString()}, io);
        });
        QVERIFY2(status == ceOk, err.str().c_str());
        const QImage saved(ours);
        const QImage expected(cast);
        QCOMPARE(saved.size(), QSize(640, 431));
        QCOMPARE(saved.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));

        QVERIFY2(fForm->SavePicture(ours, 1280, error), qPrintable(error));
        const QImage twice(ours);
        QCOMPARE(twice.size(), QSize(1280, 862));
        // A pixel of the background and of A's red stroke, where the drawing has them at its own size.
        QCOMPARE(twice.pixel(4, 4), saved.pixel(2, 2));
        const auto red = [](QRgb Pixel) { return qRed(Pixel) > 150 && qGreen(Pixel) < 100; };
        QVERIFY(red(saved.pixel(64, 43)));
        QVERIFY(red(twice.pixel(128, 86)));

        QVERIFY(!fForm->SavePicture(dir.filePath(u"no/such/folder/x.png"_s), 0, error));
        QVERIFY(!error.isEmpty());
    }

    // The People window follows who comes and goes; Remove ends a page's connection and keeps it out,
    // Remove Their Drawing takes its strokes away.
    void peopleWindowRemovesAPersonOrTheirDrawing() {
        QString error;
        QVERIFY2(fForm->StartWebPage(QHostAddress::LocalHost, 0, {}, error), qPrintable(error));
        fForm->CompanionMessage("A", StrokeAt(0.1f), u"test"_s);
        QTest::mouseClick(fForm->btnPeople, Qt::LeftButton);
        TfrmPeople* people = fForm->PeopleWindow();
        QVERIFY(people && people->isVisible());
        QCOMPARE(people->grdPeople->rowCount(), 0);

        // Two pages join; the list follows within a few updates.
        std::vector<std::unique_ptr<QWebSocket>> pages;
        for (const char id : {'p', 'q'}) {
            auto socket = std::make_unique<QWebSocket>(u"http://127.0.0.1:%1"_s.arg(fForm->WebServer->Port()));
            QUrl url(fForm->WebPageUrls().first() + u"ws"_s);
            url.setScheme(u"ws"_s);
            socket->open(url);
            QTRY_VERIFY(socket->state() == QAbstractSocket::ConnectedState);
            socket->sendBinaryMessage(
                WebProtocol::EncodeHello({WebProtocol::Version, QByteArray(16, id), {}, hfName, id == 'p' ? u"Ann"_s : QString()}));
            pages.push_back(std::move(socket));
        }
        QTRY_COMPARE(people->grdPeople->rowCount(), 2);
        QCOMPARE(people->grdPeople->item(0, 0)->text(), u"Ann"_s);
        QCOMPARE(people->grdPeople->item(1, 0)->text(), u"Phone 1"_s);
        QCOMPARE(people->grdPeople->item(1, 1)->text(), u"page"_s);
        QVERIFY(!people->btnRemove->isEnabled());

        const std::string ann = "web:" + QByteArray(16, 'p').toHex().toStdString();
        fForm->CompanionMessage(ann, StrokeAt(0.3f), u"test"_s);
        QTRY_COMPARE(people->grdPeople->item(0, 2)->text(), u"1"_s);
        people->Pick(ann);
        QTest::mouseClick(people->btnRemoveDrawing, Qt::LeftButton);
        QCOMPARE(Strokes(*fForm->Scene()), QList<float>{0.1f});
        QTest::mouseClick(people->btnRemove, Qt::LeftButton);
        QTRY_VERIFY(pages[0]->state() == QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(people->grdPeople->rowCount(), 1);
        QCOMPARE(fForm->Host().Admit(ann), u"The person at the desktop removed you from this drawing"_s);
    }

    // A class: 20 pages join and draw, the room holding exactly 20; the 21st is turned away with the
    // reason; one is removed through the People window and its place given to the one turned away;
    // drawing is paused and resumed from the toolbar, every page told why its stroke was not taken.
    void aClassOfTwentyPages() {
        constexpr int Class = 20;
        fForm->Host().SetRoomSize(Class);
        // Nobody here is idle long enough to give a place away, however slow the machine: the room
        // full is what the late one must hear.
        TWebServerLimits limits = fForm->WebServer->Limits();
        limits.IdleGivesWayMs = std::numeric_limits<int>::max();
        fForm->WebServer->SetLimits(limits);
        QString error;
        QVERIFY2(fForm->StartWebPage(QHostAddress::LocalHost, 0, {}, error), qPrintable(error));
        QUrl url(fForm->WebPageUrls().first() + u"ws"_s);
        url.setScheme(u"ws"_s);
        const QString origin = u"http://127.0.0.1:%1"_s.arg(fForm->WebServer->Port());

        struct TPage {
            QByteArray Id;
            std::unique_ptr<QWebSocket> Socket;
            QList<TWebMessage> Received;
            std::uint32_t Seq = 0;
            bool Has(std::uint8_t Type) const {
                return std::any_of(Received.begin(), Received.end(), [&](const TWebMessage& M) { return M.Type == Type; });
            }
        };
        std::vector<std::unique_ptr<TPage>> pages;
        const auto join = [&](int N) {
            auto page = std::make_unique<TPage>();
            page->Id = QByteArray(15, 'c') + char('A' + N);
            page->Socket = std::make_unique<QWebSocket>(origin);
            TPage* raw = page.get();
            connect(raw->Socket.get(), &QWebSocket::binaryMessageReceived, this,
                    [raw](const QByteArray& Bytes) { raw->Received.append(WebProtocol::DecodeDesktopMessage(Bytes)); });
            raw->Socket->open(url);
            pages.push_back(std::move(page));
            return raw;
        };
        const auto hello = [](TPage* Page, const QString& Name) {
            Page->Socket->sendBinaryMessage(WebProtocol::EncodeHello(
                {WebProtocol::Version, Page->Id, {}, std::uint8_t(hfSceneSync | hfName), Name}));
        };
        const auto draw = [](TPage* Page, float Y) {
            Page->Socket->sendBinaryMessage(WebProtocol::EncodeAction(
                {++Page->Seq, wkSceneUpdate, AppProtocol::EncodeSceneAction(StrokeAt(Y).Action)}));
        };
        for (int n = 0; n <= Class; ++n)
            join(n);
        QTRY_VERIFY(std::all_of(pages.begin(), pages.end(),
                                [](const auto& P) { return P->Socket->state() == QAbstractSocket::ConnectedState; }));
        for (int n = 0; n < Class; ++n)
            hello(pages[std::size_t(n)].get(), u"Pupil %1"_s.arg(n + 1));
        QTRY_COMPARE(fForm->ConnectedCompanions(), Class);
        for (int n = 0; n < Class; ++n)
            draw(pages[std::size_t(n)].get(), float(n) / Class);
        QTRY_COMPARE(Strokes(*fForm->Scene()).size(), Class);

        // The 21st: turned away with the reason, and the toolbar counts it.
        TPage* late = pages.back().get();
        hello(late, u"Late"_s);
        QTRY_VERIFY(late->Socket->state() == QAbstractSocket::UnconnectedState);
        QVERIFY(late->Has(wtRefused));
        QCOMPARE(late->Received.last().Refused.Reason, wrRoomFull);
        QCOMPARE(late->Received.last().Refused.Text, u"This desktop is full: 20 people are drawing"_s);
        QVERIFY(fForm->lblStatus->text().contains(u"1 turned away"_s));

        // Pupil 7 is removed through the People window: told why, closed, kept out; their strokes stay.
        QTest::mouseClick(fForm->btnPeople, Qt::LeftButton);
        TfrmPeople* people = fForm->PeopleWindow();
        QTRY_COMPARE(people->grdPeople->rowCount(), Class);
        QCOMPARE(people->grdPeople->item(6, 0)->text(), u"Pupil 7"_s);
        QCOMPARE(people->grdPeople->item(6, 2)->text(), u"1"_s);
        people->grdPeople->selectRow(6);
        QTest::mouseClick(people->btnRemove, Qt::LeftButton);
        TPage* removed = pages[6].get();
        QTRY_VERIFY(removed->Socket->state() == QAbstractSocket::UnconnectedState);
        QCOMPARE(removed->Received.last().Type, wtRefused);
        QCOMPARE(removed->Received.last().Refused.Reason, wrRemoved);
        QTRY_COMPARE(people->grdPeople->rowCount(), Class - 1);
        QCOMPARE(Strokes(*fForm->Scene()).size(), Class);
        join(Class + 1);
        pages.back()->Id = removed->Id; // the same person trying again
        QTRY_VERIFY(pages.back()->Socket->state() == QAbstractSocket::ConnectedState);
        hello(pages.back().get(), u"Pupil 7"_s);
        QTRY_VERIFY(pages.back()->Has(wtRefused));
        QCOMPARE(pages.back()->Received.last().Refused.Reason, wrRemoved);
        // ...and the place is free for the one turned away.
        TPage* again = join(Class + 2);
        again->Id = late->Id;
        QTRY_VERIFY(again->Socket->state() == QAbstractSocket::ConnectedState);
        hello(again, u"Late"_s);
        QTRY_VERIFY(again->Has(wtWelcome));
        QTRY_COMPARE(fForm->ConnectedCompanions(), Class);

        // Paused: every page's next stroke is acknowledged and not taken, with the reason.
        QTest::mouseClick(fForm->btnPause, Qt::LeftButton);
        std::vector<TPage*> drawing;
        for (const auto& page : pages) {
            if (page->Socket->state() == QAbstractSocket::ConnectedState && page->Has(wtWelcome))
                drawing.push_back(page.get());
        }
        QCOMPARE(int(drawing.size()), Class);
        for (TPage* page : drawing)
            draw(page, 0.95f);
        for (TPage* page : drawing) {
            QTRY_VERIFY(page->Has(wtNotTaken));
            // The drawing may follow it: the notice is looked for, not taken to be last.
            const auto notTaken = std::find_if(page->Received.begin(), page->Received.end(),
                                               [](const TWebMessage& M) { return M.Type == wtNotTaken; });
            QCOMPARE(notTaken->NotTaken.Text, u"drawing is paused"_s);
        }
        QCOMPARE(Strokes(*fForm->Scene()).size(), Class);
        // Resumed: they draw again.
        QTest::mouseClick(fForm->btnPause, Qt::LeftButton);
        for (TPage* page : drawing)
            draw(page, 0.05f);
        QTRY_COMPARE(Strokes(*fForm->Scene()).size(), 2 * Class);
    }

    // While paused, every action is refused with the reason and the toolbar's button says Resume.
    void pauseRefusesActions() {
        QTest::mouseClick(fForm->btnPause, Qt::LeftButton);
        QVERIFY(fForm->Host().Paused());
        QCOMPARE(fForm->btnPause->text(), u"Resume"_s);
        QVERIFY(fForm->lblStatus->text().contains(u"drawing paused"_s));
        QCOMPARE(fForm->CompanionMessage("A", StrokeAt(0.1f), u"test"_s), u"drawing is paused"_s);
        QTest::mouseClick(fForm->btnPause, Qt::LeftButton);
        QVERIFY(!fForm->Host().Paused());
        QCOMPARE(fForm->CompanionMessage("A", StrokeAt(0.1f), u"test"_s), QString());
        QCOMPARE(fForm->Scene()->ActionCount(), 1u);
    }
};

QTEST_MAIN(tst_DesktopControls)
#include "tst_DesktopControls.moc"
