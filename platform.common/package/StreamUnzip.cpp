/*
 * Cuts a download, in whatever pieces it arrives, into ZIP local headers and entry data, and
 * stages each entry as a numbered file. take() drives a state machine: a header is gathered in
 * steps, _names() opens the entry's file, _data() copies or inflates into it, and _endEntry()
 * checks size and CRC before the next header. A directory signature ends the work, while any
 * failure switches the stream off for good. commit() pairs the staged entries with the central
 * directory by position, checks them all, then renames them into place. It has to run before the
 * destructor, which removes the staging folder.
 */
#include "StreamUnzip.h"

#include "FileHelpers.h"
#include "Logger.h"
#include "PathRules.h"
#include "RunContext.h"
#include "RunStatus.h"
#include "Util_File.h"
#include "ZipArchive.h"
#include "ZipDestination.h"
#include "ZipFormat.h"
#include "ZipHost.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace Launcher::PatchApply {

namespace {

using _Util::Logger;

using namespace zipformat;

constexpr size_t kOutSize = 128 * 1024;

// Staged files are named by position alone, entry 12 as "12", so no name from the archive reaches
// the file system before commit() has checked it.
std::string _leafName(size_t index) { return std::to_string(index); }

// What stands at an entry's place goes, as unzip() clears it: an empty folder, a file or a
// link (never followed).
bool _clearLeaf(int dirfd, const char* leaf) {
    // A folder that still holds something makes unlinkat() fail, so its content is not deleted and
    // commit() stops with an error.
    switch (leafKind(dirfd, leaf)) {
    case LeafKind::NONE: return true;
    case LeafKind::FOLDER: return ::unlinkat(dirfd, leaf, AT_REMOVEDIR) == 0;
    case LeafKind::OTHER: return ::unlinkat(dirfd, leaf, 0) == 0 || errno == ENOENT;
    }
    return true;
}

} // namespace

std::string StreamUnzip::stagingFor(const std::string& dest) {
    // Trailing slashes must go, or the result would lie inside the folder: "/apps/game/" gives
    // "/apps/game.streaming", not "/apps/game/.streaming".
    std::string base = dest;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + ".streaming";
}

StreamUnzip::StreamUnzip(std::string staging, uint64_t budget)
    : m_staging(std::move(staging)), m_budget(budget), m_inflate(new inflate_state), m_out(new unsigned char[kOutSize]) {
    // Leftovers go first: _names() creates its files with O_EXCL and would fail on one staged by
    // an earlier run.
    _Util::removeDirectory(m_staging);
    if (::mkdir(m_staging.c_str(), 0700) != 0 && errno != EEXIST) {
        m_why = std::string("cannot make the staging folder: ") + std::strerror(errno);
        m_state = State::Off;
        return;
    }
    // Since EEXIST is tolerated above, O_DIRECTORY and O_NOFOLLOW are what reject a file or a link
    // standing at this path.
    m_stage.reset(::open(m_staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (m_stage.empty()) {
        m_why = std::string("cannot open the staging folder: ") + std::strerror(errno);
        m_state = State::Off;
        return;
    }
    m_block = fileSystemBlock(m_staging);
}

StreamUnzip::~StreamUnzip() {
    // Both descriptors are closed before the folder is removed. Files that commit() renamed away
    // are no longer in it and so survive.
    m_file.reset();
    m_stage.reset();
    _Util::removeDirectory(m_staging);
}

void StreamUnzip::_giveUp(const char* why) {
    // Only the first reason is kept; a later call must not overwrite what commit() will report.
    if (m_state == State::Off) return;
    m_why = why;
    m_state = State::Off;
    m_file.reset();
    m_entries.clear();
    // The room goes back to the download at once; the folder itself goes with the object.
    _Util::cleanDirectory(m_staging);
}

// A piece may end anywhere, even within a signature, because all progress is kept in members. The
// offsets must join up: after bytes 0 to 999 only offset 1000 continues the stream.
void StreamUnzip::take(uint64_t offset, const char* bytes, size_t size) {
    if (m_state == State::Off || m_state == State::Done) return;
    if (offset != m_next) return _giveUp("the download started again from another place");
    m_next += size;
    auto data = reinterpret_cast<const unsigned char*>(bytes);
    while (size != 0 && m_state != State::Off && m_state != State::Done) {
        if (m_state == State::Data) {
            // Capped at what the entry still lacks: of a 500-byte piece with 200 bytes left in the
            // entry, 200 go to _data() and 300 to the next header.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, m_leftIn));
            if (!_data(data, n)) return;
            data += n;
            size -= n;
            continue;
        }
        // m_headNeed grows as the header reveals its length: 4 bytes for the signature, 30 for the
        // fixed part, then 30 plus name and extra field. The state's method runs each time that
        // mark is reached.
        const size_t n = std::min(size, m_headNeed - m_head.size());
        m_head.insert(m_head.end(), data, data + n);
        data += n;
        size -= n;
        if (m_head.size() < m_headNeed) continue;
        if (m_state == State::Header ? !_header() : !_names()) return;
    }
}

// Runs twice for an entry, first on the signature and then on the whole fixed part. The signature
// is awaited alone because an archive without entries is just a 22-byte end record, and waiting
// for 30 bytes would never finish.
bool StreamUnzip::_header() {
    const uint32_t signature = le32(m_head.data());
    if (m_head.size() == 4) {
        if (signature == kCentralSignature || signature == kEndSignature || signature == kEnd64Signature) {
            m_directoryAt = m_entryStart;
            m_state = State::Done;
            return true;
        }
        if (signature != kLocalSignature) {
            _giveUp("no local header where one was expected");
            return false;
        }
        m_headNeed = kLocalSize;
        return true;
    }
    const unsigned char* h = m_head.data();
    m_entry = Staged{};
    m_entry.offset = m_entryStart;
    m_entry.flags = le16(h + 6);
    m_entry.method = le16(h + 8);
    m_entry.crc = le32(h + 14);
    m_entry.compressedSize = le32(h + 18);
    m_entry.size = le32(h + 22);
    // The comma form returns false after _giveUp(), which makes take() drop the rest of the piece.
    if (m_entry.flags & 0x1) return _giveUp("an encrypted entry"), false;
    // The sizes and CRC follow the data: nothing tells where the entry ends before it does.
    if (m_entry.flags & 0x8) return _giveUp("an entry with a data descriptor"), false;
    if (m_entry.method != 0 && m_entry.method != 8) return _giveUp("an unsupported compression method"), false;
    m_headNeed = kLocalSize + le16(h + 26) + le16(h + 28);
    m_state = State::Names;
    if (m_head.size() == m_headNeed) return _names();
    return true;
}

bool StreamUnzip::_names() {
    const unsigned char* h = m_head.data();
    const size_t nameLength = le16(h + 26);
    m_entry.name.assign(reinterpret_cast<const char*>(h + kLocalSize), nameLength);
    // ZIP64: the real sizes are in the extra field when the header's are saturated.
    const unsigned char* extra = h + kLocalSize + nameLength;
    const unsigned char* end = h + m_head.size();
    while (end - extra >= 4) {
        const uint16_t id = le16(extra), length = le16(extra + 2);
        const unsigned char* field = extra + 4;
        // A field claiming more bytes than remain ends the walk, so nothing is read past m_head.
        if (static_cast<size_t>(end - field) < length) break;
        if (id == kZip64Field) {
            const unsigned char* p = field;
            const unsigned char* fieldEnd = field + length;
            // Only saturated values are present, uncompressed size first. With both saturated the
            // compressed size is at byte 8 of the field; with it alone saturated, at byte 0.
            if (m_entry.size == 0xFFFFFFFFu && fieldEnd - p >= 8) m_entry.size = le64(p), p += 8;
            if (m_entry.compressedSize == 0xFFFFFFFFu && fieldEnd - p >= 8) m_entry.compressedSize = le64(p);
        }
        extra = field + length;
    }
    if (m_entry.method == 0 && m_entry.compressedSize != m_entry.size) return _giveUp("a stored entry of two sizes"), false;
    // Even empty content deflates to at least one block. Without this check such an entry would
    // end below without the inflater ever running.
    if (m_entry.method == 8 && m_entry.compressedSize == 0) return _giveUp("an empty deflate stream"), false;
    Room room;
    room.block = m_block;
    // The declared size is charged before any data arrives. _write() refuses to go beyond it, so
    // the budget holds for what is really written.
    room.addFile(m_entry.size);
    if (room.bytes > m_budget - std::min(m_budget, m_used)) return _giveUp("no room beside the download"), false;
    m_used += room.bytes;

    // Folders and links get a staged file too, which keeps file n in step with entry n of the
    // central directory.
    const std::string leaf = _leafName(m_entries.size());
    m_file.reset(::openat(m_stage.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (m_file.empty()) return _giveUp("cannot create a staged file"), false;
    m_leftIn = m_entry.compressedSize;
    m_written = 0;
    m_crc = 0;
    if (m_entry.method == 8) {
        // One inflate state serves all entries in turn, so it is reset for each, its CRC included.
        isal_inflate_init(m_inflate.get());
        m_inflate->crc_flag = ISAL_GZIP_NO_HDR; // raw deflate; the CRC-32 of the output in crc
    }
    m_state = State::Data;
    // An entry without data ends at once, as there are no bytes of its own to wait for.
    return m_leftIn != 0 || _endEntry();
}

bool StreamUnzip::_write(const unsigned char* data, size_t size) {
    // m_written never exceeds the declared size, so the subtraction cannot wrap. Checking before
    // the write stops a stream that inflates to more than it declared.
    if (size > m_entry.size - m_written) return _giveUp("more data than its declared size"), false;
    if (!writeAll(m_file.get(), data, size)) return _giveUp("a staged file cannot be written"), false;
    m_written += size;
    return true;
}

bool StreamUnzip::_data(const unsigned char* data, size_t size) {
    // Reduced before the data is handled: zero from here on means that this piece carries the
    // entry's last bytes.
    m_leftIn -= size;
    if (m_entry.method == 0) {
        m_crc = crc32_gzip_refl(m_crc, data, size);
        if (!_write(data, size)) return false;
    } else {
        inflate_state& s = *m_inflate;
        s.next_in = const_cast<unsigned char*>(data);
        s.avail_in = static_cast<uint32_t>(size);
        for (;;) {
            s.next_out = m_out.get();
            s.avail_out = static_cast<uint32_t>(kOutSize);
            if (isal_inflate(&s) < 0) return _giveUp("a damaged deflate stream"), false;
            const size_t produced = kOutSize - s.avail_out;
            if (produced != 0 && !_write(m_out.get(), produced)) return false;
            if (s.block_state == ISAL_BLOCK_FINISH) {
                // The final block must end exactly with the entry's compressed data; bytes left in
                // this piece or still to come mean that the sizes disagree.
                if (s.avail_in != 0 || m_leftIn != 0) return _giveUp("a deflate stream shorter than its entry"), false;
                break;
            }
            // Output room left over: everything given was taken in.
            if (s.avail_out != 0) break;
        }
        // The library's CRC already runs over all output since the reset, so it is copied rather
        // than accumulated.
        m_crc = s.crc;
        if (m_leftIn == 0 && s.block_state != ISAL_BLOCK_FINISH) return _giveUp("a deflate stream cut short"), false;
    }
    return m_leftIn != 0 || _endEntry();
}

bool StreamUnzip::_endEntry() {
    if (m_written != m_entry.size) return _giveUp("less data than its declared size"), false;
    if (m_crc != m_entry.crc) return _giveUp("a CRC mismatch"), false;
    // Closed by hand because close() can report a write error that came late; release() keeps the
    // Fd from closing it again.
    if (::close(m_file.release()) != 0) return _giveUp("a staged file cannot be written"), false;
    m_entries.push_back(std::move(m_entry));
    // The next header starts where this entry's data ends.
    m_entryStart = m_entries.back().offset + m_head.size() + m_entries.back().compressedSize;
    // Cleared only after its length was used above: an entry at 0 with a 5-byte name, no extra
    // field and 100 data bytes puts the next header at 35 + 100 = 135.
    m_head.clear();
    m_headNeed = 4;
    m_state = State::Header;
    return true;
}

// Works in two passes. The first only fills `placed`, so a refusal there leaves `dest` untouched;
// a failure or cancel in the second leaves the entries moved so far.
RESULT_CODE StreamUnzip::commit(const char* zipFile, const char* dest, std::string& why) {
    if (!complete()) {
        why = m_why.empty() ? "the stream did not reach the central directory" : m_why;
        return FAIL_TO_UNZIP;
    }
    ZipArchive archive;
    if (archive.open(zipFile) != ZipArchive::OK) return why = "the central directory does not read", FAIL_TO_UNZIP;
    const std::vector<ZipEntryInfo>& entries = archive.entries();
    if (entries.size() != m_entries.size() || archive.directoryStart() != m_directoryAt)
        return why = "the central directory lists other entries than the stream", FAIL_TO_UNZIP;

    // Everything unzip() would refuse is left to it, before anything moves.
    struct Placed {
        std::vector<std::string> parts;
        bool folder, link;
        std::string target;
    };
    std::vector<Placed> placed(entries.size());
    std::unordered_map<std::string, bool> seen;
    std::vector<std::string_view> parts;
    uint64_t total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntryInfo& e = entries[i];
        const Staged& s = m_entries[i];
        // The archive may have replaced its name by a Unicode path field, while the staged one is
        // the raw local name. If the two differ, the entry is refused here.
        if (e.name != s.name || e.localOffset != s.offset || e.flags != s.flags || e.method != s.method ||
            e.crc != s.crc || e.compressedSize != s.compressedSize || e.size != s.size)
            return why = "a local header differs from the central directory: " + e.name.substr(0, kNameMax), FAIL_TO_UNZIP;
        const ZipHost& host = getZipHost(e.host());
        const std::string_view name(e.name);
        Placed& p = placed[i];
        p.link = host.isSymlink(e.external);
        const bool endsWithSeparator = !name.empty() && (name.back() == '/' || name.back() == '\\');
        p.folder = !p.link && (host.isDirectory(e.external) || endsWithSeparator);
        const char* fault = nullptr;
        if (e.name.size() > kNameMax || !pathrules::splitPath(name, pathrules::Style::Archive, parts, fault) ||
            (parts.empty() && !p.folder) || (endsWithSeparator && !p.folder))
            return why = "an entry the extraction refuses", FAIL_TO_UNZIP;
        p.parts.assign(parts.begin(), parts.end());
        std::string key;
        for (std::string_view part : parts) key.append(part).push_back('/');
        // Only a folder may repeat, and only as a folder: "a/" twice passes, a file "a" followed
        // by "a/" does not.
        if (const auto [at, fresh] = seen.try_emplace(std::move(key), p.folder); !fresh && !(p.folder && at->second))
            return why = "an entry listed twice", FAIL_TO_UNZIP;
        if (p.link) {
            // Checked before the resize, so a huge declared size cannot cause a huge allocation.
            if (e.size >= kLinkTargetMax) return why = "a link target too long", FAIL_TO_UNZIP;
            p.target.resize(e.size);
            sysbase::Fd in(::openat(m_stage.get(), _leafName(i).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (in.empty() || ::pread(in.get(), p.target.data(), p.target.size(), 0) != static_cast<ssize_t>(e.size))
                return why = "a staged link cannot be read", FAIL_TO_UNZIP;
            // The second argument is the depth of the folder holding the link: 2 for "a/b/link".
            if (parts.empty() || pathrules::linkTargetFault(p.target, parts.size() - 1))
                return why = "a link the extraction refuses", FAIL_TO_UNZIP;
        }
        if (!p.folder) total += e.size;
    }

    ZipDestination out;
    if (!out.open(dest)) return why = std::string("cannot open the destination: ") + std::strerror(errno), FAIL_TO_UNZIP;
    FolderAttributes folders;
    uint64_t done = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (isCanceled()) return USERCANCELED;
        const ZipEntryInfo& e = entries[i];
        const Placed& p = placed[i];
        if (p.parts.empty()) continue; // the root named as a folder
        parts.assign(p.parts.begin(), p.parts.end());
        ZipDestination::Status status = ZipDestination::OK;
        const int dirfd = out.parentOf(parts, parts.size() - 1, status);
        if (dirfd < 0) return why = "a parent folder cannot be made: " + e.name.substr(0, kNameMax), FAIL_TO_UNZIP;
        const char* leaf = p.parts.back().c_str();
        // The mask drops the set-user-ID, set-group-ID and sticky bits.
        const mode_t mode = getZipHost(e.host()).getFileAttr(e.external) & 0777;
        timespec times[2];
        const bool timed = entryTime(e.dosDate, e.dosTime, times);
        if (p.folder) {
            if (leafKind(dirfd, leaf) != LeafKind::FOLDER && (!_clearLeaf(dirfd, leaf) || ::mkdirat(dirfd, leaf, 0777) != 0))
                return why = "a folder cannot be made: " + e.name.substr(0, kNameMax), FAIL_TO_UNZIP;
            // Applied after the loop, because adding content would change the folder's time and a
            // read-only mode could block it.
            folders.note(p.parts, e.dosDate, e.dosTime, mode);
            continue;
        }
        // renameat() cannot put a file over a folder, and symlinkat() fails on anything that
        // exists.
        if (!_clearLeaf(dirfd, leaf)) return why = "an item stands in the way: " + e.name.substr(0, kNameMax), FAIL_TO_UNZIP;
        if (p.link) {
            if (::symlinkat(p.target.c_str(), dirfd, leaf) != 0)
                return why = "a link cannot be made: " + e.name.substr(0, kNameMax), FAIL_TO_UNZIP;
            if (timed) ::utimensat(dirfd, leaf, times, AT_SYMLINK_NOFOLLOW);
        } else {
            // Mode and time are set before the rename, so the file appears in its place complete.
            // A mode of 0 keeps the one it was created with.
            const std::string staged = _leafName(i);
            // Created as unzip() creates its files; the staging folder itself is private.
            if (mode) ::fchmodat(m_stage.get(), staged.c_str(), mode, 0);
            if (timed) ::utimensat(m_stage.get(), staged.c_str(), times, AT_SYMLINK_NOFOLLOW);
            if (::renameat(m_stage.get(), staged.c_str(), dirfd, leaf) != 0)
                return why = "a staged file cannot be moved in: " + std::string(std::strerror(errno)), FAIL_TO_UNZIP;
            done += e.size;
            // With only empty files the total is 0, and the division would have no meaning.
            if (total != 0) {
                Status::setBytes(static_cast<int64_t>(done), static_cast<int64_t>(total));
                UpdateMainProgress(static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
            }
        }
    }
    folders.apply(out);
    return SUCCESS;
}

} // namespace Launcher::PatchApply
