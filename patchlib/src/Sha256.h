#pragma once
// SHA-256 through OpenSSL (hardware-accelerated where the CPU has it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace hovpatch {

using Hash = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t size);
    Hash finish();  // also resets, ready for the next message

    static Hash of(const void* data, size_t size);

private:
    struct Free { void operator()(evp_md_ctx_st* ctx) const; };
    std::unique_ptr<evp_md_ctx_st, Free> m_ctx;
};

std::string toHex(const Hash& hash);

} // namespace hovpatch
