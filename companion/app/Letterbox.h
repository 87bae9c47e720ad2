#pragma once

#include "link/AppProtocol.h"

#include <QRect>
#include <QSize>

#include <optional>

// Where the companion's drawing surface sits in the area its window has for it: the largest rectangle
// of the desktop surface's shape, centred, so that points normalised to it mean the same shape on both
// sides and a circle drawn is a circle shown. The margins left over on two opposite sides are not part
// of the drawing. While no desktop has told its size, the surface is the whole area.
//
// Sides are rounded to whole pixels and never below one, so the shape is the desktop's to within half a
// pixel, and an area with room for anything gets a surface to draw on.
QRect LetterboxRect(const QSize& Area, const std::optional<TSurfaceSize>& Desktop);
