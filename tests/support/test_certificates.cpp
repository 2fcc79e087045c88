/*
 * Makes two self-signed authorities and the leaf certificates they sign with OpenSSL, and writes
 * them as PEM files into a new folder under /tmp. The first call of test_certificates() does all
 * the work through a static object, whose destructor removes the folder. The steps form one chain
 * that stops at the first failure, since each leaf needs an authority made before it. A failed
 * step leaves a message in error, so a test should look there before it uses the paths.
 */
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace corvus::test {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

constexpr long kDay = 24 * 60 * 60;

// What one certificate says of itself; the issuer signs it (itself when null).
struct Request {
    const char *common_name;
    bool authority;          // a CA: may sign certificates
    const char *usage;       // extended key usage, null for a CA
    const char *alt_names;   // subjectAltName, or null
    // Both limits are offsets from the moment of making; a negative one lies in the past.
    long valid_from_seconds; // from now
    long valid_until_seconds;
    long serial;
};

// Builds the extension from a value in OpenSSL's configuration syntax and appends it. The context
// tells OpenSSL which subject and issuer to derive key identifiers from.
bool add_extension(X509 *certificate, X509V3_CTX *context, int nid, const char *value) {
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension)
        return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// Fills in and signs one certificate for key. With issuer and issuer_key null it names itself as
// issuer and signs with its own key. Returns null when an extension or the signature fails.
Certificate make_certificate(const Request &request, EVP_PKEY *key, X509 *issuer,
                             EVP_PKEY *issuer_key) {
    Certificate certificate(X509_new());
    X509 *c = certificate.get();
    // Extensions exist only in version 3 certificates.
    X509_set_version(c, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c), request.serial);
    X509_gmtime_adj(X509_getm_notBefore(c), request.valid_from_seconds);
    X509_gmtime_adj(X509_getm_notAfter(c), request.valid_until_seconds);
    // Has to come before the extensions, because the subject key identifier is a hash of this key.
    X509_set_pubkey(c, key);
    // This is the certificate's own name object, not a copy: the entries added below go straight
    // into it, and it must not be freed here.
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("corvus tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(request.common_name), -1, -1,
                               0);
    // Copies the name, so a self-signed certificate must have its subject complete by now.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : c, c, nullptr, nullptr, 0);
    // The order matters for a self-signed certificate: its authority key identifier is taken from
    // its own subject key identifier, which must already be there, as keyid:always makes a missing
    // one an error.
    bool extended =
        add_extension(c, &context, NID_basic_constraints,
                      request.authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
        add_extension(c, &context, NID_key_usage,
                      request.authority ? "critical,keyCertSign,cRLSign"
                                        : "critical,digitalSignature") &&
        add_extension(c, &context, NID_subject_key_identifier, "hash") &&
        add_extension(c, &context, NID_authority_key_identifier, "keyid:always") &&
        (!request.usage || add_extension(c, &context, NID_ext_key_usage, request.usage)) &&
        (!request.alt_names || add_extension(c, &context, NID_subject_alt_name, request.alt_names));
    // Signing comes last, because the signature covers all the fields and extensions set above.
    if (!extended || X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

bool write_key(const std::string &path, EVP_PKEY *key) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    bool written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closing comes first in the expression, so the file is closed even after a failed write. A
    // failed close also counts, since buffered data may not have reached the disk.
    return std::fclose(file) == 0 && written;
}

bool write_certificate(const std::string &path, X509 *certificate) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    bool written = PEM_write_X509(file, certificate) == 1;
    return std::fclose(file) == 0 && written;
}

// An authority with its key, written to folder/name.pem.
struct Authority {
    Key key;
    Certificate certificate;
};

// Makes a self-signed CA and writes only its certificate; the private key stays in made, where
// make_leaf() uses it to sign.
bool make_authority(const std::string &folder, const char *name, long serial, Authority *made,
                    std::string *path) {
    made->key.reset(EVP_EC_gen("P-256"));
    if (!made->key)
        return false;
    // Starting a day back makes the certificate valid as soon as it exists.
    Request request{name, true, nullptr, nullptr, -kDay, 30 * kDay, serial};
    made->certificate = make_certificate(request, made->key.get(), nullptr, nullptr);
    *path = folder + "/" + name + ".pem";
    return made->certificate && write_certificate(*path, made->certificate.get());
}

// Makes a new key, has the issuer sign for it and writes both files: the stem server gives
// server.pem and server.key. The paths are filled in even when a step fails, so only the result
// tells whether the files are there.
bool make_leaf(const std::string &folder, const char *file_stem, const Request &request,
               const Authority &issuer, CertifiedKey *made) {
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        return false;
    Certificate certificate =
        make_certificate(request, key.get(), issuer.certificate.get(), issuer.key.get());
    made->certificate = folder + "/" + file_stem + ".pem";
    made->key = folder + "/" + file_stem + ".key";
    return certificate && write_certificate(made->certificate, certificate.get()) &&
           write_key(made->key, key.get());
}

// The CA by subject hash, as a CA folder is looked up: HASH.0.
bool make_ca_directory(const std::string &folder, const Authority &ca, std::string *path) {
    *path = folder + "/trusted";
    std::error_code error;
    fs::create_directory(*path, error);
    char name[32];
    // OpenSSL searches a CA folder by file name: the subject's hash as eight hexadecimal digits,
    // then a number that tells equal hashes apart. With a single CA that number is 0. The slash,
    // digits, suffix and terminator take 12 of the 32 bytes.
    std::snprintf(
        name, sizeof name, "/%08lx.0",
        X509_NAME_hash_ex(X509_get_subject_name(ca.certificate.get()), nullptr, nullptr, nullptr));
    return !error && write_certificate(*path + name, ca.certificate.get());
}

// A client that connects by address is matched against the IP entries and one that connects by
// name against the DNS entries, so both are needed.
constexpr const char *kServerNames = "DNS:localhost,IP:127.0.0.1";
// A client's names, one of each kind a server reads back to its services.
constexpr const char *kClientNames =
    "DNS:client.corvus.test,IP:10.0.0.7,IP:fd00::7,email:ops@corvus.test,URI:urn:corvus:client";

TestCertificates make_all() {
    TestCertificates made;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/corvus-certificates-XXXXXX";
    if (!::mkdtemp(pattern)) {
        made.error = "cannot make a temporary folder";
        return made;
    }
    made.folder = pattern;
    const std::string &f = made.folder;
    Authority ca, untrusted;
    // Serial numbers must differ among certificates of one issuer: the first CA uses 1 for itself
    // and 10, 11 and 13 for its leaves. The expired one was valid from two days ago until one day
    // ago.
    bool ok =
        make_authority(f, "corvus-test-ca", 1, &ca, &made.ca) &&
        make_ca_directory(f, ca, &made.ca_directory) &&
        make_authority(f, "corvus-untrusted-ca", 2, &untrusted, &made.untrusted_ca) &&
        make_leaf(f, "server",
                  {"localhost", false, "serverAuth", kServerNames, -kDay, 30 * kDay, 10}, ca,
                  &made.server) &&
        make_leaf(f, "client",
                  {"corvus-test-client", false, "clientAuth", kClientNames, -kDay, 30 * kDay, 11},
                  ca, &made.client) &&
        make_leaf(f, "untrusted-server",
                  {"localhost", false, "serverAuth", kServerNames, -kDay, 30 * kDay, 12}, untrusted,
                  &made.untrusted_server) &&
        make_leaf(f, "expired-server",
                  {"localhost", false, "serverAuth", kServerNames, -2 * kDay, -kDay, 13}, ca,
                  &made.expired_server);
    // The folder stays set, so files made before the failure are still removed at exit.
    if (!ok)
        made.error = "OpenSSL could not make the test certificates in " + made.folder;
    return made;
}

// Owns the folder for the process's lifetime.
struct MadeOnce {
    TestCertificates certificates = make_all();
    ~MadeOnce() {
        std::error_code ignored;
        // The folder is empty only when mkdtemp failed, and then there is nothing to remove.
        if (!certificates.folder.empty())
            fs::remove_all(certificates.folder, ignored);
    }
};

} // namespace

const TestCertificates &test_certificates() {
    // Initialised once even when several threads call at the same time. The reference stays valid
    // until static objects are destroyed at exit.
    static MadeOnce made;
    return made.certificates;
}

} // namespace corvus::test
