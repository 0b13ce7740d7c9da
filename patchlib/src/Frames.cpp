#include "Frames.h"

#include <algorithm>
#include <new>

namespace hovpatch {

std::vector<FramePlan> planFrames(uint64_t baseSize, uint64_t newSize, unsigned minFrames) {
    std::vector<FramePlan> plan;
    uint64_t count = (newSize + kFrameSize - 1) / kFrameSize;
    if (newSize >= kMinSplit) count = std::max<uint64_t>(count, minFrames);
    const uint64_t step = count ? (newSize + count - 1) / count : 0;
    for (uint64_t off = 0; off < newSize; off += step) {
        FramePlan p;
        p.newOffset = off;
        p.newSize = static_cast<uint32_t>(std::min<uint64_t>(step, newSize - off));
        if (baseSize <= kMaxReference) {
            p.refSize = baseSize;
        } else {
            // Centre the slice on where this part of the new file sits in the old one.
            long double rel = static_cast<long double>(off + p.newSize / 2) / static_cast<long double>(newSize);
            uint64_t centre = static_cast<uint64_t>(rel * static_cast<long double>(baseSize));
            uint64_t start = centre > kMaxReference / 2 ? centre - kMaxReference / 2 : 0;
            p.refOffset = std::min(start, baseSize - kMaxReference);
            p.refSize = kMaxReference;
        }
        plan.push_back(p);
    }
    return plan;
}

int windowLogFor(uint64_t refSize, uint64_t newSize) {
    uint64_t span = refSize + newSize;
    int log = 10;  // zstd's smallest window
    while (log < 31 && (1ull << log) < span) ++log;
    return log;
}

FrameDecoder::FrameDecoder() : m_ctx(ZSTD_createDCtx()) {
    if (!m_ctx) throw std::bad_alloc();
}

bool FrameDecoder::decode(const Frame& frame, const uint8_t* comp, const uint8_t* ref, uint8_t* out) {
    ZSTD_DCtx* d = m_ctx.get();
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    // Decoding into one buffer needs no window of its own; the limit only has to admit
    // the reference distance, which the frame plan keeps bounded.
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLogFor(frame.refSize, frame.newSize));
    if (ref && frame.refSize && ZSTD_isError(ZSTD_DCtx_refPrefix(d, ref, frame.refSize))) return false;
    size_t n = ZSTD_decompressDCtx(d, out, frame.newSize, comp, frame.compSize);
    return !ZSTD_isError(n) && n == frame.newSize;
}

bool FrameDecoder::begin(const Frame& frame, const uint8_t* ref, uint8_t* out) {
    ZSTD_DCtx* d = m_ctx.get();
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLogFor(frame.refSize, frame.newSize));
    // The whole frame's output stays in `out`, which then serves as the window: the
    // decoder allocates none of its own.
    ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1);
    m_out = ZSTD_outBuffer{out, frame.newSize, 0};
    return !(ref && frame.refSize && ZSTD_isError(ZSTD_DCtx_refPrefix(d, ref, frame.refSize)));
}

bool FrameDecoder::feed(const uint8_t* comp, size_t size, size_t& produced, bool& finished) {
    ZSTD_inBuffer in{comp, size, 0};
    finished = false;
    while (in.pos < in.size) {
        const size_t inBefore = in.pos, outBefore = m_out.pos;
        const size_t rc = ZSTD_decompressStream(m_ctx.get(), &m_out, &in);
        if (ZSTD_isError(rc)) return false;
        if (rc == 0) {
            finished = true;
            break;
        }
        if (in.pos == inBefore && m_out.pos == outBefore) return false;  // more output than the frame holds
    }
    produced = m_out.pos;
    // Bytes after the end of the frame are damage, as is an end before the full size.
    return !(finished && (in.pos != in.size || m_out.pos != m_out.size));
}

} // namespace hovpatch
