// The pacing of a stroke in progress, on a clock the test moves: timelines of Begin, Due, Cancel and End
// with what each gives and when the sender says it is next due.
#include "link/LiveStrokeSender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Point i of every stroke: distinct, so that an update holding the wrong slice shows.
std::vector<TPointF> StrokePoints(std::size_t Count) {
    std::vector<TPointF> points(Count);
    for (std::size_t i = 0; i < Count; ++i)
        points[i] = {float(i % 1000) / 1000, float(i / 1000) / 4096};
    return points;
}

struct TExpected {
    TStrokeProgressOp Op = spPoints;
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
};

// Points First.. of the stroke, Count of them.
TExpected Points(std::uint32_t First, std::uint32_t Count) {
    return {spPoints, First, Count};
}
// The pen is still down and has drawn Sent points.
TExpected KeepAlive(std::uint32_t Sent) {
    return {spPoints, Sent, 0};
}
const TExpected Cancelled{spCancel, 0, 0};

enum TStepKind { skBegin, skDue, skCancel, skEnd };

struct TStep {
    TStepKind Kind = skDue;
    std::int64_t AtMs = 0;
    // The points the stroke holds at this step, for Due and for NextDueMs after it.
    std::size_t PointCount = 0;
    // What Due or Cancel gives.
    std::optional<TExpected> Gives;
    // NextDueMs(PointCount) after the step.
    std::optional<std::int64_t> NextDue;
};

TStep Begin(std::int64_t AtMs, std::optional<std::int64_t> NextDue) {
    return {skBegin, AtMs, 0, std::nullopt, NextDue};
}
TStep Due(std::int64_t AtMs, std::size_t PointCount, std::optional<TExpected> Gives,
          std::optional<std::int64_t> NextDue) {
    return {skDue, AtMs, PointCount, Gives, NextDue};
}
TStep Cancel(std::optional<TExpected> Gives) {
    return {skCancel, 0, 0, Gives, std::nullopt};
}
TStep End() {
    return {skEnd, 0, 0, std::nullopt, std::nullopt};
}

struct TCase {
    std::string Name;
    std::int64_t FrameMs = 16;
    std::int64_t KeepAliveMs = 1000;
    std::vector<TStep> Steps;
};

std::ostream& operator<<(std::ostream& Out, const TCase& Case) {
    return Out << Case.Name;
}

// What a sender gave against what was expected; Points are compared with the stroke's own.
void ExpectGives(const std::optional<TStrokeProgress>& Given, const std::optional<TExpected>& Expected,
                 const TLiveStrokeSender& Sender, const std::vector<TPointF>& Stroke) {
    ASSERT_EQ(Given.has_value(), Expected.has_value());
    if (!Given)
        return;
    EXPECT_NE(Given->Stroke, 0u);
    EXPECT_EQ(Given->Stroke, Sender.Stroke());
    EXPECT_EQ(Given->Op, Expected->Op);
    EXPECT_EQ(Given->First, Expected->First);
    ASSERT_EQ(Given->Points.size(), Expected->Count);
    for (std::uint32_t i = 0; i < Expected->Count; ++i) {
        EXPECT_EQ(Given->Points[i].X, Stroke[Expected->First + i].X) << "point " << i;
        EXPECT_EQ(Given->Points[i].Y, Stroke[Expected->First + i].Y) << "point " << i;
    }
}

class LiveStrokeSenderTimeline : public testing::TestWithParam<TCase> {};

TEST_P(LiveStrokeSenderTimeline, GivesWhatIsDueWhenItIsDue) {
    const TCase& c = GetParam();
    TLiveStrokeSender sender(c.FrameMs, c.KeepAliveMs);
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const TStep& step = c.Steps[i];
        const std::vector<TPointF> stroke = StrokePoints(step.PointCount);
        switch (step.Kind) {
        case skBegin:
            sender.Begin(step.AtMs);
            EXPECT_TRUE(sender.Active());
            break;
        case skDue:
            ExpectGives(sender.Due(stroke, step.AtMs), step.Gives, sender, stroke);
            break;
        case skCancel:
            ExpectGives(sender.Cancel(), step.Gives, sender, stroke);
            EXPECT_FALSE(sender.Active());
            break;
        case skEnd:
            sender.End();
            EXPECT_FALSE(sender.Active());
            break;
        }
        EXPECT_EQ(sender.NextDueMs(step.PointCount), step.NextDue);
    }
}

// Frames of 16 ms and a keep-alive every second unless a row says otherwise.
const TCase Timelines[] = {
    {"FirstPointsGoAtOnce", 16, 1000, {Begin(100, 1100), Due(100, 2, Points(0, 2), 1100)}},
    {"FirstPointGoesAtOnceHoweverLongAfterBegin", 16, 1000,
     {Begin(0, 1000), Due(0, 0, std::nullopt, 1000), Due(500, 1, Points(0, 1), 1500)}},
    {"PointsWithinAFrameWaitForItAndGoTogether", 16, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Due(5, 3, std::nullopt, 16), Due(15, 4, std::nullopt, 16),
      Due(16, 4, Points(1, 3), 1016), Due(20, 5, std::nullopt, 32), Due(40, 6, Points(4, 2), 1040)}},
    {"FrameLengthIsTheConstructors", 33, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Due(32, 2, std::nullopt, 33), Due(33, 2, Points(1, 1), 1033)}},
    {"KeepAliveAfterStillnessAndNotBefore", 16, 1000,
     {Begin(0, 1000), Due(0, 2, Points(0, 2), 1000), Due(999, 2, std::nullopt, 1000), Due(1000, 2, KeepAlive(2), 2000),
      Due(1999, 2, std::nullopt, 2000), Due(2000, 2, KeepAlive(2), 3000)}},
    {"KeepAliveIntervalIsTheConstructors", 16, 250,
     {Begin(0, 250), Due(0, 1, Points(0, 1), 250), Due(249, 1, std::nullopt, 250), Due(250, 1, KeepAlive(1), 500)}},
    // A keep-alive is an update like any other: a point right after it waits for the frame.
    {"PointsRightAfterAKeepAliveWaitForTheFrame", 16, 1000,
     {Begin(0, 1000), Due(0, 2, Points(0, 2), 1000), Due(1000, 2, KeepAlive(2), 2000), Due(1005, 3, std::nullopt, 1016),
      Due(1016, 3, Points(2, 1), 2016)}},
    {"KeepAliveBeforeAnyPoint", 16, 1000,
     {Begin(0, 1000), Due(999, 0, std::nullopt, 1000), Due(1000, 0, KeepAlive(0), 2000), Cancel(Cancelled)}},
    {"CancelBeforeAnythingWasSentGivesNothing", 16, 1000,
     {Begin(0, 1000), Due(10, 0, std::nullopt, 1000), Cancel(std::nullopt), Due(20, 3, std::nullopt, std::nullopt),
      Due(5000, 3, std::nullopt, std::nullopt)}},
    {"CancelAfterPointsSaysSoOnce", 16, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Cancel(Cancelled), Due(2000, 1, std::nullopt, std::nullopt),
      Cancel(std::nullopt)}},
    {"EndStopsEverything", 16, 1000,
     {Begin(0, 1000), Due(0, 2, Points(0, 2), 1000), End(), Due(100, 5, std::nullopt, std::nullopt),
      Due(5000, 5, std::nullopt, std::nullopt), Cancel(std::nullopt)}},
    {"NothingBeforeBegin", 16, 1000,
     {Due(0, 2, std::nullopt, std::nullopt), Due(5000, 2, std::nullopt, std::nullopt), Cancel(std::nullopt)}},
    // The new stroke's first points owe nothing to the old stroke's frame.
    {"ANewStrokeStartsAfresh", 16, 1000,
     {Begin(0, 1000), Due(0, 3, Points(0, 3), 1000), Begin(5, 1005), Due(5, 1, Points(0, 1), 1005)}},
    {"AStrokeAfterACancelStartsAfresh", 16, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Cancel(Cancelled), Begin(10, 1010),
      Due(10, 2, Points(0, 2), 1010)}},
};

INSTANTIATE_TEST_SUITE_P(Timelines, LiveStrokeSenderTimeline, testing::ValuesIn(Timelines),
                         [](const testing::TestParamInfo<TCase>& Info) { return Info.param.Name; });

TEST(LiveStrokeSender, EachStrokeHasANewNonZeroIdentifierItsUpdatesCarry) {
    TLiveStrokeSender sender;
    const std::vector<TPointF> stroke = StrokePoints(1);
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 5; ++i) {
        sender.Begin(i * 100);
        const std::uint32_t id = sender.Stroke();
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " again";
        const std::optional<TStrokeProgress> update = sender.Due(stroke, i * 100);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->Stroke, id);
        // Ending or cancelling keeps the identifier of the stroke that was on.
        if (i % 2)
            sender.End();
        else
            EXPECT_EQ(sender.Cancel()->Stroke, id);
        EXPECT_EQ(sender.Stroke(), id);
    }
}

// A stroke stops growing on the desktop at the most points one update carries: nothing past them goes,
// and the sender says so when asked when it is next due, so that a caller waiting for it is not woken
// every frame for nothing.
TEST(LiveStrokeSender, PointsStopAtTheMostOneUpdateCarries) {
    constexpr std::uint32_t most = TStrokeProgress::MaxPoints;
    const std::vector<TPointF> stroke = StrokePoints(std::size_t(most) + 10);
    const std::span<const TPointF> all(stroke);
    TLiveStrokeSender sender(16, 1000);
    sender.Begin(0);

    std::optional<TStrokeProgress> update = sender.Due(all.first(most - 2), 0);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->First, 0u);
    EXPECT_EQ(update->Points.size(), std::size_t(most - 2));

    update = sender.Due(all.first(std::size_t(most) + 3), 16);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->First, most - 2);
    ASSERT_EQ(update->Points.size(), 2u);
    EXPECT_EQ(update->Points[1].X, stroke[most - 1].X);
    EXPECT_EQ(update->Points[1].Y, stroke[most - 1].Y);

    EXPECT_EQ(sender.NextDueMs(stroke.size()), 1016);
    EXPECT_FALSE(sender.Due(all, 32));
    EXPECT_FALSE(sender.Due(all, 1015));
    update = sender.Due(all, 1016);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->First, most);
    EXPECT_TRUE(update->Points.empty());
}

} // namespace
