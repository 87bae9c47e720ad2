// The live layer's contract: what a surface shows of heavy strokes in progress once its layers have
// caught up is what the same strokes show when the layers are drawn once at the end, whatever came
// between (updates painted one by one, thinning, ends, pens, scene changes, a resize); it is the
// picture of the strokes drawn at every paint but for 8-bit rounding; and no step of a rebuild draws
// more than its budget.
#include "view/SceneView.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace {

// The largest difference in any channel of two pictures of the same size.
int LargestDifference(const QImage& A, const QImage& B) {
    if (A.size() != B.size())
        return 256;
    int largest = 0;
    for (int y = 0; y < A.height(); ++y)
        for (int x = 0; x < A.width(); ++x)
            for (int shift = 0; shift < 32; shift += 8)
                largest = std::max(largest,
                                   std::abs(int(A.pixel(x, y) >> shift & 0xFF) - int(B.pixel(x, y) >> shift & 0xFF)));
    return largest;
}

// A pen wandering over the surface, or jumping across it at every point.
std::vector<TPointF> Points(int Seed, std::size_t From, std::size_t Count, bool Jumps) {
    std::vector<TPointF> points;
    for (std::size_t i = From; i < From + Count; ++i) {
        const double t = double(i) * 0.013 + Seed;
        if (Jumps)
            points.push_back({float((i * 7919 + std::size_t(Seed) * 104729) % 1000) / 1000.0f,
                              float((i * 6271 + std::size_t(Seed) * 15485863) % 997) / 997.0f});
        else
            points.push_back({float(0.5 + 0.45 * std::sin(t * 1.3)), float(0.5 + 0.45 * std::sin(t * 0.7 + Seed))});
    }
    return points;
}

// A scene shown by a view of its own.
struct TShown {
    TScene Scene;
    TSceneView View{nullptr};
    explicit TShown(TLiveLayerPolicy Policy) {
        View.resize(160, 120);
        // Strokes in progress here never fall silent, however long a slow machine (a sanitizer
        // build) takes to let the layers settle.
        View.SetClock([] { return std::int64_t(0); });
        View.OnPaint = [this](QObject*, TCanvas& Canvas, const TRectF& ARect) {
            View.PaintScene(Scene, Canvas, ARect);
        };
        View.SetLiveLayerPolicy(Policy);
        Scene.AddAction(MakeSceneAction(saPenWidth, 3));
    }
    QImage Shown() { return View.grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // Lets the layers draw all they have now, step by step as the event loop gives them turns.
    void CatchUp() {
        for (int turn = 0; turn < 1'000'000 && !View.LiveLayersCaughtUp(); ++turn)
            QCoreApplication::processEvents();
    }
    // Paints and lets the layers draw until a paint changes nothing and none has more to draw. The
    // layers catch up between paints: a paint at every step would cost a sanitizer build minutes.
    QImage Settled() {
        QImage last = Shown();
        for (int i = 0; i < 100000; ++i) {
            QCoreApplication::processEvents();
            CatchUp();
            View.Renderer().WaitUntilIdle(30000);
            QImage next = Shown();
            if (next == last && View.LiveLayersCaughtUp())
                break;
            last = std::move(next);
        }
        return last;
    }
};

// One change of the strokes in progress or of the scene.
using TChange = std::function<void(TShown&)>;

// Sender's stroke Id, points From to From + Count, in updates of at most Chunk.
TChange Grow(std::string Sender, std::uint32_t Id, int Seed, std::size_t From, std::size_t Count, bool Jumps = false,
             std::size_t Chunk = 400) {
    return [=](TShown& Shown) {
        for (std::size_t at = From; at < From + Count; at += Chunk) {
            const std::vector<TPointF> points = Points(Seed, at, std::min(Chunk, From + Count - at), Jumps);
            Shown.View.UpdateLiveStroke(Sender, Id, std::uint32_t(at), points);
        }
    };
}

} // namespace

Q_DECLARE_METATYPE(std::vector<TChange>)

class tst_LiveLayer : public QObject {
    Q_OBJECT

    static constexpr TLiveLayerPolicy Policy{200, 400, 4};
    const TSceneBrush Red{0xFFE02020, 0xFF000000, 4};
    const TSceneBrush Blue{0xFF2040E0, 0xFF000000, 2};
    const TSceneBrush Glass{0x6020A040, 0xFF000000, 6};

private Q_SLOTS:
    void showsWhatLayersDrawnOnceShow_data() {
        QTest::addColumn<std::vector<TChange>>("changes");
        const TSceneBrush red = Red, blue = Blue, glass = Glass;
        const auto pen = [](std::string Sender, TSceneBrush Pen) {
            return TChange([=](TShown& Shown) { Shown.View.SetLivePen(Sender, Pen); });
        };
        QTest::newRow("one stroke growing") << std::vector<TChange>{Grow("a", 1, 1, 0, 300), Grow("a", 1, 1, 300, 900)};
        QTest::newRow("two pens, growing in turn") << std::vector<TChange>{
            Grow("a", 1, 1, 0, 600),  pen("a", red), Grow("b", 1, 2, 0, 700), pen("b", blue), Grow("a", 1, 1, 600, 500),
            Grow("b", 1, 2, 700, 300)};
        QTest::newRow("a translucent pen over jumps") << std::vector<TChange>{
            Grow("a", 1, 3, 0, 400, true), pen("a", glass), Grow("b", 1, 4, 0, 500), Grow("a", 1, 3, 400, 300, true)};
        QTest::newRow("thinned past the budget") << std::vector<TChange>{
            Grow("a", 1, 1, 0, 900), Grow("b", 1, 2, 0, 900), pen("b", red),
            TChange([](TShown& Shown) { Shown.View.SetLiveStrokeBudget(1000); }), Grow("a", 1, 1, 900, 700)};
        QTest::newRow("a light stroke between heavy ones: two layers")
            << std::vector<TChange>{Grow("a", 1, 1, 0, 500),
                                    Grow("p", 1, 5, 0, 20, true),
                                    pen("p", red),
                                    Grow("b", 1, 2, 0, 600),
                                    pen("b", blue),
                                    Grow("p", 1, 5, 20, 30, true),
                                    Grow("a", 1, 1, 500, 300)};
        QTest::newRow("ends: stored, cancelled, replaced") << std::vector<TChange>{
            Grow("a", 1, 1, 0, 500), Grow("b", 1, 2, 0, 500), Grow("c", 1, 3, 0, 500), TChange([](TShown& Shown) {
                Shown.Scene.AddAction(MakeSceneAction(saFreehand, 0, Points(1, 0, 500, false)));
                Shown.View.LiveStrokeStored("a", Shown.Scene);
                Shown.View.CancelLiveStroke("b", 1);
            }),
            Grow("c", 2, 6, 0, 400)};
        QTest::newRow("scene changes: a new pen width, a clear, a resize")
            << std::vector<TChange>{Grow("a", 1, 1, 0, 500),
                                    Grow("b", 1, 2, 0, 400),
                                    pen("b", red),
                                    TChange([](TShown& Shown) {
                                        Shown.Scene.AddAction(MakeSceneAction(saPenWidth, 7));
                                        Shown.View.SceneChanged();
                                    }),
                                    Grow("a", 1, 1, 500, 200),
                                    TChange([](TShown& Shown) {
                                        Shown.Scene.AddAction(MakeSceneAction(saClear));
                                        Shown.View.resize(200, 90);
                                        Shown.View.SceneChanged();
                                    })};
    }
    // Each change painted and the layers let draw a little or all the way, against the same changes
    // made with no paint in between; and against the strokes drawn at every paint.
    void showsWhatLayersDrawnOnceShow() {
        QFETCH(std::vector<TChange>, changes);
        TShown stepwise(Policy);
        TShown atOnce(Policy);
        TShown direct({std::size_t(1) << 40, 400, 4});
        for (std::size_t i = 0; i < changes.size(); ++i) {
            changes[i](stepwise);
            stepwise.Shown();
            // Now and then the layers catch up before the next change; otherwise it comes mid-rebuild.
            if (i % 2)
                stepwise.CatchUp();
            for (int turn = 0; turn < 3; ++turn)
                QCoreApplication::processEvents();
        }
        for (const TChange& change : changes) {
            change(atOnce);
            change(direct);
        }
        const QImage expected = atOnce.Settled();
        const QImage shown = stepwise.Settled();
        QVERIFY(!stepwise.View.LiveLayers().empty());
        QCOMPARE(shown, expected);
        // Strokes composited over the picture rather than drawn onto it round differently where they
        // overlap, more under a translucent pen; a stroke missing or stale differs by its whole colour.
        QVERIFY2(LargestDifference(shown, direct.Settled()) <= 8,
                 qPrintable(QString::number(LargestDifference(shown, direct.Settled()))));
    }

    void noStepDrawsMoreThanItsBudget_data() {
        QTest::addColumn<std::int64_t>("budget");
        QTest::addColumn<bool>("jumps");
        QTest::newRow("a small budget, a wandering pen") << std::int64_t(50) << false;
        QTest::newRow("a small budget, jumps across") << std::int64_t(50) << true;
        QTest::newRow("less than one row, jumps across") << std::int64_t(20) << true;
        QTest::newRow("the default budget, jumps across") << TLiveLayerPolicy{}.WorkPerStep << true;
    }
    void noStepDrawsMoreThanItsBudget() {
        QFETCH(std::int64_t, budget);
        QFETCH(bool, jumps);
        TShown shown({200, budget, 4});
        Grow("a", 1, 1, 0, 800, jumps, 800)(shown);
        Grow("b", 1, 2, 0, 500, jumps, 500)(shown);
        const QImage settled = shown.Settled();
        QCOMPARE(shown.View.LiveLayers().size(), 1u);
        const TLiveLayer& layer = shown.View.LiveLayers().front();
        QVERIFY(layer.MostStepWork() > 0);
        QVERIFY2(layer.MostStepWork() <= budget, qPrintable(QString::number(layer.MostStepWork())));
        // And it got there: the picture the strokes drawn at every paint make, but for rounding.
        TShown direct({std::size_t(1) << 40, budget, 4});
        Grow("a", 1, 1, 0, 800, jumps, 800)(direct);
        Grow("b", 1, 2, 0, 500, jumps, 500)(direct);
        QVERIFY(LargestDifference(settled, direct.Settled()) <= 8);
    }
};

QTEST_MAIN(tst_LiveLayer)
#include "tst_LiveLayer.moc"
