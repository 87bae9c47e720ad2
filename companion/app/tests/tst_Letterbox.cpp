// Where the companion's drawing surface sits in its room: the desktop's shape, as large as fits,
// centred; the whole room while no desktop has told its size.
#include "companion/app/Letterbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct LetterboxCase {
    std::string Name;
    QSize Area;
    std::optional<TSurfaceSize> Desktop;
    QRect Expected;
};

void PrintTo(const LetterboxCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class LetterboxTest : public testing::TestWithParam<LetterboxCase> {};

TEST_P(LetterboxTest, FitsTheDesktopShapeCentred) {
    const LetterboxCase& c = GetParam();
    const QRect box = LetterboxRect(c.Area, c.Desktop);
    EXPECT_EQ(box, c.Expected) << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
    // Never outside the room, whatever the shapes.
    EXPECT_TRUE(c.Area.isEmpty() || QRect(QPoint(0, 0), c.Area).contains(box));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LetterboxTest,
    testing::Values(
        LetterboxCase{"FourByThreeInSixteenByNine", {1600, 900}, TSurfaceSize{1024, 768},
                      {200, 0, 1200, 900}},
        LetterboxCase{"SixteenByNineInFourByThree", {800, 600}, TSurfaceSize{1920, 1080}, {0, 75, 800, 450}},
        LetterboxCase{"EqualShapesTakeTheWholeRoom", {800, 600}, TSurfaceSize{640, 480}, {0, 0, 800, 600}},
        LetterboxCase{"NoSizeYetTakesTheWholeRoom", {900, 527}, std::nullopt, {0, 0, 900, 527}},
        // The desktop's window as it opens, in the companion's: the width rounds to the nearest pixel.
        LetterboxCase{"DesktopAsItOpens", {900, 527}, TSurfaceSize{640, 431}, {58, 0, 783, 527}},
        LetterboxCase{"OddMarginLeavesTheExtraPixelAfter", {101, 50}, TSurfaceSize{100, 50}, {0, 0, 100, 50}},
        LetterboxCase{"SquareInPortrait", {300, 500}, TSurfaceSize{7, 7}, {0, 100, 300, 300}},
        // A sliver of a desktop still leaves a surface one pixel high.
        LetterboxCase{"ThinnerThanAPixel", {100, 100}, TSurfaceSize{32767, 1}, {0, 49, 100, 1}},
        LetterboxCase{"EmptyRoom", {0, 0}, TSurfaceSize{640, 480}, {0, 0, 0, 0}}),
    [](const auto& Info) { return Info.param.Name; });

} // namespace
