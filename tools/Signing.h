#pragma once
// minisign secret keys and signatures for the publisher: key pairs the minisign command
// accepts (password-protected with scrypt, or not), and signatures it verifies.
#include "Minisign.h"

#include <string>

namespace hovpublish {

struct SecretKey {
    _Util::Minisign::KeyId id{};
    std::array<unsigned char, 64> key{};  // Ed25519 secret key (seed and public key)
    ~SecretKey();
};

// How costly the password's key derivation is: minisign's own choice ("sensitive", about
// 1 GiB of memory) or libsodium's "interactive" one (16 MiB), for keys used unattended.
enum class KdfCost { Sensitive, Interactive };

// A new key pair as the texts of a .pub file and a secret key file. An empty password
// leaves the secret key unencrypted (as minisign -W does).
bool generateKeyPair(const std::string& password, KdfCost cost, std::string& publicText, std::string& secretText,
                     std::string& why);

// Reads a secret key file (minisign's or ours); `password` opens an encrypted one.
bool loadSecretKey(const std::string& text, const std::string& password, SecretKey& key, bool& encrypted,
                   std::string& why);

// The .minisig text of `message` (prehashed "ED" signature) with the given trusted comment.
std::string sign(const std::string& message, const SecretKey& key, const std::string& trustedComment);

// The password for a secret key: the environment variable HOV_SIGN_PASSWORD when set,
// else asked on the terminal (twice when `confirm`). false when neither is possible.
bool readPassword(const char* prompt, bool confirm, std::string& password, std::string& why);

} // namespace hovpublish
