// The desktop's drawing as companions receive it: the bytes of a message, what a receiver refuses,
// and a receiver's copy that always comes out equal to the desktop's scene, however many changes it
// missed and however little one message may carry.
#include "link/AppProtocol.h"
#include "link/SceneSync.h"
#include "scene/uSharedDrawing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// QByteArray::fromHex skips characters that are not hex digits, and adjacent literals join into
// one string, so the callers can split their bytes field by field without changing them.
QByteArray Hex(const char* Text) {
    return QByteArray::fromHex(Text);
}

// The copy and the scene hold the same actions, as the wire carries them, and the same background.
void ExpectSameDrawing(const TScene& Copy, const TScene& Scene) {
    // An ASSERT in a helper leaves only the helper, so the calling test runs on after a failure
    // here. The counts are compared before the loop because it uses one index for both scenes.
    ASSERT_EQ(Copy.ClearColor(), Scene.ClearColor());
    ASSERT_EQ(Copy.ActionCount(), Scene.ActionCount());
    for (std::uint32_t i = 0; i < Copy.ActionCount(); ++i)
        ASSERT_EQ(AppProtocol::EncodeSceneAction(Copy.StoredAction(i)), AppProtocol::EncodeSceneAction(Scene.StoredAction(i)))
            << "action " << i;
}

// ---------------------------------------------------------------------------------------- bytes

TEST(SceneSyncBytes, TheDocumentedExampleRoundTrips) {
    TSceneSync sync;
    sync.Complete = true;
    sync.Background = 0xFF008000;
    sync.Removed = {1, 4};
    sync.Appended = {MakeSceneAction(saStrokeColor, 0xFFFF0000),
                     MakeSceneAction(saFreehand, 0, {{0.25f, 0.5f}, {0.75f, 0.5f}})};
    // Numbers are little-endian: the flag byte, background 0xFF008000 as 008000ff, the count 2 and
    // the indices 1 and 4, then the count of actions. Each action is a kind, a colour, a point
    // count and two floats per point, so 0.25 (0x3E800000) reads 0000803e.
    const QByteArray bytes = Hex("02" "008000ff" "02000000" "01000000" "04000000" "02000000"
                                 "03000000" "0000ffff" "00000000"
                                 "01000000" "00000000" "02000000" "0000803e0000003f" "0000403f0000003f");
    // Fixed bytes pin the format itself: a change made alike in Encode and Decode would still pass
    // a plain round trip. Comparing as hex keeps a failure readable.
    EXPECT_EQ(SceneSync::Encode(sync).toHex(), bytes.toHex());
    TSceneSync decoded;
    QString reason;
    ASSERT_TRUE(SceneSync::Decode(bytes, decoded, reason)) << reason.toStdString();
    EXPECT_FALSE(decoded.Whole);
    EXPECT_TRUE(decoded.Complete);
    EXPECT_EQ(decoded.Background, 0xFF008000u);
    EXPECT_EQ(decoded.Removed, sync.Removed);
    ASSERT_EQ(decoded.Appended.size(), 2u);
    EXPECT_EQ(AppProtocol::EncodeSceneAction(decoded.Appended[1]), AppProtocol::EncodeSceneAction(sync.Appended[1]));
}

// Name becomes the end of the test's name, so googletest needs it unique and made of letters,
// digits and underscores.
struct BadCase {
    std::string Name;
    QByteArray Bytes;
};

class SceneSyncRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(SceneSyncRefuses, BytesThatAreNotExactlyOneMessage) {
    TSceneSync sync;
    QString reason;
    EXPECT_FALSE(SceneSync::Decode(GetParam().Bytes, sync, reason));
    EXPECT_FALSE(reason.isEmpty());
}

// A message with no removals and no actions takes 13 bytes: 1 of flags, 4 of background and two
// counts of 4. ShortHeader stops at 10, ActionCutShort promises two points (16 bytes) but holds 4
// bytes, and the last case adds one byte to a whole message.
INSTANTIATE_TEST_SUITE_P(
    Cases, SceneSyncRefuses,
    testing::Values(BadCase{"Empty", {}}, BadCase{"ShortHeader", Hex("01008000ff0000000000")},
                    BadCase{"MoreRemovedThanBytes", Hex("01008000ff" "ffffffff" "00000000")},
                    BadCase{"MoreActionsThanBytes", Hex("01008000ff" "00000000" "02000000" "030000000000ffff00000000")},
                    BadCase{"ActionCutShort", Hex("01008000ff" "00000000" "01000000" "010000000000000002000000" "0000803e")},
                    BadCase{"BytesAfterTheLastAction", Hex("01008000ff" "00000000" "00000000" "00")}),
    [](const testing::TestParamInfo<BadCase>& Info) { return Info.param.Name; });

TEST(SceneSyncApply, ACopyThatLostTrackIsLeftAsItWas) {
    TScene copy;
    copy.AddAction(MakeSceneAction(saStrokeColor, 1));
    copy.AddAction(MakeSceneAction(saStrokeColor, 2));
    // With two actions held, 2 is past the end, {1, 1} repeats an index and {1, 0} descends. The
    // last two begin with a valid index, so Apply has to check the whole list before it removes
    // anything. One copy serves all three, so damage from one case shows in the next.
    for (const std::vector<std::uint32_t>& removed : {std::vector<std::uint32_t>{2}, std::vector<std::uint32_t>{1, 1},
                                                      std::vector<std::uint32_t>{1, 0}}) {
        TSceneSync sync;
        sync.Background = 0xFF123456;
        sync.Removed = removed;
        QString reason;
        EXPECT_FALSE(SceneSync::Apply(copy, sync, reason));
        EXPECT_EQ(copy.ActionCount(), 2u);
        EXPECT_EQ(copy.ClearColor(), TScene::DefaultClearColor);
    }
}

TEST(LiveStrokesBytes, TheDocumentedExampleRoundTripsAndAnythingShortIsRefused) {
    TLiveStrokeEntry drawing;
    drawing.Slot = 7;
    drawing.Id = 3;
    drawing.Color = 0xFFFF0000;
    drawing.Width = 8.0f;
    drawing.First = 2;
    drawing.Points = {{0.25f, 0.5f}};
    TLiveStrokeEntry ended;
    ended.Slot = 9;
    ended.Op = TLiveStrokeEntry::opEnded;
    ended.Id = 1;
    // The ended entry is only slot, op and id, 9 bytes; the drawing entry also carries colour,
    // width, first index, point count and points, 33 bytes. With the leading count that makes 46.
    const QByteArray bytes = Hex("02000000" "07000000" "01" "03000000" "0000ffff" "00000041" "02000000" "01000000"
                                 "0000803e0000003f" "09000000" "02" "01000000");
    EXPECT_EQ(LiveStrokesMessage::Encode({drawing, ended}).toHex(), bytes.toHex());
    std::vector<TLiveStrokeEntry> decoded;
    QString reason;
    ASSERT_TRUE(LiveStrokesMessage::Decode(bytes, decoded, reason)) << reason.toStdString();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].Width, 8.0f);
    EXPECT_EQ(decoded[0].Points.size(), 1u);
    EXPECT_EQ(decoded[1].Op, TLiveStrokeEntry::opEnded);
    // The cut at 37 bytes falls exactly between the two entries, so there only the leading count
    // of 2 shows that something is missing.
    for (qsizetype cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(LiveStrokesMessage::Decode(bytes.left(cut), decoded, reason)) << "cut at " << cut;
    EXPECT_FALSE(LiveStrokesMessage::Decode(bytes + "x", decoded, reason));
    QByteArray unknownOp = bytes;
    // Byte 8 is the first entry's op, after the 4-byte count and the 4-byte slot.
    unknownOp[8] = 3;
    EXPECT_FALSE(LiveStrokesMessage::Decode(unknownOp, decoded, reason));
}

// ------------------------------------------------------------------ a receiver's copy, at random

// Three people draw, undo and clear on the desktop; a receiver is sometimes busy and misses frames,
// and one message carries at most a few hundred bytes. Whenever it has caught up, its copy is the
// desktop's drawing.
TEST(SceneSyncReceiver, ItsCopyIsTheDesktopsDrawingWheneverItHasCaughtUp) {
    // The standard fixes this generator's sequence for a given seed, and pick uses a plain
    // remainder because the standard distributions may differ between libraries. A failing step
    // can thus be repeated.
    std::mt19937 random(18);
    const auto pick = [&](int N) { return static_cast<int>(random() % static_cast<unsigned>(N)); };
    TScene scene;
    TSharedDrawing drawing(scene);
    TSceneSyncSender sender;
    TScene copy;
    int caughtUp = 0;
    for (int step = 0; step < 4000; ++step) {
        const std::string author(1, static_cast<char>('a' + pick(3)));
        // Of twelve equal draws, seven add a stroke, two undo, and one each clears, sets the
        // background or sets the colour, so the drawing tends to grow between clears.
        switch (pick(12)) {
        case 0: drawing.Apply(author, MakeSceneAction(saClear)); break;
        case 1: drawing.Apply(author, MakeSceneAction(saBackColor, 0xFF000000u | static_cast<unsigned>(pick(255)))); break;
        case 2: case 3: drawing.Apply(author, MakeSceneAction(saUndo)); break;
        case 4: drawing.Apply(author, MakeSceneAction(saStrokeColor, 0xFF000000u | static_cast<unsigned>(pick(255)))); break;
        default: {
            // At most 21 points, so a stroke encodes to at most 12 + 21 * 8 = 180 bytes and fits a
            // message of 300 with its 13 bytes of header, while two of the longest do not.
            std::vector<TPointF> points(static_cast<std::size_t>(2 + pick(20)));
            for (TPointF& point : points)
                point = {static_cast<float>(pick(100)) / 100, static_cast<float>(pick(100)) / 100};
            drawing.Apply(author, MakeSceneAction(saFreehand, 0, std::move(points)));
        }
        }
        if (pick(4) == 0)
            continue; // busy: this frame sends nothing
        if (const std::optional<TSceneSync> sync = sender.Next(scene, 300)) {
            QString reason;
            TSceneSync received;
            ASSERT_TRUE(SceneSync::Decode(SceneSync::Encode(*sync), received, reason)) << reason.toStdString();
            ASSERT_TRUE(SceneSync::Apply(copy, std::move(received), reason)) << reason.toStdString() << " at step " << step;
            // An incomplete message leaves the copy partway, so it is compared only here. Every
            // message must still apply, since the next one builds on its result.
            if (sync->Complete) {
                ExpectSameDrawing(copy, scene);
                ++caughtUp;
            }
        }
    }
    // Without this the test could pass having compared nothing.
    EXPECT_GT(caughtUp, 100);
}

// What a receiver was told keeps nothing alive: a stroke undone before the receiver's next message
// is freed at once, however far behind the receiver is.
TEST(SceneSyncReceiver, AnUndoneStrokeIsFreedWhileTheReceiverIsBehind) {
    TScene scene;
    TSceneSyncSender sender;
    scene.AddAction(MakeSceneAction(saFreehand, 0, std::vector<TPointF>(1000, TPointF{0.5f, 0.5f})));
    // The limit of 1 MiB is far above the stroke's 8000 bytes of points, so this message can carry
    // it whole.
    ASSERT_TRUE(sender.Next(scene, 1 << 20));
    // A weak pointer does not keep the stroke alive, and the temporary from SharedAction is gone
    // by the end of this statement. After the undo, an owner left in the scene or the sender would
    // make expired() false.
    const std::weak_ptr<const TSceneAction> stroke = scene.SharedAction(0);
    scene.AddAction(MakeSceneAction(saUndo));
    EXPECT_TRUE(stroke.expired());
    const std::optional<TSceneSync> sync = sender.Next(scene, 1 << 20);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->Removed, std::vector<std::uint32_t>{0});
    // Taking the message from Next is enough to count as up to date; nothing is reported back to
    // the sender.
    EXPECT_TRUE(sender.UpToDate(scene));
}

} // namespace
