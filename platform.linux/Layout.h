#pragma once
// The launcher window's geometry as plain arithmetic, so that it can be checked without a
// display. Sizes are in points (one picture pixel per point).
//
// Frames inside the window are given the way the layout rules state them: origin at the
// window's bottom-left corner, y growing upwards. flipped() turns such a frame into the
// top-left origin that GTK and X11 use. Screen frames are already top-left (X11).

namespace Launcher::Layout {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// The window's size before (or without) a picture.
inline constexpr Size kDefaultPictureSize{416, 250};
inline constexpr int kCloseButtonMargin = 5;
inline constexpr int kProgressBarLeft = 24;
inline constexpr int kProgressBarBottom = 7;
inline constexpr int kProgressBarWidthReduction = 48;
inline constexpr double kProgressMin = 0.0;
inline constexpr double kProgressMax = 100.0;
// The controls' own sizes, which the layout keeps.
inline constexpr Size kCloseButtonSize{20, 20};
inline constexpr int kProgressBarHeight = 10;
// The status line: a band of text just above the bar, as wide as it.
inline constexpr int kStatusLineHeight = 22;
inline constexpr int kStatusLineGap = 6;

// The window frame: the picture's size, centred on the screen (whose origin counts, so a
// second monitor centres on itself). Odd leftovers round towards the top-left.
Rect windowFrame(Size picture, Rect screen);

// Close button of size `button`, 5 points from the right and top edges (bottom-up frame).
Rect closeButtonFrame(Size picture, Size button);

// Progress bar of height `barHeight` at (24, 7), the picture's width less 48 (bottom-up).
// A picture narrower than 48 points gives a bar of width 0.
Rect progressBarFrame(Size picture, int barHeight);

// The status line above a bar of height `barHeight`, `kStatusLineGap` over it (bottom-up).
Rect statusLineFrame(Size picture, int barHeight);

// A bottom-up frame inside a container of the given height, as a top-left frame.
Rect flipped(Rect frame, int containerHeight);

// The bar's value for a progress fraction: progress x 100 in single precision, kept
// within the bar's range (NaN shows as 0).
double progressValue(float progress);

} // namespace Launcher::Layout
