// The window's geometry, computed without a display.
#include "LayoutPrint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Launcher::Layout;

namespace {
constexpr Rect kLaptopScreen{0, 0, 1440, 900};
}

// Centring halves the space left over: (1440 - 640) / 2 = 400 and (900 - 360) / 2 = 270. The bar
// keeps 24 on both sides, 640 - 48 = 592. These frames count y from the bottom, so the button's y
// is 360 - 20 - 5 = 335.
TEST(WindowLayout, pictureOf640x360OnA1440x900ScreenIsCentredWithControlsInPlace) {
    const Size picture{640, 360};
    EXPECT_EQ(windowFrame(picture, kLaptopScreen), (Rect{400, 270, 640, 360}));
    EXPECT_EQ(progressBarFrame(picture, 12), (Rect{24, 7, 592, 12}));
    EXPECT_EQ(closeButtonFrame(picture, {20, 20}), (Rect{615, 335, 20, 20}));
}

TEST(WindowLayout, framesTurnedTopLeftKeepTheirMarginsFromTheEdges) {
    const Size picture{640, 360};
    // The button is 5 from the top, the bar 7 from the bottom.
    EXPECT_EQ(flipped(closeButtonFrame(picture, {20, 20}), picture.height), (Rect{615, 5, 20, 20}));
    // Turning a frame over is height - y - frame height, here 360 - 7 - 12 = 341.
    EXPECT_EQ(flipped(progressBarFrame(picture, 12), picture.height), (Rect{24, 341, 592, 12}));
}

TEST(WindowLayout, centringCountsTheScreenOriginAndRoundsOddLeftoversUpLeft) {
    struct Case {
        Size picture;
        Rect screen;
        Rect expected;
    };
    // Halves round down, not towards zero: 1440 - 641 = 799 gives 399, and 1440 - 1601 = -161
    // gives -81, where plain integer division would give -80.
    const Case cases[] = {
        {{416, 250}, kLaptopScreen, {512, 325, 416, 250}},       // the default size
        {{640, 360}, {1440, 0, 1920, 1080}, {2080, 360, 640, 360}}, // a second monitor to the right
        {{641, 361}, kLaptopScreen, {399, 269, 641, 361}},       // odd leftovers
        {{1601, 1000}, kLaptopScreen, {-81, -50, 1601, 1000}},   // larger than the screen: overhangs evenly
    };
    for (const auto& c : cases) EXPECT_EQ(windowFrame(c.picture, c.screen), c.expected) << c.picture.width;
}

TEST(WindowLayout, aPictureNarrowerThanTheMarginsGivesAnEmptyBar) {
    // Two margins of 24 use up 48, so 40 would leave -8; the width stops at 0 instead of going
    // negative.
    EXPECT_EQ(progressBarFrame({40, 30}, 10).width, 0);
    EXPECT_EQ(progressBarFrame({48, 30}, 10).width, 0);
    EXPECT_EQ(progressBarFrame({49, 30}, 10).width, 1);
}

TEST(WindowLayout, progressIsShownTimesAHundredWithinTheBarRange) {
    struct Case {
        float progress;
        double shown;
    };
    // The 0.333 case multiplies as float before widening, because a double product would differ in
    // its last digits. NaN fails every ordinary comparison, so it has a case of its own.
    const Case cases[] = {
        {0.0f, 0.0},  {0.5f, 50.0}, {1.0f, 100.0}, {0.333f, static_cast<double>(0.333f * 100.0f)},
        {-0.2f, 0.0}, {1.7f, 100.0}, {std::numeric_limits<float>::quiet_NaN(), 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(progressValue(c.progress), c.shown) << c.progress;
}
