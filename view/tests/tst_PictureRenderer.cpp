// The renderer's contract: whatever arrives while the worker draws, once it is idle its picture is
// byte for byte a full replay of the scene's strokes as they stand, and until then the last finished
// one shows.
#include "view/PictureRenderer.h"
#include "view/SceneView.h"
#include "view/tests/RandomEditor.h"

#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <memory>
#include <mutex>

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

// What the window shows once the ink has caught up: repaints until one changes nothing.
QImage ShownOnceInked(TSceneView& View) {
    QImage last = Shown(View);
    for (int i = 0; i < 100000; ++i) {
        QImage next = Shown(View);
        if (next == last)
            break;
        last = std::move(next);
    }
    return last;
}

// A scene shown by a view of its own, as a window shows it.
struct TShownScene {
    TScene Scene;
    TSceneView View{nullptr};
    TShownScene() {
        View.resize(160, 120);
        View.OnPaint = [this](QObject*, TCanvas& Canvas, const TRectF& ARect) { View.PaintScene(Scene, Canvas, ARect); };
    }
};

// How far two opaque pictures are apart, by colour channel: the most anywhere, and on average.
struct TDifference {
    int Largest = 0;
    double Mean = 0;
};

TDifference Difference(const QImage& A, const QImage& B) {
    TDifference difference;
    double total = 0;
    for (int y = 0; y < A.height(); ++y)
        for (int x = 0; x < A.width(); ++x) {
            const QRgb a = A.pixel(x, y);
            const QRgb b = B.pixel(x, y);
            for (const int channel : {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                      std::abs(qBlue(a) - qBlue(b))}) {
                difference.Largest = std::max(difference.Largest, channel);
                total += channel;
            }
        }
    difference.Mean = total / (3.0 * A.width() * A.height());
    return difference;
}

int LargestDifference(const QImage& A, const QImage& B) {
    return Difference(A, B).Largest;
}

// Holds the renderer's worker as it takes up each job, until opened: what a test asks for while the
// worker is busy then finds it busy, however fast the machine. The worker may still hold the hook
// when the gate goes (a test that failed half-way), so the hook keeps the gate's state alive.
class TWorkerGate {
public:
    explicit TWorkerGate(TPictureRenderer& Renderer) : fRenderer(Renderer), fState(std::make_shared<TState>()) {
        fRenderer.SetBeforeJob([state = fState] {
            std::unique_lock lock(state->Mutex);
            ++state->Held;
            state->Changed.notify_all();
            state->Changed.wait(lock, [&] { return state->Open; });
            --state->Held;
        });
    }
    ~TWorkerGate() {
        fRenderer.SetBeforeJob({});
        Open();
    }
    // Waits until the worker stands at the gate with a job.
    bool WaitUntilHeld() {
        std::unique_lock lock(fState->Mutex);
        return fState->Changed.wait_for(lock, std::chrono::milliseconds(Patience), [this] { return fState->Held > 0; });
    }
    void Open() {
        std::lock_guard lock(fState->Mutex);
        fState->Open = true;
        fState->Changed.notify_all();
    }

private:
    struct TState {
        std::mutex Mutex;
        std::condition_variable Changed;
        int Held = 0;
        bool Open = false;
    };
    TPictureRenderer& fRenderer;
    std::shared_ptr<TState> fState;
};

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
        TShownScene shown;
        TScene& scene = shown.Scene;
        TSceneView& view = shown.View;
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
        TWorkerGate gate(renderer);
        scene.AddAction(MakeSceneAction(saPenWidth, ~0ull));
        scene.AddAction(Zigzag(20000));
        QVERIFY(!renderer.Request(scene, size, 1.0));
        QVERIFY(gate.WaitUntilHeld());
        scene.AddAction(MakeSceneAction(saBackColor, 0xFF405060));
        QVERIFY(!renderer.Request(scene, size, 1.0));
        gate.Open();
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));
        QCOMPARE(Shown(view), Opaque(TRetainedLayer::Flatten(TRetainedLayer::FullReplay(scene, size, 1.0), 0xFF405060)));
    }

    // While the worker draws a costly stroke, what is stored after it shows at once over the last
    // picture, with every brush the newer actions set, and the costly stroke itself shows over as many
    // repaints as it takes; nothing is drawn over a picture that holds a stroke the scene has undone
    // since. Once the worker is done the window shows the whole scene exactly.
    void newerStoredActionsShowWhileTheWorkerDraws_data() {
        QTest::addColumn<QString>("after");
        QTest::newRow("a cheap stroke after it") << QStringLiteral("cheap");
        QTest::newRow("a cheap stroke in a brush the newer actions set") << QStringLiteral("brush");
        QTest::newRow("two cheap strokes, then the undo of one") << QStringLiteral("undone");
        QTest::newRow("the costly stroke undone, a cheap one added") << QStringLiteral("replaced");
    }
    void newerStoredActionsShowWhileTheWorkerDraws() {
        QFETCH(QString, after);
        TShownScene shown;
        TScene& scene = shown.Scene;
        TSceneView& view = shown.View;
        TPictureRenderer& renderer = view.Renderer();
        const QSize size = view.size();
        const auto line = [](float Y) { return MakeSceneAction(saFreehand, 0, {{0.1f, Y}, {0.9f, Y + 0.1f}}); };
        scene.AddAction(MakeSceneAction(saStrokeColor, 0xFF2060FF));
        scene.AddAction(MakeSceneAction(saPenWidth, 6));
        scene.AddAction(line(0.2f));
        Shown(view);
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));

        TWorkerGate gate(renderer);
        scene.AddAction(MakeSceneAction(saStrokeColor, 0x80FF8000));
        scene.AddAction(MakeSceneAction(saPenWidth, 40));
        if (after == QStringLiteral("replaced")) {
            // The picture then holds a stroke that is undone while the worker is held.
            scene.AddAction(line(0.4f));
            QVERIFY(renderer.Request(scene, size, 1.0));
        }
        scene.AddAction(Zigzag(4000));
        QVERIFY(!renderer.Request(scene, size, 1.0));
        QVERIFY(gate.WaitUntilHeld());
        // The first repaint shows the costly stroke begun, not missing.
        const QImage first = Shown(view);
        QVERIFY(first != Opaque(TRetainedLayer::Flatten(renderer.Picture().Image, scene.ClearColor())));

        if (after == QStringLiteral("cheap")) {
            scene.AddAction(line(0.6f));
        } else if (after == QStringLiteral("undone")) {
            scene.AddAction(line(0.5f));
            scene.AddAction(line(0.6f));
            scene.AddAction(MakeSceneAction(saUndo));
        } else if (after == QStringLiteral("brush")) {
            scene.AddAction(MakeSceneAction(saStrokeColor, 0xFF00C000));
            scene.AddAction(MakeSceneAction(saPenWidth, 3));
            scene.AddAction(line(0.6f));
        } else {
            scene.AddAction(MakeSceneAction(saUndo));
            scene.AddAction(MakeSceneAction(saUndo));
            scene.AddAction(MakeSceneAction(saStrokeColor, 0xFF00C000));
            scene.AddAction(line(0.7f));
        }
        const QImage expected = Opaque(TRetainedLayer::Flatten(TRetainedLayer::FullReplay(scene, size, 1.0), scene.ClearColor()));
        // Drawn over the picture on the window, not into it: a unit of rounding at antialiased edges.
        const int off = LargestDifference(ShownOnceInked(view), expected);
        QVERIFY2(off <= 2, qPrintable(QString::number(off)));
        QVERIFY(!renderer.Idle());

        gate.Open();
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QVERIFY(renderer.Request(scene, size, 1.0));
        QCOMPARE(Shown(view), expected);
    }

    // A stroke drawn live and then finished never loses a pixel on the window: not at pen-up, not
    // while the worker draws its picture, not when that picture replaces it. A stroke sent finished
    // shows begun at once and whole a few repaints later. Every repaint is a frame here.
    void aStrokeShownInProgressNeverBlinks_data() {
        QTest::addColumn<bool>("live");
        QTest::addColumn<TAlphaColor>("colour");
        QTest::newRow("drawn live, opaque") << true << TAlphaColor(0xFF2060FF);
        QTest::newRow("drawn live, translucent") << true << TAlphaColor(0xC0FF4000);
        QTest::newRow("sent finished") << false << TAlphaColor(0xFF2060FF);
    }
    void aStrokeShownInProgressNeverBlinks() {
        QFETCH(bool, live);
        QFETCH(TAlphaColor, colour);
        TShownScene shown;
        TScene& scene = shown.Scene;
        TSceneView& view = shown.View;
        TPictureRenderer& renderer = view.Renderer();
        scene.AddAction(MakeSceneAction(saStrokeColor, colour));
        scene.AddAction(MakeSceneAction(saPenWidth, 20));
        scene.AddAction(MakeSceneAction(saFreehand, 0, {{0.05f, 0.9f}, {0.3f, 0.95f}}));
        Shown(view);
        QVERIFY(renderer.WaitUntilIdle(Patience));
        TWorkerGate gate(renderer);

        // Shading a patch: back and forth, a little lower each time, far too costly for one repaint.
        std::vector<TPointF> points;
        for (int i = 0; i < 2000; ++i)
            points.push_back({i % 2 ? 0.8f : 0.2f, 0.1f + 0.6f * float(i) / 2000.0f});
        // Pixels the stroke covers whole: the middles of its segments, among the first Points points.
        const auto missing = [&](const QImage& Image, std::size_t Points) {
            int count = 0;
            for (std::size_t i = 1; i < Points; i += 7) {
                const QPoint at(qRound((points[i - 1].X + points[i].X) * 80), qRound((points[i - 1].Y + points[i].Y) * 60));
                if (Image.pixel(at) == Image.pixel(2, 2))
                    ++count;
            }
            return count;
        };
        int framesMissingIt = 0;
        if (live) {
            for (std::size_t sent = 0; sent < points.size(); sent += 250) {
                const std::size_t end = std::min(points.size(), sent + 250);
                view.UpdateLiveStroke("pen", 1, std::uint32_t(sent), std::span(points.data() + sent, end - sent));
                framesMissingIt += missing(Shown(view), end) > 0;
            }
        }
        scene.AddAction(MakeSceneAction(saFreehand, 0, points));
        view.LiveStrokeStored("pen", scene);
        const QImage first = Shown(view);
        if (live)
            framesMissingIt += missing(first, points.size()) > 0;
        else
            // Begun at once: its first points show.
            QCOMPARE(missing(first, 7), 0);
        QVERIFY(gate.WaitUntilHeld());
        QVERIFY(!renderer.Idle());
        // Repaints while the worker is held: whole within a few of them, and from then on.
        int repaints = 0;
        for (QImage frame = first; missing(frame, points.size()) > 0; frame = Shown(view)) {
            QVERIFY2(!live, "a stroke shown in progress went missing");
            // At least a segment a repaint, however slow the machine.
            QVERIFY2(++repaints < int(points.size()), "the ink never came to the end of the stroke");
        }
        for (int i = 0; i < 3; ++i)
            framesMissingIt += missing(Shown(view), points.size()) > 0;

        gate.Open();
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QTRY_VERIFY_WITH_TIMEOUT(renderer.Picture().Count == scene.ActionCount(), Patience);
        const QImage exact = Shown(view);
        framesMissingIt += missing(exact, points.size()) > 0;
        QCOMPARE(framesMissingIt, 0);
        QCOMPARE(exact, Opaque(TRetainedLayer::Flatten(TRetainedLayer::FullReplay(scene, view.size(), 1.0),
                                                        scene.ClearColor())));
    }

    // An undo or a clear never shows a picture that holds what was taken back, even while the worker
    // is still drawing the picture without it.
    void undoAndClearNeverShowWhatWasTakenBack_data() {
        QTest::addColumn<int>("takeBack");
        QTest::newRow("undo") << int(saUndo);
        QTest::newRow("clear") << int(saClear);
        QTest::newRow("undo past many snapshots") << -1;
    }
    void undoAndClearNeverShowWhatWasTakenBack() {
        QFETCH(int, takeBack);
        TShownScene shown;
        TScene& scene = shown.Scene;
        TSceneView& view = shown.View;
        TPictureRenderer& renderer = view.Renderer();
        // Everything on the worker, so that the picture shown is the worker's; many snapshots make an
        // undo costly enough by themselves.
        if (takeBack >= 0)
            renderer.SetCallerWork(0);
        scene.AddAction(MakeSceneAction(saPenWidth, 8));
        const int strokes = takeBack < 0 ? 40 : 2;
        // Shades of green, and the last stroke, the one taken back, red.
        for (int i = 0; i < strokes; ++i) {
            const bool last = i == strokes - 1;
            scene.AddAction(MakeSceneAction(saStrokeColor, last ? 0xFFFF0000u : 0xFF000000u | (0x30u + 5u * unsigned(i)) << 8));
            scene.AddAction(last ? MakeSceneAction(saFreehand, 0, {{0.1f, 0.5f}, {0.9f, 0.5f}})
                                 : Zigzag(takeBack < 0 ? 600 : 20));
        }
        Shown(view);
        QVERIFY(renderer.WaitUntilIdle(Patience));
        QTRY_VERIFY_WITH_TIMEOUT(renderer.Picture().Count == scene.ActionCount(), Patience);
        if (takeBack < 0)
            QVERIFY(!renderer.Picture().Earlier.empty());
        const auto red = [](const QImage& Image) {
            int count = 0;
            for (int y = 0; y < Image.height(); ++y)
                for (int x = 0; x < Image.width(); ++x)
                    count += qRed(Image.pixel(x, y)) > 64;
            return count;
        };
        QVERIFY(red(Shown(view)) > 0);

        TWorkerGate gate(renderer);
        scene.AddAction(MakeSceneAction(takeBack == int(saClear) ? saClear : saUndo));
        const QImage expected = Opaque(TRetainedLayer::Flatten(TRetainedLayer::FullReplay(scene, view.size(), 1.0),
                                                               scene.ClearColor()));
        const QImage first = Shown(view);
        // A clear leaves nothing to draw and is done at once; an undo here waits for the worker.
        if (takeBack != int(saClear))
            QVERIFY(gate.WaitUntilHeld());
        QCOMPARE(red(first), 0);
        // Once the ink has caught up, the scene without the stroke: the ink is a cheap form, drawn a
        // few segments at a time, so its antialiased edges may differ where two chunks meet, but
        // every stroke is there.
        const QImage inked = ShownOnceInked(view);
        QCOMPARE(red(inked), 0);
        const double mean = Difference(inked, expected).Mean;
        QVERIFY2(mean <= 1.0, qPrintable(QString::number(mean)));
        gate.Open();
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
