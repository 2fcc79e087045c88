// The TCP client's I/O hook (clnt/clnt_tcp_io.h), on the platform test double: a layer
// pushed over the socket's I/O carries the records both ways and is given the call's
// deadline; it goes only under a fresh TCP client; a refusal by the layer's peer is an
// authentication error; the client's destroy releases it.
#include "lib/clnt/clnt_tcp_io.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;
// With process id 0, this time of day makes the starting xid 12 34 56 78.
constexpr int64_t kTimeForXid12345678 = 0x12345678;
// The client steps the first xid byte down before it sends, so 12 becomes 11 in the first call.
constexpr uint32_t kFirstXid = 0x11345678;

// Applying it twice gives the bytes back, so the same helper both prepares a reply and reads what
// was sent.
Bytes inverted(Bytes bytes) {
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(~byte);
    return bytes;
}

// A layer that inverts every byte on its way through the socket's I/O, and notes what
// it was asked.
struct InvertingLayer {
    // The I/O beneath the layer, filled in by corvus_clnttcp_link. The callbacks reach the socket
    // through its functions and hand them its context, not the layer's.
    corvus_tcp_link below{};
    std::vector<int64_t> deadlines;
    // AUTH_OK means that the peer refused nothing.
    auth_stat refusal = AUTH_OK;
    int fail_waits_with = 0; // non-zero: every wait fails with this errno
    int releases = 0;
    char scratch[8192];
};

InvertingLayer *layer_of(void *context) {
    return static_cast<InvertingLayer *>(context);
}

// Inverts just the bytes that arrived. On 0 or a negative result the loop doesn't run, and the
// result goes up unchanged with errno as the lower receive left it.
int16_t inverting_receive(void *context, char *buffer, uint16_t length) {
    InvertingLayer *layer = layer_of(context);
    int16_t got = layer->below.io->receive(layer->below.context, buffer, length);
    for (int16_t i = 0; i < got; ++i)
        buffer[i] = static_cast<char>(~buffer[i]);
    return got;
}

// The caller's buffer is const, so the bytes are inverted in scratch. At most 8192 go down at a
// time, and the return value is what the lower send took, so a longer or partly taken buffer is
// reported as a short send.
int16_t inverting_send(void *context, const char *buffer, uint16_t length) {
    InvertingLayer *layer = layer_of(context);
    uint16_t count = length < sizeof layer->scratch ? length : sizeof layer->scratch;
    for (uint16_t i = 0; i < count; ++i)
        layer->scratch[i] = static_cast<char>(~buffer[i]);
    return layer->below.io->send(layer->below.context, layer->scratch, count);
}

int16_t inverting_wait(void *context, int16_t for_sending, int64_t deadline_us) {
    InvertingLayer *layer = layer_of(context);
    // Noted before a scripted failure, so a wait that fails is recorded too.
    layer->deadlines.push_back(deadline_us);
    if (layer->fail_waits_with) {
        // The client reports this errno when the layer names no refusal.
        errno = layer->fail_waits_with;
        return -1;
    }
    return layer->below.io->wait(layer->below.context, for_sending, deadline_us);
}

auth_stat inverting_refusal(void *context) {
    return layer_of(context)->refusal;
}

void inverting_release(void *context) {
    ++layer_of(context)->releases;
}

// The order is that of the callbacks in corvus_tcp_io: receive, send, wait, refusal, release.
const corvus_tcp_io kInvertingIo = {inverting_receive, inverting_send, inverting_wait,
                                    inverting_refusal, inverting_release};

// Holds one fresh TCP client, with the layer not yet pushed, so that a test can look at the bare
// link or push the layer first.
class TcpClientLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.set_pid(0);
        fake.set_time(kTimeForXid12345678);
        // Asked before the create, which opens the socket and so takes this number.
        socket = fake.next_socket();
        int16_t variable = ANY_SOCKET;
        client = clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        // A test that destroys the client itself must set it to null, or it would be destroyed
        // twice.
        if (client)
            client->ops->destroy(client);
    }

    // The link must be taken first: it fills layer.below, which the callbacks need, and it is
    // refused once a layer is in place.
    bool push_layer() {
        return corvus_clnttcp_link(client, &layer.below) &&
               corvus_clnttcp_push_io(client, &kInvertingIo, &layer);
    }

    rpc_status call_for_long(int32_t *result) {
        return client->ops->call(client, 7, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_long),
                                 result, {5, 0});
    }

    rpc_error last_error() {
        rpc_error error{};
        client->ops->get_error(client, &error);
        return error;
    }

    FakePlatform fake;
    sockaddr_in address = ipv4("10.0.0.1", 2049);
    int16_t socket = -1;
    rpc_client *client = nullptr;
    InvertingLayer layer;
};

TEST_F(TcpClientLayer, LinkTellsWhatTheClientWasMadeForAndItsSocketsIo) {
    corvus_tcp_link link{};
    ASSERT_TRUE(corvus_clnttcp_link(client, &link));
    EXPECT_EQ(link.program, kProgram);
    EXPECT_EQ(link.version, kVersion);
    EXPECT_EQ(link.family, AF_INET);
    EXPECT_EQ(link.address.sin_addr.s_addr, address.sin_addr.s_addr);
    EXPECT_EQ(link.address.sin_port, address.sin_port);
    // The socket's I/O puts bytes on the socket as they are.
    ASSERT_EQ(link.io->send(link.context, "\x01\x02", 2), 2);
    ASSERT_EQ(fake.sent_on(socket).size(), 1u);
    EXPECT_EQ(fake.sent_on(socket)[0].bytes, hex("01 02"));
}

TEST_F(TcpClientLayer, ALayerCarriesTheRecordsBothWaysWithTheCallsDeadline) {
    ASSERT_TRUE(push_layer());
    // The reply is on the wire inverted, so it decodes only if the layer's receive was used.
    fake.on(socket).bytes(inverted(record(success_reply(unit(kFirstXid), unit(42)))));
    // The double's clock stands still until something waits, so this equals the deadline the call
    // works out for its 5 s, to the microsecond.
    const int64_t deadline = corvus_clock_us() + 5'000'000;
    int32_t result = 0;
    ASSERT_EQ(call_for_long(&result), RPC_SUCCESS);
    EXPECT_EQ(result, 42);
    Bytes on_wire;
    // Joins the pieces, since the check is on the bytes and not on how many sends carried them.
    for (const SentData &sent : fake.sent_on(socket))
        on_wire.insert(on_wire.end(), sent.bytes.begin(), sent.bytes.end());
    EXPECT_EQ(inverted(on_wire), record(call_message(kFirstXid, kProgram, kVersion, 7, {})));
    ASSERT_FALSE(layer.deadlines.empty());
    // Sending and receiving share one deadline: a wait is given the absolute time, not a fresh 5
    // s.
    for (int64_t given : layer.deadlines)
        EXPECT_EQ(given, deadline);
}

TEST_F(TcpClientLayer, GoesOnlyUnderAFreshTcpClientAndOnlyOnce) {
    ASSERT_TRUE(push_layer());
    EXPECT_FALSE(corvus_clnttcp_push_io(client, &kInvertingIo, &layer)) << "a second layer";
    corvus_tcp_link link{};
    // Even the link is refused now, as it would hand out I/O that already has a layer on it.
    EXPECT_FALSE(corvus_clnttcp_link(client, &link));

    // A client that has carried a call.
    int16_t other_socket = ANY_SOCKET;
    rpc_client *used = clnttcp_create(&address, kProgram, kVersion, &other_socket, 0, 0);
    ASSERT_NE(used, nullptr);
    // No result filter and a zero timeout make this a batched call, which waits for no reply. It
    // still counts as use of the client.
    used->ops->call(used, 1, XDR_FILTER(xdr_void), nullptr, nullptr, nullptr, {0, 0});
    EXPECT_FALSE(corvus_clnttcp_link(used, &link));
    EXPECT_FALSE(corvus_clnttcp_push_io(used, &kInvertingIo, &layer));
    used->ops->destroy(used);

    // Other kinds of client.
    int16_t udp_socket = ANY_SOCKET;
    rpc_client *udp = clntudp_create(&address, kProgram, kVersion, {1, 0}, &udp_socket);
    ASSERT_NE(udp, nullptr);
    EXPECT_FALSE(corvus_clnttcp_link(udp, &link));
    EXPECT_FALSE(corvus_clnttcp_push_io(udp, &kInvertingIo, &layer));
    udp->ops->destroy(udp);
    // The last two checks cover an in-process client and a null one; both are answered with false.
    EXPECT_FALSE(corvus_clnttcp_link(clntraw_create(kProgram, kVersion), &link));
    EXPECT_FALSE(corvus_clnttcp_link(nullptr, &link));
}

TEST_F(TcpClientLayer, DestroyReleasesTheLayerOnceAndLeavesTheSocketOpen) {
    ASSERT_TRUE(push_layer());
    client->ops->destroy(client);
    // Keeps TearDown from destroying it again.
    client = nullptr;
    EXPECT_EQ(layer.releases, 1);
    // Releasing the layer doesn't close the socket, though the client opened it itself.
    EXPECT_TRUE(fake.socket_state(socket).open);
}

// What the layer says after a failed wait, and the status the call must then have.
struct RefusalCase {
    const char *name;
    auth_stat refusal;
    rpc_status status;
};

class TcpClientLayerRefusal : public TcpClientLayer,
                              public ::testing::WithParamInterface<RefusalCase> {};

// A failed wait is the layer's peer refusing it when the layer says so, an ordinary
// receive failure otherwise.
TEST_P(TcpClientLayerRefusal, AFailedWaitIsReportedAsTheLayerSays) {
    ASSERT_TRUE(push_layer());
    // Both cases fail with the same errno, so the layer's refusal alone decides the status.
    layer.fail_waits_with = EPROTO;
    layer.refusal = GetParam().refusal;
    int32_t result = 0;
    EXPECT_EQ(call_for_long(&result), GetParam().status);
    rpc_error error = last_error();
    EXPECT_EQ(error.status, GetParam().status);
    // A refusal is reported by its authentication reason, an ordinary failure by its errno.
    if (GetParam().status == RPC_AUTH_ERROR)
        EXPECT_EQ(error.why, GetParam().refusal);
    else
        EXPECT_EQ(error.errno_value, EPROTO);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TcpClientLayerRefusal,
    ::testing::Values(RefusalCase{"Refused", AUTH_REJECTED_CREDENTIAL, RPC_AUTH_ERROR},
                      RefusalCase{"NotRefused", AUTH_OK, RPC_CANT_RECV}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// No call is made here: the error set from outside is read back as if a call had ended with it.
TEST_F(TcpClientLayer, SetErrorIsWhatGetErrorReports) {
    rpc_error error{};
    error.status = RPC_AUTH_ERROR;
    error.why = AUTH_INVALID_RESPONSE;
    corvus_clnttcp_set_error(client, &error);
    EXPECT_EQ(last_error().status, RPC_AUTH_ERROR);
    EXPECT_EQ(last_error().why, AUTH_INVALID_RESPONSE);
}

} // namespace
} // namespace corvus::test
