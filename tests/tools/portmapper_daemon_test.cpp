// corvus-portmapper as a child process on port 111 of a namespace of the test's own,
// reached through the library's client functions, from this machine and from a
// neighbour host on a veth link.
#include "tests/support/child_process.h"
#include "tests/support/neighbour_host.h"
#include "tests/tools/daemon_fixture.h"

#include "kv.h" // the key-value example, written by corvus-idl

#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::kHomeAddress;
using test::neighbour_host;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// In decimal this is 536872823, the form in which the daemon logs it and which
// VerboseLogsOneLinePerCall looks for; changing it means changing those expected strings too.
constexpr uint32_t kProgram = 0x20000777u;

// Measured on the steady clock, so a change of the system time during a test cannot stretch or
// shrink the waits compared below.
long elapsed_ms(steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count());
}

// The tests here start the daemon themselves, so that one of them can pass it an option of its
// own; PortmapperFromElsewhere starts it in SetUp instead.
class PortmapperDaemon : public DaemonFixture {};

TEST_F(PortmapperDaemon, MapsItselfOverUdpAndTcp) {
    start_daemon();
    sockaddr_in here = ipv4("127.0.0.1", 0);
    EXPECT_EQ(pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_UDP), 111);
    EXPECT_EQ(pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_TCP), 111);
    // The port mapper serves version 2 only, so version 3 gives port 0. The status is read
    // straight after the call, and tells "not registered" from a call that failed in some other
    // way.
    EXPECT_EQ(pmap_getport(&here, PMAP_PROG, 3, IPPROTO_UDP), 0);
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
}

// On a host without IPv6 the daemon says so and serves udp and tcp; it lists itself on
// those two netids alone.
TEST_F(PortmapperDaemon, WithoutIpv6ItServesIpv4AloneAndSaysSo) {
    test::spawn_options no_ipv6;
    no_ipv6.without_ipv6 = true;
    test::child_process daemon({program_path("corvus-portmapper")}, no_ipv6);
    ASSERT_TRUE(daemon.wait_for_line("no IPv6 on this host", 5000)) << daemon.output();
    EXPECT_NE(daemon.output().find("corvus-portmapper: serving program 100000 versions 2 to 4 on "
                                   "udp and tcp port 111"),
              std::string::npos)
        << daemon.output();
    sockaddr_in here = ipv4("127.0.0.1", 0);
    EXPECT_EQ(pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_TCP), 111);
    rpcblist *list = nullptr;
    ASSERT_EQ(udp_call(ipv4("127.0.0.1", 111), PMAP_PROG, RPCB_VERS4, RPCBPROC_DUMP,
                       XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_rpcblist), &list),
              RPC_SUCCESS);
    std::vector<std::string> netids;
    for (rpcblist *e = list; e; e = e->rpcb_next)
        netids.push_back(e->rpcb_map.r_netid);
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    EXPECT_EQ(netids, (std::vector<std::string>{"udp", "tcp", "udp", "tcp", "udp", "tcp"}));
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

// A mapping is identified by program, version and protocol, not by its port: version 1 over UDP is
// refused on port 701 because 700 holds it, while TCP and version 2 are free. Unset names no
// protocol, so one call removes both 700 and 702 and leaves 703.
TEST_F(PortmapperDaemon, SetRefusesWhatIsMappedAndUnsetTakesEveryProtocol) {
    start_daemon();
    sockaddr_in here = ipv4("127.0.0.1", 0);
    EXPECT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, 700));
    EXPECT_FALSE(pmap_set(kProgram, 1, IPPROTO_UDP, 701)) << "already mapped";
    EXPECT_TRUE(pmap_set(kProgram, 1, IPPROTO_TCP, 702));
    EXPECT_TRUE(pmap_set(kProgram, 2, IPPROTO_UDP, 703));
    EXPECT_EQ(pmap_getport(&here, kProgram, 1, IPPROTO_UDP), 700);
    EXPECT_EQ(pmap_getport(&here, kProgram, 1, IPPROTO_TCP), 702);
    EXPECT_TRUE(pmap_unset(kProgram, 1));
    EXPECT_EQ(pmap_getport(&here, kProgram, 1, IPPROTO_UDP), 0);
    EXPECT_EQ(pmap_getport(&here, kProgram, 1, IPPROTO_TCP), 0);
    EXPECT_EQ(pmap_getport(&here, kProgram, 2, IPPROTO_UDP), 703) << "another version stays";
    EXPECT_FALSE(pmap_unset(kProgram, 1)) << "nothing left to remove";
}

TEST_F(PortmapperDaemon, ItsOwnMappingsCannotBeRemovedOrReplaced) {
    start_daemon();
    sockaddr_in here = ipv4("127.0.0.1", 0);
    EXPECT_FALSE(pmap_unset(PMAP_PROG, PMAP_VERS));
    // Version 3 of the port mapper is not mapped, so this refusal cannot come from the "already
    // mapped" rule: the program number itself is reserved.
    EXPECT_FALSE(pmap_set(PMAP_PROG, 3, IPPROTO_UDP, 700));
    EXPECT_EQ(pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_UDP), 111);
}

// TCP is set before UDP with the higher port, so an order by port would put 700 ahead of 702 and
// fail the last two checks.
TEST_F(PortmapperDaemon, GetmapsListsItselfFirstThenWhatWasSetInOrder) {
    start_daemon();
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_TCP, 702));
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, 700));
    std::vector<pmap> maps = listing_over_tcp("127.0.0.1");
    // This has to stop the test on a mismatch, since the lines below index up to maps[3].
    ASSERT_EQ(maps.size(), 4u);
    EXPECT_EQ(maps[0].prog, PMAP_PROG);
    EXPECT_EQ(maps[0].prot, static_cast<uint32_t>(IPPROTO_UDP));
    EXPECT_EQ(maps[1].prot, static_cast<uint32_t>(IPPROTO_TCP));
    EXPECT_EQ(maps[2].port, 702u);
    EXPECT_EQ(maps[3].port, 700u);
}

TEST_F(PortmapperDaemon, LocalCallersGetTheListingOverUdpToo) {
    start_daemon();
    std::vector<char> answer = exchange(call_bytes(1, PMAPPROC_DUMP, XDR_FILTER(xdr_void), nullptr),
                                        ipv4("127.0.0.1", 111));
    ASSERT_FALSE(answer.empty());
    // The list starts out null so that the decoder allocates its nodes; xdr_free at the end of the
    // test releases them.
    pmaplist *list = nullptr;
    ASSERT_TRUE(decode_success(answer, XDR_FILTER(xdr_pmaplist), &list));
    int count = 0;
    for (pmaplist *p = list; p; p = p->next)
        ++count;
    // Nothing has been set here, so the two entries are the daemon's own, for UDP and for TCP.
    EXPECT_EQ(count, 2);
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
}

TEST_F(PortmapperDaemon, UnknownProceduresAndVersionsGetTheirErrors) {
    start_daemon();
    sockaddr_in daemon = ipv4("127.0.0.1", 111);
    EXPECT_EQ(udp_call(daemon, PMAP_PROG, PMAP_VERS, 9, XDR_FILTER(xdr_void), nullptr,
                       XDR_FILTER(xdr_void), nullptr),
              RPC_UNKNOWN_PROCEDURE);
    // Versions 2 to 4 are served; 5 is not.
    EXPECT_EQ(udp_call(daemon, PMAP_PROG, 5, 0, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                       nullptr),
              RPC_PROGRAM_MISMATCH);
}

TEST_F(PortmapperDaemon, AnIndirectCallReachesAProgramMappedOverUdp) {
    start_daemon();
    uint16_t kv_port = start_kv_server();
    std::vector<char> answer =
        exchange(callit_bytes(KV_PROGRAM, KV_VERSION, KV_NULL, {}), ipv4("127.0.0.1", 111));
    ASSERT_FALSE(answer.empty());
    indirect_result result;
    ASSERT_TRUE(decode_success(answer, XDR_FILTER(xdr_indirect_result), &result));
    EXPECT_EQ(result.port, kv_port);
    EXPECT_TRUE(result.results.empty());

    std::vector<char> key = encoded(XDR_FILTER(xdr_kv_key), "colour");
    answer = exchange(callit_bytes(KV_PROGRAM, KV_VERSION, KV_GET, key), ipv4("127.0.0.1", 111));
    ASSERT_TRUE(decode_success(answer, XDR_FILTER(xdr_indirect_result), &result));
    EXPECT_EQ(result.results.size(), 8u) << "KV_OK and an absent optional entry: one FALSE";
}

// An indirect call of versions 3 and 4 (CALLIT, BCAST, INDIRECT) is forwarded as
// version 2's and answered with the program's universal address and its results.
TEST_F(PortmapperDaemon, IndirectCallsOfVersionsThreeAndFourAnswerTheUniversalAddress) {
    start_daemon();
    uint16_t kv_port = start_kv_server();
    std::string at =
        "127.0.0.1." + std::to_string(kv_port >> 8) + "." + std::to_string(kv_port & 0xFF);
    struct kind {
        const char *name;
        uint32_t version;
        uint32_t procedure;
    };
    for (const kind &k :
         {kind{"CALLIT", RPCB_VERS, RPCBPROC_CALLIT}, kind{"BCAST", RPCB_VERS4, RPCBPROC_BCAST},
          kind{"INDIRECT", RPCB_VERS4, RPCBPROC_INDIRECT}}) {
        rpcb_rmtcallargs args{KV_PROGRAM, KV_VERSION, KV_NULL, 0, nullptr, XDR_FILTER(xdr_void)};
        rpcb_rmtcallres result{nullptr, 0, nullptr, XDR_FILTER(xdr_void)};
        ASSERT_EQ(udp_call(ipv4("127.0.0.1", 111), PMAP_PROG, k.version, k.procedure,
                           XDR_FILTER(xdr_rpcb_rmtcallargs), &args, XDR_FILTER(xdr_rpcb_rmtcallres),
                           &result),
                  RPC_SUCCESS)
            << k.name;
        EXPECT_EQ(std::string(result.addr ? result.addr : "(none)"), at) << k.name;
        EXPECT_EQ(result.results_len, 0u) << k.name;
        xdr_free(XDR_FILTER(xdr_rpcb_rmtcallres), &result);
    }
}

// Where CALLIT and BCAST stay silent (the simulated port mapper's wire tests show it),
// INDIRECT answers: PROG_UNAVAIL for a program not
// mapped over UDP, SYSTEM_ERR when it is not forwarded or the program's answer fails.
TEST_F(PortmapperDaemon, IndirectAnswersAnErrorWhereCallitStaysSilent) {
    start_daemon();
    start_kv_server();
    struct refused {
        const char *why;
        uint32_t program;
        uint32_t version;
        uint32_t procedure;
        rpc_status status;
    };
    for (const refused &r :
         {refused{"not mapped", kProgram + 1, 1, 0, RPC_REMOTE_PROGRAM_UNAVAILABLE},
          refused{"the port mapper itself", PMAP_PROG, PMAP_VERS, 0, RPC_SYSTEM_ERROR},
          refused{"a procedure kv_server refuses", KV_PROGRAM, KV_VERSION, 99, RPC_SYSTEM_ERROR}}) {
        rpcb_rmtcallargs args{r.program, r.version, r.procedure, 0, nullptr, XDR_FILTER(xdr_void)};
        rpcb_rmtcallres result{nullptr, 0, nullptr, XDR_FILTER(xdr_void)};
        EXPECT_EQ(udp_call(ipv4("127.0.0.1", 111), PMAP_PROG, RPCB_VERS4, RPCBPROC_INDIRECT,
                           XDR_FILTER(xdr_rpcb_rmtcallargs), &args, XDR_FILTER(xdr_rpcb_rmtcallres),
                           &result),
                  r.status)
            << r.why;
    }
}

// A client of the library finds kv_server, registered through version 2, with version 4
// GETADDR and calls it, on both netids.
TEST_F(PortmapperDaemon, AClientFindsAServiceThroughVersionFour) {
    start_daemon();
    start_kv_server();
    for (const char *netid : {"udp", "tcp"}) {
        int16_t socket = ANY_SOCKET;
        rpc_client *client =
            clnt_netid_create("127.0.0.1", KV_PROGRAM, KV_VERSION, netid, {1, 0}, &socket);
        ASSERT_NE(client, nullptr) << netid;
        EXPECT_EQ(client->ops->call(client, KV_NULL, XDR_FILTER(xdr_void), nullptr,
                                    XDR_FILTER(xdr_void), nullptr, {3, 0}),
                  RPC_SUCCESS)
            << netid;
        client->ops->destroy(client);
        ::close(socket);
    }
    int16_t socket = ANY_SOCKET;
    EXPECT_EQ(clnt_netid_create("127.0.0.1", KV_PROGRAM, KV_VERSION + 1, "udp", {1, 0}, &socket),
              nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
}

// GETSTAT's look-up list keeps its first 32 keys; every call still counts per procedure.
TEST_F(PortmapperDaemon, GetstatListsAtMost32LookupKeysAndCountsEveryCall) {
    start_daemon();
    sockaddr_in here = ipv4("127.0.0.1", 0);
    for (uint32_t i = 0; i < 40; ++i)
        EXPECT_EQ(pmap_getport(&here, kProgram + i, 1, IPPROTO_UDP), 0);
    rpcb_stat stats[RPCBVERS_STAT]{};
    ASSERT_EQ(udp_call(ipv4("127.0.0.1", 111), PMAP_PROG, RPCB_VERS4, RPCBPROC_GETSTAT,
                       XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_rpcb_stat_byvers), stats),
              RPC_SUCCESS);
    EXPECT_EQ(stats[RPCBVERS_2_STAT].info[PMAPPROC_GETPORT], 40);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].info[RPCBPROC_GETSTAT], 1);
    int listed = 0;
    for (rpcbs_addrlist *e = stats[RPCBVERS_2_STAT].addrinfo; e; e = e->next) {
        EXPECT_EQ(e->prog, kProgram + static_cast<uint32_t>(listed));
        EXPECT_EQ(e->failure, 1);
        EXPECT_STREQ(e->netid, "udp");
        ++listed;
    }
    EXPECT_EQ(listed, 32);
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);
}

// A refused indirect call gets no error reply either, so silence is the expected outcome. Each row
// breaks one condition, and the key-value server runs so that only the version is wrong in the
// last row.
TEST_F(PortmapperDaemon, RefusedIndirectCallsAreNotAnswered) {
    start_daemon();
    start_kv_server();
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_TCP, 702));
    struct refused {
        const char *why;
        uint32_t program;
        uint32_t version;
    };
    for (const refused &r :
         {refused{"not mapped", kProgram + 1, 1}, refused{"mapped over TCP only", kProgram, 1},
          refused{"the port mapper itself", PMAP_PROG, PMAP_VERS},
          refused{"a version not mapped", KV_PROGRAM, KV_VERSION + 1}}) {
        // Each case waits out its full 600 ms, because only the end of the wait can show that no
        // answer came.
        EXPECT_TRUE(exchange(callit_bytes(r.program, r.version, 0, {}), ipv4("127.0.0.1", 111), 600)
                        .empty())
            << r.why;
    }
    // Refused for being the port mapper, before its port is looked at.
    EXPECT_NE(daemon_output().find(" CALLIT 100000/2/0 -> never to the port mapper\n"),
              std::string::npos)
        << daemon_output();
}

// A program that takes calls on a UDP port of loopback and never answers them.
class silent_program {
  public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. No
    // thread is needed: datagrams queue on the bound socket until forwarded_call reads one.
    silent_program() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address = ipv4("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~silent_program() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // The call the port mapper forwarded, decoded; false when none came.
    bool forwarded_call(rpc_msg &call) {
        // Tests ask for this only after expect_answers_again_after_forwarding has returned, by
        // which time the port mapper has sent its call on.
        std::vector<char> forwarded = udp_socket::receive_on(fd_, 0);
        // The decoder needs somewhere to put the credential and verifier bytes. They land in this
        // object's members, so the decoded call must not outlive it, and a second forwarded_call
        // overwrites them.
        call.cbody.cred.body = cred_;
        call.cbody.verf.body = verf_;
        xdr_stream s;
        xdrmem_create(&s, forwarded.data(), static_cast<uint16_t>(forwarded.size()),
                      XDR_DIR_DECODE);
        // The emptiness check comes first, so that no decoding is tried when nothing was received.
        return !forwarded.empty() && xdr_callmsg(&s, &call);
    }

  private:
    int fd_;
    uint16_t port_ = 0;
    // RPC limits the body of a credential or verifier to 400 bytes, so any valid one fits.
    char cred_[400], verf_[400];
};

// A UDP program on this host that answers every call with success and results of the
// given length, from a thread of its own, until it is destroyed.
class answering_program {
  public:
    explicit answering_program(size_t result_length)
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), result_length_(result_length) {
        sockaddr_in address = ipv4("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { answer_until_stopped(); });
    }
    ~answering_program() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    answering_program(const answering_program &) = delete;
    answering_program &operator=(const answering_program &) = delete;
    uint16_t port() const { return port_; }

  private:
    void answer_until_stopped() {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1)
                continue;
            char call[9000];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t n = ::recvfrom(fd_, call, sizeof call, 0, reinterpret_cast<sockaddr *>(&from),
                                   &from_length);
            if (n < 4)
                continue;
            std::vector<char> reply(call, call + 4);   // the call's xid
            for (uint32_t unit : {1u, 0u, 0u, 0u, 0u}) // REPLY, accepted, null verifier, SUCCESS
                for (int shift = 24; shift >= 0; shift -= 8)
                    reply.push_back(static_cast<char>(unit >> shift));
            reply.resize(reply.size() + result_length_, 'r');
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     from_length);
        }
    }

    int fd_;
    size_t result_length_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends an indirect call to the silent program from the thread's namespace, then asks
// the port mapper from this machine: the answer comes once the forward has given up.
void expect_answers_again_after_forwarding(const sockaddr_in &port_mapper,
                                           const std::function<void(std::function<void()>)> &from) {
    // A socket belongs to the network namespace it was created in, so the caller is constructed
    // inside the callback but held here, where it can still be read afterwards. The callback must
    // have run by the time from() returns, or the pointer would still be null below.
    std::unique_ptr<udp_socket> caller;
    steady_clock::time_point start = steady_clock::now();
    from([&] {
        caller = std::make_unique<udp_socket>();
        caller->send(callit_bytes(kProgram, 1, 0, {}), port_mapper);
    });
    sockaddr_in here = ipv4("127.0.0.1", 0);
    EXPECT_EQ(pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_UDP), 111);
    // The clock started before the indirect call was sent, so the 3.5 s cover the whole forward
    // wait of 2 s plus 1.5 s of slack.
    EXPECT_LT(elapsed_ms(start), 3500) << "the forward waits 2 s at most";
    // The forward is over by now, so a short wait is enough to catch a late answer.
    EXPECT_TRUE(caller->receive(200).empty()) << "a failed forward answers nothing";
}

TEST_F(PortmapperDaemon, ACallForwardedToASilentProgramEndsWithinTheForwardWait) {
    start_daemon();
    silent_program silent;
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, silent.port()));
    // The local variant runs the callback on the spot, so the indirect call also comes from this
    // machine.
    expect_answers_again_after_forwarding(ipv4("127.0.0.1", 111),
                                          [](const std::function<void()> &fn) { fn(); });
    // The forwarded call arrived, with null credentials.
    rpc_msg call{};
    ASSERT_TRUE(silent.forwarded_call(call));
    // The program receives an ordinary call addressed to itself, not the CALLIT call that wrapped
    // it.
    EXPECT_EQ(call.cbody.prog, kProgram);
    EXPECT_EQ(call.cbody.cred.flavor, AUTH_NULL);
}

// An INDIRECT forwarded to a program that never answers is answered SYSTEM_ERR when the
// forward's wait is over, over UDP and over TCP (both asked at once: one wait).
TEST_F(PortmapperDaemon, AnIndirectToASilentProgramIsAnsweredSystemError) {
    start_daemon();
    silent_program silent;
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, silent.port()));
    rpcb_rmtcallargs args{kProgram, 1, 0, 0, nullptr, XDR_FILTER(xdr_void)};
    std::vector<char> call = call_bytes_to(0x77, PMAP_PROG, RPCB_VERS4, RPCBPROC_INDIRECT,
                                           XDR_FILTER(xdr_rpcb_rmtcallargs), &args);
    udp_socket udp;
    udp.send(call, ipv4("127.0.0.1", 111));
    int tcp = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(tcp, 0);
    send_all(tcp, record_of(call));
    // xid 0x77, a reply, accepted, the null verifier, SYSTEM_ERR.
    const std::vector<char> system_error = {0, 0, 0, 0x77, 0, 0, 0, 1, 0, 0, 0, 0,
                                            0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(udp.receive(4000), system_error);
    std::vector<char> record = receive_some(tcp, 4000);
    ASSERT_EQ(record.size(), 4 + system_error.size());
    EXPECT_EQ(std::vector<char>(record.begin() + 4, record.end()), system_error);
    ::close(tcp);
    EXPECT_NE(daemon_output().find("-> answered SYSTEM_ERR (no answer in time)"), std::string::npos)
        << daemon_output();
}

TEST_F(PortmapperDaemon, NoIndirectTurnsIndirectCallsOff) {
    start_daemon({"--no-indirect"});
    // The server is running and mapped, as the port lookup below confirms, so the missing answer
    // is due to the option and not to an unknown program.
    start_kv_server();
    EXPECT_TRUE(
        exchange(callit_bytes(KV_PROGRAM, KV_VERSION, KV_NULL, {}), ipv4("127.0.0.1", 111), 600)
            .empty());
    sockaddr_in here = ipv4("127.0.0.1", 0);
    EXPECT_EQ(pmap_getport(&here, KV_PROGRAM, KV_VERSION, IPPROTO_UDP), kv_udp_port());
    EXPECT_NE(daemon_output().find("indirect calls off"), std::string::npos);
}

TEST_F(PortmapperDaemon, VerboseLogsOneLinePerCall) {
    start_daemon();
    sockaddr_in here = ipv4("127.0.0.1", 0);
    // The lookup comes before the set, which is why its log line ends in port 0.
    pmap_getport(&here, kProgram, 1, IPPROTO_UDP);
    pmap_set(kProgram, 1, IPPROTO_UDP, 700);
    std::string log = daemon_output();
    EXPECT_NE(log.find(" udp GETPORT 536872823/1/udp -> 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" udp SET 536872823/1/udp/700 -> true\n"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos);
}

// Under --verbose every line starts with the time of day; a connection's end is logged
// with its reason, and a call refused before any procedure ran gets a line of its own.
// An IPv6 caller is logged as [address]:port with its netid, udp6 or tcp6, and so are
// its connections.
TEST_F(PortmapperDaemon, VerboseLogsIpv6CallersWithTheirNetid) {
    start_daemon();
    for (const char *netid : {"udp6", "tcp6"}) {
        int16_t socket = ANY_SOCKET;
        rpc_client *client =
            clnt_netid_create("::1", PMAP_PROG, RPCB_VERS4, netid, {1, 0}, &socket);
        ASSERT_NE(client, nullptr) << netid;
        rpcb binding{kProgram, 1, const_cast<char *>(netid), const_cast<char *>(""),
                     const_cast<char *>("")};
        char *text = nullptr;
        EXPECT_EQ(client->ops->call(client, RPCBPROC_GETADDR, XDR_FILTER(xdr_rpcb), &binding,
                                    XDR_FILTER(xdr_wrapstring), &text, {3, 0}),
                  RPC_SUCCESS);
        xdr_free(XDR_FILTER(xdr_wrapstring), &text);
        client->ops->destroy(client);
        ::close(socket);
    }
    std::string log = daemon_output();
    for (const char *netid : {"udp6", "tcp6"}) {
        std::string line =
            std::string(" ") + netid + " v4 GETADDR 536872823/1/" + netid + " -> \"\"\n";
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_NE(log.find("[::1]:"), std::string::npos) << log;
    EXPECT_NE(log.find(" tcp6 connection opened\n"), std::string::npos) << log;
}

TEST_F(PortmapperDaemon, VerboseLinesCarryTheTimeAndTellRefusalsAndCloses) {
    start_daemon();
    std::vector<char> version_3 = call_bytes(0x33, PMAPPROC_NULL, XDR_FILTER(xdr_void), nullptr);
    version_3[11] = 3;
    std::vector<char> answer = tools_test::exchange(version_3, ipv4("127.0.0.1", 111));
    EXPECT_EQ(answer.size(), 24u) << "MSG_DENIED / RPC_MISMATCH 2..2";
    std::vector<char> weak = call_bytes(0x34, PMAPPROC_NULL, XDR_FILTER(xdr_void), nullptr);
    weak[27] = 9; // a credential flavor no server takes
    tools_test::exchange(weak, ipv4("127.0.0.1", 111));
    // Versions 3 and 4 are served: a refused credential is logged as such; version 5 is not.
    std::vector<char> weak_v3 = weak;
    weak_v3[3] = 0x35;
    weak_v3[19] = 3;
    tools_test::exchange(weak_v3, ipv4("127.0.0.1", 111));
    std::vector<char> version_5 = call_bytes(0x36, PMAPPROC_NULL, XDR_FILTER(xdr_void), nullptr);
    version_5[19] = 5;
    tools_test::exchange(version_5, ipv4("127.0.0.1", 111));
    int fd = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(fd, 0);
    send_all(fd, record_of(version_3));
    EXPECT_EQ(receive_some(fd, 1000).size(), 4u + 24u);
    ::close(fd);
    std::string log;
    for (int i = 0; i < 20 && log.find("tcp connection closed") == std::string::npos; ++i)
        log = daemon_output();
    EXPECT_NE(log.find(" udp call 51 refused: RPC version 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" tcp call 51 refused: RPC version 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" udp call 52 refused: credential of flavor 9\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" udp call 53 refused: credential of flavor 9\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" udp call 54 refused: version 5 not served\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" tcp connection closed: the caller is done\n"), std::string::npos) << log;
    std::size_t start = log.find('\n') + 1; // after the line the daemon prints when it serves
    for (std::size_t at = start; at < log.size(); at = log.find('\n', at) + 1) {
        std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.rfind("corvus-portmapper:", 0) == 0)
            continue;
        EXPECT_TRUE(line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
                    line[12] == ' ')
            << line;
    }
}

TEST_F(PortmapperDaemon, HostileDatagramsAndRecordsLeaveItAnswering) {
    start_daemon();
    // The seed is fixed, so a failing run can be repeated with the same bytes.
    std::mt19937 random(20261224);
    auto noise = [&](std::size_t size) {
        std::vector<char> bytes(size);
        for (char &b : bytes)
            b = static_cast<char>(random());
        return bytes;
    };
    // Calls cut short or changed at random, and plain noise, over UDP.
    pmap query{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
    std::vector<char> valid = call_bytes(9, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query);
    // Nothing is mapped for this program number, so even a copy that stays intact is dropped
    // without a forward, and the 300 datagrams do not pile up forward waits.
    std::vector<char> callit = callit_bytes(PMAP_PROG + 1, 1, 0, noise(64));
    udp_socket sender;
    for (int i = 0; i < 300; ++i) {
        std::vector<char> datagram = i % 3 == 0   ? noise(random() % 200)
                                     : i % 3 == 1 ? valid
                                                  : callit;
        if (i % 3 != 0) {
            // The new length runs from 0 to the full size inclusive. An empty result is possible,
            // and taking a remainder by its size of 0 below would be undefined, hence the check.
            datagram.resize(random() % (datagram.size() + 1));
            if (!datagram.empty())
                datagram[random() % datagram.size()] = static_cast<char>(random());
        }
        sender.send(datagram, ipv4("127.0.0.1", 111));
    }
    // Over TCP: noise, a fragment longer than any record, endless empty fragments.
    std::vector<std::vector<char>> streams = {
        noise(3000),
        {'\x7f', '\xff', '\xff', '\xff', 0, 0, 0, 0},
        std::vector<char>(20000, 0),
        record_of(noise(100)),
    };
    std::vector<int> connections;
    // The second stream announces a fragment of 2147483647 bytes that is not the last. The third
    // is 5000 fragment headers of length 0, none marked last, and so passes the 16 KiB record
    // bound without ever ending. The fourth is framed correctly around a meaningless call.
    for (const std::vector<char> &bytes : streams) {
        int fd = tcp_connect(ipv4("127.0.0.1", 111));
        ASSERT_GE(fd, 0);
        send_all(fd, bytes);
        connections.push_back(fd);
    }
    sockaddr_in here = ipv4("127.0.0.1", 0);
    // These queries run while all four connections are still open. A listing of two also shows
    // that none of the noise left a mapping behind.
    EXPECT_EQ(pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_UDP), 111);
    EXPECT_EQ(listing_over_tcp("127.0.0.1").size(), 2u);
    for (int fd : connections) {
        // Five seconds leave room for the daemon's three-second deadline, which ends a connection
        // that was not closed earlier for what it sent.
        EXPECT_TRUE(wait_closed(fd, 5000));
        ::close(fd);
    }
}

// ---- From a neighbour host ------------------------------------------------------

class PortmapperFromElsewhere : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be checked
        // here before going on to build the neighbour host.
        if (IsSkipped())
            return;
        if (!neighbour_.create())
            GTEST_SKIP() << "no neighbour host: " << neighbour_.error();
        start_daemon();
    }
    sockaddr_in daemon_address() const { return ipv4(kHomeAddress, 111); }
    neighbour_host neighbour_;
};

TEST_F(PortmapperFromElsewhere, SetAndUnsetAreRefused) {
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, 700));
    // Both start as true, so the checks for 0 fail if the calls inside the neighbour never ran.
    rpc_bool set_result = 1, unset_result = 1;
    pmap added{kProgram + 1, 1, IPPROTO_UDP, 800};
    pmap removed{kProgram, 1, 0, 0};
    neighbour_.inside([&] {
        set_result = pmap_call_bool(daemon_address(), PMAPPROC_SET, &added);
        unset_result = pmap_call_bool(daemon_address(), PMAPPROC_UNSET, &removed);
    });
    EXPECT_EQ(set_result, 0);
    EXPECT_EQ(unset_result, 0);
    sockaddr_in here = ipv4("127.0.0.1", 0);
    // The table itself is checked from this machine, so a daemon that answered false but made the
    // change anyway would be caught.
    EXPECT_EQ(pmap_getport(&here, kProgram + 1, 1, IPPROTO_UDP), 0);
    EXPECT_EQ(pmap_getport(&here, kProgram, 1, IPPROTO_UDP), 700);
}

// The same caller gets the listing over TCP, so the silence over UDP is about the transport and
// not about where the caller is.
TEST_F(PortmapperFromElsewhere, AnswersGetportAndListsOverTcpButNotOverUdp) {
    uint16_t port = 0;
    std::vector<char> udp_listing;
    std::vector<pmap> tcp_listing;
    neighbour_.inside([&] {
        sockaddr_in there = daemon_address();
        port = pmap_getport(&there, PMAP_PROG, PMAP_VERS, IPPROTO_TCP);
        udp_listing = exchange(call_bytes(1, PMAPPROC_DUMP, XDR_FILTER(xdr_void), nullptr),
                               daemon_address(), 600);
        tcp_listing = listing_over_tcp(kHomeAddress);
    });
    EXPECT_EQ(port, 111);
    EXPECT_TRUE(udp_listing.empty());
    EXPECT_EQ(tcp_listing.size(), 2u);
}

// A second address on this side of the link (set aside for tests). The neighbour's
// client takes answers only from the address it called: the daemon's GETPORT over UDP
// to the second address is answered from it, not from the host's own address.
TEST_F(PortmapperFromElsewhere, GetportToASecondAddressIsAnsweredFromIt) {
    ASSERT_TRUE(test::run_quietly("ip addr add 198.18.0.50/32 dev pmhome"));
    pmap query{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
    uint32_t second_port = 0, own_port = 0;
    rpc_status second = RPC_FAILED, own = RPC_FAILED;
    neighbour_.inside([&] {
        second = udp_call(ipv4("198.18.0.50", 111), PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT,
                          XDR_FILTER(xdr_pmap), &query, XDR_FILTER(xdr_u_long), &second_port);
        own = udp_call(daemon_address(), PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT,
                       XDR_FILTER(xdr_pmap), &query, XDR_FILTER(xdr_u_long), &own_port);
    });
    EXPECT_EQ(second, RPC_SUCCESS);
    EXPECT_EQ(second_port, 111u);
    EXPECT_EQ(own, RPC_SUCCESS);
    EXPECT_EQ(own_port, 111u);
}

// A mapping held at the wildcard address (every version-2 SET, the daemon's own) is
// answered by versions 3 and 4 at the address the call reached, over TCP (the
// connection's local end) as over UDP: a caller elsewhere gets an address it can reach,
// never "0.0.0.0".
TEST_F(PortmapperFromElsewhere, WildcardMappingsAreAnsweredAtTheAddressReachedOverEitherNetid) {
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_TCP, 0x0801));
    struct asked {
        const char *host;
        const char *netid;
        bool from_neighbour;
    };
    for (const asked &a : {asked{"127.0.0.1", "tcp", false}, asked{"127.0.0.1", "udp", false},
                           asked{kHomeAddress, "tcp", true}, asked{kHomeAddress, "udp", true}}) {
        for (uint32_t version : {RPCB_VERS, RPCB_VERS4}) {
            std::string answer = "(no answer)";
            auto ask = [&] {
                int16_t socket = ANY_SOCKET;
                rpc_client *client =
                    clnt_netid_create(a.host, PMAP_PROG, version, a.netid, {1, 0}, &socket);
                if (!client)
                    return;
                rpcb binding{kProgram, 1, const_cast<char *>("tcp"), const_cast<char *>(""),
                             const_cast<char *>("")};
                char *text = nullptr;
                if (client->ops->call(client, RPCBPROC_GETADDR, XDR_FILTER(xdr_rpcb), &binding,
                                      XDR_FILTER(xdr_wrapstring), &text, {3, 0}) == RPC_SUCCESS)
                    answer = text ? text : "";
                xdr_free(XDR_FILTER(xdr_wrapstring), &text);
                client->ops->destroy(client);
                ::close(socket);
            };
            if (a.from_neighbour)
                neighbour_.inside(ask);
            else
                ask();
            EXPECT_EQ(answer, std::string(a.host) + ".8.1")
                << "version " << version << " over " << a.netid << " to " << a.host;
        }
    }
}

TEST_F(PortmapperFromElsewhere, NoUdpAnswerIsMoreThanTwiceItsRequest) {
    start_kv_server();
    // A program whose answer is several times the call. (The example's own answers over
    // UDP are never more than twice their call, so it cannot be the one.)
    answering_program loud(200);
    ASSERT_TRUE(pmap_set(kProgram + 2, 1, IPPROTO_UDP, loud.port()));
    std::vector<char> key = encoded(XDR_FILTER(xdr_kv_key), "colour");
    pmap query{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
    pmap change{kProgram, 1, IPPROTO_UDP, 700};
    struct probe {
        const char *name;
        std::vector<char> request;
        bool answered;
    };
    std::vector<probe> probes = {
        {"NULL", call_bytes(1, PMAPPROC_NULL, XDR_FILTER(xdr_void), nullptr), true},
        {"GETPORT", call_bytes(2, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query), true},
        {"SET", call_bytes(3, PMAPPROC_SET, XDR_FILTER(xdr_pmap), &change), true},
        {"UNSET", call_bytes(4, PMAPPROC_UNSET, XDR_FILTER(xdr_pmap), &change), true},
        {"DUMP", call_bytes(5, PMAPPROC_DUMP, XDR_FILTER(xdr_void), nullptr), false},
        {"CALLIT small", callit_bytes(KV_PROGRAM, KV_VERSION, KV_NULL, {}), true},
        {"CALLIT large", callit_bytes(kProgram + 2, 1, 0, key), false},
        {"unknown procedure", call_bytes(6, 77, XDR_FILTER(xdr_void), nullptr), true},
    };
    std::vector<std::vector<char>> answers;
    neighbour_.inside([&] {
        for (const probe &p : probes)
            answers.push_back(exchange(p.request, daemon_address(), 600));
    });
    for (std::size_t i = 0; i < probes.size(); ++i) {
        EXPECT_LE(answers[i].size(), 2 * probes[i].request.size()) << probes[i].name;
        EXPECT_EQ(!answers[i].empty(), probes[i].answered) << probes[i].name;
    }
    // The same large answer goes to a local caller.
    std::vector<char> local =
        exchange(callit_bytes(kProgram + 2, 1, 0, key), ipv4("127.0.0.1", 111));
    EXPECT_GT(local.size(), 2 * probes[6].request.size());
}

TEST_F(PortmapperFromElsewhere, AForwardToASilentProgramHoldsTheDaemonOnlyForItsWait) {
    silent_program silent;
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, silent.port()));
    // Only the indirect call is sent from the neighbour; the lookup that follows it comes from
    // this machine and shows that a remote caller's forward delays local ones no longer than its
    // wait.
    expect_answers_again_after_forwarding(
        daemon_address(), [&](const std::function<void()> &fn) { neighbour_.inside(fn); });
    rpc_msg call{};
    EXPECT_TRUE(silent.forwarded_call(call));
}

TEST_F(PortmapperFromElsewhere, SilentAndHalfRecordConnectionsHoldUpNoOne) {
    std::vector<char> getport_record;
    {
        pmap query{PMAP_PROG, PMAP_VERS, IPPROTO_TCP, 0};
        std::vector<char> call = call_bytes(7, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query);
        getport_record = record_of(call);
    }
    int silent = -1, half = -1, whole_and_half = -1;
    steady_clock::time_point connected[3];
    // The connections are opened inside the neighbour's namespace and stay tied to it, so they can
    // be used from here afterwards and still count as remote.
    neighbour_.inside([&] {
        silent = tcp_connect(daemon_address());
        connected[0] = steady_clock::now();
        half = tcp_connect(daemon_address());
        connected[1] = steady_clock::now();
        whole_and_half = tcp_connect(daemon_address());
        connected[2] = steady_clock::now();
    });
    ASSERT_GE(silent, 0);
    ASSERT_GE(half, 0);
    ASSERT_GE(whole_and_half, 0);
    // Twenty bytes are the 4-byte record mark and the first 16 bytes of the call, so the daemon
    // knows how much should follow and never gets it.
    std::vector<char> half_record(getport_record.begin(), getport_record.begin() + 20);
    send_all(half, half_record);
    std::vector<char> both = getport_record;
    both.insert(both.end(), half_record.begin(), half_record.end());
    send_all(whole_and_half, both);

    // Others are answered at once, over UDP and over TCP.
    sockaddr_in here = ipv4("127.0.0.1", 0);
    // Three rounds of under 500 ms stay well inside the three-second deadline, so the stalled
    // connections are still open while the others are served.
    for (int i = 0; i < 3; ++i) {
        steady_clock::time_point call_start = steady_clock::now();
        EXPECT_EQ(pmap_getport(&here, PMAP_PROG, PMAP_VERS, IPPROTO_UDP), 111);
        EXPECT_EQ(listing_over_tcp("127.0.0.1").size(), 2u);
        EXPECT_LT(elapsed_ms(call_start), 500);
    }
    // The whole record is answered; the half one after it is not.
    std::vector<char> answer = receive_some(whole_and_half, 1000);
    steady_clock::time_point answered = steady_clock::now();
    EXPECT_EQ(answer.size(), 4u + 28u) << "one record: header and a port answer";

    // Each stalled connection is closed 3 s after its last progress, its acceptance or
    // its answer: not before, and not as late as a wrong deadline of 3.5 s would.
    int fds[3] = {silent, half, whole_and_half};
    // The half record counts as no progress, so the second connection is timed from its start like
    // the silent one. Only the third, which had a whole record answered, is timed from later.
    steady_clock::time_point since[3] = {connected[0], connected[1], answered};
    // The connections are waited for in the order in which their deadlines fall, so waiting for
    // one does not make the next close look late.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait_closed(fds[i], 5000));
        long closed_after = elapsed_ms(since[i]);
        EXPECT_GE(closed_after, 2950) << "connection " << i;
        EXPECT_LE(closed_after, 3400) << "connection " << i;
        ::close(fds[i]);
    }
}

} // namespace
} // namespace corvus::tools_test
