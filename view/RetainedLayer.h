#pragma once

#include "scene/uScene.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

class QPainter;

// When the retained layer keeps a copy of its picture, so that an undo need not replay from the start,
// and when it draws on more than one thread.
struct TSnapshotPolicy {
    // Work between snapshots: one unit per action, plus per segment 1 + a third of the pen width
    // (wide antialiased lines cost that much more to draw).
    double WorkBetweenSnapshots = 12000;
    // Snapshots kept; the oldest is dropped beyond this. Each costs one picture's memory.
    std::size_t MaxSnapshots = 6;
    // A run of at least this much work between two snapshots is drawn in BandThreads bands of rows,
    // one thread a band. Below it starting a thread and copying the bands cost more than a second
    // thread saves.
    double WorkForBands = 20000;
    // By default two where the machine has two cores or more: the UI thread sleeps most of the time,
    // so the renderer's worker and one more thread have the cores to themselves.
    int BandThreads = DefaultBandThreads();

    static int DefaultBandThreads();
};

// A picture of a scene's stored strokes, kept between repaints so that a repaint costs one image
// blend plus whatever changed. New actions are drawn onto it with the brush state the earlier ones
// left; an undo goes back to the nearest snapshot at or below the undone position and replays from
// there; a clear, a new size or pixel ratio redraw from the start.
//
// The strokes are drawn on a transparent image, and what shows is that image composited over the
// background colour (PaintPicture, Flatten). A new background is therefore no work at all: no stroke
// is drawn again. Source-over is associative, so this is the picture of a replay that clears to the
// background and draws each stroke over it; only 8-bit rounding differs: a unit or two where the
// antialiased edges of opaque strokes meet, more only where many translucent colours pile up, and
// there neither order is nearer the exact blend.
//
// The image is byte for byte what a full replay of the same stored actions gives on an image of the
// same size, pixel ratio and format (FullReplay): lines are drawn in the same order from the same
// brush state. A long run of actions is drawn in bands of rows, one thread a band; each band replays
// every segment that reaches its rows on an image of the picture's size, so its rows get the same
// bytes. The action under construction is not part of it: it is drawn over the copy at every repaint.
class TRetainedLayer {
public:
    // Says, while a long update draws, whether to give it up: called between segments with the index
    // of the stored action being drawn.
    using TStopCheck = std::function<bool(std::uint32_t DrawingAction)>;
    static constexpr double NoLimit = std::numeric_limits<double>::infinity();

    explicit TRetainedLayer(TSnapshotPolicy Policy = {}) : fPolicy(Policy) {}

    // Brings the picture up to date with Scene for a surface of Size logical units at Ratio device
    // pixels per unit.
    void Update(TScene& Scene, QSize Size, double Ratio);

    // The same, with the caller keeping track of what changed: stored actions below Unchanged are
    // those the picture was last brought up to date with. Returns false when Stop gave the update up;
    // the picture then holds an unfinished state that the next update repairs.
    bool Update(TScene& Scene, std::uint32_t Unchanged, QSize Size, double Ratio, const TStopCheck& Stop);

    // What drawing Action costs with a pen of Thickness on a surface of that diagonal, in the units of
    // TSnapshotPolicy: its segments, each weighed by the width of its band.
    static double WorkOf(const TSceneAction& Action, float Thickness, double Diagonal);
    // What one segment of a stroke costs in those units.
    static double SegmentWork(float Thickness, double Diagonal);

    // What Update with the same arguments would cost, in the units of TSnapshotPolicy; counting stops
    // once it passes Limit.
    double PendingWork(const TScene& Scene, std::uint32_t Unchanged, QSize Size, double Ratio,
                       double Limit = NoLimit) const;

    // Update, then paints the picture at the painter's origin and the action under construction over it.
    void Paint(QPainter& Painter, TScene& Scene, QSize Size, double Ratio);

    // Sets Canvas's brushes to the state the stored actions leave: what anything drawn over the picture
    // (the action under construction, strokes in progress) starts from.
    void ApplyBrush(TCanvas& Canvas) const;
    // The stroke thickness the stored actions leave.
    float Thickness() const { return fBrush.Thickness; }

    const QImage& Image() const { return fImage; }
    // A picture this layer made and someone else showed, handed back: once nobody else holds it, the
    // next update draws on it instead of copying the shared picture into fresh memory, which the
    // system would fault in page by page.
    void Recycle(QImage Image);
    // Makes a spare of the picture's size if there is none, its memory touched: for a thread with
    // time on its hands, so that the next update finds one.
    void PrepareSpare();
    QSize Size() const { return fSize; }
    double Ratio() const { return fRatio; }
    std::size_t SnapshotCount() const { return fSnapshots.size(); }
    // Bytes held by the picture, its snapshots and the images its bands draw on.
    std::size_t MemoryBytes() const;

    // The device pixels of a picture of Size logical units at Ratio device pixels per unit.
    static QSize PixelSize(QSize Size, double Ratio);
    // An image, uninitialised, for a picture of Size logical units at Ratio device pixels per unit.
    static QImage NewImage(QSize Size, double Ratio);
    // A full replay of Scene's stored actions onto a new transparent image, as the layer would hold it.
    static QImage FullReplay(TScene& Scene, QSize Size, double Ratio);
    // The picture that shows: Strokes composited over Background, on an image of their own size.
    static QImage Flatten(const QImage& Strokes, TAlphaColor Background);
    // Paints the picture into Target, replacing what is there, alpha included: Target filled with
    // Background, then Strokes over it. Strokes of another size are scaled to it (the fast way: they
    // show only until the exact ones are ready).
    static void PaintPicture(QPainter& Painter, const QImage& Strokes, TAlphaColor Background, const QRectF& Target);

    using TBrushState = TSceneBrush;
    const TBrushState& Brush() const { return fBrush; }
    static void ApplyBrush(TCanvas& Canvas, const TBrushState& Brush);
    // The brushes a replay starts from; the same as the scene's own render sets.
    static TBrushState StartingBrush();

    // A copy of the picture as it was with the first Count stored actions, and the brushes they left.
    struct TSnapshot {
        std::uint32_t Count;
        TBrushState Brush;
        QImage Image;
    };
    // Oldest first; each is a prefix of what the picture holds now.
    const std::deque<TSnapshot>& Snapshots() const { return fSnapshots; }

private:

    void Redraw();
    void GoBackTo(std::uint32_t Count);
    // Makes the picture its own before it is drawn on, on a spare when one is free.
    void MakeWritable();
    // A spare of the picture's size and format that nobody else holds, or a null image.
    QImage TakeSpare();
    // Whether the spare is of the picture's size and format.
    bool SpareFits() const;
    bool DrawUpTo(TScene& Scene, std::uint32_t Count, const TStopCheck& Stop);
    // Draws stored actions fCount to End - 1 on this thread.
    bool DrawRun(TScene& Scene, std::uint32_t End, const TStopCheck& Stop);
    // The same, in Bands bands of rows on as many threads; Scratch holds an image for each band but
    // the first, which is drawn on the picture itself.
    bool DrawRunInBands(TScene& Scene, std::uint32_t End, int Bands, std::vector<QImage>& Scratch,
                        const TStopCheck& Stop);
    // The first row of each band and, last, the picture's height: rows split so that each band gets
    // about as many segments, weighted as WorkOf weighs them, of actions fCount to End - 1.
    std::vector<int> BandRows(const TScene& Scene, std::uint32_t End, int Bands) const;
    int BandsFor(double Work) const;

    TSnapshotPolicy fPolicy;
    QImage fImage;
    QSize fSize;
    double fRatio = 0;
    // Stored actions 0 to fCount - 1 are in the picture, and fBrush is the brush state after them.
    std::uint32_t fCount = 0;
    TBrushState fBrush;
    double fWorkSinceSnapshot = 0;
    std::deque<TSnapshot> fSnapshots; // oldest first
    // The images of the bands but the first, kept from one update to the next: memory that a fresh
    // allocation would fault in page by page.
    std::vector<QImage> fBandImages;
    QImage fSpare;
    bool fValid = false;
    // An update given up in the middle of an action left part of it on the picture, past fCount.
    bool fTailDirty = false;
};
