// The action script: every form it reads, the errors it reports, and the writer that decode uses.
#include "companion/ActionScript.h"
#include "scene/tests/SceneTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// Tests compare bit patterns because float equality is too loose and too strict at once: -0 equals
// 0, and a NaN does not equal itself.
std::uint32_t Bits(float Value) {
    return std::bit_cast<std::uint32_t>(Value);
}

// Uses EXPECT and not ASSERT because the fatal macros work only in functions that return void.
// With no items it returns a default action, so a failed parse is reported without reading past
// the end of Items.
TSceneAction OnlyAction(const TScript& Script) {
    EXPECT_TRUE(Script.Ok()) << (Script.Errors.empty() ? "" : Script.Errors[0].ToString());
    EXPECT_EQ(Script.Items.size(), 1u);
    return Script.Items.empty() ? TSceneAction{} : Script.Items[0].Action;
}

// A failed ASSERT here leaves only this helper; the calling test goes on to its next statement.
void ExpectSameAction(const TSceneAction& Actual, const TSceneAction& Expected) {
    EXPECT_EQ(Actual.Action, Expected.Action);
    EXPECT_EQ(Actual.Data, Expected.Data);
    ASSERT_EQ(Actual.PointCount, Expected.PointCount);
    // PointCount and the vector's size are separate values that can disagree, so both are checked
    // before the loop indexes Points.
    ASSERT_EQ(Actual.Points.size(), Expected.PointCount);
    for (std::uint32_t i = 0; i < Expected.PointCount; ++i)
        EXPECT_TRUE(SamePointBits(Actual.Points[i], Expected.Points[i])) << "point " << i;
}

} // namespace

TEST(ActionScript, ReadsEveryFormWithCommentsBlanksAndLineNumbers) {
    // Fifteen lines, of which the two comments and the blank one yield no item, which leaves 12.
    // The third line ends in blanks and a carriage return, and the last has no newline, so both
    // endings are covered.
    const std::string text = "# a comment\n"
                             "\n"
                             "  back #80112233  \r\n"
                             "stroke #ff00ff00\n"
                             "\tfill #FF0000FF\n"
                             "   # an indented comment\n"
                             "width 0x10\n"
                             "width 18446744073709551615\n"
                             "line\n"
                             "line 0.25,0.5 1,0 -0.5,1e3\n"
                             "undo\n"
                             "clear\n"
                             "wait 250\n"
                             "raw 255 0xFFFFFFFFFFFFFFFF 0,1\n"
                             "raw 0x09 42";
    const TScript script = ParseActionScript(text, "all.zas");
    ASSERT_TRUE(script.Ok()) << script.Errors[0].ToString();
    ASSERT_EQ(script.Items.size(), 12u);

    // Pairs of source line and action for the first nine items. The pause and the two raw lines
    // follow at indexes 9 to 11 and are checked one by one below.
    const std::vector<std::pair<std::size_t, TSceneAction>> expected = {
        {3, MakeAction(saBackColor, 0x80112233)},
        {4, MakeAction(saStrokeColor, 0xFF00FF00)},
        {5, MakeAction(saFillColor, 0xFF0000FF)},
        {7, MakeAction(saPenWidth, 16)},
        {8, MakeAction(saPenWidth, 0xFFFFFFFFFFFFFFFFull)},
        {9, MakeAction(saFreehand)},
        {10, MakeAction(saFreehand, 0, {{0.25f, 0.5f}, {1.0f, 0.0f}, {-0.5f, 1000.0f}})},
        {11, MakeAction(saUndo)},
        {12, MakeAction(saClear)},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Failures inside ExpectSameAction are reported at the helper's own lines, so the trace is
        // what tells which item was wrong.
        SCOPED_TRACE(i);
        EXPECT_EQ(script.Items[i].Kind, TScriptItemKind::Action);
        EXPECT_EQ(script.Items[i].Line, expected[i].first);
        ExpectSameAction(script.Items[i].Action, expected[i].second);
    }
    // A pause takes its place in the same list as the actions, which keeps its position between
    // them.
    EXPECT_EQ(script.Items[9].Kind, TScriptItemKind::Pause);
    EXPECT_EQ(script.Items[9].PauseMs, 250u);
    EXPECT_EQ(script.Items[9].Line, 13u);
    // The two raw lines swap notations: the first has a decimal kind and hex data, the second a
    // hex kind, decimal data and no points.
    ExpectSameAction(script.Items[10].Action, MakeAction(Kind(255), 0xFFFFFFFFFFFFFFFFull, {{0.0f, 1.0f}}));
    ExpectSameAction(script.Items[11].Action, MakeAction(Kind(9), 42));
}

// ---------------------------------------------------------------- coordinates

struct CoordinateCase {
    // Becomes part of the test's name, so it has to be unique in the suite and made of letters,
    // digits and underscores.
    std::string Name;
    // The X coordinate only; the test adds ',0' to make a whole point of it.
    std::string Text;
    std::uint32_t Bits;
};

class ScriptCoordinates : public testing::TestWithParam<CoordinateCase> {};

// Checks the reader first, then sends the action through the writer and reads that line again. The
// second half compares bits and not text, since the writer may spell a number differently: '+2'
// has to come back as 0x40000000, however it is written.
TEST_P(ScriptCoordinates, ReadBitForBitAndWrittenBackTheSame) {
    const TSceneAction action = OnlyAction(ParseActionScript("line " + GetParam().Text + ",0", "c.zas"));
    ASSERT_EQ(action.PointCount, 1u);
    EXPECT_EQ(Bits(action.Points[0].X), GetParam().Bits);
    const TSceneAction again = OnlyAction(ParseActionScript(ActionToScriptLine(action), "c.zas"));
    ASSERT_EQ(again.PointCount, 1u);
    EXPECT_EQ(Bits(again.Points[0].X), GetParam().Bits);
}

// The number in nan(...) fills all 23 mantissa bits, including the quiet bit 0x400000. So nan(0x1)
// is 0x7F800000 plus 1, a signalling NaN, and -NaN(0x400123) is 0xFF800000 plus 0x400123, which
// makes 0xFFC00123.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptCoordinates,
    testing::Values(CoordinateCase{"Half", "0.5", 0x3F000000}, CoordinateCase{"PlusSign", "+2", 0x40000000},
                    CoordinateCase{"NegativeZero", "-0", 0x80000000},
                    CoordinateCase{"Exponent", "1e-3", Bits(1e-3f)},
                    CoordinateCase{"NearestFloat", "0.1", Bits(0.1f)},
                    CoordinateCase{"Smallest", "1e-45", 0x00000001},
                    CoordinateCase{"Largest", "3.4028235e38", 0x7F7FFFFF},
                    CoordinateCase{"Inf", "inf", 0x7F800000}, CoordinateCase{"MinusInf", "-inf", 0xFF800000},
                    CoordinateCase{"Infinity", "Infinity", 0x7F800000},
                    CoordinateCase{"Nan", "nan", 0x7FC00000}, CoordinateCase{"MinusNan", "-nan", 0xFFC00000},
                    CoordinateCase{"NanPayload", "nan(0x1)", 0x7F800001},
                    CoordinateCase{"NegativeQuietNanPayload", "-NaN(0x400123)", 0xFFC00123}),
    [](const testing::TestParamInfo<CoordinateCase>& Info) { return Info.param.Name; });

// ---------------------------------------------------------------- errors

struct ErrorCase {
    std::string Name;
    // The faulty line without its newline; the test places it third in a script.
    std::string Line;
    // What follows the 'bad.zas:3: ' prefix, compared in full, so a change of wording in the
    // parser has to be made here too.
    std::string Message;
};

class ScriptErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ScriptErrors, NameTheFileTheLineAndWhatWasExpected) {
    // The blank second line shows that skipped lines count towards the reported number, and the
    // good lines on either side show that one bad line gives exactly one error.
    const TScript script = ParseActionScript("line 0,0 1,1\n\n" + GetParam().Line + "\nundo\n", "bad.zas");
    ASSERT_EQ(script.Errors.size(), 1u);
    EXPECT_EQ(script.Errors[0].ToString(), "bad.zas:3: " + GetParam().Message);
    EXPECT_FALSE(script.Ok());
}

// The three texts stop at different places. This one ends before the quoted token, the colour text
// before the command word, and the width text is complete, so that 'width' alone matches it as it
// stands and other cases add ', found ...'.
const std::string PointExpected = "expected a point X,Y (decimal floats; nan, inf and -inf allowed), found ";
const std::string ColourExpected = "expected a colour #AARRGGBB (8 hex digits) after ";
const std::string WidthExpected = "expected a pen width, an unsigned 64-bit integer (decimal or 0x hex), after 'width'";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptErrors,
    testing::Values(
        ErrorCase{"UnknownWord", "draw 0,0", "expected back, stroke, fill, width, line, undo, clear, raw or wait, found 'draw'"},
        ErrorCase{"WordsAreLowerCase", "UNDO", "expected back, stroke, fill, width, line, undo, clear, raw or wait, found 'UNDO'"},
        ErrorCase{"ColourMissing", "back", ColourExpected + "'back'"},
        ErrorCase{"ColourWithoutAlpha", "stroke #FF0000", ColourExpected + "'stroke', found '#FF0000'"},
        ErrorCase{"ColourNotHex", "fill #GG000000", ColourExpected + "'fill', found '#GG000000'"},
        ErrorCase{"ColourWithoutHash", "back FF000000", ColourExpected + "'back', found 'FF000000'"},
        ErrorCase{"ColourThenMore", "back #FF000000 #FF000000", "unexpected '#FF000000' after 'back': expected the end of the line"},
        ErrorCase{"WidthMissing", "width", WidthExpected},
        ErrorCase{"WidthNegative", "width -1", WidthExpected + ", found '-1'"},
        ErrorCase{"WidthFraction", "width 1.5", WidthExpected + ", found '1.5'"},
        ErrorCase{"WidthTooLarge", "width 18446744073709551616", WidthExpected + ", found '18446744073709551616'"},
        ErrorCase{"WidthEmptyHex", "width 0x", WidthExpected + ", found '0x'"},
        ErrorCase{"PointWithoutComma", "line 0.5", PointExpected + "'0.5'"},
        ErrorCase{"PointWithSpace", "line 0.5, 0.5", PointExpected + "'0.5,'"},
        ErrorCase{"PointThreeCoordinates", "line 1,2,3", PointExpected + "'1,2,3'"},
        ErrorCase{"PointOutOfFloatRange", "line 1e39,0", PointExpected + "'1e39,0'"},
        ErrorCase{"PointHexFloat", "line 0x1p3,0", PointExpected + "'0x1p3,0'"},
        ErrorCase{"PointDoubleSign", "line --1,0", PointExpected + "'--1,0'"},
        ErrorCase{"NanZeroPayload", "line nan(0),0", PointExpected + "'nan(0),0'"},
        ErrorCase{"BadPointAfterGoodOnes", "line 0,0 1,1 x,y", PointExpected + "'x,y'"},
        ErrorCase{"UndoWithArgument", "undo 2", "unexpected '2' after 'undo': expected the end of the line"},
        ErrorCase{"ClearWithArgument", "clear all", "unexpected 'all' after 'clear': expected the end of the line"},
        ErrorCase{"RawMissingKind", "raw", "expected a kind byte 0-255 (decimal or 0x hex) after 'raw'"},
        ErrorCase{"RawKindTooLarge", "raw 256 0", "expected a kind byte 0-255 (decimal or 0x hex) after 'raw', found '256'"},
        ErrorCase{"RawMissingData", "raw 9", "expected 64-bit data (decimal or 0x hex) after the kind"},
        ErrorCase{"RawBadData", "raw 9 zero", "expected 64-bit data (decimal or 0x hex) after the kind, found 'zero'"},
        ErrorCase{"RawBadPoint", "raw 1 0 0,0 1", PointExpected + "'1'"},
        ErrorCase{"WaitMissing", "wait", "expected a pause in milliseconds, 0 to 4294967295, after 'wait'"},
        ErrorCase{"WaitTooLong", "wait 4294967296",
                  "expected a pause in milliseconds, 0 to 4294967295, after 'wait', found '4294967296'"},
        ErrorCase{"TrailingComment", "undo # oops", "unexpected '#' after 'undo': expected the end of the line"}),
    [](const testing::TestParamInfo<ErrorCase>& Info) { return Info.param.Name; });

TEST(ActionScript, ReportsEveryBadLine) {
    const TScript script = ParseActionScript("undo\nbogus\nline 0,0\nwidth x\n", "two.zas");
    ASSERT_EQ(script.Errors.size(), 2u);
    EXPECT_EQ(script.Errors[0].Line, 2u);
    EXPECT_EQ(script.Errors[1].Line, 4u);
    EXPECT_EQ(script.Errors[1].File, "two.zas");
}

TEST(ActionScript, EveryMalformedExampleIsRefused) {
    // Counts the scripts tried, because a directory without any .zas file would otherwise let the
    // test pass with nothing checked.
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZELVANE_MALFORMED_DIR)) {
        if (entry.path().extension() != ".zas")
            continue;
        // Binary mode hands the parser the file's bytes unchanged, line endings included.
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_FALSE(ParseActionScript(text.str(), entry.path().string()).Ok()) << entry.path();
        ++seen;
    }
    EXPECT_GT(seen, 0u);
}

// ---------------------------------------------------------------- writer

struct WriteCase {
    std::string Name;
    TSceneAction Action;
    // Serves twice: as the exact text the writer must produce and as the input that is parsed
    // back.
    std::string Line;
};

class ScriptWriter : public testing::TestWithParam<WriteCase> {};

// Parsing the written line and encoding it gives the bytes the action itself encodes to.
TEST_P(ScriptWriter, WritesTheLineThatEncodesToTheSameBytes) {
    const WriteCase& c = GetParam();
    EXPECT_EQ(ActionToScriptLine(c.Action), c.Line);
    const TSceneAction parsed = OnlyAction(ParseActionScript(c.Line, "w.zas"));
    // Encoded bytes are compared, not fields, because the fields may differ: 0xFFFFFFFFFF00AA00 is
    // written as #FF00AA00, which reads back without the high 32 bits.
    EXPECT_EQ(Encode(parsed), Encode(c.Action));
}

// Sign bit set, exponent all ones and mantissa 5, hence '-nan(0x5)' in the NonFinite case.
const float NaNPayload = std::bit_cast<float>(0xFF800005u);

// A short word is expected only where it loses nothing; otherwise the line is raw. A colour may
// have its high 32 bits all zero or, as when a negative 32-bit value is widened, all ones, but
// 0x1FF000000 has neither and goes raw. Widths keep all 64 bits, so 0xFFFFFFFF80000000 is written
// out as 2^64 minus 2^31.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptWriter,
    testing::Values(
        WriteCase{"Back", MakeAction(saBackColor, 0x80112233), "back #80112233"},
        WriteCase{"BackAsDecoded", MakeAction(saBackColor, 0xFFFFFFFFFF00AA00ull), "back #FF00AA00"},
        WriteCase{"Stroke", MakeAction(saStrokeColor, 0x0000000F), "stroke #0000000F"},
        WriteCase{"Fill", MakeAction(saFillColor, 0xFFABCDEF), "fill #FFABCDEF"},
        WriteCase{"ColourWithOtherHighBitsIsRaw", MakeAction(saFillColor, 0x00000001FF000000ull),
                  "raw 2 0x1FF000000"},
        WriteCase{"ColourWithPointsIsRaw", MakeAction(saBackColor, 0xFF000000, {{0.5f, 0.5f}}),
                  "raw 0 0xFF000000 0.5,0.5"},
        WriteCase{"Width", MakeAction(saPenWidth, 12), "width 12"},
        WriteCase{"WidthAsDecoded", MakeAction(saPenWidth, 0xFFFFFFFF80000000ull), "width 18446744071562067968"},
        WriteCase{"EmptyLine", MakeAction(saFreehand), "line"},
        WriteCase{"Line", MakeAction(saFreehand, 0, {{0.1f, 0.25f}, {1.0f, -0.0f}, {1e-45f, 3e38f}}),
                  "line 0.1,0.25 1,-0 1e-45,3e+38"},
        WriteCase{"NonFinite",
                  MakeAction(saFreehand, 0, {{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
                                             {std::numeric_limits<float>::quiet_NaN(), NaNPayload}}),
                  "line inf,-inf nan,-nan(0x5)"},
        WriteCase{"LineWithDataIsRaw", MakeAction(saFreehand, 7, {{0.0f, 0.0f}}), "raw 1 0x7 0,0"},
        WriteCase{"Undo", MakeAction(saUndo), "undo"},
        WriteCase{"Clear", MakeAction(saClear), "clear"},
        WriteCase{"UndoWithDataIsRaw", MakeAction(saUndo, 1), "raw 5 0x1"},
        WriteCase{"UnknownKind", MakeAction(Kind(200), 0xDEADBEEF, {{1.0f, 2.0f}}), "raw 200 0xDEADBEEF 1,2"}),
    [](const testing::TestParamInfo<WriteCase>& Info) { return Info.param.Name; });

TEST(ActionScript, WritesOnlyTheCountedPoints) {
    TSceneAction action = MakeAction(saFreehand, 0, {{0.5f, 0.5f}, {1.0f, 1.0f}});
    // Leaves two points in the vector but counts one, so the writer has to go by PointCount and
    // drop the second.
    action.PointCount = 1;
    EXPECT_EQ(ActionToScriptLine(action), "line 0.5,0.5");
    EXPECT_EQ(PauseToScriptLine(40), "wait 40");
}
