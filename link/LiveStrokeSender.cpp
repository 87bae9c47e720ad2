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
    if (!fActive || Waiting(NowMs))
        return std::nullopt;
    const std::size_t limit = std::min<std::size_t>(Points.size(), TStrokeProgress::MaxPoints);
    const bool fresh = limit > fSent;
    if (fresh && (!fAnnounced || NowMs - fLastSentMs >= fMinIntervalMs)) {
        const std::uint32_t first = fSent;
        fSent = static_cast<std::uint32_t>(limit);
        return Give({fStroke, spPoints, first, {Points.begin() + first, Points.begin() + limit}}, NowMs);
    }
    if (!fresh && NowMs - fLastSentMs >= fKeepAliveMs)
        return Give({fStroke, spPoints, fSent, {}}, NowMs);
    return std::nullopt;
}

TStrokeProgress TLiveStrokeSender::Give(TStrokeProgress Update, std::int64_t NowMs) {
    fAnnounced = true;
    fLastSentMs = NowMs;
    // Nothing waits here: either nothing is in flight, or what is has been given up on.
    fInFlight = 1;
    fInFlightSinceMs = NowMs;
    return Update;
}

std::optional<std::int64_t> TLiveStrokeSender::NextDueMs(std::size_t PointCount) const {
    if (!fActive)
        return std::nullopt;
    std::int64_t due = fLastSentMs + fKeepAliveMs;
    // Points past the most a stroke holds never go, so they are not worth waking up for.
    if (std::min<std::size_t>(PointCount, TStrokeProgress::MaxPoints) > fSent)
        due = fAnnounced ? fLastSentMs + fMinIntervalMs : fLastSentMs;
    if (fInFlight > 0)
        due = std::max(due, fInFlightSinceMs + fAckTimeoutMs);
    return due;
}

void TLiveStrokeSender::Acknowledged() {
    // An answer for an update given up on may still come; it finds nothing to answer.
    if (fInFlight > 0)
        --fInFlight;
}

std::optional<TStrokeProgress> TLiveStrokeSender::Cancel(std::int64_t NowMs) {
    const bool heard = fActive && fAnnounced;
    fActive = false;
    if (!heard)
        return std::nullopt;
    fInFlight = Waiting(NowMs) ? fInFlight + 1 : 1;
    fInFlightSinceMs = NowMs;
    return TStrokeProgress{fStroke, spCancel, 0, {}};
}
