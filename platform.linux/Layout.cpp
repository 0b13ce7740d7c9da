#include "Layout.h"

#include <algorithm>
#include <cmath>

namespace Launcher::Layout {

namespace {
// Half of a possibly negative difference, rounded down (a picture wider than the screen
// hangs over both edges equally, its odd pixel to the left).
int _halfDown(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }
} // namespace

Rect windowFrame(Size picture, Rect screen) {
    return {screen.x + _halfDown(screen.width - picture.width), screen.y + _halfDown(screen.height - picture.height),
            picture.width, picture.height};
}

Rect closeButtonFrame(Size picture, Size button) {
    return {picture.width - (kCloseButtonMargin + button.width), picture.height - (kCloseButtonMargin + button.height),
            button.width, button.height};
}

Rect progressBarFrame(Size picture, int barHeight) {
    return {kProgressBarLeft, kProgressBarBottom, std::max(0, picture.width - kProgressBarWidthReduction), barHeight};
}

Rect statusLineFrame(Size picture, int barHeight) {
    const Rect bar = progressBarFrame(picture, barHeight);
    return {bar.x, bar.y + bar.height + kStatusLineGap, bar.width, kStatusLineHeight};
}

Rect flipped(Rect frame, int containerHeight) {
    return {frame.x, containerHeight - (frame.y + frame.height), frame.width, frame.height};
}

double progressValue(float progress) {
    const float scaled = progress * 100.0f;
    if (std::isnan(scaled)) return kProgressMin;
    return std::clamp(static_cast<double>(scaled), kProgressMin, kProgressMax);
}

} // namespace Launcher::Layout
