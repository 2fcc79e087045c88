// corvus-portmapper's owner rules against the daemon itself: this test process is root,
// and a child that setuid(65534) is nobody, another local user. Nobody calls over UDP and
// over TCP, so the daemon learns its uid from the kernel either way.
#include "tests/support/as_nobody.h"
#include "tests/support/processes.h"
#include "tests/tools/daemon_fixture.h"

#include "kv.h" // the key-value example, written by corvus-idl

#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::tools_test {
namespace {

// Drives a running daemon with real calls on loopback, with the calls under test made once over
// UDP and once over TCP. Root's calls come from the test process. Nobody's come from a child
// process, which writes numbers into memory shared with the parent, and the parent checks them
// after the child has ended. Most tests look at the answer, at what a lookup then finds and at the
// line in the daemon's log. A mapping counts as live while a socket is bound to its port, so how
// long each bound_udp lives is part of the test.
constexpr uint32_t kProgram = 0x20000777u; // 536872823 in the log
// Differs from both results of a call, 0 and 1, so a call that failed is never taken for a
// refusal.
constexpr int kNoAnswer = -1;

// Which transport carries the calls under test. The name ends up in the test's name.
struct path_case {
    const char *name;
    bool tcp;
};

void PrintTo(const path_case &c, std::ostream *os) {
    *os << c.name;
}

// SET or UNSET through a client of the given path: the answer, or kNoAnswer.
int change(bool tcp, uint32_t procedure, pmap mapping) {
    // Both transports call the port mapper's own port on loopback, so the daemon and its caller
    // share one kernel.
    sockaddr_in port_mapper = ipv4("127.0.0.1", PMAP_PORT);
    if (!tcp) {
        rpc_bool result = 0;
        rpc_status status = udp_call(port_mapper, PMAP_PROG, PMAP_VERS, procedure,
                                     XDR_FILTER(xdr_pmap), &mapping, XDR_FILTER(xdr_bool), &result);
        // The result means something only after RPC_SUCCESS; it starts as 0, which would otherwise
        // read as a refusal.
        return status == RPC_SUCCESS ? result : kNoAnswer;
    }
    int16_t socket = ANY_SOCKET;
    // ANY_SOCKET leaves it to the library to open the connection, and the descriptor comes back in
    // socket.
    rpc_client *client = clnttcp_create(&port_mapper, PMAP_PROG, PMAP_VERS, &socket, 0, 0);
    if (!client)
        return kNoAnswer;
    rpc_bool result = 0;
    rpc_status status = client->ops->call(client, procedure, XDR_FILTER(xdr_pmap), &mapping,
                                          XDR_FILTER(xdr_bool), &result, {3, 0});
    client->ops->destroy(client);
    ::close(socket);
    return status == RPC_SUCCESS ? result : kNoAnswer;
}

// SET or UNSET of a version-3/4 binding through a client of the given path: the
// answer, or kNoAnswer.
int change_binding(bool tcp, uint32_t version, uint32_t procedure, uint32_t program,
                   const char *netid, const char *address, const char *owner) {
    // The version of the mapping is fixed at 1; the version parameter is that of the protocol
    // spoken to the port mapper, 3 or 4. The casts are needed because the struct's strings are not
    // const.
    rpcb binding{program, 1, const_cast<char *>(netid), const_cast<char *>(address),
                 const_cast<char *>(owner)};
    sockaddr_in port_mapper = ipv4("127.0.0.1", PMAP_PORT);
    rpc_bool result = 0;
    if (!tcp) {
        rpc_status status = udp_call(port_mapper, PMAP_PROG, version, procedure,
                                     XDR_FILTER(xdr_rpcb), &binding, XDR_FILTER(xdr_bool), &result);
        return status == RPC_SUCCESS ? result : kNoAnswer;
    }
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clnttcp_create(&port_mapper, PMAP_PROG, version, &socket, 0, 0);
    if (!client)
        return kNoAnswer;
    rpc_status status = client->ops->call(client, procedure, XDR_FILTER(xdr_rpcb), &binding,
                                          XDR_FILTER(xdr_bool), &result, {3, 0});
    client->ops->destroy(client);
    ::close(socket);
    return status == RPC_SUCCESS ? result : kNoAnswer;
}

// The owner string a version-4 DUMP lists for (program, 1, netid); "-" when not listed.
std::string listed_owner(uint32_t program, const char *netid) {
    sockaddr_in port_mapper = ipv4("127.0.0.1", PMAP_PORT);
    // Null, so that decoding the reply allocates the list, which xdr_free releases below.
    rpcblist *list = nullptr;
    // The text returned on failure is neither a uid nor "-", so a failed DUMP fails whatever
    // comparison a test makes.
    if (udp_call(port_mapper, PMAP_PROG, RPCB_VERS4, RPCBPROC_DUMP, XDR_FILTER(xdr_void), nullptr,
                 XDR_FILTER(xdr_rpcblist), &list) != RPC_SUCCESS)
        return "no answer";
    std::string owner = "-";
    // Runs to the end of the list, so if several entries match, the last one's owner is returned.
    for (rpcblist *e = list; e; e = e->rpcb_next)
        if (e->rpcb_map.r_prog == program && std::string(e->rpcb_map.r_netid) == netid)
            owner = e->rpcb_map.r_owner;
    // The owner has been copied into a std::string by now, so freeing the list leaves it intact.
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    return owner;
}

// The universal address form: the port's high and low byte follow the IPv4 address. Port 5000 is
// 19 * 256 + 136, giving 127.0.0.1.19.136.
std::string uaddr_of(uint16_t port) {
    return "127.0.0.1." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

// Asks for version 1 only, and 0 means not mapped. A test that needs another version calls
// pmap_getport itself.
uint16_t getport(uint32_t program, uint32_t protocol) {
    sockaddr_in here = ipv4("127.0.0.1", 0);
    return pmap_getport(&here, program, 1, protocol);
}

// A UDP socket bound on loopback: a server's, whose port its mapping names.
class bound_udp {
  public:
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // Nothing ever reads from the socket; being bound is enough for the daemon to count the port
    // as served.
    bound_udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in at = ipv4("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at);
        socklen_t length = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &length);
        port_ = ntohs(at.sin_port);
    }
    // From here on nothing serves the port, and a mapping that names it may be taken by anyone.
    ~bound_udp() { ::close(fd_); }
    uint16_t port() const { return port_; }

  private:
    int fd_;
    uint16_t port_ = 0;
};

// Each test runs with a daemon of its own started in SetUp, once for each path.
class PortmapperOwners : public DaemonFixture, public ::testing::WithParamInterface<path_case> {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // A skip inside the base SetUp only returns from that function, so without this check the
        // daemon would be started all the same.
        if (IsSkipped())
            return;
        if (!test::can_become_nobody())
            GTEST_SKIP() << "only root can make a child that runs as nobody";
        start_daemon();
    }

    bool tcp() const { return GetParam().tcp; }
    // The spaces on both sides match the log, where the path stands between other words.
    const char *path() const { return tcp() ? " tcp " : " udp "; }

    // Runs the function as nobody; its answers come back in answers[0..].
    void as_nobody(const std::function<void(int *answers)> &body) {
        // Fills the slots with -2, which is neither an answer nor kNoAnswer. A slot the child
        // never wrote, or one left from an earlier call in the same test, so cannot pass for a
        // result.
        for (int i = 0; i < 8; ++i)
            answers_[i] = kNoAnswer - 1;
        // The child has its own copy of the test's memory, so a failed EXPECT or a changed
        // variable there would be lost. The body should only store numbers through its argument.
        pid_t child = test::spawn_as_nobody([&] {
            body(answers_);
            return 0;
        });
        // A failure here returns from this helper but not from the test, whose own expectations
        // then meet the -2 values.
        ASSERT_TRUE(test::wait_all({child}, 20000));
    }

    // Memory shared between parent and child, obtained before a child exists. It has eight slots,
    // the same number as_nobody fills, so a body may use indices 0 to 7.
    int *answers_ = test::shared_records<int>(8);

    // Searches the whole log for a piece of text. Callers end it with a newline where the line
    // must stop there: "-> true" followed by one rules out a note.
    void expect_logged(const std::string &line) {
        std::string log = daemon_output();
        EXPECT_NE(log.find(line), std::string::npos) << "no \"" << line << "\" in\n" << log;
    }
};

// Root's SET goes over UDP on either path; only nobody's calls vary. roots_server stays bound
// throughout, so the mapping is live at each attempt.
TEST_P(PortmapperOwners, NobodyCannotRemoveOrRedirectRootsLiveMapping) {
    bound_udp roots_server;
    ASSERT_EQ(change(false, PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_UDP, roots_server.port()}), 1);
    as_nobody([&](int *answers) {
        bound_udp server;
        answers[0] = change(tcp(), PMAPPROC_UNSET, pmap{kProgram, 1, 0, 0});
        answers[1] = change(tcp(), PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_UDP, server.port()});
        answers[2] = change(tcp(), PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_TCP, server.port()});
        // The kernel chose this port inside the child, and the parent needs it for the expected
        // log line.
        answers[3] = server.port();
    });
    EXPECT_EQ(answers_[0], 0) << "UNSET of root's mapping";
    EXPECT_EQ(answers_[1], 0) << "SET over root's mapping";
    EXPECT_EQ(answers_[2], 0) << "SET of another protocol of root's program";
    EXPECT_EQ(getport(kProgram, IPPROTO_UDP), roots_server.port());
    EXPECT_EQ(getport(kProgram, IPPROTO_TCP), 0);
    expect_logged(std::string(path()) + "UNSET 536872823/1 -> false (owned by uid 0)\n");
    expect_logged(std::string(path()) + "SET 536872823/1/udp/" + std::to_string(answers_[3]) +
                  " -> false (owned by uid 0)\n");
}

TEST_P(PortmapperOwners, NobodySetsItsOwnMappingAndRemovesIt) {
    as_nobody([&](int *answers) {
        bound_udp server;
        answers[0] = change(tcp(), PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_UDP, server.port()});
        // Compared in the child, because the parent does not know the port; only the outcome goes
        // back.
        answers[1] = getport(kProgram, IPPROTO_UDP) == server.port();
        answers[2] = change(tcp(), PMAPPROC_UNSET, pmap{kProgram, 1, 0, 0});
        answers[3] = getport(kProgram, IPPROTO_UDP);
    });
    EXPECT_EQ(answers_[0], 1) << "SET";
    EXPECT_EQ(answers_[1], 1) << "mapped to its port";
    EXPECT_EQ(answers_[2], 1) << "UNSET by its owner";
    EXPECT_EQ(answers_[3], 0) << "gone";
    expect_logged(std::string(path()) + "UNSET 536872823/1 -> true\n");
}

// The program has no mapping yet, so ownership cannot be the reason for the refusal. 1023 is the
// highest port that needs root.
TEST_P(PortmapperOwners, NobodyCannotMapAPortBelow1024) {
    as_nobody([&](int *answers) {
        answers[0] = change(tcp(), PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_UDP, 1023});
        answers[1] = change(tcp(), PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_TCP, 111});
    });
    EXPECT_EQ(answers_[0], 0);
    EXPECT_EQ(answers_[1], 0);
    EXPECT_EQ(getport(kProgram, IPPROTO_UDP), 0);
    EXPECT_EQ(getport(kProgram, IPPROTO_TCP), 0);
    expect_logged(std::string(path()) +
                  "SET 536872823/1/udp/1023 -> false (a port below 1024 needs root)\n");
}

TEST_P(PortmapperOwners, RootRemovesNobodysLiveMapping) {
    // Both pipes must exist before the child does, so that each process holds its ends.
    test::message_pipe mapped, done;
    pid_t child = test::spawn_as_nobody([&] {
        bound_udp server;
        if (change(tcp(), PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_UDP, server.port()}) != 1)
            return 1;
        mapped.send(server.port());
        // Holds the child here with its server bound until root has finished. If it ended sooner,
        // the mapping would be dead and could be removed by anyone, which would prove nothing
        // about root.
        return done.receive(10000) ? 0 : 2;
    });
    // No message arrives if the child's SET failed, so the test stops here and does not compare
    // against a missing port.
    std::optional<uint32_t> port = mapped.receive(10000);
    ASSERT_TRUE(port) << "nobody mapped its server";
    EXPECT_EQ(getport(kProgram, IPPROTO_UDP), *port);
    EXPECT_EQ(change(tcp(), PMAPPROC_UNSET, pmap{kProgram, 1, 0, 0}), 1);
    EXPECT_EQ(getport(kProgram, IPPROTO_UDP), 0);
    // Sent only after the last check, since it lets the child close its socket.
    done.send(1);
    EXPECT_TRUE(test::wait_all({child}, 10000));
}

// The case of the attack: root's kv_server is mapped; nobody cannot take its program
// while it runs, and can once it has died without withdrawing its mappings.
TEST_P(PortmapperOwners, AKilledServersMappingIsReplacedByNobody) {
    const uint16_t kv_port = start_kv_server();
    ASSERT_NE(kv_port, 0);
    ASSERT_EQ(getport(KV_PROGRAM, IPPROTO_UDP), kv_port);
    // Used twice with the same request apart from the port, so that only the server's death can
    // explain the different answers.
    auto take_kv = [&](int *answers) {
        bound_udp server;
        answers[0] =
            change(tcp(), PMAPPROC_SET, pmap{KV_PROGRAM, KV_VERSION, IPPROTO_UDP, server.port()});
        answers[1] = server.port();
    };
    as_nobody(take_kv);
    EXPECT_EQ(answers_[0], 0) << "kv_server is alive";
    EXPECT_EQ(getport(KV_PROGRAM, IPPROTO_UDP), kv_port);

    // The mapping outlives the process; the daemon finds out that the port is dead when another
    // caller asks for the program.
    kill_kv_server();
    EXPECT_EQ(getport(KV_PROGRAM, IPPROTO_UDP), kv_port) << "its mapping stays behind";
    as_nobody(take_kv);
    EXPECT_EQ(answers_[0], 1) << "kv_server's port is served by nothing";
    EXPECT_EQ(getport(KV_PROGRAM, IPPROTO_UDP), answers_[1]);
    // 536871169 is KV_PROGRAM in decimal, as the log prints it, so this text has to follow the
    // number in kv.h.
    expect_logged(std::string(path()) + "SET 536871169/1/udp/" + std::to_string(answers_[1]) +
                  " -> true (replaced uid 0's, its port served by nothing)\n");
}

// A caller whose socket is gone by the time its call is served cannot be named: it is
// no one, not root, though this test runs as root.
class PortmapperUnknownCaller : public DaemonFixture {};

TEST_F(PortmapperUnknownCaller, ACallWhoseSocketIsGoneChangesNothing) {
    start_daemon();
    bound_udp server;
    // Root's live mapping, with its server bound to the end of the test: the later UNSET cannot
    // succeed on the ground of a dead port.
    ASSERT_EQ(change(false, PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_UDP, server.port()}), 1);
    // With the daemon stopped, the calls wait in its socket's queue while their sender goes away.
    // Otherwise it might look up the uid while the sending socket still exists.
    daemon().signal(SIGSTOP);
    // Version 2 is a pair nobody holds, so the SET would succeed if the caller were taken for
    // root.
    pmap added{kProgram, 2, IPPROTO_UDP, server.port()};
    pmap removed{kProgram, 1, 0, 0};
    {
        // The block ends this socket's life before the daemon is let go on.
        udp_socket gone;
        gone.send(call_bytes(7, PMAPPROC_SET, XDR_FILTER(xdr_pmap), &added),
                  ipv4("127.0.0.1", PMAP_PORT));
        gone.send(call_bytes(8, PMAPPROC_UNSET, XDR_FILTER(xdr_pmap), &removed),
                  ipv4("127.0.0.1", PMAP_PORT));
    }
    daemon().signal(SIGCONT);
    // The UNSET was sent second, so once its line is there the SET has been answered and its line
    // can be looked for without waiting.
    EXPECT_TRUE(daemon().wait_for_line(
        " udp UNSET 536872823/1 -> false (the caller's uid cannot be learnt)", 5000))
        << daemon().output();
    EXPECT_NE(daemon().output().find(" udp SET 536872823/2/udp/" + std::to_string(server.port()) +
                                     " -> false (the caller's uid cannot be learnt)\n"),
              std::string::npos)
        << daemon().output();
    EXPECT_EQ(getport(kProgram, IPPROTO_UDP), server.port());
    sockaddr_in here = ipv4("127.0.0.1", 0);
    EXPECT_EQ(pmap_getport(&here, kProgram, 2, IPPROTO_UDP), 0);
}

// Versions 3 and 4 follow the same rules: nobody cannot take or remove root's live
// program on any netid, whatever owner string it sends; its own binding is listed with
// its uid, not the owner it claimed.
TEST_P(PortmapperOwners, VersionsThreeAndFourKeepTheOwnerRules) {
    // Set through version 2, so the calls below also show that versions 3 and 4 see the same
    // table.
    bound_udp roots_server;
    ASSERT_EQ(change(false, PMAPPROC_SET, pmap{kProgram, 1, IPPROTO_UDP, roots_server.port()}), 1);
    as_nobody([&](int *answers) {
        bound_udp server;
        std::string at = uaddr_of(server.port());
        answers[0] =
            change_binding(tcp(), RPCB_VERS4, RPCBPROC_SET, kProgram, "tcp", at.c_str(), "0");
        // The empty netid stands for every netid, written as * in the log line checked below. The
        // owner string "0" gives the caller no rights of root.
        answers[1] = change_binding(tcp(), RPCB_VERS, RPCBPROC_UNSET, kProgram, "", "", "0");
        answers[2] =
            change_binding(tcp(), RPCB_VERS4, RPCBPROC_SET, kProgram + 1, "udp", at.c_str(), "0");
        // Asked while the binding still exists, before the UNSET that follows. Only an int fits
        // the shared slot, so the comparison is made here.
        answers[3] = listed_owner(kProgram + 1, "udp") == "65534";
        answers[4] = change_binding(tcp(), RPCB_VERS, RPCBPROC_UNSET, kProgram + 1, "udp", "", "");
        answers[5] = getport(kProgram + 1, IPPROTO_UDP);
    });
    EXPECT_EQ(answers_[0], 0) << "version-4 SET of another netid of root's program";
    EXPECT_EQ(answers_[1], 0) << "version-3 UNSET of every netid of root's program";
    EXPECT_EQ(answers_[2], 1) << "version-4 SET of its own program";
    EXPECT_EQ(answers_[3], 1) << "listed with its uid, not the owner \"0\" it sent";
    EXPECT_EQ(answers_[4], 1) << "version-3 UNSET by its owner";
    EXPECT_EQ(answers_[5], 0) << "gone for version 2 too";
    EXPECT_EQ(getport(kProgram, IPPROTO_UDP), roots_server.port());
    // Root's mapping was made without any owner string, and is listed with the uid the daemon
    // learnt.
    EXPECT_EQ(listed_owner(kProgram, "udp"), "0");
    expect_logged(std::string(path()) +
                  "v3 UNSET 536872823/1/*/- owner \"0\" -> false (owned by uid 0)\n");
}

// Runs each PortmapperOwners test on both paths, as the daemon has to learn the caller's uid on
// each.
INSTANTIATE_TEST_SUITE_P(Paths, PortmapperOwners,
                         ::testing::Values(path_case{"Udp", false}, path_case{"Tcp", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace corvus::tools_test
