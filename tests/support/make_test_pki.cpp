// Writes the tests' PKI (TestPki.h) as files, for servers the test programs do not start
// themselves (the portable checks' nginx): make_test_pki DIR writes DIR/ca.pem,
// DIR/server.pem and DIR/server.key.
#include "TestPki.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!hovtest::TestPki::instance().writeServerFiles(argv[1], why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    return 0;
}
