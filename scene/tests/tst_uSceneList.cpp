// The scene list: growth, undo/clear/background semantics, the listener, and local construction.
#include "scene/tests/SceneTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds action lists to a TScene and checks what remains: the stored slots, the background colour,
// the capacity, the bytes held and what the listener was told. Drawing kinds take a slot, while
// undo, clear and background are applied at once and take none. A local action is built beside the
// list with BeginNewAction and UpdateAction, and reaches it through EndAction unless a cancel or a
// clear drops it first. The SceneTest fixture collects notifications in fHeard; the parameterised
// suites run one body over a table, with a fresh scene for each row.
std::vector<TSceneActionType> StoredKinds(const TScene& Scene) {
    std::vector<TSceneActionType> kinds;
    for (std::uint32_t i = 0; i < Scene.ActionCount(); ++i)
        kinds.push_back(Scene.StoredAction(i).Action);
    return kinds;
}

class SceneTest : public testing::Test {
protected:
    // The listener takes its action by value, so moving it into fHeard cannot disturb the copy the
    // scene keeps.
    void SetUp() override {
        fScene.SetOnAction([this](TSceneAction NewAction) { fHeard.push_back(std::move(NewAction)); });
    }

    TScene fScene;
    std::vector<TSceneAction> fHeard;
};

// ---------------------------------------------------------------- capacity

TEST(SceneCapacity, NewSceneIsEmptyGreenWithOneBlockOfSlots) {
    TScene scene;
    EXPECT_EQ(scene.Capacity(), 512u);
    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_EQ(scene.ClearColor(), 0xFF008000u);
    EXPECT_FALSE(scene.Constructing());
    EXPECT_TRUE(scene.ActionInProgress().Points.empty());
    EXPECT_FALSE(scene.OnAction());
}

TEST(SceneCapacity, GrowsInBlocksOf512AndClearGoesBackToOne) {
    TScene scene;
    // Each action carries the count before its own append as Data, so slot i holds Data i and a
    // slot can be checked by its number after the list has grown.
    const auto appendUntil = [&](std::uint32_t Count) {
        while (scene.ActionCount() < Count)
            scene.AddAction(MakeAction(saStrokeColor, scene.ActionCount()));
    };
    // Filling the block exactly must not grow it; the next block is added by the append that finds
    // no free slot, the 513th.
    appendUntil(512);
    EXPECT_EQ(scene.Capacity(), 512u);
    appendUntil(513);
    EXPECT_EQ(scene.Capacity(), 1024u);
    appendUntil(1024);
    EXPECT_EQ(scene.Capacity(), 1024u);
    appendUntil(1025);
    EXPECT_EQ(scene.Capacity(), 1536u);
    // Slot 1024 is the first one in the third block, and its action was made when the count was
    // 1024.
    EXPECT_EQ(scene.StoredAction(1024).Data, 1024u);

    // Undo never shrinks.
    scene.AddAction(MakeAction(saUndo));
    // The count is back at 1024, which two blocks would hold, yet the third block stays.
    EXPECT_EQ(scene.Capacity(), 1536u);

    // Sets a background other than the default first; otherwise the colour check after Clear would
    // pass even if Clear left the colour alone.
    scene.AddAction(MakeAction(saBackColor, 0xFF112233));
    scene.Clear();
    EXPECT_EQ(scene.Capacity(), 512u);
    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_EQ(scene.ClearColor(), 0xFF008000u);
}

// ---------------------------------------------------------------- sequences of actions

struct SequenceCase {
    // Becomes part of the test name through the lambda in the instantiation, so it must be unique
    // in its suite and made of letters, digits and underscores.
    std::string Name;
    std::vector<TSceneAction> Actions;
    // What the slots hold after the last action, oldest first; undo, clear and background never
    // appear here because they take no slot.
    std::vector<TSceneActionType> ExpectedKinds;
    TAlphaColor ExpectedClearColor;
};

class SequenceTest : public testing::TestWithParam<SequenceCase> {};

// Checks just the end state, so a case that depends on an intermediate state needs a row that
// stops there.
TEST_P(SequenceTest, LeavesTheExpectedListAndBackground) {
    TScene scene;
    for (const TSceneAction& action : GetParam().Actions)
        scene.AddAction(action);
    EXPECT_EQ(StoredKinds(scene), GetParam().ExpectedKinds);
    EXPECT_EQ(scene.ClearColor(), GetParam().ExpectedClearColor);
}

// Points are fractions of the canvas, not pixels. These constants are shared by the tables and the
// fixture tests below, so changing one changes the expectations of both.
const TSceneAction Stroke = MakeAction(saFreehand, 0, {{0.1f, 0.1f}, {0.9f, 0.9f}});
const TSceneAction Red = MakeAction(saStrokeColor, 0xFFFF0000);
const TSceneAction Wide = MakeAction(saPenWidth, 12);
const TSceneAction Fill = MakeAction(saFillColor, 0xFF00FF00);
// Undo and ClearAll go through AddAction like any drawing action, but change the list instead of
// joining it.
const TSceneAction Undo = MakeAction(saUndo);
const TSceneAction ClearAll = MakeAction(saClear);
const TSceneAction Black = MakeAction(saBackColor, 0xFF000000);
const TSceneAction White = MakeAction(saBackColor, 0xFFFFFFFF);

// In the background row, Black and White take no slot, so Undo drops Stroke: the list ends empty
// and the colour stays 0xFFFFFFFF. In the alpha row, the 64-bit Data 0xFFFFFFFF40302010 is cut to
// its low 32 bits, 0x40302010. In the last row, Kind(9) and Kind(255) each take a slot, so the
// undo removes Kind(255) and leaves the stroke and Kind(9).
INSTANTIATE_TEST_SUITE_P(
    Semantics, SequenceTest,
    testing::Values(
        SequenceCase{"DrawingActionsAreAppendedInOrder", {Red, Wide, Fill, Stroke},
                     {saStrokeColor, saPenWidth, saFillColor, saFreehand}, 0xFF008000},
        SequenceCase{"UndoOnEmptyListChangesNothing", {Undo, Undo}, {}, 0xFF008000},
        SequenceCase{"UndoDropsTheLastActionWhateverItsKind", {Stroke, Red, Wide, Undo, Undo},
                     {saFreehand}, 0xFF008000},
        SequenceCase{"UndoThenAppendReusesTheSlot", {Stroke, Red, Undo, Wide}, {saFreehand, saPenWidth},
                     0xFF008000},
        SequenceCase{"BackgroundIsNotStoredSoUndoCannotRestoreIt", {Black, Stroke, White, Undo}, {}, 0xFFFFFFFF},
        SequenceCase{"BackgroundKeepsAnyAlpha", {MakeAction(saBackColor, 0xFFFFFFFF40302010ULL)}, {}, 0x40302010},
        SequenceCase{"ClearActionEmptiesAndResetsBackground", {Black, Stroke, Red, ClearAll}, {}, 0xFF008000},
        SequenceCase{"ActionsAfterAClearStartAfresh", {Stroke, ClearAll, Red}, {saStrokeColor}, 0xFF008000},
        SequenceCase{"UnknownKindsAreStoredAndCountForUndo",
                     {Stroke, MakeAction(Kind(9)), MakeAction(Kind(255)), Undo}, {saFreehand, Kind(9)},
                     0xFF008000}),
    [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------- copies and the listener

TEST_F(SceneTest, StoresItsOwnTrimmedCopyOfThePoints) {
    TSceneAction action = MakeAction(saFreehand, 5, {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}});
    // The vector still has three points. PointCount decides how many are stored, so the third must
    // be dropped from the copy.
    action.PointCount = 2;
    fScene.AddAction(action);

    // Changes the caller's action after it was added; a scene that shared the caller's points
    // would now show 9.0 in slot 0.
    action.Points[0] = {9.0f, 9.0f};
    action.PointCount = 3;

    const TSceneAction& stored = fScene.StoredAction(0);
    EXPECT_EQ(stored.PointCount, 2u);
    // Stops the test here on a wrong size, because the next line indexes the vector.
    ASSERT_EQ(stored.Points.size(), 2u);
    EXPECT_EQ(stored.Points[0], (TPointF{0.1f, 0.2f}));
    EXPECT_EQ(stored.Data, 5u);

    ASSERT_EQ(fHeard.size(), 1u);
    EXPECT_EQ(fHeard[0].Points.size(), 2u) << "the listener sees the stored, trimmed copy";
    EXPECT_EQ(fHeard[0].PointCount, 2u);
}

TEST_F(SceneTest, ReusedSlotHoldsExactlyTheNewPoints) {
    // The 300-point stroke is undone and a two-point stroke takes slot 0 again. A slot that kept
    // its earlier array would report 300 points instead of 2.
    fScene.AddAction(MakeAction(saFreehand, 0, std::vector<TPointF>(300, {0.5f, 0.5f})));
    fScene.AddAction(Undo);
    fScene.AddAction(MakeAction(saFreehand, 0, {{0.1f, 0.1f}, {0.2f, 0.2f}}));
    EXPECT_EQ(fScene.StoredAction(0).Points.size(), 2u);
    EXPECT_EQ(fScene.StoredAction(0).Points[1], (TPointF{0.2f, 0.2f}));
}

TEST_F(SceneTest, ListenerIsToldOfEveryAppliedActionAfterTheChange) {
    std::vector<std::uint32_t> countsSeen;
    // Replaces the fixture's listener with one that also reads the count from inside the call,
    // which shows whether the list had already changed by then. It captures the local countsSeen
    // by reference, so it may run only while this test body does.
    fScene.SetOnAction([&](TSceneAction NewAction) {
        countsSeen.push_back(fScene.ActionCount());
        fHeard.push_back(std::move(NewAction));
    });

    fScene.AddAction(Undo); // nothing to drop, still heard
    fScene.AddAction(Red);
    fScene.AddAction(Black);
    fScene.AddAction(Undo);
    fScene.AddAction(ClearAll);

    // All five are heard, including the undo that found nothing to drop: being applied is what
    // counts, not having changed the list.
    ASSERT_EQ(fHeard.size(), 5u);
    EXPECT_EQ(fHeard[0].Action, saUndo);
    EXPECT_EQ(fHeard[1].Action, saStrokeColor);
    EXPECT_EQ(fHeard[2].Action, saBackColor);
    EXPECT_EQ(fHeard[2].Data, 0xFF000000u);
    EXPECT_EQ(fHeard[3].Action, saUndo);
    EXPECT_EQ(fHeard[4].Action, saClear);
    // Undo on the empty list leaves 0, Red makes 1, Black takes no slot so it stays 1, Undo drops
    // Red for 0, and the clear leaves 0.
    EXPECT_EQ(countsSeen, (std::vector<std::uint32_t>{0, 1, 1, 0, 0}));
}

TEST_F(SceneTest, ClearAndCancelNotifyNobody) {
    fScene.AddAction(Stroke);
    // Forgets the notification for Stroke, so whatever is in fHeard at the end came from the calls
    // below.
    fHeard.clear();
    // Calling Clear directly is silent, whereas a saClear action passed to AddAction is reported
    // to the listener.
    fScene.Clear();
    fScene.BeginNewAction(saFreehand, 1, 1);
    fScene.CancelAction();
    // The cancel has already ended the construction, so there is nothing to store and nothing to
    // report.
    fScene.EndAction();
    EXPECT_TRUE(fHeard.empty());
}

// ---------------------------------------------------------------- local construction

TEST_F(SceneTest, PointsBeforeTheFirstRenderAreZero) {
    // The scale factors are 0 until a Render has seen a canvas, so 400 and 150 are both multiplied
    // to 0. The points are still counted.
    fScene.BeginNewAction(saFreehand, 400, 150);
    fScene.UpdateAction(10, 20);
    ASSERT_EQ(fScene.ActionInProgress().PointCount, 2u);
    EXPECT_EQ(fScene.ActionInProgress().Points[0], (TPointF{0, 0}));
    EXPECT_EQ(fScene.ActionInProgress().Points[1], (TPointF{0, 0}));
}

TEST_F(SceneTest, PointsAreScaledByTheLastRenderedCanvas) {
    TSizedCanvas canvas(800, 600);
    // Rendered for its side effect: it records one over the canvas width and height, which later
    // BeginNewAction and UpdateAction calls multiply their positions by.
    fScene.Render(canvas, {0, 0, 800, 600});
    EXPECT_EQ(fScene.WidthAdjustment(), 1.0f / 800.0f);
    EXPECT_EQ(fScene.HeightAdjustment(), 1.0f / 600.0f);

    // 400 * (1/800) gives 0.5 and 150 * (1/600) gives 0.25, the first stored point checked below.
    fScene.BeginNewAction(saFreehand, 400, 150);
    fScene.UpdateAction(800, 600);
    fScene.EndAction();

    ASSERT_EQ(fScene.ActionCount(), 1u);
    const TSceneAction& stored = fScene.StoredAction(0);
    EXPECT_EQ(stored.Action, saFreehand);
    EXPECT_EQ(stored.Data, 0u);
    ASSERT_EQ(stored.Points.size(), 2u);
    EXPECT_EQ(stored.Points[0], (TPointF{0.5f, 0.25f}));
    // Repeats the multiplication by the float reciprocal instead of writing 1.0, so the comparison
    // holds whatever rounding the reciprocal brings.
    EXPECT_EQ(stored.Points[1], (TPointF{800.0f * (1.0f / 800.0f), 600.0f * (1.0f / 600.0f)}));
    ASSERT_EQ(fHeard.size(), 1u);
    EXPECT_EQ(fHeard[0].PointCount, 2u);
}

TEST_F(SceneTest, SecondBeginDuringConstructionIsIgnored) {
    fScene.BeginNewAction(saFreehand, 0, 0);
    // Must change neither the kind nor the points: the first call's saFreehand and its single
    // starting point stay.
    fScene.BeginNewAction(saStrokeColor, 5, 5);
    EXPECT_EQ(fScene.ActionInProgress().Action, saFreehand);
    EXPECT_EQ(fScene.ActionInProgress().PointCount, 1u);
}

TEST_F(SceneTest, BufferGrowsByBlocksAndTheStoredStrokeIsExact) {
    fScene.BeginNewAction(saFreehand, 0, 0);
    // While an action is being built, Points is a buffer sized in blocks and PointCount tells how
    // much of it is used.
    EXPECT_EQ(fScene.ActionInProgress().Points.size(), 512u);
    // BeginNewAction already placed the first point, so 511 updates bring the count to 512 and
    // fill the block exactly.
    for (int i = 1; i < 512; ++i)
        fScene.UpdateAction(0, 0);
    EXPECT_EQ(fScene.ActionInProgress().Points.size(), 512u);
    fScene.UpdateAction(0, 0); // the 513th point
    EXPECT_EQ(fScene.ActionInProgress().Points.size(), 1024u);
    fScene.EndAction();

    EXPECT_FALSE(fScene.Constructing());
    // Storing trims the 1024-entry buffer to the 513 points in use, so spare entries are not kept
    // with the stroke.
    EXPECT_EQ(fScene.StoredAction(0).PointCount, 513u);
    EXPECT_EQ(fScene.StoredAction(0).Points.size(), 513u);

    // A new action starts from one block again.
    fScene.BeginNewAction(saFreehand, 0, 0);
    EXPECT_EQ(fScene.ActionInProgress().Points.size(), 512u);
    EXPECT_EQ(fScene.ActionInProgress().PointCount, 1u);
}

TEST_F(SceneTest, IdleSceneIgnoresUpdateAndEnd) {
    fScene.UpdateAction(1, 1);
    fScene.EndAction();
    EXPECT_EQ(fScene.ActionCount(), 0u);
    EXPECT_TRUE(fHeard.empty());
    EXPECT_EQ(fScene.ActionInProgress().PointCount, 0u);
}

TEST_F(SceneTest, CancelResetsTheBufferEvenWhenIdle) {
    // A new scene has an empty buffer, so the 512 entries seen next were set up by this cancel,
    // although nothing was being built.
    fScene.CancelAction();
    EXPECT_EQ(fScene.ActionInProgress().Points.size(), 512u);
    fScene.BeginNewAction(saFreehand, 0, 0);
    fScene.UpdateAction(1, 1);
    fScene.CancelAction();
    EXPECT_FALSE(fScene.Constructing());
    EXPECT_EQ(fScene.ActionInProgress().PointCount, 0u);
    // Must store nothing, which shows that the cancel ended the construction as well as resetting
    // the point count.
    fScene.EndAction();
    EXPECT_EQ(fScene.ActionCount(), 0u);
}

TEST_F(SceneTest, ClearDuringConstructionAbandonsIt) {
    // Both rounds share the fixture's scene. That works because each one has to end idle and with
    // an empty list, which is also what is checked.
    for (const bool byAction : {false, true}) {
        SCOPED_TRACE(byAction ? "clear action" : "Clear()");
        fScene.BeginNewAction(saFreehand, 0, 0);
        fScene.UpdateAction(1, 1);
        if (byAction)
            fScene.AddAction(ClearAll);
        else
            fScene.Clear();
        EXPECT_FALSE(fScene.Constructing());
        // If the clear had left the construction open, this call would store the abandoned stroke
        // and the count would be 1.
        fScene.EndAction();
        EXPECT_EQ(fScene.ActionCount(), 0u);
    }
}

TEST_F(SceneTest, OtherActionsLetConstructionGoOn) {
    fScene.BeginNewAction(saFreehand, 0, 0);
    fScene.AddAction(Red);
    // Drops Red, the last stored action. The stroke being built is not in the list yet, so undo
    // cannot reach it, and EndAction later stores it alone.
    fScene.AddAction(Undo);
    EXPECT_TRUE(fScene.Constructing());
    fScene.UpdateAction(1, 1);
    fScene.EndAction();
    EXPECT_EQ(StoredKinds(fScene), (std::vector<TSceneActionType>{saFreehand}));
}

TEST_F(SceneTest, LocallyBuiltControlKindsTakeTheirBranch) {
    fScene.AddAction(Stroke);
    fScene.AddAction(Red);
    // EndAction treats a finished action as AddAction would: this one removes Red and takes no
    // slot itself.
    fScene.BeginNewAction(saUndo, 0, 0);
    fScene.EndAction();
    EXPECT_EQ(StoredKinds(fScene), (std::vector<TSceneActionType>{saFreehand}));

    // Data of a local action is always 0, so a local background action paints transparent black.
    fScene.BeginNewAction(saBackColor, 0, 0);
    fScene.EndAction();
    EXPECT_EQ(fScene.ClearColor(), 0u);
    // Stroke is still the one stored action; the background set locally changed the colour without
    // taking a slot.
    EXPECT_EQ(fScene.ActionCount(), 1u);
}

} // namespace

// ---------------------------------------------------------------- what a picture of the scene can keep

namespace {

struct LowWaterCase {
    std::string Name;
    std::vector<TSceneAction> Actions;
    // The lowest count reached while the actions run on a scene that starts with three strokes,
    // not the count at the end.
    std::uint32_t Expected;
};

class LowWaterTest : public testing::TestWithParam<LowWaterCase> {};

TEST_P(LowWaterTest, IsTheSmallestCountSinceTheLastLook) {
    TScene scene;
    for (int i = 0; i < 3; ++i)
        scene.AddAction(Stroke);
    // Discards the reading left from building the scene, so the low point is measured from the
    // three strokes on.
    scene.TakeLowWater();
    for (const TSceneAction& action : GetParam().Actions)
        scene.AddAction(action);
    EXPECT_EQ(scene.TakeLowWater(), GetParam().Expected);
    // Taking the value also restarts it at the current count, so a second call straight after must
    // return that count.
    EXPECT_EQ(scene.TakeLowWater(), scene.ActionCount()) << "starts afresh from the current count";
}

// In UndoThenAppendStillShowsTheUndo the count goes 3, 2, 1, 2, 3. It ends where it began, but the
// low point of 1 tells that slots 1 and 2 were replaced and only slot 0 is unchanged. Likewise the
// clear followed by three strokes ends at 3 but reports 0.
INSTANTIATE_TEST_SUITE_P(
    Edits, LowWaterTest,
    testing::Values(LowWaterCase{"NothingHappened", {}, 3},
                    LowWaterCase{"AppendsKeepWhatWasThere", {Stroke, Red}, 3},
                    LowWaterCase{"BackgroundChangesNoSlot", {Black}, 3},
                    LowWaterCase{"UndoLowersIt", {Undo}, 2},
                    LowWaterCase{"UndoThenAppendStillShowsTheUndo", {Undo, Undo, Red, Wide}, 1},
                    LowWaterCase{"ClearGoesToZero", {ClearAll, Stroke, Stroke, Stroke}, 0}),
    [](const auto& Info) { return Info.param.Name; });

} // namespace

// ---------------------------------------------------------------- memory the stored actions hold

namespace {

// All points are equal because the tests that use it look at how many points are held, not where
// they lie.
TSceneAction StrokeOf(std::uint32_t Points) {
    return MakeSceneAction(saFreehand, 0, std::vector<TPointF>(Points, TPointF{0.5f, 0.5f}));
}

// A drop that leaves a stored action's points alive is memory a peer can pin: ask the holder.
TEST(SceneMemory, ClearUnpairAndUndoReleaseEveryPointArray) {
    TScene scene;
    // Weak pointers watch the stored actions without keeping them alive, so each expires as soon
    // as its last owner lets go.
    std::vector<std::weak_ptr<const TSceneAction>> held;
    // 600 strokes need a second block, so the release is checked for a list that has grown and
    // must also drop back to 512 slots.
    for (int i = 0; i < 600; ++i) {
        scene.AddAction(StrokeOf(4));
        held.push_back(scene.SharedAction(scene.ActionCount() - 1));
    }
    // The undone stroke must be released at once, not when a later append takes over its slot.
    scene.AddAction(MakeSceneAction(saUndo));
    EXPECT_TRUE(held.back().expired()) << "the undone stroke";
    scene.AddAction(MakeAction(saClear));
    for (std::size_t i = 0; i < held.size(); ++i)
        ASSERT_TRUE(held[i].expired()) << "slot " << i << " still holds its points after a clear";
    EXPECT_EQ(scene.Capacity(), 512u);
    EXPECT_EQ(scene.StoredBytes(), 0);

    scene.AddAction(StrokeOf(4));
    held.assign(1, scene.SharedAction(0));
    scene.Clear(); // what the desktop does when a companion unpairs
    EXPECT_TRUE(held[0].expired());
}

struct StoreLimitCase {
    std::string Name;
    std::vector<TSceneAction> Actions;
    // The result AddAction should return for each entry of Actions, in the same order, so both
    // lists need the same length.
    std::vector<bool> Applied;
    std::uint32_t ExpectedCount;
};

class StoreLimitTest : public testing::TestWithParam<StoreLimitCase> {};

// Room for exactly two strokes of 100 points.
TEST_P(StoreLimitTest, RefusesOnlyWhatWouldPassTheLimit) {
    TScene scene;
    // The limit is inclusive: two strokes of 100 points reach it exactly and both must be
    // accepted.
    scene.SetStoreLimit(2 * TScene::StoredCost(100));
    std::vector<TSceneActionType> heard;
    scene.SetOnAction([&](TSceneAction Action) { heard.push_back(Action.Action); });
    std::vector<bool> applied;
    // Filled from the actual results, so the listener is checked against what AddAction returned,
    // separately from whether those results were the expected ones.
    std::vector<TSceneActionType> expectedHeard;
    for (std::size_t i = 0; i < GetParam().Actions.size(); ++i) {
        applied.push_back(scene.AddAction(GetParam().Actions[i]));
        if (applied.back())
            expectedHeard.push_back(GetParam().Actions[i].Action);
    }
    EXPECT_EQ(applied, GetParam().Applied);
    EXPECT_EQ(scene.ActionCount(), GetParam().ExpectedCount);
    EXPECT_EQ(heard, expectedHeard) << "a refused action is told to nobody";
    EXPECT_LE(scene.StoredBytes(), scene.StoreLimit());
}

const TSceneAction Hundred = StrokeOf(100);

// In ARefusalLetsASmallerOneIn the first stroke uses half the limit, 150 points do not fit in the
// other half, and 10 points then do: a refusal leaves the scene open for smaller actions. In the
// last row the scene is exactly full, yet background, undo and clear are all applied because they
// need no room.
INSTANTIATE_TEST_SUITE_P(
    Budget, StoreLimitTest,
    testing::Values(
        StoreLimitCase{"TwoFitTheThirdIsRefused", {Hundred, Hundred, Hundred}, {true, true, false}, 2},
        StoreLimitCase{"OneTooLargeForAnEmptyScene", {StrokeOf(300)}, {false}, 0},
        StoreLimitCase{"ARefusalLetsASmallerOneIn", {Hundred, StrokeOf(150), StrokeOf(10)}, {true, false, true}, 2},
        StoreLimitCase{"UndoFreesRoom", {Hundred, Hundred, MakeSceneAction(saUndo), Hundred}, {true, true, true, true}, 2},
        StoreLimitCase{"ClearFreesRoom", {Hundred, Hundred, MakeSceneAction(saClear), Hundred, Hundred},
                       {true, true, true, true, true}, 2},
        StoreLimitCase{"FullSceneStillTakesBackgroundUndoAndClear",
                       {Hundred, Hundred, MakeSceneAction(saBackColor, 0xFF000000), MakeSceneAction(saUndo),
                        MakeSceneAction(saClear)},
                       {true, true, true, true, true}, 0}),
    [](const auto& Info) { return Info.param.Name; });

TEST(SceneMemory, SharedActionsCountAgainstTheLimitToo) {
    TScene source;
    source.AddAction(StrokeOf(100));
    TScene scene;
    scene.SetStoreLimit(TScene::StoredCost(100));
    // Both scenes now hold the same action, but this one is charged its full cost, which uses up
    // the limit and makes the second attempt fail.
    EXPECT_TRUE(scene.AddSharedAction(source.SharedAction(0)));
    EXPECT_FALSE(scene.AddSharedAction(source.SharedAction(0)));
    EXPECT_EQ(scene.ActionCount(), 1u);
    EXPECT_EQ(scene.StoredBytes(), TScene::StoredCost(100));
}

} // namespace

// ------------------------------------------------------------ removing from anywhere

TEST(SceneRemove, TheRestClosesUpInOrderWithTheirAuthorsAndTheirRoomComesBack) {
    TScene scene;
    // Built from the surviving actions alone, 0, 2 and 5, as the reference for order and bytes
    // after the removal.
    TScene kept;
    for (std::uint32_t i = 0; i < 6; ++i) {
        // Action i has i points, so the sizes differ and removing the wrong ones would show up in
        // the byte total.
        const std::vector<TPointF> points(i, TPointF{0.5f, 0.5f});
        scene.AddAuthoredAction(MakeAction(saFreehand, i, points), 100 + i);
        if (i == 0 || i == 2 || i == 5)
            kept.AddAction(MakeAction(saFreehand, i, points));
    }
    // Also restarts the low-water value at 6, so the 1 read after the removal comes from the
    // removal itself.
    EXPECT_EQ(scene.TakeLowWater(), 0u);
    // Positions as they are before anything is removed, in ascending order. Slots 0, 2 and 5
    // remain and become 0, 1 and 2.
    const std::vector<std::uint32_t> gone = {1, 3, 4};
    scene.RemoveActions(gone);
    ASSERT_EQ(scene.ActionCount(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(scene.StoredAction(i).Data, kept.StoredAction(i).Data);
        // Data still holds the original index, so the expected authors are 100, 102 and 105: each
        // must move together with its action.
        EXPECT_EQ(scene.AuthorOf(i), 100 + kept.StoredAction(i).Data);
    }
    EXPECT_EQ(scene.StoredBytes(), kept.StoredBytes());
    EXPECT_EQ(scene.TakeLowWater(), 1u) << "everything from the first removed slot on changed";
    EXPECT_FALSE(scene.AddAuthoredAction(MakeAction(saUndo), 7)) << "only stored kinds";
    EXPECT_EQ(scene.ActionCount(), 3u);
}
