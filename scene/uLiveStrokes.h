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
//
// All strokes together hold at most a budget of points. Past it nothing is refused: the largest
// stroke is thinned, keeping every second point of what it kept, again and again (the largest each
// time) until the strokes fit. A small stroke is thinned only once the large ones have come down to
// its size. A thinned stroke keeps its sender's numbering: its updates still name the points its
// sender sent, and only those at a multiple of its Stride are kept.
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
        // Points holds its sender's points 0, Stride, 2 × Stride, ...: 1 until it is thinned, and
        // doubled each time it is.
        std::size_t Stride = 1;
        // How many points its sender has sent: where its next update continues.
        std::size_t Received = 0;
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

    // The points all strokes in progress together hold before the largest are thinned: two strokes
    // of the most points one may hold. A room of people drawing for minutes at a time holds far less,
    // and painting this many segments, which every repaint of a stroke in progress does, stays a
    // matter of milliseconds.
    static constexpr std::size_t DefaultBudgetPoints = std::size_t{1} << 22;

    explicit TLiveStrokes(std::uint32_t MaxPoints = DefaultMaxPoints, std::size_t BudgetPoints = DefaultBudgetPoints)
        : fMaxPoints(MaxPoints), fBudgetPoints(BudgetPoints) {}

    // Thins the strokes at once when they hold more than the new budget (a whole change).
    TChange SetBudget(std::size_t BudgetPoints);
    std::size_t Budget() const { return fBudgetPoints; }
    // The points all strokes hold, thinned as they are.
    std::size_t HeldPoints() const;

    // Points First, First + 1, ... of stroke Id from Sender. A new Id starting at 0 replaces whatever
    // Sender was drawing; points that continue the current stroke are added (points it has already are
    // skipped, so a repeated update changes nothing); anything else names a stroke that is unknown here
    // and is ignored. No stroke grows past MaxPoints. An update without points only says the pen is
    // still down. When the points it adds take the strokes past the budget, they are thinned, and
    // the change is a whole one.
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
    // Thins the largest strokes until all fit the budget; Changed when a drawn one was thinned.
    TChange Thin();

    std::uint32_t fMaxPoints;
    std::size_t fBudgetPoints;
    std::map<std::string, TStroke> fStrokes;
    std::uint64_t fStarted = 0;
};
