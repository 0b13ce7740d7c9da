#pragma once
// What a user could see of a folder tree, so that hostile input can be shown to have
// written nothing where it must not. Links are listed, never followed.
#include <map>
#include <string>

namespace hovfuzz {

struct Seen {
    char type = '?';      // f file, d folder, l link, o other
    unsigned mode = 0;    // permission bits
    long long mtime = 0;  // seconds and nanoseconds, files and links only: a folder's time
    long mtimeNsec = 0;   // moves whenever something inside it is made and removed again
    std::string content;  // digest of a file, target of a link
    bool operator==(const Seen&) const = default;
};
using Listing = std::map<std::string, Seen>;

// Every item below `root` by relative name; the subtree named `skip` (relative, may be
// empty) is left out, its own entry included.
Listing listTree(const std::string& root, const std::string& skip = "");
// One line per item that appeared, went away or changed; empty when equal.
std::string describeDiff(const Listing& before, const Listing& after);

// Removes a tree that hostile input may have made unreadable. Links are removed, not followed.
void removeTree(const std::string& path);
// A new folder below $TMPDIR (or /tmp) whose name starts with `tag`; ends with no "/".
std::string makeTempDir(const char* tag);

bool writeFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string readFile(const std::string& path);

} // namespace hovfuzz
