/*
 * Vets the executable name in a plist's text and, separately, judges a file by its mode and first
 * bytes without running it.
 */
#include "BundleInfo.h"
#include "Util_Plist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace _Util {

std::string bundleExecutableName(const std::string& text) {
    std::string name = plistString(text, "CFBundleExecutable");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    return name;
}

std::string whyNotRunnable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // One execute bit of the three is enough: 0744 leaves 0100 and passes, 0644 leaves 0.
    if ((st.st_mode & 0111) == 0) return "not executable (no execute permission)";
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    // The literal is split because "\x7fE" would read as one longer hex escape.
    if (in.gcount() >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return {};
    if (in.gcount() >= 2 && head[0] == '#' && head[1] == '!') return {};
    return "not a program (neither an ELF binary nor a script)";
}

} // namespace _Util
