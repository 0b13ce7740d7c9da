/*
 * Records a folder tree as a map from relative name to type, mode, time and content, and compares
 * two such maps as text. The walk recurses through the folders, digesting regular files through
 * readFile and storing link targets as they are; the comparison then needs only the two maps, not
 * the disk. The other functions make a temporary folder, write or read a whole file, and delete a
 * tree. No state is kept between calls.
 */
#include "FsSnapshot.h"

#include "sysbase/Fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <utility>
#include <vector>

namespace hovfuzz {

namespace {

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

using sysbase::Fd;

// FNV-1a over the content, with its size: enough to notice any change a test makes.
std::string digest(const std::string& path) {
    const std::string data = readFile(path);
    uint64_t h = 1469598103934665603ull;
    // Unsigned char keeps bytes from 0x80 up from sign-extending into the high bits of h; the
    // product wraps modulo 2^64.
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    char text[64];
    std::snprintf(text, sizeof text, "%zu:%016llx", data.size(), static_cast<unsigned long long>(h));
    return text;
}

std::vector<std::string> children(const std::string& dir) {
    std::vector<std::string> names;
    DirPtr d(::opendir(dir.c_str()), ::closedir);
    // A folder that cannot be opened counts as empty, so walk and removeTree carry on past it.
    if (!d) return names;
    while (const dirent* e = ::readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    return names;
}

void walk(const std::string& root, const std::string& rel, const std::string& skip, Listing& out) {
    for (const std::string& name : children(rel.empty() ? root : root + "/" + rel)) {
        const std::string itemRel = rel.empty() ? name : rel + "/" + name;
        // Tested before descending, so the whole subtree drops out. An empty skip matches nothing,
        // since itemRel always holds a name.
        if (itemRel == skip) continue;
        const std::string full = root + "/" + itemRel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        Seen seen;
        seen.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            seen.type = 'd';
        } else {
            seen.mtime = st.st_mtim.tv_sec;
            seen.mtimeNsec = st.st_mtim.tv_nsec;
            if (S_ISREG(st.st_mode)) {
                seen.type = 'f';
                seen.content = digest(full);
            } else if (S_ISLNK(st.st_mode)) {
                seen.type = 'l';
                // Link permissions are left out of the comparison; the target and time stand for
                // the link.
                seen.mode = 0;
                char target[4097];
                const ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
                // readlink adds no terminator, so the length comes from n; a failure gives an
                // empty target.
                seen.content.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
            } else {
                seen.type = 'o';
            }
        }
        // Stored before the chmod below, so the listing shows the folder's own mode and not the
        // temporary 0700.
        out[itemRel] = seen;
        if (seen.type == 'd') {
            // A folder hostile input left unreadable is listed, then opened for the walk.
            if ((st.st_mode & 0700) != 0700) ::chmod(full.c_str(), 0700);
            walk(root, itemRel, skip, out);
            if ((st.st_mode & 0700) != 0700) ::chmod(full.c_str(), st.st_mode & 07777);
        }
    }
}

std::string show(const Seen& s) {
    char text[96];
    std::snprintf(text, sizeof text, "%c %04o %lld.%09ld ", s.type, s.mode, s.mtime, s.mtimeNsec);
    return text + s.content;
}

} // namespace

Listing listTree(const std::string& root, const std::string& skip) {
    Listing out;
    walk(root, "", skip, out);
    return out;
}

// Removed and changed items come first in name order, then new ones: {a, b} against {b altered, c}
// gives "- a", "~ b", "+ c".
std::string describeDiff(const Listing& before, const Listing& after) {
    std::string diff;
    for (const auto& [name, seen] : before) {
        const auto it = after.find(name);
        if (it == after.end()) diff += "- " + name + " (" + show(seen) + ")\n";
        else if (!(it->second == seen)) diff += "~ " + name + " (" + show(seen) + " -> " + show(it->second) + ")\n";
    }
    for (const auto& [name, seen] : after)
        if (!before.count(name)) diff += "+ " + name + " (" + show(seen) + ")\n";
    return diff;
}

void removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        // children returns a finished list with its folder closed, so nothing is deleted from a
        // folder still being read.
        for (const std::string& name : children(path)) removeTree(path + "/" + name);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

std::string makeTempDir(const char* tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return buffer.data();
}

bool writeFile(const std::string& path, const std::string& data, unsigned mode) {
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close comes first in the condition, so it runs even after a short write, and its own error
    // also makes the result false.
    return ::close(out.release()) == 0 && done == data.size();
}

std::string readFile(const std::string& path) {
    std::string data;
    // O_NOFOLLOW makes a link as the last path component fail to open, which reads as empty, like
    // a missing file.
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return data;
    char buffer[65536];
    for (ssize_t n; (n = ::read(in.get(), buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<size_t>(n));
    return data;
}

} // namespace hovfuzz
