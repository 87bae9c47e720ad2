#pragma once

#include "scene/uLiveStrokes.h"
#include "scene/uScene.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <span>
#include <vector>

// How much of the strokes in progress the live layer keeps, and how much of it it draws in one turn.
struct TLiveLayerPolicy {
    // A stroke in progress of this many points or more is heavy: one a pen draws in minutes, or one a
    // companion pushed in a single update. Lighter strokes are drawn at every paint, as they were.
    std::size_t HeavyPoints = 16384;
    // What one step may draw, in device rows crossed by the bands of the segments it draws (each
    // segment counts the rows of its band within the step's rows): the rasteriser's cost follows rows.
    // A row that alone holds more is drawn in pieces of columns, each its share of the row's work;
    // a step draws one device pixel of a row at least.
    std::int64_t WorkPerStep = 20'000;
    // Layers a view keeps at most, one for each run of heavy strokes between lighter ones: a heavy
    // stroke past them is drawn at every paint.
    std::size_t MaxLayers = 4;
};

// A run of heavy strokes in progress, consecutive in drawing order, drawn once on a transparent image
// and kept, so that a repaint of the surface composites that image instead of rasterising millions of
// segments again. The view keeps one for each run between lighter strokes, which it draws at every
// paint in between, so the order in which the strokes started always shows.
//
// The image shown (the front) changes only as a whole: when the strokes it holds change (points
// added, thinned, a new pen, one gone or joined), a new one is drawn behind it a band of rows at a
// time, each band at most WorkPerStep, and replaces it once complete. Until then the front shows the
// strokes as they were, and a heavy stroke it does not hold yet waits: the display lags, the UI thread
// is never held for long. Points a stroke gains while a rebuild runs are left for the next one, so that
// a stroke that keeps growing is still shown.
//
// Every band is drawn on an image of its own rows, a translation of the whole by whole device rows, so
// a rebuild gives the same bytes however the rows were split into bands, as often as it is made.
class TLiveLayer {
public:
    // Where the strokes are drawn: a surface of Size canvas units at Ratio device pixels per unit, the
    // scene's coordinate reciprocals, and the brushes for a stroke without a pen of its own.
    struct TTarget {
        QSize Size;
        double Ratio = 1.0;
        float WidthAdjustment = 1.0f;
        float HeightAdjustment = 1.0f;
        TSceneBrush Brush;
        bool operator==(const TTarget&) const = default;
    };

    explicit TLiveLayer(TLiveLayerPolicy Policy = {}) : fPolicy(Policy) {}
    void SetPolicy(TLiveLayerPolicy Policy);
    const TLiveLayerPolicy& Policy() const { return fPolicy; }

    // Run is the strokes to keep, in drawing order.
    using TRunOf = std::span<const TLiveStrokes::TStroke* const>;
    // Whether the front shows Run as it is now, on Target.
    bool Current(TRunOf Run, const TTarget& Target) const;
    // One step towards Run on Target: begins, goes on with or restarts a rebuild, at most one band of
    // rows. True when the front changed.
    bool Step(TRunOf Run, const TTarget& Target);
    // Whether the front, or the rebuild under way, holds any stroke of Run: the layer of that run.
    bool Serves(TRunOf Run) const;
    // Forgets everything, front included.
    void Clear();

    // The image shown, on the target it was drawn for, and whether it holds the stroke that started as
    // Started (TLiveStrokes::TStroke::Started).
    const QImage& Front() const { return fFront.Image; }
    const TTarget& FrontTarget() const { return fFront.Target; }
    bool Holds(std::uint64_t Started) const;
    // Nothing to show.
    bool Empty() const { return fFront.Strokes.empty(); }

    // The work of the last step and the most any step did, in the units of WorkPerStep; for tests and
    // measurements.
    std::int64_t LastStepWork() const { return fLastStepWork; }
    std::int64_t MostStepWork() const { return fMostStepWork; }
    std::size_t BytesHeld() const;

private:
    // A kept stroke as a rebuild draws it: its first Count points at Stride, with Pen.
    struct TKept {
        std::uint64_t Started = 0;
        std::size_t Stride = 1;
        std::size_t Count = 0;
        TSceneBrush Pen;
        bool operator==(const TKept&) const = default;
    };
    struct TContent {
        TTarget Target;
        std::vector<TKept> Strokes;
        QImage Image;
    };
    // Runs of consecutive segments of one stroke, with the device rows and columns their bands reach,
    // so that a band skips the runs that miss it.
    struct TSegmentRun {
        std::uint32_t Stroke = 0;
        std::size_t First = 0;
        std::size_t Count = 0;
        int Top = 0;
        int Bottom = -1;
        int Left = 0;
        int Right = -1;
    };
    static constexpr std::size_t RunLength = 16;
    // Segments a step of the counting pass looks at: a few milliseconds.
    static constexpr std::size_t SegmentsPerCount = 1 << 18;

    static std::vector<TKept> Wanted(TRunOf Run, const TTarget& Target);
    // Whether the rebuild under way can go on: each stroke it draws is still there as it was, or longer.
    bool RebuildHolds(TRunOf Run, const TTarget& Target) const;
    void BeginRebuild(TRunOf Run, const TTarget& Target);
    void Count(TRunOf Run);
    void DrawBand(TRunOf Run);
    static const TLiveStrokes::TStroke* Find(TRunOf Run, std::uint64_t Started);

    TLiveLayerPolicy fPolicy;
    TContent fFront;
    // The rebuild under way: what it draws, the rows drawn so far, the work each row holds, and the runs.
    bool fRebuilding = false;
    TContent fBack;
    bool fCounting = false;
    std::size_t fCountStroke = 0;
    std::size_t fCountFirst = 0;
    std::vector<std::int64_t> fStarts;
    int fNextRow = 0;
    std::int64_t fNextPiece = 0;
    std::vector<std::int64_t> fRowWork;
    std::vector<TSegmentRun> fRuns;
    std::int64_t fLastStepWork = 0;
    std::int64_t fMostStepWork = 0;
};
