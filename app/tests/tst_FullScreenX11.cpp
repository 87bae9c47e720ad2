// Full-screen mode on a real X server with a window manager: the outer frame comes back exactly.
// Runs on the display named by ZELVANE_X11_DISPLAY (the test command starts one); skips without it.
#include "app/formMain.h"

#include <QProcess>
#include <QScreen>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_FullScreenX11 : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfrmMain> fForm;

    QRect Frame() const { return {fForm->Left(), fForm->Top(), fForm->Width(), fForm->Height()}; }

    // Types a key as a user would: into whatever window has the X input focus.
    static bool TypeOnTheDisplay(const QString& Key) {
        return QProcess::execute(u"xdotool"_s, {u"key"_s, Key}) == 0;
    }

private Q_SLOTS:
    void init() {
        fForm = std::make_unique<TfrmMain>();
        frmMain = fForm.get();
        fForm->Create();
        fForm->show();
        QVERIFY(QTest::qWaitForWindowActive(fForm.get()));
        // The window manager has decorated the window once the frame is larger than the client area.
        QTRY_VERIFY(fForm->frameGeometry().height() > fForm->geometry().height());
    }

    void cleanup() {
        fForm.reset();
        frmMain = nullptr;
    }

    void roundTripRestoresTheMovedAndResizedFrame() {
        fForm->SetWidth(700);
        fForm->SetHeight(540);
        fForm->SetLeft(120);
        fForm->SetTop(90);
        QTRY_COMPARE(Frame(), QRect(120, 90, 700, 540));
        const QRect saved = Frame();
        const QSize savedClient = fForm->size();

        QTest::mouseClick(fForm->btnFullScreen, Qt::LeftButton);
        QVERIFY(fForm->FullScreenMode());
        const QRect usable = fForm->screen()->availableGeometry();
        QTRY_COMPARE(fForm->frameGeometry(), usable);
        // No title bar or border.
        QCOMPARE(fForm->frameGeometry(), fForm->geometry());
        QVERIFY(!fForm->pnlControl->isVisible());
        QTRY_COMPARE(fForm->viewport->geometry(), QRect(QPoint(0, 0), usable.size()));

        // A real Escape, typed through the X server, still reaches the borderless window.
        QVERIFY(TypeOnTheDisplay(u"Escape"_s));
        QTRY_VERIFY(!fForm->FullScreenMode());
        QTRY_COMPARE(Frame(), saved);
        QTRY_COMPARE(fForm->size(), savedClient);
        QVERIFY(fForm->pnlControl->isVisible());
        QCOMPARE(fForm->viewport->height(), savedClient.height() - 49);
    }
};

int main(int argc, char** argv) {
    const QByteArray display = qgetenv("ZELVANE_X11_DISPLAY");
    if (display.isEmpty()) {
        std::printf("SKIP: ZELVANE_X11_DISPLAY is not set; run through ./dev test, which starts Xvfb\n");
        return 77;
    }
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    tst_FullScreenX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_FullScreenX11.moc"
