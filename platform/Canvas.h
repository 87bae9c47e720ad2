#pragma once

#include "platform/Types.h"

enum class TBrushKind : std::uint8_t { None, Solid };
enum class TStrokeCap : std::uint8_t { Flat, Round };
enum class TStrokeJoin : std::uint8_t { Miter, Round, Bevel };
enum class TStrokeDash : std::uint8_t { Solid, Dash, Dot };

struct TBrush {
    TBrushKind Kind = TBrushKind::Solid;
    TAlphaColor Color = 0xFF000000;
};

struct TStrokeBrush {
    TBrushKind Kind = TBrushKind::Solid;
    TAlphaColor Color = 0xFF000000;
    float Thickness = 1.0f;
    TStrokeCap Cap = TStrokeCap::Flat;
    TStrokeJoin Join = TStrokeJoin::Miter;
    TStrokeDash Dash = TStrokeDash::Solid;
};

// A 2D canvas with a handful of verbs and public brush state. Concrete canvases decide how pixels
// are made; whatever they are handed (absurd widths, non-finite points) must neither fail nor
// disturb other drawing.
class TCanvas {
public:
    TStrokeBrush Stroke;
    TBrush Fill;

    virtual ~TCanvas() = default;

    // Size of the drawing area in logical units.
    virtual int Width() const = 0;
    virtual int Height() const = 0;

    // Every pixel of ARect becomes exactly AColor, alpha included: nothing underneath shows through.
    virtual void ClearRect(const TRectF& ARect, TAlphaColor AColor) = 0;

    // Strokes one straight line with the current stroke (flat caps, no dashes), its colour's alpha
    // multiplied by AOpacity, composited over what is there. Draws nothing when Stroke.Kind is None.
    virtual void DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity) = 0;

    // Bracket the segments of one stroke, drawn with DrawLine in between and no brush change. A canvas
    // may paint an opaque stroke as the union of its segment bands, so that a densely sampled stroke
    // is as opaque as a sparse one; the geometry of each band stays that of its own DrawLine. Where
    // the colour is translucent, overlapping bands are still painted once each. By default each
    // segment is painted as it comes.
    virtual void BeginStroke() {}
    virtual void EndStroke() {}

    // Start of a painting pass: the stroke goes back to thickness 1, flat caps, miter joins and no
    // dashes, and both brushes to solid. Colours are left as they are.
    void BeginPaint() {
        Stroke.Kind = TBrushKind::Solid;
        Stroke.Thickness = 1.0f;
        Stroke.Cap = TStrokeCap::Flat;
        Stroke.Join = TStrokeJoin::Miter;
        Stroke.Dash = TStrokeDash::Solid;
        Fill.Kind = TBrushKind::Solid;
    }
};

// A canvas of a size that draws nothing: what a run of actions leaves of the brushes, or the scale
// they would be drawn at, without drawing them.
class TSizedCanvas final : public TCanvas {
public:
    TSizedCanvas(int Width, int Height) : fWidth(Width), fHeight(Height) {}
    int Width() const override { return fWidth; }
    int Height() const override { return fHeight; }
    void ClearRect(const TRectF&, TAlphaColor) override {}
    void DrawLine(const TPointF&, const TPointF&, float) override {}

private:
    int fWidth;
    int fHeight;
};
