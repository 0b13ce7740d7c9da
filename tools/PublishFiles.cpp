/*
 * Gives the publishing commands their work on files: copying, replacing, hashing and removing
 * trees, name checks, starting programs and finding update documents. Most helpers report failure
 * by a false or empty result and put a readable reason in why, built from errno right after the
 * failed call. Tree work goes through sysbase::TreeWalk, whose visit callback prepares an item and
 * whose leave callback finishes a folder once its contents are done. Temporary names come from
 * tempSuffix, which writeFileAtomic also uses for its part files.
 */
#include "PublishFiles.h"

#include "PathRules.h"
#include "Sha256.h"
#include "sysbase/Fd.h"
#include "sysbase/Spawn.h"
#include "sysbase/TreeWalk.h"

#include <rapidjson/document.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace hovpublish {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called before any other system call or library call can change it.
std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

using sysbase::Fd;

// Sets the times of a link itself rather than those of its target, which may be missing or lie
// outside the copied tree.
bool setTimes(const std::string& path, const struct stat& st) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Copies the bytes in 256 KiB pieces and sets the mode last. Neither end follows or replaces
// anything: O_NOFOLLOW refuses a source that is a link, and O_EXCL refuses an existing
// destination.
bool copyFileData(const std::string& src, const std::string& dst, mode_t mode, std::string& why) {
    Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        why = errnoText("cannot read", src);
        return false;
    }
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        why = errnoText("cannot create", dst);
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errnoText("cannot read", src);
            return false;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest is offered again from where it
        // stopped. An interrupted call is repeated without moving done.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                why = errnoText("cannot write", dst);
                return false;
            }
            done += w;
        }
    }
    // fchmod is not narrowed by the umask, unlike the mode given to open. 07777 keeps the
    // permission bits with setuid, setgid and sticky, and drops the file type bits.
    if (::fchmod(out.get(), mode & 07777) != 0) {
        why = errnoText("cannot set the mode of", dst);
        return false;
    }
    return true;
}

// Copies one file or link with its mode and times.
bool copyLeaf(const std::string& src, const std::string& dst, const struct stat& st, std::string& why) {
    // A link is recreated with the same target text and is not followed, so relative links keep
    // their meaning inside the copy.
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(src, ec);
        if (ec || ::symlink(target.c_str(), dst.c_str()) != 0) {
            why = ec ? "cannot read the link " + src + ": " + ec.message() : errnoText("cannot create", dst);
            return false;
        }
    } else if (S_ISREG(st.st_mode)) {
        if (!copyFileData(src, dst, st.st_mode, why)) return false;
    } else {
        why = "cannot copy " + src + ": not a file, folder or symbolic link";
        return false;
    }
    // Times come last, because writing the content would move the modification time again.
    if (!setTimes(dst, st)) {
        why = errnoText("cannot set the time of", dst);
        return false;
    }
    return true;
}

// A copied folder takes its mode and times once its content is in (made 0700 until then).
bool finishFolder(const std::string& dst, const struct stat& st, std::string& why) {
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) {
        why = errnoText("cannot set the mode of", dst);
        return false;
    }
    if (!setTimes(dst, st)) {
        why = errnoText("cannot set the time of", dst);
        return false;
    }
    return true;
}

// The mode 0700 lets the copy fill the folder even when the source folder is read-only;
// finishFolder sets the real mode.
bool makeFolder(const std::string& dst, std::string& why) {
    if (::mkdir(dst.c_str(), 0700) == 0) return true;
    why = errnoText("cannot create", dst);
    return false;
}

} // namespace

// Copies a single item directly, or walks a folder: visit creates each folder before its contents
// arrive, and leave gives it the final mode and times. On failure the part already copied stays at
// dst, and the caller removes it.
bool copyTree(const std::string& src, const std::string& dst, std::string& why) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
        why = errnoText("cannot read", src);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) return copyLeaf(src, dst, st, why);
    if (!makeFolder(dst, why)) return false;
    const auto step = [](bool ok) { return ok ? sysbase::Step::Continue : sysbase::Step::Stop; };
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        const std::string to = dst + "/" + item.path;
        return step(S_ISDIR(item.st.st_mode) ? makeFolder(to, why) : copyLeaf(src + "/" + item.path, to, item.st, why));
    };
    walk.leave = [&](const sysbase::TreeItem& item) { return step(finishFolder(dst + "/" + item.path, item.st, why)); };
    switch (walk.run(src)) {
    // The root is made and finished by hand with the state read at the start, as the callbacks
    // deal with the items below it.
    case sysbase::TreeWalk::Outcome::Done: return finishFolder(dst, st, why);
    // A callback stopped the walk and has already set why.
    case sysbase::TreeWalk::Outcome::Stopped: return false;
    case sysbase::TreeWalk::Outcome::Failed: break;
    }
    // The walk keeps its error in faultError; it goes back into errno because errnoText reads it
    // there.
    errno = walk.faultError;
    const std::string where = walk.faultPath.empty() ? src : src + "/" + walk.faultPath;
    why = errnoText(walk.faultKind == sysbase::WalkFault::Read ? "cannot read" : "cannot list", where);
    return false;
}

bool writeFileAtomic(const std::string& path, const std::string& text, std::string& why) {
    // The part file lies in the same folder as the target, so the rename stays within one file
    // system and can replace the target in a single step.
    const std::string part = path + ".part-" + tempSuffix();
    {
        Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (out.get() < 0) {
            why = errnoText("cannot create", part);
            return false;
        }
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t w = ::write(out.get(), text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) break;
            done += static_cast<size_t>(w);
        }
        // A failed write leaves the loop with done short and errno still set for the message.
        // fsync comes before the rename, so the new name does not appear ahead of its data on
        // disk.
        if (done != text.size() || ::fsync(out.get()) != 0) {
            why = errnoText("cannot write", part);
            ::unlink(part.c_str());
            return false;
        }
    }
    if (::rename(part.c_str(), path.c_str()) != 0) {
        why = errnoText("cannot write", path);
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

std::string sha256File(const std::string& path, std::string& why) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        why = errnoText("cannot read", path);
        return {};
    }
    _Util::Sha256Stream digest;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errnoText("cannot read", path);
            return {};
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<size_t>(n));
    }
    const std::string out = digest.hexDigest();
    // An empty digest is the failure value, so why must be filled here too; the read errors above
    // set their own.
    if (out.empty()) why = "cannot compute the SHA-256 of " + path;
    return out;
}

bool readText(const std::string& path, std::string& text, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = errnoText("cannot read", path);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

bool removeTree(const std::string& path) {
    std::error_code ec;
    // Read-only folders (copied modes) would stop the removal of their contents.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        sysbase::TreeWalk walk;
        walk.visit = [](const sysbase::TreeItem& item) {
            // Adds owner read, write and search to each folder while keeping its other bits. The
            // change goes through the parent's descriptor and the bare name.
            if (S_ISDIR(item.st.st_mode)) ::fchmodat(item.dirfd, item.name.c_str(), (item.st.st_mode & 07777) | S_IRWXU, 0);
            return sysbase::Step::Continue;
        };
        walk.run(path);
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    fs::remove_all(path, ec);
    // The answer comes from a last look at the path and not from the error codes above, so a path
    // that never existed also counts as removed.
    return !fs::exists(fs::symlink_status(path, ec));
}

bool isSafeName(const std::string& name) {
    // Refusing a leading dot rules out "." and "..", and refusing a leading dash keeps the name
    // from being read as an option. "1.2.0+b1" passes; "-1" and "a/b" do not.
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+'))
            return false;
    return true;
}

bool isSafeRelativePath(const std::string& path) {
    return pathrules::pathFault(path, pathrules::Style::Canonical) == nullptr;
}

int runProgram(std::vector<std::string> args, bool quiet) {
    // An empty list has no program to start and gets the same 127 as a failed start. A program
    // that itself exits with 127 cannot be told apart from that.
    if (args.empty()) return 127;
    sysbase::Spawn spawn{args.front(), {args.begin() + 1, args.end()}, sysbase::currentEnvironment()};
    spawn.searchPath = true;
    if (quiet) spawn.output = spawn.errors = sysbase::Spawn::Stream::Null;
    pid_t pid = 0;
    const bool started = spawn.start(pid) == 0;
    if (!started) return 127;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again; another
    // error gives up with 1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string tempSuffix() {
    // The process id separates running processes and the atomic counter separates calls within
    // one, across threads too. Process 4242 gets "4242-0", then "4242-1".
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

namespace {
// Whether the JSON file is an update document (an "update" object with a "full" item).
bool looksLikeDocument(const std::string& path) {
    std::string text, why;
    // An unreadable or unparsable file simply does not count as a document, and its reason is
    // dropped.
    if (!readText(path, text, why)) return false;
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    return !doc.HasParseError() && doc.IsObject() && doc.HasMember("update") && doc["update"].IsObject() &&
           doc["update"].HasMember("full");
}
} // namespace

std::vector<std::string> findDocuments(const std::string& cdn) {
    std::vector<std::string> found;
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        const fs::path path = fs::path(cdn) / item.path;
        if (!sysbase::isFileOrLinkToFile(item) || path.extension() != ".json") return sysbase::Step::Continue;
        // A broken update.json is a fault to report, not a file to pass over.
        if (item.name == "update.json" || looksLikeDocument(path.string())) found.push_back(item.path);
        return sysbase::Step::Continue;
    };
    walk.run(cdn);
    // Sorting makes the result independent of the order in which the walk meets the files.
    std::sort(found.begin(), found.end());
    return found;
}


} // namespace hovpublish
