/*
 * Opens and creates the folders an archive unpacks into, then puts recorded times and modes on
 * them. parentOf goes down from m_root one name at a time and keeps the opened chain, so the next
 * entry opens only the part of its path that differs. FolderAttributes gathers folders during
 * unpacking, and apply reaches them through the same parentOf afterwards. ZipDestination::open has
 * to come first, as each chain hangs from m_root.
 */
#include "ZipDestination.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Launcher::PatchApply {

bool writeAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Entries of a package mostly share a few dates, and mktime reads the time zone each call,
// so the last answer is kept.
bool entryTime(uint16_t date, uint16_t time, timespec times[2]) {
    thread_local uint32_t s_lastKey = 0;
    thread_local time_t s_lastStamp = -1;
    const uint32_t key = (static_cast<uint32_t>(date) << 16) | time;
    // The stamp tells whether anything is cached, because key 0 is itself a possible input.
    if (s_lastStamp == static_cast<time_t>(-1) || key != s_lastKey) {
        struct tm t {};
        // Seconds are stored halved: time 0x6C50 gives 13:34:32. Date 0x5821 gives day 1, tm_mon 0
        // and tm_year 124.
        t.tm_sec = (time & 0x1F) * 2;
        t.tm_min = (time >> 5) & 0x3F;
        t.tm_hour = time >> 11;
        t.tm_mday = date & 0x1F;
        t.tm_mon = ((date >> 5) & 0x0F) - 1;
        t.tm_year = (date >> 9) + 80;
        t.tm_isdst = -1;
        const time_t stamp = ::mktime(&t);
        if (stamp == static_cast<time_t>(-1)) return false;
        s_lastKey = key;
        s_lastStamp = stamp;
    }
    times[0] = times[1] = timespec {s_lastStamp, 0};
    return true;
}

bool ZipDestination::open(const char* dest) {
    m_names.clear();
    m_fds.clear();
    m_root.reset(::open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !m_root.empty();
}

LeafKind leafKind(int dirfd, const char* leaf) {
    struct stat st {};
    // NONE also covers a lookup that failed for some other reason than absence.
    if (::fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return LeafKind::NONE;
    return S_ISDIR(st.st_mode) ? LeafKind::FOLDER : LeafKind::OTHER;
}

int ZipDestination::parentOf(const std::vector<std::string_view>& parts, size_t count, Status& status) {
    // With a/b/c open and a/b/d wanted, keep is 2 and c is dropped. Asking for a/b also drops c,
    // so that the last descriptor is the wanted folder.
    size_t keep = 0;
    while (keep < m_names.size() && keep < count && m_names[keep] == parts[keep]) ++keep;
    m_names.resize(keep);
    m_fds.resize(keep);

    for (size_t i = keep; i < count; ++i) {
        const int at = i == 0 ? m_root.get() : m_fds.back().get();
        std::string name(parts[i]);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is accepted because the folder may have appeared since the first try; the
            // second openat still refuses a link or a file.
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
                status = FAILED;
                return -1;
            }
            fd = ::openat(at, name.c_str(), kFlags);
        }
        if (fd < 0) {
            // errno alone cannot tell a link from a plain file here, so the type is looked up, and
            // the open's errno is kept across that call.
            const int error = errno;
            struct stat st {};
            const bool link = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            status = link ? THROUGH_LINK : (error == ENOTDIR ? NOT_A_FOLDER : FAILED);
            errno = error;
            m_names.resize(i);
            m_fds.resize(i);
            return -1;
        }
        m_names.push_back(std::move(name));
        m_fds.emplace_back(fd);
    }
    status = OK;
    return count == 0 ? m_root.get() : m_fds.back().get();
}

void FolderAttributes::_note(std::vector<std::string> parts, uint16_t date, uint16_t time, mode_t mode) {
    std::string key;
    for (const std::string& part : parts) key.append(part).push_back('/');
    Folder folder{std::move(parts), date, time, mode};
    if (const auto [at, added] = m_index.try_emplace(key, m_folders.size()); added)
        m_folders.push_back(std::move(folder));
    else
        m_folders[at->second] = std::move(folder);
}

void FolderAttributes::apply(ZipDestination& out) {
    // Sorting moves folders away from the positions m_index holds, so all noting must be finished
    // by now.
    std::stable_sort(m_folders.begin(), m_folders.end(),
                     [](const Folder& a, const Folder& b) { return a.parts.size() > b.parts.size(); });
    std::vector<std::string_view> parts;
    for (const Folder& f : m_folders) {
        parts.assign(f.parts.begin(), f.parts.end());
        ZipDestination::Status status = ZipDestination::OK;
        // Each noted folder needs at least one part: the last is the leaf, the rest lead to its
        // parent.
        const int dirfd = out.parentOf(parts, parts.size() - 1, status);
        if (dirfd < 0) continue;
        const char* leaf = f.parts.back().c_str();
        timespec times[2];
        if (entryTime(f.date, f.time, times)) ::utimensat(dirfd, leaf, times, AT_SYMLINK_NOFOLLOW);
        // Mode 0 leaves the folder's mode untouched.
        if (f.mode) ::fchmodat(dirfd, leaf, f.mode, AT_SYMLINK_NOFOLLOW);
    }
}

} // namespace Launcher::PatchApply
