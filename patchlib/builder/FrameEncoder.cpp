#include "FrameEncoder.h"

#include "FsUtil.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace hovpatch {
namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

} // namespace

bool readStream(const std::vector<StreamFile>& files, uint64_t offset, std::string& out, std::string& why) {
    auto it = std::upper_bound(files.begin(), files.end(), offset,
                               [](uint64_t off, const StreamFile& f) { return off < f.offset; });
    size_t done = 0;
    for (--it; done < out.size(); ++it) {
        uint64_t within = offset + done - it->offset;
        size_t n = static_cast<size_t>(std::min<uint64_t>(it->size - within, out.size() - done));
        Fd fd(::open(it->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || !preadFull(fd.get(), out.data() + done, n, within)) {
            why = "cannot read " + it->path + ": " + std::strerror(errno);
            return false;
        }
        done += n;
    }
    return true;
}

namespace {

// The match finder's tables (a binary tree and hash heads, 4 bytes an entry). zstd's
// level-19 sizes (up to 80 MiB per context) suit windows far larger than a small
// reference, and every thread encoding a frame holds a set of its own: bounded by what
// the frame can reach, and all the sets in use at once by four times that reach (a bound one
// thread alone never meets), so that more threads do not mean more memory. Matches far
// back come from long-distance matching either way; the tree gives way first, as the
// hash heads still find old content anywhere in the window.
void boundTables(ZSTD_CCtx* c, const FramePlan& p, int level, unsigned concurrent) {
    const ZSTD_compressionParameters def = ZSTD_getCParams(level, p.newSize, p.refSize);
    int reach = 10;
    while (reach < 30 && (1ull << reach) < p.refSize + p.newSize) ++reach;
    int chainLog = std::min<int>(static_cast<int>(def.chainLog), reach - 2);
    int hashLog = std::min<int>(static_cast<int>(def.hashLog), chainLog - 1);
    const uint64_t budget = (4ull << reach) / std::max(1u, concurrent);
    while (chainLog > ZSTD_CHAINLOG_MIN && 4 * ((1ull << chainLog) + (1ull << hashLog)) > budget) {
        if (chainLog >= hashLog)
            --chainLog;
        else
            --hashLog;
    }
    ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, std::max(chainLog, ZSTD_CHAINLOG_MIN));
    ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, std::max(hashLog, ZSTD_HASHLOG_MIN));
}

// A compressed frame in a buffer of the frame's bound, of which only `size` bytes (the
// pages they fill) are touched.
struct Compressed {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

bool compressFrame(ZSTD_CCtx* c, const std::vector<StreamFile>& files, const RefSpace& space, const FramePlan& p,
                   int level, unsigned concurrent, Compressed& out, std::string& why) {
    std::string in(p.newSize, '\0');
    if (!readStream(files, p.newOffset, in, why)) return false;
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    if (p.refSize) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLogFor(p.refSize, p.newSize));
        boundTables(c, p, level, concurrent);
        // Long-distance matching finds the old files' runs far back in a big reference.
        if (p.refSize + p.newSize > (8u << 20)) ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_refPrefix(c, space.data() + p.refOffset, p.refSize);
    }
    const size_t bound = ZSTD_compressBound(p.newSize);
    out.data.reset(new char[bound]);
    const size_t n = ZSTD_compress2(c, out.data.get(), bound, in.data(), in.size());
    if (ZSTD_isError(n)) {
        why = std::string("compression failed: ") + ZSTD_getErrorName(n);
        return false;
    }
    out.size = n;
    if (p.refSize) space.release(space.data() + p.refOffset, p.refSize);
    return true;
}

} // namespace

bool encodeStream(const std::vector<StreamFile>& files, const std::vector<FramePlan>& tasks, const RefSpace& space,
                  const EncodeOptions& options, const FrameSink& sink, std::string& why) {
    unsigned threads = options.threads > 0 ? static_cast<unsigned>(options.threads)
                                           : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<size_t>(1, tasks.size())));
    const size_t ahead = 2 * threads;  // frames done but not yet written, at most

    std::mutex lock;
    std::condition_variable cv;
    std::map<size_t, Compressed> done;
    size_t next = 0, written = 0;
    bool failed = false;
    std::string error;

    auto worker = [&] {
        std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
        for (;;) {
            size_t t;
            {
                std::unique_lock<std::mutex> g(lock);
                cv.wait(g, [&] { return failed || next >= tasks.size() || next < written + ahead; });
                if (failed || next >= tasks.size()) return;
                t = next++;
            }
            Compressed out;
            std::string err;
            bool ok = ctx && compressFrame(ctx.get(), files, space, tasks[t], options.level, threads, out, err);
            std::lock_guard<std::mutex> g(lock);
            if (!ok) {
                failed = true;
                error = ctx ? err : "out of memory";
            } else {
                done.emplace(t, std::move(out));
            }
            cv.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);

    for (;;) {
        Compressed comp;
        {
            std::unique_lock<std::mutex> g(lock);
            cv.wait(g, [&] { return failed || written >= tasks.size() || done.count(written); });
            if (failed || written >= tasks.size()) break;
            comp = std::move(done[written]);
            done.erase(written);
        }
        std::string err;
        bool ok = sink(tasks[written], std::string_view(comp.data.get(), comp.size), err);
        std::lock_guard<std::mutex> g(lock);
        if (!ok) {
            failed = true;
            error = err;
        }
        ++written;
        cv.notify_all();
    }
    for (auto& t : pool) t.join();
    if (failed) why = error;
    return !failed;
}

} // namespace hovpatch
