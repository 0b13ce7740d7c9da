#include "SourceMap.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace hovpatch {
namespace {

// Content-defined anchors: a gear hash over the bytes before each position picks about
// one position per KiB, the same ones in old and new content wherever the bytes agree,
// so a piece of content is found again whatever offset it moved to. Small files of an
// archive (a few KiB) still carry an anchor or two.
constexpr uint64_t kAnchorBits = 10;
constexpr size_t kKeyBytes = 64;   // the bytes after an anchor that name it
constexpr size_t kMinGap = 64;     // runs of one byte would anchor everywhere
constexpr size_t kMaxSame = 8;     // a key this common says nothing about where content lies
constexpr size_t kChunk = 16u << 20;
constexpr size_t kExtend = 64u << 10;  // how far a match is followed past its anchors

// A frame's reference reaches at most this far, so that it stays cheap to index.
constexpr uint64_t kMaxSpan = 128ull << 20;
// Old content this small is every frame's reference whole: the files of a small tree
// repeat one another in pieces too short to anchor.
constexpr uint64_t kWholeSpace = 32ull << 20;
// Old bytes around the anchored ones, for edits near the ends of what moved.
constexpr uint64_t kMargin = 1ull << 20;

struct Gear {
    uint64_t t[256];
    Gear() {
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (uint64_t& v : t) {
            // splitmix64
            uint64_t z = (x += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            v = z ^ (z >> 31);
        }
    }
};
const Gear kGear;

uint64_t keyAt(const uint8_t* p) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < kKeyBytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    return h;
}

// Calls f(position) for each anchor at [from, to) of buf, where a key's bytes fit before
// `end`. The hash starts up to 64 bytes before `from`, which is all it remembers, so a
// chunk's anchors are the same as in one pass over the whole.
template <class F>
void forAnchors(const uint8_t* buf, size_t from, size_t to, size_t end, F&& f) {
    size_t i = from >= 64 ? from - 64 : 0;
    uint64_t h = 0;
    size_t next = from;
    const size_t stop = std::min(to, end >= kKeyBytes ? end - kKeyBytes + 1 : 0);
    for (; i < stop; ++i) {
        h = (h << 1) + kGear.t[buf[i]];
        if ((h >> (64 - kAnchorBits)) == 0 && i + 1 >= next && i + 1 < stop) {
            f(i + 1);
            next = i + 1 + kMinGap;
        }
    }
}

struct Anchor {
    uint64_t key;
    uint64_t pos;
    bool operator<(const Anchor& o) const { return key < o.key || (key == o.key && pos < o.pos); }
};

// New content [newStart, newEnd) found at old offset newStart + delta.
struct Run {
    uint64_t newStart, newEnd;
    int64_t delta;
};

// Runs over jobs [0, count) on `threads` threads; false as soon as one fails.
template <class F>
bool parallel(size_t count, unsigned threads, F&& job) {
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (size_t j; ok && (j = next++) < count;)
            if (!job(j)) ok = false;
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < std::min<size_t>(threads, count); ++i) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    return ok;
}

class Planner {
public:
    Planner(const std::vector<StreamFile>& files, const RefSpace& space, const SourcePlanOptions& o)
        : m_files(files), m_space(space), m_opt(o),
          m_streamSize(files.empty() ? 0 : files.back().offset + files.back().size) {}

    bool indexOld() {
        const size_t chunks = (m_space.size() + kChunk - 1) / kChunk;
        std::vector<std::vector<Anchor>> parts(chunks);
        parallel(chunks, m_opt.threads, [&](size_t c) {
            const uint64_t from = c * kChunk, to = std::min<uint64_t>(m_space.size(), from + kChunk);
            const uint8_t* base = m_space.data();
            const uint64_t lead = std::min<uint64_t>(from, 64);
            const uint64_t end = std::min<uint64_t>(m_space.size(), to + kKeyBytes);
            m_space.prefetch(base + from - lead, end - from + lead);
            forAnchors(base + from - lead, lead, to - from + lead, end - from + lead,
                       [&](size_t at) { parts[c].push_back(Anchor{keyAt(base + from - lead + at), from - lead + at}); });
            m_space.release(base + from - lead, end - from + lead);
            addProgress(to - from);
            return true;
        });
        size_t total = 0;
        for (auto& p : parts) total += p.size();
        m_old.reserve(total);
        for (auto& p : parts) {
            m_old.insert(m_old.end(), p.begin(), p.end());
            std::vector<Anchor>().swap(p);
        }
        std::sort(m_old.begin(), m_old.end());
        return true;
    }

    bool findRuns(std::string& why) {
        const size_t chunks = (m_streamSize + kChunk - 1) / kChunk;
        std::vector<std::vector<Run>> parts(chunks);
        std::mutex errLock;
        bool ok = parallel(chunks, m_opt.threads, [&](size_t c) {
            std::string err;
            if (scanNew(c, parts[c], err)) return true;
            std::lock_guard<std::mutex> g(errLock);
            why = err;
            return false;
        });
        if (!ok) return false;
        for (auto& p : parts)
            for (const Run& r : p) {
                // A run that goes on in the next chunk is one run.
                if (!m_runs.empty() && m_runs.back().delta == r.delta && m_runs.back().newEnd >= r.newStart)
                    m_runs.back().newEnd = std::max(m_runs.back().newEnd, r.newEnd);
                else
                    m_runs.push_back(r);
            }
        return true;
    }

    void cut(std::vector<FramePlan>& plan, unsigned threads) const {
        uint64_t frameCap = kFrameSize;
        // One file alone is cut so that every thread has a frame to encode.
        if (m_files.size() == 1 && m_streamSize >= kMinSplit)
            frameCap = std::min<uint64_t>(frameCap, (m_streamSize + threads - 1) / std::max(1u, threads));
        // Frames cut by size alone are of one size, so that the threads finish together.
        const uint64_t count = std::max<uint64_t>(1, (m_streamSize + frameCap - 1) / frameCap);
        frameCap = (m_streamSize + count - 1) / count;

        const bool whole = m_space.size() <= kWholeSpace;
        const uint64_t none = std::numeric_limits<uint64_t>::max();
        uint64_t pos = 0, lo = none, hi = 0;
        std::vector<std::pair<uint64_t, uint64_t>> found;  // old ranges the frame's content came from
        auto close = [&](uint64_t end) {
            FramePlan p;
            p.newOffset = pos;
            p.newSize = static_cast<uint32_t>(end - pos);
            if (whole) {
                p.refSize = m_space.size();
            } else if (!found.empty()) {
                const auto [from, to] = referenceFor(found);
                p.refOffset = from;
                p.refSize = to - from;
            }
            plan.push_back(p);
            pos = end;
            lo = none;
            hi = 0;
            found.clear();
        };
        for (const Run& r : m_runs) {
            uint64_t s = std::max(r.newStart, pos);
            while (s < r.newEnd) {
                if (s >= pos + frameCap) {
                    close(pos + frameCap);
                    continue;
                }
                const uint64_t take = std::min(r.newEnd, pos + frameCap);
                const uint64_t oldFrom = static_cast<uint64_t>(static_cast<int64_t>(s) + r.delta);
                const uint64_t oldTo = static_cast<uint64_t>(static_cast<int64_t>(take) + r.delta);
                const uint64_t nlo = std::min(lo, oldFrom), nhi = std::max(hi, oldTo);
                if (!whole && lo < hi && nhi - nlo > kMaxSpan - 2 * kMargin && s > pos) {
                    // The content now comes from too far off: a new frame starts with it.
                    close(s);
                    continue;
                }
                lo = nlo;
                hi = nhi;
                found.emplace_back(oldFrom, oldTo);
                if (take == pos + frameCap) close(take);
                s = take;
            }
        }
        while (m_streamSize - pos > frameCap) close(pos + frameCap);
        if (pos < m_streamSize) close(m_streamSize);
    }

private:
    // The reference for content found at `found`: it ends where the old file that holds
    // most of it ends (or at the last piece found in that file), so that the frame's main
    // source lies nearest the new bytes, where matches cost fewest bits; pieces found in
    // later files are left out, those in earlier ones kept as far back as a slice reaches.
    std::pair<uint64_t, uint64_t> referenceFor(std::vector<std::pair<uint64_t, uint64_t>>& found) const {
        const std::vector<uint64_t>& starts = m_opt.baseStarts;
        auto baseOf = [&](uint64_t at) {
            return starts.empty() ? 0 : static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
        };
        std::vector<uint64_t> bytes(std::max<size_t>(1, starts.size()));
        for (const auto& [a, b] : found) bytes[baseOf(a)] += b - a;
        const size_t main = static_cast<size_t>(std::max_element(bytes.begin(), bytes.end()) - bytes.begin());
        uint64_t to = 0;
        for (const auto& [a, b] : found)
            if (baseOf(a) <= main) to = std::max(to, b);
        const uint64_t limit = main + 1 < starts.size() ? starts[main + 1] : m_space.size();
        to = std::min(limit, to + kMargin);
        uint64_t from = to;
        for (const auto& [a, b] : found)
            if (a < from && to - a <= kMaxSpan) from = a;
        from = from > kMargin && to - (from - kMargin) <= kMaxSpan ? from - kMargin : from;
        return {from, to};
    }

    // The sum is taken under the lock so reports never go backwards: a thread that
    // added first could otherwise report after one that added later.
    void addProgress(uint64_t n) {
        if (!m_opt.progress) {
            m_read += n;
            return;
        }
        std::lock_guard<std::mutex> g(m_progressLock);
        m_opt.progress(m_read += n);
    }

    // Length of the equal bytes of a and b going forward (step 1) or back (step -1).
    static size_t agree(const uint8_t* a, const uint8_t* b, size_t most, int step) {
        size_t n = 0;
        if (step > 0) {
            while (n < most && a[n] == b[n]) ++n;
        } else {
            while (n < most && a[-1 - static_cast<ptrdiff_t>(n)] == b[-1 - static_cast<ptrdiff_t>(n)]) ++n;
        }
        return n;
    }

    bool scanNew(size_t c, std::vector<Run>& runs, std::string& why) {
        const uint64_t from = c * kChunk, to = std::min<uint64_t>(m_streamSize, from + kChunk);
        // Room around the chunk to follow matches past its ends.
        const uint64_t bufFrom = from > kExtend ? from - kExtend : 0;
        const uint64_t bufTo = std::min<uint64_t>(m_streamSize, to + kExtend);
        std::string buf(bufTo - bufFrom, '\0');
        if (!readStream(m_files, bufFrom, buf, why)) return false;
        const uint8_t* nb = reinterpret_cast<const uint8_t*>(buf.data());
        const uint8_t* old = m_space.data();
        const uint64_t oldSize = m_space.size();

        bool have = false;
        int64_t delta = 0;
        uint64_t lastAt = 0;  // the last anchor of the current run (stream offset)
        Run cur{};
        auto finish = [&] {
            if (!have) return;
            // Follow the run forward past its last anchor while the bytes still agree.
            const uint64_t o = static_cast<uint64_t>(static_cast<int64_t>(lastAt) + delta);
            const size_t most = static_cast<size_t>(std::min<uint64_t>(bufTo - lastAt, oldSize - o));
            cur.newEnd = lastAt + agree(nb + (lastAt - bufFrom), old + o, std::min(most, kExtend), 1);
            runs.push_back(cur);
            have = false;
        };
        forAnchors(nb, from - bufFrom, to - bufFrom, bufTo - bufFrom, [&](size_t at) {
            const uint64_t n = bufFrom + at;
            const Anchor probe{keyAt(nb + at), 0};
            auto lo = std::lower_bound(m_old.begin(), m_old.end(), probe);
            auto hi = lo;
            while (hi != m_old.end() && hi->key == probe.key) ++hi;
            if (lo == hi || static_cast<size_t>(hi - lo) > kMaxSame) return;
            // Content found in several places is taken from the one nearest where the last
            // run was, so that a frame's sources stay together: the copy of a shared lump in
            // the same old file rather than in another.
            auto pick = lo;
            if (have || lastAt) {
                const int64_t expect = static_cast<int64_t>(n) + delta;
                auto dist = [&](const Anchor& a) {
                    const int64_t d = static_cast<int64_t>(a.pos) - expect;
                    return d < 0 ? -d : d;
                };
                for (auto it = lo; it != hi; ++it)
                    if (dist(*it) < dist(*pick)) pick = it;
            }
            const int64_t d = static_cast<int64_t>(pick->pos) - static_cast<int64_t>(n);
            if (std::memcmp(nb + at, old + pick->pos, kKeyBytes) != 0) return;
            if (have && d == delta) {
                lastAt = n;
                return;
            }
            finish();
            // Follow the new run back before its first anchor while the bytes agree.
            const size_t most = static_cast<size_t>(std::min<uint64_t>(n - bufFrom, pick->pos));
            const size_t back = agree(nb + at, old + pick->pos, std::min(most, kExtend), -1);
            cur = Run{n - back, n + kKeyBytes, d};
            delta = d;
            lastAt = n;
            have = true;
        });
        finish();
        // Keep runs long enough to tell where content came from.
        runs.erase(std::remove_if(runs.begin(), runs.end(), [](const Run& r) { return r.newEnd - r.newStart < 256; }),
                   runs.end());
        // The old bytes compared were read through the mapping, a page here and there.
        m_space.release(old, oldSize);
        addProgress(to - from);
        return true;
    }

    const std::vector<StreamFile>& m_files;
    const RefSpace& m_space;
    const SourcePlanOptions& m_opt;
    const uint64_t m_streamSize;
    std::vector<Anchor> m_old;
    std::vector<Run> m_runs;
    std::atomic<uint64_t> m_read{0};
    std::mutex m_progressLock;
};

} // namespace

bool planFramesBySource(const std::vector<StreamFile>& files, const RefSpace& space,
                        const SourcePlanOptions& options, std::vector<FramePlan>& plan, std::string& why) {
    plan.clear();
    const unsigned threads = std::max(1u, options.threads);
    Planner p(files, space, options);
    // Old content used whole needs no locating.
    const bool locate = space.size() > kWholeSpace;
    if (locate && !p.indexOld()) return false;
    if (locate && !p.findRuns(why)) return false;
    p.cut(plan, threads);
    return true;
}

} // namespace hovpatch
