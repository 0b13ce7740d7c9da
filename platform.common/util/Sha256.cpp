#include "Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace _Util {

namespace {
std::string _hex(const unsigned char* digest, unsigned int length) {
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}
} // namespace

struct Sha256Stream::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx {EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : m_context(new Context) { reset(); }
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::reset() {
    m_bytes = 0;
    m_valid = m_context->ctx && EVP_DigestInit_ex(m_context->ctx.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256Stream::update(const void* data, size_t size) {
    if (m_valid) m_valid = EVP_DigestUpdate(m_context->ctx.get(), data, size) == 1;
    m_bytes += size;
}

void Sha256Stream::updateFromFile(int fd, uint64_t size) {
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t at = 0; at < size && m_valid;) {
        const ssize_t n = ::pread(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at)),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_valid = false;
            break;
        }
        update(buffer.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
}

std::string Sha256Stream::hexDigest() const {
    if (!m_valid) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_context->ctx.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        return {};
    return _hex(digest, length);
}

std::string sha256File(const char* path) {
    if (!path) return {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buffer(1 << 20);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
    return _hex(digest, length);
}

bool parseSha256Checksum(const std::string& text, std::string& hexDigest) {
    std::string digest = text;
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
