// The renderer's contract: whatever arrives while the worker draws, once it is idle its picture is
// byte for byte a full replay of the scene as it stands, and until then the last finished one shows.
#include "view/PictureRenderer.h"
#include "view/tests/RandomEditor.h"

#include <QSignalSpy>
#include <QDeadlineTimer>
#include <QTest>

#include <thread>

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
        QTest::newRow("new background") << QStringLiteral("background");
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
        else if (change == QStringLiteral("background"))
            scene.AddAction(MakeSceneAction(saBackColor, 0xFF102030));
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

    // A new background shows at once wherever the last picture showed only the old one; the rest stays
    // as it was until the replay over the new background is done, and then that replay shows.
    void aNewBackgroundShowsBeforeItsReplayIsDone() {
        TPictureRenderer renderer({0, {}});
        TScene scene;
        const QSize size(160, 120);
        scene.AddAction(MakeSceneAction(saStrokeColor, 0x80FF8000));
        scene.AddAction(MakeSceneAction(saPenWidth, 30));
        // Long enough to replay that the picture shown meanwhile is mostly seen.
        scene.AddAction(Zigzag(20000));
        renderer.Request(scene, size, 1.0);
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));
        const QImage before = renderer.Picture().Image;
        const TAlphaColor oldBackground = scene.ClearColor();

        scene.AddAction(MakeSceneAction(saBackColor, 0xFF102030));
        QVERIFY(!renderer.Request(scene, size, 1.0));
        // The first picture in the new background: the one shown meanwhile, or already the exact one.
        TPictureRenderer::TPicture shown;
        QDeadlineTimer patience(Patience);
        while ((shown = renderer.Picture()).ClearColor != 0xFF102030u && !patience.hasExpired())
            std::this_thread::yield();
        QCOMPARE(shown.ClearColor, 0xFF102030u);
        const QImage exact = TRetainedLayer::FullReplay(scene, size, 1.0);
        const QImage& rest = shown.Exact ? exact : before;
        int background = 0;
        for (int y = 0; y < size.height(); ++y) {
            const auto* was = reinterpret_cast<const quint32*>(before.constScanLine(y));
            const auto* is = reinterpret_cast<const quint32*>(shown.Image.constScanLine(y));
            const auto* other = reinterpret_cast<const quint32*>(rest.constScanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                const bool onlyBackground = was[x] == qPremultiply(oldBackground);
                background += onlyBackground;
                if (is[x] != (onlyBackground ? qPremultiply(0xFF102030) : other[x]))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
        }
        QVERIFY(background > 300);

        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));
        QVERIFY(renderer.Picture().Exact);
        QCOMPARE(renderer.Picture().Image, exact);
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
