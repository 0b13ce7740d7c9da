#pragma once
// The reference space: old files mapped one after the other into one read-only
// address range, each starting on a 4 KiB boundary, so that zstd can use any slice of
// it as one contiguous prefix without copying a byte.
#include "Format.h"

#include <cstdint>
#include <string>

namespace hovpatch {

class RefSpace {
public:
    RefSpace() = default;
    ~RefSpace();
    RefSpace(const RefSpace&) = delete;
    RefSpace& operator=(const RefSpace&) = delete;

    // Reserves the range for `bases` (laid out by referenceLayout); false with errno.
    bool reserve(const std::vector<Base>& bases);
    // Maps base `index` from `fd` into its place; the descriptor may be closed after.
    bool place(size_t index, int fd);

    const uint8_t* data() const { return static_cast<const uint8_t*>(m_data); }
    // Maps the pages of [at, at + size) in one call, reading them where they are not in
    // the page cache: a page fault per 4 KiB costs far more, in a virtual machine most.
    void prefetch(const uint8_t* at, size_t size) const;
    // Drops the pages of [at, at + size) from this process (the page cache keeps them;
    // they are read from it again if used later), so that reading a multi-GiB tree once
    // through the space does not count against the process's memory.
    void release(const uint8_t* at, size_t size) const;
    // Where base `index` starts in the space.
    uint64_t offsetOf(size_t index) const { return m_at[index]; }
    uint64_t size() const { return m_size; }

private:
    void* m_data = nullptr;
    uint64_t m_size = 0;
    std::vector<uint64_t> m_at;
    std::vector<uint64_t> m_sizes;
};

} // namespace hovpatch
