// The TLS server's connections in svc_run on the platform double, on its virtual clock:
// a handshake left in the middle is closed when a record's time has passed since the
// probe's answer left, and callers that come meanwhile are answered at once.
#include "tests/support/rpc_records.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_certificates.h"

#include <corvus/svc_control.h>
#include <corvus/tls.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <arpa/inet.h>

namespace corvus::test {
namespace {

sockaddr_in caller_address(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

Bytes probe_record(uint32_t xid) {
    return record(cat({unit(xid), unit(CALL), unit(2), unit(kEchoProgram), unit(kEchoVersion),
                       unit(0), opaque_auth_bytes(AUTH_TLS), opaque_auth_bytes(AUTH_NULL)}));
}

// When each connection closed on the virtual clock, and why.
struct Closings {
    FakePlatform *fake;
    std::map<int16_t, std::pair<int16_t, int64_t>> by_socket;
};

void note_closing(svc_transport *connection, int16_t event, void *context) {
    auto *closings = static_cast<Closings *>(context);
    if (event != SVC_CONNECTION_OPENED)
        closings->by_socket[connection->socket] = {event, closings->fake->elapsed_ms()};
}

class TlsServerOnTheClock : public ServerTest {
  protected:
    void TearDown() override {
        svc_observe_connections(nullptr, nullptr);
        svc_observe_refusals(nullptr, nullptr);
        if (listener)
            listener->ops->destroy(listener);
        ServerTest::TearDown();
    }

    void enable(uint32_t record_time_ms,
                corvus_tls_server_policy policy = CORVUS_TLS_SERVER_OPTIONAL) {
        const TestCertificates &certificates = test_certificates();
        ASSERT_EQ(certificates.error, "");
        listener = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_NE(listener, nullptr);
        svc_limits limits;
        ASSERT_EQ(xprt_get_limits(listener, &limits), SVC_LIMITS_SET);
        limits.record_time_ms = record_time_ms;
        ASSERT_EQ(xprt_set_limits(listener, &limits), SVC_LIMITS_SET);
        corvus_tls_server_settings settings;
        corvus_tls_server_settings_init(&settings);
        settings.certificate_file = certificates.server.certificate.c_str();
        settings.key_file = certificates.server.key.c_str();
        settings.policy = policy;
        corvus_tls_outcome outcome;
        ASSERT_EQ(corvus_tls_server_enable(listener, &settings, &outcome), RPC_SUCCESS)
            << outcome.reason;
        closings.fake = &fake_;
        svc_observe_connections(note_closing, &closings);
    }

    svc_transport *listener = nullptr;
    Closings closings;
};

TEST_F(TlsServerOnTheClock, AStalledHandshakeEndsAtTheRecordTimeAndOthersAreServedMeanwhile) {
    enable(20'000);
    int16_t staller = fake_.incoming_connection(listener->socket, caller_address("10.0.0.1", 1));
    // The probe, then at 5 s the first bytes of a ClientHello, then nothing.
    fake_.on(staller)
        .bytes(probe_record(0x51))
        .after_ms(5000)
        .bytes(hex("16 03 01 02 00 01 00 01 fc 03 03"));
    std::vector<int16_t> callers;
    for (int64_t at : {1000, 6000, 19'000}) {
        int16_t caller =
            fake_.incoming_connection(listener->socket, caller_address("10.0.0.2", 2), at);
        fake_.on(caller)
            .bytes(record(call_bytes(static_cast<uint32_t>(at), kAddOne, unit(41))))
            .after_ms(10)
            .closed();
        callers.push_back(caller);
    }

    svc_run();

    std::vector<SentData> to_staller = fake_.sent_on(staller);
    ASSERT_EQ(to_staller.size(), 1u);
    EXPECT_EQ(to_hex(to_staller[0].bytes),
              to_hex(hex("80000020 00000051 00000001 00000000 00000000 00000008"
                         " 53544152 54544c53 00000000")));
    EXPECT_EQ(to_staller[0].at_ms, 0);
    // Closed a record's time after the answer left, not after its last bytes came.
    ASSERT_EQ(closings.by_socket.count(staller), 1u);
    EXPECT_EQ(closings.by_socket[staller].first, SVC_CLOSED_RECORD_TIME);
    EXPECT_EQ(closings.by_socket[staller].second, 20'000);
    for (int16_t caller : callers) {
        std::vector<SentData> replies = fake_.sent_on(caller);
        ASSERT_EQ(replies.size(), 1u) << caller;
        uint32_t xid = unit_at(replies[0].bytes, 4);
        EXPECT_EQ(replies[0].at_ms, static_cast<int64_t>(xid)) << "answered when it called";
        EXPECT_EQ(to_hex(replies[0].bytes), to_hex(record(success_reply(xid, unit(42)))));
    }
}

void note_refusal(svc_transport *, const svc_refusal *refusal, void *context) {
    static_cast<std::vector<svc_refusal> *>(context)->push_back(*refusal);
}

// The layer's denials reach no service and are told to the refusals' observer as the
// dispatcher's own are.
TEST_F(TlsServerOnTheClock, DenialsOfTheLayerAreToldAsAuthenticationRefusals) {
    enable(35'000, CORVUS_TLS_SERVER_REQUIRED);
    std::vector<svc_refusal> refusals;
    svc_observe_refusals(note_refusal, &refusals);
    int answered_before = echo_calls_answered();
    int16_t s = fake_.incoming_connection(listener->socket, caller_address("10.0.0.4", 4));
    Bytes tls_elsewhere =
        record(cat({unit(0x72), unit(CALL), unit(2), unit(kEchoProgram), unit(kEchoVersion),
                    unit(kAddOne), opaque_auth_bytes(AUTH_TLS), opaque_auth_bytes(AUTH_NULL)}));
    fake_.on(s)
        .bytes(record(call_bytes(0x71, kNullProcedure)))
        .bytes(tls_elsewhere)
        .after_ms(10)
        .closed();

    svc_run();

    EXPECT_EQ(to_hex(fake_.stream_sent(s)),
              to_hex(cat({record(hex("00000071 00000001 00000001 00000001 00000005")),
                          record(hex("00000072 00000001 00000001 00000001 00000001"))})));
    EXPECT_EQ(echo_calls_answered(), answered_before);
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].reason, SVC_REFUSED_AUTH);
    EXPECT_EQ(refusals[0].why, AUTH_TOO_WEAK);
    EXPECT_EQ(refusals[0].xid, 0x71u);
    EXPECT_EQ(refusals[1].reason, SVC_REFUSED_AUTH);
    EXPECT_EQ(refusals[1].why, AUTH_BOGUS_CREDENTIAL);
    EXPECT_EQ(refusals[1].credential_flavor, AUTH_TLS);
    EXPECT_EQ(refusals[1].procedure, kAddOne);
}

// A caller that sends a call, the probe and another call at once, and whose first reply
// still waits for room when the probe is answered: the call after the probe is never
// served, in clear or otherwise, and the connection closes once the answer has left.
TEST_F(TlsServerOnTheClock, ACallBehindTheProbeIsNeverServedEvenWhileRepliesWait) {
    enable(35'000);
    int16_t s = fake_.incoming_connection(listener->socket, caller_address("10.0.0.6", 6));
    fake_.on(s).peer_stops_reading(1000);
    fake_.on(s).bytes(cat({record(call_bytes(0x91, kLongResult, unit(8000))), probe_record(0x92),
                           record(call_bytes(0x93, kAddOne, unit(1)))}));
    std::map<int16_t, std::pair<int16_t, int64_t>> &closed = closings.by_socket;

    svc_run();

    std::vector<Bytes> replies = split_records(fake_.stream_sent(s));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0] == success_reply(0x91, Bytes(8000, 0x5A)));
    EXPECT_EQ(to_hex(replies[1]), to_hex(hex("00000092 00000001 00000000 00000000 00000008"
                                             " 53544152 54544c53 00000000")));
    ASSERT_EQ(closed.count(s), 1u);
    EXPECT_EQ(closed[s].first, SVC_CLOSED_FAILED);
}

// Settings that cannot be used fail the enabling and leave the listener as it was.
struct UnusableCase {
    const char *name;
    std::function<void(corvus_tls_server_settings &, const TestCertificates &)> spoil;
};

void PrintTo(const UnusableCase &c, std::ostream *out) {
    *out << c.name;
}

class TlsServerUnusableSettings : public TlsServerOnTheClock,
                                  public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(TlsServerUnusableSettings, FailWithEinvalAndTheListenerKeepsItsTls) {
    enable(35'000);
    const TestCertificates &certificates = test_certificates();
    corvus_tls_server_settings settings;
    corvus_tls_server_settings_init(&settings);
    settings.certificate_file = certificates.server.certificate.c_str();
    settings.key_file = certificates.server.key.c_str();
    GetParam().spoil(settings, certificates);
    corvus_tls_outcome outcome;
    errno = 0;
    EXPECT_EQ(corvus_tls_server_enable(listener, &settings, &outcome), RPC_SYSTEM_ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    EXPECT_NE(outcome.reason[0], '\0');
    // The listener still offers TLS.
    int16_t s = fake_.incoming_connection(listener->socket, caller_address("10.0.0.5", 5));
    fake_.on(s).bytes(probe_record(0x81)).after_ms(10).closed();
    svc_run();
    EXPECT_EQ(to_hex(fake_.stream_sent(s)),
              to_hex(hex("80000020 00000081 00000001 00000000 00000000 00000008"
                         " 53544152 54544c53 00000000")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsServerUnusableSettings,
    ::testing::Values(UnusableCase{"NoCertificate",
                                   [](corvus_tls_server_settings &s, const TestCertificates &) {
                                       s.certificate_file = nullptr;
                                   }},
                      UnusableCase{"NoKey", [](corvus_tls_server_settings &s,
                                               const TestCertificates &) { s.key_file = nullptr; }},
                      UnusableCase{"UnreadableCertificate",
                                   [](corvus_tls_server_settings &s, const TestCertificates &c) {
                                       static std::string missing;
                                       missing = c.folder + "/missing.pem";
                                       s.certificate_file = missing.c_str();
                                   }},
                      UnusableCase{"KeyOfAnotherCertificate",
                                   [](corvus_tls_server_settings &s, const TestCertificates &c) {
                                       s.key_file = c.client.key.c_str();
                                   }},
                      UnusableCase{"UnreadableClientCa",
                                   [](corvus_tls_server_settings &s, const TestCertificates &c) {
                                       static std::string missing;
                                       missing = c.folder + "/missing-ca.pem";
                                       s.client_ca_file = missing.c_str();
                                   }},
                      UnusableCase{"EmptyAlpn", [](corvus_tls_server_settings &s,
                                                   const TestCertificates &) { s.alpn = ""; }},
                      UnusableCase{"UnknownPolicy",
                                   [](corvus_tls_server_settings &s, const TestCertificates &) {
                                       s.policy = 7;
                                   }}),
    [](const ::testing::TestParamInfo<UnusableCase> &info) { return info.param.name; });

TEST_F(TlsServerOnTheClock, OnlyATcpListenerCanOfferTls) {
    const TestCertificates &certificates = test_certificates();
    corvus_tls_server_settings settings;
    corvus_tls_server_settings_init(&settings);
    settings.certificate_file = certificates.server.certificate.c_str();
    settings.key_file = certificates.server.key.c_str();
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    corvus_tls_outcome outcome;
    EXPECT_EQ(corvus_tls_server_enable(udp, &settings, &outcome), RPC_SYSTEM_ERROR);
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    EXPECT_EQ(corvus_tls_server_enable(nullptr, &settings, nullptr), RPC_SYSTEM_ERROR);
    corvus_tls_peer peer;
    std::memset(&peer, 0x5a, sizeof peer);
    EXPECT_FALSE(corvus_tls_peer_of(nullptr, &peer));
    EXPECT_EQ(peer.state, CORVUS_TLS_CLEAR);
    EXPECT_FALSE(peer.verified);
    EXPECT_STREQ(peer.subject, "");
    udp->ops->destroy(udp);
}

// A TLS client of the test's own over a BIO pair, speaking to a connection of the double:
// what the server sends is fed to it from the socket's send hook, and what it has to
// say is scripted to arrive on the socket at once.
class MemoryClient {
  public:
    MemoryClient(FakePlatform &fake, int16_t socket) : fake_(fake), socket_(socket) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        ssl_ = SSL_new(context_);
        BIO *internal = nullptr;
        BIO_new_bio_pair(&internal, 32 * 1024, &network_, 32 * 1024);
        SSL_set_bio(ssl_, internal, internal);
        SSL_set_connect_state(ssl_);
    }
    ~MemoryClient() {
        SSL_free(ssl_);
        BIO_free(network_);
        SSL_CTX_free(context_);
        ERR_clear_error();
    }

    // What the server sent: the probe's answer in clear, then TLS.
    void server_sent(const Bytes &bytes) {
        if (!offered_) {
            clear_answer.insert(clear_answer.end(), bytes.begin(), bytes.end());
            if (clear_answer.size() >= 36) {
                offered_ = true;
                step();
            }
            return;
        }
        BIO_write(network_, bytes.data(), static_cast<int>(bytes.size()));
        step();
    }

    // Sends a record inside the session once it is up.
    void send(const Bytes &record) {
        SSL_write(ssl_, record.data(), static_cast<int>(record.size()));
        pump_out();
    }

    bool established() const { return SSL_is_init_finished(ssl_); }
    Bytes clear_answer;
    Bytes plain; // what came inside the session

  private:
    void step() {
        if (!SSL_is_init_finished(ssl_))
            SSL_do_handshake(ssl_);
        uint8_t buffer[4096];
        int got;
        while (SSL_is_init_finished(ssl_) && (got = SSL_read(ssl_, buffer, sizeof buffer)) > 0)
            plain.insert(plain.end(), buffer, buffer + got);
        pump_out();
    }
    void pump_out() {
        char *data = nullptr;
        int pending;
        while ((pending = BIO_nread0(network_, &data)) > 0) {
            fake_.on(socket_).bytes(Bytes(data, data + pending));
            BIO_nread(network_, &data, pending);
        }
    }

    FakePlatform &fake_;
    int16_t socket_;
    SSL_CTX *context_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *network_ = nullptr;
    bool offered_ = false;
};

// Replies the socket cannot take leave whole and in order once it can, inside the
// session: the layer holds what it encrypted and the transport waits for room.
TEST_F(TlsServerOnTheClock, RepliesThatWaitForRoomLeaveWholeInsideTheSession) {
    enable(35'000);
    int16_t s = fake_.incoming_connection(listener->socket, caller_address("10.0.0.3", 3));
    MemoryClient client(fake_, s);
    fake_.on(s).on_send([&](const SentData &sent) { client.server_sent(sent.bytes); });
    fake_.on(s).bytes(probe_record(0x61));
    // Once the session is up: a call whose 8000-byte reply meets a peer that stops
    // reading for 3 s, then a small one behind it.
    bool sent_calls = false, closed = false;
    fake_.on_every_send([&](const SentData &sent) {
        if (sent.socket != s || !client.established())
            return;
        if (!sent_calls) {
            sent_calls = true;
            fake_.on(s).peer_stops_reading(3000);
            client.send(record(call_bytes(0x62, kLongResult, unit(8000))));
            client.send(record(call_bytes(0x63, kAddOne, unit(6))));
        } else if (!closed && split_records(client.plain).size() == 2) {
            closed = true;
            fake_.on(s).closed();
        }
    });

    svc_run();

    EXPECT_EQ(to_hex(client.clear_answer),
              to_hex(hex("80000020 00000061 00000001 00000000 00000000 00000008"
                         " 53544152 54544c53 00000000")));
    ASSERT_TRUE(client.established());
    // The replies left when the peer read again, not before.
    std::vector<SentData> sent = fake_.sent_on(s);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().at_ms, 3000);
    for (const SentData &piece : sent)
        EXPECT_TRUE(piece.at_ms == 0 || piece.at_ms == 3000) << piece.at_ms;
    std::vector<Bytes> replies = split_records(client.plain);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0] == success_reply(0x62, Bytes(8000, 0x5A)));
    EXPECT_EQ(to_hex(replies[1]), to_hex(success_reply(0x63, unit(7))));
}

} // namespace
} // namespace corvus::test
