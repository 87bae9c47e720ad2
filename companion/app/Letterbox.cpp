#include "companion/app/Letterbox.h"

#include <algorithm>
#include <cstdint>

QRect LetterboxRect(const QSize& Area, const std::optional<TSurfaceSize>& Desktop) {
    if (!Desktop || Desktop->Width == 0 || Desktop->Height == 0 || Area.isEmpty())
        return QRect(QPoint(0, 0), Area);
    // Cross-multiplied in 64 bits: exact, whatever the sides.
    const std::int64_t areaW = Area.width();
    const std::int64_t areaH = Area.height();
    const std::int64_t w = Desktop->Width;
    const std::int64_t h = Desktop->Height;
    std::int64_t width = areaW;
    std::int64_t height = areaH;
    if (areaW * h > areaH * w)
        width = (2 * areaH * w + h) / (2 * h); // wider than the desktop: margins left and right
    else
        height = (2 * areaW * h + w) / (2 * w); // taller: margins above and below
    width = std::clamp<std::int64_t>(width, 1, areaW);
    height = std::clamp<std::int64_t>(height, 1, areaH);
    return QRect(int((areaW - width) / 2), int((areaH - height) / 2), int(width), int(height));
}
