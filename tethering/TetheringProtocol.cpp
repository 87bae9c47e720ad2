/*
 * Packs CBOR maps into frames with a length prefix, and cuts a received byte stream back into
 * maps. Received bytes enter through Append, and Next takes out one frame at a time and passes its
 * payload to DecodePayload. That runs the recursive ReadItem under a shared TItemBudget, so size
 * limits act while reading and not afterwards. Next then insists on a positive integer type, the
 * same key that MakeMessage writes. A failure latches in the decoder, because after a bad frame
 * the start of the following one can't be trusted.
 */
#include "tethering/TetheringProtocol.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QtEndian>

#include <limits>

// Warnings (bad input) and information (dead peers, wrong pairing answers) show by default.
Q_LOGGING_CATEGORY(lcTethering, "zelvane.tethering", QtInfoMsg)

namespace TetheringProtocol {

namespace {

const QLatin1StringView TypeKey("t");

} // namespace

QString MessageTypeName(int Type) {
    static const char* const names[] = {"?",          "Hello",         "PairRequest",  "PairChallenge",
                                        "PairResponse", "PairResult",  "Unpair",       "UnpairDone",
                                        "ProfilesRequest", "ProfilesList", "ConnectProfile", "ConnectResult",
                                        "Resource",   "ResourceAck",   "Ping",         "Goodbye",
                                        "Error"};
    // The table is indexed by the message type's number, so a new TMessageType needs its name at
    // the same position. Index 0 is only a filler: 0 gives "unknown(0)", and 17 is past the end
    // and gives "unknown(17)".
    if (Type <= 0 || Type >= static_cast<int>(std::size(names)))
        return QStringLiteral("unknown(%1)").arg(Type);
    return QLatin1StringView(names[Type]);
}

QByteArray EncodeFrame(const QCborMap& Message) {
    const QByteArray payload = Message.toCborValue().toCbor();
    // The four bytes may start uninitialized because the big-endian length written next covers
    // them all.
    QByteArray frame(FrameHeaderSize, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
    frame.append(payload);
    return frame;
}

void TFrameDecoder::Append(const QByteArray& Bytes) {
    if (fFailed)
        return;
    // Drop what was consumed before growing, so the buffer holds at most one frame and a piece.
    if (fOffset > 0 && fOffset == fBuffer.size()) {
        fBuffer.clear();
        fOffset = 0;
    } else if (fOffset > 64 * 1024) {
        // Removing from the front moves the remaining bytes, so it waits until more than 64 KiB
        // are consumed instead of paying that for each small frame.
        fBuffer.remove(0, fOffset);
        fOffset = 0;
    }
    fBuffer.append(Bytes);
}

TFrameDecoder::TResult TFrameDecoder::Next(QCborMap& Message, QString& Error) {
    if (fFailed) {
        Error = QStringLiteral("decoder already failed");
        return frError;
    }
    // Neither early return moves fOffset, so a later call reads the same header again once more
    // bytes are in.
    if (Buffered() < FrameHeaderSize)
        return frNeedMore;
    const quint32 length = qFromBigEndian<quint32>(fBuffer.constData() + fOffset);
    // Checked before waiting for the payload, so an oversized frame is refused on its four header
    // bytes alone.
    if (length == 0 || length > static_cast<quint32>(fMaxFrameSize)) {
        fFailed = true;
        Error = QStringLiteral("frame length %1 outside 1..%2").arg(length).arg(fMaxFrameSize);
        return frError;
    }
    if (Buffered() < FrameHeaderSize + static_cast<qsizetype>(length))
        return frNeedMore;
    const QByteArray payload = fBuffer.mid(fOffset + FrameHeaderSize, length);
    // With a 10-byte payload at offset 0, the offset becomes 14, where the next header starts.
    fOffset += FrameHeaderSize + length;
    if (!DecodePayload(payload, Message, Error, fMaxItems, fMaxDepth)) {
        fFailed = true;
        return frError;
    }
    // A missing key gives an undefined value, which is no integer and fails here too. Numbers
    // above the known types pass, so the caller has to handle them.
    if (!Message.value(TypeKey).isInteger() || Message.value(TypeKey).toInteger() <= 0) {
        fFailed = true;
        Error = QStringLiteral("message without an unsigned type");
        return frError;
    }
    return frMessage;
}

namespace {

// What one payload may still hold, and why reading stopped when it went past that.
struct TItemBudget {
    int ItemsLeft = 0;
    int MaxDepth = 0;
    QString Exceeded;

    // Counts one more item at Depth (0 for the payload's map); false when that is one too many.
    bool Take(int Depth) {
        // Once a limit is passed every later call fails as well, which keeps the first reason and
        // unwinds the recursion.
        if (!Exceeded.isEmpty())
            return false;
        // The map {"t": 1} takes three items: the map, the key and the value. A budget of 3 just
        // admits it, and a fourth item brings the count to -1.
        if (--ItemsLeft < 0) {
            Exceeded = QStringLiteral("more CBOR items than the budget allows");
            return false;
        }
        // With MaxDepth 8, depths 0 to 7 pass. Plain values count as a level just as containers
        // do.
        if (Depth >= MaxDepth) {
            Exceeded = QStringLiteral("CBOR nested deeper than %1").arg(MaxDepth);
            return false;
        }
        return true;
    }
};

// Both conditions are needed: a spent budget leaves the reader without an error, and a reader
// error leaves the budget untouched.
bool ReadingOn(QCborStreamReader& Reader, const TItemBudget& Budget) {
    return Reader.lastError() == QCborError::NoError && Budget.Exceeded.isEmpty();
}

// One item and everything inside it, as QCborValue::fromCbor reads it, except that an unsigned
// integer too large for qint64 stays exact (as a positive bignum) instead of becoming a double, and
// that every item is counted against the budget before it is kept.
QCborValue ReadItem(QCborStreamReader& Reader, int Depth, TItemBudget& Budget) {
    if (!Budget.Take(Depth))
        return QCborValue();
    switch (Reader.type()) {
    case QCborStreamReader::UnsignedInteger: {
        const quint64 value = Reader.toUnsignedInteger();
        Reader.next();
        // 2^63 is the first value that doesn't fit; it becomes the bytes 80 00 00 00 00 00 00 00
        // under the bignum tag.
        if (value <= static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return QCborValue(static_cast<qint64>(value));
        QByteArray bytes(8, Qt::Uninitialized);
        qToBigEndian(value, bytes.data());
        return QCborValue(QCborKnownTags::PositiveBignum, bytes);
    }
    case QCborStreamReader::Array:
    case QCborStreamReader::Map: {
        const bool isMap = Reader.isMap();
        if (!Reader.enterContainer())
            return QCborValue::fromCbor(Reader); // Qt refuses it the same way and sets the error
        QCborArray array;
        QCborMap map;
        while (ReadingOn(Reader, Budget) && Reader.hasNext()) {
            QCborValue item = ReadItem(Reader, Depth + 1, Budget);
            // An item cut short comes back as an invalid value, so this check must come before
            // anything is stored.
            if (!ReadingOn(Reader, Budget))
                break;
            if (!isMap) {
                array.append(std::move(item));
                continue;
            }
            if (!Reader.hasNext())
                break;
            QCborValue value = ReadItem(Reader, Depth + 1, Budget);
            if (!ReadingOn(Reader, Budget))
                break;
            // For a duplicate key the later value replaces the earlier one, though both were
            // counted against the budget.
            map.insert(item, std::move(value));
        }
        if (!ReadingOn(Reader, Budget))
            return QCborValue();
        // Moves the reader past the container, so that the parent's next item and the final offset
        // in DecodePayload are right.
        Reader.leaveContainer();
        return isMap ? QCborValue(map) : QCborValue(array);
    }
    case QCborStreamReader::Tag: {
        const QCborTag tag = Reader.toTag();
        Reader.next();
        // The tagged value sits one level deeper than its tag and is counted separately, so a
        // chain of tags also runs into the depth limit.
        QCborValue inner = ReadItem(Reader, Depth + 1, Budget);
        // A tag over nothing (the data ended, or was malformed) is no value at all.
        if (!ReadingOn(Reader, Budget) || inner.isInvalid())
            return QCborValue();
        return QCborValue(tag, inner);
    }
    // The remaining types hold no nested items, so Qt can read them whole after the single count
    // above.
    default:
        return QCborValue::fromCbor(Reader);
    }
}

} // namespace

bool DecodePayload(const QByteArray& Payload, QCborMap& Message, QString& Error, int MaxItems, int MaxDepth) {
    QCborStreamReader reader(Payload);
    if (!reader.isMap()) {
        Error = QStringLiteral("payload is not a CBOR map");
        return false;
    }
    TItemBudget budget{MaxItems, MaxDepth, {}};
    const QCborValue value = ReadItem(reader, 0, budget);
    // Tested first because a spent budget stops the reader in mid-payload, which the offset test
    // below would report as trailing bytes.
    if (!budget.Exceeded.isEmpty()) {
        Error = QStringLiteral("%1 (%2 items, depth %3)").arg(budget.Exceeded).arg(MaxItems).arg(MaxDepth);
        return false;
    }
    if (reader.lastError() != QCborError::NoError) {
        Error = QStringLiteral("malformed CBOR: %1").arg(reader.lastError().toString());
        return false;
    }
    if (reader.currentOffset() != Payload.size()) {
        Error = QStringLiteral("%1 bytes after the CBOR map").arg(Payload.size() - reader.currentOffset());
        return false;
    }
    if (!value.isMap()) {
        Error = QStringLiteral("payload is not a CBOR map");
        return false;
    }
    // Assigned only after every check, so a failed decode leaves the caller's map as it was.
    Message = value.toMap();
    return true;
}

QCborMap MakeMessage(TMessageType Type) {
    QCborMap map;
    map.insert(TypeKey, static_cast<qint64>(Type));
    return map;
}

QHostAddress PlainAddress(const QHostAddress& Address) {
    bool ok = false;
    // The conversion succeeds for IPv4 and for IPv4-mapped IPv6; other IPv6 addresses are returned
    // unchanged.
    const quint32 v4 = Address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : Address;
}

bool MatchesFilter(const TTetheringProfileInfo& Profile, const QStringList& Groups, const QStringList& Texts) {
    // An empty list puts no condition on its field, and both fields must pass. Groups {"Work"}
    // with no texts selects every profile in "Work", but none in "work".
    return (Groups.isEmpty() || Groups.contains(Profile.ProfileGroup, Qt::CaseSensitive)) &&
           (Texts.isEmpty() || Texts.contains(Profile.ProfileText, Qt::CaseSensitive));
}

} // namespace TetheringProtocol
