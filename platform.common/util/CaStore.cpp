/*
 * Settles on one bundle file and one certificate folder, each by its own search: environment
 * variables first, known distribution paths after. find() holds the rule and gets its view of the
 * environment and the disk as functions, and system() binds it to getenv and the two probes here.
 * placesLookedAt() reads the same path lists as find(), so a path added there also reaches the
 * message, while the variable names are spelled out in both places.
 */
#include "CaStore.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace _Util::CaStore {

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a bundle counts, while a dangling link or an empty
    // file does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A folder OpenSSL can look certificates up in: one with an entry named HASH.N.
bool holdsHashedCertificates(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const char* dot = std::strchr(entry->d_name, '.');
        // Eight characters before the first dot and a digit right after it: "5ed36f99.0" matches,
        // "ca-certificates.crt" does not. One match is enough.
        if (dot && dot - entry->d_name == 8 && dot[1] >= '0' && dot[1] <= '9') {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

const std::vector<std::string>& bundleFiles() {
    static const std::vector<std::string> files = {
        "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Arch, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL and its clones
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // the same, where the link is missing
        "/etc/ssl/ca-bundle.pem",                            // openSUSE
        "/etc/ssl/cert.pem",                                 // Alpine, Void
    };
    return files;
}

const std::vector<std::string>& hashedFolders() {
    static const std::vector<std::string> folders = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
    return folders;
}

Location find(const std::function<const char*(const char*)>& variable,
              const std::function<bool(const std::string&)>& isFile,
              const std::function<bool(const std::string&)>& isHashedFolder) {
    Location at;
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = variable(name);
        if (value && *value) {
            // A path from a variable is taken without asking isFile, so it ends the search even
            // when nothing exists there.
            at.file = value;
            break;
        }
    }
    if (at.file.empty())
        for (const std::string& path : bundleFiles())
            if (isFile(path)) {
                at.file = path;
                break;
            }
    // Looked up even when a bundle file was found, so both members may be set. A variable set to
    // nothing counts as unset.
    if (const char* value = variable("SSL_CERT_DIR"); value && *value) {
        at.dir = value;
    } else {
        for (const std::string& path : hashedFolders())
            if (isHashedFolder(path)) {
                at.dir = path;
                break;
            }
    }
    return at;
}

const Location& system() {
    // A local static is initialised once even when threads race here; later changes to the
    // environment have no effect.
    static const Location at = find([](const char* name) { return std::getenv(name); }, isRegularFile,
                                    holdsHashedCertificates);
    return at;
}

std::string placesLookedAt() {
    std::string text = "CURL_CA_BUNDLE, SSL_CERT_FILE, SSL_CERT_DIR";
    for (const std::string& path : bundleFiles()) text += ", " + path;
    for (const std::string& path : hashedFolders()) text += ", " + path + "/";
    return text;
}

} // namespace _Util::CaStore
