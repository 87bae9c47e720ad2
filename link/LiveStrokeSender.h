#pragma once

#include "link/AppProtocol.h"

#include <cstdint>
#include <optional>
#include <span>

// The companion's side of a stroke in progress: turns the points of the stroke being drawn into
// "StrokeProgress" updates, paced the way TCP's Nagle rule paces small segments. An update goes as
// soon as none is waiting for its acknowledgement; while one is, new points gather and go as one update
// once it is answered. So the first point after a quiet moment leaves at once, and a desktop that
// answers slowly gets fewer, larger updates instead of a queue of them.
//
// Updates of a stroke are also at least MinIntervalMs apart: a desktop that answers at once would
// otherwise hear of a 240 Hz pen 240 times a second. That is a ceiling on the rate, not a wait: a point
// after a quiet moment never waits for it.
//
// While the pen is down and still, it says so every KeepAliveMs, so the desktop does not take the
// companion for gone. An acknowledgement lost with its connection must not hold the stroke for good:
// an update unanswered for AckTimeoutMs is taken as lost, and ConnectionChanged forgets at once what
// went on a connection that is gone.
//
// Time is the caller's, in milliseconds on any monotonic clock.
class TLiveStrokeSender {
public:
    static constexpr std::int64_t DefaultMinIntervalMs = 4;

    explicit TLiveStrokeSender(std::int64_t MinIntervalMs = DefaultMinIntervalMs,
                               std::int64_t KeepAliveMs = 1000, std::int64_t AckTimeoutMs = 1000)
        : fMinIntervalMs(MinIntervalMs), fKeepAliveMs(KeepAliveMs), fAckTimeoutMs(AckTimeoutMs) {}

    // A new stroke starts: it gets an identifier of its own. An update of the stroke before it that is
    // still in flight holds the new stroke's first points until it is answered.
    void Begin(std::int64_t NowMs);
    // The update to send now for a stroke that holds Points, if one is due: the points not yet sent,
    // when no update is in flight and MinIntervalMs has passed since the last one (at once for the
    // first), or an empty one when the pen has been still for KeepAliveMs. The caller sends it, and it
    // counts as in flight until Acknowledged.
    std::optional<TStrokeProgress> Due(std::span<const TPointF> Points, std::int64_t NowMs);
    // When Due may next have something for a stroke of PointCount points, if no acknowledgement comes
    // first (one may make it due sooner); nothing when no stroke is on.
    std::optional<std::int64_t> NextDueMs(std::size_t PointCount) const;
    // The desktop answered the oldest update in flight.
    void Acknowledged();
    // The connection the updates in flight went on is gone, or a new one took its place: their
    // acknowledgements may never come, so nothing waits for them.
    void ConnectionChanged() { fInFlight = 0; }
    // The stroke is abandoned: the cancel to send, when the desktop heard of it. It goes at once, even
    // with an update in flight, and is in flight itself until acknowledged.
    std::optional<TStrokeProgress> Cancel(std::int64_t NowMs);
    // The stroke is finished (its action goes as a scene update of its own): nothing more to send.
    void End() { fActive = false; }

    bool Active() const { return fActive; }
    std::uint32_t Stroke() const { return fStroke; }
    // Updates sent and not yet answered, nor given up on.
    std::uint32_t InFlight(std::int64_t NowMs) const { return Waiting(NowMs) ? fInFlight : 0; }

private:
    // Whether an update in flight holds the next one back: it does until AckTimeoutMs after the last send.
    bool Waiting(std::int64_t NowMs) const {
        return fInFlight > 0 && NowMs - fInFlightSinceMs < fAckTimeoutMs;
    }
    TStrokeProgress Give(TStrokeProgress Update, std::int64_t NowMs);

    std::int64_t fMinIntervalMs;
    std::int64_t fKeepAliveMs;
    std::int64_t fAckTimeoutMs;
    bool fActive = false;
    bool fAnnounced = false;
    std::uint32_t fStroke = 0;
    std::uint32_t fSent = 0;
    // The last update of this stroke, or its beginning.
    std::int64_t fLastSentMs = 0;
    // Updates and cancels not yet acknowledged, of any stroke, and when the newest of them went.
    std::uint32_t fInFlight = 0;
    std::int64_t fInFlightSinceMs = 0;
};
