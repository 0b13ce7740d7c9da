#pragma once
// minisign public keys and signatures (Ed25519 over the message, or over its BLAKE2b-512
// for the prehashed kind), checked with libsodium. Files are the ones the minisign command
// writes, so publishers can use either tool.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace _Util {
namespace Minisign {

// A signature is the signed file's name with this appended.
inline constexpr char kSignatureSuffix[] = ".minisig";

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};
};

// Signature algorithms: "Ed" signs the message itself, "ED" its BLAKE2b-512 hash.
enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId id{};
    std::array<unsigned char, 64> signature{};
    std::string trustedComment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> globalSignature{};
};

// The key id as minisign prints it (16 upper-case hex digits).
std::string keyIdText(const KeyId& id);

// Every key of a file holding one or more public keys as minisign writes them (an
// "untrusted comment:" line, then the base64 key line); blank lines are allowed between.
// false with `why` set when the text holds no key or a line that is not one.
bool parsePublicKeys(const std::string& text, std::vector<PublicKey>& keys, std::string& why);

// The four lines of a .minisig file; false with `why` set when they are not one.
bool parseSignature(const std::string& text, Signature& signature, std::string& why);

enum class Verdict {
    Valid,
    Malformed,     // not a minisign signature
    UnknownKey,    // signed by a key that is not trusted
    BadSignature,  // the message or the trusted comment is not what was signed
};

// Checks `signatureText` over `message` with whichever trusted key has its id; `why` says
// what failed, in words for a log.
Verdict verify(const std::string& message, const std::string& signatureText, const std::vector<PublicKey>& keys,
               std::string& why);

// libsodium must be initialised once before use; false when it cannot be.
bool initialise();

} // namespace Minisign
} // namespace _Util
