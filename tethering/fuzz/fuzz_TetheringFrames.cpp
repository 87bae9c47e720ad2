// Feeds arbitrary bytes to every decoder of the wire format: the frame decoder (in two pieces, so
// resumed reads are covered too) and both discovery datagram decoders.
#include "tethering/TetheringProtocol.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const QByteArray bytes(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    TetheringProtocol::TFrameDecoder decoder;
    const qsizetype half = bytes.size() / 2;
    decoder.Append(bytes.left(half));
    QCborMap message;
    QString error;
    while (decoder.Next(message, error) == TetheringProtocol::TFrameDecoder::frMessage) {
    }
    decoder.Append(bytes.mid(half));
    while (decoder.Next(message, error) == TetheringProtocol::TFrameDecoder::frMessage) {
        TetheringProtocol::TMessageReader reader(message);
        reader.Profiles("profiles", QStringLiteral("fuzz"));
        reader.Bytes("nonce", TetheringProtocol::NonceSize);
    }
    (void)TetheringProtocol::DecodeProbe(bytes);
    (void)TetheringProtocol::DecodeReply(bytes);
    return 0;
}
