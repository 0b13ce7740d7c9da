/*
 * Presents a patch split over several files as one byte stream. open() keeps a descriptor per file
 * and records where each one starts in the stream; read() uses those starts to turn a stream
 * offset into a position inside one or more files.
 */
#include "PatchStream.h"

#include "expapply.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace hovpatch {

int PatchStream::open(const std::vector<std::string>& files) {
    m_parts.clear();
    m_size = 0;
    for (const std::string& f : files) {
        Part p;
        p.fd = Fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
        if (!p.fd) return errno == ENOENT ? EXAPATCH_FILE_NOT_FOUND : EXAPATCH_OPEN_FAILED;
        struct stat st;
        if (::fstat(p.fd.get(), &st) != 0) return EXAPATCH_READ_FAILED;
        if (!S_ISREG(st.st_mode)) return EXAPATCH_OPEN_FAILED;
        // Parts follow each other without gaps in the order of `files`, which read() relies on.
        p.start = m_size;
        p.size = static_cast<uint64_t>(st.st_size);
        m_size += p.size;
        m_parts.push_back(std::move(p));
    }
    return EXAPATCH_SUCCESS;
}

bool PatchStream::read(uint64_t offset, void* buf, size_t n) const {
    // Written as a subtraction so that a huge `n` cannot wrap around, as offset + n could.
    if (offset > m_size || n > m_size - offset) return false;
    auto* out = static_cast<uint8_t*>(buf);
    for (const Part& p : m_parts) {
        if (n == 0) break;
        // Also passes over empty files. With parts of 10 and 5 bytes, read(8, 4) takes 2 bytes at
        // 8 of the first, then 2 at 0 of the second.
        if (offset >= p.start + p.size) continue;
        uint64_t within = offset - p.start;
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, p.size - within));
        if (!preadFull(p.fd.get(), out, take, within)) return false;
        out += take;
        offset += take;
        n -= take;
    }
    return n == 0;
}

} // namespace hovpatch
