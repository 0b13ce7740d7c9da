#pragma once
// Where the CA certificates that TLS peers are checked against live on this machine.
// Distributions keep them in different places, and the launcher runs on all of them with
// a TLS library of its own, which knows none: the variables a user sets come first, then
// the places Debian, Ubuntu, Arch, Fedora, RHEL and openSUSE use.
#include <functional>
#include <string>
#include <vector>

namespace _Util::CaStore {

struct Location {
    std::string file; // a PEM bundle, or empty
    std::string dir;  // a folder of hashed certificates (c_rehash), or empty
    bool found() const { return !file.empty() || !dir.empty(); }
};

// The bundle files and hashed folders looked for, in order.
const std::vector<std::string>& bundleFiles();
const std::vector<std::string>& hashedFolders();

// The rule itself: CURL_CA_BUNDLE, then SSL_CERT_FILE, then the first bundle file that
// exists; SSL_CERT_DIR, then the first hashed folder that holds certificates.
// `variable` reads the environment, `isFile`/`isHashedFolder` look at the disk.
Location find(const std::function<const char*(const char*)>& variable,
              const std::function<bool(const std::string&)>& isFile,
              const std::function<bool(const std::string&)>& isHashedFolder);

// This process's answer, worked out once.
const Location& system();

// "the variables ... and ..." as a player or a support team reads it in an error.
std::string placesLookedAt();

} // namespace _Util::CaStore
