#pragma once
// Writes a patch file: data first, then the manifest, then the header in front. The
// file appears under its name only when complete (written beside it, then renamed).
#include "Format.h"
#include "FsUtil.h"

#include <string>

namespace hovpatch {

class PatchWriter {
public:
    ~PatchWriter();
    bool open(const std::string& path, std::string& why);
    // Appends compressed bytes to the data section; `offset` is where they start in it.
    bool appendData(const void* data, size_t size, uint64_t& offset, std::string& why);
    bool finish(const Manifest& m, std::string& why);
    uint64_t dataSize() const { return m_dataSize; }

private:
    std::string m_path, m_temp;
    Fd m_fd;
    uint64_t m_dataSize = 0;
    bool m_done = false;
};

} // namespace hovpatch
