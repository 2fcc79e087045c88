// Indirect calls on the test double: pmap_rmtcall through one port mapper, the broadcast
// address table, and clnt_broadcast's message, passes, reply filtering and failures; and
// the version-4 broadcast, rpcb_broadcast, on the same passes.
#include <corvus/rpcb.h>

#include "lib/pmap/pmap_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_replies.h"
#include "tests/support/scripted_port_mapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include <sys/socket.h>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;
constexpr uint32_t kProcedure = 7;
constexpr int16_t kUpBroadcast = kIFF_UP | kIFF_BROADCAST;

// The units of the broadcast call on the double (time 1,000,000,000 s, process 1234,
// HOSTNAME "host", uid 100, gid 10): xid, CALL, RPC version 2, port mapper 100000 version
// 2 procedure CALLIT, the UNIX credential (stamp, "host", 100, 10, no groups), the null
// verifier, then the indirect call's target and its arguments, the long 42.
constexpr const char *kBroadcastCall = "3b9aced2 00000000 00000002 000186a0 00000002 00000005 "
                                       "00000001 00000018 3b9aca00 00000004 686f7374 00000064 "
                                       "0000000a 00000000 00000000 00000000 "
                                       "20000099 00000003 00000007 00000004 0000002a";

std::string units(const Bytes &bytes) {
    return to_hex_units(bytes.data(), bytes.size());
}

std::string dotted(const sockaddr_in &address) {
    uint32_t a = lswap(address.sin_addr.s_addr);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// A port mapper's answer to an indirect call: SUCCESS, then the port and the results as
// counted opaque data.
Bytes callit_answer(const Bytes &call, uint32_t port, const Bytes &results) {
    return success_reply(call,
                         cat({unit(port), unit(static_cast<uint32_t>(results.size())), results}));
}

Bytes long_answer(const Bytes &call, uint32_t value, uint32_t port = 2049) {
    return callit_answer(call, port, unit(value));
}

// ---- What the each-result routines saw ----

struct Seen {
    std::string responder; // dotted address
    uint16_t port;         // host order
    uint32_t value;        // the long result, or the string result's length
    std::string text;      // the string result
};

std::vector<Seen> seen;

Seen note(sockaddr_in *responder) {
    return Seen{dotted(*responder), bswap(responder->sin_port), 0, ""};
}

rpc_bool long_enough(void *results, sockaddr_in *responder) {
    Seen s = note(responder);
    s.value = *static_cast<uint32_t *>(results);
    seen.push_back(s);
    return 1;
}

rpc_bool long_wants_more(void *results, sockaddr_in *responder) {
    long_enough(results, responder);
    return 0;
}

rpc_bool text_wants_more(void *results, sockaddr_in *responder) {
    Seen s = note(responder);
    char *text = *static_cast<char **>(results);
    s.text = text ? text : "(null)";
    seen.push_back(s);
    return 0;
}

// A machine with two broadcast networks, the identity of kBroadcastCall, and a socket
// number the broadcast will get.
class Broadcast : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        fake.set_env("HOSTNAME", "host");
        fake.set_env("UNIX.UID", "100");
        fake.set_env("UNIX.GID", "10");
        socket = fake.next_socket();
        baseline = fake.live_allocations();
    }

    void two_networks() {
        fake.add_interface("eth0", "198.18.0.1", kUpBroadcast, "198.18.0.255");
        fake.add_interface("eth1", "198.19.0.1", kUpBroadcast, "198.19.255.255");
    }

    // Every send to the port mapper port of the network's broadcast address (any network
    // when null) is answered by the responder after the delay with reply(call bytes).
    void answer_from(const char *responder, std::function<Bytes(const Bytes &)> reply,
                     int64_t after_ms = 10, const char *network = nullptr) {
        uint32_t only = network ? ipv4(network).sin_addr.s_addr : 0;
        sockaddr_in from = ipv4(responder, PMAP_PORT);
        fake.on_every_send([this, only, from, reply, after_ms](const SentData &sent) {
            if (!sent.to || sent.to->sin_port != bswap(PMAP_PORT))
                return;
            if (only != 0 && sent.to->sin_addr.s_addr != only)
                return;
            Bytes answer = reply(sent.bytes);
            if (!answer.empty())
                fake.on(sent.socket).after_ms(after_ms).datagram(answer, from);
        });
    }

    rpc_status broadcast_long(broadcast_result_fn each_result) {
        return clnt_broadcast(kProgram, kVersion, kProcedure, XDR_FILTER(xdr_u_long), &argument,
                              XDR_FILTER(xdr_u_long), &result, each_result);
    }

    std::vector<int64_t> send_times() const {
        std::vector<int64_t> times;
        for (const SentData &data : fake.sent())
            times.push_back(data.at_ms);
        return times;
    }

    // The socket is closed and the credential handle, like everything else, released.
    void expect_everything_released() {
        EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{socket});
        EXPECT_EQ(fake.live_allocations(), baseline);
    }

    FakePlatform fake;
    int16_t socket = -1;
    long baseline = 0;
    uint32_t argument = 42;
    uint32_t result = 0;
};

// ---- The schedule ----------------------------------------------------------------------

// Six passes of 4, 6, 8, 10, 12 and 14 s, the one message sent to every network at the
// start of each: 54 s in all.
TEST_F(Broadcast, WithoutAnswersSixPassesLastFiftyFourSeconds) {
    two_networks();
    EXPECT_EQ(broadcast_long(long_enough), RPC_TIMED_OUT);
    std::vector<int64_t> starts = {0, 4000, 10000, 18000, 28000, 40000};
    std::vector<int64_t> expected;
    for (int64_t at : starts)
        expected.insert(expected.end(), {at, at});
    EXPECT_EQ(send_times(), expected);
    ASSERT_EQ(fake.sent().size(), 12u);
    for (size_t i = 0; i < fake.sent().size(); ++i) {
        const SentData &sent = fake.sent()[i];
        EXPECT_EQ(sent.socket, socket);
        EXPECT_EQ(units(sent.bytes), kBroadcastCall) << "send " << i; // one xid throughout
        ASSERT_TRUE(sent.to);
        EXPECT_EQ(sent.to->sin_family, AF_INET);
        EXPECT_EQ(bswap(sent.to->sin_port), 111);
        EXPECT_EQ(dotted(*sent.to), i % 2 == 0 ? "198.18.0.255" : "198.19.255.255");
    }
    ASSERT_EQ(fake.selects().size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(fake.selects()[i].timeout_ms, static_cast<int32_t>(4000 + 2000 * i));
        EXPECT_EQ(fake.selects()[i].sockets, std::vector<int16_t>{socket});
        EXPECT_EQ(fake.selects()[i].read_count, 1);
    }
    EXPECT_EQ(fake.elapsed_ms(), 54000);
    EXPECT_TRUE(fake.socket_state(socket).broadcast);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(fake.stderr_text(), "");
    expect_everything_released();
}

TEST_F(Broadcast, SocketIsADatagramSocketAllowedToBroadcast) {
    two_networks();
    broadcast_long(long_enough);
    EXPECT_NE(fake.trace().find("socket(2, 2, 17) = " + std::to_string(socket)), std::string::npos);
    EXPECT_EQ(fake.socket_state(socket).type, SOCK_DGRAM);
    EXPECT_TRUE(fake.socket_state(socket).broadcast);
    EXPECT_FALSE(fake.socket_state(socket).nonblocking);
}

TEST_F(Broadcast, WithoutANetworkNothingIsSentAndItStillTakesFiftyFourSeconds) {
    fake.add_interface("lo", "127.0.0.1", kIFF_UP);
    EXPECT_EQ(broadcast_long(long_enough), RPC_TIMED_OUT);
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_EQ(fake.elapsed_ms(), 54000);
    expect_everything_released();
}

// ---- Answers -------------------------------------------------------------------------

// The routine sees the responder's own address with the program's port from the answer,
// not the port mapper's 111.
TEST_F(Broadcast, RoutineAnsweringTrueEndsTheBroadcastAtTheFirstAnswer) {
    two_networks();
    answer_from(
        "198.18.0.7", [](const Bytes &c) { return long_answer(c, 43, 2049); }, 250, "198.18.0.255");
    EXPECT_EQ(broadcast_long(long_enough), RPC_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].responder, "198.18.0.7");
    EXPECT_EQ(seen[0].port, 2049);
    EXPECT_EQ(seen[0].value, 43u);
    EXPECT_EQ(fake.sent().size(), 2u);
    EXPECT_EQ(fake.elapsed_ms(), 250);
    expect_everything_released();
}

// Every answer of every pass is handed over, and each one's results are released as soon
// as the routine has seen them.
TEST_F(Broadcast, RoutineThatAlwaysWantsMoreSeesEveryAnswerAndEachIsReleased) {
    two_networks();
    answer_from(
        "198.18.0.7",
        [](const Bytes &c) { return callit_answer(c, 700, hex("00000005 68656c6c 6f000000")); },
        100, "198.18.0.255");
    answer_from(
        "198.19.4.2",
        [](const Bytes &c) { return callit_answer(c, 900, hex("00000002 6f6b0000")); }, 300,
        "198.19.255.255");
    char *text = nullptr;
    EXPECT_EQ(clnt_broadcast(kProgram, kVersion, kProcedure, XDR_FILTER(xdr_void), nullptr,
                             XDR_FILTER(xdr_wrapstring), &text, text_wants_more),
              RPC_TIMED_OUT);
    ASSERT_EQ(seen.size(), 12u);
    for (size_t i = 0; i < seen.size(); i += 2) {
        EXPECT_EQ(seen[i].responder, "198.18.0.7");
        EXPECT_EQ(seen[i].port, 700);
        EXPECT_EQ(seen[i].text, "hello");
        EXPECT_EQ(seen[i + 1].responder, "198.19.4.2");
        EXPECT_EQ(seen[i + 1].port, 900);
        EXPECT_EQ(seen[i + 1].text, "ok");
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(fake.sent().size(), 12u);
    EXPECT_EQ(fake.elapsed_ms(), 54000);
    expect_everything_released();
}

struct UnwantedReply {
    const char *name;
    std::function<Bytes(const Bytes &call)> reply;
};

void PrintTo(const UnwantedReply &c, std::ostream *os) {
    *os << c.name;
}

class BroadcastUnwanted : public Broadcast, public ::testing::WithParamInterface<UnwantedReply> {};

// An unwanted datagram arrives 1 s into the first pass, the real answer at 3 s: only the
// answer reaches the routine, and what decoding the other one allocated is released.
TEST_P(BroadcastUnwanted, NeverReachesTheRoutineAndTheBroadcastWaitsOn) {
    fake.add_interface("eth0", "198.18.0.1", kUpBroadcast, "198.18.0.255");
    answer_from("198.18.0.66", GetParam().reply, 1000);
    answer_from(
        "198.18.0.7", [](const Bytes &c) { return long_answer(c, 43); }, 3000);
    EXPECT_EQ(broadcast_long(long_enough), RPC_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].responder, "198.18.0.7");
    EXPECT_EQ(seen[0].value, 43u);
    EXPECT_EQ(fake.elapsed_ms(), 3000);
    ASSERT_EQ(fake.selects().size(), 2u);
    EXPECT_EQ(fake.selects()[1].timeout_ms, 3000); // the rest of the pass
    expect_everything_released();
}

Bytes other_xid(const Bytes &call) {
    Bytes reply = long_answer(call, 9);
    reply[3] ^= 0x01;
    return reply;
}

Bytes truncated_results(const Bytes &call) {
    Bytes reply = long_answer(call, 9);
    reply.resize(reply.size() - 2);
    return reply;
}

// A SUCCESS reply whose verifier has a body, cut short in its results: decoding allocates
// the body and then fails.
Bytes verifier_then_truncated(const Bytes &call) {
    return accepted_reply(call, 0, cat({unit(2049), unit(4)}), raw("verifier"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastUnwanted,
    ::testing::Values(
        UnwantedReply{
            "Denied",
            [](const Bytes &c) { return denied_reply(c, hex("00000000 00000002 00000002")); }},
        UnwantedReply{"DeniedAuth",
                      [](const Bytes &c) { return denied_reply(c, hex("00000001 00000001")); }},
        UnwantedReply{"ProgramUnavailable",
                      [](const Bytes &c) { return accepted_reply(c, 1, {}); }},
        UnwantedReply{"SystemError", [](const Bytes &c) { return accepted_reply(c, 5, {}); }},
        UnwantedReply{"OtherXid", other_xid},
        UnwantedReply{"ThreeBytes", [](const Bytes &c) { return Bytes(c.begin(), c.begin() + 3); }},
        UnwantedReply{"UndecodableResults", truncated_results},
        UnwantedReply{"VerifierBodyThenUndecodable", verifier_then_truncated},
        UnwantedReply{"ACallInstead", [](const Bytes &c) { return c; }}),
    [](const ::testing::TestParamInfo<UnwantedReply> &info) { return info.param.name; });

// A steady stream of datagrams, one every 100 ms for 90 s, cannot hold the broadcast past
// its 54 s: each pass counts the time already waited in it.
struct StreamCase {
    const char *name;
    broadcast_result_fn routine;
    std::function<Bytes(const Bytes &call)> datagram;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class BroadcastStream : public Broadcast, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(BroadcastStream, EndsAfterFiftyFourSecondsAllTheSame) {
    fake.add_interface("eth0", "198.18.0.1", kUpBroadcast, "198.18.0.255");
    Bytes first_call;
    fake.on(socket).on_send([&](const SentData &sent) {
        if (!first_call.empty())
            return;
        first_call = sent.bytes;
        Bytes datagram = GetParam().datagram(sent.bytes);
        for (int64_t at = 100; at <= 90000; at += 100)
            fake.on(socket).after_ms(at).datagram(datagram, ipv4("198.18.0.66", 111));
    });
    EXPECT_EQ(broadcast_long(GetParam().routine), RPC_TIMED_OUT);
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 4000, 10000, 18000, 28000, 40000}));
    EXPECT_EQ(fake.elapsed_ms(), 54000);
    expect_everything_released();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastStream,
    ::testing::Values(StreamCase{"Junk", long_enough,
                                 [](const Bytes &) { return hex("01020304 00000001"); }},
                      StreamCase{"AnswersTheRoutineDoesNotWant", long_wants_more,
                                 [](const Bytes &c) { return long_answer(c, 1); }}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// ---- Interrupted and spurious waits ----------------------------------------------------

TEST_F(Broadcast, InterruptedSelectWaitsForTheRestOfThePass) {
    two_networks();
    fake.select_interrupted(1000);
    EXPECT_EQ(broadcast_long(long_enough), RPC_TIMED_OUT);
    ASSERT_EQ(fake.selects().size(), 7u);
    EXPECT_EQ(fake.selects()[1].timeout_ms, 3000);
    EXPECT_EQ(fake.sent().size(), 12u);
    EXPECT_EQ(fake.elapsed_ms(), 54000);
    EXPECT_EQ(fake.stderr_text(), "");
}

TEST_F(Broadcast, InterruptedReceiveReadsAgain) {
    two_networks();
    fake.on(socket).on_send([&](const SentData &sent) {
        if (fake.sent().size() == 1)
            fake.on(socket).after_ms(500).interrupted().datagram(long_answer(sent.bytes, 43),
                                                                 ipv4("198.18.0.7", 111));
    });
    EXPECT_EQ(broadcast_long(long_enough), RPC_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value, 43u);
    EXPECT_EQ(fake.stderr_text(), "");
    expect_everything_released();
}

// A ready count whose entry says the socket is not ready reads nothing and waits again.
TEST_F(Broadcast, ReadinessWithoutTheSocketsEntryWaitsAgain) {
    two_networks();
    fake.select_returns(1, {});
    answer_from(
        "198.18.0.7", [](const Bytes &c) { return long_answer(c, 43); }, 500);
    EXPECT_EQ(broadcast_long(long_enough), RPC_SUCCESS);
    ASSERT_EQ(fake.selects().size(), 2u);
    EXPECT_EQ(fake.selects()[1].timeout_ms, 4000);
    EXPECT_EQ(seen.size(), 1u);
}

// ---- Failures ------------------------------------------------------------------------

struct BroadcastFailure {
    const char *name;
    std::function<void(FakePlatform &, int16_t socket)> script;
    rpc_status status;
    const char *text; // printed with the error
    size_t sends;
};

void PrintTo(const BroadcastFailure &c, std::ostream *os) {
    *os << c.name;
}

class BroadcastFails : public Broadcast, public ::testing::WithParamInterface<BroadcastFailure> {};

TEST_P(BroadcastFails, WithItsStatusAndTextAndReleasesEverything) {
    two_networks();
    GetParam().script(fake, socket);
    EXPECT_EQ(broadcast_long(long_enough), GetParam().status);
    EXPECT_EQ(fake.stderr_text(),
              std::string(GetParam().text) + ": " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(fake.sent().size(), GetParam().sends);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(fake.live_allocations(), baseline);
    EXPECT_FALSE(fake.socket_state(socket).open);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastFails,
    ::testing::Values(
        BroadcastFailure{
            "Socket",
            [](FakePlatform &f, int16_t) { f.fail_next(FakePlatform::Call::socket, EACCES); },
            RPC_CANT_SEND, "Cannot create socket for broadcast rpc", 0},
        BroadcastFailure{"FirstSend",
                         [](FakePlatform &f, int16_t s) { f.on(s).send_fails(EACCES); },
                         RPC_CANT_SEND, "Cannot send broadcast packet", 0},
        BroadcastFailure{"SecondNetworksSend",
                         [](FakePlatform &f, int16_t s) {
                             f.on(s).on_send([&f, s](const SentData &) {
                                 if (f.sent().size() == 1)
                                     f.on(s).send_fails(EACCES);
                             });
                         },
                         RPC_CANT_SEND, "Cannot send broadcast packet", 1},
        BroadcastFailure{"Select", [](FakePlatform &f, int16_t) { f.select_fails(EACCES, 100); },
                         RPC_CANT_RECV, "Broadcast select problem", 2},
        BroadcastFailure{"Receive",
                         [](FakePlatform &f, int16_t s) { f.on(s).after_ms(100).error(EACCES); },
                         RPC_CANT_RECV, "Cannot receive reply to broadcast", 2}),
    [](const ::testing::TestParamInfo<BroadcastFailure> &info) { return info.param.name; });

// The socket that could not be made is still "closed" with its negative number, as the
// end of every broadcast closes its socket.
TEST_F(Broadcast, SocketThatCouldNotBeMadeIsPassedToCloseAsItIs) {
    two_networks();
    fake.fail_next(FakePlatform::Call::socket, EACCES);
    EXPECT_EQ(broadcast_long(long_enough), RPC_CANT_SEND);
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{-1});
    EXPECT_EQ(fake.live_allocations(), baseline);
}

TEST_F(Broadcast, MessageThatDoesNotFitSendsNothing) {
    two_networks();
    std::string long_text(1400, 'x');
    char *argument_text = long_text.data();
    EXPECT_EQ(clnt_broadcast(kProgram, kVersion, kProcedure, XDR_FILTER(xdr_wrapstring),
                             &argument_text, XDR_FILTER(xdr_void), nullptr, long_enough),
              RPC_CANT_ENCODE_ARGS);
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_TRUE(fake.selects().empty());
    EXPECT_EQ(fake.stderr_text(), "");
    expect_everything_released();
}

// Without a credential handle nothing is sent and no socket is made: the broadcast fails
// as a want of system resources.
struct NoCredential {
    const char *name;
    std::function<void(FakePlatform &)> script;
};

void PrintTo(const NoCredential &c, std::ostream *os) {
    *os << c.name;
}

class BroadcastWithoutCredential : public Broadcast,
                                   public ::testing::WithParamInterface<NoCredential> {};

TEST_P(BroadcastWithoutCredential, IsASystemErrorAndSendsNothing) {
    two_networks();
    GetParam().script(fake);
    EXPECT_EQ(broadcast_long(long_enough), RPC_SYSTEM_ERROR);
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_TRUE(fake.closed_sockets().empty());
    EXPECT_EQ(fake.socket_state(socket).open, false);
    EXPECT_EQ(fake.elapsed_ms(), 0);
    fake.allow_allocations();
    EXPECT_EQ(fake.live_allocations(), baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastWithoutCredential,
    ::testing::Values(
        NoCredential{"OutOfMemory", [](FakePlatform &f) { f.fail_allocations_from(1); }},
        NoCredential{"HostNameTooLong",
                     [](FakePlatform &f) { f.set_env("HOSTNAME", std::string(300, 'h')); }}),
    [](const ::testing::TestParamInfo<NoCredential> &info) { return info.param.name; });

// ---- The broadcast address table -------------------------------------------------------

class BroadcastAddresses : public ::testing::Test {
  protected:
    std::vector<std::string> table() {
        int16_t s = platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        uint32_t entries[MAX_BROADCAST_ADDRESSES + 4];
        std::fill(std::begin(entries), std::end(entries), 0xDDDDDDDDu);
        alignas(ifreq_record) char buffer[BROADCAST_MESSAGE_SIZE];
        uint16_t count = get_broadcast_addresses(entries, s, buffer);
        platform_soclose(s);
        std::vector<std::string> dotted_entries;
        for (uint16_t i = 0; i < count; ++i) {
            sockaddr_in a{};
            a.sin_addr.s_addr = entries[i];
            dotted_entries.push_back(dotted(a));
        }
        EXPECT_EQ(entries[count], 0xDDDDDDDDu); // nothing written past the last entry
        return dotted_entries;
    }

    FakePlatform fake;
};

// The double's configuration request, except that it claims the whole 16-bit length
// whatever it wrote; the flags requests that follow are counted.
const platform_ops *configuration_source = nullptr;
int flags_requests = 0;

int16_t claim_a_longer_configuration(int16_t s, int16_t request, void *data, int16_t length) {
    int16_t result = configuration_source->ioctl(s, request, data, length);
    if (request == kSIOCGIFCONF && result >= 0)
        static_cast<ifconf_record *>(data)->length = INT16_MAX;
    if (request == kSIOCGIFFLAGS)
        ++flags_requests;
    return result;
}

// However long the configuration says it is, no record past the buffer it was given is
// read: at most the 43 whole records of its 1400 bytes.
TEST_F(BroadcastAddresses, AConfigurationLongerThanItsBufferIsReadOnlyToTheBuffersEnd) {
    fake.add_interface("eth0", "198.18.0.1", kUpBroadcast, "198.18.0.255");
    configuration_source = &fake.ops();
    flags_requests = 0;
    platform_ops claiming = fake.ops();
    claiming.ioctl = claim_a_longer_configuration;
    const platform_ops *previous = install_platform(&claiming);
    int16_t s = platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    std::vector<char> buffer(BROADCAST_MESSAGE_SIZE); // exactly its size on the heap
    uint32_t entries[MAX_BROADCAST_ADDRESSES];
    uint16_t count = get_broadcast_addresses(entries, s, buffer.data());
    platform_soclose(s);
    install_platform(previous);
    EXPECT_EQ(flags_requests, BROADCAST_MESSAGE_SIZE / sizeof(ifreq_record));
    ASSERT_GE(count, 1u);
    sockaddr_in first{};
    first.sin_addr.s_addr = entries[0];
    EXPECT_EQ(dotted(first), "198.18.0.255");
}

TEST_F(BroadcastAddresses, OnlyInterfacesUpBroadcastCapableAndIpv4InTheirOrder) {
    fake.add_interface("lo", "127.0.0.1", kIFF_UP);
    fake.add_interface("eth0", "198.18.0.1", kUpBroadcast, "198.18.0.255");
    fake.add_interface("eth1", "198.18.1.1", kIFF_BROADCAST, "198.18.1.255"); // down
    fake.add_interface("ppp0", "198.18.2.1", kIFF_UP, "198.18.2.255");        // no broadcast
    fake.add_interface("eth2", "198.18.3.1", kUpBroadcast, "198.18.3.255").address.sin_family =
        AF_INET6;
    fake.add_interface("eth3", "198.19.0.1", kUpBroadcast, "198.19.255.255");
    EXPECT_EQ(table(), (std::vector<std::string>{"198.18.0.255", "198.19.255.255"}));
    EXPECT_EQ(fake.stderr_text(), "");
}

// An interface that will not give its broadcast address contributes its network with a
// host part of zero, by the class of its address.
TEST_F(BroadcastAddresses, BroadcastRequestFailingGivesTheNetworkWithHostPartZero) {
    fake.add_interface("eth0", "10.1.2.3", kUpBroadcast);
    fake.add_interface("eth1", "172.16.5.9", kUpBroadcast);
    fake.add_interface("eth2", "198.18.7.9", kUpBroadcast);
    EXPECT_EQ(table(), (std::vector<std::string>{"10.0.0.0", "172.16.0.0", "198.18.7.0"}));
    EXPECT_EQ(fake.stderr_text(), "");
}

TEST_F(BroadcastAddresses, FlagsRequestFailingSkipsTheInterfaceWithAMessage) {
    fake.add_interface("eth0", "198.18.0.1", kUpBroadcast, "198.18.0.255").flags_errno = EIO;
    fake.add_interface("eth1", "198.19.0.1", kUpBroadcast, "198.19.255.255");
    EXPECT_EQ(table(), std::vector<std::string>{"198.19.255.255"});
    EXPECT_EQ(fake.stderr_text(),
              std::string("broadcast: ioctl (get interface flags): ") + std::strerror(EIO) + "\n");
}

TEST_F(BroadcastAddresses, ConfigurationRequestFailingGivesAnEmptyTableWithAMessage) {
    fake.add_interface("eth0", "198.18.0.1", kUpBroadcast, "198.18.0.255");
    fake.fail_next(FakePlatform::Call::ioctl, EACCES);
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(fake.stderr_text(), std::string("broadcast: ioctl (get interface configuration): ") +
                                      std::strerror(EACCES) + "\n");
}

// The table has room for 20: of 25 qualifying interfaces the first 20 are taken and
// nothing is written past the table.
TEST_F(BroadcastAddresses, MoreThanTwentyQualifyingInterfacesGiveTheFirstTwenty) {
    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i) {
        std::string address = "198.18." + std::to_string(i) + ".1";
        std::string broadcast = "198.18." + std::to_string(i) + ".255";
        fake.add_interface("eth" + std::to_string(i), address.c_str(), kUpBroadcast,
                           broadcast.c_str());
        if (i < 20)
            expected.push_back(broadcast);
    }
    EXPECT_EQ(table(), expected);
}

// Interfaces that do not qualify do not use up the table's room.
TEST_F(BroadcastAddresses, OnlyQualifyingInterfacesCountTowardsTheTwenty) {
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        std::string address = "198.18." + std::to_string(i) + ".1";
        std::string broadcast = "198.18." + std::to_string(i) + ".255";
        bool up = i % 3 != 0;
        fake.add_interface("if" + std::to_string(i), address.c_str(),
                           up ? kUpBroadcast : kIFF_BROADCAST, broadcast.c_str());
        if (up && expected.size() < 20)
            expected.push_back(broadcast);
    }
    EXPECT_EQ(table(), expected);
}

// The broadcast itself sends to those 20 only.
TEST_F(Broadcast, MoreThanTwentyNetworksAreSentToTheFirstTwenty) {
    for (int i = 0; i < 25; ++i) {
        std::string address = "198.18." + std::to_string(i) + ".1";
        std::string broadcast = "198.18." + std::to_string(i) + ".255";
        fake.add_interface("eth" + std::to_string(i), address.c_str(), kUpBroadcast,
                           broadcast.c_str());
    }
    EXPECT_EQ(broadcast_long(long_enough), RPC_TIMED_OUT);
    ASSERT_EQ(fake.sent().size(), 6u * 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(dotted(*fake.sent()[static_cast<size_t>(i)].to),
                  "198.18." + std::to_string(i) + ".255");
    expect_everything_released();
}

// ---- pmap_rmtcall --------------------------------------------------------------------

// The indirect call as the UDP client sends it: xid, CALL, 2, 100000, 2, CALLIT, null
// credential and verifier, then the target and its arguments.
constexpr const char *kRmtcallBody = "00000000 00000002 000186a0 00000002 00000005 "
                                     "00000000 00000000 00000000 00000000 "
                                     "20000099 00000003 00000007 00000004 0000002a";

class RemoteCall : public ::testing::Test {
  protected:
    void SetUp() override { baseline = fake.live_allocations(); }

    rpc_status call(timeval timeout) {
        return pmap_rmtcall(&host, kProgram, kVersion, kProcedure, XDR_FILTER(xdr_u_long),
                            &argument, XDR_FILTER(xdr_u_long), &result, timeout, &port);
    }

    std::vector<int64_t> send_times() const {
        std::vector<int64_t> times;
        for (const SentData &data : fake.sent())
            times.push_back(data.at_ms);
        return times;
    }

    FakePlatform fake;
    long baseline = 0;
    sockaddr_in host = ipv4("198.18.0.7");
    uint32_t argument = 42;
    uint32_t result = 0;
    uint32_t port = 0;
};

TEST_F(RemoteCall, GoesToPortOneElevenAndReturnsTheResultsAndThePort) {
    int16_t s = fake.next_socket();
    answer_datagrams_to(fake, PMAP_PORT, [](const Bytes &c) { return long_answer(c, 43, 2049); });
    timeval timeout = {20, 0};
    EXPECT_EQ(call(timeout), RPC_SUCCESS);
    EXPECT_EQ(result, 43u);
    EXPECT_EQ(port, 2049u);
    ASSERT_EQ(fake.sent().size(), 1u);
    const SentData &sent = fake.sent()[0];
    EXPECT_EQ(units(Bytes(sent.bytes.begin() + 4, sent.bytes.end())), kRmtcallBody);
    ASSERT_TRUE(sent.to);
    EXPECT_EQ(dotted(*sent.to), "198.18.0.7");
    EXPECT_EQ(bswap(sent.to->sin_port), 111);
    EXPECT_EQ(host.sin_port, 0); // the caller's record is left with port 0
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{s});
    EXPECT_EQ(fake.live_allocations(), baseline);
}

// No port mapper: the call goes out every 3 s until the caller's total is used up.
// The last wait is cut to what is left of the timeout: the call ends at 10 s, not at
// the end of a fourth whole wait.
TEST_F(RemoteCall, WithoutAPortMapperResendsEveryThreeSecondsUntilTheTimeout) {
    EXPECT_EQ(call({10, 0}), RPC_TIMED_OUT);
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 3000, 6000, 9000}));
    EXPECT_EQ(fake.elapsed_ms(), 10000);
    ASSERT_FALSE(fake.sent().empty());
    for (const SentData &sent : fake.sent())
        EXPECT_EQ(sent.bytes, fake.sent()[0].bytes);
    EXPECT_EQ(host.sin_port, 0);
    EXPECT_EQ(fake.closed_sockets().size(), 1u);
    EXPECT_EQ(fake.live_allocations(), baseline);
}

TEST_F(RemoteCall, SteadyStreamOfOtherDatagramsCannotHoldItPastItsTimeout) {
    int16_t s = fake.next_socket();
    for (int64_t at = 0; at <= 30000; at += 100)
        fake.on(s).after_ms(at).datagram(hex("01020304 00000001"));
    EXPECT_EQ(call({9, 0}), RPC_TIMED_OUT);
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 3000, 6000}));
    EXPECT_EQ(fake.elapsed_ms(), 9000);
}

TEST_F(RemoteCall, PortMappersRefusalIsTheCallsStatus) {
    answer_datagrams_to(fake, PMAP_PORT, [](const Bytes &c) { return accepted_reply(c, 1, {}); });
    EXPECT_EQ(call({20, 0}), RPC_REMOTE_PROGRAM_UNAVAILABLE);
    EXPECT_EQ(host.sin_port, 0);
    EXPECT_EQ(fake.live_allocations(), baseline);
}

TEST_F(RemoteCall, NoClientIsAFailureAndTheAddressKeepsPortZero) {
    fake.fail_next(FakePlatform::Call::socket, EMFILE);
    EXPECT_EQ(call({20, 0}), RPC_FAILED);
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_EQ(host.sin_port, 0);
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{-1});
    EXPECT_EQ(fake.live_allocations(), baseline);
}

// ---- Version 4's BCAST (rpcb_broadcast) ----------------------------------------------

// kBroadcastCall with version 4 of the port mapper: BCAST is procedure 5 as CALLIT is,
// and its arguments are laid out as CALLIT's.
std::string bcast_call() {
    std::string call = kBroadcastCall;
    call.replace(call.find("000186a0 00000002 00000005"), 26, "000186a0 00000004 00000005");
    return call;
}

struct Seen4 {
    std::string responder;
    uint16_t port;
    std::string uaddr;
    uint32_t value;
};
std::vector<Seen4> seen4;

rpc_bool note4(void *results, const sockaddr *responder, uint16_t length, const char *uaddr,
               rpc_bool stop) {
    EXPECT_EQ(length, sizeof(sockaddr_in));
    sockaddr_in in;
    std::memcpy(&in, responder, sizeof in);
    seen4.push_back({dotted(in), bswap(in.sin_port), uaddr, *static_cast<uint32_t *>(results)});
    return stop;
}
rpc_bool first4(void *results, const sockaddr *responder, uint16_t length, const char *uaddr) {
    return note4(results, responder, length, uaddr, 1);
}
rpc_bool every4(void *results, const sockaddr *responder, uint16_t length, const char *uaddr) {
    return note4(results, responder, length, uaddr, 0);
}

// A BCAST answer: the program's universal address, then the results as counted opaque
// data (RFC 1833 rpcb_rmtcallres).
Bytes bcast_answer(const Bytes &call, const std::string &uaddr, uint32_t value) {
    return success_reply(call, cat({xdr_text(uaddr), unit(4), unit(value)}));
}

class Version4Broadcast : public Broadcast {
  protected:
    void SetUp() override {
        Broadcast::SetUp();
        seen4.clear();
    }
    rpc_status broadcast4(const char *netid, rpcb_broadcast_fn each) {
        return rpcb_broadcast(netid, kProgram, kVersion, kProcedure, XDR_FILTER(xdr_u_long),
                              &argument, XDR_FILTER(xdr_u_long), &result, each);
    }
};

TEST_F(Version4Broadcast, SendsBcastInTheSixPassesToEveryNetwork) {
    two_networks();
    EXPECT_EQ(broadcast4("udp", first4), RPC_TIMED_OUT);
    ASSERT_EQ(fake.sent().size(), 12u);
    for (const SentData &sent : fake.sent()) {
        EXPECT_EQ(units(sent.bytes), hex_units(bcast_call()));
        ASSERT_TRUE(sent.to);
        EXPECT_EQ(bswap(sent.to->sin_port), 111);
    }
    EXPECT_EQ(fake.elapsed_ms(), 54000);
    EXPECT_TRUE(seen4.empty());
    expect_everything_released();
}

// The routine sees the responder (port 111: the answer names the program by its universal
// address, given beside), and every answer's address and results are released.
TEST_F(Version4Broadcast, EachAnswerGivesTheResponderAndTheProgramsUniversalAddress) {
    two_networks();
    answer_from(
        "198.18.0.7", [](const Bytes &c) { return bcast_answer(c, "198.18.0.7.8.1", 43); }, 100,
        "198.18.0.255");
    answer_from(
        "198.19.4.2", [](const Bytes &c) { return bcast_answer(c, "198.19.4.2.3.233", 44); }, 300,
        "198.19.255.255");
    EXPECT_EQ(broadcast4("udp", every4), RPC_TIMED_OUT);
    ASSERT_EQ(seen4.size(), 12u);
    EXPECT_EQ(seen4[0].responder, "198.18.0.7");
    EXPECT_EQ(seen4[0].port, 111);
    EXPECT_EQ(seen4[0].uaddr, "198.18.0.7.8.1");
    EXPECT_EQ(seen4[0].value, 43u);
    EXPECT_EQ(seen4[1].responder, "198.19.4.2");
    EXPECT_EQ(seen4[1].uaddr, "198.19.4.2.3.233");
    EXPECT_EQ(seen4[1].value, 44u);
    expect_everything_released();
}

TEST_F(Version4Broadcast, RoutineAnsweringTrueEndsItAndAProgMismatchIsPassedOver) {
    two_networks();
    // A port mapper of version 2 only answers PROG_MISMATCH: no answer of the broadcast.
    answer_from(
        "198.18.0.9",
        [](const Bytes &c) {
            return corvus::test::accepted_reply(c, 2, cat({unit(2), unit(2)}));
        },
        50, "198.18.0.255");
    answer_from(
        "198.19.4.2", [](const Bytes &c) { return bcast_answer(c, "198.19.4.2.8.1", 7); }, 250,
        "198.19.255.255");
    EXPECT_EQ(broadcast4("udp", first4), RPC_SUCCESS);
    ASSERT_EQ(seen4.size(), 1u);
    EXPECT_EQ(seen4[0].responder, "198.19.4.2");
    EXPECT_EQ(fake.elapsed_ms(), 250);
    expect_everything_released();
}

struct NoBroadcast {
    const char *name;
    const char *netid;
};

void PrintTo(const NoBroadcast &c, std::ostream *out) {
    *out << c.name;
}

class Version4BroadcastRefused : public Version4Broadcast,
                                 public ::testing::WithParamInterface<NoBroadcast> {};

TEST_P(Version4BroadcastRefused, NetidsWithoutABroadcastAddressSendNothing) {
    two_networks();
    rpc_cerr = {};
    EXPECT_EQ(broadcast4(GetParam().netid, first4), RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, EPROTONOSUPPORT);
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_EQ(fake.elapsed_ms(), 0);
    EXPECT_EQ(fake.live_allocations(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Netids, Version4BroadcastRefused,
                         ::testing::Values(NoBroadcast{"Udp6", "udp6"}, NoBroadcast{"Tcp", "tcp"},
                                           NoBroadcast{"Tcp6", "tcp6"},
                                           NoBroadcast{"None", nullptr},
                                           NoBroadcast{"UpperCase", "UDP"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace corvus::test
