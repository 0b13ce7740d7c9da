/*
 * Feeds bytes from memory, an open file or a path into one SHA-256 implementation and gives the
 * digest as hex text. Sha256Stream adds a byte count and a sticky read failure to sysbase::Sha256,
 * and sha256File() is a loop over such a stream. Failure shows as an empty string, so callers must
 * test for that before comparing digests.
 */
#include "Sha256.h"

#include "sysbase/Fd.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace _Util {

namespace {

// OpenSSL as linked into this program: none is loaded beside it.
const sysbase::DigestLibrary* _linkedOpenSsl() {
    // The captureless lambdas put void* in place of OpenSSL's context type. The table is static
    // because callers get a pointer to it.
    static const sysbase::DigestLibrary calls{
        [] { return static_cast<void*>(EVP_MD_CTX_new()); },
        [](void* c) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c)); },
        [](void* c) { return EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(c), EVP_sha256(), nullptr); },
        [](void* c, const void* d, size_t n) { return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c), d, n); },
        [](void* c, unsigned char* out, unsigned int* len) {
            return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c), out, len);
        },
        [](void* to, const void* from) {
            return EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(to), static_cast<const EVP_MD_CTX*>(from));
        },
    };
    return &calls;
}

// Reads of up to 1 MiB, but no larger than what is to be read: a tree of small files
// then costs no megabyte per file.
size_t _bufferFor(uint64_t bytes) { return static_cast<size_t>(std::clamp<uint64_t>(bytes, 4096, 1 << 20)); }

} // namespace

Sha256Stream::Sha256Stream() : m_hash(sysbase::Sha256::Code::Best, _linkedOpenSsl()) {}
Sha256Stream::~Sha256Stream() = default;

// The digest from finish() is dropped. Clearing m_readFailed lets a stream be used again after a
// failed read.
void Sha256Stream::reset() {
    m_hash.finish();
    m_bytes = 0;
    m_readFailed = false;
}

void Sha256Stream::update(const void* data, size_t size) {
    m_hash.update(data, size);
    m_bytes += size;
}

void Sha256Stream::updateFromFile(int fd, uint64_t size) {
    const size_t capacity = _bufferFor(size);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    for (uint64_t at = 0; at < size && valid();) {
        // pread() takes its own offset and leaves the position of `fd` alone, so a caller can go
        // on writing where it was.
        const ssize_t n = ::pread(fd, buffer.get(), static_cast<size_t>(std::min<uint64_t>(capacity, size - at)),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before `size` bytes. That counts as a failure too, as the
        // digest would cover less than was asked for.
        if (n <= 0) {
            m_readFailed = true;
            break;
        }
        update(buffer.get(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
}

std::string Sha256Stream::hexDigest() const {
    if (!valid()) return {};
    const sysbase::Hash digest = m_hash.digest();
    // Checked again because making the digest can itself fail in the library.
    return valid() ? sysbase::toHex(digest) : std::string();
}

std::string sha256File(const char* path) {
    if (!path) return {};
    const sysbase::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.empty()) return {};
    Sha256Stream digest;
    struct stat st {};
    // One more byte than the file holds, so a file that did not grow is read in one call.
    const size_t capacity = _bufferFor(::fstat(fd.get(), &st) == 0 && st.st_size >= 0 ? uint64_t(st.st_size) + 1 : 1 << 20);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), capacity);
        if (n == 0) break;
        // A digest of only the part read so far would look like a real one, so nothing is
        // returned.
        if (n < 0) return {};
        digest.update(buffer.get(), static_cast<size_t>(n));
    }
    return digest.hexDigest();
}

bool parseSha256Checksum(const std::string& text, std::string& hexDigest) {
    std::string digest = text;
    // 71 is the 7 characters of "sha256:" plus 64 digits; any other length must be the bare 64.
    // `hexDigest` is written only on success.
    if (digest.size() == 71) {
        std::string prefix = digest.substr(0, 7);
        for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix != "sha256:") return false;
        digest = digest.substr(7);
    }
    if (digest.size() != 64) return false;
    for (char& c : digest) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    hexDigest = digest;
    return true;
}

} // namespace _Util
