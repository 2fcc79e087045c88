// The TLS server's connections in svc_run on the platform double, on its virtual clock:
// a handshake left in the middle is closed when a record's time has passed since the
// probe's answer left, and callers that come meanwhile are answered at once.
#include "tests/support/rpc_records.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_certificates.h"

#include <corvus/svc_control.h>
#include <corvus/tls.h>

#include <gtest/gtest.h>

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
        if (listener)
            listener->ops->destroy(listener);
        ServerTest::TearDown();
    }

    void enable(uint32_t record_time_ms) {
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

} // namespace
} // namespace corvus::test
