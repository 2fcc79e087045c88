// The known attacks on decoders of this kind, each against a running server process:
// counts whose product with the element size overflows 16 bits, lengths far beyond the
// data that follows, a last fragment announcing 2^31 - 1 bytes, a flood of zero-length
// fragments, and a record header one byte at a time. The server must answer what it can,
// allocate nothing beyond what the 16-bit data model allows, stay up for other callers,
// and end with its heap and socket table as they were. Each case prints how long it held
// the server. Real sockets, inside a network namespace of the test's own.
#include "tests/support/fake_platform.h"
#include "tests/support/load_server.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"
#include "tests/support/rpc_records.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvus::test;

namespace {

constexpr uint32_t kGarbageArgs = 4;
constexpr int kReplyWaitMs = 5000;

Bytes repeated_units(uint32_t value, size_t count) {
    Bytes bytes;
    bytes.reserve(count * 4);
    for (size_t i = 0; i < count; ++i) {
        Bytes u = unit(value);
        bytes.insert(bytes.end(), u.begin(), u.end());
    }
    return bytes;
}

// ---- Attacks in the arguments of one call ----

enum class Carrier { udp, tcp };

struct ArgumentAttack {
    const char *name;
    Carrier carrier;
    uint32_t procedure;
    Bytes arguments;
    std::optional<Bytes> results; // absent: GARBAGE_ARGS is the answer
    uint16_t largest_allocation;  // the most the server may ask of its heap for it
};

void PrintTo(const ArgumentAttack &attack, std::ostream *out) {
    *out << attack.name;
}

constexpr uint32_t kXid = 0x0A77AC00u;

std::vector<ArgumentAttack> argument_attacks() {
    return {
        // 16384 longs are 65536 bytes, which is 0 in 16 bits.
        {"ArrayCountTimesElementSizeWrapsToZeroOverUdp", Carrier::udp, kLoadArray,
         cat({unit(16384), unit(1), unit(2)}), std::nullopt, DEFAULT_MESSAGE_SIZE},
        // 16385 longs are 65540 bytes, 4 in 16 bits; the data is all there.
        {"ArrayCountTimesElementSizeWrapsToFourOverTcp", Carrier::tcp, kLoadArray,
         cat({unit(16385), repeated_units(1, 16385)}), std::nullopt, 8004},
        // The largest array of longs one allocation can hold is served.
        {"LargestArrayTheDataModelAllowsOverTcp", Carrier::tcp, kLoadArray,
         cat({unit(16383), repeated_units(1, 16383)}), unit(16383), 65532},
        {"ArrayCountFarBeyondTheData", Carrier::udp, kLoadArray,
         cat({unit(10000), unit(1), unit(2)}), std::nullopt, 40000},
        // A count is not a plain value: 65537 is not read as one element but refused.
        {"ArrayCountBeyondSixteenBitsIsRefused", Carrier::udp, kLoadArray,
         cat({unit(0x00010001u), unit(1)}), std::nullopt, 4},
        {"StringLengthFarBeyondTheData", Carrier::udp, kLoadString, cat({unit(65534), raw("abcd")}),
         std::nullopt, 65535},
        // The terminating zero would not fit 16 bits: nothing is allocated.
        {"StringLengthOfTheWholeSixteenBits", Carrier::udp, kLoadString,
         cat({unit(65535), raw("abcd")}), std::nullopt, DEFAULT_MESSAGE_SIZE},
        {"StringLengthBeyondSixteenBits", Carrier::udp, kLoadString,
         cat({unit(0x7FFFFFFFu), raw("abcd")}), std::nullopt, DEFAULT_MESSAGE_SIZE},
        {"StringLengthFarBeyondTheDataOverTcp", Carrier::tcp, kLoadString,
         cat({unit(65534), Bytes(100, 'x')}), std::nullopt, 65535},
        {"OpaqueLengthFarBeyondTheData", Carrier::udp, kLoadOpaque, cat({unit(60000), Bytes(8, 1)}),
         std::nullopt, 60000},
        {"EchoBytesFarBeyondTheDataOverTcp", Carrier::tcp, kLoadEcho,
         cat({unit(1), unit(65000), Bytes(8, 1)}), std::nullopt, 65000},
    };
}

std::optional<Bytes> exchange_datagram(uint16_t port, const Bytes &datagram,
                                       int wait_ms = kReplyWaitMs) {
    int fd = bound_socket(SOCK_DGRAM, 0);
    sockaddr_in to = loopback(port);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    std::optional<Bytes> reply;
    if (readable_within(fd, wait_ms)) {
        Bytes bytes(65536);
        ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
        if (n >= 0) {
            bytes.resize(static_cast<size_t>(n));
            reply = bytes;
        }
    }
    ::close(fd);
    return reply;
}

std::optional<Bytes> exchange_record(uint16_t port, const Bytes &message) {
    int fd = connected_socket(port);
    std::optional<Bytes> reply;
    Bytes bytes;
    if (fd >= 0 && send_all(fd, record(message)) && receive_record(fd, &bytes, kReplyWaitMs))
        reply = bytes;
    if (fd >= 0)
        ::close(fd);
    return reply;
}

// A server for each case, and the statistics it started with; Base is the kind of test.
template <typename Base>
class AgainstRunningServer : public Base {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        ASSERT_TRUE(server_.start() && server_stats(server_.udp_port, &at_start_));
    }
    void expect_server_came_back() {
        ServerStats now{};
        EXPECT_TRUE(server_.alive());
        EXPECT_TRUE(server_returns_to(server_.udp_port, at_start_, 10000, &now))
            << "heap " << at_start_.live_allocations << " -> " << now.live_allocations
            << ", transports " << at_start_.registered << " -> " << now.registered;
    }

    LoadServer server_;
    ServerStats at_start_{};
};

using ArgumentAttacks = AgainstRunningServer<::testing::TestWithParam<ArgumentAttack>>;

TEST_P(ArgumentAttacks, AreRefusedWithinTheDataModel) {
    const ArgumentAttack &attack = GetParam();
    Bytes call = call_message(kXid, kLoadProgram, kLoadVersion, attack.procedure, attack.arguments);
    long long started = steady_ms();
    std::optional<Bytes> reply = attack.carrier == Carrier::udp
                                     ? exchange_datagram(server_.udp_port, call)
                                     : exchange_record(server_.tcp_port, call);
    long long held_ms = steady_ms() - started;
    Bytes expected = attack.results ? success_reply(unit(kXid), *attack.results)
                                    : corvus::test::accepted_reply(unit(kXid), kGarbageArgs, {});
    ASSERT_TRUE(reply.has_value()) << "no answer";
    EXPECT_EQ(to_hex(*reply), to_hex(expected));

    ServerStats after{};
    ASSERT_TRUE(server_stats(server_.udp_port, &after));
    EXPECT_LE(after.largest_allocation, attack.largest_allocation);
    expect_server_came_back();
    std::printf("attack %s: answered in %lld ms, largest allocation %d bytes\n", attack.name,
                held_ms, after.largest_allocation);
}

INSTANTIATE_TEST_SUITE_P(OnTheServer, ArgumentAttacks, ::testing::ValuesIn(argument_attacks()),
                         [](const auto &info) { return std::string(info.param.name); });

using ServerUnderAttack = AgainstRunningServer<::testing::Test>;

// A credential or verifier longer than its limit but within 16 bits: the call does not
// decode and is not answered.
TEST_F(ServerUnderAttack, AuthenticationBodiesBeyondTheLimitAreNotAnswered) {
    Bytes head = call_message(kXid, kLoadProgram, kLoadVersion, kLoadNull);
    Bytes start_of_call(head.begin(), head.begin() + 24);
    for (const Bytes &credential : {cat({unit(1), unit(401), Bytes(404, 0), unit(0), unit(0)}),
                                    cat({unit(1), unit(0xFFFF), Bytes(16, 0)}),
                                    cat({unit(0), unit(0), unit(0), unit(401), Bytes(404, 0)})})
        EXPECT_FALSE(exchange_datagram(server_.udp_port, cat({start_of_call, credential}), 300))
            << "answered";
    expect_server_came_back();
}

// A credential or verifier length beyond 16 bits, far beyond the datagram: nothing after
// it can be read, and the caller is told at once, AUTH_ERROR / AUTH_BADCRED with its xid,
// over UDP and TCP.
TEST_F(ServerUnderAttack, AuthenticationLengthsBeyondSixteenBitsAreAnsweredBadCredential) {
    Bytes head = call_message(kXid, kLoadProgram, kLoadVersion, kLoadNull);
    Bytes start_of_call(head.begin(), head.begin() + 24);
    Bytes denied = cat({unit(kXid), hex("00000001 00000001 00000001 00000001")});
    for (const Bytes &credential :
         {cat({unit(1), unit(0xFFFFFFF0u), Bytes(16, 0)}),
          cat({unit(0), unit(0x00010000), Bytes(16, 0)}),
          cat({unit(0), unit(0), unit(0), unit(0x7FFFFFFFu), Bytes(8, 0)})}) {
        Bytes call = cat({start_of_call, credential});
        std::optional<Bytes> over_udp = exchange_datagram(server_.udp_port, call);
        ASSERT_TRUE(over_udp.has_value()) << "no answer over UDP";
        EXPECT_EQ(to_hex(*over_udp), to_hex(denied));
        std::optional<Bytes> over_tcp = exchange_record(server_.tcp_port, call);
        ASSERT_TRUE(over_tcp.has_value()) << "no answer over TCP";
        EXPECT_EQ(to_hex(*over_tcp), to_hex(denied));
    }
    expect_server_came_back();
}

// ---- Attacks on the record-marking stream, timed by a caller waiting beside them ----

struct StreamAttack {
    const char *name;
    // Runs in a process of its own against the TCP port; 0 when it saw what it expected.
    std::function<int(uint16_t port)> attack;
};

void PrintTo(const StreamAttack &attack, std::ostream *out) {
    *out << attack.name;
}

bool reply_is_the_echo(int fd, uint32_t xid, size_t size) {
    Bytes reply;
    if (!receive_record(fd, &reply, kReplyWaitMs))
        return false;
    std::string data = patterned(size);
    Bytes reversed(data.rbegin(), data.rend());
    reversed.resize((size + 3) / 4 * 4, 0);
    return to_hex(reply) ==
           to_hex(success_reply(unit(xid),
                                cat({unit(~xid), unit(static_cast<uint32_t>(size)), reversed})));
}

// The call is answered; then the server reads on to the end of the record announced,
// for as long as bytes keep coming: here half a second of them, then a close.
int last_fragment_of_2_to_31_minus_1(uint16_t port) {
    int fd = connected_socket(port);
    bool answered =
        send_all(fd, cat({unit(0xFFFFFFFFu), echo_call(1, 100)})) && reply_is_the_echo(fd, 1, 100);
    long long until = steady_ms() + 500;
    while (steady_ms() < until && send_all(fd, Bytes(4096, 0xAB)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
    return answered ? 0 : 1;
}

// A quarter of a million empty fragments before the call's last fragment.
int zero_length_fragment_flood(uint16_t port) {
    int fd = connected_socket(port);
    bool sent = send_all(fd, Bytes(1 << 20, 0)) && send_all(fd, record(echo_call(2, 100)));
    bool answered = sent && reply_is_the_echo(fd, 2, 100);
    ::close(fd);
    return answered ? 0 : 1;
}

// The record header a byte at a time, 100 ms apart, then the rest of the call.
int record_header_one_byte_at_a_time(uint16_t port) {
    int fd = connected_socket(port);
    Bytes whole = record(echo_call(3, 100));
    bool sent = true;
    for (size_t i = 0; i < 4 && sent; ++i) {
        sent = send_all(fd, Bytes{whole[i]});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sent = sent && send_all(fd, Bytes(whole.begin() + 4, whole.end()));
    bool answered = sent && reply_is_the_echo(fd, 3, 100);
    ::close(fd);
    return answered ? 0 : 1;
}

// Half a record, a pause of half a second, then the connection is closed.
int half_a_record_then_close(uint16_t port) {
    int fd = connected_socket(port);
    Bytes whole = record(echo_call(4, 1000));
    send_all(fd, Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(fd);
    return 0;
}

using StreamAttacks = AgainstRunningServer<::testing::TestWithParam<StreamAttack>>;

// While the attack runs, a UDP caller makes null calls one after another; the longest
// of them is how long the attack held the server.
TEST_P(StreamAttacks, HoldTheServerOnlyWhileTheyLast) {
    const StreamAttack &attack = GetParam();
    int16_t socket = ANY_SOCKET;
    rpc_client *probe = load_client(false, loopback(server_.udp_port), &socket);
    ASSERT_NE(probe, nullptr);

    long long started = steady_ms();
    uint16_t port = server_.tcp_port;
    pid_t attacker = spawn([&attack, port] { return attack.attack(port); });
    long long longest_ms = 0;
    int probes = 0, failed = 0;
    while (::waitpid(attacker, nullptr, WNOHANG) == 0 && steady_ms() - started < 20000) {
        long long before = steady_ms();
        if (probe->ops->call(probe, kLoadNull, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                             nullptr, {10, 0}) != RPC_SUCCESS)
            ++failed;
        ++probes;
        longest_ms = std::max(longest_ms, steady_ms() - before);
    }
    long long attack_ms = steady_ms() - started;
    probe->ops->destroy(probe);
    ::close(socket);
    EXPECT_TRUE(wait_all({attacker}, 1000)) << "the attacker did not see the expected answer";
    EXPECT_EQ(failed, 0);
    expect_server_came_back();
    ServerStats after{};
    EXPECT_TRUE(server_stats(server_.udp_port, &after));
    std::printf("attack %s: lasted %lld ms, held the server at most %lld ms (%d calls beside "
                "it); the server's longest wait on one connection %d ms\n",
                attack.name, attack_ms, longest_ms, probes, after.longest_connection_wait_ms);
}

INSTANTIATE_TEST_SUITE_P(
    OnTheServer, StreamAttacks,
    ::testing::Values(StreamAttack{"LastFragmentOf2To31Minus1Bytes",
                                   last_fragment_of_2_to_31_minus_1},
                      StreamAttack{"ZeroLengthFragmentFlood", zero_length_fragment_flood},
                      StreamAttack{"RecordHeaderOneByteAtATime", record_header_one_byte_at_a_time},
                      StreamAttack{"HalfARecordThenClose", half_a_record_then_close}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
