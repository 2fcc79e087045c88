// The certificates the TLS tests make for themselves are what the tests take them for:
// each checked here with OpenSSL's own path validation against the trusted CA (by file
// and by folder), and by name.
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace corvus::test {
namespace {

// Checks the generated certificate files from outside, through OpenSSL alone. verify() builds a
// fresh trust store for each check and reduces the outcome to one X509_V_ code, so a test can tell
// one cause of failure from another. The fixture holds the shared certificate set, and its SetUp
// stops a test before it reads files that could not be made. read_certificate() gives null when
// the file cannot be opened or parsed, and otherwise a certificate the caller must free.
X509 *read_certificate(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return nullptr;
    X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return certificate;
}

// X509_V_OK, or why the certificate does not chain to the trusted CA for the purpose.
int verify(const std::string &path, bool by_folder, int purpose = X509_PURPOSE_SSL_SERVER) {
    const TestCertificates &made = test_certificates();
    X509_STORE *store = X509_STORE_new();
    // The folder form finds an issuer by a file name derived from its subject's hash, so this also
    // checks how the folder's files are named.
    int loaded = by_folder ? X509_STORE_load_path(store, made.ca_directory.c_str())
                           : X509_STORE_load_file(store, made.ca.c_str());
    EXPECT_EQ(loaded, 1);
    X509 *certificate = read_certificate(path);
    EXPECT_NE(certificate, nullptr) << path;
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    // No untrusted intermediates are passed, so the issuer has to come from the store itself.
    X509_STORE_CTX_init(context, store, certificate, nullptr);
    X509_STORE_CTX_set_purpose(context, purpose);
    int result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    // The context refers to the store and the certificate without owning them, so it goes first.
    X509_STORE_CTX_free(context);
    X509_free(certificate);
    X509_STORE_free(store);
    return result;
}

class TestCertificatesMade : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(made.error, ""); }
    const TestCertificates &made = test_certificates();
};

TEST_F(TestCertificatesMade, ServerAndClientChainToTheTrustedCaByFileAndByFolder) {
    for (bool by_folder : {false, true}) {
        EXPECT_EQ(verify(made.server.certificate, by_folder), X509_V_OK) << by_folder;
        EXPECT_EQ(verify(made.client.certificate, by_folder, X509_PURPOSE_SSL_CLIENT), X509_V_OK)
            << by_folder;
    }
}

TEST_F(TestCertificatesMade, TheUntrustedAndTheExpiredFailForTheirReason) {
    EXPECT_EQ(verify(made.untrusted_server.certificate, false),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // This certificate's issuer is found, so the validity dates are what fails.
    EXPECT_EQ(verify(made.expired_server.certificate, false), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(TestCertificatesMade, TheServerCertificateNamesLocalhostAndTheLoopbackAddressOnly) {
    X509 *server = read_certificate(made.server.certificate);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
    // 0 means a plain mismatch; a malformed name or an internal error would give a negative value
    // and fail the test too.
    EXPECT_EQ(X509_check_host(server, "corvus.invalid", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.2", 0), 0);
    X509_free(server);
}

TEST_F(TestCertificatesMade, KeysMatchTheirCertificates) {
    for (const CertifiedKey *pair :
         {&made.server, &made.client, &made.untrusted_server, &made.expired_server}) {
        X509 *certificate = read_certificate(pair->certificate);
        FILE *file = std::fopen(pair->key.c_str(), "r");
        ASSERT_NE(file, nullptr) << pair->key;
        EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        ASSERT_NE(key, nullptr);
        // Compares the public key in the certificate with that of the private key; 1 means they
        // belong together.
        EXPECT_EQ(X509_check_private_key(certificate, key), 1) << pair->certificate;
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
}

} // namespace
} // namespace corvus::test
