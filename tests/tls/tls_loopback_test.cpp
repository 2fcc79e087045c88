// The TLS client over real sockets, inside the private network namespace, against the
// tests' own TLS-speaking server (tests/support/tls_peer.h) and against a CORVUS server
// that knows nothing of TLS (tests/support/load_server.h): calls inside the session,
// the wire after the probe, the certificate checks, client certificates, ALPN, and
// servers that offer TLS and then fail it.
#include "tests/support/fake_platform.h"
#include "tests/support/load_server.h"
#include "tests/support/private_namespace.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_peer.h"

#include <corvus/tls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <unistd.h>

namespace corvus::test {
namespace {

// Drives corvus_tls_client_start() and the calls after it over loopback connections, and compares
// what the client reports with what the server recorded. The fixture prepares default settings
// that trust the test CA; a test adjusts them, starts a server, connects through start_on() and
// then makes calls on the same client. Results show up in three places: the returned status, the
// outcome with its state and reason, and the client's last error. What the server recorded is read
// after close_client() and then join(), in that order, so that the connection has ended and the
// server has finished writing.
constexpr uint32_t kProgram = 0x20000777;
constexpr uint32_t kVersion = 1;
// Five seconds, given separately to each start and each call.
constexpr timeval kTimeout = {5, 0};
// An argument whose bytes the tests look for on the wire.
constexpr const char *kSecret = "corvus-secret-argument-7f3a9c";

// An empty haystack gives false for any text, so a test that expects absence must also show that
// something was captured.
bool contains(const Bytes &haystack, const std::string &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Owns one client and its socket at a time. A test that connects more than once must call
// close_client() in between, since start_on() overwrites both members.
class TlsLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip or a failed assertion here keeps the test body from running, but TearDown still
        // runs; close_client() then finds the null client and the socket at -1 and does nothing.
        if (!own_network_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
        ASSERT_EQ(certificates.error, "");
        corvus_tls_client_settings_init(&settings);
        // The settings hold bare pointers, so the strings they point to must outlive the start;
        // these belong to the certificate set, which the fixture refers to throughout.
        settings.ca_file = certificates.ca.c_str();
    }
    void TearDown() override { close_client(); }

    // A server with the good certificate, which asks for no client certificate and selects no ALPN
    // protocol unless the test fills those fields in.
    TlsPeerSettings server_settings(TlsPeerMode mode = TlsPeerMode::tls) const {
        TlsPeerSettings made;
        made.mode = mode;
        made.certificate = certificates.server.certificate;
        made.key = certificates.server.key;
        return made;
    }

    // A client connected to the port, and TLS started on it with the settings.
    rpc_status start_on(uint16_t port) {
        sockaddr_in address = loopback(port);
        socket = ANY_SOCKET;
        client = clnttcp_create(&address, kProgram, kVersion, &socket, 0, 0);
        EXPECT_NE(client, nullptr);
        // EXPECT_NE does not leave the function, so this return keeps a null client from reaching
        // the TLS start.
        if (!client)
            return RPC_FAILED;
        return corvus_tls_client_start(client, &settings, kTimeout, &outcome);
    }

    // Destroys the client before closing the socket, because ending the session still has to send
    // its closure alert. Both members are reset, so a second call, such as TearDown's after a test
    // has closed by itself, has no effect.
    void close_client() {
        if (client)
            client->ops->destroy(client);
        client = nullptr;
        if (socket >= 0)
            ::close(socket);
        socket = -1;
    }

    // Calls procedure 1, which answers with its argument plus one: 41 gives 42.
    rpc_status add_one(int32_t in, int32_t *out) {
        return client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), out,
                                 kTimeout);
    }

    rpc_status string_length(const char *text, uint32_t *length) {
        // xdr_wrapstring takes the address of a char pointer, hence the local variable; encoding
        // an argument only reads the text.
        char *argument = const_cast<char *>(text);
        return client->ops->call(client, 2, XDR_FILTER(xdr_wrapstring), &argument,
                                 XDR_FILTER(xdr_u_long), length, kTimeout);
    }

    // Gives the error of the client's latest operation, so it must be read before another call
    // replaces it.
    rpc_error last_error() {
        rpc_error error{};
        client->ops->get_error(client, &error);
        return error;
    }

    const TestCertificates &certificates = test_certificates();
    corvus_tls_client_settings settings{};
    corvus_tls_outcome outcome{};
    rpc_client *client = nullptr;
    int16_t socket = -1;
};

// 200 calls inside one session, then the closure alert: under the sanitizers this also
// shows the session, its buffers and the layer all released.
TEST_F(TlsLoopback, CallsGoInsideTheSessionAndDestroyEndsItWithAClosureAlert) {
    TlsPeer server(server_settings());
    ASSERT_TRUE(server.start());
    ASSERT_EQ(start_on(server.port()), RPC_SUCCESS) << outcome.reason;
    EXPECT_EQ(outcome.state, CORVUS_TLS_ON);
    EXPECT_NE(std::strstr(outcome.reason, "TLSv1.3"), nullptr) << outcome.reason;
    for (int32_t i = 0; i < 200; ++i) {
        int32_t out = 0;
        // A different argument each time exposes a reply matched to the wrong call: i = 3 sends
        // 3000 and must get 3001.
        ASSERT_EQ(add_one(i * 1000, &out), RPC_SUCCESS) << i;
        ASSERT_EQ(out, i * 1000 + 1);
    }
    uint32_t length = 0;
    ASSERT_EQ(string_length(kSecret, &length), RPC_SUCCESS);
    EXPECT_EQ(length, std::strlen(kSecret));
    close_client();
    server.join();
    EXPECT_TRUE(server.probe_seen);
    // The 200 additions and the one string call; the probe is not counted.
    EXPECT_EQ(server.calls_served, 201);
    EXPECT_TRUE(server.closure_alert) << server.failure;
    EXPECT_EQ(server.alpn_offered, "") << "ALPN is off unless set";
}

// The search finds the argument in a clear session's capture, and not in a TLS one's.
TEST_F(TlsLoopback, TheWireAfterTheProbeCarriesNoClearTextOfTheCalls) {
    // Indexed by the loop's bool: 0 holds the clear session, 1 the TLS one. The clear capture is
    // the control which proves that the search can find the argument.
    Bytes captures[2];
    for (bool tls : {false, true}) {
        TlsPeer server(server_settings(tls ? TlsPeerMode::tls : TlsPeerMode::clear));
        ASSERT_TRUE(server.start());
        // The same policy serves both rounds; one that required TLS would fail the start in the
        // clear round.
        settings.policy = CORVUS_TLS_OPPORTUNISTIC;
        ASSERT_EQ(start_on(server.port()), RPC_SUCCESS) << outcome.reason;
        EXPECT_EQ(outcome.state, tls ? CORVUS_TLS_ON : CORVUS_TLS_CLEAR);
        uint32_t length = 0;
        ASSERT_EQ(string_length(kSecret, &length), RPC_SUCCESS);
        close_client();
        server.join();
        captures[tls] = server.captured;
    }
    EXPECT_TRUE(contains(captures[0], kSecret)) << "the search would not find it";
    EXPECT_FALSE(captures[1].empty());
    EXPECT_FALSE(contains(captures[1], kSecret));
    // A shorter piece is searched for as well, in case the argument were split across the capture.
    EXPECT_FALSE(contains(captures[1], "corvus-secret"));
    // After the probe the client's bytes are TLS records from the first (a handshake).
    ASSERT_GE(captures[1].size(), 3u);
    // 0x16 is the TLS record type for a handshake, and 0x03 the major byte of the record's
    // version.
    EXPECT_EQ(captures[1][0], 0x16);
    EXPECT_EQ(captures[1][1], 0x03);
}

TEST_F(TlsLoopback, TheServerNameIsCheckedByAddressByDefaultAndByNameWhenGiven) {
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile. With a null name the certificate is checked against the address connected to.
    for (const char *name : {static_cast<const char *>(nullptr), "localhost", "127.0.0.1"}) {
        TlsPeer server(server_settings());
        ASSERT_TRUE(server.start());
        settings.server_name = name;
        EXPECT_EQ(start_on(server.port()), RPC_SUCCESS)
            << (name ? name : "(address)") << ": " << outcome.reason;
        int32_t out = 0;
        EXPECT_EQ(add_one(1, &out), RPC_SUCCESS);
        close_client();
    }
}

TEST_F(TlsLoopback, TrustedCertificatesMayComeFromAFolder) {
    TlsPeer server(server_settings());
    ASSERT_TRUE(server.start());
    // SetUp has set the file, so it is cleared here; otherwise the start could succeed without the
    // folder being used.
    settings.ca_file = nullptr;
    settings.ca_directory = certificates.ca_directory.c_str();
    EXPECT_EQ(start_on(server.port()), RPC_SUCCESS) << outcome.reason;
    close_client();
}

// ---- The server's certificate fails the check ------------------------------------------

struct CertificateCase {
    const char *name;
    // A pointer to member lets the table be built when the tests are registered, without touching
    // the certificates; the test body applies it to the fixture's set.
    CertifiedKey TestCertificates::*server; // what the server shows
    bool trust_other_ca;                    // the client trusts the second CA only
    const char *server_name;                // what the client asked for
    const char *reason;                     // in the outcome's words
};

// GoogleTest finds this by argument type, so it must stay in the struct's namespace; without it a
// failure would print the raw bytes of the case.
void PrintTo(const CertificateCase &c, std::ostream *out) {
    *out << c.name;
}

class TlsCertificateCheck : public TlsLoopback,
                            public ::testing::WithParamInterface<CertificateCase> {};

// Each case differs from a working setup in the certificate shown, the CA trusted or the name
// asked for, and the reason text tells which check failed. The server's own count at the end
// confirms that no call reached it.
TEST_P(TlsCertificateCheck, FailsTheStartAsAnInvalidResponseAndNoCallGoesOut) {
    const CertificateCase &c = GetParam();
    TlsPeerSettings peer = server_settings();
    // The parentheses are needed: member access binds tighter than the pointer-to-member operator.
    peer.certificate = (certificates.*c.server).certificate;
    peer.key = (certificates.*c.server).key;
    TlsPeer server(peer);
    ASSERT_TRUE(server.start());
    if (c.trust_other_ca)
        settings.ca_file = certificates.untrusted_ca.c_str();
    settings.server_name = c.server_name;
    settings.policy = CORVUS_TLS_OPPORTUNISTIC; // never in clear after a failed handshake
    EXPECT_EQ(start_on(server.port()), RPC_AUTH_ERROR);
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    EXPECT_NE(std::strstr(outcome.reason, c.reason), nullptr) << outcome.reason;
    EXPECT_EQ(last_error().status, RPC_AUTH_ERROR);
    EXPECT_EQ(last_error().why, AUTH_INVALID_RESPONSE);
    // The client carries no call after it, in clear or otherwise.
    int32_t out = 0;
    // The failed start leaves the client unusable, and a later call reports the same error again.
    EXPECT_EQ(add_one(1, &out), RPC_AUTH_ERROR);
    EXPECT_EQ(last_error().why, AUTH_INVALID_RESPONSE);
    close_client();
    server.join();
    EXPECT_EQ(server.calls_served, 0);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, TlsCertificateCheck,
    ::testing::Values(CertificateCase{"UntrustedCa", &TestCertificates::untrusted_server, false,
                                      nullptr, "unable to get local issuer certificate"},
                      CertificateCase{"TrustingTheWrongCa", &TestCertificates::server, true,
                                      nullptr, "unable to get local issuer certificate"},
                      CertificateCase{"NameMismatch", &TestCertificates::server, false,
                                      "corvus.invalid", "hostname mismatch"},
                      CertificateCase{"AddressMismatch", &TestCertificates::server, false,
                                      "127.0.0.2", "IP address mismatch"},
                      CertificateCase{"Expired", &TestCertificates::expired_server, false, nullptr,
                                      "certificate has expired"}),
    [](const ::testing::TestParamInfo<CertificateCase> &info) { return info.param.name; });

// ---- Client certificates -----------------------------------------------------------------

TEST_F(TlsLoopback, AServerThatWantsAClientCertificateGetsTheClients) {
    TlsPeerSettings peer = server_settings();
    // Naming a CA here is what makes the server ask for a client certificate.
    peer.client_ca = certificates.ca;
    TlsPeer server(peer);
    ASSERT_TRUE(server.start());
    settings.certificate_file = certificates.client.certificate.c_str();
    settings.key_file = certificates.client.key.c_str();
    ASSERT_EQ(start_on(server.port()), RPC_SUCCESS) << outcome.reason;
    int32_t out = 0;
    EXPECT_EQ(add_one(41, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 42);
    close_client();
    server.join();
    // The subject is the one the server read from the certificate it received, so this shows that
    // the configured one was sent.
    EXPECT_NE(server.client_subject.find("CN=corvus-test-client"), std::string::npos)
        << server.client_subject;
}

// TLS 1.3 gives the server's verdict on the client after the client's side of the
// handshake is over: the first call reports it.
TEST_F(TlsLoopback, AClientWithoutTheCertificateAServerRequiresIsRefusedAtItsFirstCall) {
    TlsPeerSettings peer = server_settings();
    peer.client_ca = certificates.ca;
    TlsPeer server(peer);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(start_on(server.port()), RPC_SUCCESS) << outcome.reason;
    int32_t out = 0;
    EXPECT_EQ(add_one(41, &out), RPC_AUTH_ERROR);
    // A refusal by the server is a rejected credential, unlike an invalid response, which means
    // the client did not accept what the server sent.
    EXPECT_EQ(last_error().why, AUTH_REJECTED_CREDENTIAL);
    close_client();
    server.join();
    EXPECT_EQ(server.calls_served, 0);
    EXPECT_NE(server.failure, "");
}

// ---- ALPN --------------------------------------------------------------------------------

TEST_F(TlsLoopback, AlpnIsOfferedWhenSetAndRequiredOfTheServer) {
    {
        TlsPeerSettings peer = server_settings();
        peer.alpn = "corvus-test";
        TlsPeer server(peer);
        ASSERT_TRUE(server.start());
        settings.alpn = "corvus-test";
        EXPECT_EQ(start_on(server.port()), RPC_SUCCESS) << outcome.reason;
        close_client();
        server.join();
        // ALPN puts a length byte before each protocol name: "corvus-test" has 11 characters,
        // hence 0x0b. The literal is split because the c that follows is a hex digit and would be
        // read as part of the escape.
        EXPECT_EQ(server.alpn_offered, std::string("\x0b") + "corvus-test");
    }
    {
        TlsPeer server(server_settings()); // chooses no protocol
        ASSERT_TRUE(server.start());
        settings.alpn = "corvus-test";
        // The certificate is good here, so the missing protocol choice alone fails the start.
        EXPECT_EQ(start_on(server.port()), RPC_AUTH_ERROR);
        EXPECT_EQ(last_error().why, AUTH_INVALID_RESPONSE);
        EXPECT_NE(std::strstr(outcome.reason, "ALPN"), nullptr) << outcome.reason;
        close_client();
    }
}

// ---- Servers that offer TLS and then fail it ---------------------------------------------

struct BrokenOfferCase {
    const char *name;
    TlsPeerMode mode;
    // Tells the two failures apart: bytes that are not TLS make an invalid response, while a
    // closed connection counts as a rejection.
    auth_stat why;
};

class TlsBrokenOffer : public TlsLoopback, public ::testing::WithParamInterface<BrokenOfferCase> {};

// The opportunistic policy allows clear text when the server makes no offer. Once TLS has been
// offered, a failure ends the start, and the following call must fail too instead of going out in
// clear.
TEST_P(TlsBrokenOffer, FailsTheStartAsAnAuthenticationErrorEvenOpportunistically) {
    TlsPeer server(server_settings(GetParam().mode));
    ASSERT_TRUE(server.start());
    settings.policy = CORVUS_TLS_OPPORTUNISTIC;
    EXPECT_EQ(start_on(server.port()), RPC_AUTH_ERROR) << outcome.reason;
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    EXPECT_EQ(last_error().why, GetParam().why) << outcome.reason;
    int32_t out = 0;
    EXPECT_EQ(add_one(1, &out), RPC_AUTH_ERROR);
    close_client();
    server.join();
    EXPECT_EQ(server.calls_served, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, TlsBrokenOffer,
    ::testing::Values(BrokenOfferCase{"GarbageAfterStarttls", TlsPeerMode::garbage,
                                      AUTH_INVALID_RESPONSE},
                      BrokenOfferCase{"ClosedAfterStarttls", TlsPeerMode::close_after_offer,
                                      AUTH_REJECTED_CREDENTIAL}),
    [](const ::testing::TestParamInfo<BrokenOfferCase> &info) { return info.param.name; });

// ---- A CORVUS server, which knows nothing of TLS -----------------------------------------

TEST_F(TlsLoopback, AnOpportunisticClientOfAServerWithoutTlsGoesInClearAndSaysSo) {
    LoadServer server;
    ASSERT_TRUE(server.start());
    sockaddr_in address = loopback(server.tcp_port);
    // This path does not use start_on(), but it fills the same client and socket members, so
    // TearDown cleans up as usual.
    client = load_client(true, address, &socket);
    ASSERT_NE(client, nullptr);
    settings.policy = CORVUS_TLS_OPPORTUNISTIC;
    ASSERT_EQ(corvus_tls_client_start(client, &settings, kTimeout, &outcome), RPC_SUCCESS);
    EXPECT_EQ(outcome.state, CORVUS_TLS_CLEAR);
    EXPECT_NE(std::strstr(outcome.reason, "in clear"), nullptr) << outcome.reason;
    // The same connection carries on after the probe, so the unanswered offer must leave the
    // client usable for ordinary calls.
    EXPECT_TRUE(echo_is_right(client, 7, tagged_data(7, 100), kTimeout));
}

// The server answers the probe as the NULL call it is, without the STARTTLS verifier.
TEST_F(TlsLoopback, ARequiringClientOfAServerWithoutTlsFailsAsTooWeak) {
    LoadServer server;
    ASSERT_TRUE(server.start());
    sockaddr_in address = loopback(server.tcp_port);
    client = load_client(true, address, &socket);
    ASSERT_NE(client, nullptr);
    // The policy is left as the defaults set it, and this result shows that the default requires
    // TLS.
    EXPECT_EQ(corvus_tls_client_start(client, &settings, kTimeout, &outcome), RPC_AUTH_ERROR);
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    EXPECT_EQ(last_error().why, AUTH_TOO_WEAK) << outcome.reason;
    EXPECT_NE(std::strstr(outcome.reason, "without offering TLS"), nullptr) << outcome.reason;
    EXPECT_FALSE(echo_is_right(client, 7, tagged_data(7, 100), kTimeout)) << "a call in clear";
}

} // namespace
} // namespace corvus::test
