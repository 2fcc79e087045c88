// callrpc on the test double: one host lookup and one port query serve a series of calls
// to the same host, program and version; anything else makes a new client.
#include "lib/clnt/clnt_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include <netdb.h>
#include <sys/socket.h>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000099;
constexpr uint16_t kServicePort = 2049;

// callrpc keeps its client between calls, outside this fixture, so the tests stay independent only
// because TearDown empties that cache. SetUp registers the host names; a test then scripts the
// replies, with serve or by itself, before it calls.
class CallRpc : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the error a preceding test may have left on this thread.
        rpc_cerr = {};
        fake.add_host("server", {"10.0.0.1", "10.0.0.2"});
        // The same address as "server", so a cache miss between the two can come only from
        // comparing the names.
        fake.add_host("SERVER", {"10.0.0.1"});
        fake.add_host("other", {"10.0.0.3"});
    }
    // Runs while the double is still alive: fake is a member and is destroyed after TearDown, and
    // the cached client's socket and memory belong to it.
    void TearDown() override { forget_callrpc_cache(); }

    // A port mapper on every host that knows the service's port for every version, and
    // the service answering every call with its procedure number.
    void serve() {
        // Counts the queries that reach the port mapper, which is how the tests tell a cached
        // client from a new one.
        answer_datagrams_to(fake, PMAP_PORT, [this](const Bytes &c) {
            ++port_queries;
            return success_reply(c, unit(kServicePort));
        });
        // Offset 20 of a call holds the procedure, after the xid, message type, RPC version,
        // program and version of four bytes each. A call of procedure 4 is thus answered with 4.
        answer_datagrams_to(fake, kServicePort,
                            [](const Bytes &c) { return success_reply(c, unit(unit_at(c, 20))); });
    }

    // The result is zeroed first, so a value left by an earlier call can't pass for this call's
    // answer.
    int16_t call(const char *host, uint32_t version, uint32_t procedure) {
        result = 0;
        return callrpc(host, kProgram, version, procedure, XDR_FILTER(xdr_void), nullptr,
                       XDR_FILTER(xdr_u_long), &result);
    }

    // Datagrams sent to one port, in sending order. sin_port is in network byte order, hence the
    // swap; data without a destination is left out.
    std::vector<SentData> sent_to(uint16_t port) const {
        std::vector<SentData> found;
        for (const SentData &data : fake.sent())
            if (data.to && data.to->sin_port == bswap(port))
                found.push_back(data);
        return found;
    }

    // The sockets open on the double, whatever their numbers: a closed number may come
    // back as a new socket at once, so the table says what a list of closed numbers
    // cannot.
    std::vector<int16_t> open_sockets() const {
        std::vector<int16_t> open;
        // Looks at numbers 0 to 63, so a socket numbered 64 or above would go unnoticed.
        for (int16_t s = 0; s < 64; ++s)
            if (fake.socket_state(s).open)
                open.push_back(s);
        return open;
    }

    FakePlatform fake;
    uint32_t result = 0;
    int port_queries = 0;
};

// Procedure 4, then 5, on one host and version: the second call must travel through the first
// one's client.
TEST_F(CallRpc, SeriesOfCallsCostsOneLookupAndOnePortQuery) {
    serve();
    ASSERT_EQ(call("server", 1, 4), RPC_SUCCESS);
    EXPECT_EQ(result, 4u);
    ASSERT_EQ(call("server", 1, 5), RPC_SUCCESS); // another procedure: the same client
    EXPECT_EQ(result, 5u);
    EXPECT_EQ(fake.host_lookups(), std::vector<std::string>{"server"});
    EXPECT_EQ(port_queries, 1);
    std::vector<SentData> calls = sent_to(kServicePort);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].socket, calls[0].socket);
    // The host has two addresses; the first one listed is called.
    EXPECT_EQ(calls[0].to->sin_addr.s_addr, ipv4("10.0.0.1").sin_addr.s_addr);
    // The client steps the first xid byte up by one per call. Both sides are cut to eight bits, so
    // FF followed by 00 also passes.
    EXPECT_EQ(static_cast<uint8_t>(calls[1].bytes[0]), static_cast<uint8_t>(calls[0].bytes[0] + 1));
    // The query's arguments start at offset 40, after the call header and two empty
    // authenticators: program at 40, version at 44, protocol at 48.
    EXPECT_EQ(unit_at(sent_to(PMAP_PORT)[0].bytes, 48), static_cast<uint32_t>(IPPROTO_UDP));
}

// The second call of a case, to be compared with a first call to "server", version 1. A case
// changes either the host or the version, so one difference alone must cause the miss.
struct CacheMiss {
    const char *name;
    const char *second_host;
    uint32_t second_version;
};

// googletest finds this by the argument's type and shows the case's name in place of its raw
// bytes.
void PrintTo(const CacheMiss &c, std::ostream *os) {
    *os << c.name;
}

class CallRpcCacheMiss : public CallRpc, public ::testing::WithParamInterface<CacheMiss> {};

// Another version or host (letter case counts) closes the old socket, destroys the old
// client and asks the port mapper again.
TEST_P(CallRpcCacheMiss, MakesANewClientAndClosesTheOldSocket) {
    serve();
    ASSERT_EQ(call("server", 1, 4), RPC_SUCCESS);
    int16_t first_socket = sent_to(kServicePort)[0].socket;
    // Taken with the first client cached. Replacing that client must bring the heap back to the
    // same count, so a leaked client would raise it.
    long live = fake.live_allocations();
    ASSERT_EQ(open_sockets(), std::vector<int16_t>{first_socket});
    ASSERT_EQ(call(GetParam().second_host, GetParam().second_version, 6), RPC_SUCCESS);
    EXPECT_EQ(result, 6u);
    EXPECT_EQ(port_queries, 2);
    EXPECT_EQ(fake.host_lookups().size(), 2u);
    // Only the new client's socket is open: the old one was closed, not left behind.
    EXPECT_EQ(open_sockets(), std::vector<int16_t>{sent_to(kServicePort).back().socket});
    // Offset 44 is the version asked for, so the second query was made for the new call and not
    // repeated from the old one.
    EXPECT_EQ(unit_at(sent_to(PMAP_PORT)[1].bytes, 44), GetParam().second_version);
    EXPECT_EQ(fake.live_allocations(), live);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallRpcCacheMiss,
                         ::testing::Values(CacheMiss{"AnotherVersion", "server", 2},
                                           CacheMiss{"AnotherHost", "other", 1},
                                           CacheMiss{"HostInOtherLetterCase", "SERVER", 1}),
                         [](const ::testing::TestParamInfo<CacheMiss> &info) {
                             return info.param.name;
                         });

TEST_F(CallRpc, FailedCallMakesTheNextCallStartAfresh) {
    // Only the port mapper answers. The service stays silent, so the client is made and its call
    // then times out.
    answer_datagrams_to(fake, PMAP_PORT,
                        [](const Bytes &c) { return success_reply(c, unit(kServicePort)); });
    EXPECT_EQ(call("server", 1, 4), RPC_TIMED_OUT);
    std::vector<SentData> calls = sent_to(kServicePort);
    // Sent at 0, 5, 10, 15 and 20 s; the call gives up at 25 s without a sixth.
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].at_ms - calls[0].at_ms, static_cast<int64_t>(5000 * i));
    EXPECT_EQ(fake.elapsed_ms() - calls[0].at_ms, 25000);
    EXPECT_EQ(call("server", 1, 4), RPC_TIMED_OUT);
    // Two lookups and two port queries for two identical calls: a client whose call failed isn't
    // used again.
    EXPECT_EQ(fake.host_lookups().size(), 2u);
    EXPECT_EQ(sent_to(PMAP_PORT).size(), 2u);
    // The failed client is left open until the next call replaces it, so the second call's socket
    // remains and the first one's is gone.
    EXPECT_EQ(open_sockets(), std::vector<int16_t>{sent_to(kServicePort).back().socket});
}

TEST_F(CallRpc, HostThatDoesNotResolveIsUnknownAndNothingStaysCached) {
    serve();
    ASSERT_EQ(call("server", 1, 4), RPC_SUCCESS);
    // Leaves out the client's blocks but still counts whatever else is allocated at this point.
    long live_before_first = fake.live_allocations() - 2; // the cached client's two blocks
    ASSERT_EQ(open_sockets().size(), 1u);
    EXPECT_EQ(call("nowhere", 1, 4), RPC_UNKNOWNHOST);
    // The old client is given up although no new one could be made in its place.
    EXPECT_EQ(fake.live_allocations(), live_before_first);
    EXPECT_TRUE(open_sockets().empty());
    ASSERT_EQ(call("server", 1, 4), RPC_SUCCESS);
    // "server" is looked up a second time, since the failed call in between left nothing to reuse.
    EXPECT_EQ(fake.host_lookups(), (std::vector<std::string>{"server", "nowhere", "server"}));
}

// What the lookup claims about an otherwise good host record.
struct UnusableHost {
    const char *name;
    int16_t family, length;
};

void PrintTo(const UnusableHost &c, std::ostream *os) {
    *os << c.name;
}

class CallRpcUnusableHost : public CallRpc, public ::testing::WithParamInterface<UnusableHost> {};

TEST_P(CallRpcUnusableHost, AddressThatIsNotFourByteIpv4IsAnUnknownHost) {
    serve();
    // A reference into the double's own record, so the changes below show in the next lookup.
    hostent &record = fake.host_record("server");
    record.h_addrtype = GetParam().family;
    record.h_length = GetParam().length;
    EXPECT_EQ(call("server", 1, 4), RPC_UNKNOWNHOST);
    // Refused before the port mapper is asked, not just before the service is called.
    EXPECT_TRUE(fake.sent().empty());
}

// The first case has a good length and a wrong family; the others have the right family and a
// length above or below four.
INSTANTIATE_TEST_SUITE_P(Cases, CallRpcUnusableHost,
                         ::testing::Values(UnusableHost{"Ipv6Family", AF_INET6, 4},
                                           UnusableHost{"SixteenBytes", AF_INET, 16},
                                           UnusableHost{"TwoBytes", AF_INET, 2}),
                         [](const ::testing::TestParamInfo<UnusableHost> &info) {
                             return info.param.name;
                         });

TEST_F(CallRpc, NamesLongerThanTheBufferAreUnknownWithoutALookup) {
    serve();
    // 255 characters is the longest name accepted and 256 the shortest refused. Both are
    // registered, so the refusal can't come from the lookup.
    std::string longest(255, 'h');
    std::string too_long(256, 'h');
    fake.add_host(longest, {"10.0.0.1"});
    fake.add_host(too_long, {"10.0.0.1"});
    EXPECT_EQ(call(too_long.c_str(), 1, 4), RPC_UNKNOWNHOST);
    EXPECT_TRUE(fake.host_lookups().empty());
    EXPECT_EQ(call(longest.c_str(), 1, 4), RPC_SUCCESS);
    // Same long name again: the single lookup below shows that it was kept whole for the
    // comparison.
    EXPECT_EQ(call(longest.c_str(), 1, 5), RPC_SUCCESS);
    EXPECT_EQ(fake.host_lookups(), std::vector<std::string>{longest});
}

TEST_F(CallRpc, HostNameBufferThatCannotBeHadIsASystemErrorTriedAgainNextCall) {
    serve();
    // Fails the first allocation made from here on, which callrpc needs before it looks up the
    // host.
    fake.fail_allocation(1);
    EXPECT_EQ(call("server", 1, 4), RPC_SYSTEM_ERROR);
    EXPECT_EQ(fake.stderr_text(), "callrpc: out of memory\n");
    EXPECT_TRUE(fake.host_lookups().empty());
    // The failure isn't remembered: the same call now allocates, looks up the host and succeeds.
    EXPECT_EQ(call("server", 1, 4), RPC_SUCCESS);
    EXPECT_EQ(result, 4u);
}

// The script prepares the double, and status is what callrpc must then return.
struct ClientNotMade {
    const char *name;
    std::function<void(FakePlatform &)> script;
    rpc_status status;
};

void PrintTo(const ClientNotMade &c, std::ostream *os) {
    *os << c.name;
}

class CallRpcClientNotMade : public CallRpc, public ::testing::WithParamInterface<ClientNotMade> {};

TEST_P(CallRpcClientNotMade, GivesTheReasonOfTheFailedCreation) {
    // Takes the place of serve, so a case has just the port mapper behaviour it scripts.
    GetParam().script(fake);
    EXPECT_EQ(call("server", 1, 4), GetParam().status);
    EXPECT_TRUE(sent_to(kServicePort).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallRpcClientNotMade,
    ::testing::Values(ClientNotMade{"NoPortMapper", [](FakePlatform &) {}, RPC_PMAP_FAILURE},
                      ClientNotMade{"NotRegistered",
                                    [](FakePlatform &f) {
                                        answer_datagrams_to(f, PMAP_PORT, [](const Bytes &c) {
                                            // Port 0 is the port mapper's answer for a program
                                            // that isn't registered.
                                            return success_reply(c, unit(0));
                                        });
                                    },
                                    RPC_PROG_NOT_REGISTERED},
                      ClientNotMade{"NoSocket",
                                    [](FakePlatform &f) {
                                        answer_datagrams_to(f, PMAP_PORT, [](const Bytes &c) {
                                            return success_reply(c, unit(kServicePort));
                                        });
                                        // The port mapper would answer here, so the failed socket
                                        // is the one thing that stops the client.
                                        f.fail_next(FakePlatform::Call::socket, EMFILE);
                                    },
                                    RPC_SYSTEM_ERROR}),
    [](const ::testing::TestParamInfo<ClientNotMade> &info) { return info.param.name; });

} // namespace
} // namespace corvus::test
