// The exported C calls: handles, wide-string paths, and the apply itself.
#include "Applier.h"
#include "PatchStream.h"
#include "WideText.h"
#include "expapply.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

namespace {

struct Channel {
    size_t bufferSize = 1 << 20;
};

// Channels are looked up by number so that a stale or invented handle is refused
// instead of being dereferenced.
std::mutex g_lock;
std::map<uint64_t, std::unique_ptr<Channel>> g_channels;
// Numbers only go up from 1, so a closed channel's number is not handed out again, and 0 stays
// free to mean failure in ExaPatchApplyOpen.
uint64_t g_nextChannel = 1;

// Copies the size out while the lock is held. An apply works on that copy, so closing the channel
// or changing its buffering does not reach one already running.
bool channelBuffer(uint64_t handle, size_t& out) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_channels.find(handle);
    if (it == g_channels.end()) return false;
    out = it->second->bufferSize;
    return true;
}

} // namespace

extern "C" {

int ExaPatchApplyOpenFileArrayAsStreamW(ExaPatchStream** stream, const wchar_t* const* files, uint32_t count,
                                        uint32_t readOnly, uint32_t reserved) {
    if (!stream) return EXAPATCH_INVALID_PARAMETER;
    *stream = nullptr;
    if (!files || count == 0 || readOnly != 1 || reserved != 0) return EXAPATCH_INVALID_PARAMETER;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < count; ++i) {
        std::string utf8;
        if (!files[i] || !hovpatch::wideToUtf8(files[i], utf8) || utf8.empty()) return EXAPATCH_CHARSET_ERROR;
        paths.push_back(std::move(utf8));
    }
    try {
        auto s = std::make_unique<_ExaPatchStream>();
        // On a failed open the unique_ptr frees the object and *stream stays null. Only after
        // success does release() hand ownership to the caller, who gives it back through
        // ExaPatchApplyCloseStream.
        if (int rc = s->stream.open(paths)) return rc;
        *stream = s.release();
        return EXAPATCH_SUCCESS;
    } catch (const std::bad_alloc&) {
        return EXAPATCH_OUT_OF_MEMORY;
    }
}

uint64_t ExaPatchApplyOpen(void) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        uint64_t id = g_nextChannel++;
        g_channels.emplace(id, std::make_unique<Channel>());
        return id;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int ExaPatchApplySetBuffering(uint64_t channel, uint32_t bufferSize, uint32_t reserved) {
    if (reserved != 0) return EXAPATCH_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_channels.find(channel);
    if (it == g_channels.end()) return EXAPATCH_INVALID_HANDLE;
    // Sizes out of range are brought into it, not refused: 0 becomes 4096, 65536 stays, 32 MiB
    // becomes 16 MiB. The lower bound matters to Applier::holdsNewTree, whose read loop needs a
    // buffer that is not empty.
    it->second->bufferSize = std::clamp<size_t>(bufferSize, 4096, 16u << 20);
    return EXAPATCH_SUCCESS;
}

int ExaPatchApplyDoEntireFile(uint64_t channel, ExaPatchStream* stream, const wchar_t* dir, uint32_t reserved1,
                              uint32_t reserved2, uint32_t reserved3, uint32_t reserved4, uint32_t flags,
                              ExaPatchApplyCallback callback, void* userData) {
    hovpatch::ApplyOptions opt;
    if (!channelBuffer(channel, opt.bufferSize)) return EXAPATCH_INVALID_HANDLE;
    if (!stream) return EXAPATCH_INVALID_HANDLE;
    if (!dir || reserved1 || reserved2 || reserved3 || reserved4 || (flags & ~EXAPATCH_APPLY_REPORT_PROGRESS))
        return EXAPATCH_INVALID_PARAMETER;
    std::string path;
    if (!hovpatch::wideToUtf8(dir, path) || path.empty()) return EXAPATCH_CHARSET_ERROR;
    opt.reportProgress = (flags & EXAPATCH_APPLY_REPORT_PROGRESS) != 0;
    opt.callback = callback;
    opt.userData = userData;
    try {
        hovpatch::Applier applier(stream->stream, opt);
        int rc = applier.run(path);
        // The text belongs to the applier, which is gone once this block ends, so a callback must
        // copy what it wants to keep. This call is made whether or not progress reports were asked
        // for.
        if (rc != EXAPATCH_SUCCESS && callback)
            callback(EXAPATCH_CALLBACK_ERROR_TEXT, const_cast<char*>(applier.message().c_str()), userData);
        return rc;
    } catch (const std::bad_alloc&) {
        return EXAPATCH_OUT_OF_MEMORY;
    } catch (const std::system_error&) {
        // No thread could be started: the system is out of resources.
        return EXAPATCH_OUT_OF_MEMORY;
    }
}

int ExaPatchApplyClose(uint64_t channel) {
    std::lock_guard<std::mutex> guard(g_lock);
    // erase returns how many channels it removed, 0 or 1, so closing the same number twice gives
    // EXAPATCH_INVALID_HANDLE the second time.
    return g_channels.erase(channel) ? EXAPATCH_SUCCESS : EXAPATCH_INVALID_HANDLE;
}

int ExaPatchApplyCloseStream(ExaPatchStream* stream) {
    if (!stream) return EXAPATCH_INVALID_HANDLE;
    // A running apply reads through a reference to this object, so the stream must stay open until
    // ExaPatchApplyDoEntireFile has returned.
    delete stream;
    return EXAPATCH_SUCCESS;
}

} // extern "C"
