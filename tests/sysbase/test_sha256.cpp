// The hash every download, manifest and apply check rests on, against OpenSSL's, on each
// code that can hash here (the SHA instructions, the crypto library, the portable code):
// known answers, every length around the block and padding edges, a message fed in odd
// pieces, and the digest of a message that goes on.
#include "sysbase/Sha256.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using sysbase::Hash;
using sysbase::Sha256;

Hash reference(const uint8_t* data, size_t size) {
    Hash out{};
    unsigned int len = 0;
    EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

struct CodeCase {
    Sha256::Code code;
    const char* name;
};
const CodeCase kCodes[] = {{Sha256::Code::Best, "best"},
                           {Sha256::Code::Instructions, "SHA instructions"},
                           {Sha256::Code::Library, "crypto library"},
                           {Sha256::Code::Portable, "portable"}};

TEST(Sha256, knownAnswersOnEveryCode) {
    struct Case {
        std::string message, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const CodeCase& code : kCodes) {
        if (!Sha256::available(code.code)) continue;
        Sha256 h(code.code);
        for (const Case& c : cases) {
            h.update(c.message.data(), c.message.size());
            EXPECT_EQ(sysbase::toHex(h.finish()), c.hex) << code.name << ", " << c.message.size() << " bytes";
        }
        EXPECT_FALSE(h.failed()) << code.name;
    }
    EXPECT_EQ(sysbase::toHex(Sha256::of("abc", 3)), cases[1].hex);
    EXPECT_TRUE(Sha256::available(Sha256::Code::Library)) << "OpenSSL is linked into this test: it must load";
}

TEST(Sha256, agreesWithOpenSslAtEveryLengthAndPieceSize) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> data(300000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);  // one to three blocks, every padding case
    for (size_t n : {4095, 4096, 4097, 65535, 65536, 65537, 299999, 300000}) lengths.push_back(n);

    for (const CodeCase& code : kCodes) {
        if (!Sha256::available(code.code)) continue;
        Sha256 h(code.code);  // reused: finish() must leave it ready for the next message
        for (size_t n : lengths) {
            const Hash want = reference(data.data(), n);
            for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
                for (size_t at = 0; at < n; at += piece) h.update(data.data() + at, std::min(piece, n - at));
                EXPECT_EQ(h.finish(), want) << code.name << ": " << n << " in pieces of " << piece;
            }
        }
    }
}

// A download's digest is read while its hash may go on (a resumed file, a check midway).
TEST(Sha256, digestMidwayLeavesTheMessageGoingOn) {
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    for (const CodeCase& code : kCodes) {
        if (!Sha256::available(code.code)) continue;
        Sha256 h(code.code);
        for (size_t cut : {0, 1, 55, 56, 64, 1000}) {
            h.update(data.data(), cut);
            EXPECT_EQ(h.digest(), reference(data.data(), cut)) << code.name << " at " << cut;
            EXPECT_EQ(h.digest(), reference(data.data(), cut)) << code.name << " asked twice at " << cut;
            h.update(data.data() + cut, data.size() - cut);
            EXPECT_EQ(h.finish(), reference(data.data(), data.size())) << code.name << " after " << cut;
        }
    }
}

// Two messages hashed in step, from any starting point: one may be part-way into a block
// (or a different part) when the pair starts, and each goes on alone after; also when the
// two use different codes, which then go one after the other.
TEST(Sha256, twoInStepAgreeWithOneAtATime) {
    std::mt19937_64 rng(11);
    std::vector<uint8_t> a(70000), b(70000);
    for (uint8_t& x : a) x = static_cast<uint8_t>(rng());
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    struct Case {
        size_t aloneA, aloneB, together, piece, afterA;
    } cases[] = {
        {0, 0, 0, 64, 0},           {0, 0, 64, 64, 0},         {0, 0, 65536, 4096, 0},   {0, 0, 65537, 1000, 5},
        {10, 10, 64, 64, 0},        {10, 10, 3000, 63, 1},     {63, 63, 1, 1, 0},        {0, 5, 4096, 4096, 0},
        {3, 70, 10000, 65, 200},    {128, 0, 20000, 20000, 0}, {1, 1, 69000, 333, 999},
    };
    const std::pair<Sha256::Code, Sha256::Code> pairs[] = {{Sha256::Code::Best, Sha256::Code::Best},
                                                           {Sha256::Code::Best, Sha256::Code::Portable},
                                                           {Sha256::Code::Library, Sha256::Code::Best}};
    for (const auto& [codeA, codeB] : pairs) {
        Sha256 ha(codeA), hb(codeB);
        for (const Case& c : cases) {
            const size_t endA = c.aloneA + c.together + c.afterA, endB = c.aloneB + c.together;
            ha.update(a.data(), c.aloneA);
            hb.update(b.data(), c.aloneB);
            for (size_t at = 0; at < c.together; at += c.piece) {
                const size_t n = std::min(c.piece, c.together - at);
                Sha256::updateTwo(ha, a.data() + c.aloneA + at, hb, b.data() + c.aloneB + at, n);
            }
            ha.update(a.data() + c.aloneA + c.together, c.afterA);
            EXPECT_EQ(ha.finish(), reference(a.data(), endA)) << c.aloneA << " " << c.together << " " << c.piece;
            EXPECT_EQ(hb.finish(), reference(b.data(), endB)) << c.aloneB << " " << c.together << " " << c.piece;
        }
    }
}

} // namespace
