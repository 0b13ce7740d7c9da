/*
 * Builds a small certificate authority and the server certificates signed by it, plus a
 * self-signed one, all with OpenSSL. The constructor works in order: keys, CA certificate, server
 * certificates, and last a temporary file with the CA certificate that clients can load. The
 * destructor removes that file. A failure while building throws, while writeServerFiles reports
 * one through its result.
 */
#include "TestPki.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace hovtest {
namespace {

void _check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PkeyPtr _newKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    _check(key != nullptr, "key generation");
    return key;
}

void _addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extensions "hash" and "keyid:always" are worked out from the subject and issuer given
    // here, so both must be in the context.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    _check(ext != nullptr, value);
    // X509_add_ext stores a copy, so ours is still to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Who a server certificate names and when it is valid (offsets from now, in seconds).
struct Names {
    const char* altNames = "IP:127.0.0.1,DNS:localhost";
    long notBefore = -3600;
    long notAfter = 7L * 24 * 3600;
};

// issuer/issuerKey null: self-signed with key.
X509Ptr _makeCert(EVP_PKEY* key, const char* cn, long serial, bool isCA, X509* issuer, EVP_PKEY* issuerKey,
                  const Names& names = {}) {
    X509Ptr cert(X509_new());
    _check(cert != nullptr, "X509_new");
    X509* c = cert.get();
    // X.509 counts versions from 0: the value 2 means version 3, which extensions need.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), names.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(c), names.notAfter);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c;
    _addExt(c, signer, NID_subject_key_identifier, "hash");
    if (isCA) {
        _addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        _addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        _addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        _addExt(c, signer, NID_key_usage, "critical,digitalSignature");
        _addExt(c, signer, NID_ext_key_usage, "serverAuth");
        _addExt(c, signer, NID_subject_alt_name, names.altNames);
    }
    // The key id is taken from the issuer's subject key identifier, which the CA got from this
    // same function.
    if (issuer) _addExt(c, signer, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers every field and extension set above.
    _check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

} // namespace

const TestPki& TestPki::instance() {
    // Built on first use, once even if several threads ask together, and destroyed at normal exit,
    // which removes the CA file.
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    m_caKey = _newKey();
    m_serverKey = _newKey();
    m_ca = _makeCert(m_caKey.get(), "HOV test CA", 1, true, nullptr, nullptr);
    m_trusted = _makeCert(m_serverKey.get(), "127.0.0.1", 2, false, m_ca.get(), m_caKey.get());
    m_untrusted = _makeCert(m_serverKey.get(), "127.0.0.1", 3, false, nullptr, nullptr);
    Names other;
    other.altNames = "DNS:cdn.other.invalid";
    m_otherHost = _makeCert(m_serverKey.get(), "cdn.other.invalid", 4, false, m_ca.get(), m_caKey.get(), other);
    Names past;
    // The start moves back as well: with the default of an hour ago the period would end before it
    // began.
    past.notBefore = -30L * 24 * 3600;
    past.notAfter = -24L * 3600;
    m_expired = _makeCert(m_serverKey.get(), "127.0.0.1", 5, false, m_ca.get(), m_caKey.get(), past);

    char path[] = "/tmp/hov-test-ca-XXXXXX";
    const int fd = mkstemp(path);
    _check(fd >= 0, "mkstemp");
    FILE* f = fdopen(fd, "w");
    _check(f != nullptr, "fdopen");
    const bool written = PEM_write_X509(f, m_ca.get()) == 1;
    // fclose stands first so that the file is closed even after a failed write; its result also
    // catches errors that show only when the buffer is flushed.
    _check(std::fclose(f) == 0 && written, "writing the CA file");
    m_caFile = path;
}

bool TestPki::writeServerFiles(const std::string& dir, std::string& why) const {
    const auto write = [&](const std::string& name, auto&& pem) {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        const bool written = f && pem(f);
        if ((f && std::fclose(f) != 0) || !written) {
            why = "cannot write " + path;
            return false;
        }
        return true;
    };
    // The chain stops at the first failure, so `why` names that file and the ones after it are not
    // written.
    return write("ca.pem", [&](FILE* f) { return PEM_write_X509(f, m_ca.get()) == 1; }) &&
           write("server.pem", [&](FILE* f) { return PEM_write_X509(f, m_trusted.get()) == 1; }) &&
           write("server.key", [&](FILE* f) {
               // No cipher is given, so the key is stored unencrypted and a server can load it
               // without a passphrase.
               return PEM_write_PrivateKey(f, m_serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
           });
}

TestPki::~TestPki() {
    if (!m_caFile.empty()) unlink(m_caFile.c_str());
}

} // namespace hovtest
