#pragma once
// The tests' one PKI: keys and certificates made in memory, once per process, for our own
// test server and (written out as files) for nginx.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace hovtest {

struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* c) const { X509_free(c); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

class TestPki {
public:
    static const TestPki& instance();
    ~TestPki();

    const std::string& caFile() const { return m_caFile; }
    // Writes ca.pem, server.pem (the trusted certificate) and server.key into `dir`, for a
    // server that reads files (nginx); false with `why` set on failure.
    bool writeServerFiles(const std::string& dir, std::string& why) const;
    EVP_PKEY* serverKey() const { return m_serverKey.get(); }
    // Issued by the test CA for 127.0.0.1 and localhost.
    X509* trustedCert() const { return m_trusted.get(); }
    // Same names, self-signed: no trust store accepts it.
    X509* untrustedCert() const { return m_untrusted.get(); }
    // Issued by the test CA, but for another host name only.
    X509* otherHostCert() const { return m_otherHost.get(); }
    // Issued by the test CA for 127.0.0.1, expired yesterday.
    X509* expiredCert() const { return m_expired.get(); }

private:
    TestPki();
    PkeyPtr m_caKey, m_serverKey;
    X509Ptr m_ca, m_trusted, m_untrusted, m_otherHost, m_expired;
    std::string m_caFile;
};

} // namespace hovtest
