// The main window on the offscreen platform: layout, painting, the scene's life and full-screen mode.
#include "app/formMain.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

struct TPaintRecord {
    int CanvasWidth = 0;
    int CanvasHeight = 0;
    TRectF Rect;
    float StrokeThickness = 0;
    int Calls = 0;
};

} // namespace

class tst_formMain : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfrmMain> fForm;

    // Wraps the paint handler so a test sees what it was handed.
    TPaintRecord* RecordPaints() {
        auto record = std::make_shared<TPaintRecord>();
        fForm->viewport->OnPaint = [this, record](QObject* Sender, TCanvas& Canvas, const TRectF& ARect) {
            record->CanvasWidth = Canvas.Width();
            record->CanvasHeight = Canvas.Height();
            record->Rect = ARect;
            record->StrokeThickness = Canvas.Stroke.Thickness;
            ++record->Calls;
            fForm->viewportPaint(Sender, Canvas, ARect);
        };
        fRecord = record;
        return record.get();
    }
    std::shared_ptr<TPaintRecord> fRecord;

private Q_SLOTS:
    void init() {
        fForm = std::make_unique<TfrmMain>();
        frmMain = fForm.get();
        fForm->Create();
        fForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(fForm.get()));
    }

    void cleanup() {
        fForm.reset();
        frmMain = nullptr;
    }

    void opensWithTheDesignedLayout() {
        QCOMPARE(fForm->windowTitle(), u"Zelvane Desktop"_s);
        QCOMPARE(fForm->ClientWidth(), 640);
        QCOMPARE(fForm->ClientHeight(), 480);
        QCOMPARE(fForm->pnlControl->geometry(), QRect(0, 0, 640, 49));
        QCOMPARE(fForm->btnFullScreen->geometry(), QRect(0, 0, 89, 49));
        QCOMPARE(fForm->btnFullScreen->text(), u"Full Screen"_s);
        QCOMPARE(fForm->viewport->geometry(), QRect(0, 49, 640, 431));
        // The status stands beside the button, within the toolbar, and leaves both as they are.
        QVERIFY(fForm->lblStatus->isVisible());
        QCOMPARE(fForm->lblStatus->parentWidget(), fForm->pnlControl);
        QVERIFY(fForm->lblStatus->geometry().left() >= 89);
        QVERIFY(QRect(0, 0, 640, 49).contains(fForm->lblStatus->geometry()));
        QVERIFY(fForm->lblStatus->text().endsWith(u"no one connected"_s));
        // Every control shows its whole text side by side, however long the status grows.
        fForm->lblStatus->setText(u"a status far longer than the toolbar has room for "_s.repeated(4));
        QCoreApplication::processEvents();
        int right = fForm->btnPhone->geometry().right();
        for (TSpeedButton* button : {fForm->btnClear, fForm->btnUndo, fForm->btnSave, fForm->btnPeople, fForm->btnPause}) {
            QVERIFY2(button->width() >= button->fontMetrics().horizontalAdvance(button->text()), qPrintable(button->text()));
            QCOMPARE(button->geometry().left(), right + 1);
            right = button->geometry().right();
        }
        QVERIFY(fForm->lblStatus->geometry().left() > right);
        QVERIFY(fForm->Scene());
        QVERIFY(!fForm->FullScreenMode());
    }

    void layoutFollowsTheWindowSize_data() {
        QTest::addColumn<QSize>("client");
        QTest::newRow("larger") << QSize(1000, 700);
        QTest::newRow("smaller") << QSize(300, 200);
    }
    // The layout follows the window; the drawing keeps the size it had when the surface first had
    // one, and the surface shows it whole, scaled uniformly and centred, with margins.
    void layoutFollowsTheWindowSize() {
        QFETCH(QSize, client);
        TPaintRecord* painted = RecordPaints();
        fForm->resize(client);
        const QSize surface(client.width(), client.height() - 49);
        QTRY_COMPARE(fForm->viewport->size(), surface);
        QCOMPARE(fForm->pnlControl->geometry(), QRect(0, 0, client.width(), 49));
        fForm->viewport->repaint();
        QCOMPARE(painted->CanvasWidth, 640);
        QCOMPARE(painted->CanvasHeight, 431);
        QCOMPARE(fForm->SurfaceSize(), (std::optional(TSurfaceSize{640, 431})));
        const QRectF shown = fForm->viewport->DrawingRect();
        QVERIFY(qAbs(shown.width() / shown.height() - 640.0 / 431.0) < 1e-5);
        QVERIFY(QRectF(QPointF(0, 0), QSizeF(surface)).adjusted(-0.001, -0.001, 0.001, 0.001).contains(shown));
        // It touches one pair of edges and is centred between the other.
        QVERIFY(qAbs(shown.width() - surface.width()) < 0.001 || qAbs(shown.height() - surface.height()) < 0.001);
        QVERIFY(qAbs(shown.left() - (surface.width() - shown.right())) <= 1.0);
        QVERIFY(qAbs(shown.top() - (surface.height() - shown.bottom())) <= 1.0);
    }

    void paintHandsTheSurfaceCanvasAndRect() {
        TPaintRecord* painted = RecordPaints();
        const QImage image = fForm->viewport->grab().toImage();
        QVERIFY(painted->Calls > 0);
        // The canvas is the surface, so normalised (1, 1) is its bottom-right corner in both modes.
        QCOMPARE(painted->CanvasWidth, 640);
        QCOMPARE(painted->CanvasHeight, 431);
        QCOMPARE(painted->Rect, (TRectF{0, 0, 640, 431}));
        QCOMPARE(painted->StrokeThickness, 1.0f);
        QCOMPARE(image.size(), QSize(640, 431));
        for (const QPoint p : {QPoint(0, 0), QPoint(639, 430), QPoint(320, 200)})
            QCOMPARE(image.pixel(p), 0xFF008000u);
    }

    // The surface sits below the toolbar in the window's backing store; its paint must still cover it
    // to the bottom edge.
    void surfaceIsPaintedToItsBottomInsideTheWindow() {
        const QImage window = fForm->grab().toImage();
        for (const QPoint p : {QPoint(0, 49), QPoint(320, 300), QPoint(639, 479), QPoint(5, 470)})
            QCOMPARE(window.pixel(p), 0xFF008000u);
    }

    void formDestroyFreesTheSceneOnce() {
        TPaintRecord* painted = RecordPaints();
        fForm->FormDestroy(fForm.get());
        QVERIFY(!fForm->Scene());
        fForm->FormDestroy(fForm.get());
        QVERIFY(!fForm->Scene());
        // A paint after it calls nothing on the scene and does not fail.
        fForm->viewport->repaint();
        QVERIFY(painted->Calls > 0);
        fForm->TetheringManagerUnPairManager(fForm.get(), TTetheringManagerInfo{});
    }

    void keysInFullScreenMode_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("leaves");
        QTest::newRow("escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << true;
        QTest::newRow("shift+escape") << int(Qt::Key_Escape) << int(Qt::ShiftModifier) << true;
        QTest::newRow("ctrl+alt+escape") << int(Qt::Key_Escape) << int(Qt::ControlModifier | Qt::AltModifier)
                                         << true;
        QTest::newRow("q") << int(Qt::Key_Q) << int(Qt::NoModifier) << false;
        QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
        QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::NoModifier) << false;
    }
    void keysInFullScreenMode() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, leaves);

        QTest::mouseClick(fForm->btnFullScreen, Qt::LeftButton);
        QVERIFY(fForm->FullScreenMode());
        QVERIFY(!fForm->pnlControl->isVisible());
        QCOMPARE(fForm->BorderStyle(), TFormBorderStyle::None);

        QTest::keyClick(fForm.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(fForm->FullScreenMode(), !leaves);
        QCOMPARE(fForm->pnlControl->isVisible(), leaves);
        QCOMPARE(fForm->BorderStyle(), leaves ? TFormBorderStyle::Sizeable : TFormBorderStyle::None);
    }

    void escapeInWindowedModeChangesNothing() {
        fForm->SetLeft(40);
        const QRect before = fForm->frameGeometry();
        QTest::keyClick(fForm.get(), Qt::Key_Escape);
        QVERIFY(!fForm->FullScreenMode());
        QCOMPARE(fForm->frameGeometry(), before);
        QVERIFY(fForm->pnlControl->isVisible());
    }

    void fullScreenRoundTripRestoresTheFrame() {
        fForm->SetWidth(700);
        fForm->SetHeight(500);
        fForm->SetLeft(30);
        fForm->SetTop(20);
        const QRect saved(fForm->Left(), fForm->Top(), fForm->Width(), fForm->Height());

        fForm->btnFullScreenClick(fForm->btnFullScreen);
        QTRY_VERIFY(fForm->WindowState() == TWindowState::wsMaximized);
        QTRY_COMPARE(fForm->viewport->geometry(), fForm->rect());

        // A second click while in the mode changes nothing, the saved frame included.
        fForm->btnFullScreenClick(fForm->btnFullScreen);

        // Holding Escape: the first press leaves, the repeats do nothing more.
        QTest::keyClick(fForm.get(), Qt::Key_Escape);
        QTest::keyClick(fForm.get(), Qt::Key_Escape);
        QVERIFY(!fForm->FullScreenMode());
        QTRY_COMPARE(QRect(fForm->Left(), fForm->Top(), fForm->Width(), fForm->Height()), saved);
        QCOMPARE(fForm->pnlControl->geometry().height(), 49);
    }

    void secondEntrySavesTheFrameAnew() {
        fForm->btnFullScreenClick(fForm->btnFullScreen);
        QTest::keyClick(fForm.get(), Qt::Key_Escape);
        QTRY_VERIFY(fForm->WindowState() == TWindowState::wsNormal);

        fForm->SetWidth(520);
        fForm->SetLeft(77);
        const QRect second(fForm->Left(), fForm->Top(), fForm->Width(), fForm->Height());
        fForm->btnFullScreenClick(fForm->btnFullScreen);
        QTest::keyClick(fForm.get(), Qt::Key_Escape);
        QTRY_COMPARE(QRect(fForm->Left(), fForm->Top(), fForm->Width(), fForm->Height()), second);
    }
};

QTEST_MAIN(tst_formMain)
#include "tst_formMain.moc"
