// The pacing of a stroke in progress, on a clock the test moves: timelines of Begin, Due, Acknowledged,
// Cancel and End with what each gives and when the sender says it is next due; and a pen reporting 240
// times a second against desktops that answer at different speeds.
#include "link/LiveStrokeSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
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

enum TStepKind { skBegin, skDue, skAck, skConnectionChanged, skCancel, skEnd };

struct TStep {
    TStepKind Kind = skDue;
    // The clock for Begin, Due and Cancel; the others leave it where it was.
    std::int64_t AtMs = 0;
    // The points the stroke holds from a Due on, for it and for NextDueMs after the steps that follow.
    std::size_t PointCount = 0;
    // What Due or Cancel gives.
    std::optional<TExpected> Gives;
    // NextDueMs after the step.
    std::optional<std::int64_t> NextDue;
};

TStep Begin(std::int64_t AtMs, std::optional<std::int64_t> NextDue) {
    return {skBegin, AtMs, 0, std::nullopt, NextDue};
}
TStep Due(std::int64_t AtMs, std::size_t PointCount, std::optional<TExpected> Gives,
          std::optional<std::int64_t> NextDue) {
    return {skDue, AtMs, PointCount, Gives, NextDue};
}
// The desktop answers the oldest update in flight.
TStep Ack(std::optional<std::int64_t> NextDue) {
    return {skAck, 0, 0, std::nullopt, NextDue};
}
TStep ConnectionChanged(std::optional<std::int64_t> NextDue) {
    return {skConnectionChanged, 0, 0, std::nullopt, NextDue};
}
TStep Cancel(std::int64_t AtMs, std::optional<TExpected> Gives) {
    return {skCancel, AtMs, 0, Gives, std::nullopt};
}
TStep End() {
    return {skEnd, 0, 0, std::nullopt, std::nullopt};
}

struct TCase {
    std::string Name;
    std::int64_t MinIntervalMs = 8;
    std::int64_t KeepAliveMs = 1000;
    std::int64_t AckTimeoutMs = 1000;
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
    TLiveStrokeSender sender(c.MinIntervalMs, c.KeepAliveMs, c.AckTimeoutMs);
    std::size_t pointCount = 0;
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const TStep& step = c.Steps[i];
        switch (step.Kind) {
        case skBegin:
            sender.Begin(step.AtMs);
            pointCount = 0;
            EXPECT_TRUE(sender.Active());
            break;
        case skDue: {
            pointCount = step.PointCount;
            const std::vector<TPointF> stroke = StrokePoints(pointCount);
            ExpectGives(sender.Due(stroke, step.AtMs), step.Gives, sender, stroke);
            break;
        }
        case skAck:
            sender.Acknowledged();
            break;
        case skConnectionChanged:
            sender.ConnectionChanged();
            break;
        case skCancel:
            ExpectGives(sender.Cancel(step.AtMs), step.Gives, sender, {});
            EXPECT_FALSE(sender.Active());
            break;
        case skEnd:
            sender.End();
            EXPECT_FALSE(sender.Active());
            break;
        }
        EXPECT_EQ(sender.NextDueMs(pointCount), step.NextDue);
    }
}

// Updates at least 8 ms apart, a keep-alive every second and an update taken as lost after a second
// without its acknowledgement, unless a row says otherwise.
const TCase Timelines[] = {
    {"FirstPointsGoAtOnce", 8, 1000, 1000, {Begin(100, 1100), Due(100, 2, Points(0, 2), 1100)}},
    {"FirstPointGoesAtOnceHoweverLongAfterBegin", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 0, std::nullopt, 1000), Due(500, 1, Points(0, 1), 1500)}},
    // Due only when no acknowledgement comes first: the ack is what sends the gathered points.
    {"PointsWhileAnUpdateIsInFlightGoTogetherOnItsAck", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Due(5, 3, std::nullopt, 1000), Due(40, 4, std::nullopt, 1000),
      Ack(8), Due(40, 4, Points(1, 3), 1040), Due(45, 6, std::nullopt, 1040), Ack(48), Due(48, 6, Points(4, 2), 1048)}},
    {"APointAfterAQuietMomentGoesAtOnce", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 2, Points(0, 2), 1000), Ack(1000), Due(300, 3, Points(2, 1), 1300)}},
    // Acknowledged at once, updates still keep the interval: a ceiling on the rate.
    {"AnAckWithinTheIntervalLeavesTheNextToIt", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Ack(1000), Due(4, 2, std::nullopt, 8),
      Due(7, 3, std::nullopt, 8), Due(8, 3, Points(1, 2), 1008)}},
    {"IntervalIsTheConstructors", 16, 1000, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Ack(1000), Due(15, 2, std::nullopt, 16),
      Due(16, 2, Points(1, 1), 1016)}},
    {"KeepAliveAfterStillnessAndNotBefore", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 2, Points(0, 2), 1000), Ack(1000), Due(999, 2, std::nullopt, 1000),
      Due(1000, 2, KeepAlive(2), 2000), Ack(2000), Due(1999, 2, std::nullopt, 2000), Due(2000, 2, KeepAlive(2), 3000)}},
    {"KeepAliveIntervalIsTheConstructors", 8, 250, 1000,
     {Begin(0, 250), Due(0, 1, Points(0, 1), 1000), Ack(250), Due(249, 1, std::nullopt, 250),
      Due(250, 1, KeepAlive(1), 1250)}},
    // A keep-alive is an update like any other: a point right after it waits for its ack and the interval.
    {"PointsRightAfterAKeepAliveWaitForTheInterval", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 2, Points(0, 2), 1000), Ack(1000), Due(1000, 2, KeepAlive(2), 2000),
      Due(1003, 3, std::nullopt, 2000), Ack(1008), Due(1005, 3, std::nullopt, 1008), Due(1008, 3, Points(2, 1), 2008)}},
    {"KeepAliveBeforeAnyPoint", 8, 1000, 1000,
     {Begin(0, 1000), Due(999, 0, std::nullopt, 1000), Due(1000, 0, KeepAlive(0), 2000), Cancel(1000, Cancelled)}},
    // The acknowledgement went with its connection: the stroke goes on after AckTimeoutMs, or at once
    // when the caller knows the connection changed.
    {"AnUnansweredUpdateIsGivenUpOnAfterTheAckTimeout", 8, 1000, 300,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Due(100, 3, std::nullopt, 300), Due(299, 3, std::nullopt, 300),
      Due(300, 3, Points(1, 2), 1300), Due(310, 4, std::nullopt, 600), Due(600, 5, Points(3, 2), 1600)}},
    {"AnUnansweredKeepAliveIsGivenUpOnToo", 8, 250, 300,
     {Begin(0, 250), Due(0, 1, Points(0, 1), 300), Due(299, 1, std::nullopt, 300), Due(300, 1, KeepAlive(1), 600),
      Due(599, 1, std::nullopt, 600), Due(600, 1, KeepAlive(1), 900)}},
    {"ANewConnectionFreesTheStroke", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Due(5, 3, std::nullopt, 1000), ConnectionChanged(8),
      Due(8, 3, Points(1, 2), 1008)}},
    // The lost update's answer comes after all: it answers the one in flight now, which is taken as
    // answered; a second answer finds nothing to answer.
    {"ALateAnswerFreesTheNextUpdateOnce", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), ConnectionChanged(1000), Due(10, 2, Points(1, 1), 1010),
      Ack(1010), Ack(1010), Due(20, 3, Points(2, 1), 1020), Due(30, 4, std::nullopt, 1020)}},
    {"CancelBeforeAnythingWasSentGivesNothing", 8, 1000, 1000,
     {Begin(0, 1000), Due(10, 0, std::nullopt, 1000), Cancel(10, std::nullopt), Due(20, 3, std::nullopt, std::nullopt),
      Due(5000, 3, std::nullopt, std::nullopt)}},
    // A cancel ends the stroke at once, update in flight or not.
    {"CancelAfterPointsSaysSoOnceAndAtOnce", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Cancel(1, Cancelled), Due(2000, 1, std::nullopt, std::nullopt),
      Cancel(2000, std::nullopt)}},
    // The cancel is in flight like an update: the next stroke's first points wait for both answers.
    {"AStrokeAfterACancelWaitsForItsAnswer", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 1, Points(0, 1), 1000), Cancel(2, Cancelled), Begin(10, 1010),
      Due(10, 2, std::nullopt, 1002), Ack(1002), Due(11, 2, std::nullopt, 1002), Ack(10),
      Due(12, 2, Points(0, 2), 1012)}},
    {"EndStopsEverything", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 2, Points(0, 2), 1000), End(), Due(100, 5, std::nullopt, std::nullopt),
      Due(5000, 5, std::nullopt, std::nullopt), Cancel(5000, std::nullopt)}},
    {"NothingBeforeBegin", 8, 1000, 1000,
     {Due(0, 2, std::nullopt, std::nullopt), Due(5000, 2, std::nullopt, std::nullopt), Cancel(5000, std::nullopt)}},
    // The new stroke's first points owe nothing to the old stroke's interval...
    {"ANewStrokeStartsAfresh", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 3, Points(0, 3), 1000), Ack(1000), Begin(5, 1005), Due(5, 1, Points(0, 1), 1005)}},
    // ...but the old stroke's last update in flight holds them like any other.
    {"ANewStrokeWaitsForTheOldOnesUpdateInFlight", 8, 1000, 1000,
     {Begin(0, 1000), Due(0, 3, Points(0, 3), 1000), End(), Begin(5, 1005), Due(5, 1, std::nullopt, 1000), Ack(5),
      Due(6, 1, Points(0, 1), 1006)}},
};

INSTANTIATE_TEST_SUITE_P(Timelines, LiveStrokeSenderTimeline, testing::ValuesIn(Timelines),
                         [](const testing::TestParamInfo<TCase>& Info) { return Info.param.Name; });

// A pen reporting 240 times a second for two seconds, and a desktop that answers each update AckMs after
// it went. The caller calls Due as the form does: on every pointer event, on every acknowledgement and
// when NextDueMs comes.
struct TPaceCase {
    std::string Name;
    std::int64_t AckMs = 0;
    // The most updates in any second.
    int MostPerSecond = 0;
};

std::ostream& operator<<(std::ostream& Out, const TPaceCase& Case) {
    return Out << Case.Name;
}

class LiveStrokeSenderPace : public testing::TestWithParam<TPaceCase> {};

TEST_P(LiveStrokeSenderPace, OneInFlightAtMostAndNoneHeldWithoutCause) {
    const TPaceCase& c = GetParam();
    constexpr std::int64_t minIntervalMs = TLiveStrokeSender::DefaultMinIntervalMs;
    constexpr std::int64_t durationMs = 2000;
    TLiveStrokeSender sender(minIntervalMs);
    const std::vector<TPointF> pen = StrokePoints(480);
    std::size_t drawn = 0;
    std::uint32_t sent = 0;
    std::vector<std::int64_t> sends;
    std::deque<std::int64_t> acksDue;
    std::optional<std::int64_t> timer;

    sender.Begin(0);
    for (std::int64_t now = 0; now <= durationMs + 100; ++now) {
        SCOPED_TRACE("at " + std::to_string(now) + " ms");
        bool woken = timer && now >= *timer;
        // Pointer events at 240 Hz, on whole milliseconds.
        while (drawn < pen.size() && std::int64_t(drawn) * 1000 / 240 <= now) {
            ++drawn;
            woken = true;
        }
        if (!acksDue.empty() && acksDue.front() <= now) {
            acksDue.pop_front();
            sender.Acknowledged();
            woken = true;
        }
        if (woken) {
            if (std::optional<TStrokeProgress> update = sender.Due(std::span(pen).first(drawn), now)) {
                EXPECT_TRUE(acksDue.empty()) << "a second update in flight";
                if (!sends.empty()) {
                    EXPECT_GE(now - sends.back(), minIntervalMs);
                }
                EXPECT_EQ(update->First, sent);
                sent += std::uint32_t(update->Points.size());
                sends.push_back(now);
                acksDue.push_back(now + c.AckMs);
                if (c.AckMs == 0) {
                    acksDue.pop_front();
                    sender.Acknowledged();
                }
            }
            timer = sender.NextDueMs(drawn);
        }
        // Points wait only for an answer or for the interval: never because nobody called.
        const bool free = acksDue.empty() && (sends.empty() || now - sends.back() >= minIntervalMs);
        EXPECT_FALSE(free && sent < drawn) << sent << " of " << drawn << " points sent";
    }
    EXPECT_EQ(sent, pen.size());
    int most = 0;
    for (std::size_t i = 0; i < sends.size(); ++i) {
        const auto end = std::lower_bound(sends.begin() + std::ptrdiff_t(i), sends.end(), sends[i] + 1000);
        most = std::max(most, int(end - sends.begin() - std::ptrdiff_t(i)));
    }
    EXPECT_LE(most, c.MostPerSecond);
}

const TPaceCase Paces[] = {
    // Answered at once: the interval alone bounds the rate, half the page's 500 a second.
    {"AnsweredAtOnce", 0, 250},
    {"AnsweredWithinTheInterval", 3, 250},
    // A slow desktop: one update per answer, each carrying the points gathered meanwhile.
    {"AnsweredAfter20Ms", 20, 50},
    {"AnsweredAfter50Ms", 50, 20},
};

INSTANTIATE_TEST_SUITE_P(Paces, LiveStrokeSenderPace, testing::ValuesIn(Paces),
                         [](const testing::TestParamInfo<TPaceCase>& Info) { return Info.param.Name; });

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
        sender.Acknowledged();
        // Ending or cancelling keeps the identifier of the stroke that was on.
        if (i % 2) {
            sender.End();
        } else {
            EXPECT_EQ(sender.Cancel(i * 100)->Stroke, id);
            sender.Acknowledged();
        }
        EXPECT_EQ(sender.Stroke(), id);
    }
}

// A stroke stops growing on the desktop at the most points one update carries: nothing past them goes,
// and the sender says so when asked when it is next due, so that a caller waiting for it is not woken
// every interval for nothing.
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
    sender.Acknowledged();

    update = sender.Due(all.first(std::size_t(most) + 3), 16);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->First, most - 2);
    ASSERT_EQ(update->Points.size(), 2u);
    EXPECT_EQ(update->Points[1].X, stroke[most - 1].X);
    EXPECT_EQ(update->Points[1].Y, stroke[most - 1].Y);
    sender.Acknowledged();

    EXPECT_EQ(sender.NextDueMs(stroke.size()), 1016);
    EXPECT_FALSE(sender.Due(all, 32));
    EXPECT_FALSE(sender.Due(all, 1015));
    update = sender.Due(all, 1016);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->First, most);
    EXPECT_TRUE(update->Points.empty());
}

} // namespace
