#pragma once
// File helpers of the publishing commands: exact tree copies, atomic writes, checksums.
#include <cstdint>
#include <string>
#include <vector>

namespace hovpublish {

// Copies the file, folder or symbolic link at `src` to `dst` (which must not exist),
// keeping permission bits and modification times; folders get theirs after their contents.
bool copyTree(const std::string& src, const std::string& dst, std::string& why);

// Writes `text` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a reader sees the old content or the new one, never a part.
bool writeFileAtomic(const std::string& path, const std::string& text, std::string& why);

// Lower-case hex SHA-256 of the file, read in chunks; empty with `why` set on failure.
std::string sha256File(const std::string& path, std::string& why);

bool readText(const std::string& path, std::string& text, std::string& why);

// Removes a file or a whole tree without following links; true when nothing is left.
bool removeTree(const std::string& path);

// A version or component text that can name a file and a URL path segment as it is.
bool isSafeName(const std::string& name);

// A path relative to the CDN folder in pathrules' canonical form: no leading "/", no empty,
// "." or ".." parts, no backslash.
bool isSafeRelativePath(const std::string& path);

// The update documents under the CDN folder, relative to it and sorted: every update.json
// and every other .json file holding an "update" with a "full" item.
std::vector<std::string> findDocuments(const std::string& cdn);

// Runs a program found in PATH with the arguments (args[0] is the program) and waits for
// it: its exit status, 127 when it could not be started, 1 when it died of a signal.
int runProgram(std::vector<std::string> args, bool quiet = false);

// A unique suffix for temporary names beside the final ones.
std::string tempSuffix();

} // namespace hovpublish
