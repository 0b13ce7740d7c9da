/*
 * Packs a folder tree into a ZIP archive through minizip. writePackage() checks the paths, opens a
 * ZipWriter on a part file beside the target, lets Packer walk the tree and add its items, closes
 * the archive, and then syncs and renames it into place. An entry goes through _begin(), _write()
 * and _end() in that order. Failures come back as false with the reason in why, and an archive
 * dropped before close() is deleted by the destructor.
 */
#include "ZipWriter.h"

#include "PathRules.h"
#include "sysbase/Fd.h"
#include "sysbase/TreeWalk.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace hovzip {

namespace {

constexpr unsigned kHostUnix = 3;
constexpr uLong kUtf8Flag = 0x800;
constexpr size_t kChunk = 256 * 1024;
// The launcher reads entry names into a buffer of this size.
constexpr size_t kMaxName = 1024;

// Reads errno, so nothing that may change it can come between the failed call and this one.
std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool isUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence, and 0 marks a byte that cannot start
        // one. For C3 A9, 0xC3 >> 5 is 6, so the length is 2 and A9 must then begin with the bits
        // 10.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

using sysbase::Fd;

// The DOS date field cannot hold anything before 1980.
tm_zip dosDate(time_t mtime) {
    struct tm t {};
    // 315532800 is the start of 1980 in UTC. The year is tested again after localtime_r() because
    // in zones behind UTC that moment still falls in 1979.
    if (mtime < 315532800 || !::localtime_r(&mtime, &t) || t.tm_year < 80) {
        t = {};
        t.tm_year = 80;
        t.tm_mday = 1;
    }
    tm_zip z {};
    z.tm_sec = static_cast<uInt>(t.tm_sec);
    z.tm_min = static_cast<uInt>(t.tm_min);
    z.tm_hour = static_cast<uInt>(t.tm_hour);
    z.tm_mday = static_cast<uInt>(t.tm_mday);
    z.tm_mon = static_cast<uInt>(t.tm_mon);
    z.tm_year = static_cast<uInt>(t.tm_year + 1900);
    return z;
}

} // namespace

struct ZipWriter::Handle {
    zipFile zip = nullptr;
    bool entryOpen = false;
};

ZipWriter::ZipWriter() = default;

// Only an unfinished archive is still held in m_zip, since close() resets it. The open entry is
// closed first, then the archive, and then the file is deleted.
ZipWriter::~ZipWriter() {
    if (m_zip && m_zip->zip) {
        if (m_zip->entryOpen) zipCloseFileInZip(m_zip->zip);
        zipClose(m_zip->zip, nullptr);
        ::unlink(m_path.c_str());
    }
}

bool ZipWriter::open(const std::string& path, int level, std::string& why) {
    if (m_zip) {
        why = "archive already open";
        return false;
    }
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        why = errnoText("cannot create", path);
        return false;
    }
    m_zip = std::make_unique<Handle>();
    m_zip->zip = zip;
    m_path = path;
    m_level = level;
    return true;
}

bool ZipWriter::_begin(const std::string& name, uint32_t typeAndMode, time_t mtime, bool large, std::string& why) {
    if (!m_zip || !m_zip->zip) {
        why = "archive not open";
        return false;
    }
    zip_fileinfo info {};
    info.tmz_date = dosDate(mtime);
    // The Unix mode goes into the high 16 bits: 0100644 is 0x81A4 and gives 0x81A40000. Readers
    // can take it for a mode because madeBy names Unix as the host.
    info.external_fa = static_cast<uLong>(typeAndMode) << 16;

    // Extended timestamp: the exact modification time for tools that read it.
    unsigned char local[9] = {0x55, 0x54, 5, 0, 1, 0, 0, 0, 0};
    // The time is stored in four bytes; one outside this range is left out, and only the DOS date
    // remains.
    const bool exact = mtime >= 0 && mtime <= 0x7FFFFFFF;
    if (exact)
        for (int i = 0; i < 4; ++i) local[5 + i] = static_cast<unsigned char>((static_cast<uint64_t>(mtime) >> (8 * i)) & 0xFF);
    const bool regular = (typeAndMode & 0170000u) == 0100000u;
    // Folders and links are stored uncompressed, and so is everything at level 0.
    const int method = regular && m_level != 0 ? Z_DEFLATED : 0;
    // The low byte is the ZIP version, 4.5 for ZIP64 entries and 2.0 otherwise: (3 << 8) | 20 is
    // 788.
    const uLong madeBy = (kHostUnix << 8) | (large ? 45 : 20);
    const uLong flags = isUtf8(name) ? kUtf8Flag : 0;
    const int rc = zipOpenNewFileInZip4_64(m_zip->zip, name.c_str(), &info, exact ? local : nullptr, exact ? 9 : 0,
                                           exact ? local : nullptr, exact ? 9 : 0, nullptr, method,
                                           m_level < 0 ? Z_DEFAULT_COMPRESSION : m_level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, flags, large ? 1 : 0);
    if (rc != ZIP_OK) {
        why = "cannot add " + name + " to the archive (minizip " + std::to_string(rc) + ")";
        return false;
    }
    m_zip->entryOpen = true;
    return true;
}

// size is narrowed to unsigned, so a caller must keep each piece within that range; addBytes() and
// addFile() hand over at most kChunk.
bool ZipWriter::_write(const void* data, size_t size, std::string& why) {
    if (size == 0) return true;
    if (zipWriteInFileInZip(m_zip->zip, data, static_cast<unsigned>(size)) != ZIP_OK) {
        why = errnoText("cannot write", m_path);
        return false;
    }
    return true;
}

bool ZipWriter::_end(std::string& why) {
    // Cleared before the close, so the destructor does not close the entry a second time if this
    // fails.
    m_zip->entryOpen = false;
    if (zipCloseFileInZip(m_zip->zip) != ZIP_OK) {
        why = errnoText("cannot write", m_path);
        return false;
    }
    return true;
}

bool ZipWriter::addFolder(std::string name, uint32_t mode, time_t mtime, std::string& why) {
    // A trailing slash is what marks a folder name in a ZIP file.
    if (name.empty() || name.back() != '/') name += '/';
    return _begin(name, 0040000u | (mode & 07777), mtime, false, why) && _end(why);
}

bool ZipWriter::addLink(const std::string& name, std::string_view target, time_t mtime, std::string& why) {
    return _begin(name, 0120777u, mtime, false, why) && _write(target.data(), target.size(), why) && _end(why);
}

bool ZipWriter::addBytes(const std::string& name, std::string_view data, uint32_t mode, time_t mtime,
                         std::string& why) {
    // The plain 32-bit size field reserves 0xFFFFFFFF as the marker for ZIP64, so that size itself
    // already needs the large form.
    const bool large = data.size() >= 0xFFFFFFFFull;
    if (!_begin(name, 0100000u | (mode & 07777), mtime, large, why)) return false;
    // Chunked: one write call takes an unsigned count.
    for (size_t done = 0; done < data.size(); done += kChunk)
        if (!_write(data.data() + done, std::min(kChunk, data.size() - done), why)) return false;
    return _end(why);
}

// size is the length the caller measured beforehand; it decides on ZIP64 before any byte is read.
// A failure after _begin() leaves the entry open, and the destructor then closes it and deletes
// the archive.
bool ZipWriter::addFile(const std::string& name, const std::string& source, uint64_t size, uint32_t mode,
                        time_t mtime, std::string& why) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link after the walk
    // saw it.
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        why = errnoText("cannot read", source);
        return false;
    }
    if (!_begin(name, 0100000u | (mode & 07777), mtime, size >= 0xFFFFFFFFull, why)) return false;
    std::vector<char> buffer(kChunk);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errnoText("cannot read", source);
            return false;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (!_write(buffer.data(), static_cast<size_t>(n), why)) return false;
        m_read += static_cast<uint64_t>(n);
        if (m_progress) m_progress(m_read);
    }
    // Fewer or more bytes than announced mean that the file was changed after it was measured.
    if (total != size) {
        why = source + " changed while it was packaged";
        return false;
    }
    return _end(why);
}

bool ZipWriter::close(std::string& why) {
    if (!m_zip || !m_zip->zip) {
        why = "archive not open";
        return false;
    }
    const int rc = zipClose(m_zip->zip, nullptr);
    // The handle is dropped whatever zipClose() returned. Resetting m_zip keeps the destructor
    // from deleting a finished archive, so a failed one has to be deleted here.
    m_zip->zip = nullptr;
    m_zip.reset();
    if (rc != ZIP_OK) {
        why = errnoText("cannot finish", m_path);
        ::unlink(m_path.c_str());
        return false;
    }
    return true;
}

namespace {

class Packer {
public:
    Packer(ZipWriter& writer, PackageStats& stats) : m_writer(writer), m_stats(stats) {}

    // Packs the tree at `root`: each folder after its content, names in byte order.
    bool pack(const std::string& root, std::string& why) {
        const auto abs = [&root](const std::string& rel) { return rel.empty() ? root : root + "/" + rel; };
        sysbase::TreeWalk walk;
        walk.visit = [&](const sysbase::TreeItem& item) {
            return _item(item, abs(item.path), why) ? sysbase::Step::Continue : sysbase::Step::Stop;
        };
        walk.leave = [&](const sysbase::TreeItem& item) {
            ++m_stats.folders;
            return m_writer.addFolder(item.path, item.st.st_mode, item.st.st_mtime, why) ? sysbase::Step::Continue
                                                                                       : sysbase::Step::Stop;
        };
        // On Stopped a callback has already set why. On Failed the walk's saved error goes back
        // into errno for errnoText() to read.
        switch (walk.run(root)) {
        case sysbase::TreeWalk::Outcome::Done: return true;
        case sysbase::TreeWalk::Outcome::Stopped: return false;
        case sysbase::TreeWalk::Outcome::Failed: break;
        }
        errno = walk.faultError;
        why = errnoText(walk.faultKind == sysbase::WalkFault::Read ? "cannot read" : "cannot list", abs(walk.faultPath));
        return false;
    }

private:
    // Checks an item and packs it, except a folder, packed by pack() after its content.
    bool _item(const sysbase::TreeItem& item, const std::string& abs, std::string& why) {
        const std::string& rel = item.path;
        const struct stat& st = item.st;
        if (const char* fault = pathrules::pathFault(rel, pathrules::Style::Canonical)) {
            why = "the name " + rel + " is refused (" + fault + ")";
            if (rel.find('\\') != std::string::npos) why += ": the launcher reads a backslash as a folder separator";
            return false;
        }
        // addFolder() appends a slash, so a folder name of 1024 bytes would be stored as 1025.
        if (rel.size() + (S_ISDIR(st.st_mode) ? 1 : 0) > kMaxName) {
            why = "the name " + rel + " is longer than " + std::to_string(kMaxName) + " bytes";
            return false;
        }
        if (S_ISDIR(st.st_mode)) return true;
        if (S_ISLNK(st.st_mode)) {
            // One byte more than the size from stat: a target that fills the buffer has grown
            // since and may be cut off, so it is refused.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(item.dirfd, item.name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                why = errnoText("cannot read the link", abs);
                return false;
            }
            target.resize(static_cast<size_t>(n));
            if (const char* fault = pathrules::linkTargetFault(target, item.depth)) {
                why = "the link " + rel + " " + fault + " (" + target + ")";
                // Distributions link shared files (fonts, licences) into game trees this way.
                if (target[0] == '/')
                    why += ": players' computers may not have that file there. Put a copy in the tree instead (cp "
                           "--remove-destination \"$(readlink -f LINK)\" LINK, or copy the whole tree with cp -rL), or "
                           "make the link point inside the tree with a relative path";
                return false;
            }
            ++m_stats.links;
            m_stats.contentBytes += target.size();
            return m_writer.addLink(rel, target, st.st_mtime, why);
        }
        if (S_ISREG(st.st_mode)) {
            ++m_stats.files;
            m_stats.contentBytes += static_cast<uint64_t>(st.st_size);
            return m_writer.addFile(rel, abs, static_cast<uint64_t>(st.st_size), st.st_mode, st.st_mtime, why);
        }
        why = "cannot package " + rel + ": not a file, folder or symbolic link";
        return false;
    }

    ZipWriter& m_writer;
    PackageStats& m_stats;
};

bool syncFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

} // namespace

bool writePackage(const std::string& dir, const std::string& zipFile, int level, PackageStats& stats,
                  std::string& why, const std::function<void(uint64_t)>& progress) {
    namespace fs = std::filesystem;
    stats = {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "not a folder: " + dir;
        return false;
    }
    std::error_code ec;
    const fs::path out = fs::absolute(zipFile, ec);
    const fs::path outDir = fs::weakly_canonical(out.parent_path(), ec);
    if (ec || !fs::is_directory(outDir)) {
        why = "the folder for the package does not exist: " + out.parent_path().string();
        return false;
    }
    if (fs::is_directory(out)) {
        why = "the package name is a folder: " + zipFile;
        return false;
    }
    const fs::path root = fs::canonical(dir, ec);
    // The slashes keep names with a common start apart: /a/game2/ does not begin with /a/game/,
    // while /a/game/out/ does. Both paths have their links resolved, so a link leading into the
    // tree is caught too. Otherwise the walk could meet its own growing part file.
    const std::string outText = outDir.string() + "/", rootText = root.string() + "/";
    if (!ec && outText.compare(0, rootText.size(), rootText) == 0) {
        why = "the package must not be written inside the folder it packs: " + zipFile;
        return false;
    }
    // The part file lies in the target's folder because rename() works only within one file
    // system; the process ID keeps the part files of two running processes apart.
    const std::string part = (outDir / out.filename()).string() + ".part-" + std::to_string(::getpid());
    {
        // The block ends the writer's life before the file is synced and renamed.
        ZipWriter writer;
        if (!writer.open(part, level, why)) return false;
        writer.onProgress(progress);
        Packer packer(writer, stats);
        if (!packer.pack(root.string(), why)) return false;  // the writer removes the part file
        if (!writer.close(why)) return false;
    }
    // The content is synced before the name changes, so a crash should not leave a half-written
    // package under the final name. An older package stays in place until the rename replaces it.
    if (!syncFile(part) || ::rename(part.c_str(), out.c_str()) != 0) {
        why = errnoText("cannot write", out.string());
        ::unlink(part.c_str());
        return false;
    }
    stats.packageSize = fs::file_size(out, ec);
    return true;
}

} // namespace hovzip
