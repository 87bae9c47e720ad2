// The drawing page's limits on timelines the test writes: the message rate of one socket, and which
// page ids keep their last seq.
#include "web/WebLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Qt::StringLiterals;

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

TEST(PageSequences, RemembersTheLastSeqUntilItIsOld) {
    TWebPageSequences sequences(8);
    const QByteArray a(16, 'a'), b(16, 'b');
    ASSERT_TRUE(sequences.Start(a, u"g"_s, 0));
    EXPECT_EQ(sequences.Last(a, 0), std::nullopt);
    sequences.Applied(a, 5, 10);
    sequences.Applied(a, 6, 20);
    EXPECT_EQ(sequences.Last(a, 30), 6u);
    // Looking counts as using: a is kept ForgetMs from its last use, not from its start.
    EXPECT_EQ(sequences.Last(a, TWebPageSequences::ForgetMs), 6u);
    ASSERT_TRUE(sequences.Start(b, u"g"_s, 2 * TWebPageSequences::ForgetMs));
    EXPECT_EQ(sequences.Last(a, 2 * TWebPageSequences::ForgetMs), std::nullopt);
    EXPECT_EQ(sequences.Size(), 1);
}

// Churning page ids from many addresses never pushes out a page that was used within MinKeepMs: the
// newcomers wait instead, and only a page id idle that long gives way.
TEST(PageSequences, ChurnCannotPushOutARecentPage) {
    TWebPageSequences sequences(4);
    const QByteArray page(16, 'p');
    ASSERT_TRUE(sequences.Start(page, u"10.0.0.1"_s, 0));
    sequences.Applied(page, 41, 0);
    int started = 0;
    for (int i = 0; i < 1100; ++i) {
        const QByteArray id = QByteArray::number(i).rightJustified(16, '0');
        started += sequences.Start(id, u"10.1.%1.%2"_s.arg(i / 256).arg(i % 256), 1 + i) ? 1 : 0;
    }
    EXPECT_EQ(started, 3);
    EXPECT_EQ(sequences.Last(page, 2000), 41u);
    // A minute later the page (used at 2000) is still newer than the churners: they give way first.
    const qint64 later = 2000 + TWebPageSequences::MinKeepMs;
    EXPECT_TRUE(sequences.Start(QByteArray(16, 'n'), u"10.2.0.1"_s, later));
    EXPECT_EQ(sequences.Last(page, later), 41u);
}

TEST(PageSequences, NewPageIdsPerAddressGroupPerMinute) {
    TWebPageSequences sequences(1000);
    const auto id = [](int I) { return QByteArray::number(I).rightJustified(16, '0'); };
    for (int i = 0; i < TWebPageSequences::NewPerGroupPerMinute; ++i)
        ASSERT_TRUE(sequences.Start(id(i), u"10.0.0.1"_s, i));
    EXPECT_FALSE(sequences.Start(id(100), u"10.0.0.1"_s, 100));
    // Another address, a page already kept, and the next minute are not held back.
    EXPECT_TRUE(sequences.Start(id(101), u"10.0.0.2"_s, 100));
    EXPECT_TRUE(sequences.Start(id(0), u"10.0.0.1"_s, 200));
    EXPECT_TRUE(sequences.Start(id(100), u"10.0.0.1"_s, 60'000));
}

} // namespace
