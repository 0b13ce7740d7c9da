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

} // namespace
