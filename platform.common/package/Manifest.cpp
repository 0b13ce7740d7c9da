/*
 * Turns a manifest's text into checked entries and back, and builds one from a folder on disk.
 * parse() cuts the text into lines, _parseLine() checks each line by itself, and _add() checks it
 * against the entries before it. scan() collects a tree, sorts it, sends it through the same
 * _add() and then parses its own output. The entry list and its path index change together: the
 * index holds positions in the list, so neither may be reordered or cleared alone.
 */
#include "Manifest.h"

#include "PathRules.h"
#include "Sha256.h"
#include "sysbase/TreeWalk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace Launcher {

namespace {

constexpr uint64_t kMaxSize = uint64_t{1} << 50; // as an update document's sizes

// The percent sign is escaped along with the separators, or a name that already contains "%09"
// would come back as a tab. For "%" itself, 0x25 splits into 2 and 5 and gives "%25".
std::string _escape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            out += '%';
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
    return out;
}

int _hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts any byte written as two hex digits in either case, which is more than _escape() writes.
// Callers must therefore check the decoded text: "%2F" becomes a separator only here.
bool _unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text, so a "%4" at the end is refused; the second is
        // looked at only if the first is valid.
        const int high = i + 2 < text.size() ? _hexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? _hexDigit(text[i + 2]) : -1;
        if (low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Reads unsigned digits only; a sign, a space or an empty field fails. `max` must not be below
// base - 1, or the subtraction in the range check would wrap. On failure `value` may hold a
// partial result.
bool _number(const std::string& text, unsigned base, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char c : text) {
        const int d = _hexDigit(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return false;
        // Tested before multiplying, so nothing overflows. In base 8 with a maximum of 0777 (511),
        // "1000" reaches 64 after three digits; 64 is above 511 / 8 = 63, so the fourth digit is
        // refused.
        if (value > (max - static_cast<uint64_t>(d)) / base) return false;
        value = value * base + static_cast<uint64_t>(d);
    }
    return true;
}

// Upper-case digits are refused, so a digest has one spelling and can be compared as plain text.
bool _isDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty fields are kept: n tabs give n + 1 fields, and an empty line gives one empty field. The
// field counts in _parseLine() rely on this.
std::vector<std::string> _fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Why the line cannot be an entry; "" when `entry` holds it.
std::string _parseLine(const std::string& line, ManifestEntry& entry) {
    const std::vector<std::string> f = _fields(line);
    // Makes f[0] to f[4] valid for everything below; the exact count after the kind is known does
    // the same for a link's f[5].
    if (f.size() < 5) return "too few fields";
    if (f[0] == "file") entry.type = ManifestEntry::FILE;
    else if (f[0] == "dir") entry.type = ManifestEntry::DIR;
    else if (f[0] == "link") entry.type = ManifestEntry::LINK;
    else return "unknown kind \"" + f[0] + "\"";
    if (f.size() != (entry.type == ManifestEntry::LINK ? 6u : 5u)) return "wrong number of fields";
    uint64_t mode = 0;
    // Set-user-ID and the like are never taken from a server.
    if (!_number(f[1], 8, 0777, mode)) return "bad mode \"" + f[1] + "\"";
    entry.mode = static_cast<unsigned>(mode);
    if (!_number(f[2], 10, kMaxSize, entry.size)) return "bad size \"" + f[2] + "\"";
    if (entry.type == ManifestEntry::FILE) {
        if (!_isDigest(f[3])) return "bad SHA-256 \"" + f[3] + "\"";
        entry.sha256 = f[3];
    } else if (f[3] != "-") {
        return "a " + f[0] + " has no SHA-256";
    }
    if (!_unescape(f[4], entry.path)) return "bad escape in the path";
    if (entry.type == ManifestEntry::LINK) {
        if (!_unescape(f[5], entry.target)) return "bad escape in the link target";
        // Compared after decoding: the target written "a%25b" has length 3, not 5.
        if (entry.size != entry.target.size()) return "the link's size is not its target's length";
    }
    if (entry.type == ManifestEntry::DIR && entry.size != 0) return "a folder has no size";

    std::vector<std::string_view> parts;
    const char* why = nullptr;
    if (!pathrules::splitPath(entry.path, pathrules::Style::Archive, parts, why)) return std::string(why) + " in " + entry.path;
    std::string canonical;
    // The parts joined again must give the path back unchanged. _add() orders, compares and looks
    // up paths as plain text, so a second spelling of the same item would slip past its checks.
    for (std::string_view part : parts) canonical.append(canonical.empty() ? "" : "/").append(part);
    if (parts.empty() || canonical != entry.path || entry.path.find('\\') != std::string::npos)
        return "the path \"" + entry.path + "\" is not in its plain form";
    // The number passed is that of the folders above the link: 2 for "a/b/link".
    if (entry.type == ManifestEntry::LINK)
        if (const char* fault = pathrules::linkTargetFault(entry.target, parts.size() - 1))
            return std::string("the link ") + fault + ": " + entry.path + " -> " + entry.target;
    return "";
}

} // namespace

// Requires strictly rising paths in byte order, which also rules out duplicates. A folder's path
// is a prefix of its items' paths and so sorts before them; if it is listed at all, it is already
// in the index when an item below it arrives.
bool Manifest::_add(ManifestEntry entry, std::string& why) {
    if (!m_entries.empty() && !(m_entries.back().path < entry.path)) {
        why = m_entries.back().path == entry.path ? "listed twice: " + entry.path : "not sorted at " + entry.path;
        return false;
    }
    // Every folder above an item that the manifest lists must be a folder: anything else
    // would make the item's path run through a link or a file.
    for (size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1)) {
        // For "a/b/c" this looks up "a" and then "a/b". A parent that is not listed is accepted.
        const auto parent = m_index.find(entry.path.substr(0, slash));
        if (parent != m_index.end() && m_entries[parent->second].type != ManifestEntry::DIR) {
            why = entry.path + " lies inside the " + m_entries[parent->second].typeName() + " " + parent->first;
            return false;
        }
    }
    // The index comes first because the move below empties entry.path; the present size is the
    // position the entry is about to get.
    m_index.emplace(entry.path, m_entries.size());
    m_entries.push_back(std::move(entry));
    return true;
}

bool Manifest::parse(const std::string& text, std::string& why) {
    m_entries.clear();
    m_index.clear();
    why.clear(); // the caller's text from an earlier step must not read as a fault here
    size_t start = 0, number = 0;
    bool header = false;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Even the last line needs its newline, so a text cut off in the middle of a line is
        // refused, not read as a shorter entry.
        if (end == std::string::npos) {
            why = "line " + std::to_string(number + 1) + ": the last line has no end";
            break;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!header) {
            if (line != kHeader) {
                why = "not a manifest (the first line is not \"" + std::string(kHeader) + "\")";
                break;
            }
            header = true;
            continue;
        }
        ManifestEntry entry;
        std::string fault = _parseLine(line, entry);
        // Both steps report through `fault`, so one test below covers a bad line and a line that
        // does not fit the earlier ones.
        if (fault.empty()) _add(std::move(entry), fault);
        if (!fault.empty()) {
            why = "line " + std::to_string(number) + ": " + fault;
            break;
        }
    }
    if (why.empty() && !header) why = "empty manifest";
    if (why.empty()) return true;
    m_entries.clear();
    m_index.clear();
    return false;
}

// Writes the entries in list order, which _add() keeps sorted, so parse() can read the result. A
// file of 5 bytes with mode 0644 starts "file", "0644", "5", followed by its digest and path.
std::string Manifest::text() const {
    std::string out = std::string(kHeader) + "\n";
    char mode[8];
    for (const ManifestEntry& e : m_entries) {
        std::snprintf(mode, sizeof mode, "%04o", e.mode & 0777);
        out += std::string(e.typeName()) + "\t" + mode + "\t" + std::to_string(e.size) + "\t" +
               (e.type == ManifestEntry::FILE ? e.sha256 : "-") + "\t" + _escape(e.path);
        if (e.type == ManifestEntry::LINK) out += "\t" + _escape(e.target);
        out += "\n";
    }
    return out;
}

// Errors leave the walk by two ways: the visitor sets `why` itself for an unreadable file or an
// unknown kind, and `treeError` carries an errno that is put into words after the walk.
bool Manifest::scan(const std::string& root, std::string& why) {
    namespace fs = std::filesystem;
    m_entries.clear();
    m_index.clear();
    std::vector<ManifestEntry> found;
    int treeError = 0;  // the walk or a link failed: the tree could not be read
    sysbase::TreeWalk walk;
    walk.visit = [&](const sysbase::TreeItem& item) {
        const std::string path = (fs::path(root) / item.path).string();
        const struct stat& st = item.st;
        ManifestEntry e;
        e.path = item.path;
        e.mode = st.st_mode & 0777;
        if (S_ISDIR(st.st_mode)) {
            // The size stays 0, whatever the file system reports, because _parseLine() refuses a
            // folder with a size.
            e.type = ManifestEntry::DIR;
        } else if (S_ISREG(st.st_mode)) {
            e.type = ManifestEntry::FILE;
            e.size = static_cast<uint64_t>(st.st_size);
            e.sha256 = _Util::sha256File(path.c_str());
            if (e.sha256.empty()) {
                why = "cannot read " + path;
                return sysbase::Step::Stop;
            }
        } else if (S_ISLNK(st.st_mode)) {
            e.type = ManifestEntry::LINK;
            // A fixed value, since the mode reported for a link differs between systems.
            e.mode = 0777;
            // One byte more than the reported length, because readlinkat cuts a long target
            // without an error. For a length of 5 the buffer is 6: a result of 5 is complete,
            // while 6 means the target grew and may be cut.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(item.dirfd, item.name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                treeError = n < 0 ? errno : ENAMETOOLONG;
                return sysbase::Step::Stop;
            }
            e.target.assign(target.data(), static_cast<size_t>(n));
            e.size = e.target.size();
        } else {
            why = path + " is neither a file, a folder nor a link";
            return sysbase::Step::Stop;
        }
        found.push_back(std::move(e));
        return sysbase::Step::Continue;
    };
    const sysbase::TreeWalk::Outcome outcome = walk.run(root);
    if (outcome == sysbase::TreeWalk::Outcome::Failed) {
        if (walk.faultKind == sysbase::WalkFault::Read) {
            why = "cannot read " + (fs::path(root) / walk.faultPath).string() + ": " + std::strerror(walk.faultError);
            return false;
        }
        treeError = walk.faultError;
    }
    if (treeError) {
        why = "cannot read the tree " + root + ": " + std::strerror(treeError);
        return false;
    }
    // Here the visitor stopped the walk and has already set `why`.
    if (outcome != sysbase::TreeWalk::Outcome::Done) return false;
    // The order must be that of whole paths, not folder by folder: "a.txt" comes between "a" and
    // "a/b", because "." sorts before "/".
    std::sort(found.begin(), found.end(), [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    for (ManifestEntry& e : found)
        if (!_add(std::move(e), why)) return false;
    // What is published must be what a launcher accepts (links that stay inside, plain names).
    Manifest reread;
    if (!reread.parse(text(), why)) {
        m_entries.clear();
        m_index.clear();
        return false;
    }
    return true;
}

// Matches the exact text, so "a/b/" does not find "a/b". The pointer leads into the entry list and
// is valid only until the next parse() or scan() of this object.
const ManifestEntry* Manifest::find(const std::string& path) const {
    const auto it = m_index.find(path);
    return it == m_index.end() ? nullptr : &m_entries[it->second];
}

} // namespace Launcher
