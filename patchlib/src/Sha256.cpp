/*
 * Computes SHA-256 through OpenSSL's EVP interface, with one context reused from message to
 * message, and prints hashes as lowercase hex.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace hovpatch {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    // A failed digest set-up is reported as bad_alloc too, like a failed allocation.
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256::update(const void* data, size_t size) {
    if (size) EVP_DigestUpdate(m_ctx.get(), data, size);
}

Hash Sha256::finish() {
    Hash out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_ctx.get(), out.data(), &len);
    // Starts the next message, so update() may follow finish() directly.
    EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr);
    return out;
}

Hash Sha256::of(const void* data, size_t size) {
    Sha256 h;
    h.update(data, size);
    return h.finish();
}

std::string toHex(const Hash& hash) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : hash) {
        // High half first: 0xA7 gives "a7", and a whole hash 64 characters.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

} // namespace hovpatch
