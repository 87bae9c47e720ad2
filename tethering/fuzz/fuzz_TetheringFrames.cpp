// Feeds arbitrary bytes to the frame decoder, once in one piece and once in pieces whose size the first
// byte picks: the two must cut out the same messages and end the same way, since bytes arrive over TCP
// in any pieces. Every message it yields must have a positive type and fit in one frame again.
#include "tethering/TetheringProtocol.h"

#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace TetheringProtocol;

namespace {

struct TOutcome {
    QList<QByteArray> Messages; // each message encoded again, so that NaN payloads compare too
    TFrameDecoder::TResult Last = TFrameDecoder::frNeedMore;
};

void Drain(TFrameDecoder& Decoder, TOutcome& Outcome) {
    QCborMap message;
    QString error;
    for (;;) {
        const TFrameDecoder::TResult result = Decoder.Next(message, error);
        Outcome.Last = result;
        if (result == TFrameDecoder::frError && error.isEmpty())
            std::abort();
        if (result != TFrameDecoder::frMessage)
            return;
        if (message.value(QLatin1StringView("t")).toInteger() <= 0)
            std::abort();
        const QByteArray frame = EncodeFrame(message);
        if (frame.size() - FrameHeaderSize > MaxFrameSize)
            std::abort();
        Outcome.Messages.append(frame);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0)
        return 0;
    const qsizetype piece = 1 + Data[0] % 16;
    const QByteArray bytes(reinterpret_cast<const char*>(Data + 1), static_cast<qsizetype>(Size - 1));

    TOutcome whole;
    TFrameDecoder one;
    one.Append(bytes);
    Drain(one, whole);

    TOutcome split;
    TFrameDecoder many;
    for (qsizetype at = 0; at < bytes.size() && split.Last != TFrameDecoder::frError; at += piece) {
        // A view, not a copy: the decoder copies what it keeps.
        many.Append(QByteArray::fromRawData(bytes.constData() + at, qMin(piece, bytes.size() - at)));
        Drain(many, split);
    }
    if (bytes.isEmpty())
        Drain(many, split);

    if (whole.Messages != split.Messages || whole.Last != split.Last)
        std::abort();
    return 0;
}
