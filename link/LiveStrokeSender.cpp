#include "link/LiveStrokeSender.h"

#include <algorithm>

void TLiveStrokeSender::Begin(std::int64_t NowMs) {
    fActive = true;
    fAnnounced = false;
    // 0 names no stroke.
    fStroke = fStroke == UINT32_MAX ? 1 : fStroke + 1;
    fSent = 0;
    fLastSentMs = NowMs;
}

std::optional<TStrokeProgress> TLiveStrokeSender::Due(std::span<const TPointF> Points, std::int64_t NowMs) {
    if (!fActive)
        return std::nullopt;
    const std::size_t limit = std::min<std::size_t>(Points.size(), TStrokeProgress::MaxPoints);
    const bool fresh = limit > fSent;
    if (fresh && (!fAnnounced || NowMs - fLastSentMs >= fFrameMs)) {
        TStrokeProgress update{fStroke, spPoints, fSent, {Points.begin() + fSent, Points.begin() + limit}};
        fSent = static_cast<std::uint32_t>(limit);
        fAnnounced = true;
        fLastSentMs = NowMs;
        return update;
    }
    if (!fresh && NowMs - fLastSentMs >= fKeepAliveMs) {
        fAnnounced = true;
        fLastSentMs = NowMs;
        return TStrokeProgress{fStroke, spPoints, fSent, {}};
    }
    return std::nullopt;
}

std::optional<std::int64_t> TLiveStrokeSender::NextDueMs(std::size_t PointCount) const {
    if (!fActive)
        return std::nullopt;
    // Points past the most a stroke holds never go, so they are not worth waking up for.
    if (std::min<std::size_t>(PointCount, TStrokeProgress::MaxPoints) > fSent)
        return fAnnounced ? fLastSentMs + fFrameMs : fLastSentMs;
    return fLastSentMs + fKeepAliveMs;
}

std::optional<TStrokeProgress> TLiveStrokeSender::Cancel() {
    const bool heard = fActive && fAnnounced;
    fActive = false;
    if (!heard)
        return std::nullopt;
    return TStrokeProgress{fStroke, spCancel, 0, {}};
}
