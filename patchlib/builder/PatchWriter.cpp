/*
 * Streams compressed blocks into a temporary file behind space left for the header, counting their
 * bytes as it goes. The calls must run open, appendData as often as needed, then finish once,
 * since all of them share one descriptor and its file position. The manifest lands right after the
 * last block.
 */
#include "PatchWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hovpatch {

PatchWriter::~PatchWriter() {
    // Still true after a failed finish, rename included, so the partial file goes too.
    if (m_fd && !m_done) ::unlink(m_temp.c_str());
}

bool PatchWriter::open(const std::string& path, std::string& why) {
    m_path = path;
    m_temp = path + ".partial";
    m_fd = Fd(::open(m_temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!m_fd) {
        why = "cannot create " + m_temp + ": " + std::strerror(errno);
        return false;
    }
    if (::lseek(m_fd.get(), static_cast<off_t>(kHeaderSize), SEEK_SET) < 0) {
        why = "cannot seek in " + m_temp + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PatchWriter::appendData(const void* data, size_t size, uint64_t& offset, std::string& why) {
    // Relative to the data section, not the file: blocks of 100 and 50 bytes get offsets 0 and
    // 100, though the first lies at kHeaderSize.
    offset = m_dataSize;
    if (!writeFull(m_fd.get(), data, size)) {
        why = "cannot write " + m_temp + ": " + std::strerror(errno);
        return false;
    }
    m_dataSize += size;
    return true;
}

bool PatchWriter::finish(const Manifest& m, std::string& why) {
    std::string manifest = encodeManifest(m);
    Header h;
    h.dataSize = m_dataSize;
    h.manifestSize = manifest.size();
    h.manifestHash = Sha256::of(manifest.data(), manifest.size());
    std::string header = encodeHeader(h);
    // pwrite puts the header at 0 without using the file position; fsync comes before the rename
    // so the final name never refers to unsynced content.
    if (!writeFull(m_fd.get(), manifest.data(), manifest.size()) ||
        ::pwrite(m_fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        ::fsync(m_fd.get()) != 0) {
        why = "cannot write " + m_temp + ": " + std::strerror(errno);
        return false;
    }
    if (std::rename(m_temp.c_str(), m_path.c_str()) != 0) {
        why = "cannot rename " + m_temp + " to " + m_path + ": " + std::strerror(errno);
        return false;
    }
    m_done = true;
    return true;
}

} // namespace hovpatch
