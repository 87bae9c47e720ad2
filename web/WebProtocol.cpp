/*
 * Turns the messages between a page and the desktop into bytes and back. A message starts with its
 * type byte; numbers go low byte first, strings carry a u16 length, and an action's payload runs
 * to the end without one. The encoders append fields in the order in which the decoders read them,
 * so the two must change together. A decoder runs a TReader over the bytes and returns either a
 * filled message or a default one with a reason. Sealed messages are only split here: the caller
 * checks the tag, then decodes the inner message with a second call.
 */
#include "web/WebProtocol.h"

#include "link/LittleEndian.h"

#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace {

void PutU16(QByteArray& Out, std::uint16_t Value) {
    Out.append(char(Value & 0xFF));
    Out.append(char(Value >> 8));
}

using LittleEndian::PutU32;

// A u16 length and that many bytes of UTF-8; a longer string is cut at a character boundary.
void PutString(QByteArray& Out, const QString& Text) {
    QByteArray bytes = Text.toUtf8();
    if (bytes.size() > 0xFFFF) {
        // bytes[end] is the first byte to be dropped. If it is a continuation byte (10xxxxxx),
        // cutting there would split a character, so the cut moves back to that character's lead
        // byte. With 32768 two-byte characters (65536 bytes), index 65535 is a continuation byte
        // and the cut falls at 65534.
        qsizetype end = 0xFFFF;
        while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
            --end;
        bytes.truncate(end);
    }
    PutU16(Out, std::uint16_t(bytes.size()));
    Out.append(bytes);
}

// Reads fields in order; once a read fails every later one fails too, so a decoder checks Ok() once.
class TReader {
public:
    explicit TReader(const QByteArray& Bytes) : fBytes(Bytes) {}

    std::uint8_t U8() {
        if (!Has(1))
            return 0;
        return static_cast<std::uint8_t>(fBytes[fAt++]);
    }
    std::uint16_t U16() {
        if (!Has(2))
            return 0;
        // Low byte first: the bytes 34 12 give 0x1234.
        const auto value = std::uint16_t(Byte(0) | Byte(1) << 8);
        fAt += 2;
        return value;
    }
    std::uint32_t U32() {
        if (!Has(4))
            return 0;
        const std::uint32_t value = Byte(0) | Byte(1) << 8 | Byte(2) << 16 | std::uint32_t(Byte(3)) << 24;
        fAt += 4;
        return value;
    }
    QByteArray Bytes(qsizetype Count) {
        if (!Has(Count))
            return {};
        const QByteArray out = fBytes.mid(fAt, Count);
        fAt += Count;
        return out;
    }
    // Does not ask Has: after a failed read it would still hand out what lies ahead, so a caller
    // checks Ok() or the size first.
    QByteArray Rest() {
        const QByteArray out = fBytes.mid(fAt);
        fAt = fBytes.size();
        return out;
    }
    QString String() {
        // When the length cannot be read it comes back as 0, and Bytes then fails too because fOk
        // is already false; the one check below covers both.
        const std::uint16_t length = U16();
        const QByteArray bytes = Bytes(length);
        if (!fOk)
            return {};
        // A byte order mark at the start is text like any other: it must come back when encoded again.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        // Naming the type QString makes the decoding happen here. The call returns a lazy object,
        // and with auto hasError() would be asked before any byte was decoded.
        QString text = decoder(bytes);
        if (decoder.hasError()) {
            fOk = false;
            fReason = u"a string is not UTF-8"_s;
            return {};
        }
        return text;
    }

    bool Ok() const { return fOk; }
    bool AtEnd() const { return fAt == fBytes.size(); }
    const QString& Reason() const { return fReason; }

private:
    // Compares Count with what is left, so fAt never moves past the end. Only the first failure
    // sets the reason; later reads fail because of it and would hide the cause.
    bool Has(qsizetype Count) {
        if (fOk && fBytes.size() - fAt >= Count)
            return true;
        if (fOk)
            fReason = u"the message ends early"_s;
        fOk = false;
        return false;
    }
    // Unchecked, so Has must come first. The cast keeps a byte such as 0xFF from widening to a
    // negative number where char is signed.
    std::uint32_t Byte(qsizetype Offset) const { return static_cast<unsigned char>(fBytes[fAt + Offset]); }

    // A reference, not a copy: the array given to the constructor must outlive the reader, so a
    // temporary must not be passed.
    const QByteArray& fBytes;
    qsizetype fAt = 0;
    bool fOk = true;
    QString fReason;
};

// Starts from a fresh message, so no field read before the failure reaches the caller.
TWebMessage Invalid(const QString& Reason) {
    TWebMessage message;
    message.Reason = Reason;
    return message;
}

// The reader's reason, or that bytes were left over.
TWebMessage Finish(TReader& Reader, TWebMessage Message) {
    // Asked before AtEnd: a failed read usually leaves bytes unread, and the real reason would be
    // reported as bytes left over.
    if (!Reader.Ok())
        return Invalid(Reader.Reason());
    if (!Reader.AtEnd())
        return Invalid(u"bytes after the end of the message"_s);
    return Message;
}

// A sealed message: the message it holds (at least its type byte), then the tag.
TWebMessage DecodeSealed(TReader& Reader, const QByteArray& Bytes, TWebMessage Message) {
    // One byte for the outer type, at least one for the message inside, then the tag.
    if (Bytes.size() < 1 + 1 + WebProtocol::TagBytes)
        return Invalid(u"a sealed message too short to hold a message and its tag"_s);
    // The type byte is already read, so this takes everything between it and the last TagBytes
    // bytes. No length field is needed, and Rest gets exactly the tag.
    Message.Sealed.Message = Reader.Bytes(Bytes.size() - 1 - WebProtocol::TagBytes);
    Message.Sealed.Tag = Reader.Rest();
    return Message;
}

bool SurfaceInRange(const TSurfaceSize& Size) {
    return Size.Width >= 1 && Size.Height >= 1 && Size.Width <= TSurfaceSize::MaxSide &&
           Size.Height <= TSurfaceSize::MaxSide;
}

} // namespace

namespace WebProtocol {

QByteArray EncodeHello(const TWebHello& Hello) {
    QByteArray out;
    out.append(char(wtHello));
    out.append(char(Hello.Version));
    // Cut or padded with zeros to the exact size, since the decoder finds the next field by
    // position. A shorter id therefore comes back padded, not as it was given.
    out.append(Hello.PageId.left(PageIdBytes).leftJustified(PageIdBytes, '\0'));
    out.append(Hello.Nonce.left(NonceBytes).leftJustified(NonceBytes, '\0'));
    // A features byte of 0 is left out, because DecodePageMessage refuses it. The name follows
    // only when its bit is set.
    if (Hello.Features != 0)
        out.append(char(Hello.Features));
    if (Hello.Features & hfName)
        PutString(out, Hello.Name);
    return out;
}

QByteArray EncodeAction(const TWebAction& Action) {
    QByteArray out;
    // Six bytes come before the payload: type 1, Seq 4, kind 1.
    out.reserve(6 + Action.Payload.size());
    out.append(char(wtAction));
    PutU32(out, Action.Seq);
    out.append(char(Action.Kind));
    out.append(Action.Payload);
    return out;
}

QByteArray EncodeShare(const QByteArray& Share) {
    // Neither padded nor cut: a share that is not ShareBytes long is refused by the decoder.
    return char(wtShare) + Share;
}

QByteArray EncodeConfirm(const QByteArray& Proof) {
    return char(wtConfirm) + Proof;
}

QByteArray EncodeChallenge(const TWebChallenge& Challenge) {
    // No lengths are written, so a nonce of another size than NonceBytes would shift where the
    // share is read.
    return char(wtChallenge) + Challenge.Nonce + Challenge.Share;
}

QByteArray EncodeProof(const QByteArray& Proof) {
    return char(wtProof) + Proof;
}

// Type gives the direction: a page's sealed message and a desktop's have different type bytes, and
// each decoder accepts only the one sent to its side.
QByteArray EncodeSealed(TWebMessageType Type, const TWebSealed& Sealed) {
    QByteArray out;
    out.reserve(1 + Sealed.Message.size() + Sealed.Tag.size());
    out.append(char(Type));
    out.append(Sealed.Message);
    out.append(Sealed.Tag);
    return out;
}

QByteArray EncodeWelcome(const TWebWelcome& Welcome) {
    QByteArray out;
    out.append(char(wtWelcome));
    PutU32(out, Welcome.LastSeq);
    PutU32(out, Welcome.Surface.Width);
    PutU32(out, Welcome.Surface.Height);
    PutString(out, Welcome.DesktopName.left(MaxNameCharacters));
    return out;
}

QByteArray EncodeAck(std::uint32_t Seq) {
    QByteArray out;
    out.append(char(wtAck));
    PutU32(out, Seq);
    return out;
}

// The range is not checked here; DecodeDesktopMessage refuses a side of 0 or one above MaxSide.
QByteArray EncodeSurface(const TSurfaceSize& Size) {
    QByteArray out;
    out.append(char(wtSurface));
    PutU32(out, Size.Width);
    PutU32(out, Size.Height);
    return out;
}

QByteArray EncodeRefused(const TWebRefused& Refused) {
    QByteArray out;
    out.append(char(wtRefused));
    out.append(char(Refused.Reason));
    PutString(out, Refused.Text);
    return out;
}

QByteArray EncodeNotTaken(const TWebNotTaken& NotTaken) {
    QByteArray out;
    out.append(char(wtNotTaken));
    PutU32(out, NotTaken.Seq);
    PutString(out, NotTaken.Text);
    return out;
}

TWebMessage DecodePageMessage(const QByteArray& Bytes) {
    if (Bytes.isEmpty())
        return Invalid(u"an empty message"_s);
    // Checked before any field is read or copied.
    if (Bytes.size() > MaxMessageBytes)
        return Invalid(u"a message above the size limit"_s);
    TReader reader(Bytes);
    TWebMessage message;
    message.Type = reader.U8();
    switch (message.Type) {
    case wtHello:
        message.Hello.Version = reader.U8();
        // Returned with its type set and the other fields unread, so the caller can tell an
        // unsupported version from a broken message. It must look at Version before using the
        // nonce or the page id.
        if (reader.Ok() && message.Hello.Version != Version)
            return message; // the rest is in a layout this side does not know
        message.Hello.PageId = reader.Bytes(PageIdBytes);
        message.Hello.Nonce = reader.Bytes(NonceBytes);
        // A Hello may end after the nonce; only bytes beyond it are read as features.
        if (reader.Ok() && !reader.AtEnd()) {
            message.Hello.Features = reader.U8();
            // A page that understands none of the features leaves the byte out: one form each.
            if (reader.Ok() && message.Hello.Features == 0)
                return Invalid(u"a Hello's features byte is 0"_s);
            // Other bits are let through, but any field they brought along would be left over and
            // refused by Finish.
            if (message.Hello.Features & hfName) {
                message.Hello.Name = reader.String();
                // The limit is in UTF-8 bytes, not characters: an é counts as two.
                if (reader.Ok() && message.Hello.Name.toUtf8().size() > MaxPageNameBytes)
                    return Invalid(u"a name of over %1 bytes"_s.arg(MaxPageNameBytes));
            }
        }
        return Finish(reader, message);
    case wtAction: {
        message.Action.Seq = reader.U32();
        const std::uint8_t kind = reader.U8();
        // Asked before the kind is judged: a failed read gives 0, and a message cut short would be
        // reported as an unknown kind.
        if (!reader.Ok())
            return Invalid(reader.Reason());
        if (kind != wkSceneUpdate && kind != wkStrokeProgress)
            return Invalid(u"an action of unknown kind %1"_s.arg(kind));
        message.Action.Kind = TWebActionKind(kind);
        // Everything left belongs to the payload, which may be empty, so there is nothing for
        // Finish to check.
        message.Action.Payload = reader.Rest();
        return message;
    }
    case wtShare:
        // Only the length is settled here: fewer bytes fail the read and more fail Finish. Whether
        // the share is a valid element is found out by the pairing.
        message.Share = reader.Bytes(ShareBytes);
        return Finish(reader, message);
    case wtConfirm:
        message.Proof = reader.Bytes(ProofBytes);
        return Finish(reader, message);
    case wtPageSealed:
        return DecodeSealed(reader, Bytes, message);
    default:
        return Invalid(u"a page does not send messages of type 0x%1"_s.arg(int(message.Type), 2, 16, QChar(u'0')));
    }
}

TWebMessage DecodeDesktopMessage(const QByteArray& Bytes) {
    if (Bytes.isEmpty())
        return Invalid(u"an empty message"_s);
    TReader reader(Bytes);
    TWebMessage message;
    message.Type = reader.U8();
    switch (message.Type) {
    case wtWelcome:
        message.Welcome.LastSeq = reader.U32();
        message.Welcome.Surface.Width = reader.U32();
        message.Welcome.Surface.Height = reader.U32();
        message.Welcome.DesktopName = reader.String();
        // A default size passes in a Welcome without the range check; a Surface message makes no
        // such exception.
        if (reader.Ok() && !(message.Welcome.Surface == TSurfaceSize{}) && !SurfaceInRange(message.Welcome.Surface))
            return Invalid(u"a surface size out of range"_s);
        return Finish(reader, message);
    case wtAck:
        message.AckSeq = reader.U32();
        return Finish(reader, message);
    case wtSurface:
        message.Surface.Width = reader.U32();
        message.Surface.Height = reader.U32();
        if (reader.Ok() && !SurfaceInRange(message.Surface))
            return Invalid(u"a surface size out of range"_s);
        return Finish(reader, message);
    case wtRefused: {
        const std::uint8_t reason = reader.U8();
        message.Refused.Text = reader.String();
        // Every number between these two bounds is accepted, so a refusal added outside them needs
        // the bounds moved as well.
        if (reader.Ok() && (reason < wrCodeNeeded || reason > wrOldAddress))
            return Invalid(u"an unknown refusal %1"_s.arg(reason));
        // After a failed read this may cast a 0, but Finish then throws the message away.
        message.Refused.Reason = TWebRefusal(reason);
        return Finish(reader, message);
    }
    case wtNotTaken:
        message.NotTaken.Seq = reader.U32();
        message.NotTaken.Text = reader.String();
        return Finish(reader, message);
    case wtChallenge:
        message.Challenge.Nonce = reader.Bytes(NonceBytes);
        message.Challenge.Share = reader.Bytes(ShareBytes);
        return Finish(reader, message);
    case wtProof:
        message.Proof = reader.Bytes(ProofBytes);
        return Finish(reader, message);
    case wtDesktopSealed:
        return DecodeSealed(reader, Bytes, message);
    default:
        return Invalid(u"a desktop does not send messages of type 0x%1"_s.arg(int(message.Type), 2, 16, QChar(u'0')));
    }
}

QString ActionHint(TWebActionKind Kind) {
    // Any kind other than stroke progress gets the scene update hint.
    return Kind == wkStrokeProgress ? AppProtocol::StrokeProgressHint : AppProtocol::SceneUpdateHint;
}

} // namespace WebProtocol

QByteArray WebProtocol::EncodeSceneSync(const QByteArray& Payload) {
    QByteArray out;
    // Room for the type byte too, so that the two appends need no second allocation.
    out.reserve(Payload.size() + 1);
    out.append(static_cast<char>(wtSceneSync));
    out.append(Payload);
    return out;
}

QByteArray WebProtocol::EncodeLiveStrokes(const QByteArray& Payload) {
    QByteArray out;
    out.reserve(Payload.size() + 1);
    out.append(static_cast<char>(wtLiveStrokes));
    // Appended as it is, with no length: the payload ends where the message does.
    out.append(Payload);
    return out;
}
