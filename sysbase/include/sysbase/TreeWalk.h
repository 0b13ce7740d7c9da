#pragma once
// The one walk of a folder tree every part uses. It goes through open folders (openat,
// fdopendir), never follows a symbolic link inside the tree (a link is an item, and a
// folder swapped for a link during the walk is refused, not entered), and gives each
// folder's names in byte order, so that what is built from a walk (a package, a manifest,
// a patch) does not depend on the order the file system lists them.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sysbase {

struct TreeItem {
    int dirfd;                // the open folder holding it, valid during the call
    const std::string& name;  // its name in that folder
    const std::string& path;  // from the root, "/"-separated
    size_t depth;             // folders between it and the root (0: directly in the root)
    const struct stat& st;    // of the item itself: a link is a link
};

enum class Step {
    Continue,  // go on (into a folder's content)
    Skip,      // leave this folder's content out
    Stop,      // end the walk
};

// What went wrong with the item at `path` ("" for the root).
enum class WalkFault {
    Read,  // its lstat failed
    Open,  // a folder could not be opened (ELOOP: it became a link)
    List,  // a folder's names could not be read
};

struct TreeWalk {
    // Each item, a folder before its content.
    std::function<Step(const TreeItem&)> visit;
    // Each folder whose content was walked, after that content (optional).
    std::function<Step(const TreeItem&)> leave;
    // Continue goes on without that item or folder's content; Stop (also when not set)
    // ends the walk as failed.
    std::function<Step(WalkFault, const std::string& path, int error)> fault;

    enum class Outcome { Done, Stopped, Failed };
    // Walks what is inside the open folder `root` (which stays the caller's).
    Outcome run(int root) const;
    // The same for the folder at `root`; a link there is followed (a game folder on another
    // disk), nothing below it is. Failing to open it is an Open fault at "".
    Outcome run(const std::string& root) const;

    // After Failed: where, what and errno.
    mutable std::string faultPath;
    mutable WalkFault faultKind = WalkFault::Read;
    mutable int faultError = 0;

private:
    Outcome walk(int dirfd, const std::string& prefix, size_t depth) const;
    Outcome fail(WalkFault kind, const std::string& path, int error) const;
};

// The bytes of the regular files in the tree at `root` (links not counted), as far as it
// can be read: for progress and room estimates.
uint64_t fileBytes(const std::string& root);

// Whether the item is a regular file or a link to one (the CDN folder's files may be
// links to where the builds are kept).
bool isFileOrLinkToFile(const TreeItem& item);

} // namespace sysbase
