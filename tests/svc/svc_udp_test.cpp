// The UDP server transport through the platform double: creation and its failures,
// one datagram served per wake-up, and calls decoded only from the bytes received.
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>
#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

class UdpTransport : public ServerTest {
  protected:
    void TearDown() override {
        if (transport_)
            transport_->ops->destroy(transport_);
        ServerTest::TearDown();
    }

    svc_transport *create() {
        transport_ = svcudp_create(ANY_SOCKET);
        return transport_;
    }

    void serve_once() { serve({transport_->socket}); }

    std::vector<SentData> replies() const { return fake_.sent_on(transport_->socket); }

    svc_transport *transport_ = nullptr;
};

TEST_F(UdpTransport, MakesADatagramSocketOnAFreePortAndRegistersIt) {
    int16_t expected = fake_.next_socket();
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(transport_->socket, expected);
    EXPECT_EQ(fake_.socket_state(expected).type, 2);
    EXPECT_EQ(fake_.socket_state(expected).protocol, 17);
    EXPECT_EQ(transport_->port, 40000); // the double's first free port, in host order
    EXPECT_TRUE(is_registered(expected));
    EXPECT_EQ(transport_->private2 != nullptr, true);
    EXPECT_EQ(transport_->verifier.flavor, AUTH_NULL);
    EXPECT_EQ(transport_->verifier.length, 0);
    EXPECT_NE(transport_->verifier.body, nullptr);
}

TEST_F(UdpTransport, DestroyUnregistersAndClosesAHandedInSocket) {
    int16_t s = fake_.open_socket(SOCK_DGRAM, IPPROTO_UDP);
    svc_transport *t = svcudp_create(s);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->socket, s);
    t->ops->destroy(t);
    EXPECT_FALSE(is_registered(s));
    EXPECT_EQ(fake_.closed_sockets(), std::vector<int16_t>{s});
}

struct BufferCase {
    const char *name;
    uint16_t send_size, receive_size;
    uint16_t buffer_size; // 0: no transport
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const BufferCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpBufferSizes : public UdpTransport, public ::testing::WithParamInterface<BufferCase> {};

// The buffer is the larger size rounded up to whole units. Sizes that would give no
// buffer at all, or one larger than a memory stream can describe, give no transport
// instead of one that drops every call; no socket is made for them.
TEST_P(UdpBufferSizes, LargerSizeRoundedUpToUnits) {
    const BufferCase &c = GetParam();
    long allocations_before = fake_.allocation_count();
    transport_ = svcudp_bufcreate(ANY_SOCKET, c.send_size, c.receive_size);
    if (c.buffer_size == 0) {
        EXPECT_EQ(transport_, nullptr);
        EXPECT_EQ(fake_.allocation_count(), allocations_before);
        EXPECT_EQ(fake_.next_socket(), 3);
        EXPECT_EQ(fake_.stderr_text(), "");
        return;
    }
    ASSERT_NE(transport_, nullptr);
    EXPECT_EQ(fake_.last_allocation_size(), c.buffer_size);
    EXPECT_EQ(*static_cast<uint16_t *>(transport_->private2), c.buffer_size);
}

const BufferCase kBufferCases[] = {
    {"Ten_and_ten", 10, 10, 12},
    {"Hundred_and_8800", 100, 8800, 8800},
    {"Send_larger", 8801, 4, 8804},
    {"One_byte", 1, 0, 4},
    {"Largest_a_memory_stream_holds", 32764, 0, 32764},
    {"Both_zero", 0, 0, 0},
    {"Rounds_past_a_memory_stream", 32765, 0, 0},
    {"Above_a_memory_stream", 40000, 100, 0},
    {"Rounding_wraps_to_zero", 100, 65533, 0},
};

INSTANTIATE_TEST_SUITE_P(Sizes, UdpBufferSizes, ::testing::ValuesIn(kBufferCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UdpTransport, SocketThatCannotBeMadeIsReported) {
    fake_.fail_next(FakePlatform::Call::socket, EMFILE);
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(fake_.stderr_text(),
              "svcudp_create: socket creation problem: " + std::string(strerror(EMFILE)) + "\n");
}

TEST_F(UdpTransport, GetsocknameFailureClosesOnlyASocketMadeHere) {
    int16_t made = fake_.next_socket();
    fake_.fail_next(FakePlatform::Call::getsockname, EBADF);
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(fake_.stderr_text(),
              "svcudp_create - cannot getsockname: " + std::string(strerror(EBADF)) + "\n");
    EXPECT_EQ(fake_.closed_sockets(), std::vector<int16_t>{made});

    int16_t handed_in = fake_.open_socket(SOCK_DGRAM, IPPROTO_UDP);
    fake_.fail_next(FakePlatform::Call::getsockname, EBADF);
    EXPECT_EQ(svcudp_create(handed_in), nullptr);
    EXPECT_EQ(fake_.closed_sockets(), std::vector<int16_t>{made});
}

// Transport, private record, buffer: whichever fails, one message, nothing kept, the
// socket made here closed again, nothing registered (the fixture checks the heap).
TEST_F(UdpTransport, OutOfMemoryAtEachAllocationReleasesTheEarlierOnes) {
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        fake_.clear_output();
        int16_t made = fake_.next_socket();
        size_t closed_before = fake_.closed_sockets().size();
        fake_.fail_allocation(nth);
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(fake_.stderr_text(), "svcudp_create: out of memory\n");
        ASSERT_EQ(fake_.closed_sockets().size(), closed_before + 1);
        EXPECT_EQ(fake_.closed_sockets().back(), made);
        EXPECT_EQ(fake_.live_allocations(), heap_with_service_);
    }
}

TEST_F(UdpTransport, AnswersTheSenderWithTheCallsXid) {
    ASSERT_NE(create(), nullptr);
    sockaddr_in caller = ipv4("10.1.2.3", 1023);
    fake_.on(transport_->socket).datagram(call_bytes(0x11223344, kAddOne, unit(41)), caller);
    serve_once();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(to_hex(replies()[0].bytes), to_hex(success_reply(unit(0x11223344), unit(42))));
    ASSERT_TRUE(replies()[0].to.has_value());
    EXPECT_EQ(replies()[0].to->sin_addr.s_addr, caller.sin_addr.s_addr);
    EXPECT_EQ(replies()[0].to->sin_port, caller.sin_port);
    EXPECT_EQ(transport_->address_length, 16);
}

TEST_F(UdpTransport, EachReplyGoesToTheLastSender) {
    ASSERT_NE(create(), nullptr);
    sockaddr_in first = ipv4("10.0.0.1", 700), second = ipv4("10.0.0.2", 800);
    fake_.on(transport_->socket)
        .datagram(call_bytes(1, kAddOne, unit(1)), first)
        .datagram(call_bytes(2, kAddOne, unit(2)), second);
    serve_once();
    serve_once();
    ASSERT_EQ(replies().size(), 2u);
    EXPECT_EQ(to_hex(replies()[1].bytes), to_hex(success_reply(unit(2), unit(3))));
    EXPECT_EQ(replies()[0].to->sin_addr.s_addr, first.sin_addr.s_addr);
    EXPECT_EQ(replies()[1].to->sin_addr.s_addr, second.sin_addr.s_addr);
    EXPECT_EQ(replies()[1].to->sin_port, second.sin_port);
}

// The caller takes a reply only from the address it called: each reply leaves from the
// local address its own call reached, as the host reported it with the datagram (for a
// broadcast, the address of the interface it came in on). A call whose local address the
// host did not report is answered from the address the host chooses, as sendto does.
TEST_F(UdpTransport, EachReplyLeavesFromTheAddressItsCallReached) {
    ASSERT_NE(create(), nullptr);
    EXPECT_TRUE(fake_.socket_state(transport_->socket).reports_local_address);
    sockaddr_in caller = ipv4("198.18.0.2", 900);
    fake_.on(transport_->socket)
        .datagram(call_bytes(1, kAddOne, unit(1)), caller, ipv4("198.18.0.50"))
        .datagram(call_bytes(2, kAddOne, unit(2)), caller, ipv4("127.0.0.1"))
        .datagram(call_bytes(3, kAddOne, unit(3)), caller);
    for (int i = 0; i < 3; ++i)
        serve_once();
    ASSERT_EQ(replies().size(), 3u);
    EXPECT_EQ(replies()[0].source, ipv4("198.18.0.50").sin_addr.s_addr);
    EXPECT_EQ(replies()[1].source, ipv4("127.0.0.1").sin_addr.s_addr);
    EXPECT_EQ(replies()[2].source, 0u);
    for (const SentData &reply : replies()) {
        ASSERT_TRUE(reply.to.has_value());
        EXPECT_EQ(reply.to->sin_addr.s_addr, caller.sin_addr.s_addr);
        EXPECT_EQ(reply.to->sin_port, caller.sin_port);
    }
    EXPECT_EQ(to_hex(replies()[0].bytes), to_hex(success_reply(unit(1), unit(2))));
}

// The same on IPv6 (a transport of svc_netid_create): the socket is IPv6 alone and asked
// for IPV6_RECVPKTINFO, and each reply leaves from the IPv6 address its call reached, to
// the caller's address and port, or from the host's choice when the host did not say.
TEST_F(UdpTransport, EachIpv6ReplyLeavesFromTheAddressItsCallReached) {
    transport_ = svc_netid_create("udp6", nullptr, 0, 0, 0);
    ASSERT_NE(transport_, nullptr);
    const FakeSocket &socket = fake_.socket_state(transport_->socket);
    EXPECT_EQ(socket.family, AF_INET6);
    EXPECT_TRUE(socket.reports_local_address6);
    sockaddr_in6 caller = ipv6("2001:db8::2", 900);
    fake_.on(transport_->socket)
        .datagram(call_bytes(1, kAddOne, unit(1)), caller, ipv6("2001:db8::50"))
        .datagram(call_bytes(2, kAddOne, unit(2)), caller, ipv6("::1"))
        .datagram(call_bytes(3, kAddOne, unit(3)), caller);
    for (int i = 0; i < 3; ++i)
        serve_once();
    ASSERT_EQ(replies().size(), 3u);
    ASSERT_TRUE(replies()[0].source6.has_value());
    EXPECT_EQ(ipv6_text(replies()[0].source6->sin6_addr), "2001:db8::50");
    ASSERT_TRUE(replies()[1].source6.has_value());
    EXPECT_EQ(ipv6_text(replies()[1].source6->sin6_addr), "::1");
    EXPECT_FALSE(replies()[2].source6.has_value());
    for (const SentData &reply : replies()) {
        ASSERT_TRUE(reply.to6.has_value());
        EXPECT_EQ(ipv6_text(reply.to6->sin6_addr), "2001:db8::2");
        EXPECT_EQ(reply.to6->sin6_port, caller.sin6_port);
    }
    EXPECT_EQ(to_hex(replies()[0].bytes), to_hex(success_reply(unit(1), unit(2))));
    // The transport's own record of the caller is IPv4's: the family and port only.
    EXPECT_EQ(transport_->remote_address.sin_family, AF_INET6);
    EXPECT_EQ(transport_->remote_address.sin_port, caller.sin6_port);
    EXPECT_EQ(transport_->address_length, 0);
}

// A table without the IPv6 receive and send of the local address receives through
// recvfrom_any and answers through sendto_any, from the host's choice.
TEST_F(UdpTransport, ATableWithoutTheIpv6LocalAddressSlotsServesThroughTheAnyFamilyOnes) {
    corvus::platform_ops without = fake_.ops();
    without.recvfrom_local_any = nullptr;
    without.sendto_from_any = nullptr;
    const corvus::platform_ops *previous = corvus::install_platform(&without);
    transport_ = svc_netid_create("udp6", nullptr, 0, 0, 0);
    ASSERT_NE(transport_, nullptr);
    fake_.on(transport_->socket)
        .datagram(call_bytes(1, kAddOne, unit(1)), ipv6("2001:db8::2", 900), ipv6("2001:db8::50"));
    serve_once();
    corvus::install_platform(previous);
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(to_hex(replies()[0].bytes), to_hex(success_reply(unit(1), unit(2))));
    EXPECT_FALSE(replies()[0].source6.has_value());
    ASSERT_TRUE(replies()[0].to6.has_value());
    EXPECT_EQ(ipv6_text(replies()[0].to6->sin6_addr), "2001:db8::2");
}

// A handed-in socket that cannot be asked for the local addresses still gets its
// transport, whose replies leave as before; and an error reply leaves from the address
// called like any other.
TEST_F(UdpTransport, ASocketThatCannotReportLocalAddressesIsServedAsBefore) {
    int16_t s = fake_.open_socket(SOCK_DGRAM, IPPROTO_UDP);
    fake_.fail_next(FakePlatform::Call::setsockopt, ENOPROTOOPT);
    transport_ = svcudp_create(s);
    ASSERT_NE(transport_, nullptr);
    EXPECT_FALSE(fake_.socket_state(s).reports_local_address);
    EXPECT_EQ(fake_.stderr_text(), "");
    fake_.on(s).datagram(call_bytes(1, kAddOne, unit(1)), ipv4("198.18.0.2", 900),
                         ipv4("198.18.0.50"));
    serve_once();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0].source, 0u);

    svc_transport *reporting = svcudp_create(ANY_SOCKET);
    ASSERT_NE(reporting, nullptr);
    fake_.on(reporting->socket)
        .datagram(call_bytes(2, 77), ipv4("198.18.0.2", 900), ipv4("198.18.0.50"));
    serve({reporting->socket});
    std::vector<SentData> refused = fake_.sent_on(reporting->socket);
    reporting->ops->destroy(reporting);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(to_hex(refused[0].bytes), to_hex(accepted_reply_bytes(2, PROC_UNAVAIL)));
    EXPECT_EQ(refused[0].source, ipv4("198.18.0.50").sin_addr.s_addr);
}

// A platform table without the two slots (a double of its own made before them) still
// serves: the transport receives and replies through recvfrom and sendto.
TEST_F(UdpTransport, ATableWithoutTheLocalAddressSlotsServesThroughRecvfromAndSendto) {
    corvus::platform_ops without = fake_.ops();
    without.recvfrom_local = nullptr;
    without.sendto_from = nullptr;
    const corvus::platform_ops *previous = corvus::install_platform(&without);
    ASSERT_NE(create(), nullptr);
    fake_.on(transport_->socket)
        .datagram(call_bytes(1, kAddOne, unit(1)), ipv4("198.18.0.2", 900), ipv4("198.18.0.50"));
    serve_once();
    corvus::install_platform(previous);
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(to_hex(replies()[0].bytes), to_hex(success_reply(unit(1), unit(2))));
    EXPECT_EQ(replies()[0].source, 0u);
    EXPECT_NE(fake_.trace().find("] recvfrom(3)"), std::string::npos) << fake_.trace();
    EXPECT_NE(fake_.trace().find("] sendto(3"), std::string::npos) << fake_.trace();
}

TEST_F(UdpTransport, InterruptedReceiveIsRepeated) {
    ASSERT_NE(create(), nullptr);
    fake_.on(transport_->socket).interrupted().datagram(call_bytes(5, kNullProcedure));
    serve_once();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(to_hex(replies()[0].bytes), to_hex(success_reply(unit(5), {})));
}

TEST_F(UdpTransport, ShortAndUndecodableDatagramsAreDroppedUnanswered) {
    ASSERT_NE(create(), nullptr);
    fake_.on(transport_->socket)
        .datagram(hex("00000001 00000000 00000000 000000"))   // 15 bytes
        .datagram(hex("00000001 00000001 00000000 00000000")) // 16 bytes, a reply
        .error(ECONNREFUSED);
    for (int i = 0; i < 3; ++i)
        serve_once();
    EXPECT_TRUE(replies().empty());
}

// The buffer still holds a longer earlier datagram. A later one that stops inside the
// call header, or right after it, must be decoded from its own bytes alone: the first
// is dropped, the second answered as a call without arguments.
TEST_F(UdpTransport, ShortDatagramAfterALongOneIsNotReadFromStaleBytes) {
    ASSERT_NE(create(), nullptr);
    Bytes long_call = call_bytes(0x01010101, kAddOne, unit(41));
    Bytes header_cut = Bytes(long_call.begin(), long_call.begin() + 20);
    header_cut[3] = 0x02; // a new xid
    Bytes no_args = call_bytes(0x03030303, kAddOne);
    fake_.on(transport_->socket).datagram(long_call).datagram(header_cut).datagram(no_args);
    for (int i = 0; i < 3; ++i)
        serve_once();
    ASSERT_EQ(replies().size(), 2u);
    EXPECT_EQ(to_hex(replies()[0].bytes), to_hex(success_reply(unit(0x01010101), unit(42))));
    EXPECT_EQ(to_hex(replies()[1].bytes),
              to_hex(corvus::test::accepted_reply(unit(0x03030303), GARBAGE_ARGS, {})));
}

// The reply is encoded over the whole buffer, whatever the length of the call.
TEST_F(UdpTransport, ReplyMayBeLongerThanItsCall) {
    ASSERT_NE(create(), nullptr);
    fake_.on(transport_->socket).datagram(call_bytes(9, kLongResult, unit(6000)));
    serve_once();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0].bytes.size(), 24u + 6000u);
}

TEST_F(UdpTransport, ReplyThatDoesNotFitOrIsSentShortFails) {
    transport_ = svcudp_bufcreate(ANY_SOCKET, 100, 100);
    ASSERT_NE(transport_, nullptr);
    int answered = echo_calls_answered();
    fake_.on(transport_->socket)
        .datagram(call_bytes(1, kLongResult, unit(77))) // 24 + 80 bytes > 100
        .datagram(call_bytes(2, kAddOne, unit(1)))
        .send_accepts(10);
    serve_once();
    EXPECT_TRUE(replies().empty());
    serve_once();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0].bytes.size(), 10u);
    EXPECT_EQ(echo_calls_answered(), answered);
}

TEST_F(UdpTransport, StatusIsAlwaysIdle) {
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(transport_->ops->status(transport_), TRANSPORT_IDLE);
    fake_.on(transport_->socket).datagram(call_bytes(1, kNullProcedure));
    serve_once();
    EXPECT_EQ(transport_->ops->status(transport_), TRANSPORT_IDLE);
}

} // namespace
