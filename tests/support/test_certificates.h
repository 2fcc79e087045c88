// Certificates for the TLS tests, made at run time in a temporary folder (none is ever
// committed): a CA that the tests trust, a server certificate it signs for 127.0.0.1
// and localhost, a client certificate it signs, a second CA that nobody trusts with a
// server certificate of its own, and an expired server certificate of the first CA.
// Keys are P-256, unencrypted PEM.
#ifndef CORVUS_TESTS_SUPPORT_TEST_CERTIFICATES_H
#define CORVUS_TESTS_SUPPORT_TEST_CERTIFICATES_H

#include <string>

namespace corvus::test {

// A certificate file and its key file.
struct CertifiedKey {
    std::string certificate;
    std::string key;
};

struct TestCertificates {
    std::string folder;            // where they all lie
    std::string ca;                // the trusted CA's certificate (PEM)
    std::string ca_directory;      // a folder holding only that CA, by subject hash
    CertifiedKey server;           // CN localhost; names localhost and 127.0.0.1
    CertifiedKey client;           // CN corvus-test-client, for client authentication, named
                                   // client.corvus.test, 10.0.0.7, fd00::7,
                                   // ops@corvus.test and urn:corvus:client
    std::string untrusted_ca;      // the second CA
    CertifiedKey untrusted_server; // as server, signed by the second CA
    CertifiedKey expired_server;   // as server, by the trusted CA, expired yesterday
    std::string error;             // empty when everything was made
};

// The certificates of this test process: made on the first call, the folder removed
// when the process exits normally.
const TestCertificates &test_certificates();

} // namespace corvus::test

#endif
