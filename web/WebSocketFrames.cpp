/*
 * Turns payloads into frames for the client, and the client's bytes back into events. The encoding
 * half keeps no state; the reader keeps its unread bytes, the fragments of the message under way
 * and an ended flag between calls. Feed appends a piece and runs ReadFrame until that returns
 * false, which means that more bytes are needed or that reading has ended. ReadFrame moves fRead
 * past a frame only once the whole of it is there, so a frame cut short is judged again from its
 * first byte on the next Feed. A fault or a close is the last event given.
 */
#include "web/WebSocketFrames.h"

#include <QCryptographicHash>
#include <QStringDecoder>
#include <QtEndian>

#include <utility>

using namespace Qt::StringLiterals;

namespace WebSocketFrames {

QByteArray AcceptKey(QByteArrayView Key) {
    // The GUID is the fixed one of RFC 6455. It is appended to the key's base64 text as sent; the
    // key is not decoded first.
    const QByteArray keyed = Key.toByteArray() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return QCryptographicHash::hash(keyed, QCryptographicHash::Sha1).toBase64();
}

bool IsValidKey(QByteArrayView Key) {
    // 16 bytes make 24 base64 characters with their padding. The decoded size is still checked
    // below, because 24 characters can also hold 17 or 18 bytes.
    if (Key.size() != 24)
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(Key.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 16;
}

QByteArray HandshakeResponse(QByteArrayView Key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           AcceptKey(Key) + "\r\n\r\n";
}

QByteArray Encode(TOpcode Opcode, QByteArrayView Payload) {
    QByteArray frame;
    // 10 is the longest header written here: two bytes and an eight-byte length, with no masking
    // key.
    frame.reserve(Payload.size() + 10);
    frame.append(char(0x80 | Opcode));
    const auto length = quint64(Payload.size());
    // The second byte holds a length up to 125 itself; 126 and 127 say that two or eight length
    // bytes follow. So 125 goes out as 7D, 126 as 7E 00 7E, and 65536 takes the eight-byte form.
    if (length < 126) {
        frame.append(char(length));
    } else if (length <= 0xFFFF) {
        frame.append(char(126));
        char bytes[2];
        qToBigEndian(quint16(length), bytes);
        frame.append(bytes, 2);
    } else {
        frame.append(char(127));
        char bytes[8];
        qToBigEndian(length, bytes);
        frame.append(bytes, 8);
    }
    frame.append(Payload);
    return frame;
}

QByteArray EncodeClose(int Code, const QString& Reason) {
    // Code 0 stands for a close without a code: the payload is empty and Reason is dropped, since
    // a reason can only follow a code.
    if (Code == 0)
        return Encode(woClose, {});
    QByteArray reason = Reason.toUtf8();
    if (reason.size() > 123) {
        // Back to the first byte of the character the cut would split.
        qsizetype cut = 123;
        // reason[123] exists, because the size is over 123. If it is the second byte of a
        // character begun at 122, the cut moves to 122 and the whole character goes.
        while (cut > 0 && (quint8(reason[cut]) & 0xC0) == 0x80)
            --cut;
        reason.truncate(cut);
    }
    char code[2];
    qToBigEndian(quint16(Code), code);
    return Encode(woClose, QByteArray(code, 2) + reason);
}

} // namespace WebSocketFrames

using namespace WebSocketFrames;

namespace {

// The codes a close frame may carry (RFC 6455 7.4 and the IANA registry): never those that only
// stand for a missing code or a dropped connection.
bool IsSendableCloseCode(int Code) {
    return (Code >= 1000 && Code <= 1003) || (Code >= 1007 && Code <= 1014) || (Code >= 3000 && Code <= 4999);
}

} // namespace

std::vector<TWebSocketEvent> TWebSocketReader::Feed(QByteArrayView Bytes) {
    std::vector<TWebSocketEvent> events;
    if (fEnded)
        return events;
    fBuffer.append(Bytes);
    while (ReadFrame(events)) {
    }
    // What was read goes once per piece, not once per frame.
    if (fEnded) {
        fBuffer.clear();
        fMessage.clear();
    } else {
        fBuffer.remove(0, fRead);
    }
    // fRead is an index into fBuffer, whose front has just been removed, so it has to start again
    // at 0.
    fRead = 0;
    return events;
}

void TWebSocketReader::Fault(std::vector<TWebSocketEvent>& Events, int Code, const QString& Reason) {
    Events.push_back({TWebSocketEvent::weFault, {}, Code, Reason});
    fEnded = true;
}

bool TWebSocketReader::ReadFrame(std::vector<TWebSocketEvent>& Events) {
    if (fEnded)
        return false;
    // This pointer holds for the whole call, as fBuffer is changed only in Feed, before and after
    // the loop.
    const auto* bytes = reinterpret_cast<const quint8*>(fBuffer.constData()) + fRead;
    const qsizetype available = fBuffer.size() - fRead;
    if (available < 2)
        return false;
    const bool fin = bytes[0] & 0x80;
    const int opcode = bytes[0] & 0x0F;
    const bool control = opcode & 0x08;
    // Everything that can be judged from the first two bytes is judged before any more arrive.
    if (bytes[0] & 0x70) {
        Fault(Events, wcProtocolError, u"a frame with a reserved bit set"_s);
        return false;
    }
    if (!(bytes[1] & 0x80)) {
        Fault(Events, wcProtocolError, u"an unmasked frame"_s);
        return false;
    }
    switch (opcode) {
    case woContinuation:
        if (!fInMessage) {
            Fault(Events, wcProtocolError, u"a continuation frame with no message under way"_s);
            return false;
        }
        break;
    case woBinary:
        if (fInMessage) {
            Fault(Events, wcProtocolError, u"a new message before the last one ended"_s);
            return false;
        }
        break;
    case woText:
        Fault(Events, wcProtocolError, u"a text message"_s);
        return false;
    case woClose:
    case woPing:
    case woPong:
        if (!fin) {
            Fault(Events, wcProtocolError, u"a fragmented control frame"_s);
            return false;
        }
        break;
    default:
        Fault(Events, wcProtocolError, u"a frame of the unknown opcode %1"_s.arg(opcode));
        return false;
    }

    quint64 length = bytes[1] & 0x7F;
    qsizetype header = 2;
    if (length == 126) {
        if (available < 4)
            return false;
        length = qFromBigEndian<quint16>(bytes + 2);
        header = 4;
    } else if (length == 127) {
        if (available < 10)
            return false;
        length = qFromBigEndian<quint64>(bytes + 2);
        header = 10;
        if (length >> 63) {
            Fault(Events, wcProtocolError, u"a length with its top bit set"_s);
            return false;
        }
    }
    if (control && length > 125) {
        Fault(Events, wcProtocolError, u"a control frame over 125 bytes"_s);
        return false;
    }
    // The limit is for the whole message, so the fragments already gathered count. With a limit of
    // 4096 and 4000 bytes gathered, a fragment of 96 passes and one of 97 is refused. The check
    // also bounds length before it is cast to qsizetype below.
    if (!control && length > quint64(fMaxMessageBytes - fMessage.size())) {
        Fault(Events, wcTooBig, u"a message over %1 bytes"_s.arg(fMaxMessageBytes));
        return false;
    }
    header += 4; // the masking key
    // The header is tested first so that the difference cannot be negative when it becomes
    // unsigned. Nothing has been consumed yet, so returning here only waits for more bytes.
    if (available < header || quint64(available - header) < length)
        return false;

    const quint8* mask = bytes + header - 4;
    QByteArray payload(reinterpret_cast<const char*>(bytes + header), qsizetype(length));
    char* data = payload.data();
    for (qsizetype i = 0; i < payload.size(); ++i)
        data[i] = char(quint8(data[i]) ^ mask[i & 3]);
    fRead += header + qsizetype(length);

    // Control frames return from this switch without touching fMessage or fInMessage, which lets a
    // ping come between two fragments without disturbing the message.
    switch (opcode) {
    case woPing:
        Events.push_back({TWebSocketEvent::wePing, payload});
        return true;
    case woPong:
        Events.push_back({TWebSocketEvent::wePong, payload});
        return true;
    case woClose: {
        if (payload.size() == 1) {
            Fault(Events, wcProtocolError, u"a close frame of one byte"_s);
            return false;
        }
        if (payload.isEmpty()) {
            Events.push_back({TWebSocketEvent::weClose, {}, wcNoCode});
            fEnded = true; // nothing follows a close
            return false;
        }
        const int code = qFromBigEndian<quint16>(payload.constData());
        if (!IsSendableCloseCode(code)) {
            Fault(Events, wcProtocolError, u"a close frame with code %1"_s.arg(code));
            return false;
        }
        // Stateless makes a character cut off at the end an error instead of something kept for a
        // next call. The decoding runs when its result becomes the QString, so hasError must be
        // asked after that.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString reason = utf8(QByteArrayView(payload).sliced(2));
        if (utf8.hasError()) {
            Fault(Events, wcInvalidData, u"a close reason that is not UTF-8"_s);
            return false;
        }
        Events.push_back({TWebSocketEvent::weClose, {}, code, reason});
        fEnded = true;
        return false;
    }
    default:
        break;
    }
    // A data frame: a message whole in one frame goes out as it is; fragments gather until the last.
    if (fin && !fInMessage) {
        Events.push_back({TWebSocketEvent::weMessage, payload});
        return true;
    }
    fMessage.append(payload);
    // A first fragment sets this, middle ones keep it, and the last clears it, so that the next
    // frame may begin a new message.
    fInMessage = !fin;
    if (fin)
        Events.push_back({TWebSocketEvent::weMessage, std::exchange(fMessage, {})});
    return true;
}
