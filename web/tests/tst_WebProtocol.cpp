// The drawing page's messages: the exact bytes of each, what the decoders refuse, and that whatever
// decodes encodes back to the same bytes.
#include "web/WebProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Pins the drawing page's messages byte by byte: encoders are compared with hex written out by
// hand, and one decoder for each direction is run over a table of good and broken messages. A
// decoder hands back a TWebMessage whose Type says which field to read; Type 0 means refused, with
// the cause in Reason. Tests and tables build on the same byte constants below, so changing one of
// them moves the expectations of many cases.
QByteArray Hex(const char* Text) {
    return QByteArray::fromHex(Text);
}

// Id has 16 bytes and Nonce 32, and no byte value occurs twice across them, so a shifted, swapped
// or reversed field cannot compare equal.
const QByteArray Id = Hex("000102030405060708090a0b0c0d0e0f");
const QByteArray Nonce = Hex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
// The shortest Hello of version 2: type 01, version 02, 16 bytes of id and 32 of nonce, 50 bytes
// in all. The table appends to it to build longer forms.
const QByteArray Hello = Hex("0102") + Id + Nonce;
const QByteArray B32 = QByteArray(32, 'k');

TEST(WebProtocol, HelloBytes) {
    EXPECT_EQ(WebProtocol::EncodeHello({2, Id, Nonce}), Hello);
    // Features 03 joins both bits. The name's length counts UTF-8 bytes, low byte first, and not
    // characters: ä1 has two characters but three bytes, c3 a4 31, hence 0300.
    EXPECT_EQ(WebProtocol::EncodeHello({2, Id, Nonce, hfSceneSync | hfName, u"ä1"_s}), Hello + Hex("03" "0300c3a431"));
}

TEST(WebProtocol, ExchangeBytes) {
    EXPECT_EQ(WebProtocol::EncodeChallenge({Nonce, B32}), Hex("88") + Nonce + B32);
    EXPECT_EQ(WebProtocol::EncodeProof(B32), Hex("89") + B32);
    EXPECT_EQ(WebProtocol::EncodeShare(B32), Hex("03") + B32);
    EXPECT_EQ(WebProtocol::EncodeConfirm(B32), Hex("04") + B32);
    const QByteArray ack = WebProtocol::EncodeAck(1);
    // A sealed message has no length field: type, the whole inner message with its own type byte,
    // then the tag. Here that is 1 + 5 + 32 = 38 bytes, and the decoder finds the border by taking
    // the last 32 bytes as the tag.
    EXPECT_EQ(WebProtocol::EncodeSealed(wtDesktopSealed, {ack, B32}), Hex("8a") + ack + B32);
    const TWebMessage sealed = WebProtocol::DecodeDesktopMessage(Hex("8a") + ack + B32);
    ASSERT_EQ(sealed.Type, wtDesktopSealed) << sealed.Reason.toStdString();
    EXPECT_EQ(sealed.Sealed, (TWebSealed{ack, B32}));
    const TWebMessage challenge = WebProtocol::DecodeDesktopMessage(Hex("88") + Nonce + B32);
    EXPECT_EQ(challenge.Challenge, (TWebChallenge{Nonce, B32}));
}

TEST(WebProtocol, DesktopMessageBytes) {
    // Numbers travel low byte first: 640 is 0x280 and goes out as 80020000, 431 is 0x1af and goes
    // out as af010000. The name follows its two-byte length.
    EXPECT_EQ(WebProtocol::EncodeWelcome({0x01020304, {640, 431}, u"PC"_s}),
              Hex("81" "04030201" "80020000" "af010000" "0200" "5043"));
    EXPECT_EQ(WebProtocol::EncodeAck(0xA0B0C0D0), Hex("82d0c0b0a0"));
    EXPECT_EQ(WebProtocol::EncodeSurface({1, 32767}), Hex("8301000000ff7f0000"));
    EXPECT_EQ(WebProtocol::EncodeRefused({wrTooManyAttempts, u"no"_s}), Hex("8403" "0200" "6e6f"));
    EXPECT_EQ(WebProtocol::EncodeNotTaken({5, u"full"_s}), Hex("85" "05000000" "0400" "66756c6c"));
    // A name longer than a Welcome carries is cut to its first characters.
    const TWebMessage welcome = WebProtocol::DecodeDesktopMessage(
        WebProtocol::EncodeWelcome({0, {}, QString(100, u'n')}));
    EXPECT_EQ(welcome.Welcome.DesktopName, QString(WebProtocol::MaxNameCharacters, u'n'));
}

TEST(WebProtocol, ActionCarriesThePayloadAsItIs) {
    const QByteArray payload = AppProtocol::EncodeStrokeProgress({9, spPoints, 0, {{0.25f, 0.5f}}});
    const QByteArray bytes = WebProtocol::EncodeAction({7, wkStrokeProgress, payload});
    // Kind 02 follows the four bytes of the sequence number. The payload comes last and without a
    // length, so it runs to the end of the message.
    EXPECT_EQ(bytes, Hex("02" "07000000" "02") + payload);
    const TWebMessage message = WebProtocol::DecodePageMessage(bytes);
    ASSERT_EQ(message.Type, wtAction) << message.Reason.toStdString();
    EXPECT_EQ(message.Action, (TWebAction{7, wkStrokeProgress, payload}));
    EXPECT_EQ(WebProtocol::ActionHint(message.Action.Kind), AppProtocol::StrokeProgressHint);
    EXPECT_EQ(WebProtocol::ActionHint(wkSceneUpdate), AppProtocol::SceneUpdateHint);
}

// Name becomes part of the test's name, so it must be unique in its table and keep to letters,
// digits and underscores.
struct TPageCase {
    std::string Name;
    QByteArray Bytes;
    std::uint8_t Type; // 0: refused
};

class PageMessages : public testing::TestWithParam<TPageCase> {};

// A refused message only has to give a reason. An accepted one is encoded again from its decoded
// fields, which catches a decoder that reports the right type but drops or alters bytes.
TEST_P(PageMessages, DecodeOrRefuse) {
    const TPageCase& c = GetParam();
    const TWebMessage message = WebProtocol::DecodePageMessage(c.Bytes);
    EXPECT_EQ(message.Type, c.Type) << message.Reason.toStdString();
    if (c.Type == 0) {
        EXPECT_FALSE(message.Reason.isEmpty());
        return;
    }
    // Whatever decodes is exactly what encoding the value gives (a Hello of another version aside).
    if (message.Type == wtHello && message.Hello.Version == WebProtocol::Version) {
        EXPECT_EQ(WebProtocol::EncodeHello(message.Hello), c.Bytes);
    }
    if (message.Type == wtAction) {
        EXPECT_EQ(WebProtocol::EncodeAction(message.Action), c.Bytes);
    }
    if (message.Type == wtShare) {
        EXPECT_EQ(WebProtocol::EncodeShare(message.Share), c.Bytes);
    }
    if (message.Type == wtConfirm) {
        EXPECT_EQ(WebProtocol::EncodeConfirm(message.Proof), c.Bytes);
    }
    if (message.Type == wtPageSealed) {
        // EncodeSealed serves both directions, 05 from the page and 8a from the desktop, so the
        // type is passed in.
        EXPECT_EQ(WebProtocol::EncodeSealed(wtPageSealed, message.Sealed), c.Bytes);
    }
}

// Many refusals lie one byte from an accepted form: a share of 31 or 33 bytes, or a sealed message
// whose 32 bytes are all tag. The name length c900 is 201 and agrees with the bytes that follow,
// so that case fails on the limit and not on a cut name. A features byte of 00 is refused because
// a Hello without features ends after the nonce; taking both would give one value two encodings.
INSTANTIATE_TEST_SUITE_P(
    Table, PageMessages,
    testing::Values(
        TPageCase{"hello", Hello, wtHello},
        // Version 1 carried the access code itself; it is read no further than its version.
        TPageCase{"hello_version_1_is_read_as_far_as_its_version", Hex("0101") + Id + Hex("0200") + "ab", wtHello},
        TPageCase{"hello_other_version_is_read_as_far_as_its_version", Hex("0103ffff"), wtHello},
        TPageCase{"hello_without_version", Hex("01"), 0},
        TPageCase{"hello_short_id", Hex("0102") + Id.left(15), 0},
        TPageCase{"hello_short_nonce", Hex("0102") + Id + Nonce.left(31), 0},
        TPageCase{"hello_with_features", Hello + Hex("01"), wtHello},
        TPageCase{"hello_bytes_after_features", Hello + "xy", 0},
        TPageCase{"hello_with_name", Hello + Hex("03" "0300") + "Ann", wtHello},
        TPageCase{"hello_name_bit_without_name", Hello + Hex("02"), 0},
        TPageCase{"hello_name_too_long", Hello + Hex("02" "c900") + QByteArray(201, 'n'), 0},
        TPageCase{"hello_bytes_after_name", Hello + Hex("02" "0100") + "Ax", 0},
        TPageCase{"hello_features_zero", Hello + Hex("00"), 0},
        TPageCase{"hello_name_not_utf8", Hello + Hex("02" "0100ff"), 0},
        TPageCase{"share", Hex("03") + B32, wtShare},
        TPageCase{"share_short", Hex("03") + B32.left(31), 0},
        TPageCase{"share_long", Hex("03") + B32 + "x", 0},
        TPageCase{"confirm", Hex("04") + B32, wtConfirm},
        TPageCase{"confirm_short", Hex("04") + B32.left(31), 0},
        TPageCase{"sealed_action", Hex("05") + WebProtocol::EncodeAck(1) + B32, wtPageSealed},
        TPageCase{"sealed_of_one_byte", Hex("05") + Hex("02") + B32, wtPageSealed},
        TPageCase{"sealed_without_message", Hex("05") + B32, 0},
        TPageCase{"sealed_short_tag", Hex("05") + B32.left(31), 0},
        TPageCase{"action_empty_payload", Hex("02" "01000000" "01"), wtAction},
        TPageCase{"action_unknown_kind", Hex("02" "01000000" "03") + "x", 0},
        TPageCase{"action_kind_zero", Hex("02" "01000000" "00"), 0},
        TPageCase{"action_without_kind", Hex("02" "01000000"), 0},
        TPageCase{"action_short_seq", Hex("020100"), 0},
        TPageCase{"empty", QByteArray(), 0},
        TPageCase{"desktop_type", Hex("8200000000"), 0},
        TPageCase{"unknown_type", Hex("06"), 0},
        TPageCase{"above_the_limit", Hex("02" "01000000" "01") + QByteArray(WebProtocol::MaxMessageBytes, 'x'), 0}),
    [](const testing::TestParamInfo<TPageCase>& Info) { return Info.param.Name; });

struct TDesktopCase {
    std::string Name;
    QByteArray Bytes;
    std::uint8_t Type;
};

class DesktopMessages : public testing::TestWithParam<TDesktopCase> {};

TEST_P(DesktopMessages, DecodeOrRefuse) {
    const TDesktopCase& c = GetParam();
    const TWebMessage message = WebProtocol::DecodeDesktopMessage(c.Bytes);
    EXPECT_EQ(message.Type, c.Type) << message.Reason.toStdString();
}

// The width 00800000 is 32768, one more than the side of 32767 that the surface case accepts. A
// Welcome may say 0 by 0 while there is no surface, but a Surface message with a zero side is
// refused. Reason 07 is accepted and 08 is not, so adding a reason moves that border. The sealed
// case wraps a lone 82, which is no complete Ack: the decoder splits off the tag and does not
// judge the inner message.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopMessages,
    testing::Values(TDesktopCase{"welcome", Hex("81" "00000000" "01000000" "01000000" "0000"), wtWelcome},
                    TDesktopCase{"welcome_without_surface_yet", Hex("81" "00000000" "00000000" "00000000" "0000"), wtWelcome},
                    TDesktopCase{"welcome_surface_too_wide", Hex("81" "00000000" "00800000" "01000000" "0000"), 0},
                    TDesktopCase{"welcome_name_cut", Hex("81" "00000000" "01000000" "01000000" "0500" "ab"), 0},
                    TDesktopCase{"ack", Hex("8201000000"), wtAck},
                    TDesktopCase{"ack_bytes_after", Hex("820100000000"), 0},
                    TDesktopCase{"surface", Hex("83" "01000000" "ff7f0000"), wtSurface},
                    TDesktopCase{"surface_zero", Hex("83" "00000000" "01000000"), 0},
                    TDesktopCase{"refused", Hex("84" "04" "0000"), wtRefused},
                    TDesktopCase{"refused_old_address", Hex("84" "07" "0000"), wtRefused},
                    TDesktopCase{"refused_unknown_reason", Hex("84" "08" "0000"), 0},
                    TDesktopCase{"not_taken", Hex("85" "05000000" "0000"), wtNotTaken},
                    TDesktopCase{"not_taken_short", Hex("85" "050000"), 0},
                    TDesktopCase{"challenge", Hex("88") + Nonce + B32, wtChallenge},
                    TDesktopCase{"challenge_short", Hex("88") + Nonce + B32.left(31), 0},
                    TDesktopCase{"proof", Hex("89") + B32, wtProof},
                    TDesktopCase{"proof_long", Hex("89") + B32 + "x", 0},
                    TDesktopCase{"sealed", Hex("8a" "82") + B32, wtDesktopSealed},
                    TDesktopCase{"sealed_without_message", Hex("8a") + B32, 0},
                    TDesktopCase{"page_type", Hex("0101"), 0}),
    [](const testing::TestParamInfo<TDesktopCase>& Info) { return Info.param.Name; });

} // namespace
