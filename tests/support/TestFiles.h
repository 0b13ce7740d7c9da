#pragma once
// Reading a file whole, for every test program.
#include <string>

namespace hovtest {

// The whole file, in one read of its size where it has one (a character-by-character
// stream costs seconds per 40 MB under the sanitizers), then anything it grew by, or all
// of a file without a size (a pipe, /proc). "" when it cannot be opened.
std::string readFile(const std::string& path);

} // namespace hovtest
