// The key-value example over TLS (RFC 9289) end to end: in a namespace of the test's
// own, corvus-portmapper and kv_server --tls-cert/--tls-key run as child processes with
// the certificates the tests make (tests/support/test_certificates.h); the test's own
// TLS client calls every procedure through the generated stubs, kv_client --tls-ca
// calls as a user would, and corvus-info ping --tls-probe asks whether TLS is offered.
#include "tests/support/test_certificates.h"
#include "tests/tools/daemon_fixture.h"

#include "kv.h"

#include <corvus/rpcb.h>
#include <corvus/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::run_program;
using test::run_result;
using test::test_certificates;

char *text(const char *s) {
    return const_cast<char *>(s);
}

bool has(const std::string &output, const std::string &line) {
    return output.find(line) != std::string::npos;
}

constexpr timeval kTimeout = {5, 0};
// The client certificate's subject as the server gives it, in RFC 2253 form.
constexpr const char *kClientSubject = "CN=corvus-test-client,O=corvus tests";

class KeyValueOverTls : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(test_certificates().error, "");
        start_daemon();
    }
    void TearDown() override {
        close_client();
        DaemonFixture::TearDown();
    }

    // kv_server's TLS options: its certificate, and the extra ones given.
    static std::vector<std::string> tls_server(const std::vector<std::string> &extra = {}) {
        const auto &c = test_certificates();
        std::vector<std::string> args = {"--tls-cert", c.server.certificate, "--tls-key",
                                         c.server.key};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // kv_client over tcp to 127.0.0.1 with the arguments, with UNIX credentials.
    static run_result kv_client(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/usr/bin/env", "UNIX.UID=1234", "UNIX.GID=56",
                                         program_path("kv_client")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, 20000);
    }

    // A TCP client to the key-value server (its port through the port mapper), TLS
    // started on it with the trusted CA and, when asked, the client's certificate.
    rpc_status start_client(bool with_certificate) {
        const auto &c = test_certificates();
        sockaddr_in server = ipv4("127.0.0.1", 0);
        client = clnttcp_create(&server, KV_PROGRAM, KV_VERSION, &socket, 0, 0);
        if (!client)
            return RPC_FAILED;
        corvus_tls_client_settings settings;
        corvus_tls_client_settings_init(&settings);
        settings.ca_file = c.ca.c_str();
        if (with_certificate) {
            settings.certificate_file = c.client.certificate.c_str();
            settings.key_file = c.client.key.c_str();
        }
        return corvus_tls_client_start(client, &settings, kTimeout, &outcome);
    }

    void close_client() {
        if (client) {
            if (client->auth)
                client->auth->ops->destroy(client->auth);
            client->ops->destroy(client);
        }
        client = nullptr;
        if (socket != ANY_SOCKET)
            ::close(socket);
        socket = ANY_SOCKET;
    }

    int16_t socket = ANY_SOCKET;
    rpc_client *client = nullptr;
    corvus_tls_outcome outcome{};
};

// Every procedure through the generated stubs inside one TLS session, the client showing
// its certificate to a server that asks for one; the server's line for each call names
// the certificate's subject beside the UNIX credential.
TEST_F(KeyValueOverTls, EveryProcedureTravelsInsideTheSessionAndTheLogNamesTheSubject) {
    ASSERT_NE(start_kv_server(tls_server({"--tls-ca", test_certificates().ca})), 0);
    ASSERT_EQ(start_client(true), RPC_SUCCESS) << outcome.reason;
    EXPECT_EQ(outcome.state, CORVUS_TLS_ON) << outcome.reason;
    client->auth->ops->destroy(client->auth);
    client->auth = authunix_create("tls-test-host", 1234, 56, 0, nullptr);
    ASSERT_NE(client->auth, nullptr);

    EXPECT_EQ(kv_null_1(client, kTimeout), RPC_SUCCESS);
    kv_tag tags[] = {text("demo"), text("paint")};
    int32_t ten_minutes = 600;
    kv_entry colour = {text("colour"), text("ultramarine"), {2, tags}, &ten_minutes};
    kv_entry shape = {text("shape"), text("dodecahedron"), {0, nullptr}, nullptr};
    for (kv_entry *entry : {&colour, &shape}) {
        rpc_bool stored = 0;
        ASSERT_EQ(kv_put_1(client, entry, &stored, kTimeout), RPC_SUCCESS) << entry->key;
        EXPECT_TRUE(stored) << entry->key;
    }

    kv_key key = text("colour");
    kv_get_result answer{};
    ASSERT_EQ(kv_get_1(client, &key, &answer, kTimeout), RPC_SUCCESS);
    ASSERT_EQ(answer.status, KV_OK);
    ASSERT_NE(answer.entry, nullptr);
    EXPECT_STREQ(answer.entry->value, "ultramarine");
    ASSERT_EQ(answer.entry->tags.count, 2);
    EXPECT_STREQ(answer.entry->tags.elements[1], "paint");
    ASSERT_NE(answer.entry->expires, nullptr);
    EXPECT_EQ(*answer.entry->expires, 600);
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_kv_get_result), &answer));
    key = text("missing");
    ASSERT_EQ(kv_get_1(client, &key, &answer, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(answer.entry, nullptr);

    kv_keys_result listing{};
    ASSERT_EQ(kv_keys_1(client, &listing, kTimeout), RPC_SUCCESS);
    ASSERT_EQ(listing.status, KV_OK);
    ASSERT_EQ(listing.keys.count, 2);
    EXPECT_STREQ(listing.keys.elements[0], "colour");
    EXPECT_STREQ(listing.keys.elements[1], "shape");
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_kv_keys_result), &listing));

    const std::string log = kv_output();
    EXPECT_TRUE(
        has(log, "kv_server: TLS on TCP and TCP/IPv6, optional: callers in clear are served too; "
                 "client certificates of " +
                     test_certificates().ca))
        << log;
    for (const char *call :
         {"PUT \"colour\"", "PUT \"shape\"", "GET \"colour\"", "GET \"missing\"", "KEYS"})
        EXPECT_TRUE(has(log, std::string("kv_server: ") + call +
                                 " from uid 1234 gid 56 on \"tls-test-host\", certificate \"" +
                                 kClientSubject + "\"\n"))
            << call << "\n"
            << log;
}

// The example client as a user runs it: TLS with the trusted CA and its certificate,
// every call inside it, the outcome said first; the server's lines name the subject.
TEST_F(KeyValueOverTls, TheExampleClientCallsOverTlsAndSaysSo) {
    const auto &c = test_certificates();
    ASSERT_NE(start_kv_server(tls_server({"--tls-ca", c.ca})), 0);
    run_result r = kv_client({"tcp", "127.0.0.1", "--tls-ca", c.ca, "--tls-cert",
                              c.client.certificate, "--tls-key", c.client.key});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kv_client: with 127.0.0.1, TLS is on: TLSv1.3")) << r.output;
    EXPECT_TRUE(has(r.output, "kv_client over TCP with TLS:\n")) << r.output;
    EXPECT_TRUE(has(r.output, "  GET colour   -> \"ultramarine\", tags: demo paint, expires in "
                              "600 s\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "  KEYS       -> colour shape\n")) << r.output;
    EXPECT_TRUE(has(kv_output(), std::string("kv_server: KEYS from uid 1234 gid 56 on \"")))
        << kv_output();
    EXPECT_TRUE(has(kv_output(), std::string(", certificate \"") + kClientSubject + "\"\n"))
        << kv_output();
}

// A server that offers TLS optionally serves a client in clear as before: its lines say
// nothing of a certificate. A TLS client without a certificate, where none is asked
// for, is said to have come over TLS without one.
TEST_F(KeyValueOverTls, AnOptionalServerServesClearClientsAndTlsClientsWithoutCertificates) {
    const auto &c = test_certificates();
    ASSERT_NE(start_kv_server(tls_server()), 0);
    for (const char *netid : {"udp", "tcp"}) {
        run_result clear = kv_client({netid});
        EXPECT_EQ(clear.status, 0) << netid << "\n" << clear.output;
        EXPECT_TRUE(has(clear.output, "  KEYS       -> colour shape\n")) << clear.output;
    }
    run_result tls = kv_client({"tcp", "127.0.0.1", "--tls-ca", c.ca});
    EXPECT_EQ(tls.status, 0) << tls.output;
    const std::string log = kv_output();
    EXPECT_TRUE(
        has(log, "kv_server: TLS on TCP and TCP/IPv6, optional: callers in clear are served too\n"))
        << log;
    EXPECT_TRUE(has(log, "kv_server: PUT \"colour\" from uid 1234 gid 56 on \"")) << log;
    EXPECT_TRUE(has(log, ", over TLS without a client certificate\n")) << log;
    EXPECT_FALSE(has(log, ", certificate \"")) << log;
}

// Under --tls-required a client in clear is refused, over TCP and over UDP alike, and
// says so in plain words; nothing is stored.
TEST_F(KeyValueOverTls, ARequiredServerRefusesClearClientsAndTheClientSaysWhy) {
    ASSERT_NE(start_kv_server(tls_server({"--tls-required"})), 0);
    for (const char *netid : {"tcp", "udp"}) {
        run_result r = kv_client({netid});
        EXPECT_EQ(r.status, 1) << netid << "\n" << r.output;
        EXPECT_TRUE(has(r.output, "kv_client: RPC_AUTH_ERROR; why = AUTH_TOO_WEAK (remote error)\n"
                                  "kv_client: the server refuses calls in clear: it requires TLS "
                                  "(kv_client tcp HOST --tls-ca F)\n"))
            << netid << "\n"
            << r.output;
    }
    run_result tls = kv_client({"tcp", "127.0.0.1", "--tls-ca", test_certificates().ca});
    EXPECT_EQ(tls.status, 0) << tls.output;
    const std::string log = kv_output();
    EXPECT_TRUE(
        has(log, "kv_server: TLS on TCP and TCP/IPv6, required: calls in clear are refused\n"))
        << log;
    // The one client over TLS stored its two entries; nothing came in clear.
    EXPECT_EQ(log.find("kv_server: PUT \"colour\" from"),
              log.rfind("kv_server: PUT \"colour\" from"))
        << log;
    EXPECT_TRUE(has(log, ", over TLS without a client certificate\n")) << log;
}

// TLS is offered on tcp6 as on tcp, and a required server refuses clear calls over tcp6
// and udp6 too: there is no clear way in beside the one with TLS. (The test certificate
// names localhost and 127.0.0.1, so the client over ::1 checks the name localhost.)
TEST_F(KeyValueOverTls, OverIpv6TooTlsIsOfferedAndClearCallsRefused) {
    const auto &c = test_certificates();
    ASSERT_NE(start_kv_server(tls_server({"--tls-required"})), 0);
    ASSERT_TRUE(has(kv_output(), "kv_server: IPv6: serving on ")) << kv_output();
    client = clnt_netid_create("::1", KV_PROGRAM, KV_VERSION, "tcp6", timeval{1, 0}, &socket);
    ASSERT_NE(client, nullptr);
    corvus_tls_client_settings settings;
    corvus_tls_client_settings_init(&settings);
    settings.ca_file = c.ca.c_str();
    settings.server_name = "localhost";
    ASSERT_EQ(corvus_tls_client_start(client, &settings, kTimeout, &outcome), RPC_SUCCESS)
        << outcome.reason;
    EXPECT_EQ(outcome.state, CORVUS_TLS_ON);
    kv_entry entry = {text("over-tcp6"), text("v"), {0, nullptr}, nullptr};
    rpc_bool stored = 0;
    ASSERT_EQ(kv_put_1(client, &entry, &stored, kTimeout), RPC_SUCCESS);
    EXPECT_TRUE(stored);

    for (const char *netid : {"tcp6", "udp6"}) {
        run_result r = kv_client({netid});
        EXPECT_EQ(r.status, 1) << netid << "\n" << r.output;
        EXPECT_TRUE(
            has(r.output, "kv_client: RPC_AUTH_ERROR; why = AUTH_TOO_WEAK (remote error)\n"))
            << netid << "\n"
            << r.output;
    }
    const std::string log = kv_output();
    EXPECT_TRUE(has(log, "kv_server: PUT \"over-tcp6\" from a caller without UNIX credentials, "
                         "over TLS without a client certificate\n"))
        << log;
    EXPECT_FALSE(has(log, "kv_server: PUT \"colour\"")) << log;
}

// The client refuses to call a server it cannot trust, and says why in the library's
// words; a server that asks for a certificate refuses a client without one, and the
// client says that too. Neither reaches a procedure.
TEST_F(KeyValueOverTls, TheClientSaysWhyTlsFailed) {
    const auto &c = test_certificates();
    ASSERT_NE(start_kv_server(tls_server({"--tls-ca", c.ca})), 0);
    run_result untrusted = kv_client({"tcp", "127.0.0.1", "--tls-ca", c.untrusted_ca});
    EXPECT_EQ(untrusted.status, 1) << untrusted.output;
    EXPECT_TRUE(has(untrusted.output, "kv_client: TLS with 127.0.0.1 failed: "))
        << untrusted.output;
    EXPECT_TRUE(has(untrusted.output, "certificate")) << untrusted.output;
    EXPECT_TRUE(has(untrusted.output, "kv_client: RPC_AUTH_ERROR; why = AUTH_INVALID_RESPONSE\n"))
        << untrusted.output;
    EXPECT_FALSE(has(untrusted.output, "kv_client over TCP")) << untrusted.output;

    run_result without = kv_client({"tcp", "127.0.0.1", "--tls-ca", c.ca});
    EXPECT_EQ(without.status, 1) << without.output;
    EXPECT_TRUE(has(without.output,
                    "kv_client: the server refused this client's TLS: it asks for a client "
                    "certificate it trusts (--tls-cert, --tls-key)\n"))
        << without.output;
    EXPECT_FALSE(has(kv_output(), "kv_server: PUT")) << kv_output();
}

// Against a server without TLS the client makes no call in clear, and says so.
TEST_F(KeyValueOverTls, TheClientMakesNoCallToAServerWithoutTls) {
    ASSERT_NE(start_kv_server(), 0);
    run_result r = kv_client({"tcp", "127.0.0.1", "--tls-ca", test_certificates().ca});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kv_client: TLS with 127.0.0.1 failed: the server ")) << r.output;
    EXPECT_TRUE(has(r.output, ", and TLS is required\n")) << r.output;
    EXPECT_FALSE(has(r.output, "kv_client over TCP")) << r.output;
    EXPECT_FALSE(has(kv_output(), "kv_server: PUT")) << kv_output();
}

// A certificate file that cannot be used stops the server before it registers anything.
TEST_F(KeyValueOverTls, AServerWhoseCertificateCannotBeUsedDoesNotStart) {
    const auto &c = test_certificates();
    // The key of another certificate.
    run_result r = run_program(
        {program_path("kv_server"), "--tls-cert", c.server.certificate, "--tls-key", c.client.key},
        10000);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kv_server: cannot offer TLS: ")) << r.output;
    EXPECT_FALSE(has(r.output, "serving program")) << r.output;
}

// ---- corvus-info ping --tls-probe ----

enum class offer { tls, tls_required, none };
void PrintTo(offer o, std::ostream *out) {
    *out << (o == offer::tls ? "TLS" : o == offer::tls_required ? "TLS required" : "no TLS");
}

class TlsProbe : public KeyValueOverTls, public ::testing::WithParamInterface<offer> {};

// The probe says whether the service offers TLS, and a service without TLS still
// answers (exit status 0 either way).
TEST_P(TlsProbe, PingSaysWhetherTheServiceOffersTls) {
    std::vector<std::string> args;
    if (GetParam() != offer::none)
        args = tls_server(GetParam() == offer::tls_required
                              ? std::vector<std::string>{"--tls-required"}
                              : std::vector<std::string>{});
    ASSERT_NE(start_kv_server(args), 0);
    run_result r = run_program(
        {program_path("corvus-info"), "ping", "--tls-probe", "tcp", "127.0.0.1", "536871169", "1"},
        10000);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "program 536871169 version 1 answers over TCP (")) << r.output;
    if (GetParam() == offer::none)
        EXPECT_TRUE(has(r.output, ") and offers no TLS (")) << r.output;
    else
        EXPECT_TRUE(has(r.output, ") and offers TLS (STARTTLS)\n")) << r.output;
    // The plain ping is unchanged beside it.
    run_result plain =
        run_program({program_path("corvus-info"), "ping", "tcp", "127.0.0.1", "536871169", "1"});
    if (GetParam() == offer::tls_required) {
        EXPECT_EQ(plain.status, 1) << plain.output;
    } else {
        EXPECT_EQ(plain.status, 0) << plain.output;
        EXPECT_FALSE(has(plain.output, "TLS")) << plain.output;
    }
}

// A service that denies the probe (as one may that knows no credential of flavor 7) has
// answered: the ping says it offers no TLS and why, exit status 0. The service here is a
// socket of the test's own, mapped with the port mapper, that takes one record, checks
// it is the probe (procedure 0, credential AUTH_TLS with an empty body, an empty
// AUTH_NONE verifier), and answers MSG_DENIED, AUTH_ERROR, AUTH_REJECTEDCRED.
TEST_F(KeyValueOverTls, PingSaysWhenAServiceDeniesTheProbe) {
    constexpr uint32_t kProgram = 0x20000AAA;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in any = ipv4("127.0.0.1", 0);
    socklen_t length = sizeof any;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&any), &length), 0);
    pmap mapping = {kProgram, 1, IPPROTO_TCP, ntohs(any.sin_port)};
    ASSERT_TRUE(pmap_call_bool(ipv4("127.0.0.1", PMAP_PORT), PMAPPROC_SET, &mapping));

    std::vector<uint32_t> probe; // the call's units after the record mark
    std::thread service([&] {
        pollfd wait = {listener, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1)
            return;
        int fd = ::accept(listener, nullptr, nullptr);
        std::vector<char> record = receive_some(fd, 5000);
        for (size_t at = 4; at + 4 <= record.size(); at += 4) {
            uint32_t unit;
            std::memcpy(&unit, record.data() + at, 4);
            probe.push_back(ntohl(unit));
        }
        if (!probe.empty()) {
            const uint32_t denial[] = {0x80000014u, probe[0], 1, 1, 1, 2};
            std::vector<char> bytes;
            for (uint32_t unit : denial) {
                uint32_t wire = htonl(unit);
                bytes.insert(bytes.end(), reinterpret_cast<char *>(&wire),
                             reinterpret_cast<char *>(&wire) + 4);
            }
            send_all(fd, bytes);
        }
        ::close(fd);
    });
    run_result r = run_program({program_path("corvus-info"), "ping", "--tls-probe", "tcp",
                                "127.0.0.1", std::to_string(kProgram), "1"},
                               10000);
    service.join();
    ::close(listener);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, ") and offers no TLS (it denied the probe: "
                              "AUTH_REJECTED_CREDENTIAL)\n"))
        << r.output;
    // xid, CALL, RPC version 2, program, version 1, procedure 0, AUTH_TLS (7) with an empty
    // body, AUTH_NONE with an empty body.
    ASSERT_EQ(probe.size(), 10u);
    EXPECT_EQ(std::vector<uint32_t>(probe.begin() + 1, probe.end()),
              (std::vector<uint32_t>{0, 2, kProgram, 1, 0, 7, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsProbe,
                         ::testing::Values(offer::tls, offer::tls_required, offer::none),
                         [](const ::testing::TestParamInfo<offer> &info) {
                             return std::string(info.param == offer::tls            ? "OffersTls"
                                                : info.param == offer::tls_required ? "RequiresTls"
                                                                                    : "WithoutTls");
                         });

} // namespace
} // namespace corvus::tools_test
