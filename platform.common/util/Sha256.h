#pragma once
// SHA-256 of files, streamed: the launcher's side of the one implementation
// (sysbase/Sha256.h), on the OpenSSL the launcher links where the processor has no SHA
// instructions.
#include "sysbase/Sha256.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace _Util {

// SHA-256 of bytes fed as they come (a download as it arrives), so that a file is never
// read again just to hash it.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void reset();
    void update(const void* data, size_t size);
    // Feeds the first `size` bytes of the open file `fd` (the part a resumed download keeps).
    void updateFromFile(int fd, uint64_t size);
    // Bytes fed since the last reset.
    uint64_t bytes() const { return m_bytes; }
    // False once anything failed (a read, the library): the digest is then not to be used.
    bool valid() const { return !m_readFailed && !m_hash.failed(); }
    // Lower-case hex digest of the bytes so far; the stream can go on afterwards. Empty when
    // not valid.
    std::string hexDigest() const;

private:
    sysbase::Sha256 m_hash;
    uint64_t m_bytes = 0;
    bool m_readFailed = false;
};

// Lower-case hex digest of the file's content; empty when it cannot be read.
std::string sha256File(const char* path);

// True for 64 hex digits, optionally after "sha256:" (any letter case).
bool parseSha256Checksum(const std::string& text, std::string& hexDigest);

} // namespace _Util
