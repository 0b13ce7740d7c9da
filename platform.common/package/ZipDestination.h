#pragma once
// The folder an archive is unpacked into. Entries are reached only through folders opened
// without following symbolic links, so nothing is ever written through a link, whatever
// earlier entries or old files left there; which names and link targets an entry may have
// is pathrules' (PathRules.h).
#include "NoUIToolkit.h"
#include "Util.h"
#include "sysbase/Fd.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace Launcher::PatchApply {

// Entry names longer than this are refused rather than cut.
constexpr size_t kNameMax = 1024;
// Link targets are read whole; anything longer than a path can be is refused.
constexpr size_t kLinkTargetMax = 4096;

// Writes all of `data`, going on after short writes and interrupts; false with errno set.
bool writeAll(int fd, const unsigned char* data, size_t size);

// An entry's MS-DOS date and time as local time, for both times of utimensat/futimens;
// false when it names no valid time.
bool entryTime(uint16_t date, uint16_t time, timespec times[2]);

class ZipDestination {
public:
    enum Status { OK, THROUGH_LINK, NOT_A_FOLDER, FAILED };

    // Opens the destination folder itself (a link here is the caller's choice and is followed).
    bool open(const char* dest);

    // The folder holding parts[count], creating the missing folders of parts[0..count) on the
    // way; -1 with `status` (and errno) set when one cannot be made or is a link. The
    // descriptor stays owned by this object and is valid until the next call.
    int parentOf(const std::vector<std::string_view>& parts, size_t count, Status& status);

private:
    sysbase::Fd m_root;
    // The folders opened for the previous entry: consecutive entries mostly share them.
    std::vector<std::string> m_names;
    std::vector<sysbase::Fd> m_fds;
};

// What is at `leaf` inside `dirfd`, not following a link.
enum class LeafKind { NONE, FOLDER, OTHER };
LeafKind leafKind(int dirfd, const char* leaf);

// The times and modes of the folders an archive names, set once everything is inside them:
// writing into a folder changes its time, and one without its write bit takes no content.
class FolderAttributes {
public:
    // A folder named again takes the later entry's time and mode.
    template <class Parts>
    void note(const Parts& parts, uint16_t date, uint16_t time, mode_t mode) {
        _note(std::vector<std::string>(parts.begin(), parts.end()), date, time, mode);
    }
    // Deepest first, so that a folder that loses its write or search bit comes after
    // everything inside it. What cannot be reached or set is left as it is.
    void apply(ZipDestination& out);

private:
    struct Folder {
        std::vector<std::string> parts;
        uint16_t date, time;
        mode_t mode;
    };
    void _note(std::vector<std::string> parts, uint16_t date, uint16_t time, mode_t mode);
    std::vector<Folder> m_folders;
    std::unordered_map<std::string, size_t> m_index;
};

} // namespace Launcher::PatchApply
