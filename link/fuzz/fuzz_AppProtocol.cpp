// Feeds what companions could send a desktop, and what a desktop could send a companion: the input is
// a sequence of messages, each a byte that picks the sender (low bit) and the hint (next bits, and the
// top bit among the hints a desktop sends), a 16-bit little-endian length and the payload. Each is
// decoded as its receiver decodes it; strokes in progress are applied to one set of them, with a clock
// that the input moves on, as the desktop's scene view does. Whatever decodes must encode back to the
// same bytes; no stroke in progress may outgrow the limit, and no surface size its bounds. Scene syncs
// are applied to one copy of a drawing, which a message that does not fit must leave as it was.
#include "link/AppProtocol.h"
#include "scene/uLiveStrokes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Small, so that the fuzzer reaches it.
constexpr std::uint32_t MaxPoints = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TLiveStrokes strokes(MaxPoints);
    TScene copy;
    std::int64_t now = 0;
    std::size_t at = 0;
    while (at + 3 <= Size) {
        const std::uint8_t pick = Data[at];
        const std::size_t length = std::size_t(Data[at + 1]) | std::size_t(Data[at + 2]) << 8;
        at += 3;
        const std::size_t take = std::min(length, Size - at);
        const QByteArray payload(reinterpret_cast<const char*>(Data + at), qsizetype(take));
        at += take;
        const std::string sender = pick & 1 ? "a" : "b";
        const QString hint = (pick >> 1) % 4 == 0   ? AppProtocol::SceneUpdateHint
                             : (pick >> 1) % 4 == 1 ? AppProtocol::StrokeProgressHint
                             : (pick >> 1) % 4 == 3 ? ((pick & 0x80) != 0 ? AppProtocol::LiveStrokesHint
                                                                          : AppProtocol::SceneSyncHint)
                             : (pick & 0x80) != 0   ? AppProtocol::DesktopSurfaceHint
                                                    : QStringLiteral("Other");
        now += (pick >> 3) * 250;

        TAppMessage message = AppProtocol::DecodeStream(hint, payload);
        switch (message.Kind) {
        case TAppMessageKind::amSceneAction:
            if (message.Action.PointCount != message.Action.Points.size())
                std::abort();
            if (message.Action.Action == saFreehand)
                strokes.Drop(sender);
            break;
        case TAppMessageKind::amStrokeProgress:
            if (AppProtocol::EncodeStrokeProgress(message.Progress) != payload)
                std::abort();
            if (message.Progress.Op == spCancel)
                strokes.Cancel(sender, message.Progress.Stroke);
            else
                strokes.Update(sender, message.Progress.Stroke, message.Progress.First, message.Progress.Points, now);
            break;
        case TAppMessageKind::amIgnored:
            if (message.Reason.isEmpty())
                std::abort();
            break;
        case TAppMessageKind::amDesktopSurface:
            if (AppProtocol::EncodeSurfaceSize(message.Surface) != payload || message.Surface.Width == 0 ||
                message.Surface.Height == 0 || message.Surface.Width > TSurfaceSize::MaxSide ||
                message.Surface.Height > TSurfaceSize::MaxSide)
                std::abort();
            break;
        case TAppMessageKind::amSceneSync: {
            // A companion's copy of the drawing: a message that does not fit it leaves it as it was.
            const std::uint32_t before = copy.ActionCount();
            QString reason;
            const std::size_t removed = message.Sync.Removed.size();
            const bool whole = message.Sync.Whole;
            if (!SceneSync::Apply(copy, std::move(message.Sync), reason) ? copy.ActionCount() != before
                                                                          : !whole && copy.ActionCount() + removed < before)
                std::abort();
            break;
        }
        case TAppMessageKind::amLiveStrokes:
            if (LiveStrokesMessage::Encode(message.Live) != payload)
                std::abort();
            break;
        case TAppMessageKind::amDesktopName:
            std::abort(); // a stream is never a name
        }
        strokes.Expire(now);
        for (const auto& [name, stroke] : strokes.Strokes()) {
            if (stroke.Points.size() > MaxPoints || stroke.Id == 0)
                std::abort();
        }
    }
    return 0;
}
