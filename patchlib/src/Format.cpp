/*
 * Turns the patch header and the manifest into bytes and back, and checks what it reads. The
 * encoders push fields through Writer in a fixed order and the decoders pull them through Reader
 * in that same order, so a change on one side needs its twin on the other. decodeManifest goes
 * from bases to frames to entries because frames are checked against the reference space of the
 * bases, and Stream entries against the total output of the frames. A last pass compares the
 * entries with each other.
 */
#include "Format.h"

#include "PathRules.h"
#include "expapply.h"

#include <zstd.h>

#include <cstring>
#include <map>
#include <set>

namespace hovpatch {
namespace {

class Writer {
public:
    void u8(uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i))); }
    void u64(uint64_t v) { for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i))); }
    void bytes(const void* p, size_t n) { m_out.append(static_cast<const char*>(p), n); }
    void hash(const Hash& h) { bytes(h.data(), h.size()); }
    void str(std::string_view s) { u32(static_cast<uint32_t>(s.size())); bytes(s.data(), s.size()); }
    void meta(const Meta& m) { u32(m.mode); u64(static_cast<uint64_t>(m.mtimeSec)); u32(m.mtimeNsec); }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

// Reads records; any read past the end sets the failed flag and yields zeros.
class Reader {
public:
    explicit Reader(std::string_view in) : m_in(in) {}
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_pos == m_in.size(); }
    size_t remaining() const { return m_in.size() - m_pos; }

    uint8_t u8() { uint8_t v = 0; take(&v, 1); return v; }
    uint32_t u32() {
        uint8_t b[4] = {};
        take(b, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    // The low half is read in a statement of its own because C++ does not fix the order in which
    // the operands of | are evaluated.
    uint64_t u64() { uint64_t lo = u32(); return lo | uint64_t(u32()) << 32; }
    Hash hash() { Hash h{}; take(h.data(), h.size()); return h; }
    std::string str(uint32_t maxLen) {
        uint32_t n = u32();
        // Checked before the string is built, so a damaged length of 4 billion fails here instead
        // of asking for that much memory.
        if (n > maxLen || n > remaining()) { m_ok = false; return {}; }
        std::string s(m_in.substr(m_pos, n));
        m_pos += n;
        return s;
    }
    Meta meta() {
        Meta m;
        m.mode = u32();
        m.mtimeSec = static_cast<int64_t>(u64());
        m.mtimeNsec = u32();
        // Values out of range fail the reader just like a short read, so callers need only one
        // test of ok().
        if (m.mode > 07777 || m.mtimeNsec >= 1000000000u) m_ok = false;
        return m;
    }

private:
    void take(void* p, size_t n) {
        // Failure is sticky: later reads yield zeros even if they would fit, so a whole record can
        // be read before ok() is tested.
        if (!m_ok || n > remaining()) { m_ok = false; std::memset(p, 0, n); return; }
        std::memcpy(p, m_in.data() + m_pos, n);
        m_pos += n;
    }
    std::string_view m_in;
    size_t m_pos = 0;
    bool m_ok = true;
};

constexpr uint32_t kMaxPath = 4096;
// Limit for each record count, 67,108,864. With at most 64 MiB per frame the stream size stays
// within 2^52, so its 64-bit sum cannot wrap.
constexpr uint32_t kMaxCount = 1u << 26;

} // namespace

std::string encodeHeader(const Header& h) {
    Writer w;
    w.bytes(kMagic, sizeof kMagic);
    w.u32(h.version);
    w.u32(h.flags);
    w.u64(h.dataSize);
    w.u64(h.manifestSize);
    w.hash(h.manifestHash);
    // The fields so far take 8 + 4 + 4 + 8 + 8 + 32 = 64 bytes; the hash over them adds 32 and
    // completes the 96-byte header.
    std::string out = w.take();
    Hash self = Sha256::of(out.data(), out.size());
    out.append(reinterpret_cast<const char*>(self.data()), self.size());
    return out;
}

// The caller must supply all 96 bytes, since no length is passed. The magic is tested first to
// tell a foreign file from a damaged one, and the version only after the checksum, so a flipped
// bit in the version counts as corruption and not as an unsupported format. manifestHash is only
// handed on, not compared with anything here.
int decodeHeader(const uint8_t* bytes, Header& h) {
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return EXAPATCH_INVALID_PATCH_FILE;
    Hash self = Sha256::of(bytes, 64);
    if (std::memcmp(self.data(), bytes + 64, 32) != 0) return EXAPATCH_CORRUPT_PATCH_FILE;
    Reader r(std::string_view(reinterpret_cast<const char*>(bytes) + 8, 56));
    h.version = r.u32();
    h.flags = r.u32();
    h.dataSize = r.u64();
    h.manifestSize = r.u64();
    h.manifestHash = r.hash();
    if (h.version != kFormatVersion) return EXAPATCH_NOT_SUPPORTED;
    // With both sizes capped, 96 + dataSize + manifestSize stays far below 2^64 and can be added
    // up without wrapping.
    if (h.manifestSize > kMaxManifestSize || h.dataSize > (1ull << 56)) return EXAPATCH_CORRUPT_PATCH_FILE;
    return EXAPATCH_SUCCESS;
}

std::string encodeManifest(const Manifest& m) {
    Writer w;
    w.u8(m.hasRootMeta ? 1 : 0);
    w.meta(m.rootMeta);
    w.u32(static_cast<uint32_t>(m.bases.size()));
    for (const Base& b : m.bases) {
        w.str(b.path);
        w.u64(b.size);
        w.hash(b.hash);
    }
    w.u32(static_cast<uint32_t>(m.frames.size()));
    for (const Frame& f : m.frames) {
        w.u64(f.dataOffset);
        w.u32(f.compSize);
        w.u32(f.newSize);
        w.u64(f.refOffset);
        w.u64(f.refSize);
        w.hash(f.compHash);
    }
    w.u32(static_cast<uint32_t>(m.entries.size()));
    for (const Entry& e : m.entries) {
        w.str(e.path);
        w.u8(static_cast<uint8_t>(e.oldType));
        w.u64(e.oldSize);
        w.u8(static_cast<uint8_t>(e.newType));
        w.meta(e.meta);
        if (e.newType == NodeType::File) {
            w.u8(static_cast<uint8_t>(e.source));
            w.u64(e.newSize);
            w.hash(e.newHash);
            w.u32(e.base);
            w.u64(e.streamOffset);
        } else if (e.newType == NodeType::Link) {
            w.str(e.linkTarget);
        }
    }
    return w.take();
}

std::vector<uint64_t> referenceLayout(const std::vector<Base>& bases) {
    std::vector<uint64_t> at;
    uint64_t pos = 0;
    for (const Base& b : bases) {
        at.push_back(pos);
        // Rounds each size up to a multiple of 4096: bases of 5000 and 4096 bytes start at 0 and
        // 8192, and the total is 12288. An empty base takes no room and shares its start with
        // whatever follows.
        pos += (b.size + kRefAlign - 1) / kRefAlign * kRefAlign;
    }
    at.push_back(pos);
    return at;
}

bool isSafeRelPath(std::string_view path) {
    if (path.size() > kMaxPath || pathrules::pathFault(path, pathrules::Style::Canonical)) return false;
    for (size_t pos = 0;;) {
        const size_t slash = path.find('/', pos);
        const std::string_view part = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
        // The staging name is refused only as the first component, because the staging folder lies
        // directly in the destination; deeper down it is an ordinary name.
        if (part.size() > 255 || (pos == 0 && part == kStagingName)) return false;
        if (slash == std::string_view::npos) return true;
        pos = slash + 1;
    }
}

bool isSafeLinkTarget(std::string_view linkPath, std::string_view target, const char** why) {
    const char* fault = target.size() > kMaxPath ? "has a target longer than a path may be"
                                                 : pathrules::linkTargetFault(target, pathrules::depthOf(linkPath));
    if (fault && why) *why = fault;
    return fault == nullptr;
}

// Fills m while checking, so after a failure m holds only the part read so far and must not be
// used.
int decodeManifest(std::string_view bytes, uint64_t dataSize, Manifest& m, std::string& why) {
    auto corrupt = [&](const std::string& what) { why = what; return EXAPATCH_CORRUPT_PATCH_FILE; };
    auto unsafe = [&](const std::string& what) { why = what; return EXAPATCH_INVALID_PATCH_FILE; };
    Reader r(bytes);
    m = Manifest{};
    m.hasRootMeta = r.u8() != 0;
    m.rootMeta = r.meta();
    uint32_t nBases = r.u32();
    if (!r.ok() || nBases > kMaxCount) return corrupt("bad manifest start");
    for (uint32_t i = 0; i < nBases && r.ok(); ++i) {
        Base b;
        b.path = r.str(kMaxPath);
        b.size = r.u64();
        b.hash = r.hash();
        if (r.ok() && !isSafeRelPath(b.path)) return unsafe("unsafe base path \"" + b.path + "\"");
        m.bases.push_back(std::move(b));
    }
    uint32_t nFrames = r.u32();
    if (!r.ok() || nFrames > kMaxCount) return corrupt("bad base list");
    // back() exists even without bases: the layout then holds just the total 0, which leaves
    // frames nothing but an empty slice.
    const uint64_t refSpace = referenceLayout(m.bases).back();
    uint64_t streamSize = 0;
    for (uint32_t k = 0; k < nFrames; ++k) {
        Frame f;
        f.dataOffset = r.u64();
        f.compSize = r.u32();
        f.newSize = r.u32();
        f.refOffset = r.u64();
        f.refSize = r.u64();
        f.compHash = r.hash();
        if (!r.ok()) return corrupt("bad frame record");
        // The offset is compared first so that dataSize - f.dataOffset cannot wrap; adding offset
        // and size instead could overflow. The reference slice is tested the same way.
        if (f.newSize == 0 || f.newSize > kMaxFrameOutput || f.compSize > ZSTD_compressBound(f.newSize) + 1024 ||
            f.dataOffset > dataSize || f.compSize > dataSize - f.dataOffset)
            return corrupt("frame " + std::to_string(k) + " out of bounds");
        if (f.refOffset > refSpace || f.refSize > refSpace - f.refOffset) return corrupt("reference out of bounds");
        streamSize += f.newSize;
        m.frames.push_back(f);
    }
    uint32_t nEntries = r.u32();
    if (!r.ok() || nEntries > kMaxCount) return corrupt("bad frame list");
    std::map<std::string, NodeType, std::less<>> newTypes;
    uint64_t streamPos = 0;
    for (uint32_t i = 0; i < nEntries; ++i) {
        Entry e;
        e.path = r.str(kMaxPath);
        uint8_t oldType = r.u8();
        e.oldSize = r.u64();
        uint8_t newType = r.u8();
        e.meta = r.meta();
        if (!r.ok() || oldType > 3 || newType > 3) return corrupt("bad entry record");
        e.oldType = static_cast<NodeType>(oldType);
        e.newType = static_cast<NodeType>(newType);
        if (!isSafeRelPath(e.path)) return unsafe("unsafe path \"" + e.path + "\"");
        if (e.oldType == NodeType::None && e.newType == NodeType::None) return corrupt("empty entry");
        if (e.newType == NodeType::File) {
            uint8_t source = r.u8();
            e.newSize = r.u64();
            e.newHash = r.hash();
            e.base = r.u32();
            e.streamOffset = r.u64();
            // Source has no value 2. If it got through, the switch below would match no case and
            // leave ok true.
            if (!r.ok() || source > 4 || source == 2) return corrupt("bad file record");
            e.source = static_cast<Source>(source);
            bool ok = true;
            switch (e.source) {
            case Source::Empty: ok = e.newSize == 0; break;
            case Source::Stream:
                // Stream files come in stream order and use it up exactly.
                ok = e.newSize > 0 && e.streamOffset == streamPos && e.newSize <= streamSize - streamPos;
                // Advancing only on success keeps streamPos at or below streamSize, so the
                // subtraction above cannot wrap. With 30 bytes in all frames, files of 10 and 20
                // bytes must give the offsets 0 and 10.
                streamPos += ok ? e.newSize : 0;
                break;
            case Source::Copy: ok = e.base < m.bases.size() && m.bases[e.base].size == e.newSize; break;
            case Source::Keep: ok = e.oldType == NodeType::File && e.oldSize == e.newSize; break;
            }
            if (!ok) return corrupt("inconsistent file record \"" + e.path + "\"");
        } else if (e.newType == NodeType::Link) {
            e.linkTarget = r.str(kMaxPath);
            if (!r.ok()) return corrupt("bad link record");
            const char* fault = nullptr;
            if (!isSafeLinkTarget(e.path, e.linkTarget, &fault))
                return unsafe("link \"" + e.path + "\" " + fault);
        }
        if (!newTypes.emplace(e.path, e.newType).second) return corrupt("path listed twice \"" + e.path + "\"");
        m.entries.push_back(std::move(e));
    }
    if (!r.ok() || !r.atEnd()) return corrupt("manifest size mismatch");
    if (streamPos != streamSize) return corrupt("frames hold more than the files use");
    // Nothing may be written below something that is not a folder in the new tree.
    for (const Entry& e : m.entries) {
        // Visits each ancestor, for "a/b/c" first "a", then "a/b"; ancestors that are not listed
        // pass. Removed entries are exempt, because when folder "a" becomes a file, "a/b" is
        // listed as removed below it. A new "a/b" under a removed "a" is refused.
        for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
            auto it = newTypes.find(std::string_view(e.path).substr(0, slash));
            if (it != newTypes.end() && it->second != NodeType::Dir && e.newType != NodeType::None)
                return unsafe("\"" + e.path + "\" lies below a non-folder");
        }
    }
    return EXAPATCH_SUCCESS;
}

} // namespace hovpatch
