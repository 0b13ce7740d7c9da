/*
 * Builds one contiguous address range out of many old files. reserve() claims the whole range
 * without access rights, then place() maps each file over its own slot, so reserve() has to
 * succeed first. prefetch() and release() only advise the kernel about pages inside that range,
 * and the destructor unmaps it in one call.
 */
#include "RefSpace.h"

#include <sys/mman.h>

#include <cerrno>

namespace hovpatch {

RefSpace::~RefSpace() {
    if (m_data) ::munmap(m_data, m_size);
}

bool RefSpace::reserve(const std::vector<Base>& bases) {
    m_at = referenceLayout(bases);
    m_sizes.clear();
    for (const Base& b : bases) m_sizes.push_back(b.size);
    // The last entry of the layout is taken as the total size.
    m_size = m_at.back();
    if (m_size == 0) return true;
    // PROT_NONE with MAP_NORESERVE takes addresses but no memory; touching a slot before place()
    // fills it faults.
    void* p = ::mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        m_size = 0;
        return false;
    }
    m_data = p;
    return true;
}

void RefSpace::prefetch(const uint8_t* at, size_t size) const {
    const auto page = static_cast<uintptr_t>(kRefAlign);
    // Rounded down because madvise wants a page-aligned start.
    const uintptr_t from = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(at) + size;
    // Older kernels lack it; the pages are then mapped one fault at a time, as usual.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
}

void RefSpace::release(const uint8_t* at, size_t size) const {
    const auto page = static_cast<uintptr_t>(kRefAlign);
    // Rounded inward, unlike prefetch(), so that a page shared with neighbouring bytes stays. With
    // 4096-byte pages, 8192 bytes from offset 100 drop only the page at 4096.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + size) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

bool RefSpace::place(size_t index, int fd) {
    if (index >= m_sizes.size()) {
        errno = EINVAL;
        return false;
    }
    // mmap refuses a length of zero, and an empty file has no bytes to show.
    if (m_sizes[index] == 0) return true;
    void* want = static_cast<uint8_t*>(m_data) + m_at[index];
    // MAP_FIXED replaces the reserved pages at exactly this address.
    void* p = ::mmap(want, m_sizes[index], PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, m_sizes[index], MADV_WILLNEED);
    return true;
}

} // namespace hovpatch
