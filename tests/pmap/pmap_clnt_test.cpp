// The port-mapper client on the test double: the machine's own address, registering and
// withdrawing mappings, and port lookup, with what each leaves in rpc_cerr.
#include "lib/clnt/clnt_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>

#include <sys/socket.h>

namespace corvus::test {
namespace {

// Both values show up again as the units 20000099 and 00000003 in the queries expected below, so
// changing either means changing those strings too.
constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;

// The units of a query to the port mapper after its xid: CALL, version 2, program 100000,
// version 2, the procedure and AUTH_NULL credential and verifier, then the mapping.
constexpr const char *kQueryHeader =
    "00000000 00000002 000186a0 00000002 %08x 00000000 00000000 00000000 00000000 ";

// Gives a whole expected query without its xid. The header comes to nine units of eight digits and
// a space, 81 characters, which fits the 128 with its terminator. Its trailing space separates it
// from the mapping, so the result compares directly with units_of.
std::string query(uint32_t procedure, const char *mapping) {
    char header[128];
    std::snprintf(header, sizeof header, kQueryHeader, procedure);
    return header + std::string(mapping);
}

// Skips the four bytes of the xid, which differs from call to call. The call must hold at least
// those four bytes, or the unsigned length wraps round.
std::string units_of(const Bytes &call) {
    return to_hex_units(call.data() + 4, call.size() - 4);
}

// Each test gets a fixture of its own, so sent datagrams, closed sockets, elapsed time and live
// allocations start afresh on the double. A test scripts the double first, makes its call, then
// reads these records.
class PortMapperClient : public ::testing::Test {
  protected:
    // rpc_cerr is not part of the fixture and outlives a test. Without the reset, a status left by
    // an earlier test could satisfy a check here.
    void SetUp() override { rpc_cerr = {}; }

    // Answers each query to port 111 with a result of one unit.
    void answer(uint32_t value) {
        // The reply is built from the call being answered, since it must carry that call's xid to
        // be taken as its answer.
        answer_datagrams_to(fake, PMAP_PORT,
                            [value](const Bytes &c) { return success_reply(c, unit(value)); });
    }

    FakePlatform fake;
};

// ---- get_myaddress -------------------------------------------------------------------

TEST_F(PortMapperClient, MyAddressIsTheFirstInterfaceThatIsUpWithAnIpv4Address) {
    fake.add_interface("lo0", "127.0.0.1", 0); // down
    // This interface is up, so only its address family can rule it out; lo0 before it fails on the
    // flag alone.
    fake.add_interface("tr0", "198.18.0.9", kIFF_UP).address.sin_family = AF_INET6;
    fake.add_interface("eth0", "198.18.0.5", kIFF_UP | kIFF_BROADCAST);
    // Also qualifies, so the test would fail if the search ran on and kept the last match instead
    // of the first.
    fake.add_interface("eth1", "198.18.1.5", kIFF_UP);
    sockaddr_in address{};
    get_myaddress(&address);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_addr.s_addr, ipv4("198.18.0.5").sin_addr.s_addr);
    EXPECT_EQ(address.sin_port, bswap(111));
    // The one socket opened to query the interfaces is closed again.
    EXPECT_EQ(fake.closed_sockets().size(), 1u);
    EXPECT_EQ(fake.trace().find("socket(2, 2, 0)") != std::string::npos, true);
}

TEST_F(PortMapperClient, MyAddressLeavesTheRecordAloneWhenNoInterfaceQualifies) {
    fake.add_interface("eth0", "198.18.0.5", 0);
    // An address and port that no interface has, so that any write to the record would show.
    sockaddr_in address = ipv4("192.0.2.1", 42);
    get_myaddress(&address);
    EXPECT_EQ(address.sin_addr.s_addr, ipv4("192.0.2.1").sin_addr.s_addr);
    EXPECT_EQ(address.sin_port, bswap(42));
}

// One way for get_myaddress to fail. The script arranges it on the double before the call; the
// text is what goes to stderr ahead of the colon and the system's error string.
struct ConfigurationFailure {
    const char *name;
    std::function<void(FakePlatform &)> script;
    const char *text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const ConfigurationFailure &c, std::ostream *os) {
    *os << c.name;
}

class MyAddressFailure : public PortMapperClient,
                         public ::testing::WithParamInterface<ConfigurationFailure> {};

// get_myaddress has no result to report a failure with, so it ends the process. On the double that
// exit arrives as an exception, which lets the test go on to check the status and the text.
TEST_P(MyAddressFailure, EndsTheProcessWithStatusOneAndTheText) {
    GetParam().script(fake);
    sockaddr_in address{};
    EXPECT_THROW(get_myaddress(&address), ProcessExit);
    EXPECT_EQ(fake.exits(), std::vector<int16_t>{1});
    EXPECT_EQ(fake.stderr_text(),
              std::string(GetParam().text) + ": " + std::strerror(EACCES) + "\n");
}

// Every script fails with EACCES because the test body builds its expected text from that error; a
// case with another errno would need a field for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MyAddressFailure,
    ::testing::Values(ConfigurationFailure{"Socket",
                                           [](FakePlatform &f) {
                                               f.add_interface("eth0", "198.18.0.5", kIFF_UP);
                                               f.fail_next(FakePlatform::Call::socket, EACCES);
                                           },
                                           "get_myaddress: socket"},
                      ConfigurationFailure{"Configuration",
                                           [](FakePlatform &f) {
                                               f.add_interface("eth0", "198.18.0.5", kIFF_UP);
                                               f.fail_next(FakePlatform::Call::ioctl, EACCES);
                                           },
                                           "get_myaddress: ioctl (get interface configuration)"},
                      ConfigurationFailure{
                          "Flags",
                          [](FakePlatform &f) {
                              // The first interface is down, so the search moves on to the second,
                              // whose flags cannot be read. An error on a later interface thus
                              // ends the process as well, rather than being skipped.
                              f.add_interface("eth0", "198.18.0.5", 0);
                              f.add_interface("eth1", "198.18.0.6", kIFF_UP).flags_errno = EACCES;
                          },
                          "get_myaddress: ioctl"}),
    [](const ::testing::TestParamInfo<ConfigurationFailure> &info) { return info.param.name; });

// ---- pmap_set and pmap_unset -------------------------------------------------------

// How the local port mapper meets a SET or UNSET (an answer takes 10 ms).
enum class PortMapper { says_yes, says_no, silent, absent };

// Nothing listens on port 111: the host answers each datagram with a refusal, which the
// socket of a port-mapper call reports on its next receive.
void refuse_port_mapper_calls(FakePlatform &fake) {
    fake.on_every_send([&fake](const SentData &sent) {
        if (sent.to && sent.to->sin_port == bswap(PMAP_PORT))
            fake.on(sent.socket).error(ECONNREFUSED);
    });
}

// Must run before the call under test, since it only installs the handlers that react to what is
// sent.
void play(FakePlatform &fake, PortMapper port_mapper) {
    switch (port_mapper) {
    case PortMapper::says_yes:
    case PortMapper::says_no: {
        uint32_t answer = port_mapper == PortMapper::says_yes ? 1 : 0;
        // The answer is captured by value because the handler runs after this block has ended.
        answer_datagrams_to(fake, PMAP_PORT,
                            [answer](const Bytes &c) { return success_reply(c, unit(answer)); });
        return;
    }
    // With no handler installed the datagrams go out and nothing comes back, so the caller runs
    // into its timeout.
    case PortMapper::silent:
        return;
    case PortMapper::absent:
        refuse_port_mapper_calls(fake);
        return;
    }
}

// One registration or withdrawal and all it should leave behind. The datagrams include resends,
// and the elapsed time is the double's clock, not real time.
struct Registration {
    const char *name;
    bool set; // pmap_set, else pmap_unset
    PortMapper port_mapper;
    rpc_bool result;
    const char *printed;
    size_t datagrams;
    int64_t elapsed_ms;
};

void PrintTo(const Registration &c, std::ostream *os) {
    *os << c.name;
}

class Registrations : public PortMapperClient,
                      public ::testing::WithParamInterface<Registration> {};

// Every call goes to this machine's address, port 111, on a socket of its own that is
// closed afterwards, and leaves nothing allocated; UNSET carries protocol and port 0.
TEST_P(Registrations, GiveThePortMappersAnswerOrFalse) {
    const Registration &c = GetParam();
    fake.add_interface("eth0", "198.18.0.5", kIFF_UP);
    play(fake, c.port_mapper);
    // Taken after the interface and the handlers are set up, so that the comparison at the end
    // covers only what the call itself allocated.
    long before = fake.live_allocations();
    rpc_bool result =
        c.set ? pmap_set(kProgram, kVersion, IPPROTO_UDP, 700) : pmap_unset(kProgram, kVersion);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fake.stderr_text(), c.printed);
    // Stops the test on a mismatch, because the first datagram is read next and would not exist if
    // nothing had been sent.
    ASSERT_EQ(fake.sent().size(), c.datagrams);
    EXPECT_EQ(fake.elapsed_ms(), c.elapsed_ms);
    const SentData &sent = fake.sent()[0];
    // The mapping is program, version, protocol and port: 00000011 is 17, UDP, and 000002bc is
    // port 700. Only the first datagram is compared, not its resends.
    EXPECT_EQ(units_of(sent.bytes),
              c.set ? query(PMAPPROC_SET, "20000099 00000003 00000011 000002bc")
                    : query(PMAPPROC_UNSET, "20000099 00000003 00000000 00000000"));
    EXPECT_EQ(sent.to->sin_addr.s_addr, ipv4("198.18.0.5").sin_addr.s_addr);
    EXPECT_EQ(sent.to->sin_port, bswap(111));
    // Only the last socket closed is compared, which leaves room for one closed earlier while
    // finding the machine's own address.
    EXPECT_EQ(fake.closed_sockets().back(), sent.socket);
    EXPECT_EQ(fake.live_allocations(), before);
}

const char *const kRefusedRegistration =
    "Cannot register service: RPC_CANT_RECV; errno = RPC_CANTRECV\n";

// A refusal by the port mapper is an answer like any other: it gives 0 after 10 ms and prints
// nothing. Only a call that fails prints, and only for SET. Unanswered, a query goes out every 5 s
// for 60 s, which makes 60000 / 5000 = 12 datagrams.
INSTANTIATE_TEST_SUITE_P(
    SetAndUnset, Registrations,
    ::testing::Values(
        Registration{"SetTaken", true, PortMapper::says_yes, 1, "", 1, 10},
        Registration{"SetRefusedByThePortMapper", true, PortMapper::says_no, 0, "", 1, 10},
        Registration{"SetUnansweredComplainsAfterSixtySeconds", true, PortMapper::silent, 0,
                     "Cannot register service: RPC_TIMED_OUT\n", 12, 60000},
        Registration{"SetWithNoPortMapperComplainsAtOnce", true, PortMapper::absent, 0,
                     kRefusedRegistration, 1, 0},
        Registration{"UnsetTaken", false, PortMapper::says_yes, 1, "", 1, 10},
        Registration{"UnsetRefusedByThePortMapper", false, PortMapper::says_no, 0, "", 1, 10},
        Registration{"UnsetUnansweredFailsQuietlyAfterSixtySeconds", false, PortMapper::silent, 0,
                     "", 12, 60000},
        Registration{"UnsetWithNoPortMapperFailsQuietlyAtOnce", false, PortMapper::absent, 0, "", 1,
                     0}),
    [](const ::testing::TestParamInfo<Registration> &info) { return info.param.name; });

// Without an address of our own there is nowhere to send: nothing goes out.
TEST_F(PortMapperClient, SetAndUnsetWithoutAnIpv4AddressSendNothing) {
    fake.add_interface("eth0", "198.18.0.5", 0);
    // A willing port mapper is in place, so a query that did go out would bring back 1 and fail
    // the checks for 0.
    answer(1);
    EXPECT_EQ(pmap_set(kProgram, kVersion, IPPROTO_UDP, 700), 0);
    EXPECT_EQ(pmap_unset(kProgram, kVersion), 0);
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_EQ(fake.stderr_text(), "");
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(PortMapperClient, SetWhoseClientCannotBeMadeIsFalse) {
    // With a usable address the call gets as far as making its client, and the failed allocation
    // is the only reason left for the 0.
    fake.add_interface("eth0", "198.18.0.5", kIFF_UP);
    fake.fail_allocation(1);
    EXPECT_EQ(pmap_set(kProgram, kVersion, IPPROTO_UDP, 700), 0);
    EXPECT_EQ(fake.stderr_text(), "clntudp_create: out of memory\n");
    EXPECT_TRUE(fake.sent().empty());
}

// ---- pmap_getport --------------------------------------------------------------------

TEST_F(PortMapperClient, GetportAsksPortOneElevenAndGivesTheAddressBackWithPortZero) {
    answer(2049);
    // Port 7 must be neither used nor kept: the query goes to 111 and the record comes back with
    // 0.
    sockaddr_in address = ipv4("10.0.0.1", 7);
    long before = fake.live_allocations();
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_UDP), 2049);
    EXPECT_EQ(address.sin_port, 0);
    ASSERT_EQ(fake.sent().size(), 1u);
    const SentData &sent = fake.sent()[0];
    // Fourteen units of four bytes: the xid, nine of header and four of mapping.
    EXPECT_EQ(sent.bytes.size(), 56u);
    EXPECT_EQ(units_of(sent.bytes), query(PMAPPROC_GETPORT, "20000099 00000003 00000011 00000000"));
    EXPECT_EQ(sent.to->sin_port, bswap(111));
    EXPECT_EQ(sent.to->sin_addr.s_addr, ipv4("10.0.0.1").sin_addr.s_addr);
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{sent.socket});
    EXPECT_EQ(fake.live_allocations(), before);
    EXPECT_EQ(rpc_cerr.status, RPC_SUCCESS);
}

TEST_F(PortMapperClient, GetportWithoutAnAnswerFailsAfterTwelveQueries) {
    sockaddr_in address = ipv4("10.0.0.1");
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_UDP), 0);
    // The failure has two levels: the outer status says that the lookup failed, and the nested
    // error holds the status of the call to the port mapper.
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_TIMED_OUT);
    ASSERT_EQ(fake.sent().size(), 12u);
    // The queries leave at 0, 5000 and so on up to 55000 ms; the last one is waited on for 5 s
    // more, which makes the 60000 below.
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(fake.sent()[i].at_ms, static_cast<int64_t>(5000 * i));
    EXPECT_EQ(fake.elapsed_ms(), 60000);
    EXPECT_EQ(address.sin_port, 0);
}

// The refusal of the first query ends the lookup: no resending for a minute to a port
// mapper that is not there.
TEST_F(PortMapperClient, GetportWithNoPortMapperFailsAtOnceWithTheRefusal) {
    refuse_port_mapper_calls(fake);
    sockaddr_in address = ipv4("10.0.0.1");
    long before = fake.live_allocations();
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_UDP), 0);
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_CANT_RECV);
    EXPECT_EQ(rpc_cerr.error.errno_value, ECONNREFUSED);
    EXPECT_EQ(fake.sent().size(), 1u);
    // The clock has not moved, so the refusal was taken up at once and not after a 5 s wait.
    EXPECT_EQ(fake.elapsed_ms(), 0);
    EXPECT_EQ(address.sin_port, 0);
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{fake.sent()[0].socket});
    EXPECT_EQ(fake.live_allocations(), before);
}

// The port mapper's socket hears only the port mapper: it is connected to it.
TEST_F(PortMapperClient, GetportTalksOnASocketConnectedToThePortMapper) {
    // Must be read before the call, which takes this number for its own socket.
    int16_t expected = fake.next_socket();
    std::optional<sockaddr_in> peer;
    // The peer is recorded as each datagram leaves, while the socket is in use; by the time the
    // lookup returns, that socket has been closed.
    fake.on_every_send([&](const SentData &sent) { peer = fake.socket_state(sent.socket).peer; });
    sockaddr_in address = ipv4("10.0.0.1");
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_UDP), 0);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(fake.sent()[0].socket, expected);
    EXPECT_EQ(peer->sin_addr.s_addr, ipv4("10.0.0.1").sin_addr.s_addr);
    EXPECT_EQ(peer->sin_port, bswap(111));
}

// A socket that cannot be connected to the port mapper is closed again at once, and the
// reason is the connect's.
TEST_F(PortMapperClient, GetportWhoseSocketCannotBeConnectedClosesItAndSaysWhy) {
    int16_t made = fake.next_socket();
    fake.fail_next(FakePlatform::Call::connect, ENETUNREACH);
    sockaddr_in address = ipv4("10.0.0.1");
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_UDP), 0);
    // No client was made, so the system error stands in the outer status itself and not beneath
    // RPC_PMAP_FAILURE.
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, ENETUNREACH);
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_FALSE(fake.socket_state(made).open);
    const std::vector<int16_t> &closed = fake.closed_sockets();
    EXPECT_EQ(std::count(closed.begin(), closed.end(), made), 1); // once, not twice
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(PortMapperClient, GetportOfAProgramNotRegistered) {
    // Port 0 is a successful reply that means no such mapping, hence a status of its own, apart
    // from that of a failed call.
    answer(0);
    sockaddr_in address = ipv4("10.0.0.1", 2049);
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_TCP), 0);
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
    EXPECT_EQ(address.sin_port, 0);
    // Byte 48 is the thirteenth unit: after the xid, nine of header, program and version comes the
    // protocol. It is 6, TCP, the protocol asked about, although the query itself travels as a
    // datagram.
    EXPECT_EQ(unit_at(fake.sent()[0].bytes, 48), 6u);
}

TEST_F(PortMapperClient, GetportWithARefusedReplyCarriesTheCallsError) {
    // The reply is accepted but carries PROC_UNAVAIL, which the client reports as
    // RPC_UNKNOWN_PROCEDURE. Its verifier has a body, and the allocation check at the end covers
    // that as well.
    answer_datagrams_to(fake, PMAP_PORT, [](const Bytes &c) {
        return accepted_reply(c, PROC_UNAVAIL, {}, raw("verf"));
    });
    sockaddr_in address = ipv4("10.0.0.1");
    long before = fake.live_allocations();
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_UDP), 0);
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_UNKNOWN_PROCEDURE);
    EXPECT_EQ(fake.live_allocations(), before);
}

TEST_F(PortMapperClient, GetportWhoseClientCannotBeMadeKeepsTheClientsReason) {
    fake.fail_next(FakePlatform::Call::socket, EMFILE);
    sockaddr_in address = ipv4("10.0.0.1", 5);
    EXPECT_EQ(pmap_getport(&address, kProgram, kVersion, IPPROTO_UDP), 0);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, EMFILE);
    // The port is cleared even though no query was sent, so a caller cannot rely on its old port
    // after a failed lookup.
    EXPECT_EQ(address.sin_port, 0);
    EXPECT_TRUE(fake.sent().empty());
}

// ---- The UDP client given port 0 -------------------------------------------------------

TEST_F(PortMapperClient, ClientGivenPortZeroLooksItUpOnceAndKeepsItInTheAddress) {
    // Two servers are scripted: the port mapper on 111, which gives out 2049, and the program
    // itself on 2049, which answers 77.
    answer(2049);
    answer_datagrams_to(fake, 2049, [](const Bytes &c) { return success_reply(c, unit(77)); });
    sockaddr_in address = ipv4("10.0.0.1", 0);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&address, kProgram, kVersion, {5, 0}, &socket);
    ASSERT_NE(client, nullptr);
    // The port found is written back to the caller's record in network byte order, and the call
    // below is sent there.
    EXPECT_EQ(address.sin_port, bswap(2049));
    ASSERT_EQ(fake.sent().size(), 1u);
    EXPECT_EQ(unit_at(fake.sent()[0].bytes, 48), static_cast<uint32_t>(IPPROTO_UDP));
    uint32_t result = 0;
    EXPECT_EQ(client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_u_long),
                                &result, {5, 0}),
              RPC_SUCCESS);
    EXPECT_EQ(result, 77u);
    // One lookup and one call: the client does not ask the port mapper again when it is used.
    ASSERT_EQ(fake.sent().size(), 2u);
    EXPECT_EQ(fake.sent()[1].to->sin_port, bswap(2049));
    EXPECT_EQ(fake.sent()[1].socket, socket);
    client->ops->destroy(client);
}

// Client creation with port 0 and no port mapper on the host: over both transports it
// fails at the first refusal, with the reason pmap_getport gives.
TEST_F(PortMapperClient, ClientsGivenPortZeroWithNoPortMapperFailAtOnce) {
    // Each transport gets a double of its own so that its counts and clock start at nothing, and
    // rpc_cerr is cleared by hand because SetUp runs once for the whole test, not once per pass.
    for (bool tcp : {false, true}) {
        FakePlatform local;
        refuse_port_mapper_calls(local);
        rpc_cerr = {};
        sockaddr_in address = ipv4("10.0.0.1", 0);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = tcp ? clnttcp_create(&address, kProgram, kVersion, &socket, 0, 0)
                                 : clntudp_create(&address, kProgram, kVersion, {5, 0}, &socket);
        EXPECT_EQ(client, nullptr) << tcp;
        EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE) << tcp;
        EXPECT_EQ(rpc_cerr.error.status, RPC_CANT_RECV) << tcp;
        EXPECT_EQ(rpc_cerr.error.errno_value, ECONNREFUSED) << tcp;
        EXPECT_EQ(local.elapsed_ms(), 0) << tcp;
        // The single datagram is the lookup, which goes over UDP for the TCP client too; creation
        // ends before anything is sent to the program itself.
        EXPECT_EQ(local.sent().size(), 1u) << tcp;
        EXPECT_EQ(socket, ANY_SOCKET) << tcp;
        EXPECT_EQ(local.live_allocations(), 0) << tcp;
    }
}

TEST_F(PortMapperClient, ClientWhosePortCannotBeFoundIsNotMade) {
    answer(0);
    sockaddr_in address = ipv4("10.0.0.1", 0);
    int16_t socket = ANY_SOCKET;
    EXPECT_EQ(clntudp_create(&address, kProgram, kVersion, {5, 0}, &socket), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
    // The caller's socket variable still asks for a new socket, so it can be passed to another
    // attempt unchanged.
    EXPECT_EQ(socket, ANY_SOCKET);
    EXPECT_EQ(fake.live_allocations(), 0);
}

} // namespace
} // namespace corvus::test
