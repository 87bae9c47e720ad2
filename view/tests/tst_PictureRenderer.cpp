// The renderer's contract: whatever arrives while the worker draws, once it is idle its picture is
// byte for byte a full replay of the scene's strokes as they stand, and until then the last finished
// one shows.
#include "view/PictureRenderer.h"
#include "view/SceneView.h"
#include "view/tests/RandomEditor.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Long enough for a sanitized build on a busy machine; the tests never wait on time otherwise.
constexpr int Patience = 120000;

// A stroke of Points points zigzagging across the whole surface.
TSceneAction Zigzag(int Points) {
    std::vector<TPointF> points;
    for (int i = 0; i < Points; ++i)
        points.push_back({i % 2 ? 0.95f : 0.05f, float(i) / float(Points)});
    return MakeSceneAction(saFreehand, 0, std::move(points));
}

// What the window shows, in the format of its surface: opaque.
QImage Opaque(const QImage& Image) {
    return Image.convertToFormat(QImage::Format_RGB32);
}

QImage Shown(TSceneView& View) {
    return Opaque(View.grab().toImage());
}

} // namespace

class tst_PictureRenderer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesAFullReplayOnceIdle_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<double>("callerWork");
        QTest::addColumn<bool>("wild");
        // Everything on the worker, or small changes drawn by the caller and the rest on the worker.
        for (unsigned seed : {1u, 2u, 3u}) {
            QTest::addRow("seed %u, all on the worker", seed) << seed << 0.0 << false;
            QTest::addRow("seed %u, all on the worker, wild strokes", seed) << seed << 0.0 << true;
            QTest::addRow("seed %u, small ones by the caller, wild strokes", seed) << seed << 300.0 << true;
        }
    }
    void matchesAFullReplayOnceIdle() {
        QFETCH(unsigned, seed);
        QFETCH(double, callerWork);
        QFETCH(bool, wild);

        TPictureRenderer renderer({callerWork, {40, 3}});
        TScene scene;
        TRandomEditor editor(seed, wild);
        QSize size(61, 43);
        double ratio = 1.0;
        for (int step = 0; step < 300; ++step) {
            editor.Edit(scene, size, ratio);
            if (editor.Chance(40))
                continue;
            // Most requests find the worker busy with an older state and supersede it.
            if (renderer.Request(scene, size, ratio) || editor.Chance(70))
                continue;
            QVERIFY(renderer.WaitUntilIdle(Patience));
            QVERIFY(renderer.Request(scene, size, ratio));
            const TPictureRenderer::TPicture picture = renderer.Picture();
            QCOMPARE(picture.Size, size);
            QCOMPARE(picture.Ratio, ratio);
            QCOMPARE(picture.Count, scene.ActionCount());
            if (picture.Image != TRetainedLayer::FullReplay(scene, size, ratio))
                QFAIL(qPrintable(QStringLiteral("step %1: picture differs from a full replay of %2 actions")
                                     .arg(step)
                                     .arg(scene.ActionCount())));
        }
    }

    // A long replay under way gives way to the newest scene: what it was drawing is undone, and the
    // picture that follows is of the scene after the undo. Meanwhile the last picture stays shown.
    void aNewerSceneSupersedesARenderUnderWay_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("undo of the stroke being drawn") << QStringLiteral("undo");
        QTest::newRow("clear") << QStringLiteral("clear");
        QTest::newRow("new size") << QStringLiteral("size");
    }
    void aNewerSceneSupersedesARenderUnderWay() {
        QFETCH(QString, change);
        TPictureRenderer renderer({0, {}});
        QSignalSpy ready(&renderer, &TPictureRenderer::PictureReady);
        TScene scene;
        QSize size(160, 120);
        renderer.Request(scene, size, 1.0);
        QVERIFY(renderer.WaitUntilIdle(Patience));
        const QImage empty = renderer.Picture().Image;

        scene.AddAction(MakeSceneAction(saStrokeColor, 0x40FF8000));
        scene.AddAction(MakeSceneAction(saPenWidth, ~0ull));
        scene.AddAction(Zigzag(20000));
        QVERIFY(!renderer.Request(scene, size, 1.0));
        if (change == QStringLiteral("undo"))
            scene.AddAction(MakeSceneAction(saUndo));
        else if (change == QStringLiteral("clear"))
            scene.AddAction(MakeSceneAction(saClear));
        else
            size = QSize(100, 90);
        scene.AddAction(MakeSceneAction(saFreehand, 0, {{0.1f, 0.5f}, {0.9f, 0.5f}}));
        renderer.Request(scene, size, 1.0);

        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));
        QCOMPARE(renderer.Picture().Image, TRetainedLayer::FullReplay(scene, size, 1.0));
        QVERIFY(renderer.Picture().Image != empty);
        QTRY_VERIFY_WITH_TIMEOUT(ready.count() > 0, Patience);
    }

    // The picture holds the strokes alone, so a new background is no work for the renderer: the
    // picture it has is exact for it at once, even while a long replay is under way, and the view
    // shows that picture over the new background at the next repaint.
    void aNewBackgroundIsNoWorkForTheRenderer() {
        TScene scene;
        TSceneView view(nullptr);
        view.resize(160, 120);
        view.OnPaint = [&](QObject*, TCanvas& Canvas, const TRectF& ARect) { view.PaintScene(scene, Canvas, ARect); };
        TPictureRenderer& renderer = view.Renderer();
        const QSize size = view.size();
        scene.AddAction(MakeSceneAction(saStrokeColor, 0x80FF8000));
        scene.AddAction(MakeSceneAction(saPenWidth, 30));
        scene.AddAction(Zigzag(200));
        renderer.Request(scene, size, 1.0);
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));
        const qint64 drawn = renderer.Picture().Image.cacheKey();

        scene.AddAction(MakeSceneAction(saBackColor, 0xFF102030));
        QVERIFY(renderer.Request(scene, size, 1.0));
        QVERIFY(renderer.Idle());
        QCOMPARE(renderer.Picture().Image.cacheKey(), drawn);
        QCOMPARE(Shown(view), Opaque(TRetainedLayer::Flatten(TRetainedLayer::FullReplay(scene, size, 1.0), 0xFF102030)));

        // A long replay under way is not started again for a new background.
        scene.AddAction(MakeSceneAction(saPenWidth, ~0ull));
        scene.AddAction(Zigzag(20000));
        QVERIFY(!renderer.Request(scene, size, 1.0));
        scene.AddAction(MakeSceneAction(saBackColor, 0xFF405060));
        QVERIFY(!renderer.Request(scene, size, 1.0));
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));
        QCOMPARE(Shown(view), Opaque(TRetainedLayer::Flatten(TRetainedLayer::FullReplay(scene, size, 1.0), 0xFF405060)));
    }

    // After a resize the picture of the old size is what there is to show, at once; the exact one
    // replaces it when the worker is done.
    void aResizeKeepsTheLastPictureUntilTheNewOne() {
        TPictureRenderer renderer({0, {}});
        TScene scene;
        scene.AddAction(MakeSceneAction(saPenWidth, 7));
        scene.AddAction(Zigzag(50));
        renderer.Request(scene, QSize(80, 60), 1.0);
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, QSize(80, 60), 1.0));
        const QImage before = renderer.Picture().Image;

        // Handed to the worker, and never a frame without a picture meanwhile.
        QVERIFY(!renderer.Request(scene, QSize(120, 90), 2.0));
        QVERIFY(!renderer.Picture().Image.isNull());
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, QSize(120, 90), 2.0));
        QCOMPARE(renderer.Picture().Image, TRetainedLayer::FullReplay(scene, QSize(120, 90), 2.0));
        QVERIFY(before.size() == QSize(80, 60));
    }
};

QTEST_MAIN(tst_PictureRenderer)
#include "tst_PictureRenderer.moc"
