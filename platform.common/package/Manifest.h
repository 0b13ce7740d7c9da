#pragma once
// The manifest of one published version of a component: every folder, file and symbolic
// link of its tree with kind, permission bits, size, SHA-256 and link target. The
// publisher writes it beside the full package; the launcher reads it to verify and repair
// an installed copy. It comes from a server, so the reader refuses what extraction
// refuses: absolute names, ".." components, links pointing outside, paths through a link.
//
// Text format, UTF-8, one item a line, fields separated by one tab, sorted by path:
//   hov-manifest 1
//   dir   0755 0    -       PATH
//   file  0644 SIZE SHA256  PATH
//   link  0777 LEN  -       PATH  TARGET
// PATH and TARGET are "/"-separated; "%", tab, CR and LF in them are written as %25, %09,
// %0D and %0A. A link's size is its target's length.
#include "NoUIToolkit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Launcher {

struct ManifestEntry {
    enum Type { FILE, DIR, LINK };
    Type type = FILE;
    std::string path;   // relative, "/"-separated, no "." or empty components
    unsigned mode = 0;  // permission bits (0777 mask)
    uint64_t size = 0;
    std::string sha256; // lower-case hex; files only
    std::string target; // links only

    const char* typeName() const { return type == FILE ? "file" : type == DIR ? "dir" : "link"; }
};

class Manifest {
public:
    static constexpr const char* kHeader = "hov-manifest 1";
    // A manifest larger than this is refused unread (a million files take about 150 MiB).
    static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

    // Reads the text; on failure `why` names the line and the fault, and nothing is kept.
    bool parse(const std::string& text, std::string& why);
    std::string text() const;

    // The tree at `root` (its content, not the folder itself), without following links;
    // false with `why` set when a part of it cannot be read or is neither file, folder nor link.
    bool scan(const std::string& root, std::string& why);

    const std::vector<ManifestEntry>& entries() const { return m_entries; }
    // The entry at `path` ("a/b"); null when the manifest does not list it.
    const ManifestEntry* find(const std::string& path) const;

private:
    bool _add(ManifestEntry entry, std::string& why);

    std::vector<ManifestEntry> m_entries;
    std::map<std::string, size_t> m_index;
};

} // namespace Launcher
