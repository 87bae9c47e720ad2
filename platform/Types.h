#pragma once

#include <cstdint>

// A colour written 0xAARRGGBB: alpha in the top byte, then red, green, blue. Alpha below 0xFF is
// honoured wherever a colour is painted.
using TAlphaColor = std::uint32_t;

// A point in single precision. Scene points are normalised (fractions of the drawing area); canvas
// points are in logical units with the origin top-left and Y growing downwards.
struct TPointF {
    float X = 0.0f;
    float Y = 0.0f;

    friend bool operator==(const TPointF&, const TPointF&) = default;
};

struct TRectF {
    float Left = 0.0f;
    float Top = 0.0f;
    float Right = 0.0f;
    float Bottom = 0.0f;

    float Width() const { return Right - Left; }
    float Height() const { return Bottom - Top; }

    friend bool operator==(const TRectF&, const TRectF&) = default;
};
