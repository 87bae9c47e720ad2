// Feeds arbitrary bytes to a password-paired connection's receiving end, as a session does: once as the
// payload of a frame that may be a Sealed message (whose tag the fuzzer can hardly forge, so mostly the
// refusals), and once sealed by a sender with the receiver's key, so that what a peer that knows the
// key may put inside a Sealed message reaches the inner decoder. A tag that holds must always open, one
// that was opened once must never open again, and whatever opens decodes to a message or says why not.
#include "tethering/TetheringPairing.h"

#include <QCborMap>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace TetheringProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const QByteArray bytes(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    const QByteArray key(32, 'k');

    TetheringPairing::TFrameSeal receiver;
    receiver.Start(key);
    QCborMap map;
    QString error;
    if (DecodePayload(bytes, map, error)) {
        const TDecoded decoded = DecodeMessage(map);
        if (decoded.Message && std::holds_alternative<TSealed>(*decoded.Message)) {
            const TDecoded inner = TetheringPairing::Unseal(receiver, std::get<TSealed>(*decoded.Message));
            if (inner.Message.has_value() == !inner.Error.isEmpty())
                std::abort();
        }
    }

    TetheringPairing::TFrameSeal sender;
    TetheringPairing::TFrameSeal fresh;
    sender.Start(key);
    fresh.Start(key);
    TSealed sealed;
    sealed.Payload = bytes;
    sealed.Tag = sender.Seal(bytes);
    const TDecoded inner = TetheringPairing::Unseal(fresh, sealed);
    if (inner.Message.has_value() == !inner.Error.isEmpty())
        std::abort();
    if (inner.Error.startsWith(QStringLiteral("a sealed message")))
        std::abort(); // the right tag was refused
    // The same message again is a replay.
    if (TetheringPairing::Unseal(fresh, sealed).Message)
        std::abort();
    return 0;
}
