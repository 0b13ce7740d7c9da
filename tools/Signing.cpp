/*
 * Makes, reads and uses minisign key texts with libsodium. generateKeyPair fills one raw buffer
 * laid out by the offsets below, encrypts its tail when there is a password, and returns both
 * texts. loadSecretKey walks the same layout backwards into a SecretKey, which sign then uses for
 * the message signature and for a second one covering the trusted comment. Both key functions call
 * initialise before other libsodium work; sign does not, and relies on its caller. readPassword
 * supplies the password, and failures are reported as false plus a reason in `why`.
 */
#include "Signing.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace hovpublish {

namespace {

// Secret key file layout: "Ed" kdf[2] "B2" salt[32] opslimit[8] memlimit[8], then
// keynum[8] sk[64] chk[32] (XORed with the scrypt stream when kdf is "Sc").
constexpr size_t kSaltAt = 6, kOpsAt = 38, kMemAt = 46, kKeynumAt = 54, kSecretSize = 54 + 104;

void putLE64(unsigned char* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Starts at the highest byte so that each shift moves earlier bytes up: 00 01 followed by six
// zeros gives 256. It reverses putLE64 whatever the host byte order.
uint64_t getLE64(const unsigned char* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

std::string base64(const unsigned char* data, size_t size) {
    // The encoded length counts a terminating NUL, so 42 bytes ask for 57 characters; the resize
    // below cuts the string back to the 56 real ones.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// BLAKE2b-256 of "Ed" || keynum || sk, as minisign checks a decrypted key.
void checksum(const unsigned char* keynum, const unsigned char* sk, unsigned char out[32]) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
    crypto_generichash_update(&state, keynum, 8);
    crypto_generichash_update(&state, sk, 64);
    crypto_generichash_final(&state, out, 32);
}

// Fills `out` with `size` bytes derived from the password. The same password, salt, ops and mem
// give the same bytes, which is why one XOR encrypts and a second one decrypts.
bool scryptStream(const std::string& password, const unsigned char* salt, uint64_t ops, uint64_t mem,
                  unsigned char* out, size_t size, std::string& why) {
    if (crypto_pwhash_scryptsalsa208sha256(out, size, password.data(), password.size(), salt, ops,
                                           static_cast<size_t>(mem)) != 0) {
        why = "the key derivation failed (not enough memory?)";
        return false;
    }
    return true;
}

bool readLine(bool echo, std::string& line) {
    termios old {};
    // tcgetattr fails when stdin is not a terminal, and the echo handling is then skipped. `old`
    // is kept to restore the settings.
    const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty && !echo) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // The result is held, not returned at once, so that echo comes back on even when the read
    // fails.
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (tty && !echo) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        // With echo off the user's Enter is not shown either, so the line is ended here.
        std::fputc('\n', stderr);
    }
    return ok;
}

} // namespace

SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

bool generateKeyPair(const std::string& password, KdfCost cost, std::string& publicText, std::string& secretText,
                     std::string& why) {
    if (!_Util::Minisign::initialise()) {
        why = "libsodium cannot start";
        return false;
    }
    unsigned char pk[32];
    std::vector<unsigned char> raw(kSecretSize, 0);
    // These three pointers look into `raw`: keynum at 54, sk at 62, chk at 126, ending at 158.
    // Writing through them fills the file image in place.
    unsigned char* keynum = raw.data() + kKeynumAt;
    unsigned char* sk = keynum + 8;
    unsigned char* chk = sk + 64;
    crypto_sign_keypair(pk, sk);
    randombytes_buf(keynum, 8);
    // Must run before the XOR below, since the checksum covers the plain key number and key.
    checksum(keynum, sk, chk);

    _Util::Minisign::KeyId id;
    // Copied now because encryption overwrites keynum in `raw`, while the public key text needs
    // the plain value.
    std::memcpy(id.data(), keynum, 8);

    std::memcpy(raw.data(), "Ed", 2);
    std::memcpy(raw.data() + 4, "B2", 2);
    randombytes_buf(raw.data() + kSaltAt, 32);
    const bool encrypt = !password.empty();
    const bool sensitive = cost == KdfCost::Sensitive;
    const uint64_t ops = sensitive ? crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE
                                   : crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
    const uint64_t mem = sensitive ? crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE
                                   : crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
    // The limits are stored with the key so that loadSecretKey can repeat the derivation without
    // knowing which KdfCost was chosen.
    putLE64(raw.data() + kOpsAt, ops);
    putLE64(raw.data() + kMemAt, mem);
    if (encrypt) {
        // Without a password these two bytes stay zero, which loadSecretKey takes as unencrypted.
        std::memcpy(raw.data() + 2, "Sc", 2);
        std::vector<unsigned char> stream(104);
        if (!scryptStream(password, raw.data() + kSaltAt, ops, mem, stream.data(), stream.size(), why)) return false;
        // The index runs past keynum on purpose: 0 to 7 is the key number, 8 to 71 the secret key,
        // 72 to 103 the checksum.
        for (size_t i = 0; i < stream.size(); ++i) keynum[i] ^= stream[i];
        sodium_memzero(stream.data(), stream.size());
    }
    unsigned char pub[42];
    std::memcpy(pub, "Ed", 2);
    std::memcpy(pub + 2, id.data(), 8);
    std::memcpy(pub + 10, pk, 32);
    publicText = "untrusted comment: minisign public key " + _Util::Minisign::keyIdText(id) + "\n" +
                 base64(pub, sizeof pub) + "\n";
    secretText = std::string("untrusted comment: minisign ") + (encrypt ? "encrypted " : "") + "secret key\n" +
                 base64(raw.data(), raw.size()) + "\n";
    sodium_memzero(raw.data(), raw.size());
    return true;
}

bool loadSecretKey(const std::string& text, const std::string& password, SecretKey& key, bool& encrypted,
                   std::string& why) {
    if (!_Util::Minisign::initialise()) {
        why = "libsodium cannot start";
        return false;
    }
    const size_t eol = text.find('\n');
    // Only the second line holds the key. A text without a newline gives an empty line, which
    // decodes to length 0 and is rejected below.
    std::string line = eol == std::string::npos ? std::string() : text.substr(eol + 1);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<unsigned char> raw(kSecretSize);
    size_t length = 0;
    if (text.rfind("untrusted comment:", 0) != 0 ||
        sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != kSecretSize || std::memcmp(raw.data(), "Ed", 2) != 0 || std::memcmp(raw.data() + 4, "B2", 2) != 0) {
        why = "not a minisign secret key";
        return false;
    }
    // Set before the password is checked, so a caller whose call fails for lack of one can still
    // see that the key is encrypted.
    encrypted = std::memcmp(raw.data() + 2, "Sc", 2) == 0;
    if (!encrypted && std::memcmp(raw.data() + 2, "\0\0", 2) != 0) {
        why = "unknown key derivation in the secret key";
        return false;
    }
    unsigned char* keynum = raw.data() + kKeynumAt;
    if (encrypted) {
        if (password.empty()) {
            why = "the secret key is encrypted and no password was given";
            return false;
        }
        std::vector<unsigned char> stream(104);
        if (!scryptStream(password, raw.data() + kSaltAt, getLE64(raw.data() + kOpsAt), getLE64(raw.data() + kMemAt),
                          stream.data(), stream.size(), why))
            return false;
        for (size_t i = 0; i < stream.size(); ++i) keynum[i] ^= stream[i];
        sodium_memzero(stream.data(), stream.size());
    }
    unsigned char chk[32];
    checksum(keynum, keynum + 8, chk);
    // minisign -W leaves the checksum of an unencrypted key zero; the key itself must
    // still be whole: its public half is derived again from its seed.
    static const unsigned char kZero[32] = {};
    unsigned char pk[32], sk[64];
    // Reads just the first 32 bytes at keynum + 8, the seed. The rebuilt 64 bytes match the stored
    // ones only if the public half belongs to that seed.
    crypto_sign_seed_keypair(pk, sk, keynum + 8);
    const bool whole = sodium_memcmp(sk, keynum + 8, 64) == 0;
    sodium_memzero(sk, sizeof sk);
    // A zero checksum is accepted for unencrypted keys only; after decryption it must match, which
    // is how a wrong password shows. `key` is written only on success.
    const bool ok = whole && (sodium_memcmp(chk, keynum + 72, 32) == 0 ||
                              (!encrypted && sodium_memcmp(kZero, keynum + 72, 32) == 0));
    if (ok) {
        std::memcpy(key.id.data(), keynum, 8);
        std::memcpy(key.key.data(), keynum + 8, 64);
    } else {
        why = encrypted ? "wrong password for the secret key" : "the secret key is damaged";
    }
    sodium_memzero(raw.data(), raw.size());
    return ok;
}

std::string sign(const std::string& message, const SecretKey& key, const std::string& trustedComment) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    unsigned char sigLine[2 + 8 + 64];
    // Capital "ED" marks a signature over the 64-byte BLAKE2b hash instead of the message itself.
    std::memcpy(sigLine, "ED", 2);
    std::memcpy(sigLine + 2, key.id.data(), 8);
    crypto_sign_detached(sigLine + 10, nullptr, hash, sizeof hash, key.key.data());
    // The second signature covers the first one's 64 bytes followed by the comment, so neither can
    // be swapped without breaking it.
    std::string global(reinterpret_cast<const char*>(sigLine + 10), 64);
    global += trustedComment;
    unsigned char globalSig[64];
    crypto_sign_detached(globalSig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         key.key.data());
    return "untrusted comment: signature from hov-publish secret key\n" + base64(sigLine, sizeof sigLine) +
           "\ntrusted comment: " + trustedComment + "\n" + base64(globalSig, sizeof globalSig) + "\n";
}

bool readPassword(const char* prompt, bool confirm, std::string& password, std::string& why) {
    // A variable that is set but empty still counts: the password is then empty, which
    // generateKeyPair takes as no encryption and loadSecretKey refuses for an encrypted key.
    // `confirm` plays no part here.
    if (const char* env = std::getenv("HOV_SIGN_PASSWORD")) {
        password = env;
        return true;
    }
    if (!::isatty(STDIN_FILENO)) {
        why = "no password: set HOV_SIGN_PASSWORD (or run on a terminal)";
        return false;
    }
    std::fprintf(stderr, "%s: ", prompt);
    if (!readLine(false, password)) {
        why = "no password given";
        return false;
    }
    if (confirm) {
        std::string again;
        std::fprintf(stderr, "Again: ");
        if (!readLine(false, again) || again != password) {
            why = "the passwords differ";
            return false;
        }
    }
    return true;
}

} // namespace hovpublish
