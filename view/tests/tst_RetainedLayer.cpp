// The retained layer's contract: after any sequence of changes, its picture is byte for byte a full
// replay of the same scene at the same size and pixel ratio.
#include "view/RetainedLayer.h"

#include <QPainter>
#include <QTest>

#include <random>

namespace {

// Drives a scene through random edits, the way a companion's actions arrive, with repaints
// (layer updates) in between or not.
class TRandomEditor {
public:
    explicit TRandomEditor(unsigned Seed) : fRandom(Seed) {}

    // One random edit; returns a new surface size when the edit is a resize.
    void Edit(TScene& Scene, QSize& Size, double& Ratio) {
        const int roll = Pick(0, 99);
        if (roll < 40)
            Scene.AddAction(Stroke());
        else if (roll < 52)
            Scene.AddAction(MakeSceneAction(saStrokeColor, Colour()));
        else if (roll < 62)
            Scene.AddAction(MakeSceneAction(saPenWidth, static_cast<std::uint64_t>(Pick(0, 14))));
        else if (roll < 66)
            Scene.AddAction(MakeSceneAction(saFillColor, Colour()));
        else if (roll < 68)
            Scene.AddAction(MakeSceneAction(static_cast<TSceneActionType>(Pick(7, 255)), 0));
        else if (roll < 86)
            for (int n = Pick(1, 6); n > 0; --n)
                Scene.AddAction(MakeSceneAction(saUndo, 0));
        else if (roll < 89)
            Scene.AddAction(MakeSceneAction(saClear, 0));
        else if (roll < 93)
            Scene.AddAction(MakeSceneAction(saBackColor, Colour()));
        else if (roll < 97)
            Size = QSize(Pick(20, 90), Pick(15, 70));
        else
            Ratio = std::array{1.0, 1.5, 2.0}[Pick(0, 2)];
    }

    bool Chance(int Percent) { return Pick(0, 99) < Percent; }

private:
    int Pick(int Low, int High) { return std::uniform_int_distribution(Low, High)(fRandom); }

    TAlphaColor Colour() {
        const TAlphaColor alpha = Chance(50) ? 0xFF000000u : static_cast<TAlphaColor>(Pick(0, 255)) << 24;
        return alpha | static_cast<TAlphaColor>(Pick(0, 0xFFFFFF));
    }

    TSceneAction Stroke() {
        TSceneAction action = MakeSceneAction(saFreehand, 0);
        std::uniform_real_distribution<float> coordinate(-0.2f, 1.2f);
        action.PointCount = static_cast<std::uint32_t>(Pick(0, 12));
        for (std::uint32_t i = 0; i < action.PointCount; ++i)
            action.Points.push_back({coordinate(fRandom), coordinate(fRandom)});
        return action;
    }

    std::mt19937 fRandom;
};

} // namespace

class tst_RetainedLayer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesAFullReplayAfterEveryUpdate_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<double>("workBetweenSnapshots");
        QTest::addColumn<int>("maxSnapshots");
        // Small budgets so that snapshots are taken, used, dropped and run out.
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u})
            QTest::addRow("seed %u, snapshots every 40, keep 3", seed) << seed << 40.0 << 3;
        QTest::addRow("seed 7, snapshots every 5, keep 1") << 7u << 5.0 << 1;
        QTest::addRow("seed 8, no snapshots") << 8u << 40.0 << 0;
        QTest::addRow("seed 9, default policy") << 9u << TSnapshotPolicy{}.WorkBetweenSnapshots
                                                 << int(TSnapshotPolicy{}.MaxSnapshots);
    }
    void matchesAFullReplayAfterEveryUpdate() {
        QFETCH(unsigned, seed);
        QFETCH(double, workBetweenSnapshots);
        QFETCH(int, maxSnapshots);

        TRetainedLayer layer({workBetweenSnapshots, static_cast<std::size_t>(maxSnapshots)});
        TScene scene;
        TRandomEditor editor(seed);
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
        }
    }

    void paintDrawsThePictureAndTheActionInProgress() {
        TScene scene;
        TRetainedLayer layer;
        QImage surface(40, 30, QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&surface);
            layer.Paint(painter, scene, QSize(40, 30), 1.0);
        }
        QCOMPARE(surface.pixel(20, 15), 0xFF008000u);

        // A 1-unit line through the middle of pixel row 15.
        scene.BeginNewAction(saFreehand, 0, 15.5f);
        scene.UpdateAction(40, 15.5f);
        {
            QPainter painter(&surface);
            layer.Paint(painter, scene, QSize(40, 30), 1.0);
        }
        QCOMPARE(surface.pixel(20, 15), 0xFFFFFFFFu);
        QCOMPARE(layer.Image().pixel(20, 15), 0xFF008000u);

        // Once finished, it is part of the picture.
        scene.EndAction();
        layer.Update(scene, QSize(40, 30), 1.0);
        QCOMPARE(layer.Image().pixel(20, 15), 0xFFFFFFFFu);
    }
};

QTEST_MAIN(tst_RetainedLayer)
#include "tst_RetainedLayer.moc"
