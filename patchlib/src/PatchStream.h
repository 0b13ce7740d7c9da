#pragma once
// A patch read from one or more files that follow each other as one byte stream.
#include "FsUtil.h"

#include <string>
#include <vector>

namespace hovpatch {

class PatchStream {
public:
    // 0, or EXAPATCH_FILE_NOT_FOUND / EXAPATCH_OPEN_FAILED / EXAPATCH_READ_FAILED.
    int open(const std::vector<std::string>& files);
    uint64_t size() const { return m_size; }
    // Reads `n` bytes at `offset` of the whole stream; false past the end or on error.
    bool read(uint64_t offset, void* buf, size_t n) const;

private:
    struct Part {
        Fd fd;
        uint64_t start = 0;
        uint64_t size = 0;
    };
    std::vector<Part> m_parts;
    uint64_t m_size = 0;
};

} // namespace hovpatch

// The handle type the C interface hands out.
struct _ExaPatchStream {
    hovpatch::PatchStream stream;
};
