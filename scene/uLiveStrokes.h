#pragma once

#include "platform/Types.h"
#include "scene/uScene.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The box around Points, leaving out points that cannot be drawn (a non-finite coordinate); nothing
// when none can.
std::optional<TRectF> DrawableBounds(std::span<const TPointF> Points);

// The strokes that companions are drawing right now, one at most per companion, kept apart from the
// scene: none of them is ever a stored action. A stroke in progress is shown over the scene until its
// companion finishes it (the finished stroke arrives as an ordinary action), cancels it, goes away, or
// says nothing for IdleTimeoutMs.
//
// Time comes from the caller as milliseconds on any monotonic clock, so that tests decide what "a few
// seconds later" is.
class TLiveStrokes {
public:
    // A companion whose pen is down but still says so about once a second; one that is silent this
    // long has gone without a word.
    static constexpr std::int64_t IdleTimeoutMs = 5000;

    struct TStroke {
        std::uint32_t Id = 0;
        std::vector<TPointF> Points;
        std::int64_t LastHeardMs = 0;
        std::uint64_t Started = 0; // strokes are drawn in the order they started
        // Its author's pen, when the caller knows it; otherwise the brushes the stored actions leave.
        std::optional<TSceneBrush> Pen;
    };

    // What an update changed, for a view that repaints only that.
    struct TChange {
        bool Changed = false;
        // The new segments, in normalised coordinates, when only points were added; nothing when the
        // whole of some stroke appeared or went.
        std::optional<TRectF> Added;
    };

    // The most points one stroke-progress update can carry, which is as far as a stroke in progress
    // grows: a stroke longer than that goes as a finished action (or is no stroke a pen draws).
    static constexpr std::uint32_t DefaultMaxPoints = 2'096'638;

    explicit TLiveStrokes(std::uint32_t MaxPoints = DefaultMaxPoints) : fMaxPoints(MaxPoints) {}

    // Points First, First + 1, ... of stroke Id from Sender. A new Id starting at 0 replaces whatever
    // Sender was drawing; points that continue the current stroke are added (points it has already are
    // skipped, so a repeated update changes nothing); anything else names a stroke that is unknown here
    // and is ignored. No stroke grows past MaxPoints. An update without points only says the pen is
    // still down.
    TChange Update(const std::string& Sender, std::uint32_t Id, std::uint32_t First, std::span<const TPointF> Points,
                   std::int64_t NowMs);
    // Sender's stroke in progress, if any, is drawn with Pen from now on. Changed only when it was
    // drawn with another pen before.
    TChange SetPen(const std::string& Sender, const TSceneBrush& Pen);
    // Sender abandoned stroke Id; another Id is ignored.
    TChange Cancel(const std::string& Sender, std::uint32_t Id);
    // Sender's stroke goes: it finished, disconnected or unpaired.
    TChange Drop(const std::string& Sender);
    TChange DropAll();
    // Drops the strokes not heard of for IdleTimeoutMs.
    TChange Expire(std::int64_t NowMs);
    // When the next stroke falls due to Expire, if any is shown.
    std::optional<std::int64_t> NextExpiry() const;

    bool Empty() const { return fStrokes.empty(); }
    const std::map<std::string, TStroke>& Strokes() const { return fStrokes; }
    // The strokes in the order they started.
    std::vector<const TStroke*> InDrawingOrder() const;

private:
    std::uint32_t fMaxPoints;
    std::map<std::string, TStroke> fStrokes;
    std::uint64_t fStarted = 0;
};
