// Feeds arbitrary bytes as the payload of one frame and decodes the message its type names, as a
// session does with what the frame decoder hands it. A message that decodes must encode to a frame
// that decodes to the same message (profile lists included); one that does not must say why.
#include "tethering/TetheringMessages.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace TetheringProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    // Through the frame decoder, as the session gets them: only a map with a positive integer type
    // reaches the message decoder (a type that is a double never does).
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

    const TDecoded decoded = DecodeMessage(message);
    if (decoded.Message.has_value() == !decoded.Error.isEmpty())
        std::abort();
    if (decoded.Message) {
        const QByteArray encoded = EncodeFrame(*decoded.Message);
        TFrameDecoder again;
        again.Append(encoded);
        QCborMap map;
        if (again.Next(map, error) != TFrameDecoder::frMessage)
            std::abort();
        const TDecoded second = DecodeMessage(map);
        if (!second.Message || second.Message->index() != decoded.Message->index() ||
            EncodeFrame(*second.Message) != encoded)
            std::abort();
    }

    // The map itself is a fixed point too: decoding its own encoding and encoding again changes nothing.
    const QByteArray encoded = message.toCborValue().toCbor();
    QCborMap again;
    if (!DecodePayload(encoded, again, error) || again.toCborValue().toCbor() != encoded)
        std::abort();
    return 0;
}
