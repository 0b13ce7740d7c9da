// The hash every check of an apply rests on, against OpenSSL's: known answers, every
// length around the block and padding edges, and a message fed in odd pieces.
#include "Format.h"  // and through it the patch library's Sha256.h, not the launcher's

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

hovpatch::Hash reference(const uint8_t* data, size_t size) {
    hovpatch::Hash out{};
    unsigned int len = 0;
    EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

TEST(Sha256, knownAnswers) {
    struct Case {
        std::string message, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hovpatch::toHex(hovpatch::Sha256::of(c.message.data(), c.message.size())), c.hex) << c.message.size();
        EXPECT_EQ(hovpatch::toHex(hovpatch::Sha256::portable(c.message.data(), c.message.size())), c.hex);
    }
}

TEST(Sha256, agreesWithOpenSslAtEveryLengthAndPieceSize) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> data(300000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);  // one to three blocks, every padding case
    for (size_t n : {4095, 4096, 4097, 65535, 65536, 65537, 299999, 300000}) lengths.push_back(n);

    hovpatch::Sha256 h;  // reused: finish() must leave it ready for the next message
    for (size_t n : lengths) {
        const hovpatch::Hash want = reference(data.data(), n);
        EXPECT_EQ(hovpatch::Sha256::of(data.data(), n), want) << n;
        EXPECT_EQ(hovpatch::Sha256::portable(data.data(), n), want) << n;
        for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
            for (size_t at = 0; at < n; at += piece) h.update(data.data() + at, std::min(piece, n - at));
            EXPECT_EQ(h.finish(), want) << n << " in pieces of " << piece;
        }
    }
}

// Two messages hashed in step, from any starting point: one may be part-way into a block
// (or a different part) when the pair starts, and each goes on alone after.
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
    hovpatch::Sha256 ha, hb;
    for (const Case& c : cases) {
        const size_t endA = c.aloneA + c.together + c.afterA, endB = c.aloneB + c.together;
        ha.update(a.data(), c.aloneA);
        hb.update(b.data(), c.aloneB);
        for (size_t at = 0; at < c.together; at += c.piece) {
            const size_t n = std::min(c.piece, c.together - at);
            hovpatch::Sha256::updateTwo(ha, a.data() + c.aloneA + at, hb, b.data() + c.aloneB + at, n);
        }
        ha.update(a.data() + c.aloneA + c.together, c.afterA);
        EXPECT_EQ(ha.finish(), reference(a.data(), endA)) << c.aloneA << " " << c.together << " " << c.piece;
        EXPECT_EQ(hb.finish(), reference(b.data(), endB)) << c.aloneB << " " << c.together << " " << c.piece;
    }
}

} // namespace
