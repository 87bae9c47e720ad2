#pragma once

#include "platform/Canvas.h"

#include <gtest/gtest.h>

#include <vector>

struct TLine {
    TPointF P1;
    TPointF P2;
    float Opacity = 0.0f;
    TAlphaColor Color = 0;
    float Thickness = 0.0f;

    friend bool operator==(const TLine&, const TLine&) = default;
};

struct TClear {
    TRectF Rect;
    TAlphaColor Color = 0;
    friend bool operator==(const TClear&, const TClear&) = default;
};

// Remembers what it is asked to do and the stroke it is asked with. Its brushes start in a state that
// Render must overwrite, and it starts every pass the way a real canvas does.
class TRecordingCanvas final : public TCanvas {
public:
    TRecordingCanvas(int W, int H) : fWidth(W), fHeight(H) {
        Stroke.Kind = TBrushKind::None;
        Stroke.Color = 0x12345678;
        Fill.Kind = TBrushKind::None;
        Fill.Color = 0x9ABCDEF0;
        BeginPaint();
    }
    int Width() const override { return fWidth; }
    int Height() const override { return fHeight; }
    void ClearRect(const TRectF& ARect, TAlphaColor AColor) override {
        Clears.push_back({ARect, AColor});
        LinesBeforeClear += Lines.size();
    }
    void DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity) override {
        EXPECT_EQ(Stroke.Kind, TBrushKind::Solid);
        Lines.push_back({APt1, APt2, AOpacity, Stroke.Color, Stroke.Thickness});
        FillColors.push_back(Fill.Color);
    }

    std::vector<TClear> Clears;
    std::vector<TLine> Lines;
    std::vector<TAlphaColor> FillColors;
    std::size_t LinesBeforeClear = 0;

private:
    int fWidth;
    int fHeight;
};
