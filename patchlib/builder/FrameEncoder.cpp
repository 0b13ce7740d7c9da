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

struct Task {
    size_t job;
    FramePlan plan;
};

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

bool mapFile(const std::string& path, uint64_t size, Mapping& map, std::string& why) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !map.map(fd.get(), size)) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool compressFrame(ZSTD_CCtx* c, const EncodeJob& job, const FramePlan& p, int level, std::string& out,
                   std::string& why) {
    Mapping newMap, baseMap;
    if (!mapFile(job.newPath, job.newSize, newMap, why)) return false;
    if (p.refSize && !mapFile(job.basePath, job.baseSize, baseMap, why)) return false;
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    const uint64_t span = p.refSize + p.newSize;
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    if (p.refSize) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLogFor(p.refSize, p.newSize));
        // Long-distance matching finds the old file's runs far back in a big reference.
        if (span > (8u << 20)) ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_refPrefix(c, baseMap.data() + p.refOffset, p.refSize);
    }
    out.resize(ZSTD_compressBound(p.newSize));
    size_t n = ZSTD_compress2(c, out.data(), out.size(), newMap.data() + p.newOffset, p.newSize);
    if (ZSTD_isError(n)) {
        why = std::string("compression failed for ") + job.newPath + ": " + ZSTD_getErrorName(n);
        return false;
    }
    out.resize(n);
    return true;
}

} // namespace

bool encodeAll(const std::vector<EncodeJob>& jobs, const EncodeOptions& options, const FrameSink& sink,
               const std::function<void(const std::string&)>& log, std::string& why) {
    std::vector<Task> tasks;
    for (size_t j = 0; j < jobs.size(); ++j)
        for (const FramePlan& p : planFrames(jobs[j].basePath.empty() ? 0 : jobs[j].baseSize, jobs[j].newSize))
            tasks.push_back(Task{j, p});

    unsigned threads = options.threads > 0 ? static_cast<unsigned>(options.threads)
                                           : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<size_t>(1, tasks.size())));
    const size_t ahead = 2 * threads;  // frames done but not yet written, at most

    std::mutex lock;
    std::condition_variable cv;
    std::map<size_t, std::string> done;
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
            std::string out, err;
            bool ok = ctx && compressFrame(ctx.get(), jobs[tasks[t].job], tasks[t].plan, options.level, out, err);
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

    size_t lastJobLogged = SIZE_MAX;
    while (true) {
        std::string comp;
        {
            std::unique_lock<std::mutex> g(lock);
            cv.wait(g, [&] { return failed || written >= tasks.size() || done.count(written); });
            if (failed || written >= tasks.size()) break;
            comp = std::move(done[written]);
            done.erase(written);
        }
        const Task& task = tasks[written];
        std::string err;
        bool ok = sink(task.job, task.plan, comp, err);
        if (log && task.job != lastJobLogged && jobs[task.job].newSize >= (8u << 20)) {
            lastJobLogged = task.job;
            log("encoding " + jobs[task.job].newPath);
        }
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
