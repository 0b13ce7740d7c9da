/*
 * Builds a patch that turns one directory tree into another. Both trees are scanned and walked
 * side by side, and every difference becomes a manifest entry whose content is kept, copied from
 * an old file, empty, or taken from a stream of new bytes. The old files worth reading become the
 * bases of one reference space, and the stream is cut into frames that are compressed against
 * slices of it. The steps depend on each other in that order: the bases must be final before the
 * space is laid out, and the frames must be written before the manifest that lists them.
 */
#include "PatchBuilder.h"

#include "FrameEncoder.h"
#include "FsUtil.h"
#include "PatchWriter.h"
#include "SourceMap.h"
#include "TreeScan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace hovpatch {
namespace {

// Modification times must match to the nanosecond; a difference there alone is enough to list an
// entry.
bool sameMeta(const Meta& a, const Meta& b) {
    return a.mode == b.mode && a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec;
}

// Reports bytes hashed to the build's progress callback.
struct HashProgress {
    std::function<void(const BuildProgress&)> report;
    uint64_t done = 0, total = 0;
    void add(uint64_t n) {
        done += n;
        if (report) report(BuildProgress{"comparing files", done, total});
    }
};

// Content hashes of one tree's files, computed on first use.
class Hasher {
public:
    Hasher(const Tree& t, HashProgress& progress) : m_tree(t), m_progress(progress) {}
    bool hash(const std::string& path, Hash& out, std::string& why) {
        // A path can be asked for several times, by its own comparison, by the search for copies
        // and by the base list, but is read only once.
        if (auto it = m_cache.find(path); it != m_cache.end()) {
            out = it->second;
            return true;
        }
        const std::string full = m_tree.root + "/" + path;
        Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            why = "cannot open " + full + ": " + std::strerror(errno);
            return false;
        }
        Sha256 h;
        std::vector<uint8_t> buf(1 << 20);
        // Reads as many bytes as the scan recorded, so anything appended to the file since then is
        // not hashed.
        for (uint64_t left = m_tree.nodes.at(path).size; left;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            if (!readFull(fd.get(), buf.data(), n)) {
                why = "cannot read " + full + ": " + std::strerror(errno);
                return false;
            }
            h.update(buf.data(), n);
            left -= n;
            m_progress.add(n);
        }
        // Only a complete hash enters the cache; a failed read returns earlier and leaves no
        // entry.
        out = m_cache[path] = h.finish();
        return true;
    }

private:
    const Tree& m_tree;
    HashProgress& m_progress;
    std::map<std::string, Hash> m_cache;
};

// Turns the two trees into manifest entries, bases and the content stream. Call plan first, then
// finish: finish resolves the copies and references that plan has collected.
class Planner {
public:
    Planner(const Tree& o, const Tree& n, BuildStats& s, HashProgress& progress)
        : m_old(o), m_new(n), m_oldHash(o, progress), m_newHash(n, progress), m_stats(s) {
        for (const auto& [path, node] : o.nodes) {
            // Empty files are left out because chooseSource settles empty content before it
            // searches by size.
            if (node.type != NodeType::File || node.size == 0) continue;
            m_oldBySize.emplace(node.size, path);
        }
    }

    bool plan(Manifest& m, std::string& why) {
        m.hasRootMeta = true;
        m.rootMeta = m_new.rootMeta;
        // Merges the two path-ordered node lists, leaving o or n null where a side lacks the path.
        // With old a, c and new b, c, the steps are a (old only), b (new only), then c (both).
        auto io = m_old.nodes.begin(), in = m_new.nodes.begin();
        while (io != m_old.nodes.end() || in != m_new.nodes.end()) {
            const Node* o = nullptr;
            const Node* n = nullptr;
            std::string path;
            if (in == m_new.nodes.end() || (io != m_old.nodes.end() && io->first < in->first)) {
                path = io->first;
                o = &(io++)->second;
            } else if (io == m_old.nodes.end() || in->first < io->first) {
                path = in->first;
                n = &(in++)->second;
            } else {
                path = io->first;
                o = &(io++)->second;
                n = &(in++)->second;
            }
            if (!entryFor(path, o, n, m, why)) return false;
        }
        // A folder whose entries change gets a new time when they do; list it so the
        // apply can set the new tree's time afterwards, even where the times match.
        std::set<std::string> listed;
        for (const Entry& e : m.entries) listed.insert(e.path);
        // The loop appends to the entries it reads, so the count is fixed beforehand and the
        // elements are reached by index. Only the direct parent is added: a change to a/b/c.txt
        // lists a/b but not a, since setting the time of a/b does not alter a.
        const size_t count = m.entries.size();
        for (size_t i = 0; i < count; ++i) {
            size_t slash = m.entries[i].path.rfind('/');
            // A top-level path has no parent entry; the root's own metadata travels in rootMeta.
            if (slash == std::string::npos) continue;
            std::string parent = m.entries[i].path.substr(0, slash);
            auto o = m_old.nodes.find(parent), n = m_new.nodes.find(parent);
            // The insert comes last, so it runs only for a folder present in both trees, and its
            // result skips one that is already listed.
            if (o == m_old.nodes.end() || n == m_new.nodes.end() || o->second.type != NodeType::Dir ||
                n->second.type != NodeType::Dir || !listed.insert(parent).second)
                continue;
            Entry d;
            d.path = parent;
            d.oldType = d.newType = NodeType::Dir;
            d.meta = n->second.meta;
            m.entries.push_back(std::move(d));
        }
        return true;
    }

private:
    // Compares one path and adds at most one entry. Returning true without an entry means that
    // nothing differs; false means that a file could not be read.
    bool entryFor(const std::string& path, const Node* o, const Node* n, Manifest& m, std::string& why) {
        Entry e;
        e.path = path;
        e.oldType = o ? o->type : NodeType::None;
        e.oldSize = o && o->type == NodeType::File ? o->size : 0;
        e.newType = n ? n->type : NodeType::None;
        if (n) e.meta = n->meta;
        // Old content that goes away or changes is what new content most likely
        // resembles: it forms the reference for the new content.
        if (o && o->type == NodeType::File && o->size > 0) m_refPaths.insert(path);
        if (!n) {
            ++m_stats.removed;
            m.entries.push_back(std::move(e));
            return true;
        }
        if (o && o->type == n->type) {
            if (n->type == NodeType::Dir && sameMeta(o->meta, n->meta)) return true;
            // A link is compared by target and time only; a difference in mode does not list it.
            if (n->type == NodeType::Link && o->linkTarget == n->linkTarget && o->meta.mtimeSec == n->meta.mtimeSec &&
                o->meta.mtimeNsec == n->meta.mtimeNsec)
                return true;
        }
        if (n->type == NodeType::Link) e.linkTarget = n->linkTarget;
        if (n->type == NodeType::File) {
            e.newSize = n->size;
            if (!m_newHash.hash(path, e.newHash, why)) return false;
            // Different sizes already prove a change, so the old file is hashed here only when the
            // sizes agree.
            if (o && o->type == NodeType::File && o->size == n->size) {
                Hash oh;
                if (!m_oldHash.hash(path, oh, why)) return false;
                if (oh == e.newHash) {
                    // Content that stays in place need not be a reference. It can still become a
                    // base through m_copySources, if another new file copies it.
                    m_refPaths.erase(path);
                    if (sameMeta(o->meta, n->meta)) {
                        ++m_stats.unchanged;
                        return true;
                    }
                    e.source = Source::Keep;
                    ++m_stats.metadataOnly;
                    m.entries.push_back(std::move(e));
                    return true;
                }
            }
            (o ? m_stats.changed : m_stats.added)++;
            // The counters overlap: a file moved from a to b counts as removed for a, and as both
            // added and copied for b.
            if (!chooseSource(e, why)) return false;
        } else if (o) {
            ++m_stats.changed;
        } else {
            ++m_stats.added;
        }
        m.entries.push_back(std::move(e));
        return true;
    }

    bool chooseSource(Entry& e, std::string& why) {
        if (e.newSize == 0) {
            e.source = Source::Empty;
            return true;
        }
        // The same content anywhere in the old tree: a moved or duplicated file.
        auto [lo, hi] = m_oldBySize.equal_range(e.newSize);
        // Equal size only makes a candidate; the hash decides. The first match wins, and hashes
        // computed for rejected candidates stay cached for later files.
        for (auto it = lo; it != hi; ++it) {
            Hash oh;
            if (!m_oldHash.hash(it->second, oh, why)) return false;
            if (oh == e.newHash) {
                e.source = Source::Copy;
                m_copyFrom[e.path] = it->second;
                m_copySources.insert(it->second);
                ++m_stats.copied;
                return true;
            }
        }
        e.source = Source::Stream;
        // Files follow each other without gaps: sizes 100 and 50 get offsets 0 and 100. Offsets
        // thus rise strictly, which the binary search in readStream relies on.
        e.streamOffset = m_streamSize;
        m_streamSize += e.newSize;
        m_stats.newBytes += e.newSize;
        m_stream.push_back(StreamFile{m_new.root + "/" + e.path, e.streamOffset, e.newSize});
        return true;
    }

public:
    // Lays out the bases (sorted by path) and points the copies at them.
    bool finish(Manifest& m, std::string& why) {
        std::map<std::string, uint32_t> index;
        // Copy sources are kept in a set of their own until now because plan may visit a source
        // after its copy and, finding it unchanged, erase it from m_refPaths.
        m_refPaths.insert(m_copySources.begin(), m_copySources.end());
        for (const std::string& p : m_refPaths) {
            Hash h;
            if (!m_oldHash.hash(p, h, why)) return false;
            // A base's index is its position in m.bases, so nothing may reorder that list once the
            // copies point into it.
            index[p] = static_cast<uint32_t>(m.bases.size());
            m.bases.push_back(Base{p, m_old.nodes.at(p).size, h});
        }
        for (Entry& e : m.entries)
            if (e.newType == NodeType::File && e.source == Source::Copy) e.base = index.at(m_copyFrom.at(e.path));
        return true;
    }
    const std::vector<StreamFile>& stream() const { return m_stream; }

private:
    // The trees and the stats are held by reference and must outlive the planner.
    const Tree& m_old;
    const Tree& m_new;
    Hasher m_oldHash, m_newHash;
    BuildStats& m_stats;
    std::multimap<uint64_t, std::string> m_oldBySize;
    std::set<std::string> m_refPaths, m_copySources;
    std::map<std::string, std::string> m_copyFrom;
    std::vector<StreamFile> m_stream;
    uint64_t m_streamSize = 0;
};

} // namespace

bool buildPatch(const std::string& oldDir, const std::string& newDir, const std::string& patchFile,
                const BuildOptions& options, BuildStats& stats, std::string& why) {
    stats = BuildStats{};
    Tree oldTree, newTree;
    if (!scanTree(oldDir, oldTree, why) || !scanTree(newDir, newTree, why)) return false;
    if (options.log)
        options.log("scanned " + std::to_string(oldTree.nodes.size()) + " old and " +
                    std::to_string(newTree.nodes.size()) + " new entries");
    // Every file is hashed at most once; most are, in either tree.
    HashProgress hashed{options.progress};
    // The total covers both trees in full: plan hashes every new file, and each old file with
    // content is hashed there or in finish.
    for (const Tree* t : {&oldTree, &newTree})
        for (const auto& [path, node] : t->nodes)
            if (node.type == NodeType::File) hashed.total += node.size;
    Manifest manifest;
    Planner planner(oldTree, newTree, stats, hashed);
    if (!planner.plan(manifest, why) || !planner.finish(manifest, why)) return false;

    RefSpace space;
    if (!space.reserve(manifest.bases)) {
        why = std::string("cannot reserve the reference space: ") + std::strerror(errno);
        return false;
    }
    for (size_t i = 0; i < manifest.bases.size(); ++i) {
        const std::string full = oldDir + "/" + manifest.bases[i].path;
        Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || !space.place(i, fd.get())) {
            why = "cannot read " + full + ": " + std::strerror(errno);
            return false;
        }
    }

    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one
    // thread.
    const unsigned threads = options.threads > 0 ? static_cast<unsigned>(options.threads)
                                                 : std::max(1u, std::thread::hardware_concurrency());
    SourcePlanOptions located{threads, referenceLayout(manifest.bases), {}};
    located.baseStarts.pop_back();  // the layout ends with the total
    if (options.progress)
        located.progress = [&, total = space.size() + stats.newBytes](uint64_t done) {
            options.progress(BuildProgress{"locating moved content", done, total});
        };
    std::vector<FramePlan> frames;
    if (!planFramesBySource(planner.stream(), space, located, frames, why)) return false;
    if (options.log)
        options.log("encoding " + std::to_string(stats.newBytes) + " new bytes in " + std::to_string(frames.size()) +
                    " frames against " + std::to_string(space.size()) + " bytes of old content");

    // The output is opened only now, so a failure while scanning, hashing or planning leaves an
    // existing patch file untouched.
    PatchWriter writer;
    if (!writer.open(patchFile, why)) return false;
    uint64_t encoded = 0;
    // encodeStream calls this on the calling thread and in stream order, so the manifest and the
    // counter need no lock, and the frames are listed in the order of the content they hold.
    auto sink = [&](const FramePlan& plan, std::string_view comp, std::string& err) {
        Frame f;
        f.compSize = static_cast<uint32_t>(comp.size());
        f.newSize = plan.newSize;
        f.refOffset = plan.refOffset;
        f.refSize = plan.refSize;
        f.compHash = Sha256::of(comp.data(), comp.size());
        if (!writer.appendData(comp.data(), comp.size(), f.dataOffset, err)) return false;
        manifest.frames.push_back(f);
        encoded += plan.newSize;
        if (options.progress) options.progress(BuildProgress{"encoding", encoded, stats.newBytes});
        return true;
    };
    // Without an explicit level, more than 1 GiB of new content uses the faster level 9; exactly 1
    // GiB still gets 19.
    const int level = options.level > 0 ? options.level : stats.newBytes > (1ull << 30) ? 9 : 19;
    if (!encodeStream(planner.stream(), frames, space, EncodeOptions{level, static_cast<int>(threads)}, sink, why))
        return false;
    // The manifest goes in last because its frame list, with offsets and hashes, is complete only
    // after the encoding.
    if (!writer.finish(manifest, why)) return false;
    stats.patchSize = kHeaderSize + writer.dataSize() + encodeManifest(manifest).size();
    return true;
}

} // namespace hovpatch
