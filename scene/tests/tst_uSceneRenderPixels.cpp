// A scene painted through the QPainter canvas on a tiny non-premultiplied image, checked pixel by pixel.
#include "platform/QtCanvas.h"
#include "scene/tests/SceneTestUtil.h"

#include <QImage>
#include <QTest>

#include <vector>

namespace {

// A power-of-two side keeps every normalised coordinate and its quotient exact.
constexpr int Side = 32;
// The layout is 0xAARRGGBB, the same as QRgb, so an expected colour and a pixel read from the
// image compare as plain integers.
constexpr TAlphaColor Green = 0xFF008000;
constexpr TAlphaColor White = 0xFFFFFFFF;
constexpr TAlphaColor Red = 0xFFFF0000;

// A horizontal stroke along the middle of pixel row Row, from x = 4 to x = 28.
TSceneAction RowStroke(int Row) {
    // The half puts the stroke on the centre line of the pixel row. Row 10 gives y = 10.5 / 32 =
    // 0.328125, which scales back to exactly 10.5, so a pen one unit wide covers 10 to 11 and
    // touches no neighbouring row.
    const float y = (Row + 0.5f) / Side;
    return MakeAction(saFreehand, 0, {{4.0f / Side, y}, {28.0f / Side, y}});
}

QImage Render(TScene& Scene) {
    QImage image(Side, Side, QImage::Format_ARGB32);
    // No case expects black, so a background that the scene failed to paint would show up in the
    // probes.
    image.fill(Qt::black);
    TQtCanvas canvas(image);
    Scene.Render(canvas, {0.0f, 0.0f, Side, Side});
    return image;
}

// Each call builds its own scene, so no pen or background carries over from one case to the next.
QImage Render(const std::vector<TSceneAction>& Actions) {
    TScene scene;
    for (const TSceneAction& action : Actions)
        scene.AddAction(action);
    return Render(scene);
}

struct Probe {
    int X;
    int Y;
    TAlphaColor Expected;
};

struct Case {
    const char* Name;
    std::vector<TSceneAction> Actions;
    std::vector<Probe> Probes;
};

const std::vector<Case>& Cases() {
    // Built once, on first use. Width 5 on row 16 is centred on 16.5 and spans 14 to 19, hence
    // rows 14 to 18. The widest pen, 2^64 - 2^31, becomes 2^64 as a float because floats just
    // below that value lie 2^40 apart.
    static const std::vector<Case> cases = {
        {"new scene is opaque green", {}, {{0, 0, Green}, {31, 31, Green}, {16, 16, Green}}},
        {"translucent background kept exactly",
         {MakeAction(saBackColor, 0x80123456)},
         {{0, 0, 0x80123456}, {31, 0, 0x80123456}, {16, 16, 0x80123456}, {31, 31, 0x80123456}}},
        {"first stroke is white and one unit thick, with square ends at its points",
         {RowStroke(10)},
         {{16, 10, White}, {4, 10, White}, {27, 10, White}, {16, 9, Green}, {16, 11, Green},
          {3, 10, Green}, {28, 10, Green}}},
        {"stroke colour changes only later strokes",
         {RowStroke(5), MakeAction(saStrokeColor, Red), RowStroke(20)},
         {{16, 5, White}, {16, 20, Red}}},
        {"pen width 5 covers five rows",
         {MakeAction(saPenWidth, 5), RowStroke(16)},
         {{16, 14, White}, {16, 18, White}, {16, 13, Green}, {16, 19, Green}}},
        {"a pen of 2^64 covers all it crosses and keeps its square ends",
         {MakeAction(saPenWidth, 0xFFFFFFFF80000000ull), RowStroke(16)},
         {{16, 0, White}, {16, 31, White}, {4, 0, White}, {3, 16, Green}, {28, 31, Green}}},
        {"fill colour and unknown kinds change nothing",
         {MakeAction(saFillColor, Red), MakeAction(Kind(9), Red), MakeAction(Kind(255), 0xFFFFFFFFFFFFFFFFull),
          RowStroke(10)},
         {{16, 10, White}, {16, 20, Green}}},
    };
    return cases;
}

} // namespace

class TestSceneRenderPixels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pixels_data();
    void pixels();
    void translucentStrokeIsCompositedOverTheBackground();
    void kindsWithoutEffectLeaveTheSameBytes();
    void undoOfAColourRecoloursLaterStrokes();
    void replayIsByteForByteRepeatable();
};

void TestSceneRenderPixels::pixels_data() {
    QTest::addColumn<int>("index");
    // Only the index travels through the test table, so Case need not be known to Qt's meta-type
    // system. pixels() looks the case up again in the same list.
    for (std::size_t i = 0; i < Cases().size(); ++i)
        QTest::newRow(Cases()[i].Name) << static_cast<int>(i);
}

void TestSceneRenderPixels::pixels() {
    QFETCH(int, index);
    const Case& c = Cases()[static_cast<std::size_t>(index)];
    const QImage image = Render(c.Actions);
    for (const Probe& probe : c.Probes) {
        const QRgb actual = image.pixel(probe.X, probe.Y);
        // QFAIL returns from the function, so the first wrong probe ends this case and later
        // probes are not reported.
        if (actual != probe.Expected)
            QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3, expected %4")
                                 .arg(probe.X)
                                 .arg(probe.Y)
                                 .arg(actual, 8, 16)
                                 .arg(probe.Expected, 8, 16)));
    }
}

void TestSceneRenderPixels::translucentStrokeIsCompositedOverTheBackground() {
    const QImage image = Render({MakeAction(saStrokeColor, 0x80FF0000), MakeAction(saPenWidth, 3), RowStroke(16)});
    const QRgb pixel = image.pixel(16, 16);
    QCOMPARE(qAlpha(pixel), 0xFF);
    // Alpha 0x80 is 128/255, about 0.502. Red becomes 255 * 0.502 = 128, and the green background
    // keeps 128 * 0.498, about 64. One step either way is allowed for rounding in the blend.
    QVERIFY(qAbs(qRed(pixel) - 0x80) <= 1);
    QVERIFY(qAbs(qGreen(pixel) - 0x40) <= 1);
    QCOMPARE(qBlue(pixel), 0);
}

void TestSceneRenderPixels::kindsWithoutEffectLeaveTheSameBytes() {
    const QImage plain = Render({MakeAction(saPenWidth, 3), RowStroke(7), RowStroke(20)});
    // The extra actions stand before, between and after the strokes, so a kind that disturbed the
    // pen at any of these places would change the image.
    const QImage noisy = Render({MakeAction(Kind(7), 1), MakeAction(saPenWidth, 3), MakeAction(saFillColor, Red),
                                 RowStroke(7), MakeAction(Kind(200), Red), RowStroke(20), MakeAction(Kind(9), 3)});
    QCOMPARE(noisy, plain);
}

void TestSceneRenderPixels::undoOfAColourRecoloursLaterStrokes() {
    TScene scene;
    Render(scene); // gives the scene its scale
    scene.AddAction(MakeAction(saStrokeColor, Red));
    scene.BeginNewAction(saFreehand, 4.0f, 12.5f);
    scene.UpdateAction(28.0f, 12.5f);
    // BeginNewAction and UpdateAction were given pixel coordinates, so y = 12.5 is the middle of
    // row 12. The stroke is still in progress here and already takes the stored red.
    QCOMPARE(Render(scene).pixel(16, 12), Red);
    // The undo takes the colour, not the unfinished stroke: the pixel turns White, where a lost
    // stroke would leave the background showing.
    scene.AddAction(MakeAction(saUndo));
    QCOMPARE(Render(scene).pixel(16, 12), White);
}

void TestSceneRenderPixels::replayIsByteForByteRepeatable() {
    TScene scene;
    scene.AddAction(MakeAction(saStrokeColor, 0x80FF8000));
    scene.AddAction(MakeAction(saPenWidth, 4));
    scene.AddAction(MakeAction(saFreehand, 0, {{0.1f, 0.1f}, {0.9f, 0.3f}, {0.2f, 0.8f}, {0.7f, 0.7f}}));
    const QImage first = Render(scene);
    QImage second(Side, Side, QImage::Format_ARGB32);
    second.fill(Qt::white); // whatever was there before is cleared away
    {
        // The inner scope destroys the canvas before the images are compared, so painting on the
        // second image is over by then.
        TQtCanvas canvas(second);
        scene.Render(canvas, {0.0f, 0.0f, Side, Side});
    }
    QCOMPARE(second, first);
}

// A QCoreApplication is enough, because painting lines on a QImage needs no window system.
QTEST_GUILESS_MAIN(TestSceneRenderPixels)
#include "tst_uSceneRenderPixels.moc"
