// The scene action stream: exact bytes, decoding rules, round trips and hostile input.
#include "scene/tests/SceneTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace {

// Builds values that a float literal cannot spell, such as a NaN with chosen payload bits.
float FloatBits(std::uint32_t Bits) {
    return std::bit_cast<float>(Bits);
}

// ---------------------------------------------------------------- encoding to exact bytes

struct EncodeCase {
    // Used as the test's name suffix, so it must be unique in the list and hold only letters,
    // digits and underscores.
    std::string Name;
    TSceneAction Action;
    Bytes Expected;
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytes) {
    const EncodeCase& c = GetParam();
    TMemoryStream stream;
    TScene::ActionToStream(c.Action, stream);
    EXPECT_EQ(stream.Bytes(), c.Expected);
    // The position must end up right behind the last byte, since a following action is written
    // from there.
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(c.Expected.size()));
}

// Holds three points but claims one. The encoder must go by PointCount and write 12 + 8 = 20
// bytes, leaving the other two points out.
TSceneAction LongerArrayThanCount() {
    TSceneAction action = MakeAction(saFreehand, 0, {{0.25f, 0.5f}, {1.0f, 0.0f}, {9.0f, 9.0f}});
    action.PointCount = 1;
    return action;
}

// The layout is little-endian: a four-byte action word, the low four bytes of Data, a four-byte
// point count, then eight bytes per point. Two points make 12 + 2 * 8 = 28 bytes, and 0.25f, whose
// bits are 0x3E800000, appears as 00 00 80 3E.
INSTANTIATE_TEST_SUITE_P(
    Golden, EncodeTest,
    testing::Values(
        EncodeCase{"EmptyActionIsTwelveBytes", MakeAction(saUndo), Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"StrokeColour",
                   MakeAction(saStrokeColor, 0xFF0000FF),
                   Bytes{0x03, 0, 0, 0, 0xFF, 0x00, 0x00, 0xFF, 0, 0, 0, 0}},
        EncodeCase{"FreehandTwoPoints",
                   MakeAction(saFreehand, 0, {{0.25f, 0.5f}, {1.0f, 0.0f}}),
                   Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0x00, 0x80, 0x3E,
                         0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00}},
        EncodeCase{"HighHalfOfDataIsNotSent",
                   MakeAction(saPenWidth, 0x1234567800000007ULL),
                   Bytes{0x06, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"OnlyPointCountPointsAreWritten", LongerArrayThanCount(),
                   Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00,
                         0x3F}},
        EncodeCase{"UnknownKindByte", MakeAction(Kind(0xFE), 1), Bytes{0xFE, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------- decoding

struct DecodeCase {
    std::string Name;
    Bytes Input;
    // The return value expected from ActionFromStream. The fields below are checked for incomplete
    // input too, because the record must be well defined even then.
    bool Complete;
    TSceneActionType Action;
    std::uint64_t Data;
    std::vector<TPointF> Points;
    // Where reading must stop: behind the last whole point, or at the end of the input when the
    // header itself is cut short.
    std::int64_t EndPosition;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesFieldsAndStopsWhereItShould) {
    const DecodeCase& c = GetParam();
    TMemoryStream stream(c.Input);
    // The caller's record starts dirty: every field must be overwritten.
    TSceneAction action = MakeAction(saFillColor, 77, std::vector<TPointF>(40, {3.0f, 4.0f}));

    EXPECT_EQ(TScene::ActionFromStream(action, stream), c.Complete);
    EXPECT_EQ(action.Action, c.Action);
    EXPECT_EQ(action.Data, c.Data);
    EXPECT_EQ(action.PointCount, c.Points.size());
    // This has to be an ASSERT: the loop below indexes action.Points by the expected size and
    // would run past the end of a shorter vector.
    ASSERT_EQ(action.Points.size(), c.Points.size()) << "exactly PointCount points, always";
    for (std::size_t i = 0; i < c.Points.size(); ++i)
        EXPECT_TRUE(SamePointBits(action.Points[i], c.Points[i])) << "point " << i;
    EXPECT_EQ(stream.Position(), c.EndPosition);
}

// Data 0xFF203040 has bit 31 set and so widens to 0xFFFFFFFFFF203040. A header cut after six bytes
// keeps what came: FF 00 of the data word gives 0x00FF, with the absent bytes as zero and no
// points. When three points are claimed but 12 bytes follow the header, one whole point is kept
// and the position stays at 12 + 8 = 20, before the half point.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeTest,
    testing::Values(
        DecodeCase{"ActionWordIgnoresBytesOneToThree", Bytes{5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, saUndo,
                   0, {}, 12},
        DecodeCase{"UnknownKindKeptUnchanged", Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, Kind(9), 0, {}, 12},
        DecodeCase{"DataWordIsSignExtended", Bytes{3, 0, 0, 0, 0x40, 0x30, 0x20, 0xFF, 0, 0, 0, 0}, true,
                   saStrokeColor, 0xFFFFFFFFFF203040ULL, {}, 12},
        DecodeCase{"PositiveDataWordStaysSmall", Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, true,
                   saPenWidth, 0x7FFFFFFFULL, {}, 12},
        DecodeCase{"BytesAfterTheActionAreLeftUnread",
                   Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0xAA, 0xBB}, true,
                   saFreehand, 0, {{1.0f, 2.0f}}, 20},
        DecodeCase{"NonFinitePointsAcceptedBitForBit",
                   Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x80, 0xFF},
                   true, saFreehand, 0, {{FloatBits(0x7FC00001), FloatBits(0xFF800000)}}, 20},
        // Hostile and short input: nothing beyond what the bytes hold is allocated or invented.
        DecodeCase{"EmptyStream", Bytes{}, false, saBackColor, 0, {}, 0},
        DecodeCase{"ShortHeader", Bytes{3, 0, 0, 0, 0xFF, 0x00}, false, saStrokeColor, 0x00FF, {}, 6},
        DecodeCase{"CountOfFourBillionWithNoPoints", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
                   false, saFreehand, 0, {}, 12},
        DecodeCase{"CountLargerThanThePointsThatCame",
                   Bytes{1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40},
                   false, saFreehand, 0, {{1.0f, 2.0f}}, 20}),
    [](const auto& Info) { return Info.param.Name; });

// Nine bytes follow the header, enough for one point of eight with one byte left over, so the
// count is cut from 0xFFFFFFFF to 1.
TEST(DecodeTest, LyingCountAllocatesOnlyWhatTheBytesCanHold) {
    TMemoryStream stream(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    TSceneAction action;
    EXPECT_FALSE(TScene::ActionFromStream(action, stream));
    EXPECT_EQ(action.PointCount, 1u);
    // Capacity is checked as well as size, because reserving for the claimed count would ask for
    // about 32 GiB and still leave the right size afterwards.
    EXPECT_LE(action.Points.capacity(), 1u);
}

TEST(DecodeTest, ReadsFromTheCurrentPosition) {
    Bytes bytes{0xEE, 0xEE};
    const Bytes undo = Encode(MakeAction(saUndo));
    bytes.insert(bytes.end(), undo.begin(), undo.end());
    TMemoryStream stream(bytes);
    // Skips the two filler bytes. A decoder that started from the beginning would take 0xEE as the
    // kind and fail the last check.
    stream.SetPosition(2);
    TSceneAction action;
    EXPECT_TRUE(TScene::ActionFromStream(action, stream));
    EXPECT_EQ(action.Action, saUndo);
}

// ---------------------------------------------------------------- round trips

class RoundTripTest : public testing::TestWithParam<TSceneAction> {};

TEST_P(RoundTripTest, SameKindPointsAndLowDataBits) {
    const TSceneAction& original = GetParam();
    TMemoryStream stream;
    TScene::ActionToStream(original, stream);
    // Writing left the position at the end, so without this the decoder would find nothing to
    // read.
    stream.SetPosition(0);
    TSceneAction back;
    ASSERT_TRUE(TScene::ActionFromStream(back, stream));

    EXPECT_EQ(back.Action, original.Action);
    EXPECT_EQ(static_cast<std::uint32_t>(back.Data), static_cast<std::uint32_t>(original.Data));
    // Only the low half of Data is stored, and decoding widens it with its sign. 0x80FF0000
    // therefore comes back with a high half of 0xFFFFFFFF, while 0xDEADBEEF00000003 comes back as
    // plain 3.
    const std::uint64_t high = (original.Data & 0x80000000u) ? 0xFFFFFFFFu : 0u;
    EXPECT_EQ(back.Data >> 32, high) << "the high half comes back as copies of bit 31";
    ASSERT_EQ(back.PointCount, original.PointCount);
    for (std::uint32_t i = 0; i < back.PointCount; ++i)
        EXPECT_TRUE(SamePointBits(back.Points[i], original.Points[i])) << "point " << i;
}

std::vector<TSceneAction> RoundTripCases() {
    std::vector<TSceneAction> cases = {
        MakeAction(saBackColor, 0x00FFFFFF),
        MakeAction(saStrokeColor, 0x80FF0000),
        MakeAction(saFillColor, 0xFF0000FF),
        MakeAction(saPenWidth, 0x7FFFFFFF),
        MakeAction(saPenWidth, 0xDEADBEEF00000003ULL),
        MakeAction(saFreehand, 0,
                   {{FloatBits(0x7FC00000), FloatBits(0xFFC12345)},
                    {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
                    {-0.0f, std::numeric_limits<float>::denorm_min()},
                    {-1e30f, 2.5f}}),
    };
    // These kinds must carry their data and points through unchanged like the known ones. Adding
    // 0x80000000 sets bit 31, so they also exercise the sign extension: kind 7 carries 0x80000007.
    for (int kind : {7, 8, 128, 255})
        cases.push_back(MakeAction(Kind(kind), 0x80000000u + static_cast<unsigned>(kind), {{0.5f, 0.5f}}));
    std::vector<TPointF> many(1000);
    // Every point differs from its neighbours, so a dropped, repeated or swapped point shows up.
    // Point 250, for example, is (0.25, 0.75).
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = {static_cast<float>(i) / 1000.0f, 1.0f - static_cast<float>(i) / 1000.0f};
    cases.push_back(MakeAction(saFreehand, 0, many));
    return cases;
}

// Without a name function the cases are numbered by their place in the list, so inserting one in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Actions, RoundTripTest, testing::ValuesIn(RoundTripCases()));

TEST(RoundTripTest, ConsecutiveActionsDecodeOneAfterAnother) {
    TMemoryStream stream;
    TScene::ActionToStream(MakeAction(saFreehand, 0, {{0.1f, 0.2f}, {0.3f, 0.4f}}), stream);
    TScene::ActionToStream(MakeAction(saUndo), stream);
    stream.SetPosition(0);
    TSceneAction action;
    ASSERT_TRUE(TScene::ActionFromStream(action, stream));
    EXPECT_EQ(action.Action, saFreehand);
    // The same record is used again on purpose: the two points of the freehand action must be gone
    // once the undo has been decoded into it.
    ASSERT_TRUE(TScene::ActionFromStream(action, stream));
    EXPECT_EQ(action.Action, saUndo);
    EXPECT_EQ(action.PointCount, 0u);
    EXPECT_TRUE(action.Points.empty());
    EXPECT_FALSE(TScene::ActionFromStream(action, stream)) << "nothing left";
}

// ---------------------------------------------------------------- kept hostile input

// Every file under testdata/malformed (short, lying and fuzzer-found streams) is read action after
// action to its end: each action holds exactly PointCount points, a complete one encodes back to the
// bytes it was read from (bytes 1 to 3 of the action word aside), and the file ends in an incomplete
// action or exactly at its end.
TEST(MalformedStreamTest, EveryKeptStreamDecodesWithoutInventingPoints) {
    // Counts the files read, so that an empty directory or a changed extension fails the test
    // instead of passing with nothing checked.
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZELVANE_MALFORMED_DIR)) {
        if (entry.path().extension() != ".bin")
            continue;
        ++seen;
        std::ifstream file(entry.path(), std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        TMemoryStream stream(bytes);
        // The loop ends because a complete action takes at least its 12 header bytes. When the
        // file ends exactly behind an action, one more decode finds nothing and returns false.
        for (;;) {
            const std::int64_t start = stream.Position();
            TSceneAction action;
            const bool complete = TScene::ActionFromStream(action, stream);
            ASSERT_EQ(action.Points.size(), action.PointCount) << entry.path();
            if (!complete) {
                EXPECT_LE(stream.Position(), static_cast<std::int64_t>(bytes.size())) << entry.path();
                break;
            }
            Bytes again = Encode(action);
            // Both lines below rely on this size: it shows that the bytes from start onwards are
            // as many as the new encoding holds, so neither the copy nor the comparison reads past
            // the input.
            ASSERT_EQ(static_cast<std::int64_t>(again.size()), stream.Position() - start) << entry.path();
            // Decoding ignores bytes 1 to 3 of the action word and encoding writes them as zero. A
            // source of 05 01 00 00 comes back as 05 00 00 00, so the original three bytes are put
            // in before comparing.
            std::copy(bytes.begin() + start + 1, bytes.begin() + start + 4, again.begin() + 1);
            EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin() + start)) << entry.path();
        }
    }
    EXPECT_GT(seen, 0u);
}

} // namespace
