#include "tethering/TetheringProtocol.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QtEndian>

// Warnings (bad input) and information (dead peers, wrong pairing answers) show by default.
Q_LOGGING_CATEGORY(lcTethering, "zelvane.tethering", QtInfoMsg)

namespace TetheringProtocol {

namespace {

QLatin1StringView Key(const char* Key) {
    return QLatin1StringView(Key);
}

const QLatin1StringView TypeKey("t");

QByteArray Magic() {
    return QByteArray::fromRawData(DatagramMagic, 4);
}

// A datagram's CBOR map after the magic, when it is one well-formed map of version 1 of the given type.
std::optional<QCborMap> DecodeDatagram(const QByteArray& Datagram, TDatagramType Type) {
    if (Datagram.size() <= 4 || !Datagram.startsWith(Magic()))
        return std::nullopt;
    QCborMap map;
    QString error;
    if (!DecodePayload(Datagram.mid(4), map, error))
        return std::nullopt;
    const QCborValue t = map.value(TypeKey);
    const QCborValue v = map.value(Key("v"));
    if (!t.isInteger() || t.toInteger() != Type || !v.isInteger() || v.toInteger() != Version)
        return std::nullopt;
    return map;
}

QCborArray TextArray(const QStringList& Items) {
    QCborArray array;
    for (const QString& item : Items)
        array.append(item);
    return array;
}

} // namespace

QString MessageTypeName(int Type) {
    static const char* const names[] = {"?",          "Hello",         "PairRequest",  "PairChallenge",
                                        "PairResponse", "PairResult",  "Unpair",       "UnpairDone",
                                        "ProfilesRequest", "ProfilesList", "ConnectProfile", "ConnectResult",
                                        "Resource",   "ResourceAck",   "Ping",         "Goodbye",
                                        "Error"};
    if (Type <= 0 || Type >= static_cast<int>(std::size(names)))
        return QStringLiteral("unknown(%1)").arg(Type);
    return QLatin1StringView(names[Type]);
}

QByteArray EncodeFrame(const QCborMap& Message) {
    const QByteArray payload = Message.toCborValue().toCbor();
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
    if (Buffered() < FrameHeaderSize)
        return frNeedMore;
    const quint32 length = qFromBigEndian<quint32>(fBuffer.constData() + fOffset);
    if (length == 0 || length > static_cast<quint32>(fMaxFrameSize)) {
        fFailed = true;
        Error = QStringLiteral("frame length %1 outside 1..%2").arg(length).arg(fMaxFrameSize);
        return frError;
    }
    if (Buffered() < FrameHeaderSize + static_cast<qsizetype>(length))
        return frNeedMore;
    const QByteArray payload = fBuffer.mid(fOffset + FrameHeaderSize, length);
    fOffset += FrameHeaderSize + length;
    if (!DecodePayload(payload, Message, Error)) {
        fFailed = true;
        return frError;
    }
    if (!Message.value(TypeKey).isInteger() || Message.value(TypeKey).toInteger() <= 0) {
        fFailed = true;
        Error = QStringLiteral("message without an unsigned type");
        return frError;
    }
    return frMessage;
}

bool DecodePayload(const QByteArray& Payload, QCborMap& Message, QString& Error) {
    QCborStreamReader reader(Payload);
    if (!reader.isMap()) {
        Error = QStringLiteral("payload is not a CBOR map");
        return false;
    }
    const QCborValue value = QCborValue::fromCbor(reader);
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
    Message = value.toMap();
    return true;
}

QCborMap MakeMessage(TMessageType Type) {
    QCborMap map;
    map.insert(TypeKey, static_cast<qint64>(Type));
    return map;
}

void TMessageReader::Fail(const char* Key, const char* What) {
    if (fError.isEmpty())
        fError = QStringLiteral("key '%1': %2").arg(QLatin1StringView(Key), QLatin1StringView(What));
}

bool TMessageReader::Has(const char* K) const {
    return fMessage.contains(Key(K));
}

QString TMessageReader::Text(const char* K) {
    const QCborValue v = fMessage.value(Key(K));
    if (!v.isString()) {
        Fail(K, "text expected");
        return {};
    }
    return v.toString();
}

QByteArray TMessageReader::Bytes(const char* K, qsizetype ExactSize) {
    const QCborValue v = fMessage.value(Key(K));
    if (!v.isByteArray()) {
        Fail(K, "byte string expected");
        return {};
    }
    QByteArray bytes = v.toByteArray();
    if (ExactSize >= 0 && bytes.size() != ExactSize) {
        Fail(K, "wrong length");
        return {};
    }
    return bytes;
}

quint64 TMessageReader::Unsigned(const char* K) {
    const QCborValue v = fMessage.value(Key(K));
    if (!v.isInteger() || v.toInteger() < 0) {
        Fail(K, "unsigned integer expected");
        return 0;
    }
    return static_cast<quint64>(v.toInteger());
}

bool TMessageReader::Bool(const char* K) {
    const QCborValue v = fMessage.value(Key(K));
    if (!v.isBool()) {
        Fail(K, "bool expected");
        return false;
    }
    return v.toBool();
}

QList<TTetheringProfileInfo> TMessageReader::Profiles(const char* K, const QString& ManagerIdentifier) {
    const QCborValue v = fMessage.value(Key(K));
    if (!v.isArray()) {
        Fail(K, "array of profiles expected");
        return {};
    }
    QList<TTetheringProfileInfo> profiles;
    for (const QCborValue& item : v.toArray()) {
        const QCborMap map = item.toMap();
        TMessageReader reader(map);
        TTetheringProfileInfo info;
        info.ManagerIdentifier = ManagerIdentifier;
        info.ProfileIdentifier = reader.Text("id");
        info.ProfileText = reader.Text("text");
        info.ProfileGroup = reader.Text("group");
        info.ProfileVersion = static_cast<int>(std::min<quint64>(reader.Unsigned("ver"), INT32_MAX));
        const quint64 type = reader.Unsigned("type");
        if (!item.isMap() || !reader.Ok() || info.ProfileIdentifier.isEmpty() || type != ptApp) {
            Fail(K, "malformed profile record");
            return {};
        }
        profiles.append(info);
    }
    return profiles;
}

QCborValue EncodeProfile(const TTetheringProfileInfo& Profile) {
    QCborMap map;
    map.insert(Key("id"), Profile.ProfileIdentifier);
    map.insert(Key("text"), Profile.ProfileText);
    map.insert(Key("group"), Profile.ProfileGroup);
    map.insert(Key("ver"), Profile.ProfileVersion);
    map.insert(Key("type"), static_cast<qint64>(Profile.ProfileType));
    return map;
}

QCborValue EncodeProfiles(const QList<TTetheringProfileInfo>& Profiles) {
    QCborArray array;
    for (const TTetheringProfileInfo& profile : Profiles)
        array.append(EncodeProfile(profile));
    return array;
}

QByteArray EncodeProbe(const TProbe& Probe) {
    QCborMap map;
    map.insert(TypeKey, static_cast<qint64>(dtProbe));
    map.insert(Key("v"), Version);
    map.insert(Key("probe"), static_cast<qint64>(Probe.ProbeIdentifier & 0x7FFFFFFFFFFFFFFFULL));
    map.insert(Key("groups"), TextArray(Probe.Groups));
    map.insert(Key("texts"), TextArray(Probe.Texts));
    QByteArray datagram = Magic() + map.toCborValue().toCbor();
    if (datagram.size() < MinProbeSize) {
        // The byte string's own header grows by one byte above 23 bytes and by one more above 255.
        qsizetype padding = MinProbeSize - datagram.size() - 3;
        map.insert(Key("pad"), QByteArray(std::max<qsizetype>(padding, 0), '\0'));
        datagram = Magic() + map.toCborValue().toCbor();
        while (datagram.size() < MinProbeSize) {
            ++padding;
            map.insert(Key("pad"), QByteArray(padding, '\0'));
            datagram = Magic() + map.toCborValue().toCbor();
        }
    }
    if (datagram.size() > MaxProbeSize)
        return {};
    return datagram;
}

std::optional<TProbe> DecodeProbe(const QByteArray& Datagram) {
    if (Datagram.size() < MinProbeSize || Datagram.size() > MaxProbeSize)
        return std::nullopt;
    const std::optional<QCborMap> map = DecodeDatagram(Datagram, dtProbe);
    if (!map)
        return std::nullopt;
    TMessageReader reader(*map);
    TProbe probe;
    probe.ProbeIdentifier = reader.Unsigned("probe");
    for (const char* key : {"groups", "texts"}) {
        const QCborValue list = map->value(Key(key));
        if (!list.isArray())
            return std::nullopt;
        for (const QCborValue& item : list.toArray()) {
            if (!item.isString())
                return std::nullopt;
            (key[0] == 'g' ? probe.Groups : probe.Texts).append(item.toString());
        }
    }
    if (!reader.Ok())
        return std::nullopt;
    return probe;
}

QByteArray EncodeReply(const TProbeReply& Reply, qsizetype MaxSize) {
    QCborMap map;
    map.insert(TypeKey, static_cast<qint64>(dtReply));
    map.insert(Key("v"), Version);
    map.insert(Key("probe"), static_cast<qint64>(Reply.ProbeIdentifier & 0x7FFFFFFFFFFFFFFFULL));
    map.insert(Key("mgr"), Reply.ManagerIdentifier);
    map.insert(Key("text"), Reply.ManagerText);
    map.insert(Key("port"), Reply.Port);
    QList<TTetheringProfileInfo> profiles = Reply.Profiles;
    for (;;) {
        map.insert(Key("profiles"), EncodeProfiles(profiles));
        QByteArray datagram = Magic() + map.toCborValue().toCbor();
        if (datagram.size() <= MaxSize)
            return datagram;
        if (profiles.isEmpty())
            return {};
        profiles.removeLast();
    }
}

std::optional<TProbeReply> DecodeReply(const QByteArray& Datagram) {
    const std::optional<QCborMap> map = DecodeDatagram(Datagram, dtReply);
    if (!map)
        return std::nullopt;
    TMessageReader reader(*map);
    TProbeReply reply;
    reply.ProbeIdentifier = reader.Unsigned("probe");
    reply.ManagerIdentifier = reader.Text("mgr");
    reply.ManagerText = reader.Text("text");
    const quint64 port = reader.Unsigned("port");
    reply.Profiles = reader.Profiles("profiles", reply.ManagerIdentifier);
    if (!reader.Ok() || reply.ManagerIdentifier.isEmpty() || port == 0 || port > 65535)
        return std::nullopt;
    reply.Port = static_cast<quint16>(port);
    return reply;
}

bool MatchesFilter(const TTetheringProfileInfo& Profile, const QStringList& Groups, const QStringList& Texts) {
    return (Groups.isEmpty() || Groups.contains(Profile.ProfileGroup, Qt::CaseSensitive)) &&
           (Texts.isEmpty() || Texts.contains(Profile.ProfileText, Qt::CaseSensitive));
}

} // namespace TetheringProtocol
