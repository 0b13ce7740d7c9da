#pragma once
// SHA-256 of files, streamed.
#include <string>

namespace _Util {

// Lower-case hex digest of the file's content; empty when it cannot be read.
std::string sha256File(const char* path);

// True for 64 hex digits, optionally after "sha256:" (any letter case).
bool parseSha256Checksum(const std::string& text, std::string& hexDigest);

} // namespace _Util
