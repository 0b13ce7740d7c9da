/*
 * Turns key and signature text into fixed-size binary fields and checks a message against them
 * with libsodium. The keys from parsePublicKeys() are handed to verify(), which parses the
 * signature text itself, picks the key by id and then makes two Ed25519 checks with it: one over
 * the message or its hash, one over the first signature joined with its comment. Valid needs both.
 * Failures are told through the return value, with the reason in `why`.
 */
#include "Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace _Util {
namespace Minisign {

namespace {

const char kUntrusted[] = "untrusted comment:";
const char kTrusted[] = "trusted comment: ";
// Longer lines are no minisign file (its own limit for a trusted comment is 8 KiB).
const size_t kMaxLine = 16384;

bool decode(const std::string& line, unsigned char* out, size_t size) {
    size_t length = 0;
    const char* end = nullptr;
    // Given an `end` pointer, libsodium stops at the first character that is not base64 and still
    // reports success. The test of `end` below is what rejects trailing text, and the test of
    // `length` what rejects a line that is too short.
    if (sodium_base642bin(out, size, line.data(), line.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return length == size && end == line.data() + line.size();
}

// The file's lines without their "\n" or "\r\n"; false when one is too long.
bool splitLines(const std::string& text, std::vector<std::string>& lines) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxLine) return false;
        lines.push_back(std::move(line));
        // Steps over the "\n". After a last line without one this lands past the text and ends the
        // loop, and a final "\n" adds no empty line.
        at = end + 1;
    }
    return true;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

bool initialise() {
    // sodium_init() returns 1 when the library was already started, so only a negative result is a
    // failure. The static keeps the first answer for later calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string keyIdText(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number.
    char text[17];
    // The last byte comes first: bytes 01 to 08 give "0807060504030201". Each call writes two
    // digits and a terminator, which the next pair overwrites.
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
    return text;
}

bool parsePublicKeys(const std::string& text, std::vector<PublicKey>& keys, std::string& why) {
    keys.clear();
    std::vector<std::string> lines;
    if (!splitLines(text, lines)) {
        why = "a line is too long for a public key file";
        return false;
    }
    // True while a comment line waits for its key. It is cleared after each key, so a second key
    // line without its own comment is refused.
    bool commented = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (startsWith(line, kUntrusted)) {
            commented = true;
            continue;
        }
        // Two bytes of algorithm, eight of key id, 32 of key; the offsets 2 and 10 below follow
        // from this.
        unsigned char raw[2 + 8 + 32];
        if (!commented || !decode(line, raw, sizeof raw) || std::memcmp(raw, "Ed", 2) != 0) {
            why = "line " + std::to_string(i + 1) + " is not a minisign public key";
            return false;
        }
        PublicKey key;
        std::memcpy(key.id.data(), raw + 2, 8);
        std::memcpy(key.key.data(), raw + 10, 32);
        keys.push_back(key);
        commented = false;
    }
    if (keys.empty()) why = "no public key in the file";
    return !keys.empty();
}

// Fields are filled as the lines are read, so `signature` may be partly set when this returns
// false.
bool parseSignature(const std::string& text, Signature& signature, std::string& why) {
    std::vector<std::string> lines;
    if (!splitLines(text, lines)) {
        why = "a line is too long for a signature";
        return false;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !startsWith(lines[0], kUntrusted) || !startsWith(lines[2], kTrusted)) {
        why = "not a minisign signature file";
        return false;
    }
    unsigned char raw[2 + 8 + 64];
    if (!decode(lines[1], raw, sizeof raw)) {
        why = "the signature line is damaged";
        return false;
    }
    if (std::memcmp(raw, "Ed", 2) == 0) {
        signature.algorithm = Algorithm::Legacy;
    } else if (std::memcmp(raw, "ED", 2) == 0) {
        signature.algorithm = Algorithm::Prehashed;
    } else {
        why = "unknown signature algorithm";
        return false;
    }
    std::memcpy(signature.id.data(), raw + 2, 8);
    std::memcpy(signature.signature.data(), raw + 10, 64);
    // Only the text behind the prefix is kept, because verify() joins exactly this text to the
    // signature for the second check.
    signature.trustedComment = lines[2].substr(std::strlen(kTrusted));
    if (!decode(lines[3], signature.globalSignature.data(), signature.globalSignature.size())) {
        why = "the trusted comment's signature line is damaged";
        return false;
    }
    return true;
}

Verdict verify(const std::string& message, const std::string& signatureText, const std::vector<PublicKey>& keys,
               std::string& why) {
    if (!initialise()) {
        why = "the signature library cannot start";
        return Verdict::Malformed;
    }
    Signature sig;
    if (!parseSignature(signatureText, sig, why)) return Verdict::Malformed;
    const PublicKey* key = nullptr;
    // The id only selects a key and proves nothing by itself. Where several keys share an id, the
    // last one is used.
    for (const PublicKey& k : keys)
        if (k.id == sig.id) key = &k;
    if (!key) {
        why = "signed by key " + keyIdText(sig.id) + ", which is not trusted";
        return Verdict::UnknownKey;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    int checked;
    if (sig.algorithm == Algorithm::Prehashed) {
        // The full 64 bytes are asked for, since the hash length is part of what BLAKE2b computes:
        // a shorter one would be a different hash, not a prefix.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes, message.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key->key.data());
    } else {
        checked = crypto_sign_verify_detached(sig.signature.data(), bytes, message.size(), key->key.data());
    }
    if (checked != 0) {
        why = "the content does not match its signature by key " + keyIdText(sig.id);
        return Verdict::BadSignature;
    }
    // The trusted comment is signed together with the signature it travels with.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trustedComment;
    if (crypto_sign_verify_detached(sig.globalSignature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key->key.data()) != 0) {
        why = "the trusted comment does not match its signature by key " + keyIdText(sig.id);
        return Verdict::BadSignature;
    }
    return Verdict::Valid;
}

} // namespace Minisign
} // namespace _Util
