/*
 * Turns tethering messages and discovery datagrams into CBOR bytes and back. A message struct
 * lists its fields in a tuple, and DecodeOne and EncodeOne both walk that tuple, so one list
 * drives the two directions while the Read and Write overloads handle the value types.
 * DecodeMessage picks the struct from the number under "t"; EncodeFrame puts a length header in
 * front of the same kind of map. Probes and replies are written key by key behind a four-byte
 * magic instead. Bad input comes back as an error text for messages and as nullopt for datagrams.
 */
#include "tethering/TetheringMessages.h"

#include <QBuffer>
#include <QCborArray>
#include <QCborStreamWriter>
#include <QtEndian>

#include <type_traits>

namespace TetheringProtocol {

namespace {

template <typename T>
struct TIsOptional : std::false_type {};
template <typename T>
struct TIsOptional<std::optional<T>> : std::true_type {};

QLatin1StringView Key(const char* K) {
    return QLatin1StringView(K);
}

// A writer that adds to the end of Bytes (one made on a QByteArray would write over it from the start).
class TAppender {
public:
    explicit TAppender(QByteArray& Bytes) : fBuffer(&Bytes), fWriter(&fBuffer) {
        fBuffer.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    QCborStreamWriter& operator*() { return fWriter; }
    QCborStreamWriter* operator->() { return &fWriter; }

private:
    QBuffer fBuffer;
    QCborStreamWriter fWriter;
};

// ---------------------------------------------------------------- reading one value
// Each returns what was wrong, or an empty string.

QString Read(const QCborValue& Value, quint64& Out, qsizetype) {
    if (Value.isInteger() && Value.toInteger() >= 0) {
        Out = static_cast<quint64>(Value.toInteger());
        return {};
    }
    // Above 2^63 - 1 the payload decoder keeps the number as a positive bignum of up to eight bytes.
    if (Value.isTag() && Value.tag() == QCborTag(QCborKnownTags::PositiveBignum) &&
        Value.taggedValue().isByteArray() && Value.taggedValue().toByteArray().size() <= 8) {
        // The bytes are in network order: hex 80 followed by seven zero bytes gives 2^63. The cast
        // to quint8 keeps a byte above 127 from being sign-extended over the bits already read,
        // and the limit of eight bytes keeps the shift from losing any.
        quint64 number = 0;
        for (const char byte : Value.taggedValue().toByteArray())
            number = (number << 8) | static_cast<quint8>(byte);
        Out = number;
        return {};
    }
    return QStringLiteral("unsigned integer expected");
}

QString Read(const QCborValue& Value, QString& Out, qsizetype) {
    if (!Value.isString())
        return QStringLiteral("text expected");
    Out = Value.toString();
    return {};
}

QString Read(const QCborValue& Value, bool& Out, qsizetype) {
    if (!Value.isBool())
        return QStringLiteral("bool expected");
    Out = Value.toBool();
    return {};
}

// The one overload that uses its last parameter: -1 takes any length, zero or more only that
// length. The others accept and ignore it, so DecodeField can call each of them alike.
QString Read(const QCborValue& Value, QByteArray& Out, qsizetype ExactSize) {
    if (!Value.isByteArray())
        return QStringLiteral("byte string expected");
    Out = Value.toByteArray();
    if (ExactSize >= 0 && Out.size() != ExactSize)
        return QStringLiteral("wrong length");
    return {};
}

QString Read(const QCborValue& Value, QStringList& Out, qsizetype) {
    if (!Value.isArray())
        return QStringLiteral("array of text expected");
    Out.clear();
    for (const QCborValue& item : Value.toArray()) {
        if (!item.isString())
            return QStringLiteral("array of text expected");
        Out.append(item.toString());
    }
    return {};
}

QString Read(const QCborValue& Value, TProfiles& Out, qsizetype) {
    if (!Value.isArray())
        return QStringLiteral("array of profiles expected");
    Out.clear();
    for (const QCborValue& item : Value.toArray()) {
        // toMap gives an empty map for anything else, and a missing key gives an undefined value
        // that Read refuses, so the one condition below covers wrong items and absent keys.
        const QCborMap map = item.toMap();
        TTetheringProfileInfo info;
        quint64 version = 0;
        quint64 type = 0;
        const bool ok = item.isMap() && Read(map.value(Key("id")), info.ProfileIdentifier, -1).isEmpty() &&
                        Read(map.value(Key("text")), info.ProfileText, -1).isEmpty() &&
                        Read(map.value(Key("group")), info.ProfileGroup, -1).isEmpty() &&
                        Read(map.value(Key("ver")), version, -1).isEmpty() &&
                        Read(map.value(Key("type")), type, -1).isEmpty();
        if (!ok || info.ProfileIdentifier.isEmpty() || type != ptApp)
            return QStringLiteral("malformed profile record");
        // The wire carries an unsigned 64-bit number and the record an int: 3000000000 becomes
        // 2147483647 instead of a negative version.
        info.ProfileVersion = static_cast<int>(std::min<quint64>(version, INT32_MAX));
        Out.append(info);
    }
    return {};
}

// ---------------------------------------------------------------- writing one value

void Write(QCborStreamWriter& Writer, quint64 Value) {
    Writer.append(Value);
}
void Write(QCborStreamWriter& Writer, const QString& Value) {
    Writer.append(Value);
}
// Callers pass one of the exact types here: an int converts equally well to quint64 and to bool,
// so such a call would not compile.
void Write(QCborStreamWriter& Writer, bool Value) {
    Writer.append(Value);
}
void Write(QCborStreamWriter& Writer, const QByteArray& Value) {
    Writer.append(Value);
}
void Write(QCborStreamWriter& Writer, const QStringList& Value) {
    Writer.startArray(static_cast<quint64>(Value.size()));
    for (const QString& item : Value)
        Writer.append(item);
    Writer.endArray();
}
void Write(QCborStreamWriter& Writer, const TProfiles& Value) {
    Writer.startArray(static_cast<quint64>(Value.size()));
    for (const TTetheringProfileInfo& profile : Value) {
        // The count must equal the pairs written below. The manager's identifier is not among
        // them; DecodeReply fills it in on the other side.
        Writer.startMap(5);
        Writer.append(Key("id"));
        Writer.append(profile.ProfileIdentifier);
        Writer.append(Key("text"));
        Writer.append(profile.ProfileText);
        Writer.append(Key("group"));
        Writer.append(profile.ProfileGroup);
        Writer.append(Key("ver"));
        // Raised to 0 first: -1 cast to quint64 would be 2^64 - 1, which the reader would cap to
        // INT32_MAX.
        Writer.append(static_cast<quint64>(std::max(profile.ProfileVersion, 0)));
        Writer.append(Key("type"));
        Writer.append(static_cast<quint64>(profile.ProfileType));
        Writer.endMap();
    }
    Writer.endArray();
}

// ---------------------------------------------------------------- messages, over their fields

template <typename TMessageStruct, typename TValue>
bool DecodeField(const QCborMap& Map, TMessageStruct& Message, const TField<TMessageStruct, TValue>& F,
                 QString& Error) {
    const QLatin1StringView key(F.Key);
    QString wrong;
    if constexpr (TIsOptional<TValue>::value) {
        // An absent key clears the member and is no error, but a key that is present with the
        // wrong type is one, null included.
        if (!Map.contains(key)) {
            (Message.*F.Member).reset();
            return true;
        }
        typename TValue::value_type value{};
        wrong = Read(Map.value(key), value, F.ExactSize);
        Message.*F.Member = std::move(value);
    } else {
        // A required key that is missing needs no test of its own: value() returns an undefined
        // value and Read reports it as the wrong type.
        wrong = Read(Map.value(key), Message.*F.Member, F.ExactSize);
    }
    if (wrong.isEmpty())
        return true;
    Error = QStringLiteral("key '%1': %2").arg(key, wrong);
    return false;
}

template <typename TMessageStruct>
TDecoded DecodeOne(const QCborMap& Map) {
    TMessageStruct message;
    QString error;
    // The fold stops at the first field that fails, so error names that one. Keys that no field
    // asks for are passed over.
    const bool ok = std::apply([&](const auto&... F) { return (DecodeField(Map, message, F, error) && ...); },
                               TMessageStruct::Fields());
    if (ok) {
        // Check tests rules between fields, so its result counts only when each has been read, and
        // only structs that have one are asked.
        if constexpr (requires { message.Check(); })
            error = message.Check();
    }
    if (!error.isEmpty())
        return {std::nullopt, QStringLiteral("%1: %2").arg(MessageTypeName(TMessageStruct::Type), error)};
    return {TMessage(std::move(message)), {}};
}

// Turns the run-time type number into a compile-time type: the fold goes over the indexes and
// decodes for the one that matches. Type 3 arrives as Wanted 2 and picks the third alternative,
// whose Type the assertion pins to 3.
template <std::size_t... Index>
TDecoded DecodeAlternative(std::size_t Wanted, const QCborMap& Map, std::index_sequence<Index...>) {
    static_assert(((std::variant_alternative_t<Index, TMessage>::Type == Index + 1) && ...),
                  "message alternatives follow the type numbers");
    TDecoded decoded;
    ((Index == Wanted ? (void)(decoded = DecodeOne<std::variant_alternative_t<Index, TMessage>>(Map)) : void()), ...);
    return decoded;
}

template <typename TMessageStruct>
void EncodeOne(QCborStreamWriter& Writer, const TMessageStruct& Message) {
    auto present = [&](const auto& F) {
        if constexpr (TIsOptional<std::remove_cvref_t<decltype(Message.*F.Member)>>::value)
            return (Message.*F.Member).has_value();
        return true;
    };
    // A CBOR map of known length states its size before its entries, so the present fields are
    // counted first. Four fields with one empty optional give 3, and the header says 4 with "t".
    // The leading zero lets the fold work for a message without fields.
    const quint64 count = std::apply([&](const auto&... F) { return (quint64(0) + ... + quint64(present(F))); },
                                     TMessageStruct::Fields());
    Writer.startMap(count + 1);
    Writer.append(Key("t"));
    Writer.append(static_cast<quint64>(TMessageStruct::Type));
    std::apply(
        [&](const auto&... F) {
            [[maybe_unused]] auto one = [&](const auto& Each) {
                if (!present(Each))
                    return;
                Writer.append(QLatin1StringView(Each.Key));
                if constexpr (TIsOptional<std::remove_cvref_t<decltype(Message.*Each.Member)>>::value)
                    Write(Writer, *(Message.*Each.Member));
                else
                    Write(Writer, Message.*Each.Member);
            };
            (one(F), ...);
        },
        TMessageStruct::Fields());
    Writer.endMap();
}

// ---------------------------------------------------------------- datagrams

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
    quint64 type = 0;
    quint64 version = 0;
    if (!Read(map.value(Key("t")), type, -1).isEmpty() || type != Type ||
        !Read(map.value(Key("v")), version, -1).isEmpty() || version != static_cast<quint64>(Version))
        return std::nullopt;
    return map;
}

// A negative Padding leaves the "pad" key out; 0 already writes it with an empty byte string, and
// the map size of 5 or 6 follows from that.
QByteArray ProbeDatagram(const TProbe& Probe, qsizetype Padding) {
    QByteArray datagram = Magic();
    TAppender appender(datagram);
    QCborStreamWriter& writer = *appender;
    writer.startMap(Padding >= 0 ? 6 : 5);
    writer.append(Key("t"));
    writer.append(static_cast<quint64>(dtProbe));
    writer.append(Key("v"));
    writer.append(static_cast<quint64>(Version));
    writer.append(Key("probe"));
    writer.append(Probe.ProbeIdentifier);
    writer.append(Key("groups"));
    Write(writer, Probe.Groups);
    writer.append(Key("texts"));
    Write(writer, Probe.Texts);
    if (Padding >= 0) {
        writer.append(Key("pad"));
        writer.append(QByteArray(Padding, '\0'));
    }
    writer.endMap();
    return datagram;
}

} // namespace

// Reached through DecodeOne once the single fields are read. Equal has_value results mean both
// text and bytes or neither, and either case is refused.
QString TResource::Check() const {
    if (Text.has_value() == Bytes.has_value())
        return QStringLiteral("needs exactly one of str and bin");
    // The two numbers come together: the one that is there asks for the other.
    if (Sequence && !Session)
        return QStringLiteral("key 'ses': unsigned integer expected");
    if (Session && !Sequence)
        return QStringLiteral("key 'seq': unsigned integer expected");
    return {};
}

TDecoded DecodeMessage(const QCborMap& Map) {
    quint64 type = 0;
    if (!Read(Map.value(Key("t")), type, -1).isEmpty())
        return {std::nullopt, QStringLiteral("message without an unsigned type")};
    // Tested before the subtraction: 0 would wrap around to a huge index, and a number past the
    // last alternative would match none and yield neither message nor error.
    if (type == 0 || type > std::variant_size_v<TMessage>)
        return {std::nullopt, QStringLiteral("unknown message type %1").arg(type)};
    return DecodeAlternative(static_cast<std::size_t>(type - 1), Map,
                             std::make_index_sequence<std::variant_size_v<TMessage>>());
}

QByteArray EncodePayload(const TMessage& Message) {
    QByteArray payload;
    QCborStreamWriter writer(&payload);
    std::visit([&](const auto& Each) { EncodeOne(writer, Each); }, Message);
    return payload;
}

QByteArray EncodeFrame(const TMessage& Message) {
    // The header is reserved as zeros and filled in last, when the length is known. It counts the
    // payload alone: 300 bytes give 00 00 01 2C.
    QByteArray frame(FrameHeaderSize, '\0');
    {
        TAppender writer(frame);
        std::visit([&](const auto& Each) { EncodeOne(*writer, Each); }, Message);
    }
    qToBigEndian(static_cast<quint32>(frame.size() - FrameHeaderSize), frame.data());
    return frame;
}

// Profile records travel without their manager, so DecodeReply uses this to stamp each with the
// identifier from the reply around it.
TProfiles WithManager(TProfiles Profiles, const QString& ManagerIdentifier) {
    for (TTetheringProfileInfo& profile : Profiles)
        profile.ManagerIdentifier = ManagerIdentifier;
    return Profiles;
}

QByteArray EncodeProbe(const TProbe& Probe) {
    QByteArray datagram = ProbeDatagram(Probe, -1);
    if (datagram.size() < PaddedProbeSize) {
        // The pad key and its byte string's header take a few bytes of their own (more above 23 and
        // 255 bytes of padding): start below the gap and grow until it is filled.
        qsizetype padding = std::max<qsizetype>(PaddedProbeSize - datagram.size() - 9, 0);
        // With a gap of 100 bytes padding starts at 91; the key takes 4 bytes and the byte
        // string's header 2, so 97 are filled and the loop goes on to 94, which fits exactly.
        // Where that header itself grows, the result can end a byte over, which the condition
        // accepts.
        do
            datagram = ProbeDatagram(Probe, padding++);
        while (datagram.size() < PaddedProbeSize);
    }
    // Long filters can push a probe past the limit. Nothing is cut, since shorter filters would
    // ask for something else; the caller gets an empty array and must test for it.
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
    TProbe probe;
    if (!Read(map->value(Key("probe")), probe.ProbeIdentifier, -1).isEmpty())
        return std::nullopt;
    // An absent filter matches everything, as an empty one does.
    if (map->contains(Key("groups")) && !Read(map->value(Key("groups")), probe.Groups, -1).isEmpty())
        return std::nullopt;
    if (map->contains(Key("texts")) && !Read(map->value(Key("texts")), probe.Texts, -1).isEmpty())
        return std::nullopt;
    return probe;
}

QByteArray EncodeReply(const TProbeReply& Reply, qsizetype MaxSize) {
    // The name is a courtesy: when it would push out every profile, the reply goes without it.
    QString name = Reply.Name.left(MaxReplyNameLength);
    // The cut counts UTF-16 units and can fall inside a surrogate pair; the lone first half is
    // dropped, as it is no valid character.
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    // The first pass keeps the name and gives up profiles from the end, down to one; the second
    // drops the name and goes down to none. Three profiles thus give up to seven attempts: 3, 2, 1
    // with the name, then 3, 2, 1, 0. Each is encoded anew and the first that fits is returned.
    for (const bool withName : {!name.isEmpty(), false}) {
        for (qsizetype count = Reply.Profiles.size(); count >= (withName ? 1 : 0); --count) {
            QByteArray datagram = Magic();
            TAppender appender(datagram);
            QCborStreamWriter& writer = *appender;
            writer.startMap(withName ? 8 : 7);
            writer.append(Key("t"));
            writer.append(static_cast<quint64>(dtReply));
            writer.append(Key("v"));
            writer.append(static_cast<quint64>(Version));
            writer.append(Key("probe"));
            writer.append(Reply.ProbeIdentifier);
            writer.append(Key("mgr"));
            writer.append(Reply.ManagerIdentifier);
            writer.append(Key("text"));
            writer.append(Reply.ManagerText);
            writer.append(Key("port"));
            writer.append(static_cast<quint64>(Reply.Port));
            writer.append(Key("profiles"));
            Write(writer, Reply.Profiles.first(count));
            if (withName) {
                writer.append(Key("name"));
                writer.append(name);
            }
            writer.endMap();
            if (datagram.size() <= MaxSize)
                return datagram;
        }
        // With an empty name both list entries are false, and this keeps the same attempts from
        // running twice.
        if (!withName)
            break;
    }
    return {};
}

std::optional<TProbeReply> DecodeReply(const QByteArray& Datagram) {
    const std::optional<QCborMap> map = DecodeDatagram(Datagram, dtReply);
    if (!map)
        return std::nullopt;
    TProbeReply reply;
    quint64 port = 0;
    const bool ok = Read(map->value(Key("probe")), reply.ProbeIdentifier, -1).isEmpty() &&
                    Read(map->value(Key("mgr")), reply.ManagerIdentifier, -1).isEmpty() &&
                    Read(map->value(Key("text")), reply.ManagerText, -1).isEmpty() &&
                    Read(map->value(Key("port")), port, -1).isEmpty() &&
                    Read(map->value(Key("profiles")), reply.Profiles, -1).isEmpty();
    // The port is checked as a 64-bit number, since the cast below would turn 65537 into 1. Port 0
    // names nothing to connect to.
    if (!ok || reply.ManagerIdentifier.isEmpty() || port == 0 || port > 65535)
        return std::nullopt;
    reply.Port = static_cast<quint16>(port);
    reply.Profiles = WithManager(std::move(reply.Profiles), reply.ManagerIdentifier);
    // Optional, and newer than the rest: a name that is not text is left out rather than the reply.
    if (!Read(map->value(Key("name")), reply.Name, -1).isEmpty())
        reply.Name.clear();
    return reply;
}

} // namespace TetheringProtocol
