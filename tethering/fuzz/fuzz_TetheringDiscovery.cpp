// Feeds arbitrary datagrams to the probe and reply decoders. A probe is accepted only within its size
// limits; whatever either accepts must encode again and decode to the same value.
#include "tethering/TetheringMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace TetheringProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const QByteArray datagram(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));

    if (const std::optional<TProbe> probe = DecodeProbe(datagram)) {
        if (datagram.size() < MinProbeSize || datagram.size() > MaxProbeSize)
            std::abort();
        const QByteArray encoded = EncodeProbe(*probe);
        // Filters that filled a padded datagram may not fit again once re-encoded; those that do must
        // come back as they were.
        if (!encoded.isEmpty()) {
            const std::optional<TProbe> again = DecodeProbe(encoded);
            if (!again || again->ProbeIdentifier != probe->ProbeIdentifier || again->Groups != probe->Groups ||
                again->Texts != probe->Texts)
                std::abort();
        }
    }

    if (const std::optional<TProbeReply> reply = DecodeReply(datagram)) {
        if (reply->ManagerIdentifier.isEmpty() || reply->Port == 0)
            std::abort();
        const QByteArray encoded = EncodeReply(*reply, MaxFrameSize);
        const std::optional<TProbeReply> again = DecodeReply(encoded);
        if (!again || again->ProbeIdentifier != reply->ProbeIdentifier ||
            again->ManagerIdentifier != reply->ManagerIdentifier || again->ManagerText != reply->ManagerText ||
            again->Port != reply->Port || again->Profiles != reply->Profiles)
            std::abort();
        // A name is cut to fit, but one that fits comes back as it was.
        if (reply->Name.size() < MaxReplyNameLength && again->Name != reply->Name)
            std::abort();
        // Never longer than asked: a reply cut to fit a probe still decodes, with a prefix of the profiles.
        const QByteArray cut = EncodeReply(*reply, MinProbeSize);
        if (cut.size() > MinProbeSize)
            std::abort();
        if (!cut.isEmpty()) {
            const std::optional<TProbeReply> shorter = DecodeReply(cut);
            if (!shorter || shorter->Profiles != reply->Profiles.mid(0, shorter->Profiles.size()))
                std::abort();
        }
    }
    return 0;
}
