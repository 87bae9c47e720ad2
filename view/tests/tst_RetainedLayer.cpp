// The retained layer's contract: after any sequence of changes, its picture is byte for byte a full
// replay of the same scene at the same size and pixel ratio, and over the background it is the
// picture of a replay drawn straight onto the background, but for 8-bit rounding.
#include "platform/QtCanvas.h"
#include "view/RetainedLayer.h"
#include "view/tests/RandomEditor.h"

#include <QPainter>
#include <QTest>

#include <algorithm>
#include <cstdlib>

namespace {

// The largest difference in any channel between two images of the same size and format.
int LargestDifference(const QImage& A, const QImage& B) {
    int largest = 0;
    for (int y = 0; y < A.height(); ++y) {
        const auto* a = reinterpret_cast<const quint32*>(A.constScanLine(y));
        const auto* b = reinterpret_cast<const quint32*>(B.constScanLine(y));
        for (int x = 0; x < A.width(); ++x)
            for (int shift = 0; shift < 32; shift += 8)
                largest = std::max(largest, std::abs(int(a[x] >> shift & 0xFF) - int(b[x] >> shift & 0xFF)));
    }
    return largest;
}

// The scene drawn as its own render draws it: the background cleared in, every stroke over it.
QImage DirectReplay(TScene& Scene, QSize Size, double Ratio) {
    QImage image = TRetainedLayer::NewImage(Size, Ratio);
    TQtCanvas canvas(image);
    Scene.BeginRender(canvas, {0, 0, float(Size.width()), float(Size.height())});
    Scene.ReplayActions(canvas, 0, Scene.ActionCount());
    return image;
}

} // namespace

class tst_RetainedLayer : public QObject {
    Q_OBJECT

    // Drawing each stroke over the background and compositing the strokes over it round 8-bit channels
    // in different orders: 6 units apart at most in these scenes, where translucent colours overlap.
    static constexpr int Rounding = 8;
    int fLargest = 0;

private Q_SLOTS:
    void matchesAFullReplayAfterEveryUpdate_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<double>("workBetweenSnapshots");
        QTest::addColumn<int>("maxSnapshots");
        QTest::addColumn<bool>("wild");
        QTest::addColumn<int>("bands");
        // Small budgets so that snapshots are taken, used, dropped and run out.
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u})
            QTest::addRow("seed %u, snapshots every 40, keep 3", seed) << seed << 40.0 << 3 << false << 1;
        QTest::addRow("seed 7, snapshots every 5, keep 1") << 7u << 5.0 << 1 << false << 1;
        QTest::addRow("seed 8, no snapshots") << 8u << 40.0 << 0 << false << 1;
        QTest::addRow("seed 9, default policy") << 9u << TSnapshotPolicy{}.WorkBetweenSnapshots
                                                 << int(TSnapshotPolicy{}.MaxSnapshots) << false << 1;
        // Translucent colours, pens up to 2^64 and points at infinity or NaN among the ordinary ones.
        for (unsigned seed : {10u, 11u, 12u})
            QTest::addRow("seed %u, wild strokes, snapshots every 40, keep 3", seed) << seed << 40.0 << 3 << true << 1;
        // Every run drawn in bands of rows on as many threads, byte for byte as on one.
        for (unsigned seed : {13u, 14u, 15u})
            QTest::addRow("seed %u, wild strokes, two bands", seed) << seed << 40.0 << 3 << true << 2;
        QTest::addRow("seed 16, three bands") << 16u << 40.0 << 3 << false << 3;
        QTest::addRow("seed 17, wild strokes, five bands, no snapshots") << 17u << 40.0 << 0 << true << 5;
    }
    void matchesAFullReplayAfterEveryUpdate() {
        QFETCH(unsigned, seed);
        QFETCH(double, workBetweenSnapshots);
        QFETCH(int, maxSnapshots);
        QFETCH(bool, wild);
        QFETCH(int, bands);

        // Bands for every run but the smallest, or never.
        TRetainedLayer layer({workBetweenSnapshots, static_cast<std::size_t>(maxSnapshots), 0, bands});
        TScene scene;
        TRandomEditor editor(seed, wild);
        QSize size(61, 43);
        double ratio = 1.0;
        for (int step = 0; step < 400; ++step) {
            editor.Edit(scene, size, ratio);
            // Several edits may come between two repaints: an undo and a new action in one go.
            if (editor.Chance(40))
                continue;
            layer.Update(scene, size, ratio);
            const QImage expected = TRetainedLayer::FullReplay(scene, size, ratio);
            QCOMPARE(layer.Image().size(), expected.size());
            QCOMPARE(layer.Image().devicePixelRatio(), ratio);
            if (layer.Image() != expected)
                QFAIL(qPrintable(QStringLiteral("step %1: picture differs from a full replay of %2 actions")
                                     .arg(step)
                                     .arg(scene.ActionCount())));
            QVERIFY(layer.SnapshotCount() <= static_cast<std::size_t>(maxSnapshots));
            const int off = LargestDifference(TRetainedLayer::Flatten(layer.Image(), scene.ClearColor()),
                                              DirectReplay(scene, size, ratio));
            if (off > Rounding)
                QFAIL(qPrintable(QStringLiteral("step %1: over the background %2 off a direct replay")
                                     .arg(step)
                                     .arg(off)));
            fLargest = std::max(fLargest, off);
        }
    }

    void cleanupTestCase() { qInfo("largest rounding difference from a direct replay: %d", fLargest); }

    void paintDrawsThePictureAndTheActionInProgress() {
        TScene scene;
        TRetainedLayer layer;
        QImage surface(40, 30, QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&surface);
            layer.Paint(painter, scene, QSize(40, 30), 1.0);
        }
        QCOMPARE(surface.pixel(20, 15), 0xFF008000u);
        QCOMPARE(layer.Image().pixel(20, 15), 0u);

        // A 1-unit line through the middle of pixel row 15.
        scene.BeginNewAction(saFreehand, 0, 15.5f);
        scene.UpdateAction(40, 15.5f);
        {
            QPainter painter(&surface);
            layer.Paint(painter, scene, QSize(40, 30), 1.0);
        }
        QCOMPARE(surface.pixel(20, 15), 0xFFFFFFFFu);
        QCOMPARE(layer.Image().pixel(20, 15), 0u);

        // Once finished, it is part of the picture.
        scene.EndAction();
        layer.Update(scene, QSize(40, 30), 1.0);
        QCOMPARE(layer.Image().pixel(20, 15), 0xFFFFFFFFu);
    }
};

QTEST_MAIN(tst_RetainedLayer)
#include "tst_RetainedLayer.moc"
