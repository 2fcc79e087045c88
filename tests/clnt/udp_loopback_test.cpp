// The UDP client, the port-mapper client and callrpc over real sockets, inside the
// private network namespace: a scripted peer in a thread of the test plays the port
// mapper on 127.0.0.1:111 and a service on a port of its own.
#include "lib/clnt/clnt_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/rpc_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::test {
namespace {

// The scripted port mapper knows this number over UDP only. The next number, kProgram + 1, has no
// service, and the test of a program that is not registered relies on that.
constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 1;

// The peer answers for at most 20 seconds, or until it is destroyed.
class ScriptedPeer {
  public:
    ScriptedPeer()
        : port_mapper_(bound_socket(SOCK_DGRAM, PMAP_PORT)), service_(bound_socket(SOCK_DGRAM, 0)) {
        // The thread starts in the body, once every member exists: run() reads stop_ and
        // port_mapper_reply() may lock mutex_, and both are declared after thread_. If either
        // socket is missing no thread starts, and ready() tells the test.
        if (ready())
            thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends run() within about one 20 ms poll, and the sockets are
    // closed only after the join, so the thread never polls or answers on a closed descriptor.
    ~ScriptedPeer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(port_mapper_);
        ::close(service_);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    bool ready() const { return port_mapper_ >= 0 && service_ >= 0; }
    uint16_t service_port() const { return port_of(service_); }
    int port_queries() const { return port_queries_; }

    // The mappings of SET and UNSET calls, as received: prog, vers, prot, port.
    std::vector<std::vector<uint32_t>> registrations() {
        // The copy is made while the lock is held, so a test can compare it while the peer goes on
        // recording.
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_;
    }

  private:
    void run() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            // The 20 ms limit lets the loop look at stop_ and the deadline while no call comes in.
            // A timeout and a failed poll both just start the next turn.
            pollfd fds[2] = {{port_mapper_, POLLIN, 0}, {service_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0)
                continue;
            for (const pollfd &fd : fds)
                if (fd.revents & POLLIN)
                    answer(fd.fd);
        }
    }

    void answer(int fd) {
        uint8_t buffer[1500];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                               &from_length);
        // A call with an empty credential and verifier takes 24 + 8 + 8 = 40 bytes before its
        // arguments, so 44 is the least that holds one argument. Shorter datagrams, and a failed
        // receive with -1, get no reply.
        if (n < 44)
            return;
        Bytes call(buffer, buffer + n);
        Bytes reply = fd == port_mapper_ ? port_mapper_reply(call) : service_reply(call);
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                 from_length);
    }

    Bytes port_mapper_reply(const Bytes &call) {
        uint32_t procedure = unit_at(call, 20);
        std::vector<uint32_t> mapping;
        for (size_t i = 0; i < 4; ++i)
            mapping.push_back(unit_at(call, kNullCallArguments + 4 * i));
        // Port 0 is the port mapper's way to say that a program is not registered. The version,
        // mapping[1], is not compared, and a query for TCP gets 0 even for kProgram.
        if (procedure == PMAPPROC_GETPORT) {
            ++port_queries_;
            bool known = mapping[0] == kProgram && mapping[2] == IPPROTO_UDP;
            return success_reply(call, unit(known ? service_port() : 0));
        }
        // Every procedure but GETPORT lands here, is recorded in order of arrival and is answered
        // with 1, the XDR true.
        std::lock_guard<std::mutex> lock(mutex_);
        registrations_.push_back(mapping);
        return success_reply(call, unit(1));
    }

    // The service adds the procedure number to its one argument.
    Bytes service_reply(const Bytes &call) {
        return success_reply(call, unit(unit_at(call, kNullCallArguments) + unit_at(call, 20)));
    }

    int port_mapper_, service_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> port_queries_{0};
    // Guards registrations_ alone, which the peer's thread fills and the test's thread reads; the
    // two atomics need no lock.
    std::mutex mutex_;
    std::vector<std::vector<uint32_t>> registrations_;
};

class UdpLoopback : public ::testing::Test {
  protected:
    // The namespace is checked before anything is bound. A skip or a failed assertion here keeps
    // the test body from running, so the bodies may use peer without asking whether it is there.
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
        fake.use_host_sockets();
        peer.emplace(); // port 111 is bound only here, in this test's own namespace
        ASSERT_TRUE(peer->ready()) << "port 111 could not be bound";
        rpc_cerr = {};
    }

    FakePlatform fake;
    std::optional<ScriptedPeer> peer;
};

TEST_F(UdpLoopback, ClientGivenPortZeroLooksUpTheServiceAndGetsItsResults) {
    sockaddr_in address = loopback(0);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&address, kProgram, kVersion, {5, 0}, &socket);
    ASSERT_NE(client, nullptr) << rpc_cerr.status;
    EXPECT_EQ(ntohs(address.sin_port), peer->service_port());
    // Each procedure gives another sum for the same argument, 41, 42 and 43, so a late reply to an
    // earlier call could not pass for the right one.
    for (uint32_t procedure = 1; procedure <= 3; ++procedure) {
        uint32_t argument = 40, result = 0;
        EXPECT_EQ(client->ops->call(client, procedure, XDR_FILTER(xdr_u_long), &argument,
                                    XDR_FILTER(xdr_u_long), &result, {10, 0}),
                  RPC_SUCCESS);
        EXPECT_EQ(result, 40 + procedure);
    }
    client->ops->destroy(client);
    platform_soclose(socket);
    // One query, made at creation: the three calls go straight to the port that was found then.
    EXPECT_EQ(peer->port_queries(), 1);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(UdpLoopback, ProgramThatIsNotRegisteredMakesNoClient) {
    sockaddr_in address = loopback(0);
    int16_t socket = ANY_SOCKET;
    EXPECT_EQ(clntudp_create(&address, kProgram + 1, kVersion, {5, 0}, &socket), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
    EXPECT_EQ(address.sin_port, 0);
}

// get_myaddress finds the namespace's loopback interface, the only one there is.
TEST_F(UdpLoopback, SetAndUnsetReachThePortMapperOfThisMachine) {
    sockaddr_in mine{};
    get_myaddress(&mine);
    EXPECT_EQ(mine.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(mine.sin_port), 111);
    EXPECT_EQ(pmap_set(kProgram, kVersion, IPPROTO_UDP, 700), 1);
    EXPECT_EQ(pmap_unset(kProgram, kVersion), 1);
    // UNSET goes out with protocol and port as 0, since it withdraws the version whatever its
    // transport. The exact list also shows that SET came first and that nothing else was
    // registered.
    EXPECT_EQ(peer->registrations(),
              (std::vector<std::vector<uint32_t>>{{kProgram, kVersion, IPPROTO_UDP, 700},
                                                  {kProgram, kVersion, 0, 0}}));
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(UdpLoopback, CallRpcByAddressTextReusesItsClient) {
    for (uint32_t procedure = 1; procedure <= 2; ++procedure) {
        uint32_t argument = 100, result = 0;
        EXPECT_EQ(callrpc("127.0.0.1", kProgram, kVersion, procedure, XDR_FILTER(xdr_u_long),
                          &argument, XDR_FILTER(xdr_u_long), &result),
                  RPC_SUCCESS);
        EXPECT_EQ(result, 100 + procedure);
    }
    // The second call finds the client the first one left, so the port is not asked for again.
    // That client stays in the cache, which must be forgotten before the count of live allocations
    // can reach 0.
    EXPECT_EQ(peer->port_queries(), 1);
    forget_callrpc_cache();
    EXPECT_EQ(fake.live_allocations(), 0);
}

// A forger on the same machine who knows the xid answers first, from another port; the
// client waits for the server it called.
TEST_F(UdpLoopback, ForgedReplyFromAnotherPortIsPassedOverForTheServers) {
    int service = bound_socket(SOCK_DGRAM, 0);
    int forger = bound_socket(SOCK_DGRAM, 0);
    ASSERT_GE(service, 0);
    ASSERT_GE(forger, 0);
    // Both replies are built from the received call and so carry its xid; only the sending port
    // and the value tell them apart.
    std::thread server([&] {
        sockaddr_in from{};
        std::optional<Bytes> call = receive_datagram(service, 10000, &from);
        if (!call || call->size() < 40) // a call without arguments
            return;
        send_datagram(forger, success_reply(*call, unit(0xBAD)), from);
        send_datagram(service, success_reply(*call, unit(0x600D)), from);
    });
    sockaddr_in address = loopback(port_of(service));
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&address, kProgram, kVersion, {5, 0}, &socket);
    ASSERT_NE(client, nullptr);
    uint32_t result = 0;
    EXPECT_EQ(client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_u_long),
                                &result, {10, 0}),
              RPC_SUCCESS);
    EXPECT_EQ(result, 0x600Du);
    server.join();
    client->ops->destroy(client);
    platform_soclose(socket);
    ::close(service);
    ::close(forger);
}

// Nothing listens on port 111 at all. The refusal of the first query is heard, so client
// creation with port 0 and registration fail at once with it, instead of a minute of
// resending each: the reason says so, which a timeout could not.
class NoPortMapper : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
        fake.use_host_sockets();
        rpc_cerr = {};
    }

    // The reason comes in layers: the outer status says that the port mapper failed, and the error
    // inside it says how, a receive that ended in ECONNREFUSED.
    void expect_refusal_in_rpc_cerr(const char *what) {
        EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE) << what;
        EXPECT_EQ(rpc_cerr.error.status, RPC_CANT_RECV) << what;
        EXPECT_EQ(rpc_cerr.error.errno_value, ECONNREFUSED) << what;
    }

    FakePlatform fake;
};

TEST_F(NoPortMapper, ClientCreationWithPortZeroFailsWithTheRefusal) {
    for (bool tcp : {false, true}) {
        // Cleared for each round, or the reason left by the UDP round could pass for that of the
        // TCP round.
        rpc_cerr = {};
        sockaddr_in address = loopback(0);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = tcp ? clnttcp_create(&address, kProgram, kVersion, &socket, 0, 0)
                                 : clntudp_create(&address, kProgram, kVersion, {5, 0}, &socket);
        EXPECT_EQ(client, nullptr);
        expect_refusal_in_rpc_cerr(tcp ? "TCP" : "UDP");
        EXPECT_EQ(socket, ANY_SOCKET);
    }
    sockaddr_in port_mapper = loopback(0);
    // The result 0 also stands for a program that is not registered, so only rpc_cerr tells the
    // refusal apart.
    EXPECT_EQ(pmap_getport(&port_mapper, kProgram, kVersion, IPPROTO_UDP), 0);
    expect_refusal_in_rpc_cerr("pmap_getport");
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(NoPortMapper, RegistrationFailsWithTheRefusalAndWithdrawalQuietly) {
    svc_transport *transport = svcudp_create(ANY_SOCKET);
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(svc_register(
        transport, kProgram, kVersion, [](svc_request *, svc_transport *) {}, IPPROTO_UDP));
    EXPECT_EQ(fake.stderr_text(), "Cannot register service: RPC_CANT_RECV; errno = RPC_CANTRECV\n");
    // Without this the text of the failed registration would still be there when the withdrawal is
    // checked for printing nothing.
    fake.clear_output();
    svc_unregister(kProgram, kVersion);
    EXPECT_EQ(pmap_unset(kProgram, kVersion), 0);
    EXPECT_EQ(fake.stderr_text(), "");
    transport->ops->destroy(transport);
}

} // namespace
} // namespace corvus::test
