#pragma once
// How a new file is cut into zstd frames and which slice of its base each frame uses
// as reference, and the decoder for one frame. Frames bound memory on both sides: a
// frame decodes to at most kFrameSize bytes, its reference is a mapped slice of the
// base of at most kMaxReference bytes.
#include "Format.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <memory>
#include <vector>

namespace hovpatch {

inline constexpr uint32_t kFrameSize = 32u << 20;
inline constexpr uint64_t kMaxReference = 480ull << 20;
// A stream at least this long gets at least as many frames as there are threads to
// build it, so that every processor has one to encode.
inline constexpr uint64_t kMinSplit = 4u << 20;

struct FramePlan {
    uint64_t newOffset = 0;
    uint32_t newSize = 0;
    uint64_t refOffset = 0;
    uint64_t refSize = 0;
};

// Frames for a new file of `newSize` bytes against a base of `baseSize` bytes (0: none),
// all of one size: as few as kFrameSize allows, but at least `minFrames` when the
// stream reaches kMinSplit. A base that fits the reference limit is used whole; a
// larger one contributes the slice around the same relative position.
std::vector<FramePlan> planFrames(uint64_t baseSize, uint64_t newSize, unsigned minFrames = 1);

// The zstd window that covers a frame and its reference.
int windowLogFor(uint64_t refSize, uint64_t newSize);

class FrameDecoder {
public:
    FrameDecoder();
    // Decodes one frame into `out` (frame.newSize bytes); `ref` points at the frame's
    // reference slice (or is null). False when the frame is damaged.
    bool decode(const Frame& frame, const uint8_t* comp, const uint8_t* ref, uint8_t* out);

    // The same, a piece of compressed input at a time, so that the decoded front of `out`
    // can be used while the rest decodes. Once begun, each feed() takes the next
    // compressed bytes and sets `produced` (how much of `out` is final now) and
    // `finished` (the frame has ended). False when the frame is damaged.
    bool begin(const Frame& frame, const uint8_t* ref, uint8_t* out);
    bool feed(const uint8_t* comp, size_t size, size_t& produced, bool& finished);

private:
    struct Free { void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); } };
    std::unique_ptr<ZSTD_DCtx, Free> m_ctx;
    ZSTD_outBuffer m_out{};
};

} // namespace hovpatch
