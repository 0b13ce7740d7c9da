#pragma once
// The tree patch file: a checksummed header, the compressed data, and a manifest that
// says what the old tree must hold and what the new tree holds.
//
//   offset 0        header (96 bytes): "HOVPTCH1", version, flags, data size,
//                   manifest size, SHA-256 of the manifest, SHA-256 of the 64 bytes before
//   offset 96       data: zstd frames, each listed (with its SHA-256) by the manifest
//   96 + data size  manifest (little-endian records, see Format.cpp)
//
// Every file the patch reads (a delta base or a copy source) is listed as a base with
// the SHA-256 of its content; every file it writes carries the SHA-256 of its new content.
#include "sysbase/Sha256.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hovpatch {

using sysbase::Hash;
using sysbase::Sha256;
using sysbase::toHex;

inline constexpr char kMagic[8] = {'H', 'O', 'V', 'P', 'T', 'C', 'H', '1'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint64_t kHeaderSize = 96;
// The hidden folder inside the destination where new content is staged.
inline constexpr std::string_view kStagingName = ".hovpatch-stage";
// A frame never decodes to more than this, which bounds the apply side's memory.
inline constexpr uint32_t kMaxFrameOutput = 64u << 20;
inline constexpr uint64_t kMaxManifestSize = 1ull << 30;

enum class NodeType : uint8_t { None = 0, File = 1, Link = 2, Dir = 3 };

enum class Source : uint8_t {
    Empty = 0,   // an empty file
    Stream = 1,  // the next newSize bytes of the decoded content stream
    Copy = 3,    // the base's content as it is (a moved or duplicated file)
    Keep = 4,    // the content at this path stays; only mode and time change
};

// The new content of all Stream files, one after the other, is cut into frames. Each
// frame may use a slice of the reference space as zstd prefix: the bases laid one
// after the other, each starting on a 4 KiB boundary (see referenceLayout).
struct Frame {
    uint64_t dataOffset = 0;  // within the data section
    uint32_t compSize = 0;
    uint32_t newSize = 0;
    uint64_t refOffset = 0;   // slice of the reference space
    uint64_t refSize = 0;
    Hash compHash{};          // of the compressed bytes
};

struct Meta {
    uint32_t mode = 0;  // permission bits only
    int64_t mtimeSec = 0;
    uint32_t mtimeNsec = 0;
};

struct Base {
    std::string path;
    uint64_t size = 0;
    Hash hash{};
};

struct Entry {
    std::string path;
    NodeType oldType = NodeType::None;  // what the old tree must hold here
    uint64_t oldSize = 0;               // for an old file
    NodeType newType = NodeType::None;  // None: removed
    Meta meta;
    // new file
    Source source = Source::Empty;
    uint64_t newSize = 0;
    Hash newHash{};
    uint32_t base = 0;          // index into Manifest::bases (Copy)
    uint64_t streamOffset = 0;  // where its content starts in the stream (Stream)
    // new link
    std::string linkTarget;
};

struct Manifest {
    bool hasRootMeta = false;
    Meta rootMeta;
    std::vector<Base> bases;  // every old file the patch reads, in reference-space order
    std::vector<Frame> frames;
    std::vector<Entry> entries;  // Stream entries in stream order
};

inline constexpr uint64_t kRefAlign = 4096;
// Start of each base in the reference space, and (last element) its total size.
std::vector<uint64_t> referenceLayout(const std::vector<Base>& bases);

struct Header {
    uint32_t version = kFormatVersion;
    uint32_t flags = 0;
    uint64_t dataSize = 0;
    uint64_t manifestSize = 0;
    Hash manifestHash{};
};

std::string encodeHeader(const Header& h);
// Result codes: 0, or EXAPATCH_INVALID_PATCH_FILE (not our format) or
// EXAPATCH_CORRUPT_PATCH_FILE (checksum mismatch, bad sizes).
int decodeHeader(const uint8_t* bytes, Header& h);

std::string encodeManifest(const Manifest& m);
// Parses and checks everything a hostile manifest could get wrong (paths, link
// targets, sizes, offsets, references). 0, EXAPATCH_CORRUPT_PATCH_FILE for malformed
// records, EXAPATCH_INVALID_PATCH_FILE for unsafe paths; `why` says what.
int decodeManifest(std::string_view bytes, uint64_t dataSize, Manifest& m, std::string& why);

// A path the patch format may name: pathrules' canonical form (PathRules.h), within the
// format's length limits, and not inside the staging folder.
bool isSafeRelPath(std::string_view path);
// A link target pathrules accepts for the link at `linkPath` (the launcher's extraction
// holds links to the same rule), within the format's length limit. `why`, when given,
// says what is wrong.
bool isSafeLinkTarget(std::string_view linkPath, std::string_view target, const char** why = nullptr);

} // namespace hovpatch
