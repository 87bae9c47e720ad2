// The drawing page on a real TfrmMain: a page's actions and a tethering companion's resources enter
// the same scene through the same handler; the page learns the surface's size; the "Phone" window
// shows the address and renews it.
#include "app/formMain.h"
#include "app/formPhone.h"
#include "app/tests/DesktopTestUtil.h"
#include "link/CompanionSession.h"

#include <QLabel>
#include <QTest>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace {

// A browser tab's WebSocket, as far as the desktop can tell.
class TPage {
public:
    explicit TPage(const QUrl& Page) : fSocket(u"http://"_s + Page.authority()) {
        QObject::connect(&fSocket, &QWebSocket::binaryMessageReceived, &fSocket,
                         [this](const QByteArray& Bytes) { Received.append(WebProtocol::DecodeDesktopMessage(Bytes)); });
        QUrl socket = Page;
        socket.setScheme(u"ws"_s);
        socket.setPath(Page.path() + u"ws"_s);
        fSocket.open(socket);
    }

    bool Hello(const QByteArray& Id) {
        if (!QTest::qWaitFor([this] { return fSocket.state() == QAbstractSocket::ConnectedState; }, 10000))
            return false;
        fSocket.sendBinaryMessage(WebProtocol::EncodeHello({WebProtocol::Version, Id, {}}));
        return WaitFor(1) && Received[0].Type == wtWelcome;
    }
    // Sends and waits for its Ack.
    bool Act(TWebActionKind Kind, const QByteArray& Payload) {
        const qsizetype before = Received.size();
        fSocket.sendBinaryMessage(WebProtocol::EncodeAction({++fSeq, Kind, Payload}));
        return WaitFor(before + 1) && Received.last().Type == wtAck && Received.last().AckSeq == fSeq;
    }
    bool WaitFor(qsizetype Count) {
        return QTest::qWaitFor([&] { return Received.size() >= Count; }, 10000);
    }
    bool WaitClosed() {
        return QTest::qWaitFor([this] { return fSocket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    }
    void Close() { fSocket.close(); }

    QList<TWebMessage> Received;

private:
    QWebSocket fSocket;
    std::uint32_t fSeq = 0;
};

const QByteArray Id = QByteArray(WebProtocol::PageIdBytes, '\x42');

std::string PageSender() {
    return "web:" + Id.toHex().toStdString();
}

} // namespace

class tst_WebPage : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfrmMain> fForm;

    QUrl PageUrl() const { return QUrl(fForm->WebPageUrls().value(0)); }

private Q_SLOTS:
    void init() {
        QVERIFY(OpenLoopbackDesktop(fForm));
        QString error;
        QVERIFY2(fForm->StartWebPage(QHostAddress::LocalHost, 0, {}, error), qPrintable(error));
    }

    void cleanup() { CloseDesktop(fForm); }

    void pageAndCompanionDrawOnOneScene() {
        TPage page(PageUrl());
        QVERIFY(page.Hello(Id));
        QCOMPARE(page.Received[0].Welcome.Surface, (TSurfaceSize{640, 431}));
        QCOMPARE(page.Received[0].Welcome.DesktopName, TfrmMain::DesktopName().left(WebProtocol::MaxNameCharacters));
        QTRY_VERIFY(fForm->lblStatus->text().contains(u"1 person connected"_s));

        QVERIFY(page.Act(wkSceneUpdate, AppProtocol::EncodeSceneAction(MakeSceneAction(saPenWidth, 7))));

        TCompanionSettings settings;
        settings.ListenAddress = QHostAddress::LocalHost;
        TCompanionSession companion(settings);
        const TTetheringManagerInfo desktop{fForm->TetheringManager->Identifier(), u"TetheringManager"_s,
                                            QHostAddress(QHostAddress::LocalHost),
                                            fForm->TetheringManager->ListeningTcpPort()};
        QVERIFY(OffUiThread([&] { return companion.Open(desktop).Ok(); }));
        const TSceneAction stroke = MakeSceneAction(saFreehand, 0, {{0.1f, 0.1f}, {0.9f, 0.9f}});
        QVERIFY(OffUiThread([&] { return companion.SendAction(stroke).Ok() && companion.Flush().Ok(); }));

        // One scene, in the order things arrived: the companion's stroke, with the pen of its own
        // that follows the page's width.
        QCOMPARE(fForm->Scene()->ActionCount(), 5u);
        QCOMPARE(fForm->Scene()->StoredAction(4).Action, saFreehand);
        QVERIFY(page.Act(wkSceneUpdate, AppProtocol::EncodeSceneAction(MakeSceneAction(saUndo, 0))));
        // The page's undo took back its own width, not the companion's stroke.
        QCOMPARE(fForm->Scene()->ActionCount(), 4u);
        QCOMPARE(fForm->Scene()->StoredAction(3).Action, saFreehand);

        // A stroke in progress from the page shows under its own sender, and goes when the page does.
        QVERIFY(page.Act(wkStrokeProgress,
                         AppProtocol::EncodeStrokeProgress({5, spPoints, 0, {{0.2f, 0.2f}, {0.4f, 0.3f}}})));
        QCOMPARE(fForm->viewport->LiveStrokes().Strokes().count(PageSender()), 1u);
        page.Close();
        QTRY_VERIFY(fForm->viewport->LiveStrokes().Strokes().empty());
        QTRY_VERIFY(fForm->lblStatus->text().contains(u"1 person connected"_s)); // the tethering one
        OffUiThread([&] {
            companion.Close();
            return true;
        });
    }

    // The drawing keeps its size when the window changes: the page is told it once, in its Welcome.
    void theDrawingKeepsItsSizeWhenTheWindowChanges() {
        TPage page(PageUrl());
        QVERIFY(page.Hello(Id));
        QCOMPARE(page.Received[0].Welcome.Surface, (TSurfaceSize{640, 431}));
        fForm->resize(800, 649);
        QTest::qWait(300);
        QCOMPARE(page.Received.size(), 1);
    }

    void phoneButtonSitsAfterFullScreen() {
        QCOMPARE(fForm->btnFullScreen->geometry(), QRect(0, 0, 89, 49));
        QCOMPARE(fForm->btnPhone->geometry(), QRect(89, 0, 89, 49));
        QCOMPARE(fForm->btnPhone->text(), u"Phone"_s);
        QVERIFY(fForm->lblStatus->geometry().left() >= 178);
        QCOMPARE(fForm->viewport->geometry(), QRect(0, 49, 640, 431));
    }

    void phoneWindowShowsAndRenewsTheAddress() {
        QTest::mouseClick(fForm->btnPhone, Qt::LeftButton);
        TfrmPhone* phone = fForm->PhoneWindow();
        QVERIFY(phone);
        QVERIFY(phone->isVisible());
        const QString before = PageUrl().toString();
        // The page listens on loopback only here: no phone can reach it, and the window says so
        // instead of offering an address that only works on this computer.
        QVERIFY(phone->Addresses().isEmpty());
        QVERIFY(phone->imgCode->pixmap().isNull());
        QVERIFY(phone->lblAddresses->text().contains(u"no network address a phone can reach"_s));
        QVERIFY(phone->lblAddresses->text().contains(before));
        QVERIFY(phone->lblAddresses->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(phone->lblAccessCode->text().contains(u"no access code"_s));
        fForm->SetAccessCode(u"4711"_s);
        QVERIFY(phone->lblAccessCode->text().contains(u"asks for this desktop's access code"_s));
        fForm->SetAccessCode(QString());

        TPage page(PageUrl());
        QVERIFY(page.Hello(Id));
        QTest::mouseClick(phone->btnNewAddress, Qt::LeftButton);
        QVERIFY(page.WaitClosed());
        // The page was told its address is old, so that it says to scan the new code.
        QVERIFY(!page.Received.isEmpty());
        QCOMPARE(page.Received.last().Type, wtRefused);
        QCOMPARE(page.Received.last().Refused.Reason, wrOldAddress);
        QVERIFY(PageUrl().toString() != before);
        QVERIFY(phone->lblAddresses->text().contains(PageUrl().toString()));
        QVERIFY(!phone->lblAddresses->text().contains(before));
    }

    void qrCodeHasItsFinderPatternsAndQuietZone() {
        const QImage code = QrCodeImage("http://192.168.1.20:8717/abcdefghijklmnopqrstuvwx/");
        QVERIFY(!code.isNull());
        QCOMPARE(code.width(), code.height());
        const int modules = code.width() - 8;
        QVERIFY(modules >= 21 && (modules - 21) % 4 == 0); // a QR code's sides are 21 + 4k
        const auto black = [&](int X, int Y) { return code.pixelIndex(X + 4, Y + 4) == 1; };
        for (int i = 0; i < code.width(); ++i) {
            QVERIFY(code.pixelIndex(i, 0) == 0 && code.pixelIndex(0, i) == 0); // quiet zone
            QVERIFY(code.pixelIndex(i, code.height() - 1) == 0 && code.pixelIndex(code.width() - 1, i) == 0);
        }
        // The three finder patterns: a black ring of 7, a white ring of 5, a black square of 3.
        for (const QPoint corner : {QPoint(0, 0), QPoint(modules - 7, 0), QPoint(0, modules - 7)}) {
            QVERIFY(black(corner.x(), corner.y()) && black(corner.x() + 6, corner.y() + 6));
            QVERIFY(!black(corner.x() + 1, corner.y() + 1) && !black(corner.x() + 5, corner.y() + 1));
            QVERIFY(black(corner.x() + 3, corner.y() + 3) && black(corner.x() + 2, corner.y() + 4));
        }
    }
};

QTEST_MAIN(tst_WebPage)
#include "tst_WebPage.moc"
