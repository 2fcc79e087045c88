// The port mapper daemon under the load and the faults the library's server takes, and
// under the known decoder attacks: 32 client processes setting, looking up, listing and
// unsetting mappings of their own while the fault injectors run, then each attack with a
// caller beside it. The daemon must answer every well-behaved call right, keep answering
// through every attack, and end with the table it started with. Real sockets, port 111,
// inside a network namespace of the test's own.
#include "tests/support/child_process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fault_injectors.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"
#include "tests/support/rpc_records.h"
#include "tests/tools/daemon_fixture.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvus::test;

namespace {

constexpr int kClients = 32;
// The sanitizer build of the daemon and the clients runs several times slower.
constexpr int kCallsPerClient = kSanitizedBuild ? 1000 : 2000;
constexpr uint32_t kFirstProgram = 0x30000000u;
constexpr int kReplyWaitMs = 5000;
const timeval kTotalTimeout = {20, 0};

struct ClientTally {
    std::atomic<long> calls, right;
};

pmap mapping_of(int index, int call) {
    return {kFirstProgram + static_cast<uint32_t>(index), static_cast<uint32_t>(call / 4) + 1,
            IPPROTO_UDP, static_cast<uint32_t>(1024 + (index * 131 + call) % 60000)};
}

rpc_bool xdr_pmap_filter(xdr_stream *s, void *object, uint16_t) {
    return xdr_pmap(s, static_cast<pmap *>(object));
}

rpc_bool xdr_pmaplist_filter(xdr_stream *s, void *object, uint16_t) {
    return xdr_pmaplist(s, static_cast<pmaplist **>(object));
}

rpc_status call_with(rpc_client *client, uint32_t procedure, pmap *args, xdr_filter results_filter,
                     void *results) {
    return client->ops->call(client, procedure, xdr_pmap_filter, args, results_filter, results,
                             kTotalTimeout);
}

bool listing_holds(rpc_client *client, const pmap &mapping) {
    pmaplist *list = nullptr;
    bool found = false;
    if (client->ops->call(client, PMAPPROC_DUMP, XDR_FILTER(xdr_void), nullptr, xdr_pmaplist_filter,
                          &list, kTotalTimeout) != RPC_SUCCESS)
        return false;
    for (const pmaplist *p = list; p; p = p->next)
        found = found || (p->map.prog == mapping.prog && p->map.vers == mapping.vers &&
                          p->map.prot == mapping.prot && p->map.port == mapping.port);
    client->ops->free_results(client, xdr_pmaplist_filter, &list);
    return found;
}

// One step of a client's cycle: SET its mapping, GETPORT it, find it in the listing,
// UNSET it. Read-only clients (killed part-way by the fault injectors) only look up the
// daemon's own mapping and list.
bool cycle_step(rpc_client *client, int index, int call, bool read_only) {
    pmap mapping = mapping_of(index, call - call % 4);
    if (read_only) {
        pmap own{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
        uint32_t port = 0;
        return call % 2 == 0
                   ? call_with(client, PMAPPROC_GETPORT, &own, XDR_FILTER(xdr_u_long), &port) ==
                             RPC_SUCCESS &&
                         port == PMAP_PORT
                   : listing_holds(client, {PMAP_PROG, PMAP_VERS, IPPROTO_UDP, PMAP_PORT});
    }
    rpc_bool done = 0;
    uint32_t port = 0;
    switch (call % 4) {
    case 0:
        return call_with(client, PMAPPROC_SET, &mapping, XDR_FILTER(xdr_bool), &done) ==
                   RPC_SUCCESS &&
               done;
    case 1:
        mapping.port = 0;
        return call_with(client, PMAPPROC_GETPORT, &mapping, XDR_FILTER(xdr_u_long), &port) ==
                   RPC_SUCCESS &&
               port == mapping_of(index, call - 1).port;
    case 2:
        return listing_holds(client, mapping);
    default:
        return call_with(client, PMAPPROC_UNSET, &mapping, XDR_FILTER(xdr_bool), &done) ==
                   RPC_SUCCESS &&
               done;
    }
}

int portmapper_client(int index, int calls, bool read_only, ClientTally *tally) {
    bool tcp = index % 2 == 1;
    sockaddr_in daemon = loopback(PMAP_PORT);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = tcp ? clnttcp_create(&daemon, PMAP_PROG, PMAP_VERS, &socket, 0, 0)
                             : clntudp_create(&daemon, PMAP_PROG, PMAP_VERS, {1, 0}, &socket);
    if (!client)
        return 2;
    for (int call = 0; call < calls; ++call) {
        ++tally->calls;
        if (cycle_step(client, index, call, read_only))
            ++tally->right;
    }
    client->ops->destroy(client);
    ::close(socket);
    return 0;
}

Bytes getport_call(uint32_t xid) {
    return call_message(xid, PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT,
                        cat({unit(PMAP_PROG), unit(PMAP_VERS), unit(IPPROTO_UDP), unit(0)}));
}

bool same_table(const std::vector<pmap> &a, const std::vector<pmap> &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const pmap &x, const pmap &y) {
               return x.prog == y.prog && x.vers == y.vers && x.prot == y.prot && x.port == y.port;
           });
}

class PortmapperUnderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "the daemon runs only inside a private network namespace";
        daemon_ = std::make_unique<child_process>(
            std::vector<std::string>{corvus::tools_test::program_path("corvus-portmapper")});
        ASSERT_TRUE(daemon_->wait_for_line("serving program 100000", 5000)) << daemon_->output();
        table_at_start_ = corvus::tools_test::listing_over_tcp("127.0.0.1");
        ASSERT_EQ(table_at_start_.size(), 2u);
    }
    void TearDown() override {
        if (!daemon_)
            return;
        EXPECT_TRUE(same_table(corvus::tools_test::listing_over_tcp("127.0.0.1"), table_at_start_))
            << "the table changed";
        EXPECT_EQ(daemon_->stop(), 0) << daemon_->output();
    }

    // The daemon's own UDP mapping, asked over UDP: how long it took, -1 when unanswered.
    static long long probe_ms() {
        long long started = steady_ms();
        sockaddr_in here = loopback(0);
        return pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_UDP) == PMAP_PORT
                   ? steady_ms() - started
                   : -1;
    }

    std::unique_ptr<child_process> daemon_;
    std::vector<pmap> table_at_start_;
};

TEST_F(PortmapperUnderLoad, EveryCallIsAnsweredRightWhileFaultsAreInjected) {
    auto *clients = shared_records<ClientTally>(kClients);
    auto *faults = shared_records<FaultTally>(1);
    FaultTarget target{PMAP_PORT,
                       PMAP_PORT,
                       PMAP_PROG,
                       PMAP_VERS,
                       {PMAPPROC_NULL, PMAPPROC_GETPORT, PMAPPROC_DUMP},
                       getport_call,
                       [](int round) {
                           ClientTally ignored{};
                           return portmapper_client(round, 100000, true, &ignored);
                       }};
    long long started = steady_ms();
    std::vector<pid_t> injectors = start_fault_injectors(target, faults);
    std::vector<pid_t> callers;
    for (int i = 0; i < kClients; ++i)
        callers.push_back(
            spawn([&, i] { return portmapper_client(i, kCallsPerClient, false, &clients[i]); }));
    EXPECT_TRUE(wait_all(callers, 90000)) << "a client failed or took too long";
    long long load_ms = steady_ms() - started;
    faults->load_over = true;
    EXPECT_TRUE(wait_all(injectors, 30000)) << "a fault injector failed or took too long";

    long calls = 0, right = 0;
    for (int i = 0; i < kClients; ++i) {
        calls += clients[i].calls;
        right += clients[i].right;
        EXPECT_EQ(clients[i].right, kCallsPerClient) << "client " << i;
    }
    // The daemon closes a connection that completes no answered record within its
    // deadline: garbage records can cost a connection its good call.
    EXPECT_EQ(faults->answered_after_garbage + faults->closed_after_garbage,
              faults->garbage_connections);
    EXPECT_GE(probe_ms(), 0) << "the daemon no longer answers";
    std::printf("port mapper load: %ld calls by %d clients, %ld right, in %lld ms\n", calls,
                kClients, right, load_ms);
    std::printf("port mapper faults: %s\n", fault_summary(*faults).c_str());
}

// ---- Attacks, each with a caller beside it ----

struct DaemonAttack {
    const char *name;
    // Runs in a process of its own; 0 when the daemon did what the case expects.
    std::function<int()> attack;
};

void PrintTo(const DaemonAttack &attack, std::ostream *out) {
    *out << attack.name;
}

bool answered(int fd, uint32_t xid) {
    Bytes reply;
    return receive_record(fd, &reply, kReplyWaitMs) &&
           to_hex(reply) == to_hex(success_reply(unit(xid), unit(PMAP_PORT)));
}

bool closed_within(int fd, int timeout_ms) {
    return corvus::tools_test::wait_closed(fd, timeout_ms);
}

// A datagram whose arguments do not decode, or claim far more than follows: answered
// with GARBAGE_ARGS or not at all, and nothing is changed.
int datagram_attack(uint32_t procedure, const Bytes &arguments) {
    int fd = bound_socket(SOCK_DGRAM, 0);
    sockaddr_in to = loopback(PMAP_PORT);
    Bytes call = call_message(0x5151, PMAP_PROG, PMAP_VERS, procedure, arguments);
    ::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    bool refused = true;
    if (readable_within(fd, 1000)) {
        Bytes reply(9000);
        ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
        refused = to_hex(reply) == to_hex(corvus::test::accepted_reply(unit(0x5151), 4, {}));
    }
    ::close(fd);
    return refused ? 0 : 1;
}

// A last fragment announcing 2^31 - 1 bytes, a call in it, then more bytes for half a
// second: a record longer than the daemon takes closes the connection.
int last_fragment_of_2_to_31_minus_1() {
    int fd = connected_socket(PMAP_PORT);
    send_all(fd, cat({unit(0xFFFFFFFFu), getport_call(1)}));
    long long until = steady_ms() + 500;
    while (steady_ms() < until && send_all(fd, Bytes(4096, 0xAB)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool closed = closed_within(fd, kReplyWaitMs);
    ::close(fd);
    return closed ? 0 : 1;
}

// A quarter of a million empty fragments, then a call: answered, or the connection closed.
int zero_length_fragment_flood() {
    int fd = connected_socket(PMAP_PORT);
    bool sent = send_all(fd, Bytes(1 << 20, 0)) && send_all(fd, record(getport_call(2)));
    bool ended = !sent || answered(fd, 2) || closed_within(fd, kReplyWaitMs);
    ::close(fd);
    return ended ? 0 : 1;
}

// The record header a byte at a time, 100 ms apart, then the rest: answered.
int record_header_one_byte_at_a_time() {
    int fd = connected_socket(PMAP_PORT);
    Bytes whole = record(getport_call(3));
    for (size_t i = 0; i < 4; ++i) {
        send_all(fd, Bytes{whole[i]});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    send_all(fd, Bytes(whole.begin() + 4, whole.end()));
    bool ok = answered(fd, 3);
    ::close(fd);
    return ok ? 0 : 1;
}

// Half a record and then nothing: the daemon closes the connection in its own time.
int half_a_record_then_silence() {
    int fd = connected_socket(PMAP_PORT);
    Bytes whole = record(getport_call(4));
    send_all(fd, Bytes(whole.begin(), whole.begin() + 20));
    bool closed = closed_within(fd, 10000);
    ::close(fd);
    return closed ? 0 : 1;
}

class PortmapperAttacks : public PortmapperUnderLoad,
                          public ::testing::WithParamInterface<DaemonAttack> {};

TEST_P(PortmapperAttacks, LeaveItAnsweringWithItsTable) {
    const DaemonAttack &attack = GetParam();
    long long started = steady_ms();
    pid_t attacker = spawn(attack.attack);
    long long longest_ms = 0;
    int probes = 0, unanswered = 0;
    while (::waitpid(attacker, nullptr, WNOHANG) == 0 && steady_ms() - started < 20000) {
        long long took = probe_ms();
        ++probes;
        if (took < 0)
            ++unanswered;
        longest_ms = std::max(longest_ms, took);
    }
    long long attack_ms = steady_ms() - started;
    EXPECT_TRUE(wait_all({attacker}, 1000)) << "the daemon did not do what the case expects";
    EXPECT_EQ(unanswered, 0);
    EXPECT_GE(probe_ms(), 0) << "the daemon no longer answers";
    std::printf("port mapper attack %s: lasted %lld ms, held the daemon at most %lld ms (%d "
                "calls beside it)\n",
                attack.name, attack_ms, longest_ms, probes);
}

INSTANTIATE_TEST_SUITE_P(
    OnTheDaemon, PortmapperAttacks,
    ::testing::Values(
        DaemonAttack{"SetArgumentsCutShort",
                     [] {
                         return datagram_attack(PMAPPROC_SET, cat({unit(0x30000000u), unit(1)}));
                     }},
        DaemonAttack{"CallitArgumentsFarBeyondTheData",
                     [] {
                         return datagram_attack(
                             PMAPPROC_CALLIT,
                             cat({unit(PMAP_PROG), unit(2), unit(3), unit(60000), Bytes(8, 1)}));
                     }},
        DaemonAttack{"LastFragmentOf2To31Minus1Bytes", last_fragment_of_2_to_31_minus_1},
        DaemonAttack{"ZeroLengthFragmentFlood", zero_length_fragment_flood},
        DaemonAttack{"RecordHeaderOneByteAtATime", record_header_one_byte_at_a_time},
        DaemonAttack{"HalfARecordThenSilence", half_a_record_then_silence}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
