// Strokes in progress: what each update keeps and what it reports for repainting, strokes going on
// cancel, drop and silence, and the order they are drawn in. Time is whatever each step says it is.
#include "scene/uLiveStrokes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using TChange = TLiveStrokes::TChange;
using Points = std::vector<TPointF>;

const TPointF P0{0.1f, 0.1f};
const TPointF P1{0.2f, 0.4f};
// From P1 to P2 x rises while y falls, so their box is 0.2, 0.3, 0.6, 0.4: its corners are neither
// point, and an expected box has to take the minimum and maximum of each axis separately.
const TPointF P2{0.6f, 0.3f};
const TPointF P3{0.5f, 0.9f};
const TPointF P4{0.05f, 0.7f};
// NaN compares unequal even to itself, so lists holding it have to go through SamePoints; an
// ordinary comparison would fail on a point that was kept correctly.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

TRectF Box(float Left, float Top, float Right, float Bottom) {
    return {Left, Top, Right, Bottom};
}

// Coordinates compared bit for bit, so that a kept NaN counts as itself.
bool SamePoints(const Points& A, const Points& B) {
    // The sizes must agree before the loop, which indexes B by the length of A.
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(A[i].X) != std::bit_cast<std::uint32_t>(B[i].X) ||
            std::bit_cast<std::uint32_t>(A[i].Y) != std::bit_cast<std::uint32_t>(B[i].Y))
            return false;
    }
    return true;
}

// One call to Update. First is the sender's own index of Added[0], so {P2, P3} sent with First 2
// are that stroke's points 2 and 3. An empty Added is the sender saying that the pen is still
// down.
struct Step {
    std::string Sender;
    std::uint32_t Id;
    std::uint32_t First;
    Points Added;
    // Zero unless given, so that only the cases about silence need to spell out times.
    std::int64_t NowMs = 0;
};

class LiveStrokesTest : public testing::Test {
protected:
    // Plays the steps in order and returns only the last change. What earlier steps report is
    // discarded, so they act as setup; a test that cares about a middle step must call Update
    // itself.
    TChange Run(const std::vector<Step>& Steps) {
        TChange last;
        for (const Step& step : Steps)
            last = fLive.Update(step.Sender, step.Id, step.First, step.Added, step.NowMs);
        return last;
    }

    // Reduces the strokes to their identifiers, in the order they would be painted, so that an
    // expectation is a plain list of numbers.
    std::vector<std::uint32_t> DrawnIds() const {
        std::vector<std::uint32_t> ids;
        for (const TLiveStrokes::TStroke* stroke : fLive.InDrawingOrder())
            ids.push_back(stroke->Id);
        return ids;
    }

    // Built with the default limits. The framework makes a new fixture for each test, so strokes
    // never carry over from one test to another.
    TLiveStrokes fLive;
};

// ---------------------------------------------------------------- updates

struct Held {
    std::uint32_t Id;
    Points Kept;
};

struct UpdateCase {
    std::string Name;
    std::vector<Step> Steps;
    // Whether the last step alters what is drawn, not whether it alters what is held: a new stroke
    // of one point is stored, yet expects false here.
    bool Changed;
    std::optional<TRectF> Added; // checked when Changed: the box a view repaints, nothing for all of it
    // The complete expected state by sender, with one stroke for each. A sender left out must hold
    // nothing, because the test compares the number of strokes too.
    std::map<std::string, Held> After;
    // Far more points than any case sends, so the limit matters only to the cases that end with
    // their own value, 3.
    std::uint32_t MaxPoints = 2'000'000;
};

// The test framework finds this overload by argument type and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const UpdateCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class LiveStrokesUpdateTest : public testing::TestWithParam<UpdateCase> {};

TEST_P(LiveStrokesUpdateTest, KeepsPointsAndReportsWhatChanged) {
    const UpdateCase& c = GetParam();
    // Built from the case rather than taken from a shared fixture, because the point limit is
    // given to the constructor.
    TLiveStrokes live(c.MaxPoints);
    TChange change;
    for (const Step& step : c.Steps)
        change = live.Update(step.Sender, step.Id, step.First, step.Added, step.NowMs);

    EXPECT_EQ(change.Changed, c.Changed);
    // The box is compared only when a change is expected; a case that expects none leaves Added
    // empty as a filler.
    if (c.Changed) {
        // Both sides must agree on having a box before either is read. ASSERT leaves the test
        // here, so the dereference below cannot touch an empty optional.
        ASSERT_EQ(change.Added.has_value(), c.Added.has_value());
        if (c.Added) {
            EXPECT_EQ(*change.Added, *c.Added);
        }
    }
    // Equal counts, together with finding each expected sender below, mean that no unexpected
    // stroke is left over.
    ASSERT_EQ(live.Strokes().size(), c.After.size());
    for (const auto& [sender, held] : c.After) {
        const auto it = live.Strokes().find(sender);
        // Must stop the test on failure, since the lines after it read through the iterator.
        ASSERT_NE(it, live.Strokes().end()) << sender;
        EXPECT_EQ(it->second.Id, held.Id) << sender;
        EXPECT_TRUE(SamePoints(it->second.Points, held.Kept))
            << sender << " holds " << it->second.Points.size();
    }
}

// Each box covers the new segments only. In Continuing, P0 and P1 are held and P2 and P3 arrive:
// the segments run P1, P2, P3, so x spans 0.2 to 0.6 and y spans 0.3 to 0.9, and P0 plays no part.
// In OverlapAddsOnlyWhatIsNew, First is 1 with two points held, so P1 is skipped and only P2 is
// added. Case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LiveStrokesUpdateTest,
    testing::Values(
        UpdateCase{"NewStrokeAtFirstZero",
                   {{"a", 7, 0, {P0, P1}}},
                   true,
                   Box(0.1f, 0.1f, 0.2f, 0.4f),
                   {{"a", {7, {P0, P1}}}}},
        // One point draws nothing yet; the stroke is held all the same.
        UpdateCase{"NewStrokeOfOnePoint", {{"a", 7, 0, {P0}}}, false, {}, {{"a", {7, {P0}}}}},
        // The box starts at the last point held, where the first new segment begins.
        UpdateCase{"Continuing",
                   {{"a", 7, 0, {P0, P1}}, {"a", 7, 2, {P2, P3}}},
                   true,
                   Box(0.2f, 0.3f, 0.6f, 0.9f),
                   {{"a", {7, {P0, P1, P2, P3}}}}},
        UpdateCase{"SecondPointDrawsTheFirstSegment",
                   {{"a", 7, 0, {P0}}, {"a", 7, 1, {P1}}},
                   true,
                   Box(0.1f, 0.1f, 0.2f, 0.4f),
                   {{"a", {7, {P0, P1}}}}},
        UpdateCase{"RepeatedUpdateAddsNothing",
                   {{"a", 7, 0, {P0, P1}}, {"a", 7, 0, {P0, P1}}},
                   false,
                   {},
                   {{"a", {7, {P0, P1}}}}},
        UpdateCase{"OverlapAddsOnlyWhatIsNew",
                   {{"a", 7, 0, {P0, P1}}, {"a", 7, 1, {P1, P2}}},
                   true,
                   Box(0.2f, 0.3f, 0.6f, 0.4f),
                   {{"a", {7, {P0, P1, P2}}}}},
        UpdateCase{"PenStillDownAddsNothing",
                   {{"a", 7, 0, {P0, P1}}, {"a", 7, 2, {}}},
                   false,
                   {},
                   {{"a", {7, {P0, P1}}}}},
        UpdateCase{"GapIgnored",
                   {{"a", 7, 0, {P0, P1}}, {"a", 7, 3, {P3}}},
                   false,
                   {},
                   {{"a", {7, {P0, P1}}}}},
        UpdateCase{"UnknownIdPastFirstPointIgnored", {{"a", 7, 1, {P1, P2}}}, false, {}, {}},
        UpdateCase{"OtherIdPastFirstPointLeavesTheStroke",
                   {{"a", 7, 0, {P0, P1}}, {"a", 8, 2, {P2, P3}}},
                   false,
                   {},
                   {{"a", {7, {P0, P1}}}}},
        UpdateCase{"IdZeroIgnored", {{"a", 0, 0, {P0, P1}}}, false, {}, {}},
        UpdateCase{"IdZeroLeavesTheStroke",
                   {{"a", 7, 0, {P0, P1}}, {"a", 0, 0, {P2, P3}}},
                   false,
                   {},
                   {{"a", {7, {P0, P1}}}}},
        // The old stroke vanishes wherever it was: no box covers that.
        UpdateCase{"NewIdFromSameSenderReplaces",
                   {{"a", 7, 0, {P0, P1, P2}}, {"a", 8, 0, {P3, P4}}},
                   true,
                   {},
                   {{"a", {8, {P3, P4}}}}},
        UpdateCase{"SendersKeepTheirOwn",
                   {{"a", 7, 0, {P0, P1}}, {"b", 7, 0, {P2}}, {"b", 7, 1, {P3}}},
                   true,
                   Box(0.5f, 0.3f, 0.6f, 0.9f),
                   {{"a", {7, {P0, P1}}}, {"b", {7, {P2, P3}}}}},
        UpdateCase{"CapCutsANewStroke",
                   {{"a", 7, 0, {P0, P1, P2, P3}}},
                   true,
                   Box(0.1f, 0.1f, 0.6f, 0.4f),
                   {{"a", {7, {P0, P1, P2}}}},
                   3},
        UpdateCase{"CapCutsAContinuation",
                   {{"a", 7, 0, {P0, P1}}, {"a", 7, 2, {P2, P3}}},
                   true,
                   Box(0.2f, 0.3f, 0.6f, 0.4f),
                   {{"a", {7, {P0, P1, P2}}}},
                   3},
        UpdateCase{"FullStrokeTakesNoMore",
                   {{"a", 7, 0, {P0, P1, P2}}, {"a", 7, 3, {P3}}},
                   false,
                   {},
                   {{"a", {7, {P0, P1, P2}}}},
                   3},
        // Points that cannot be drawn are kept in their place, so that later indexes still line up,
        // but do not stretch the box.
        UpdateCase{"NonFinitePointsOutsideTheBox",
                   {{"a", 7, 0, {P0, P1}}, {"a", 7, 2, {{NaN, 0.5f}, P2, {0.3f, Inf}}}},
                   true,
                   Box(0.2f, 0.3f, 0.6f, 0.4f),
                   {{"a", {7, {P0, P1, {NaN, 0.5f}, P2, {0.3f, Inf}}}}}},
        UpdateCase{"NewStrokeOfNothingButNonFinitePoints",
                   {{"a", 7, 0, {{NaN, NaN}, {-Inf, 0.0f}}}},
                   true,
                   {},
                   {{"a", {7, {{NaN, NaN}, {-Inf, 0.0f}}}}}}),
    [](const auto& Info) { return Info.param.Name; });

TEST_F(LiveStrokesTest, DrawsInTheOrderStrokesStarted) {
    // Identifiers are the companions' own and say nothing about order.
    Run({{"b", 5, 0, {P0, P1}}, {"a", 2, 0, {P2, P3}}, {"c", 9, 0, {P0}}});
    // Neither sorting by sender (a, b, c) nor by identifier (2, 5, 9) gives this order, so only
    // the order of starting can pass. Stroke 9 has a single point and is listed all the same.
    EXPECT_EQ(DrawnIds(), (std::vector<std::uint32_t>{5, 2, 9}));
    // Continuing keeps a stroke's place; a new stroke from the same sender goes last.
    Run({{"b", 5, 2, {P2}}, {"a", 1, 0, {P4}}});
    // Sender a's stroke 2 is gone and its replacement, 1, comes after 9 although a had started
    // before c.
    EXPECT_EQ(DrawnIds(), (std::vector<std::uint32_t>{5, 9, 1}));
}

// ---------------------------------------------------------------- the budget

// Point I of a sender's stroke, told apart from every other by its place.
TPointF Pt(int I) {
    // Both coordinates grow with I, so the box of a run of points goes from its first point to its
    // last: points 4 to 6 give 0.04, 0.504, 0.06, 0.506.
    return {0.01f * float(I), 0.5f + 0.001f * float(I)};
}

// To is excluded: Pts(0, 5) gives the five points 0 to 4, and Pts(5, 6) gives point 5 alone.
// Consecutive calls therefore join without a gap or a repeat.
Points Pts(int From, int To) {
    Points points;
    for (int i = From; i < To; ++i)
        points.push_back(Pt(i));
    return points;
}

struct ThinStep {
    std::string Sender;
    std::uint32_t First;
    Points Added;
    // Placed last so that the cases can omit it; only a case that starts a second stroke has to
    // name another identifier.
    std::uint32_t Id = 7;
};

struct Thinned {
    std::vector<int> Kept; // the sender's indexes the stroke holds
    // The distance between kept points in the sender's numbering: with a stride of 2 the stroke
    // holds points 0, 2, 4 and so on.
    std::size_t Stride;
    // How far the sender's numbering has got, counting points that were not kept. Six points
    // thinned to 0, 2, 4 still give 6, and the next update has to continue from there.
    std::size_t Received;
};

struct ThinCase {
    std::string Name;
    // Shared by all the strokes together, unlike the limit on a single stroke in UpdateCase.
    std::size_t Budget;
    std::vector<ThinStep> Steps;
    bool Changed;
    // Empty together with Changed means that everything must be repainted, as when thinning moves
    // lines that were already drawn.
    std::optional<TRectF> Added; // of the last step, when Changed
    std::map<std::string, Thinned> After;
};

void PrintTo(const ThinCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class LiveStrokesBudgetTest : public testing::TestWithParam<ThinCase> {};

// The budget is in points, everyone's together; a stroke of one point is as thin as it gets.
TEST_P(LiveStrokesBudgetTest, ThinsTheLargestAndKeepsTheSendersNumbering) {
    const ThinCase& c = GetParam();
    // The limit for one stroke stays at its default, so that only the shared budget can reduce
    // what is held here.
    TLiveStrokes live(TLiveStrokes::DefaultMaxPoints, c.Budget);
    TChange change;
    for (const ThinStep& step : c.Steps)
        change = live.Update(step.Sender, step.Id, step.First, step.Added, 0);

    EXPECT_EQ(change.Changed, c.Changed);
    if (c.Changed) {
        ASSERT_EQ(change.Added.has_value(), c.Added.has_value());
        if (c.Added) {
            EXPECT_EQ(*change.Added, *c.Added);
        }
    }
    // Each stroke keeps at least its first point, so the number of strokes is a floor under the
    // budget: with a budget of 1 and two strokes, 2 points are allowed.
    EXPECT_LE(live.HeldPoints(), std::max(c.Budget, c.After.size()));
    ASSERT_EQ(live.Strokes().size(), c.After.size());
    for (const auto& [sender, thinned] : c.After) {
        const auto it = live.Strokes().find(sender);
        ASSERT_NE(it, live.Strokes().end()) << sender;
        Points kept;
        // Kept goes through Pt, so it names points by the numbers they were made from. In
        // NextStrokeStartsWhole these are 10 and 11, although the sender counts the same points as
        // 0 and 1.
        for (const int index : thinned.Kept)
            kept.push_back(Pt(index));
        EXPECT_TRUE(SamePoints(it->second.Points, kept)) << sender << " holds " << it->second.Points.size();
        EXPECT_EQ(it->second.Stride, thinned.Stride) << sender;
        EXPECT_EQ(it->second.Received, thinned.Received) << sender;
    }
}

// Thinning doubles the stride until the total fits. In TheLargeComeDownBeforeASmallOneIsTouched
// the budget is 6, b holds 3 points and a sends 9, 12 in all. Stride 2 leaves a with 0, 2, 4, 6,
// 8, a total of 8 and still too many; stride 4 leaves 0, 4, 8, a total of 6, which fits. A total
// equal to the budget is allowed, as AtTheBudgetNothingIsThinned shows with 5 and 3 points against
// 8.
INSTANTIATE_TEST_SUITE_P(
    Thinning, LiveStrokesBudgetTest,
    testing::Values(
        ThinCase{"AtTheBudgetNothingIsThinned",
                 8,
                 {{"a", 0, Pts(0, 5)}, {"b", 0, Pts(0, 2)}, {"b", 2, Pts(2, 3)}},
                 true,
                 Box(0.01f, 0.501f, 0.02f, 0.502f),
                 {{"a", {{0, 1, 2, 3, 4}, 1, 5}}, {"b", {{0, 1, 2}, 1, 3}}}},
        // The point that takes the strokes past the budget thins the largest, and the whole picture
        // changes; the small stroke is left as it was.
        ThinCase{"PastTheBudgetTheLargestIsThinned",
                 8,
                 {{"b", 0, Pts(0, 3)}, {"a", 0, Pts(0, 5)}, {"a", 5, Pts(5, 6)}},
                 true,
                 std::nullopt,
                 {{"a", {{0, 2, 4}, 2, 6}}, {"b", {{0, 1, 2}, 1, 3}}}},
        ThinCase{"TheLargeComeDownBeforeASmallOneIsTouched",
                 6,
                 {{"b", 0, Pts(0, 3)}, {"a", 0, Pts(0, 9)}},
                 true,
                 std::nullopt,
                 {{"a", {{0, 4, 8}, 4, 9}}, {"b", {{0, 1, 2}, 1, 3}}}},
        ThinCase{"LargeOnesOfOneSizeAreThinnedInTurn",
                 8,
                 {{"a", 0, Pts(0, 6)}, {"b", 0, Pts(0, 6)}},
                 true,
                 std::nullopt,
                 {{"a", {{0, 2, 4}, 2, 6}}, {"b", {{0, 2, 4}, 2, 6}}}},
        ThinCase{"BelowTheStrokesCountEachKeepsItsFirstPoint",
                 1,
                 {{"a", 0, Pts(0, 4)}, {"b", 0, Pts(0, 3)}},
                 true,
                 std::nullopt,
                 {{"a", {{0}, 4, 4}}, {"b", {{0}, 4, 3}}}},
        // A thinned stroke goes on from the sender's own index, keeping the points at its stride;
        // the box starts at the last point it kept.
        ThinCase{"ThinnedStrokeContinuesInItsSendersNumbering",
                 4,
                 {{"a", 0, Pts(0, 6)}, {"a", 6, Pts(6, 8)}},
                 true,
                 Box(0.04f, 0.504f, 0.06f, 0.506f),
                 {{"a", {{0, 2, 4, 6}, 2, 8}}}},
        ThinCase{"ThinnedStrokeTakesAnOverlapFromTheRightPoint",
                 4,
                 {{"a", 0, Pts(0, 7)}, {"a", 5, Pts(5, 9)}},
                 true,
                 std::nullopt,
                 {{"a", {{0, 4, 8}, 4, 9}}}},
        ThinCase{"RepeatedUpdateOfAThinnedStrokeChangesNothing",
                 4,
                 {{"a", 0, Pts(0, 6)}, {"a", 6, Pts(6, 8)}, {"a", 6, Pts(6, 8)}},
                 false,
                 std::nullopt,
                 {{"a", {{0, 2, 4, 6}, 2, 8}}}},
        // Point 7 is not one a stroke of stride 2 keeps: nothing drawn changes.
        ThinCase{"PointBetweenTheKeptOnesChangesNothing",
                 4,
                 {{"a", 0, Pts(0, 6)}, {"a", 6, Pts(6, 7)}, {"a", 7, Pts(7, 8)}},
                 false,
                 std::nullopt,
                 {{"a", {{0, 2, 4, 6}, 2, 8}}}},
        ThinCase{"GapInAThinnedStrokeIgnored",
                 4,
                 {{"a", 0, Pts(0, 6)}, {"a", 7, Pts(7, 9)}},
                 false,
                 std::nullopt,
                 {{"a", {{0, 2, 4}, 2, 6}}}},
        // Thinning belongs to the stroke: its sender's next stroke starts whole.
        ThinCase{"NextStrokeStartsWhole",
                 4,
                 {{"a", 0, Pts(0, 6)}, {"a", 0, Pts(10, 12), 8}},
                 true,
                 std::nullopt,
                 {{"a", {{10, 11}, 1, 2}}}}),
    [](const auto& Info) { return Info.param.Name; });

TEST(LiveStrokesBudget, LoweringTheBudgetThinsAtOnce) {
    TLiveStrokes live(TLiveStrokes::DefaultMaxPoints, 100);
    live.Update("a", 7, 0, Pts(0, 8), 0);
    live.Update("b", 7, 0, Pts(0, 2), 0);
    // The strokes hold 8 and 2 points, exactly the new budget, so nothing needs to go.
    EXPECT_FALSE(live.SetBudget(10).Changed);
    // Now 4 points too many. Halving a from 8 to 4 gives 4 + 2 = 6, so b is left alone, and no
    // further update is needed for this to happen.
    const TChange change = live.SetBudget(6);
    EXPECT_TRUE(change.Changed);
    // Thinning redraws the stroke along its whole length, so no box of new segments can describe
    // the change.
    EXPECT_FALSE(change.Added.has_value());
    EXPECT_EQ(live.Strokes().at("a").Points.size(), 4u);
    EXPECT_EQ(live.Strokes().at("b").Points.size(), 2u);
}

// ---------------------------------------------------------------- cancel and drop

struct RemoveCase {
    std::string Name;
    // The removal under test, as a callable, so that Cancel, Drop and DropAll can share one test
    // body.
    std::function<TChange(TLiveStrokes&)> Remove;
    bool Changed;
    // Senders in the order Strokes() yields them, which the cases expect to be alphabetical; the
    // comparison is sensitive to order.
    std::vector<std::string> Left;
};

void PrintTo(const RemoveCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// WithParamInterface adds only the parameter. The fixture already derives from testing::Test, and
// TestWithParam would bring in that base a second time.
class LiveStrokesRemoveTest : public LiveStrokesTest, public testing::WithParamInterface<RemoveCase> {};

// "a" draws stroke 7, which shows; "b" has only begun stroke 9, which does not show yet.
TEST_P(LiveStrokesRemoveTest, RemovesWhatItNames) {
    Run({{"a", 7, 0, {P0, P1}}, {"b", 9, 0, {P2}}});
    const TChange change = GetParam().Remove(fLive);
    EXPECT_EQ(change.Changed, GetParam().Changed);
    // Whatever went, went whole.
    EXPECT_FALSE(change.Added.has_value());
    std::vector<std::string> left;
    for (const auto& [sender, stroke] : fLive.Strokes())
        left.push_back(sender);
    EXPECT_EQ(left, GetParam().Left);
}

// Changed and Left are independent. Cancelling b's stroke 9 removes it but reports no change,
// because its single point had drawn nothing. Cancelling needs both the sender and the identifier
// to match: a with 9 and c with 7 each leave both strokes in place.
INSTANTIATE_TEST_SUITE_P(
    CancelAndDrop, LiveStrokesRemoveTest,
    testing::Values(
        RemoveCase{"CancelRightId", [](TLiveStrokes& L) { return L.Cancel("a", 7); }, true, {"b"}},
        RemoveCase{"CancelWrongId", [](TLiveStrokes& L) { return L.Cancel("a", 9); }, false, {"a", "b"}},
        RemoveCase{"CancelOtherSender", [](TLiveStrokes& L) { return L.Cancel("c", 7); }, false, {"a", "b"}},
        RemoveCase{"CancelUnshownStroke", [](TLiveStrokes& L) { return L.Cancel("b", 9); }, false, {"a"}},
        RemoveCase{"Drop", [](TLiveStrokes& L) { return L.Drop("a"); }, true, {"b"}},
        RemoveCase{"DropUnshownStroke", [](TLiveStrokes& L) { return L.Drop("b"); }, false, {"a"}},
        RemoveCase{"DropUnknownSender", [](TLiveStrokes& L) { return L.Drop("c"); }, false, {"a", "b"}},
        RemoveCase{"DropAll", [](TLiveStrokes& L) { return L.DropAll(); }, true, {}},
        RemoveCase{"DropAllOfNothingShown",
                   [](TLiveStrokes& L) {
                       // Takes away the only stroke that shows and ignores the result. DropAll
                       // then removes b's single point, which leaves nothing held and nothing to
                       // repaint.
                       L.Drop("a");
                       return L.DropAll();
                   },
                   false,
                   {}}),
    [](const auto& Info) { return Info.param.Name; });

TEST_F(LiveStrokesTest, CancelledIdCanStartAgain) {
    Run({{"a", 7, 0, {P0, P1}}});
    fLive.Cancel("a", 7);
    // Its later points name a stroke that is no longer here.
    EXPECT_FALSE(fLive.Update("a", 7, 2, Points{P2}, 0).Changed);
    // The ignored update must not have left an empty stroke behind for the sender.
    EXPECT_TRUE(fLive.Empty());
    // Starting at index 0 is enough to begin again: a cancelled identifier is not remembered or
    // barred.
    EXPECT_TRUE(fLive.Update("a", 7, 0, Points{P2, P3}, 0).Changed);
}

// ---------------------------------------------------------------- silence

struct ExpireCase {
    std::string Name;
    std::vector<Step> Steps;
    // On the same clock as the steps' NowMs, not a duration.
    std::int64_t ExpireAtMs;
    bool Changed;
    std::vector<std::string> Left;
    // Asked after Expire has run, so it concerns only the strokes that are left; empty when there
    // are none.
    std::optional<std::int64_t> NextExpiry;
};

void PrintTo(const ExpireCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class LiveStrokesExpireTest : public LiveStrokesTest, public testing::WithParamInterface<ExpireCase> {};

TEST_P(LiveStrokesExpireTest, DropsStrokesHeardOfTooLongAgo) {
    const ExpireCase& c = GetParam();
    Run(c.Steps);
    const TChange change = fLive.Expire(c.ExpireAtMs);
    EXPECT_EQ(change.Changed, c.Changed);
    // A stroke that expires goes whole, so a box is never reported, whether or not anything
    // changed.
    EXPECT_FALSE(change.Added.has_value());
    std::vector<std::string> left;
    for (const auto& [sender, stroke] : fLive.Strokes())
        left.push_back(sender);
    EXPECT_EQ(left, c.Left);
    EXPECT_EQ(fLive.NextExpiry(), c.NextExpiry);
}

// Expected times are written in terms of the constant, so they follow it if it is altered. The
// cases check at 1000 + Idle and have steps as late as 4000, so Idle must stay above 3000 for the
// check to come after the last step.
constexpr std::int64_t Idle = TLiveStrokes::IdleTimeoutMs;

// The limit is inclusive: a stroke last heard of at 1000 stays at 1000 + Idle - 1 and goes one
// millisecond later. An accepted update restarts the count even when it brings no points, so word
// at 4000 moves the expiry to 4000 + Idle. A rejected one does not, and the stroke still goes at
// 1000 + Idle.
INSTANTIATE_TEST_SUITE_P(
    Silence, LiveStrokesExpireTest,
    testing::Values(
        ExpireCase{"JustBeforeTheTimeoutStays",
                   {{"a", 7, 0, {P0, P1}, 1000}},
                   1000 + Idle - 1,
                   false,
                   {"a"},
                   1000 + Idle},
        ExpireCase{"ExactlyTheTimeoutGoes", {{"a", 7, 0, {P0, P1}, 1000}}, 1000 + Idle, true, {}, {}},
        ExpireCase{"UnshownStrokeGoesQuietly", {{"a", 7, 0, {P0}, 1000}}, 1000 + Idle, false, {}, {}},
        ExpireCase{"PenStillDownPushesItBack",
                   {{"a", 7, 0, {P0, P1}, 1000}, {"a", 7, 2, {}, 4000}},
                   1000 + Idle,
                   false,
                   {"a"},
                   4000 + Idle},
        ExpireCase{"NewPointsPushItBack",
                   {{"a", 7, 0, {P0, P1}, 1000}, {"a", 7, 2, {P2}, 4000}},
                   1000 + Idle,
                   false,
                   {"a"},
                   4000 + Idle},
        // An update for another stroke is no word about this one.
        ExpireCase{"IgnoredUpdateDoesNotPushItBack",
                   {{"a", 7, 0, {P0, P1}, 1000}, {"a", 8, 2, {P2}, 4000}},
                   1000 + Idle,
                   true,
                   {},
                   std::nullopt},
        ExpireCase{"EachSenderOnItsOwnClock",
                   {{"a", 7, 0, {P0, P1}, 1000}, {"b", 7, 0, {P2, P3}, 3000}},
                   1000 + Idle,
                   true,
                   {"b"},
                   3000 + Idle},
        ExpireCase{"ReplacementStartsItsOwnClock",
                   {{"a", 7, 0, {P0, P1}, 1000}, {"a", 8, 0, {P2, P3}, 3000}},
                   1000 + Idle,
                   false,
                   {"a"},
                   3000 + Idle}),
    [](const auto& Info) { return Info.param.Name; });

TEST_F(LiveStrokesTest, NothingFallsDueWithoutStrokes) {
    // No strokes means no time at all rather than zero, which a caller could mistake for a moment
    // already due.
    EXPECT_EQ(fLive.NextExpiry(), std::nullopt);
    EXPECT_FALSE(fLive.Expire(1'000'000).Changed);
}

} // namespace
