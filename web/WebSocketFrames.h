#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// The WebSocket protocol (RFC 6455) as the desktop's end speaks it to the drawing page: binary
// messages only, no extensions, no subprotocol. The frames are values in, values out here; TWebSocket
// (web/WebSocket.h) moves them.
namespace WebSocketFrames {

enum TOpcode : std::uint8_t {
    woContinuation = 0x0,
    woText = 0x1,
    woBinary = 0x2,
    woClose = 0x8,
    woPing = 0x9,
    woPong = 0xA,
};

// The close codes the desktop sends.
enum TCloseCode : std::uint16_t {
    wcNormal = 1000,
    wcGoingAway = 1001,
    wcProtocolError = 1002,
    wcInvalidData = 1007,
    wcPolicyViolated = 1008,
    wcTooBig = 1009,
    wcInternalError = 1011,
    // Received only: a close frame without a code.
    wcNoCode = 1005,
};

// The Sec-WebSocket-Accept of a handshake's Sec-WebSocket-Key.
QByteArray AcceptKey(QByteArrayView Key);
// Whether Key is what a client must send: the base64 of 16 bytes.
bool IsValidKey(QByteArrayView Key);
// The 101 answer to an upgrade with Key: only the handshake's own headers.
QByteArray HandshakeResponse(QByteArrayView Key);

// One whole frame from the desktop (unmasked, as a server's frames are).
QByteArray Encode(TOpcode Opcode, QByteArrayView Payload);
// A close frame; Reason is cut, never within a character, to the 123 bytes a control frame leaves it.
QByteArray EncodeClose(int Code, const QString& Reason);

} // namespace WebSocketFrames

// What a client's frames said, in order.
struct TWebSocketEvent {
    enum TKind : std::uint8_t {
        weMessage, // a whole binary message in Payload
        wePing,    // Payload is what the pong must carry
        wePong,
        weClose,   // the client closes with Code (wcNoCode when it gave none) and Reason
        weFault,   // the client broke the protocol: close with Code; Reason says how, for the log
    };
    TKind Kind = weMessage;
    QByteArray Payload{};
    int Code = 0;
    QString Reason{};
};

// Reads a client's frames from bytes that arrive in pieces of any size. Every frame must be masked,
// carry no reserved bit and no unknown opcode; control frames are whole and small and may come
// between the fragments of a message; a text message is refused, as the page sends binary only. A
// message's size is judged from a frame's header, before its payload arrives, so a peer claiming a
// huge one is refused at once instead of buffered. The first fault ends reading: nothing after it is
// looked at.
class TWebSocketReader {
public:
    explicit TWebSocketReader(qint64 MaxMessageBytes) : fMaxMessageBytes(MaxMessageBytes) {}

    // Takes Bytes and returns what the frames now whole said.
    std::vector<TWebSocketEvent> Feed(QByteArrayView Bytes);
    // Whether reading has ended, at a fault or at the client's close.
    bool Ended() const { return fEnded; }

private:
    // The next whole frame from fBuffer at fRead, appended to Events; false when it has not all arrived
    // yet (or reading has ended).
    bool ReadFrame(std::vector<TWebSocketEvent>& Events);
    void Fault(std::vector<TWebSocketEvent>& Events, int Code, const QString& Reason);

    qint64 fMaxMessageBytes;
    // The bytes not yet read, from fRead on.
    QByteArray fBuffer{};
    qsizetype fRead = 0;
    // The fragments of a message so far, while one is under way.
    QByteArray fMessage{};
    bool fInMessage = false;
    bool fEnded = false;
};
