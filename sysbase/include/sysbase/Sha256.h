#pragma once
// SHA-256, the one implementation the launcher, the apply library and the publisher hash
// with. The x86 SHA instructions where the processor has them: the apply library then
// loads no crypto library, whose loading and set-up cost an apply about 7 ms of start-up
// for one hash function. Elsewhere a crypto library's code (faster than portable code
// without those instructions) is used: the one the program links when it hands its calls
// over, else OpenSSL's loaded on first use; the portable code is the last resort.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sysbase {

using Hash = std::array<uint8_t, 32>;

// A crypto library's digest calls (OpenSSL's EVP_* shape), for processors without the
// SHA instructions.
struct DigestLibrary {
    void* (*newContext)();
    void (*freeContext)(void*);
    int (*init)(void*);  // to SHA-256
    int (*update)(void*, const void*, size_t);
    int (*final)(void*, unsigned char*, unsigned int*);
    int (*copy)(void* to, const void* from);
};

class Sha256 {
public:
    // Which code hashes. Best picks as the header says; the others are there to check one
    // against another.
    enum class Code { Best, Instructions, Library, Portable };

    // `linked`: the digest calls of a crypto library the program links, used instead of
    // loading one.
    explicit Sha256(Code code = Code::Best, const DigestLibrary* linked = nullptr);
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    Hash finish();  // also resets, ready for the next message
    // The hash of the bytes so far; the message can go on afterwards.
    Hash digest() const;
    // True once the crypto library failed a call: the hash is then not to be used.
    bool failed() const { return m_failed; }

    // `size` more bytes of each of two messages. With the SHA instructions both are
    // hashed in step, about 1.5 times the speed of one after the other: a round of one
    // runs while the other's waits on its result.
    static void updateTwo(Sha256& a, const void* dataA, Sha256& b, const void* dataB, size_t size);

    static Hash of(const void* data, size_t size);
    // Whether the SHA instructions are used by Best.
    static bool accelerated();
    // Whether `code` can run here (Library: with `linked`, or OpenSSL can be loaded).
    static bool available(Code code, const DigestLibrary* linked = nullptr);

private:
    using Compress = void (*)(uint32_t*, const uint8_t*, size_t);
    void reset();

    uint32_t m_state[8];
    uint64_t m_length;  // bytes hashed so far
    uint8_t m_block[64];
    size_t m_used;  // bytes waiting in m_block
    Compress m_compress = nullptr;  // null while a library hashes
    const DigestLibrary* m_library = nullptr;
    void* m_context = nullptr;  // the library's, when that is the code in use
    mutable bool m_failed = false;
};

std::string toHex(const Hash& hash);

} // namespace sysbase
