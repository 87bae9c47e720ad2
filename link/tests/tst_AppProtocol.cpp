// The app protocol's payloads and HOST[:PORT]: the exact bytes of a stroke progress update, what its
// decoder refuses, what a received resource means for each hint, and the host forms a user may type.
#include "link/AppProtocol.h"
#include "link/HostPort.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The array copies the bytes, so it stays valid after a temporary Data, such as the result of
// Concat, is gone. An empty vector gives an empty array, whatever its data pointer is.
QByteArray ToByteArray(const Bytes& Data) {
    return QByteArray(reinterpret_cast<const char*>(Data.data()), static_cast<qsizetype>(Data.size()));
}

// A is taken by value and grown in place, so calls nest on temporaries and B stays as it was.
// Concat(Header(7, spPoints, 0, 1), Filler(4)) is 16 + 4 = 20 bytes.
Bytes Concat(Bytes A, const Bytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// A stroke progress header, for the rows whose point bytes do not matter.
Bytes Header(std::uint32_t Stroke, std::uint32_t Op, std::uint32_t First, std::uint32_t Count) {
    Bytes out;
    // The order of this list is the order on the wire. The header is put together here without the
    // encoder under test, so a layout mistake in the encoder cannot hide in the rows made from it.
    for (const std::uint32_t value : {Stroke, Op, First, Count}) {
        // The low byte goes first whatever the byte order of the machine: 0x0A0B0C0D becomes 0D 0C
        // 0B 0A. Four fields of four bytes make 16 bytes.
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return out;
}

// Bytes without its last Count.
Bytes Cut(Bytes Data, std::size_t Count) {
    // Count must not exceed the size: the subtraction is unsigned and would wrap to a huge length.
    // Cutting 1 from a 16-byte header leaves 15.
    Data.resize(Data.size() - Count);
    return Data;
}

Bytes Filler(std::size_t Count) {
    // Parentheses are needed here: they ask for Count copies of 0x11, where braces would mean a
    // list of two elements. Four such bytes read as a float are a tiny positive finite number, so
    // a row filled with them has no odd coordinates.
    return Bytes(Count, 0x11);
}

// Turns an action into its stream form, so that two actions can be compared as bytes and the rows
// can cut or join them. The result depends on TScene::ActionToStream, so it pins no exact layout
// of its own.
Bytes ActionBytes(const TSceneAction& Action) {
    TMemoryStream stream;
    TScene::ActionToStream(Action, stream);
    return stream.Bytes();
}

// Coordinates compared bit for bit, so that a NaN or a negative zero counts as itself.
bool SamePoints(const std::vector<TPointF>& A, const std::vector<TPointF>& B) {
    // The sizes are compared first because the loop indexes both vectors by the length of A.
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(A[i].X) != std::bit_cast<std::uint32_t>(B[i].X) ||
            std::bit_cast<std::uint32_t>(A[i].Y) != std::bit_cast<std::uint32_t>(B[i].Y))
            return false;
    }
    return true;
}

// These are EXPECT checks, so one run reports each field that differs. The points go through
// SamePoints because one golden row carries a NaN, which would compare unequal to itself as a
// float even when decoded correctly.
void ExpectSameProgress(const TStrokeProgress& Actual, const TStrokeProgress& Expected) {
    EXPECT_EQ(Actual.Stroke, Expected.Stroke);
    EXPECT_EQ(Actual.Op, Expected.Op);
    EXPECT_EQ(Actual.First, Expected.First);
    EXPECT_TRUE(SamePoints(Actual.Points, Expected.Points));
}

// ---------------------------------------------------------------- stroke progress, exact bytes

struct EncodeCase {
    // Becomes the last part of the test's name through the lambda at the instantiation, so it must
    // be unique in its suite and made of letters, digits and underscores.
    std::string Name;
    TStrokeProgress Progress;
    // Written out by hand and used in both directions: what the encoder must give and what the
    // decoder is fed. Were it made with the encoder, a mistake shared by both sides would pass.
    Bytes Expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failing row is printed as a dump of the object's raw memory.
void PrintTo(const EncodeCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class StrokeProgressBytesTest : public testing::TestWithParam<EncodeCase> {};

// Compares the whole array, so a surplus or missing byte fails as well as a wrong one.
TEST_P(StrokeProgressBytesTest, WritesExactBytes) {
    EXPECT_EQ(AppProtocol::EncodeStrokeProgress(GetParam().Progress), ToByteArray(GetParam().Expected));
}

TEST_P(StrokeProgressBytesTest, ReadsTheSameBytesBack) {
    // The caller's record starts dirty: every field must be overwritten.
    TStrokeProgress decoded{99, spCancel, 99, {{9.0f, 9.0f}, {9.0f, 9.0f}, {9.0f, 9.0f}}};
    QString reason;
    // An ASSERT, because after a refusal the comparison below would only report leftovers of the
    // dirty record; the decoder's reason is printed instead.
    ASSERT_TRUE(AppProtocol::DecodeStrokeProgress(ToByteArray(GetParam().Expected), decoded, reason))
        << reason.toStdString();
    ExpectSameProgress(decoded, GetParam().Progress);
}

// Four bytes a field, two fields a line: stroke and op, first and count, then X and Y of each point.
INSTANTIATE_TEST_SUITE_P(
    Golden, StrokeProgressBytesTest,
    testing::Values(
        EncodeCase{"TwoPointsFromTheStart",
                   {7, spPoints, 0, {{0.25f, 0.5f}, {1.0f, 0.0f}}},
                   {0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x3F,
                    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00}},
        EncodeCase{"ContinuesFromFirst",
                   {7, spPoints, 2, {{-2.0f, 0.75f}}},
                   {0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                    0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x40, 0x3F}},
        EncodeCase{"PenStillDownCarriesNoPoints",
                   {7, spPoints, 5, {}},
                   {0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        EncodeCase{"CancelEachFieldLittleEndian",
                   {0x01020304, spCancel, 0x0A0B0C0D, {}},
                   {0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00,
                    0x0D, 0x0C, 0x0B, 0x0A, 0x00, 0x00, 0x00, 0x00}},
        EncodeCase{"HighBitsAndOddFloatsSurvive",
                   {0xFFFFFFFE, spPoints, 0x80000000, {{std::bit_cast<float>(0x7FC00001u), -0.0f}}},
                   {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00,
                    0x01, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x00, 0x80}}),
    [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------- stroke progress, refused

struct RejectCase {
    std::string Name;
    Bytes Input;
};

// Prints the size and not the bytes: the largest row, Max + 1 points behind a header, is 16 +
// 2,096,639 x 8 = 16,773,128 bytes long.
void PrintTo(const RejectCase& Case, std::ostream* Out) {
    *Out << Case.Name << " (" << Case.Input.size() << " bytes)";
}

class StrokeProgressRejectTest : public testing::TestWithParam<RejectCase> {};

// Pins two things for each malformed input: the decoder returns false, and it says why. What it
// leaves in progress after a refusal is not checked, so callers should not take this test as a
// promise about it.
TEST_P(StrokeProgressRejectTest, RefusesWithAReason) {
    TStrokeProgress progress;
    QString reason;
    EXPECT_FALSE(AppProtocol::DecodeStrokeProgress(ToByteArray(GetParam().Input), progress, reason));
    EXPECT_FALSE(reason.isEmpty());
}

// Taken from the protocol's own constant, so the rows on either side of the limit move with it.
// Max + 1 stays far below the 32-bit range and does not wrap.
constexpr std::uint32_t Max = TStrokeProgress::MaxPoints;

// Each row is meant to break one rule while the rest of it is in order, so that a dropped check
// shows up by name. With a count of 2 the points need 16 bytes and get 8; with a count of 1 they
// need 8 and get 4 or 16. CountAboveMaxPointsWithItsBytes and CancelWithPoints have lengths that
// agree with their counts, so a length check alone would let them through.
INSTANTIATE_TEST_SUITE_P(
    Malformed, StrokeProgressRejectTest,
    testing::Values(
        RejectCase{"Empty", {}},
        RejectCase{"ShorterThanHeader", Cut(Header(7, spPoints, 0, 0), 1)},
        RejectCase{"StrokeZero", Header(0, spPoints, 0, 0)},
        RejectCase{"OpZero", Header(7, 0, 0, 0)},
        RejectCase{"OpThree", Header(7, 3, 0, 0)},
        RejectCase{"CountLargerThanBytes", Concat(Header(7, spPoints, 0, 2), Filler(8))},
        RejectCase{"HalfAPoint", Concat(Header(7, spPoints, 0, 1), Filler(4))},
        RejectCase{"BytesLongerThanCount", Concat(Header(7, spPoints, 0, 1), Filler(16))},
        RejectCase{"OneByteAfterTheHeader", Concat(Header(7, spPoints, 0, 0), Filler(1))},
        // A count that would need megabytes, or gigabytes, is refused before anything is allocated for it.
        RejectCase{"CountAboveMaxPointsShortBuffer", Header(7, spPoints, 0, Max + 1)},
        RejectCase{"CountAllOnesShortBuffer", Header(7, spPoints, 0, 0xFFFFFFFF)},
        RejectCase{"CountAboveMaxPointsWithItsBytes",
                   Concat(Header(7, spPoints, 0, Max + 1), Filler(std::size_t{Max + 1} * 8))},
        RejectCase{"CancelWithPoints", Concat(Header(7, spCancel, 0, 1), Filler(8))}),
    [](const auto& Info) { return Info.param.Name; });

// The accepting side of the limit, paired with the refused Max + 1 rows: together they catch a
// comparison that is off by one in either direction.
TEST(StrokeProgressLimitTest, TheLargestUpdateIsRead) {
    // docs/app-protocol.md gives this number to people who write their own side.
    ASSERT_EQ(Max, 2'096'638u);
    TStrokeProgress progress;
    QString reason;
    // The input is 16 + 2,096,638 x 8 = 16,773,120 bytes. The reason is printed if the decoder
    // refuses it, and the ASSERT keeps the size check below from running on a failed read.
    ASSERT_TRUE(AppProtocol::DecodeStrokeProgress(
        ToByteArray(Concat(Header(7, spPoints, 0, Max), Filler(std::size_t{Max} * 8))), progress, reason))
        << reason.toStdString();
    EXPECT_EQ(progress.Points.size(), Max);
}

// ---------------------------------------------------------------- desktop surface

Bytes SizeBytes(std::uint32_t Width, std::uint32_t Height) {
    // Borrows the first two header fields for width and height and cuts the 8 bytes of the two
    // zero fields, leaving 8. The OpeningWindow row spells its bytes out by hand, which keeps this
    // shortcut honest about order and endianness.
    return Cut(Header(Width, Height, 0, 0), 8);
}

struct SurfaceCase {
    std::string Name;
    Bytes Input;
    std::optional<TSurfaceSize> Expected; // nothing: refused
};

void PrintTo(const SurfaceCase& Case, std::ostream* Out) {
    *Out << Case.Name << " (" << Case.Input.size() << " bytes)";
}

class SurfaceSizeTest : public testing::TestWithParam<SurfaceCase> {};

// One body serves both outcomes: a row without an expected size must be refused with a reason, and
// any other row must be read exactly and encode back to its input.
TEST_P(SurfaceSizeTest, ReadsASizeOrRefusesWithAReason) {
    const SurfaceCase& c = GetParam();
    // Starts from a size that no row expects, so a decoder that returned true without writing its
    // result would fail the comparison.
    TSurfaceSize size{99, 99};
    QString reason;
    const bool read = AppProtocol::DecodeSurfaceSize(ToByteArray(c.Input), size, reason);
    if (!c.Expected) {
        // Prints the size that was read by mistake, which tells which bound let it through.
        EXPECT_FALSE(read) << size.Width << " x " << size.Height;
        EXPECT_FALSE(reason.isEmpty());
        // The checks below dereference Expected, which is empty for a refused row.
        return;
    }
    ASSERT_TRUE(read) << reason.toStdString();
    EXPECT_EQ(size, *c.Expected);
    // Whatever is read is written back as the same bytes.
    EXPECT_EQ(AppProtocol::EncodeSurfaceSize(size), ToByteArray(c.Input));
}

constexpr std::uint32_t MaxSide = TSurfaceSize::MaxSide;

// Both sides of each bound are here: 1 and MaxSide are accepted, 0 and MaxSide + 1 refused, and
// width and height are broken in separate rows so that a check missing on one side shows. In the
// first row 640 is 0x0280 and 431 is 0x01AF, hence 80 02 and AF 01.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SurfaceSizeTest,
    testing::Values(
        // The window as it opens: 640 x 431, width first, little-endian.
        SurfaceCase{"OpeningWindow", {0x80, 0x02, 0x00, 0x00, 0xAF, 0x01, 0x00, 0x00},
                    TSurfaceSize{640, 431}},
        SurfaceCase{"OnePixel", SizeBytes(1, 1), TSurfaceSize{1, 1}},
        SurfaceCase{"LargestSides", SizeBytes(MaxSide, MaxSide), TSurfaceSize{MaxSide, MaxSide}},
        SurfaceCase{"TallAndThin", SizeBytes(1, MaxSide), TSurfaceSize{1, MaxSide}},
        SurfaceCase{"Empty", {}, std::nullopt},
        SurfaceCase{"WidthOnly", Cut(SizeBytes(640, 431), 4), std::nullopt},
        SurfaceCase{"OneByteShort", Cut(SizeBytes(640, 431), 1), std::nullopt},
        SurfaceCase{"TrailingByte", Concat(SizeBytes(640, 431), Filler(1)), std::nullopt},
        SurfaceCase{"ZeroWidth", SizeBytes(0, 431), std::nullopt},
        SurfaceCase{"ZeroHeight", SizeBytes(640, 0), std::nullopt},
        SurfaceCase{"WidthAboveMax", SizeBytes(MaxSide + 1, 431), std::nullopt},
        SurfaceCase{"HeightAboveMax", SizeBytes(640, MaxSide + 1), std::nullopt},
        // A negative size written as signed is a huge unsigned one.
        SurfaceCase{"NegativeHeight", SizeBytes(640, 0xFFFFFFFF), std::nullopt}),
    [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------- received resources, by hint

const TSceneAction StrokeAction = MakeSceneAction(saFreehand, 0, {{0.25f, 0.5f}, {1.0f, 0.0f}});
// Has no points and differs from StrokeAction, so when both stand in one stream the test can tell
// which of them was decoded.
const TSceneAction ColourAction = MakeSceneAction(saStrokeColor, 0xFF0000FF);
// Stroke 7, First 3 and one point differ from each other, so fields read in the wrong order do not
// compare equal by chance.
const TStrokeProgress SomeProgress{7, spPoints, 3, {{0.5f, 0.25f}}};

// Uses the encoder itself, whose exact bytes the golden rows above pin down; the rows built from
// this are about how a hint selects the decoder.
Bytes ProgressBytes(const TStrokeProgress& Update) {
    const QByteArray bytes = AppProtocol::EncodeStrokeProgress(Update);
    return Bytes(bytes.begin(), bytes.end());
}

// One received resource and the message it must decode to. Of the expected fields, ExpectMessage
// looks at those that belong to Kind; the others keep their defaults and are not compared.
struct ResourceCase {
    std::string Name;
    QString Hint;
    std::optional<QString> Text; // a string resource when set, a stream of Stream otherwise
    // Not used when Text is set.
    Bytes Stream;
    bool AtEnd = false; // the stream arrives positioned after its last byte
    // Ignored is the default, so a row that forgets to say what it means fails if the decoder
    // accepts it.
    TAppMessageKind Kind = TAppMessageKind::amIgnored;
    Bytes Action; // amSceneAction: the action expected, encoded
    TStrokeProgress Update;
    QString DesktopName;
    TSurfaceSize Surface;

    // The setters below and this one are callable on temporaries, so they chain straight onto
    // StreamRow or StringRow. They return a new row by value, moved out of the temporary; a
    // returned reference could outlive the row it refers to.
    ResourceCase PositionedAtEnd() && {
        AtEnd = true;
        return std::move(*this);
    }
    ResourceCase MeansAction(Bytes Expected) && {
        Kind = TAppMessageKind::amSceneAction;
        Action = std::move(Expected);
        return std::move(*this);
    }
    ResourceCase MeansProgress(TStrokeProgress Expected) && {
        Kind = TAppMessageKind::amStrokeProgress;
        Update = std::move(Expected);
        return std::move(*this);
    }
    ResourceCase MeansDesktopName(QString Expected) && {
        Kind = TAppMessageKind::amDesktopName;
        DesktopName = std::move(Expected);
        return std::move(*this);
    }
    ResourceCase MeansSurface(TSurfaceSize Expected) && {
        Kind = TAppMessageKind::amDesktopSurface;
        Surface = Expected;
        return std::move(*this);
    }
};

// Rows are ignored unless they say what they mean.
ResourceCase StreamRow(std::string Name, QString Hint, Bytes Stream) {
    ResourceCase row;
    row.Name = std::move(Name);
    row.Hint = std::move(Hint);
    row.Stream = std::move(Stream);
    return row;
}

ResourceCase StringRow(std::string Name, QString Hint, QString Text) {
    ResourceCase row;
    row.Name = std::move(Name);
    row.Hint = std::move(Hint);
    // Setting Text is what makes this a string resource: the tests ask whether it holds a value,
    // not whether the text is empty.
    row.Text = std::move(Text);
    return row;
}

void PrintTo(const ResourceCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// Covers, for each of the four hints, the valid payload, broken payloads, the wrong kind of
// resource and near misses of the hint. Both the resource test and, through StreamCases, the raw
// stream test draw on this table, so a new stream row is checked on both paths.
std::vector<ResourceCase> ResourceCases() {
    const Bytes stroke = ActionBytes(StrokeAction);
    const Bytes colour = ActionBytes(ColourAction);
    const Bytes progress = ProgressBytes(SomeProgress);
    const TStrokeProgress cancel{9, spCancel, 0, {}};
    // The hints are spelled out here instead of taken from AppProtocol's constants, so changing a
    // constant, which would cut off peers that use the old word, fails these rows.
    const QString scene = u"SceneUpdate"_s;
    const QString strokeProgress = u"StrokeProgress"_s;
    const QString desktopName = u"DesktopName"_s;
    const QString desktopSurface = u"DesktopSurface"_s;
    // Hints match as a whole: another case, a blank at either end, a longer word or a mere prefix
    // is ignored. Bytes after the payload are treated differently by hint: SceneUpdate takes the
    // first action and leaves the rest, while StrokeProgress and DesktopSurface refuse even one
    // extra byte. Cutting stroke.size() - 11 bytes leaves 11, one less than the 12 that come
    // before an action's points.
    return {
        StreamRow("SceneUpdateOneAction", scene, stroke).MeansAction(stroke),
        StreamRow("SceneUpdateReadFromByteZero", scene, stroke).PositionedAtEnd().MeansAction(stroke),
        StreamRow("SceneUpdateTwoActionsFirstOnly", scene, Concat(colour, stroke)).MeansAction(colour),
        StreamRow("SceneUpdateEmpty", scene, {}),
        StreamRow("SceneUpdateShorterThanItsPoints", scene, Cut(stroke, 1)),
        StreamRow("SceneUpdateShorterThanAHeader", scene, Cut(stroke, stroke.size() - 11)),
        StringRow("SceneUpdateAsString", scene, u"Stroke"_s),
        StreamRow("SceneUpdateOtherCase", u"sceneupdate"_s, stroke),
        StreamRow("SceneUpdateTrailingBlank", u"SceneUpdate "_s, stroke),
        StreamRow("SceneUpdateLeadingBlank", u" SceneUpdate"_s, stroke),
        StreamRow("SceneUpdateAsPrefix", u"SceneUpdateV2"_s, stroke),
        StreamRow("PrefixOfSceneUpdate", u"Scene"_s, stroke),
        StreamRow("StrokeProgressValid", strokeProgress, progress).MeansProgress(SomeProgress),
        StreamRow("StrokeProgressReadFromByteZero", strokeProgress, progress)
            .PositionedAtEnd()
            .MeansProgress(SomeProgress),
        StreamRow("StrokeProgressCancel", strokeProgress, ProgressBytes(cancel)).MeansProgress(cancel),
        StreamRow("StrokeProgressMalformed", strokeProgress, Header(0, spPoints, 0, 0)),
        StreamRow("StrokeProgressTrailingByte", strokeProgress, Concat(progress, Filler(1))),
        StreamRow("StrokeProgressShort", strokeProgress, Cut(progress, 1)),
        StreamRow("StrokeProgressEmpty", strokeProgress, {}),
        StringRow("StrokeProgressAsString", strokeProgress, u"7"_s),
        StreamRow("StrokeProgressOtherCase", u"strokeProgress"_s, progress),
        StreamRow("StrokeProgressTrailingBlank", u"StrokeProgress "_s, progress),
        StreamRow("StrokeProgressAsPrefix", u"StrokeProgressV2"_s, progress),
        StringRow("DesktopNameString", desktopName, u"Studio PC"_s).MeansDesktopName(u"Studio PC"_s),
        StreamRow("DesktopNameAsStream", desktopName, Bytes{'S', 't', 'u', 'd', 'i', 'o'}),
        StringRow("DesktopNameTrailingBlank", u"DesktopName "_s, u"Studio PC"_s),
        StreamRow("DesktopSurfaceValid", desktopSurface, SizeBytes(1024, 768)).MeansSurface({1024, 768}),
        StreamRow("DesktopSurfaceReadFromByteZero", desktopSurface, SizeBytes(1024, 768))
            .PositionedAtEnd()
            .MeansSurface({1024, 768}),
        StreamRow("DesktopSurfaceZero", desktopSurface, SizeBytes(1024, 0)),
        StreamRow("DesktopSurfaceTrailingByte", desktopSurface, Concat(SizeBytes(1024, 768), Filler(1))),
        StreamRow("DesktopSurfaceEmpty", desktopSurface, {}),
        StringRow("DesktopSurfaceAsString", desktopSurface, u"1024x768"_s),
        StreamRow("DesktopSurfaceOtherCase", u"desktopSurface"_s, SizeBytes(1024, 768)),
        StreamRow("UnknownHintStream", u"Hello"_s, stroke),
        StringRow("UnknownHintString", u"Hello"_s, u"Studio PC"_s),
        StreamRow("EmptyHint", QString(), stroke),
    };
}

std::vector<ResourceCase> StreamCases() {
    std::vector<ResourceCase> streams;
    // The temporary vector lives until the loop ends and is then dropped, so its rows can be moved
    // out instead of copied.
    for (ResourceCase& c : ResourceCases()) {
        // Rows with a Text have no stream form and are left out. Rows positioned at the end stay
        // in, though DecodeStream takes plain bytes and their position plays no part there.
        if (!c.Text)
            streams.push_back(std::move(c));
    }
    return streams;
}

void ExpectMessage(const TAppMessage& Message, const ResourceCase& Case) {
    // The kind comes first because the payload fields mean something for their own kind alone. On
    // a mismatch the ASSERT leaves this function, and the message's reason says why a payload
    // expected to be good was ignored.
    ASSERT_EQ(Message.Kind, Case.Kind) << Message.Reason.toStdString();
    switch (Case.Kind) {
    case TAppMessageKind::amIgnored:
        // The desktop logs why it ignored a message.
        EXPECT_FALSE(Message.Reason.isEmpty());
        break;
    case TAppMessageKind::amSceneAction:
        // Compares the stream forms, so whatever ActionToStream writes takes part in the
        // comparison without being listed here.
        EXPECT_EQ(ActionBytes(Message.Action), Case.Action);
        break;
    case TAppMessageKind::amStrokeProgress:
        ExpectSameProgress(Message.Progress, Case.Update);
        break;
    case TAppMessageKind::amDesktopName:
        EXPECT_EQ(Message.Name, Case.DesktopName);
        break;
    case TAppMessageKind::amDesktopSurface:
        EXPECT_EQ(Message.Surface, Case.Surface);
        break;
    case TAppMessageKind::amSceneSync:
    case TAppMessageKind::amLiveStrokes:
        // Their payloads have tests of their own (tst_SceneSync).
        break;
    }
}

class DecodeResourceTest : public testing::TestWithParam<ResourceCase> {};

// Builds the resource as a string or a stream according to the row and passes it through
// AppProtocol::Decode, the entry point that has to look at the kind of value as well as at the
// hint.
TEST_P(DecodeResourceTest, SaysWhatTheResourceMeans) {
    const ResourceCase& c = GetParam();
    TResourceValue value;
    if (c.Text) {
        value = TResourceValue(*c.Text);
    } else {
        auto stream = std::make_unique<TMemoryStream>(c.Stream);
        // Leaves the stream as a writer would, positioned behind its last byte. A decoder that
        // read on from the current position would find nothing, and the ReadFromByteZero rows
        // would come out as ignored.
        if (c.AtEnd)
            stream->SetPosition(stream->Size());
        value = TResourceValue(std::move(stream));
    }
    // The profile information is left at its defaults, so the expected meaning has to come from
    // the hint and the value.
    const TRemoteResource resource(TTetheringProfileInfo{}, c.Hint, std::move(value));
    ExpectMessage(AppProtocol::Decode(resource), c);
}

INSTANTIATE_TEST_SUITE_P(Hints, DecodeResourceTest, testing::ValuesIn(ResourceCases()),
                         [](const auto& Info) { return Info.param.Name; });

// The browser's socket hands over a hint and bytes; they must mean what the same stream resource means.
class DecodeStreamTest : public testing::TestWithParam<ResourceCase> {};

// Compares with the same expectations as the resource test, so the two entry points cannot drift
// apart for any row of the shared table.
TEST_P(DecodeStreamTest, SaysWhatTheSameStreamResourceSays) {
    ExpectMessage(AppProtocol::DecodeStream(GetParam().Hint, ToByteArray(GetParam().Stream)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Hints, DecodeStreamTest, testing::ValuesIn(StreamCases()),
                         [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------- HOST[:PORT]

constexpr quint16 DefaultPort = 52318;

struct HostCase {
    std::string Name;
    QString Text;
    std::optional<QString> Address; // nothing: the text is refused
    // The port expected when the text names none. The default handed to ParseHostPort is the same
    // constant, and no row types that number, so a typed port that got lost is noticed.
    quint16 Port = DefaultPort;
};

HostCase Accepts(std::string Name, QString Text, QString Address, quint16 Port = DefaultPort) {
    return {std::move(Name), std::move(Text), std::move(Address), Port};
}

HostCase Refuses(std::string Name, QString Text) {
    // The port 0 is a filler: the test returns before comparing ports when no address is expected.
    return {std::move(Name), std::move(Text), std::nullopt, 0};
}

void PrintTo(const HostCase& Case, std::ostream* Out) {
    *Out << Case.Name << " '" << Case.Text.toStdString() << "'";
}

class ParseHostPortTest : public testing::TestWithParam<HostCase> {};

// Parses with lookup turned off, so the result does not depend on the network or a name server.
// Even so, localhost must be accepted and any other name refused.
TEST_P(ParseHostPortTest, ReadsAddressAndPortWithoutLookingUp) {
    const HostCase& c = GetParam();
    THostPort parsed;
    const std::optional<THostError> error = ParseHostPort(c.Text, DefaultPort, false, parsed);
    if (!c.Address) {
        // Must be an ASSERT, since the next checks dereference error; if the text was accepted,
        // the failure shows what it was taken for.
        ASSERT_TRUE(error.has_value()) << parsed.Address.toString().toStdString() << " port " << parsed.Port;
        // A mistake in what was typed, never taken for a host that could not be found.
        EXPECT_FALSE(error->Lookup);
        EXPECT_FALSE(error->Message.isEmpty());
        return;
    }
    ASSERT_FALSE(error.has_value()) << error->Message.toStdString();
    // Compares addresses and not texts, so the spelling of an IPv6 address does not matter.
    EXPECT_EQ(parsed.Address, QHostAddress(*c.Address)) << parsed.Address.toString().toStdString();
    EXPECT_EQ(parsed.Port, c.Port);
}

// A text with several colons and no brackets, such as ::1, is an address without a port; a port
// after an IPv6 address needs the brackets. Port 65535 is accepted and 65536 refused, which would
// wrap to 0 if it were squeezed into 16 bits. The signed and blank-led ports are forms that
// lenient number parsers such as strtol take, and a colon with nothing after it is an error, not a
// request for the default.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseHostPortTest,
    testing::Values(Accepts("V4", u"127.0.0.1"_s, u"127.0.0.1"_s),
                    Accepts("V4WithPort", u"127.0.0.1:9000"_s, u"127.0.0.1"_s, 9000),
                    Accepts("V4HighestPort", u"10.1.2.3:65535"_s, u"10.1.2.3"_s, 65535),
                    Accepts("V6Bracketed", u"[::1]:9000"_s, u"::1"_s, 9000),
                    Accepts("V6BracketedNoPort", u"[::1]"_s, u"::1"_s),
                    Accepts("V6Bare", u"::1"_s, u"::1"_s),
                    Accepts("V6BareLong", u"2001:db8::7"_s, u"2001:db8::7"_s),
                    Accepts("Localhost", u"localhost"_s, u"127.0.0.1"_s),
                    Accepts("LocalhostWithPort", u"localhost:7"_s, u"127.0.0.1"_s, 7),
                    // Qt would take these for 0.0.4.210 and 1.2.0.3.
                    Refuses("DigitsAlone", u"1234"_s),
                    Refuses("ThreePartDotted", u"1.2.3"_s),
                    Refuses("NameWithoutLookup", u"studio.invalid"_s),
                    Refuses("NamePortZero", u"host:0"_s),
                    Refuses("NamePortTooHigh", u"host:65536"_s),
                    Refuses("V4PortZero", u"1.2.3.4:0"_s),
                    Refuses("V4PortTooHigh", u"1.2.3.4:65536"_s),
                    Refuses("V4PortSigned", u"1.2.3.4:+5"_s),
                    Refuses("V4PortLeadingBlank", u"1.2.3.4: 5"_s),
                    Refuses("V4PortEmpty", u"1.2.3.4:"_s),
                    Refuses("V6Unclosed", u"[::1"_s),
                    Refuses("V6JunkAfterBracket", u"[::1]9000"_s),
                    Refuses("V6BracketedPortEmpty", u"[::1]:"_s),
                    Refuses("PortWithoutHost", u":80"_s),
                    Refuses("Empty", QString())),
    [](const auto& Info) { return Info.param.Name; });

struct TextCase {
    std::string Name;
    QString Address;
    quint16 Port;
    QString Expected;
};

void PrintTo(const TextCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class HostPortTextTest : public testing::TestWithParam<TextCase> {};

// Checks the text itself and then the way back, so what the program shows for an address can be
// typed in again and means the same host and port.
TEST_P(HostPortTextTest, WritesWhatParseHostPortReads) {
    const TextCase& c = GetParam();
    const QString text = HostPortText(QHostAddress(c.Address), c.Port);
    EXPECT_EQ(text, c.Expected);
    THostPort parsed;
    // Parsed with DefaultPort as the fallback, which no row uses, so a port missing from the text
    // would come back as the wrong number.
    ASSERT_FALSE(ParseHostPort(text, DefaultPort, false, parsed).has_value());
    EXPECT_EQ(parsed.Address, QHostAddress(c.Address));
    EXPECT_EQ(parsed.Port, c.Port);
}

// The brackets are what keeps the IPv6 rows unambiguous: ::1:9000 without them is itself a valid
// address, and the port would be swallowed by it.
INSTANTIATE_TEST_SUITE_P(Forms, HostPortTextTest,
                         testing::Values(TextCase{"V4", u"192.168.1.20"_s, 9000, u"192.168.1.20:9000"_s},
                                         TextCase{"V6InBrackets", u"::1"_s, 9000, u"[::1]:9000"_s},
                                         TextCase{"V6Long", u"2001:db8::7"_s, 1, u"[2001:db8::7]:1"_s}),
                         [](const auto& Info) { return Info.param.Name; });

} // namespace
