// What every server keeps to whatever its peers do, through the platform double: calls
// of another RPC version answered with the one served, no transport on a socket that
// cannot be registered, no spinning when descriptors run out, and connections bounded
// below the descriptor limit less the descriptors the process holds otherwise.
#include "lib/svc/svc_internal.h"
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// ---- RPC version other than 2 (RFC 1057 section 8) ----

enum class Carrier { udp, tcp };

struct VersionCase {
    const char *name;
    Carrier carrier;
    uint32_t message_type;
    uint32_t rpc_version;
    bool answered;
};

void PrintTo(const VersionCase &c, std::ostream *out) {
    *out << c.name;
}

// A call header as it stands on the wire with the given type and version.
Bytes call_of_version(uint32_t xid, uint32_t type, uint32_t version) {
    return cat({unit(xid), unit(type), unit(version), unit(kEchoProgram), unit(kEchoVersion),
                unit(kNullProcedure), hex("00000000 00000000 00000000 00000000")});
}

class OtherRpcVersions : public ServerTest, public ::testing::WithParamInterface<VersionCase> {};

// Answered MSG_DENIED / RPC_MISMATCH with low 2 and high 2 and the call's xid; a message
// that is not a call gets nothing, whatever its version field holds.
TEST_P(OtherRpcVersions, AreAnsweredWithTheOneVersionServed) {
    const VersionCase &c = GetParam();
    Bytes call = call_of_version(0xC0DE0003u, c.message_type, c.rpc_version);
    svc_transport *t;
    int16_t s;
    Bytes sent;
    if (c.carrier == Carrier::udp) {
        t = svcudp_create(ANY_SOCKET);
        ASSERT_NE(t, nullptr);
        s = t->socket;
        fake_.on(s).datagram(call, ipv4("10.0.0.9", 99));
        serve({s});
        sent = fake_.stream_sent(s);
    } else {
        s = fake_.open_socket(SOCK_STREAM, IPPROTO_TCP);
        t = svcfd_create(s, 0, 0);
        ASSERT_NE(t, nullptr);
        fake_.on(s).bytes(cat({record(call), record(call_bytes(7, kAddOne, unit(1)))}));
        serve({s});
        sent = fake_.stream_sent(s);
        Bytes after = record(success_reply(unit(7), unit(2)));
        ASSERT_GE(sent.size(), after.size());
        EXPECT_EQ(to_hex(Bytes(sent.end() - static_cast<long>(after.size()), sent.end())),
                  to_hex(after))
            << "the next call on the connection is served";
        sent.resize(sent.size() - after.size());
        sent = sent.empty() ? sent : Bytes(sent.begin() + 4, sent.end()); // its record mark
    }
    if (c.answered)
        EXPECT_EQ(to_hex(sent),
                  to_hex(hex("C0DE0003 00000001 00000001 00000000 00000002 00000002")));
    else
        EXPECT_TRUE(sent.empty()) << to_hex(sent);
    t->ops->destroy(t);
}

INSTANTIATE_TEST_SUITE_P(
    Svc, OtherRpcVersions,
    ::testing::Values(VersionCase{"Version3OverUdp", Carrier::udp, 0, 3, true},
                      VersionCase{"Version1OverUdp", Carrier::udp, 0, 1, true},
                      VersionCase{"Version3OverTcp", Carrier::tcp, 0, 3, true},
                      VersionCase{"VersionAllOnesOverTcp", Carrier::tcp, 0, 0xFFFFFFFFu, true},
                      VersionCase{"ReplyWithVersion3OverUdp", Carrier::udp, 1, 3, false},
                      VersionCase{"ReplyWithVersion3OverTcp", Carrier::tcp, 1, 3, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The call filter itself still refuses such a call: the dispatcher is what answers.
TEST(CallFilter, StillRefusesAnotherRpcVersion) {
    Bytes call = call_of_version(5, 0, 3);
    xdr_stream s;
    xdrmem_create(&s, reinterpret_cast<char *>(call.data()), static_cast<uint16_t>(call.size()),
                  XDR_DIR_DECODE);
    rpc_msg msg{};
    char bodies[2][AUTH_BODY_MAX];
    msg.cbody.cred.body = bodies[0];
    msg.cbody.verf.body = bodies[1];
    EXPECT_FALSE(xdr_callmsg(&s, &msg));
}

// ---- Sockets that cannot be registered ----

class SocketsBeyondTheTable : public ServerTest {
  protected:
    // Opens sockets until the next one the double makes is numbered 2048.
    void make_next_socket_2048() {
        while (fake_.next_socket() < SVC_TABLE_SIZE)
            opened_.push_back(fake_.open_socket());
    }
    std::vector<int16_t> opened_;
};

// A transport on a socket from 2048 on would never be waited on: none is made, nothing
// is allocated, and only a socket the constructor made is closed.
TEST_F(SocketsBeyondTheTable, GetNoTransport) {
    long allocations = fake_.allocation_count();
    EXPECT_EQ(svcfd_create(SVC_TABLE_SIZE, 0, 0), nullptr);
    EXPECT_EQ(svctcp_create(SVC_TABLE_SIZE, 0, 0), nullptr);
    EXPECT_EQ(svcudp_create(SVC_TABLE_SIZE), nullptr);
    EXPECT_EQ(svcudp_bufcreate(SVC_TABLE_SIZE + 100, 100, 100), nullptr);
    EXPECT_TRUE(fake_.closed_sockets().empty());

    make_next_socket_2048();
    EXPECT_EQ(svctcp_create(ANY_SOCKET, 0, 0), nullptr);
    EXPECT_EQ(fake_.closed_sockets(), std::vector<int16_t>{SVC_TABLE_SIZE});
    EXPECT_EQ(svcudp_create(ANY_SOCKET), nullptr);
    EXPECT_EQ(fake_.closed_sockets(), (std::vector<int16_t>{SVC_TABLE_SIZE, SVC_TABLE_SIZE}));
    EXPECT_EQ(fake_.allocation_count(), allocations);
    EXPECT_EQ(noregistered, 0);
    EXPECT_EQ(fake_.stderr_text(), "");
}

// 2047 is the last socket a transport is made on.
TEST_F(SocketsBeyondTheTable, Socket2047IsTheLastServed) {
    svc_transport *t = svcfd_create(SVC_TABLE_SIZE - 1, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(is_registered(SVC_TABLE_SIZE - 1));
    t->ops->destroy(t);
}

// ---- Descriptors running out ----

class ConnectionLimits : public ServerTest {
  protected:
    void TearDown() override {
        while (noregistered > 0) {
            svc_transport *t = corvus::registered_transport(svc_socks[noregistered - 1]);
            t->ops->destroy(t);
        }
        ServerTest::TearDown();
    }
    int16_t accept_one(svc_transport *listener, int64_t after_ms = 0) {
        int16_t s = fake_.incoming_connection(listener->socket, ipv4("10.0.0.1", 1), after_ms);
        serve({listener->socket});
        return s;
    }
};

// A pending connection that cannot be accepted for want of a descriptor keeps the
// listener readable; svc_run leaves the listener out of its wait for a moment instead of
// spinning, and serves everything else meanwhile.
TEST_F(ConnectionLimits, NoDescriptorForAnAcceptDoesNotSpin) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    svc_transport *listener = svctcp_create(ANY_SOCKET, 0, 0);
    ASSERT_NE(listener, nullptr);
    for (int i = 0; i < 200; ++i)
        fake_.fail_next(FakePlatform::Call::accept, i % 2 ? ENFILE : EMFILE);
    int16_t caller = fake_.incoming_connection(listener->socket, ipv4("10.0.0.1", 1), 0);
    fake_.on(caller).bytes(record(call_bytes(1, kAddOne, unit(1)))).after_ms(10'000).closed();
    for (int i = 0; i < 5; ++i)
        fake_.on(udp->socket)
            .after_ms(500 + i * 500)
            .datagram(call_bytes(0x60 + static_cast<uint32_t>(i), kNullProcedure));

    svc_run();

    long waits_in_first_second = 0;
    for (const SelectCall &wait : fake_.selects())
        if (wait.at_ms < 1000)
            ++waits_in_first_second;
    // Each pause of 100 ms costs two waits: one that finds the listener ready, one
    // without it. A loop that spun would use up all 200 failures at once.
    EXPECT_LE(waits_in_first_second, 25);
    EXPECT_GE(waits_in_first_second, 10);
    for (const SentData &reply : fake_.sent_on(udp->socket))
        EXPECT_EQ(reply.at_ms, 500 + (unit_at(reply.bytes, 0) - 0x60) * 500);
    EXPECT_EQ(fake_.sent_on(udp->socket).size(), 5u);
    // Once descriptors are back, the caller is accepted and answered.
    EXPECT_EQ(to_hex(fake_.stream_sent(caller)), to_hex(record(success_reply(unit(1), unit(2)))));
}

// The bound on connections: min(limit, 2048) - (that / 8 + 8), less the descriptors the
// process holds besides its connections (here the listener and those the test says are
// open). Exactly the bound is held; the next connection makes room by closing one.
struct BoundCase {
    const char *name;
    int32_t limit;
    int32_t other_descriptors; // besides the listener
    int bound;
};

void PrintTo(const BoundCase &c, std::ostream *out) {
    *out << c.name;
}

class ConnectionBound : public ConnectionLimits, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(ConnectionBound, IsHeldExactlyAndTheNextConnectionMakesRoom) {
    fake_.set_descriptor_limit(GetParam().limit);
    fake_.set_other_descriptors(GetParam().other_descriptors);
    svc_transport *listener = svctcp_create(ANY_SOCKET, 0, 0);
    ASSERT_NE(listener, nullptr);
    std::vector<int16_t> connections;
    for (int i = 0; i < GetParam().bound; ++i)
        connections.push_back(accept_one(listener));
    EXPECT_EQ(noregistered, 1 + GetParam().bound) << "none closed up to the bound";
    for (int16_t s : connections)
        EXPECT_TRUE(is_registered(s));
    int16_t newest = accept_one(listener);
    EXPECT_EQ(noregistered, 1 + GetParam().bound) << "one closed for the one beyond it";
    EXPECT_TRUE(is_registered(newest));
}

INSTANTIATE_TEST_SUITE_P(
    Svc, ConnectionBound,
    ::testing::Values(BoundCase{"Limit1024", 1024, 0, 1024 - 136 - 1},
                      BoundCase{"Limit1024With200Inherited", 1024, 200, 1024 - 136 - 201},
                      BoundCase{"Limit64With10Inherited", 64, 10, 64 - 16 - 11},
                      BoundCase{"Limit4096StopsAtTheTable", 4096, 0, 2048 - 264 - 1},
                      BoundCase{"NoRoomLeftStillKeepsOne", 64, 100, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Descriptors the process opens later are counted within a second: the next connection
// after that finds a lower bound and closes as many as it takes to fit under it.
TEST_F(ConnectionLimits, DescriptorsOpenedLaterLowerTheBoundWithinASecond) {
    fake_.set_descriptor_limit(64); // 64 - 16 - 1 = 47 with the listener alone
    svc_transport *listener = svctcp_create(ANY_SOCKET, 0, 0);
    ASSERT_NE(listener, nullptr);
    for (int i = 0; i < 40; ++i)
        accept_one(listener);
    fake_.set_other_descriptors(20); // 47 - 20 = 27
    fake_.advance_ms(500);
    accept_one(listener);
    EXPECT_EQ(noregistered, 1 + 41) << "counted at most once a second";
    fake_.advance_ms(500);
    accept_one(listener);
    EXPECT_EQ(noregistered, 1 + 27);
}

} // namespace
