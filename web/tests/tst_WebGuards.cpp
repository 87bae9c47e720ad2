// How often a stranger's refusals reach the log.
#include "web/WebGuards.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// One line per group per interval, and the next line says how many were held back.
TEST(WebLogThrottle, OneLinePerGroupPerIntervalWithACount) {
    TWebLogThrottle log;
    int held = -1;
    EXPECT_TRUE(log.Take(u"10.0.0.1"_s, 0, held));
    EXPECT_EQ(held, 0);
    for (int i = 0; i < 500; ++i)
        EXPECT_FALSE(log.Take(u"10.0.0.1"_s, 10 + i, held));
    // Another address is not held back by the first one's flood.
    EXPECT_TRUE(log.Take(u"10.0.0.2"_s, 20, held));
    EXPECT_TRUE(log.Take(u"10.0.0.1"_s, TWebLogThrottle::IntervalMs, held));
    EXPECT_EQ(held, 500);
    EXPECT_FALSE(log.Take(u"10.0.0.1"_s, TWebLogThrottle::IntervalMs + 1, held));
}

// Past MaxGroups new addresses share one line per interval, however many there are.
TEST(WebLogThrottle, ManyAddressesShareOneLine) {
    TWebLogThrottle log;
    int held = 0;
    int lines = 0;
    for (int i = 0; i < 3 * TWebLogThrottle::MaxGroups; ++i)
        lines += log.Take(u"10.1.%1.%2"_s.arg(i / 256).arg(i % 256), i / 100, held) ? 1 : 0;
    EXPECT_EQ(lines, TWebLogThrottle::MaxGroups + 1);
    // Once their interval passed, the groups that held nothing back make room again.
    EXPECT_TRUE(log.Take(u"10.9.9.9"_s, 10 * TWebLogThrottle::IntervalMs, held));
    EXPECT_TRUE(log.Take(u"10.9.9.8"_s, 10 * TWebLogThrottle::IntervalMs, held));
}

} // namespace
