#pragma once
// SHA-256 with the x86 SHA instructions where the processor has them: the apply library
// then loads no crypto library, whose loading and set-up cost an apply about 7 ms of
// start-up for one hash function. Elsewhere OpenSSL's code (faster than portable code
// without those instructions) is loaded on first use, and the portable code is the last
// resort.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hovpatch {

using Hash = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    Hash finish();  // also resets, ready for the next message
    // `size` more bytes of each of two messages. With the SHA instructions both are
    // hashed in step, about 1.5 times the speed of one after the other: a round of one
    // runs while the other's waits on its result.
    static void updateTwo(Sha256& a, const void* dataA, Sha256& b, const void* dataB, size_t size);

    static Hash of(const void* data, size_t size);
    // Whether the SHA instructions are used.
    static bool accelerated();
    // The same with the portable code, whatever the processor: to check the other.
    static Hash portable(const void* data, size_t size);

private:
    void reset();

    uint32_t m_state[8];
    uint64_t m_length;  // bytes hashed so far
    uint8_t m_block[64];
    size_t m_used;  // bytes waiting in m_block
    bool m_portable = false;
    void* m_evp = nullptr;  // OpenSSL's context, when that is the code in use
};

std::string toHex(const Hash& hash);

} // namespace hovpatch
