#pragma once
// Readable layout values in test failures.
#include "Layout.h"

#include <ostream>

namespace Launcher::Layout {
inline void PrintTo(const Rect& r, std::ostream* out) { *out << "(" << r.x << ", " << r.y << ") " << r.width << " x " << r.height; }
inline void PrintTo(const Size& s, std::ostream* out) { *out << s.width << " x " << s.height; }
} // namespace Launcher::Layout
