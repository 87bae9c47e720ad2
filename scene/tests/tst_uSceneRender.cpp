// Replay of a scene onto a canvas that records every call: the clear, the brush state each line is
// drawn with, the exact positions, and what carries from one action (and one call) to the next.
#include "scene/tests/RecordingCanvas.h"
#include "scene/tests/SceneTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Renders scenes onto a TRecordingCanvas and compares the recorded clears, lines and brush colours
// with the expected ones. Stored points are fractions of the canvas: Stroke divides canvas
// positions by Side, Render scales them back, and Line states the result in canvas units. Render
// starts from fixed brush settings, walks the stored actions in order and draws the action under
// construction last. It also records the scale that BeginNewAction and UpdateAction apply to later
// points, which is why some tests render once onto a sizing canvas first.
constexpr TAlphaColor White = 0xFFFFFFFF;
constexpr TAlphaColor Red = 0xFFFF0000;
constexpr TAlphaColor Blue = 0xFF0000FF;

// A side that is a power of two keeps every quotient exact, so small whole coordinates compare with ==.
constexpr int Side = 128;
constexpr TRectF Whole{0.0f, 0.0f, Side, Side};

TSceneAction Stroke(std::vector<TPointF> Points) {
    // Scales the by-value parameter in place. With Side at 128, 10 becomes 0.078125 exactly and is
    // drawn at exactly 10 again, so expected lines can use whole numbers.
    for (TPointF& p : Points)
        p = {p.X / Side, p.Y / Side};
    return MakeAction(saFreehand, 0, std::move(Points));
}

// The default colour and thickness are those Render starts with, so a test names them only after a
// colour or width action.
TLine Line(TPointF P1, TPointF P2, TAlphaColor Color = White, float Thickness = 1.0f) {
    return {P1, P2, 1.0f, Color, Thickness};
}

} // namespace

TEST(SceneRender, NewSceneClearsGreenAndLeavesSolidWhiteStrokeBlueFill) {
    TScene scene;
    TRecordingCanvas canvas(100, 50);
    scene.Render(canvas, {0.0f, 0.0f, 100.0f, 50.0f});

    EXPECT_EQ(canvas.Clears, (std::vector<TClear>{{{0.0f, 0.0f, 100.0f, 50.0f}, 0xFF008000}}));
    EXPECT_TRUE(canvas.Lines.empty());
    EXPECT_EQ(canvas.Stroke.Kind, TBrushKind::Solid);
    EXPECT_EQ(canvas.Stroke.Color, White);
    // The starting brushes are set even when no action exists, so the canvas does not keep
    // whatever it had before.
    EXPECT_EQ(canvas.Fill.Kind, TBrushKind::Solid);
    EXPECT_EQ(canvas.Fill.Color, Blue);
    EXPECT_EQ(scene.WidthAdjustment(), 1.0f / 100.0f);
    EXPECT_EQ(scene.HeightAdjustment(), 1.0f / 50.0f);
}

TEST(SceneRender, ClipRectIsOnlyClearedAndLinesAreNotLimitedToIt) {
    TScene scene;
    scene.AddAction(MakeAction(saBackColor, 0x80112233));
    // Runs from -50 to 150 on a canvas 128 wide, so it passes both the canvas edges and the small
    // rectangle rendered below.
    scene.AddAction(Stroke({{-50, 10}, {150, 10}}));
    TRecordingCanvas canvas(Side, Side);
    scene.Render(canvas, {5.0f, 6.0f, 7.0f, 8.0f});

    EXPECT_EQ(canvas.Clears, (std::vector<TClear>{{{5.0f, 6.0f, 7.0f, 8.0f}, 0x80112233}}));
    // The clear has to come first, since clearing after a line would wipe it.
    EXPECT_EQ(canvas.LinesBeforeClear, 0u);
    EXPECT_EQ(canvas.Lines, (std::vector<TLine>{Line({-50, 10}, {150, 10})}));
}

// ---------------------------------------------------------------- replay of action lists

struct ReplayCase {
    std::string Name;
    std::vector<TSceneAction> Actions;
    // Lines in canvas units and in drawing order; a stroke of n points contributes n - 1 of them.
    std::vector<TLine> Expected;
};

class SceneReplay : public testing::TestWithParam<ReplayCase> {};

TEST_P(SceneReplay, DrawsTheExpectedLines) {
    TScene scene;
    for (const TSceneAction& action : GetParam().Actions)
        scene.AddAction(action);
    TRecordingCanvas canvas(Side, Side);
    scene.Render(canvas, Whole);
    // Compares count, order, end points, colour and thickness together, without tolerance.
    EXPECT_EQ(canvas.Lines, GetParam().Expected);
}

// 2^24, from where a float can no longer hold every whole number: the next one up is 2^24 + 2.
const float Two24 = 16777216.0f;
// 2^64 itself does not fit in 64 bits, but it is the nearest float to the largest pen widths.
const float Two64 = std::ldexp(1.0f, 64);

// Widths are 64-bit integers rounded once to float, ties to even. 2^24 + 1 lies midway between
// 2^24 and 2^24 + 2 and goes down; 2^24 + 3 lies midway between 2^24 + 2 and 2^24 + 4 and goes up.
// Near 2^60 floats are 2^37 apart, so 2^60 + 2^36 is a tie, and the extra 1 tips it up to 2^60 +
// 2^37. Just below 2^64 the step is 2^40, so 0xFFFFFFFF80000000 rounds to 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, SceneReplay,
    testing::Values(
        ReplayCase{"NoPointDrawsNothing", {Stroke({})}, {}},
        ReplayCase{"OnePointDrawsNothing", {Stroke({{10, 10}})}, {}},
        ReplayCase{"TwoPointsOneWhiteLineOneUnitThick", {Stroke({{10, 10}, {20, 30}})},
                   {Line({10, 10}, {20, 30})}},
        ReplayCase{"NPointsNMinusOneSeparateLinesInOrder",
                   {Stroke({{1, 1}, {2, 2}, {3, 1}, {4, 4}})},
                   {Line({1, 1}, {2, 2}), Line({2, 2}, {3, 1}), Line({3, 1}, {4, 4})}},
        ReplayCase{"StrokeColourAffectsOnlyLaterStrokes",
                   {Stroke({{1, 1}, {2, 2}}), MakeAction(saStrokeColor, Red), Stroke({{3, 3}, {4, 4}})},
                   {Line({1, 1}, {2, 2}), Line({3, 3}, {4, 4}, Red)}},
        ReplayCase{"ColourTakenFromLow32BitsAlphaKept",
                   {MakeAction(saStrokeColor, 0xFFFFFFFF4080C0FFull), Stroke({{1, 1}, {2, 2}})},
                   {Line({1, 1}, {2, 2}, 0x4080C0FF)}},
        ReplayCase{"LastColourAndWidthWin",
                   {MakeAction(saStrokeColor, Red), MakeAction(saPenWidth, 7),
                    MakeAction(saStrokeColor, Blue), MakeAction(saPenWidth, 3), Stroke({{1, 1}, {2, 2}})},
                   {Line({1, 1}, {2, 2}, Blue, 3.0f)}},
        ReplayCase{"PenWidthZero", {MakeAction(saPenWidth, 0), Stroke({{1, 1}, {2, 2}})},
                   {Line({1, 1}, {2, 2}, White, 0.0f)}},
        ReplayCase{"PenWidthTiesToEven", {MakeAction(saPenWidth, (1u << 24) + 1), Stroke({{1, 1}, {2, 2}})},
                   {Line({1, 1}, {2, 2}, White, Two24)}},
        ReplayCase{"PenWidthRoundsUpPastTheTie",
                   {MakeAction(saPenWidth, (1u << 24) + 3), Stroke({{1, 1}, {2, 2}})},
                   {Line({1, 1}, {2, 2}, White, Two24 + 4.0f)}},
        // Going through double first would round twice and give 2^60.
        ReplayCase{"PenWidthRoundedOnceNotTwice",
                   {MakeAction(saPenWidth, (1ull << 60) + (1ull << 36) + 1), Stroke({{1, 1}, {2, 2}})},
                   {Line({1, 1}, {2, 2}, White, std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37))}},
        ReplayCase{"PenWidthWithHighHalfSetIs2To64",
                   {MakeAction(saPenWidth, 0xFFFFFFFF80000000ull), Stroke({{1, 1}, {2, 2}}),
                    MakeAction(saPenWidth, 0xFFFFFFFFFFFFFFFFull), Stroke({{3, 3}, {4, 4}})},
                   {Line({1, 1}, {2, 2}, White, Two64), Line({3, 3}, {4, 4}, White, Two64)}},
        ReplayCase{"KindsWithoutEffectChangeNoStroke",
                   {MakeAction(Kind(9), Red), MakeAction(Kind(7), 5), MakeAction(Kind(255), Red),
                    MakeAction(saFillColor, Red), Stroke({{1, 1}, {2, 2}})},
                   {Line({1, 1}, {2, 2})}},
        ReplayCase{"PointsOutsideTheUnitSquareAreNotClamped", {Stroke({{-100, 250}, {1e6f, -3}})},
                   {Line({-100, 250}, {1e6f, -3})}}),
    [](const testing::TestParamInfo<ReplayCase>& Info) { return Info.param.Name; });

TEST(SceneRender, FillColourIsSetForLaterActionsAndStaysOnTheCanvas) {
    TScene scene;
    scene.AddAction(Stroke({{1, 1}, {2, 2}}));
    scene.AddAction(MakeAction(saFillColor, Red));
    scene.AddAction(Stroke({{3, 3}, {4, 4}}));
    // Carries a colour in Data but is of a kind with no effect, so Blue must not reach the fill.
    scene.AddAction(MakeAction(Kind(9), Blue));
    TRecordingCanvas canvas(Side, Side);
    scene.Render(canvas, Whole);
    // Blue is the starting fill and Red comes from the action; a third entry would mean that
    // Kind(9) had set one.
    EXPECT_EQ(canvas.FillColors, (std::vector<TAlphaColor>{Blue, Red}));
    EXPECT_EQ(canvas.Fill.Color, Red);
}

TEST(SceneRender, NonFinitePointsArePassedOnUnchanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    TScene scene;
    // Dividing by 1/128 leaves NaN and the infinities as they are and turns 0.5 into 64.
    scene.AddAction(MakeAction(saFreehand, 0, {{nan, 0.5f}, {inf, -inf}}));
    TRecordingCanvas canvas(Side, Side);
    scene.Render(canvas, Whole);
    ASSERT_EQ(canvas.Lines.size(), 1u);
    // NaN compares unequal even to itself, so it cannot be checked with EXPECT_EQ like the other
    // coordinates.
    EXPECT_TRUE(std::isnan(canvas.Lines[0].P1.X));
    EXPECT_EQ(canvas.Lines[0].P1.Y, 64.0f);
    EXPECT_EQ(canvas.Lines[0].P2, (TPointF{inf, -inf}));
}

// ---------------------------------------------------------------- state across calls

TEST(SceneRender, NoBrushStateCarriesFromOneCallToTheNext) {
    TScene scene;
    scene.AddAction(Stroke({{1, 1}, {2, 2}}));
    // Colour and width follow the stroke, so they affect no line within one call. Were they to
    // carry over, the second call would draw the stroke red and 9 thick.
    scene.AddAction(MakeAction(saStrokeColor, Red));
    scene.AddAction(MakeAction(saPenWidth, 9));
    TRecordingCanvas canvas(Side, Side);
    scene.Render(canvas, Whole);
    canvas.BeginPaint(); // the next painting pass
    scene.Render(canvas, Whole);
    // The canvas keeps the lines of both passes, so the same white line is expected twice.
    EXPECT_EQ(canvas.Lines, (std::vector<TLine>{Line({1, 1}, {2, 2}), Line({1, 1}, {2, 2})}));
}

TEST(SceneRender, UndoOfAColourRecoloursTheStrokesAfterIt) {
    TScene scene;
    scene.AddAction(MakeAction(saStrokeColor, Red));
    scene.AddAction(MakeAction(saPenWidth, 4));
    scene.BeginNewAction(saFreehand, 10, 10);
    scene.UpdateAction(20, 20); // before any render the adjustments are 0: both points are (0, 0)
    TRecordingCanvas first(Side, Side);
    // Besides drawing, this sets the scale to 1/128, so the point added next lands at (30, 40)
    // while the first two stay at (0, 0).
    scene.Render(first, Whole);
    scene.UpdateAction(30, 40);

    // Removes the pen width, the last stored action: thickness falls from 4 to 1 and the colour
    // stays red. The second undo removes the colour and the line turns white. The unfinished
    // stroke follows both changes because its brush state is worked out anew in each render.
    scene.AddAction(MakeAction(saUndo));
    TRecordingCanvas second(Side, Side);
    scene.Render(second, Whole);
    scene.AddAction(MakeAction(saUndo));
    TRecordingCanvas third(Side, Side);
    scene.Render(third, Whole);

    EXPECT_EQ(first.Lines, (std::vector<TLine>{Line({0, 0}, {0, 0}, Red, 4.0f)}));
    EXPECT_EQ(second.Lines, (std::vector<TLine>{Line({0, 0}, {0, 0}, Red, 1.0f),
                                                Line({0, 0}, {30, 40}, Red, 1.0f)}));
    EXPECT_EQ(third.Lines, (std::vector<TLine>{Line({0, 0}, {0, 0}, White, 1.0f),
                                               Line({0, 0}, {30, 40}, White, 1.0f)}));
}

TEST(SceneRender, ActionUnderConstructionIsDrawnLastAndOnlyWhileConstructing) {
    TScene scene;
    TRecordingCanvas sizing(Side, Side);
    scene.Render(sizing, Whole);

    scene.BeginNewAction(saFreehand, 10, 10);
    // Stored after the construction began, yet drawn before it: the unfinished action always comes
    // after the whole list.
    scene.AddAction(Stroke({{1, 1}, {2, 2}}));
    scene.AddAction(MakeAction(saStrokeColor, Red));
    TRecordingCanvas onePoint(Side, Side);
    scene.Render(onePoint, Whole);
    // With a single point the unfinished action has no line to draw yet.
    EXPECT_EQ(onePoint.Lines, (std::vector<TLine>{Line({1, 1}, {2, 2})}));

    scene.UpdateAction(20, 10);
    TRecordingCanvas twoPoints(Side, Side);
    scene.Render(twoPoints, Whole);
    // The unfinished line is red although its construction began before the colour was stored,
    // because it takes the brush state left at the end of the list.
    EXPECT_EQ(twoPoints.Lines, (std::vector<TLine>{Line({1, 1}, {2, 2}), Line({10, 10}, {20, 10}, Red)}));

    scene.CancelAction();
    TRecordingCanvas cancelled(Side, Side);
    scene.Render(cancelled, Whole);
    EXPECT_EQ(cancelled.Lines, (std::vector<TLine>{Line({1, 1}, {2, 2})}));
}

TEST(SceneRender, KindsAppliedByTheListDrawNothingUnderConstruction) {
    for (const TSceneActionType kind : {saBackColor, saClear, saUndo, Kind(9)}) {
        TScene scene;
        TRecordingCanvas sizing(Side, Side);
        scene.Render(sizing, Whole);
        // These kinds take effect when the construction ends, not while it is open. Two points are
        // given so that a kind wrongly treated as a stroke would draw a line.
        scene.BeginNewAction(kind, 10, 10);
        scene.UpdateAction(20, 20);
        TRecordingCanvas canvas(Side, Side);
        scene.Render(canvas, Whole);
        EXPECT_TRUE(canvas.Lines.empty()) << int{kind};
        EXPECT_EQ(canvas.Stroke.Color, White) << int{kind};
        // One clear is the one each render makes; an unfinished saClear must not add a second.
        EXPECT_EQ(canvas.Clears.size(), 1u) << int{kind};
    }
}

// ---------------------------------------------------------------- exact positions

struct PositionCase {
    int Width;
    int Height;
    // Fractions of the canvas, as stored in the scene; Expected is the drawn position in canvas
    // units.
    TPointF Normalised;
    TPointF Expected;
};

class ScenePositions : public testing::TestWithParam<PositionCase> {};

// Each normalised point is drawn at its quotient by the rounded reciprocal: at 640 x 480 that is not
// what a multiplication by the size would give.
TEST_P(ScenePositions, PointsAreDividedByTheRoundedReciprocals) {
    const PositionCase& c = GetParam();
    TScene scene;
    // One point alone draws nothing, so the origin is put first and the point under test becomes
    // the end of the only line.
    scene.AddAction(MakeAction(saFreehand, 0, {{0.0f, 0.0f}, c.Normalised}));
    TRecordingCanvas canvas(c.Width, c.Height);
    scene.Render(canvas, {0.0f, 0.0f, static_cast<float>(c.Width), static_cast<float>(c.Height)});
    ASSERT_EQ(canvas.Lines.size(), 1u);
    // Exact equality is intended: a tolerance would hide the difference between dividing by the
    // reciprocal and multiplying by the size.
    EXPECT_EQ(canvas.Lines[0].P2.X, c.Expected.X);
    EXPECT_EQ(canvas.Lines[0].P2.Y, c.Expected.Y);
    EXPECT_EQ(canvas.Lines[0].P1, (TPointF{0.0f, 0.0f}));
}

// At 640 x 480 the float nearest to 1/480 is slightly too large, so 0.5 divided by it gives
// 239.99998 where 0.5 * 480 would give 240. At 800 x 600 the same steps return whole numbers. The
// last row computes its expected value with the same division instead of a literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenePositions,
    testing::Values(PositionCase{800, 600, {0.5f, 0.25f}, {400.0f, 150.0f}},
                    PositionCase{800, 600, {1.0f, 1.0f}, {800.0f, 600.0f}},
                    PositionCase{640, 480, {0.5f, 0.5f}, {320.0f, 239.99998474121094f}},
                    PositionCase{640, 480, {1.0f, 1.0f}, {640.0f, 479.9999694824219f}},
                    // Below the toolbar in the window's normal mode: still scaled by the canvas.
                    PositionCase{640, 480, {0.0f, 0.9f}, {0.0f, 0.9f / (1.0f / 480.0f)}}));
