// What another machine says of itself, shown to a person: nothing in it may steer a terminal or hide
// itself, and however long it is, it takes a line at most.
#include "tethering/TetheringSafeText.h"

#include <gtest/gtest.h>

namespace {

struct SafeCase {
    std::string Name;
    QString Remote;
    QString Shown;
};

class SafeRemoteTextTest : public testing::TestWithParam<SafeCase> {};

const QString Bad = QString(QChar(QChar::ReplacementCharacter));
const QString Ellipsis = QString(QChar(0x2026));

} // namespace

TEST_P(SafeRemoteTextTest, ShowsOnlyWhatIsSafe) {
    EXPECT_EQ(SafeRemoteText(GetParam().Remote), GetParam().Shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeRemoteTextTest,
    testing::Values(
        SafeCase{"PlainName", QStringLiteral("Meeting room"), QStringLiteral("Meeting room")},
        SafeCase{"Accents", QStringLiteral("Salle de réunion"), QStringLiteral("Salle de réunion")},
        SafeCase{"Empty", QString(), QString()},
        // A terminal title change and a screen clear become plain text.
        SafeCase{"EscapeSequences", QStringLiteral("\x1b]0;pwned\x07" "Evil\x1b[2J"),
                 Bad + QStringLiteral("]0;pwned") + Bad + QStringLiteral("Evil") + Bad + QStringLiteral("[2J")},
        SafeCase{"C1Control", QStringLiteral("a") + QChar(0x9B) + QStringLiteral("31m"), QStringLiteral("a") + Bad +
                                                                                         QStringLiteral("31m")},
        SafeCase{"LineBreaksAndTabs", QStringLiteral("one\ntwo\r\tthree"),
                 QStringLiteral("one") + Bad + QStringLiteral("two") + Bad + Bad + QStringLiteral("three")},
        SafeCase{"Delete", QStringLiteral("a\x7f"), QStringLiteral("a") + Bad},
        // Text that reads backwards from here, or an isolate: the name would not be what it looks.
        SafeCase{"BidiOverride", QChar(0x202E) + QStringLiteral("txt.exe"), Bad + QStringLiteral("txt.exe")},
        SafeCase{"BidiIsolate", QStringLiteral("a") + QChar(0x2067) + QStringLiteral("b"),
                 QStringLiteral("a") + Bad + QStringLiteral("b")},
        SafeCase{"LoneSurrogate", QStringLiteral("a") + QChar(0xD83D), QStringLiteral("a") + Bad},
        // A character outside the basic plane is one character, kept.
        SafeCase{"Emoji", QString::fromUtf8("desk \xF0\x9F\x96\xBC"), QString::fromUtf8("desk \xF0\x9F\x96\xBC")},
        SafeCase{"ExactlyTheLimit", QString(64, QLatin1Char('a')), QString(64, QLatin1Char('a'))},
        SafeCase{"OneTooMany", QString(65, QLatin1Char('a')), QString(64, QLatin1Char('a')) + Ellipsis},
        SafeCase{"EightMegabytes", QString(8 * 1024 * 1024, QLatin1Char('x')), QString(64, QLatin1Char('x')) + Ellipsis},
        SafeCase{"EmojiAtTheLimit", QString(63, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x96\xBC\xF0\x9F\x96\xBC"),
                 QString(63, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x96\xBC") + Ellipsis}),
    [](const testing::TestParamInfo<SafeCase>& Info) { return Info.param.Name; });
