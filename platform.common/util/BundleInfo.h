#pragma once
// Facts of an application folder that both the launcher and the publisher tool read.
#include <string>

namespace _Util {

// CFBundleExecutable of an Info.plist's text; "" when absent or when it is not a plain file
// name (a bundle must not point outside its own MacOS folder).
std::string bundleExecutableName(const std::string& plistText);

// Why the file at `path` cannot be run as a program ("" when it can): missing, not a
// regular file, no execute permission, or neither an ELF binary nor a "#!" script.
std::string whyNotRunnable(const std::string& path);

} // namespace _Util
