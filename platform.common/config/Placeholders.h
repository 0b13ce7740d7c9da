#pragma once
// Fills the "{{...}}" placeholders of request paths with this installation's values.
#include <string>

namespace Launcher {

// Replaces, in place, every placeholder with its value (inserted as is, no URL encoding;
// an empty value removes the placeholder).
void adjustReserveString(std::string& text);
std::string adjustReserveString(const char* text);

} // namespace Launcher
