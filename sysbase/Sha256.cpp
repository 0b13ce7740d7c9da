/*
 * Computes SHA-256 over data fed in pieces, by one of three routes: the processor's SHA
 * instructions, OpenSSL's libcrypto or plain C++. The constructor settles the route: with a
 * library context, update(), digest() and finish() pass through to it; otherwise m_compress works
 * on m_state, with m_block holding the m_used bytes that do not yet fill a block. digest() pads a
 * copy, so feeding can go on, while finish() starts over. The processor check and the library
 * lookup run once per process and their results are shared.
 */
#include "sysbase/Sha256.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(SYSBASE_NO_SHA_NI)
#include <cpuid.h>
#include <immintrin.h>
#define SYSBASE_SHA_NI 1
#endif

namespace sysbase {
namespace {

// The alignment is required: compressShaNiLanes() reads four constants at a time with
// _mm_load_si128, which faults on an address that is not a multiple of 16.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1 to 31; a shift by 32 would be undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Takes whole 64-byte blocks only; buffering and padding are the callers' work. Zero blocks leave
// the state as it is.
void compressPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (; blocks; --blocks, data += 64) {
        uint32_t w[64];
        // Message words are big-endian whatever the machine: bytes 61 62 63 80 become 0x61626380.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 | uint32_t(data[4 * i + 2]) << 8 |
                   uint32_t(data[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, not stored over it; this
        // chains the blocks together.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef SYSBASE_SHA_NI
// The state is kept as the instructions want it: ABEF and CDGH. Each step does four
// rounds and, while the schedule lasts, makes the next four message words. With two
// messages their instructions interleave: a round of one runs while the other's waits on
// its result.
template <int N>
__attribute__((target("sha,sse4.1"))) void compressShaNiLanes(uint32_t* const state[N], const uint8_t* const from[N],
                                                              size_t blocks) {
    // Reverses the bytes within each 32-bit word, the vector form of the big-endian read in
    // compressPortable(): the lowest mask byte is 3, so result byte 0 comes from source byte 3.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i s0[N], s1[N];
    const uint8_t* data[N];
    for (int m = 0; m < N; ++m) {
        // Vector names list words from the highest lane down. A plain load of state[0..3] is DCBA;
        // 0xB1 swaps neighbours to give CDAB, and 0x1B reverses the other half to EFGH.
        const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[m][0])), 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[m][4])), 0x1B);
        s0[m] = _mm_alignr_epi8(cdab, efgh, 8);   // ABEF
        s1[m] = _mm_blend_epi16(efgh, cdab, 0xF0);  // CDGH
        data[m] = from[m];
    }
    for (; blocks; --blocks) {
        __m128i abefBefore[N], cdghBefore[N], w[N][4];
        for (int m = 0; m < N; ++m) {
            // Kept for the addition after the 64 rounds, as s0 and s1 are overwritten on the way.
            abefBefore[m] = s0[m];
            cdghBefore[m] = s1[m];
            for (int i = 0; i < 4; ++i)
                w[m][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[m] + 16 * i)), byteSwap);
            data[m] += 64;
        }
#pragma GCC unroll 16
        // Sixteen steps of four rounds make 64. w[m] is a ring of four vectors: at step i, slot i
        // & 3 holds words 4i to 4i+3, so step 5 reads words 20 to 23 from slot 1.
        for (int i = 0; i < 16; ++i) {
            const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i]));
            __m128i msg[N];
            for (int m = 0; m < N; ++m) {
                msg[m] = _mm_add_epi32(w[m][i & 3], k);
                // Does two rounds with the two low words of msg and returns the new ABEF. The old
                // ABEF, still in s0, is by definition the new CDGH, so the two variables have
                // swapped roles until the next call swaps them back.
                s1[m] = _mm_sha256rnds2_epu32(s1[m], s0[m], msg[m]);
            }
            // 0x0E brings the two high words of msg down for the other two rounds.
            for (int m = 0; m < N; ++m) s0[m] = _mm_sha256rnds2_epu32(s0[m], s1[m], _mm_shuffle_epi32(msg[m], 0x0E));
            // Step i makes words 4i+16 to 4i+19, so step 11 makes the last ones, 60 to 63, and
            // steps 12 to 15 only use them up.
            if (i < 12) {
                // W[t] = W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]), four words at a time.
                for (int m = 0; m < N; ++m) {
                    // Gives W[t-16] + s0(W[t-15]); the second operand is there because the last
                    // lane needs the first word of the next vector.
                    __m128i next = _mm_sha256msg1_epu32(w[m][i & 3], w[m][(i + 1) & 3]);
                    // Picks W[t-7] across two vectors: at step 0, t is 16 to 19 and the shift by
                    // one word out of words 8 to 15 yields 9 to 12.
                    next = _mm_add_epi32(next, _mm_alignr_epi8(w[m][(i + 3) & 3], w[m][(i + 2) & 3], 4));
                    // Adds s1(W[t-2]). The two upper words depend on the two lower ones made here,
                    // which the instruction handles itself. The result replaces the oldest slot,
                    // whose words are no longer needed.
                    w[m][i & 3] = _mm_sha256msg2_epu32(next, w[m][(i + 3) & 3]);
                }
            }
        }
        for (int m = 0; m < N; ++m) {
            s0[m] = _mm_add_epi32(s0[m], abefBefore[m]);
            s1[m] = _mm_add_epi32(s1[m], cdghBefore[m]);
        }
    }
    for (int m = 0; m < N; ++m) {
        // Undoes the shuffles made at the start, so the state in memory keeps the order a to h
        // that the portable code and digest() use.
        const __m128i feba = _mm_shuffle_epi32(s0[m], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(s1[m], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[m][0]), _mm_blend_epi16(feba, dchg, 0xF0));  // DCBA
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[m][4]), _mm_alignr_epi8(dchg, feba, 8));     // HGFE
    }
}

void compressShaNi(uint32_t state[8], const uint8_t* data, size_t blocks) {
    uint32_t* const states[1] = {state};
    const uint8_t* const from[1] = {data};
    compressShaNiLanes<1>(states, from, blocks);
}

// Both inputs must hold `blocks` whole blocks; there is a single count for the pair.
void compressShaNiTwo(uint32_t stateA[8], const uint8_t* a, uint32_t stateB[8], const uint8_t* b, size_t blocks) {
    uint32_t* const states[2] = {stateA, stateB};
    const uint8_t* const from[2] = {a, b};
    compressShaNiLanes<2>(states, from, blocks);
}

bool cpuHasShaNi() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Taken out before the next query overwrites c. SSSE3 is needed for the byte shuffle and
    // alignr, SSE4.1 for the blend.
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using CompressTwo = void (*)(uint32_t*, const uint8_t*, uint32_t*, const uint8_t*, size_t);

// OpenSSL's calls, looked up at run time so that nothing loads the library where it is
// not used. Never closed: contexts may live as long as the process.
const DigestLibrary* loadedLibrary() {
    // The static runs the lookup once, even with several threads arriving together. A failure is
    // remembered too: null stays the answer for the rest of the process.
    static const DigestLibrary* const loaded = []() -> const DigestLibrary* {
        void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        // Static so that the lambdas in the table below can use them without capturing; only a
        // lambda without captures converts to a plain function pointer.
        static void* (*newCtx)();
        static void (*freeCtx)(void*);
        static const void* (*sha256)();
        static int (*init)(void*, const void*, void*);
        static int (*update)(void*, const void*, size_t);
        static int (*final)(void*, unsigned char*, unsigned int*);
        static int (*copy)(void*, const void*);
        auto sym = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        // All seven or nothing: one missing symbol rejects the library, so users of the table need
        // not test single entries.
        if (!(sym(newCtx, "EVP_MD_CTX_new") && sym(freeCtx, "EVP_MD_CTX_free") && sym(sha256, "EVP_sha256") &&
              sym(init, "EVP_DigestInit_ex") && sym(update, "EVP_DigestUpdate") && sym(final, "EVP_DigestFinal_ex") &&
              sym(copy, "EVP_MD_CTX_copy_ex")))
            return nullptr;
        static const DigestLibrary calls{
            [] { return newCtx(); },
            [](void* c) { freeCtx(c); },
            [](void* c) { return init(c, sha256(), nullptr); },
            [](void* c, const void* d, size_t n) { return update(c, d, n); },
            [](void* c, unsigned char* out, unsigned int* len) { return final(c, out, len); },
            [](void* to, const void* from) { return copy(to, from); },
        };
        return &calls;
    }();
    return loaded;
}

// The defaults describe a processor without SHA instructions; a null compressTwo makes updateTwo()
// feed its messages one after the other.
struct Instructions {
    Sha256::Code best = Sha256::Code::Portable;
    CompressTwo compressTwo = nullptr;  // where two messages go faster in step
};

// Looked at once, on first use: never before a static initialiser of another file needs it.
const Instructions& instructions() {
    static const Instructions found = [] {
        Instructions i;
#ifdef SYSBASE_SHA_NI
        if (cpuHasShaNi()) {
            i.best = Sha256::Code::Instructions;
            i.compressTwo = compressShaNiTwo;
        }
#endif
        return i;
    }();
    return found;
}

} // namespace

bool Sha256::accelerated() { return instructions().best == Code::Instructions; }

bool Sha256::available(Code code, const DigestLibrary* linked) {
    switch (code) {
    case Code::Instructions: return accelerated();
    // A table passed in by the caller is enough, and loading is not even tried then.
    case Code::Library: return linked || loadedLibrary();
    default: return true;
    }
}

Sha256::Sha256(Code code, const DigestLibrary* linked) {
    // Best prefers the instructions, then the library; the portable code is what remains when
    // neither can be had.
    if (code == Code::Best) code = accelerated() ? Code::Instructions : Code::Library;
    if (code == Code::Library) {
        m_library = linked ? linked : loadedLibrary();
        m_context = m_library ? m_library->newContext() : nullptr;
        // A context that cannot be initialised is freed at once and dropped, so a non-null
        // m_context means a usable one.
        if (m_context && m_library->init(m_context) != 1) {
            m_library->freeContext(m_context);
            m_context = nullptr;
        }
        if (!m_context) code = Code::Portable;
    }
#ifdef SYSBASE_SHA_NI
    if (code == Code::Instructions && accelerated()) m_compress = compressShaNi;
#endif
    // Also catches a request for Instructions on a processor that lacks them.
    if (!m_context && !m_compress) m_compress = compressPortable;
    reset();
}

Sha256::~Sha256() {
    if (m_context) m_library->freeContext(m_context);
}

void Sha256::reset() {
    static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The standard's starting values. m_block needs no clearing, since m_used tells how much of it
    // counts.
    std::memcpy(m_state, kInitial, sizeof m_state);
    m_length = 0;
    m_used = 0;
}

void Sha256::update(const void* data, size_t size) {
    if (m_context) {
        // A failure is only noted here, as update() returns nothing; no later step in this file
        // clears the flag.
        if (size && m_library->update(m_context, data, size) != 1) m_failed = true;
        return;
    }
    auto in = static_cast<const uint8_t*>(data);
    m_length += size;
    if (m_used) {
        // Tops up a started block first. With 50 bytes held and 100 coming, 14 complete the block,
        // 64 are compressed straight from the input and 22 stay in m_block. Between calls m_used
        // is thus always below 64.
        const size_t take = std::min(size, sizeof m_block - m_used);
        std::memcpy(m_block + m_used, in, take);
        m_used += take;
        in += take;
        size -= take;
        if (m_used < sizeof m_block) return;
        m_compress(m_state, m_block, 1);
        m_used = 0;
    }
    if (const size_t blocks = size / 64) {
        m_compress(m_state, in, blocks);
        in += blocks * 64;
        size -= blocks * 64;
    }
    if (size) {
        std::memcpy(m_block, in, size);
        m_used = size;
    }
}

void Sha256::updateTwo(Sha256& a, const void* dataA, Sha256& b, const void* dataB, size_t size) {
    auto x = static_cast<const uint8_t*>(dataA);
    auto y = static_cast<const uint8_t*>(dataB);
    const CompressTwo two = instructions().compressTwo;
#ifdef SYSBASE_SHA_NI
    // Equal m_used matters: both messages then reach a block boundary after the same number of
    // bytes, and whole blocks can be read straight from both inputs.
    const bool inStep = two && a.m_compress == compressShaNi && b.m_compress == compressShaNi && a.m_used == b.m_used;
#else
    const bool inStep = false;
#endif
    if (inStep) {
        if (a.m_used) {
            // With 10 bytes held in each and 200 coming, 54 fill both blocks, two blocks (128
            // bytes) run in step, and update() gets the last 18.
            const size_t take = std::min(size, sizeof a.m_block - a.m_used);
            a.update(x, take);
            b.update(y, take);
            x += take;
            y += take;
            size -= take;
        }
        const size_t blocks = a.m_used ? 0 : size / 64;
        if (blocks) {
            two(a.m_state, x, b.m_state, y, blocks);
            // The paired call changes only the states, so the lengths that go into the padding are
            // counted here.
            a.m_length += blocks * 64;
            b.m_length += blocks * 64;
            x += blocks * 64;
            y += blocks * 64;
            size -= blocks * 64;
        }
    }
    // The tail after the paired blocks, or the whole input when the two could not run in step.
    a.update(x, size);
    b.update(y, size);
}

Hash Sha256::digest() const {
    Hash out{};
    if (m_context) {
        // Finalising ends an OpenSSL context, so it is done on a copy and m_context can take more
        // data.
        void* copy = m_library->newContext();
        unsigned int len = 0;
        if (!copy || m_library->copy(copy, m_context) != 1 || m_library->final(copy, out.data(), &len) != 1)
            m_failed = true;
        if (copy) m_library->freeContext(copy);
        return out;
    }
    uint32_t state[8];
    std::memcpy(state, m_state, sizeof state);
    const uint64_t bits = m_length * 8;
    uint8_t tail[128] = {};
    std::memcpy(tail, m_block, m_used);
    tail[m_used] = 0x80;
    // The padding needs 9 bytes: the 0x80 mark and an 8-byte length. With 55 bytes held it fits in
    // one block; with 56 it takes a second.
    const size_t total = m_used + 9 <= 64 ? 64 : 128;
    // The length in bits goes big-endian into the last 8 bytes: a 3-byte message ends in 24. The
    // bytes between mark and length stay zero from the initialiser.
    for (int i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    m_compress(state, tail, total / 64);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(state[i] >> (24 - 8 * k));
    return out;
}

Hash Sha256::finish() {
    if (!m_context) {
        const Hash out = digest();
        reset();
        return out;
    }
    Hash out{};
    unsigned int len = 0;
    // No copy is needed here, as the context is ended and then initialised again for the next
    // message.
    if (m_library->final(m_context, out.data(), &len) != 1 || m_library->init(m_context) != 1) m_failed = true;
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
    s.reserve(64);
    for (uint8_t b : hash) {
        // High half first, so 0x0a becomes "0a" and the result always has two digits per byte.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

} // namespace sysbase
