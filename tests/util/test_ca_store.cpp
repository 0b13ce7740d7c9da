// Which CA certificates the launcher trusts on a distribution it has never seen: the
// user's variables first, then the first place the distribution keeps its store.
#include "CaStore.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using _Util::CaStore::find;

TEST(CaStore, VariablesFirstThenTheDistributionsPlaces) {
    // env, files and folders describe an imagined machine, while file and dir are the expected
    // answer. Fedora has two bundles and the link under tls/certs wins. /my/ca.pem is not among
    // the files of its row and is still returned: a path from a variable is taken without a look
    // at the disk.
    const struct {
        const char* system;
        std::map<std::string, std::string> env;
        std::set<std::string> files, folders;
        std::string file, dir;
    } cases[] = {
        {"Debian", {}, {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"},
         "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
        {"Fedora", {}, {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {},
         "/etc/pki/tls/certs/ca-bundle.crt", ""},
        {"RHEL without the link", {}, {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {},
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""},
        {"openSUSE", {}, {"/etc/ssl/ca-bundle.pem"}, {}, "/etc/ssl/ca-bundle.pem", ""},
        {"hashed folder only", {}, {}, {"/etc/ssl/certs"}, "", "/etc/ssl/certs"},
        {"nothing", {}, {}, {}, "", ""},
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", "/my/ca.pem"}}, {"/etc/ssl/certs/ca-certificates.crt"}, {},
         "/my/ca.pem", ""},
        {"CURL_CA_BUNDLE wins", {{"SSL_CERT_FILE", "/a.pem"}, {"CURL_CA_BUNDLE", "/b.pem"}}, {}, {}, "/b.pem", ""},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", "/my/certs"}}, {}, {"/etc/ssl/certs"}, "", "/my/certs"},
        {"empty variables count as unset", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
         {"/etc/ssl/ca-bundle.pem"}, {}, "/etc/ssl/ca-bundle.pem", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        // The three callbacks stand in for the environment and the disk, so the result does not
        // depend on the machine running the test. An unset variable is a null pointer; the others
        // point into c.env, which outlives the call.
        const auto at = find([&](const char* name) { return c.env.count(name) ? c.env.at(name).c_str() : nullptr; },
                             [&](const std::string& path) { return c.files.count(path) != 0; },
                             [&](const std::string& path) { return c.folders.count(path) != 0; });
        EXPECT_EQ(c.file, at.file);
        EXPECT_EQ(c.dir, at.dir);
        // A file or a folder alone is enough; only the "nothing" row has neither.
        EXPECT_EQ(!c.file.empty() || !c.dir.empty(), at.found());
    }
}
