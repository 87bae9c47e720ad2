// The drawing page's limits on timelines the test writes: the message rate of one socket, wrong access
// codes of one address, and how many page ids keep their last seq.
#include "web/WebLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TRateCase {
    std::string Name;
    std::vector<qint64> Times; // one message at each time
    std::vector<bool> Taken;
};

class RateLimiter : public testing::TestWithParam<TRateCase> {};

TEST_P(RateLimiter, Timeline) {
    const TRateCase& c = GetParam();
    TWebRateLimiter limiter(3, 2, 0); // three at once, then one every 500 ms
    std::vector<bool> taken;
    for (const qint64 time : c.Times)
        taken.push_back(limiter.Take(time));
    EXPECT_EQ(taken, c.Taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateLimiter,
    testing::Values(TRateCase{"burst_then_refused", {0, 0, 0, 0, 0}, {true, true, true, false, false}},
                    TRateCase{"refill_at_the_rate", {0, 0, 0, 499, 500, 500, 1000}, {true, true, true, false, true, false, true}},
                    TRateCase{"refusals_cost_nothing", {0, 0, 0, 0, 0, 0, 500}, {true, true, true, false, false, false, true}},
                    TRateCase{"never_above_the_burst", {0, 100000, 100000, 100000, 100000}, {true, true, true, true, false}},
                    TRateCase{"time_going_back_adds_nothing", {1000, 1000, 1000, 0, 0}, {true, true, true, false, false}}),
    [](const testing::TestParamInfo<TRateCase>& Info) { return Info.param.Name; });

TEST(AttemptLimiter, FiveWrongBlockTheAddressForTheWindow) {
    TWebAttemptLimiter limiter;
    const QString a = QStringLiteral("10.0.0.5");
    const QString b = QStringLiteral("10.0.0.6");
    for (int i = 0; i < TWebAttemptLimiter::MaxWrong - 1; ++i) {
        limiter.Wrong(a, 1000 + i);
        EXPECT_FALSE(limiter.Blocked(a, 1000 + i));
    }
    limiter.Wrong(a, 2000);
    EXPECT_TRUE(limiter.Blocked(a, 2000));
    EXPECT_FALSE(limiter.Blocked(b, 2000)); // per address
    EXPECT_TRUE(limiter.Blocked(a, 1000 + TWebAttemptLimiter::WindowMs - 1));
    EXPECT_FALSE(limiter.Blocked(a, 1000 + TWebAttemptLimiter::WindowMs));
    // A new window starts with the next wrong code.
    limiter.Wrong(a, 1000 + TWebAttemptLimiter::WindowMs);
    EXPECT_FALSE(limiter.Blocked(a, 1000 + TWebAttemptLimiter::WindowMs));
}

TEST(AttemptLimiter, KeepsABoundedNumberOfAddresses) {
    TWebAttemptLimiter limiter;
    for (int i = 0; i < TWebAttemptLimiter::MaxWrong; ++i)
        limiter.Wrong(QStringLiteral("victim"), 0);
    ASSERT_TRUE(limiter.Blocked(QStringLiteral("victim"), 1));
    // Addresses beyond the bound push out the oldest window, which is the blocked one here: an
    // attacker with that many addresses gains nothing a single one could not.
    for (int i = 0; i < TWebAttemptLimiter::MaxAddresses; ++i)
        limiter.Wrong(QString::number(i), 10);
    EXPECT_FALSE(limiter.Blocked(QStringLiteral("victim"), 11));
    EXPECT_FALSE(limiter.Blocked(QStringLiteral("0"), 11));
}

TEST(PageSequences, RemembersTheLastSeqOfTheMostRecentPages) {
    TWebPageSequences sequences(2);
    const QByteArray a(16, 'a'), b(16, 'b'), c(16, 'c');
    EXPECT_EQ(sequences.Last(a), std::nullopt);
    sequences.Applied(a, 5);
    sequences.Applied(b, 9);
    sequences.Applied(a, 6);
    EXPECT_EQ(sequences.Last(a), 6u);
    // b was used least recently: c takes its place.
    sequences.Applied(c, 1);
    EXPECT_EQ(sequences.Size(), 2);
    EXPECT_EQ(sequences.Last(b), std::nullopt);
    EXPECT_EQ(sequences.Last(a), 6u);
    EXPECT_EQ(sequences.Last(c), 1u);
    // Looking a page up counts as using it.
    EXPECT_EQ(sequences.Last(a), 6u);
    sequences.Applied(b, 2);
    EXPECT_EQ(sequences.Last(c), std::nullopt);
    EXPECT_EQ(sequences.Last(a), 6u);
}

} // namespace
