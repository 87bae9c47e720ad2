#pragma once

#include "scene/uScene.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <deque>

class QPainter;

// When the retained layer keeps a copy of its picture, so that an undo need not replay from the start.
struct TSnapshotPolicy {
    // Work between snapshots: one unit per action, plus per segment 1 + a third of the pen width
    // (wide antialiased lines cost that much more to draw).
    double WorkBetweenSnapshots = 12000;
    // Snapshots kept; the oldest is dropped beyond this. Each costs one picture's memory.
    std::size_t MaxSnapshots = 6;
};

// A picture of a scene's stored actions, kept between repaints so that a repaint costs one image copy
// plus whatever changed. New actions are drawn onto it with the brush state the earlier ones left;
// an undo goes back to the nearest snapshot at or below the undone position and replays from there;
// a clear, a new background colour, a new size or pixel ratio redraw from the start.
//
// The picture is byte for byte what a full replay of the same stored actions gives on an image of the
// same size, pixel ratio and format: lines are drawn in the same order from the same brush state.
// The action under construction is not part of it: it is drawn over the copy at every repaint.
class TRetainedLayer {
public:
    explicit TRetainedLayer(TSnapshotPolicy Policy = {}) : fPolicy(Policy) {}

    // Brings the picture up to date with Scene for a surface of Size logical units at Ratio device
    // pixels per unit.
    void Update(TScene& Scene, QSize Size, double Ratio);

    // Update, then paints the picture at the painter's origin and the action under construction over it.
    void Paint(QPainter& Painter, TScene& Scene, QSize Size, double Ratio);

    // Sets Canvas's brushes to the state the stored actions leave: what anything drawn over the picture
    // (the action under construction, strokes in progress) starts from.
    void ApplyBrush(TCanvas& Canvas) const;
    // The stroke thickness the stored actions leave.
    float Thickness() const { return fBrush.Thickness; }

    const QImage& Image() const { return fImage; }
    std::size_t SnapshotCount() const { return fSnapshots.size(); }
    // Bytes held by the picture and its snapshots.
    std::size_t MemoryBytes() const;

    // A full replay of Scene's stored actions onto a new image, as the layer would hold it.
    static QImage FullReplay(TScene& Scene, QSize Size, double Ratio);

private:
    struct TBrushState {
        TAlphaColor StrokeColor = 0;
        TAlphaColor FillColor = 0;
        float Thickness = 1.0f;
    };
    struct TSnapshot {
        std::uint32_t Count;
        TBrushState Brush;
        QImage Image;
    };

    void Redraw(TScene& Scene);
    void GoBackTo(TScene& Scene, std::uint32_t Count);
    void DrawUpTo(TScene& Scene, std::uint32_t Count);
    static double WorkOf(const TSceneAction& Action, float Thickness);
    static QImage NewImage(QSize Size, double Ratio);

    TSnapshotPolicy fPolicy;
    QImage fImage;
    QSize fSize;
    double fRatio = 0;
    TAlphaColor fClearColor = 0;
    // Stored actions 0 to fCount - 1 are in the picture, and fBrush is the brush state after them.
    std::uint32_t fCount = 0;
    TBrushState fBrush;
    double fWorkSinceSnapshot = 0;
    std::deque<TSnapshot> fSnapshots; // oldest first
    bool fValid = false;
};
