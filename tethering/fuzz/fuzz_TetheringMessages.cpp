// Feeds arbitrary bytes as the payload of one frame and reads every key of the message type it names,
// as the engine does with what the frame decoder hands it. A message it accepts must encode again to
// bytes that decode to the same message, and a profile list it accepts must survive encoding and
// reading again unchanged.
#include "tethering/TetheringProtocol.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace TetheringProtocol;

namespace {

const QString Manager = QStringLiteral("fuzz");

void CheckProfiles(TMessageReader& Reader, const char* Key) {
    const QList<TTetheringProfileInfo> profiles = Reader.Profiles(Key, Manager);
    if (!Reader.Ok())
        return;
    QCborMap again;
    again.insert(QLatin1StringView(Key), EncodeProfiles(profiles));
    TMessageReader second(again);
    if (second.Profiles(Key, Manager) != profiles || !second.Ok())
        std::abort();
    for (const TTetheringProfileInfo& profile : profiles)
        if (profile.ProfileIdentifier.isEmpty() || profile.ManagerIdentifier != Manager || profile.ProfileVersion < 0)
            std::abort();
}

void ReadKeys(const QCborMap& Message) {
    TMessageReader reader(Message);
    switch (Message.value(QLatin1StringView("t")).toInteger()) {
    case mtHello:
        reader.Unsigned("v");
        reader.Text("mgr");
        reader.Text("text");
        break;
    case mtPairRequest:
        if (reader.Bytes("nonce", NonceSize).size() != (reader.Ok() ? NonceSize : 0))
            std::abort();
        CheckProfiles(reader, "profiles");
        break;
    case mtPairChallenge:
        reader.Bytes("nonce", NonceSize);
        break;
    case mtPairResponse:
        reader.Bytes("mac", 32);
        break;
    case mtPairResult:
        reader.Bool("ok");
        reader.Text("reason");
        CheckProfiles(reader, "profiles");
        reader.Bytes("mac", 32);
        break;
    case mtProfilesList:
        CheckProfiles(reader, "profiles");
        break;
    case mtConnectProfile:
        reader.Unsigned("req");
        reader.Text("from");
        reader.Text("to");
        reader.Bool("back");
        break;
    case mtConnectResult:
        reader.Unsigned("req");
        reader.Bool("ok");
        reader.Text("reason");
        break;
    case mtResource:
        reader.Unsigned("req");
        reader.Text("from");
        reader.Text("to");
        reader.Text("hint");
        if (reader.Has("str"))
            reader.Text("str");
        else
            reader.Bytes("bin");
        if (reader.Has("seq") || reader.Has("ses")) {
            reader.Unsigned("ses");
            reader.Unsigned("seq");
        }
        break;
    case mtResourceAck:
        reader.Unsigned("req");
        reader.Bool("ok");
        break;
    default:
        reader.Text("reason");
        break;
    }
    if (reader.Ok() != reader.Error().isEmpty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    // Through the frame decoder, as the engine gets them: only a map with a positive integer type
    // reaches the message readers (a type that is a double never does).
    QByteArray frame(FrameHeaderSize, '\0');
    qToBigEndian(static_cast<quint32>(Size), frame.data());
    frame.append(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    TFrameDecoder decoder;
    decoder.Append(frame);
    QCborMap message;
    QString error;
    const TFrameDecoder::TResult result = decoder.Next(message, error);
    if (result != TFrameDecoder::frMessage) {
        if (result != TFrameDecoder::frError || error.isEmpty())
            std::abort();
        return 0;
    }
    ReadKeys(message);

    // Our own encoding of what was read is a fixed point: decoding it and encoding again changes nothing.
    const QByteArray encoded = message.toCborValue().toCbor();
    QCborMap again;
    if (!DecodePayload(encoded, again, error) || again.toCborValue().toCbor() != encoded)
        std::abort();
    return 0;
}
