#pragma once

#include "link/AppProtocol.h"

#include <cstdint>
#include <optional>
#include <span>

// The companion's side of a stroke in progress: turns the points of the stroke being drawn into
// "StrokeProgress" updates, at most one per display frame, so a pen that reports 240 times a second
// costs the desktop no more repaints than it can show. While the pen is down and still, it says so
// every KeepAliveMs, so the desktop does not take the companion for gone.
//
// Time is the caller's, in milliseconds on any monotonic clock.
class TLiveStrokeSender {
public:
    explicit TLiveStrokeSender(std::int64_t FrameMs = 16, std::int64_t KeepAliveMs = 1000)
        : fFrameMs(FrameMs), fKeepAliveMs(KeepAliveMs) {}

    // A new stroke starts: it gets an identifier of its own.
    void Begin(std::int64_t NowMs);
    // The update to send now for a stroke that holds Points, if one is due: the points not yet sent
    // once a frame has passed since the last update (at once for the first), or an empty one when the
    // pen has been still for KeepAliveMs.
    std::optional<TStrokeProgress> Due(std::span<const TPointF> Points, std::int64_t NowMs);
    // When Due may next have something for a stroke of PointCount points; nothing when no stroke is on.
    std::optional<std::int64_t> NextDueMs(std::size_t PointCount) const;
    // The stroke is abandoned: the cancel to send, when the desktop heard of it.
    std::optional<TStrokeProgress> Cancel();
    // The stroke is finished (its action goes as a scene update of its own): nothing more to send.
    void End() { fActive = false; }

    bool Active() const { return fActive; }
    std::uint32_t Stroke() const { return fStroke; }

private:
    std::int64_t fFrameMs;
    std::int64_t fKeepAliveMs;
    bool fActive = false;
    bool fAnnounced = false;
    std::uint32_t fStroke = 0;
    std::uint32_t fSent = 0;
    std::int64_t fLastSentMs = 0;
};
