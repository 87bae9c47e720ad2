// The WebSocket frames of the desktop's end: what a client's bytes say, however they are cut into
// pieces, and the frames the desktop sends.
#include "web/WebSocketFrames.h"
#include "web/tests/ClientFrames.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace WebSocketFrames;

namespace {

constexpr qint64 MaxMessage = 100'000;

QByteArray CloseBody(int Code, const QByteArray& Reason = {}) {
    return QByteArray(1, char(Code >> 8)) + char(Code & 0xFF) + Reason;
}

// What the reader said, one word per event: "message abc", "ping p", "pong", "close 1000 bye",
// "fault 1002" (a long payload shows as its size: "message #300").
std::vector<std::string> Said(const std::vector<TWebSocketEvent>& Events) {
    std::vector<std::string> said;
    for (const TWebSocketEvent& event : Events) {
        const std::string payload = event.Payload.size() > 20 ? "#" + std::to_string(event.Payload.size())
                                                              : event.Payload.toStdString();
        switch (event.Kind) {
        case TWebSocketEvent::weMessage:
            said.push_back("message " + payload);
            break;
        case TWebSocketEvent::wePing:
            said.push_back("ping " + payload);
            break;
        case TWebSocketEvent::wePong:
            said.push_back("pong");
            break;
        case TWebSocketEvent::weClose:
            said.push_back("close " + std::to_string(event.Code) + (event.Reason.isEmpty() ? "" : " " + event.Reason.toStdString()));
            break;
        case TWebSocketEvent::weFault:
            said.push_back("fault " + std::to_string(event.Code));
            break;
        }
    }
    return said;
}

// Everything the reader says of Bytes, fed in pieces of Piece bytes (0: at once).
std::vector<std::string> Read(const QByteArray& Bytes, qsizetype Piece) {
    TWebSocketReader reader(MaxMessage);
    std::vector<TWebSocketEvent> events;
    const qsizetype step = Piece > 0 ? Piece : std::max<qsizetype>(Bytes.size(), 1);
    for (qsizetype at = 0; at < Bytes.size(); at += step) {
        for (TWebSocketEvent& event : reader.Feed(QByteArrayView(Bytes).sliced(at, std::min(step, Bytes.size() - at))))
            events.push_back(std::move(event));
    }
    return Said(events);
}

struct TCase {
    std::string Name;
    QByteArray Bytes;
    std::vector<std::string> Said;
};

class Frames : public testing::TestWithParam<TCase> {};

// The same events whether the bytes come at once, a byte at a time or in odd pieces.
TEST_P(Frames, ReadInAnyPieces) {
    const TCase& c = GetParam();
    EXPECT_EQ(Read(c.Bytes, 0), c.Said);
    EXPECT_EQ(Read(c.Bytes, 1), c.Said);
    EXPECT_EQ(Read(c.Bytes, 3), c.Said);
}

const QByteArray Big(300, 'x');
const QByteArray Huge(70'000, 'y');

INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    testing::Values(
        TCase{"binary", ClientFrame(0x82, "hello"), {"message hello"}},
        TCase{"empty_binary", ClientFrame(0x82, ""), {"message "}},
        TCase{"two_messages", ClientFrame(0x82, "a") + ClientFrame(0x82, "b"), {"message a", "message b"}},
        TCase{"length_of_16_bits", ClientFrame(0x82, Big), {"message #300"}},
        TCase{"length_of_64_bits", ClientFrame(0x82, Huge), {"message #70000"}},
        TCase{"fragments", ClientFrame(0x02, "ab") + ClientFrame(0x00, "cd") + ClientFrame(0x80, "ef"), {"message abcdef"}},
        TCase{"ping_between_fragments", ClientFrame(0x02, "ab") + ClientFrame(0x89, "p") + ClientFrame(0x80, "cd"),
              {"ping p", "message abcd"}},
        TCase{"pong", ClientFrame(0x8A, "x"), {"pong"}},
        TCase{"unmasked", ClientFrame(0x82, "abc", false), {"fault 1002"}},
        TCase{"unmasked_after_a_message", ClientFrame(0x82, "a") + ClientFrame(0x82, "b", false), {"message a", "fault 1002"}},
        TCase{"nothing_read_after_a_fault", ClientFrame(0x82, "b", false) + ClientFrame(0x82, "a"), {"fault 1002"}},
        TCase{"unmasked_ping", ClientFrame(0x89, "p", false), {"fault 1002"}},
        TCase{"reserved_bit", ClientFrame(0xC2, "abc"), {"fault 1002"}},
        TCase{"reserved_data_opcode", ClientFrame(0x83, "abc"), {"fault 1002"}},
        TCase{"reserved_control_opcode", ClientFrame(0x8B, "abc"), {"fault 1002"}},
        TCase{"text", ClientFrame(0x81, "abc"), {"fault 1002"}},
        TCase{"continuation_without_a_message", ClientFrame(0x80, "abc"), {"fault 1002"}},
        TCase{"message_within_a_message", ClientFrame(0x02, "ab") + ClientFrame(0x82, "cd"), {"fault 1002"}},
        TCase{"fragmented_ping", ClientFrame(0x09, "p"), {"fault 1002"}},
        TCase{"ping_of_126_bytes", ClientFrame(0x89, QByteArray(126, 'p')), {"fault 1002"}},
        // Judged from the header alone: the payload never comes.
        TCase{"message_past_the_limit", ClientFrame(0x82, {}, true, MaxMessage + 1), {"fault 1009"}},
        TCase{"length_of_2_to_the_62", ClientFrame(0x82, {}, true, qint64(1) << 62), {"fault 1009"}},
        TCase{"length_with_its_top_bit", QByteArray("\x82\xff\x80\0\0\0\0\0\0\x01", 10) + QByteArray(4, 'k'),
              {"fault 1002"}},
        TCase{"fragments_past_the_limit", ClientFrame(0x02, Huge) + ClientFrame(0x80, Huge), {"fault 1009"}},
        TCase{"close", ClientFrame(0x88, CloseBody(1000, "bye")), {"close 1000 bye"}},
        TCase{"close_without_code", ClientFrame(0x88, ""), {"close 1005"}},
        TCase{"close_of_an_application_code", ClientFrame(0x88, CloseBody(4000)), {"close 4000"}},
        TCase{"nothing_read_after_a_close", ClientFrame(0x88, CloseBody(1001)) + ClientFrame(0x82, "a"), {"close 1001"}},
        TCase{"close_of_one_byte", ClientFrame(0x88, "x"), {"fault 1002"}},
        TCase{"close_code_for_no_code", ClientFrame(0x88, CloseBody(1005)), {"fault 1002"}},
        TCase{"close_code_below_1000", ClientFrame(0x88, CloseBody(999)), {"fault 1002"}},
        TCase{"close_code_unassigned", ClientFrame(0x88, CloseBody(2000)), {"fault 1002"}},
        TCase{"close_reason_not_utf8", ClientFrame(0x88, CloseBody(1000, "\xc3\x28")), {"fault 1007"}}),
    [](const testing::TestParamInfo<TCase>& Info) { return Info.param.Name; });

// A frame of the desktop's, masked as a client would send it, so that the reader can read it back.
QByteArray AsClientWouldSend(const QByteArray& Frame) {
    const auto* bytes = reinterpret_cast<const quint8*>(Frame.constData());
    const qsizetype header = (bytes[1] & 0x7F) == 127 ? 10 : (bytes[1] & 0x7F) == 126 ? 4 : 2;
    return ClientFrame(bytes[0], Frame.mid(header));
}

TEST(Frames, SentFramesHaveTheShortestLength) {
    for (const qsizetype size : {0, 125, 126, 65535, 65536}) {
        const QByteArray frame = Encode(woBinary, QByteArray(size, 'z'));
        const qsizetype header = size < 126 ? 2 : size <= 65535 ? 4 : 10;
        ASSERT_EQ(frame.size(), header + size) << size;
        EXPECT_EQ(quint8(frame[0]), 0x82);
        EXPECT_EQ(quint8(frame[1]) & 0x80, 0) << "a server's frames are not masked";
        EXPECT_EQ(Read(AsClientWouldSend(frame), 0),
                  std::vector<std::string>{size > 20 ? "message #" + std::to_string(size) : "message " + std::string(size, 'z')});
    }
}

// A long reason is cut to what a control frame holds, never inside a character.
TEST(Frames, CloseReasonIsCutBetweenCharacters) {
    const QString reason = QString(100, QChar(u'\u00e9')); // 200 bytes of UTF-8
    const QByteArray frame = EncodeClose(1008, reason);
    ASSERT_LE(frame.size(), 2 + 125);
    const QByteArray body = frame.mid(2);
    EXPECT_EQ(body.left(2), QByteArray("\x03\xf0", 2));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString read = utf8(body.mid(2));
    EXPECT_FALSE(utf8.hasError());
    EXPECT_EQ(read, QString(61, QChar(u'\u00e9')));
    EXPECT_EQ(Read(AsClientWouldSend(EncodeClose(0, {})), 0), std::vector<std::string>{"close 1005"});
}

TEST(Frames, HandshakeOfTheRfcExample) {
    EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(IsValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
    for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZ!==",
                            "dGhlIHNhbXBsZSBub25jZXg="})
        EXPECT_FALSE(IsValidKey(bad)) << bad;
    const QByteArray response = HandshakeResponse("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_TRUE(response.startsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_TRUE(response.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    EXPECT_TRUE(response.endsWith("\r\n\r\n"));
}

} // namespace
