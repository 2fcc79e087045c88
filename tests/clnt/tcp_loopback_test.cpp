// The TCP client and pmap_getmaps over real sockets, inside the private network
// namespace: the test plays the server on its end of the connection, in a thread of its
// own where the client's call has to be answered while it waits.
#include "tests/support/fake_platform.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/rpc_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 1;
constexpr int kPeerPatienceMs = 5000;

// Reads from the connection until the bytes hold `count` whole records or the peer's
// patience ends; every read as it came.
std::vector<Bytes> read_records(int fd, size_t count) {
    std::vector<Bytes> reads;
    Bytes all;
    while (split_records(all).size() < count && readable_within(fd, kPeerPatienceMs)) {
        uint8_t buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reads.emplace_back(buffer, buffer + n);
        all.insert(all.end(), buffer, buffer + n);
    }
    return reads;
}

Bytes joined(const std::vector<Bytes> &reads) {
    Bytes all;
    for (const Bytes &r : reads)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

// Takes the connection a client made to the listener.
int accept_within(int listener) {
    if (!readable_within(listener, kPeerPatienceMs))
        return -1;
    return ::accept(listener, nullptr, nullptr);
}

class TcpLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
        fake.use_host_sockets();
        rpc_cerr = {};
        listener = listening_socket();
        ASSERT_GE(listener, 0);
        address = loopback(port_of(listener));
    }
    void TearDown() override {
        if (client)
            client->ops->destroy(client);
        for (int fd : {int{socket}, server, listener})
            if (fd >= 0)
                ::close(fd);
    }

    // A client connected to the listener, and the server's end of its connection.
    void connect_client(int16_t socket_variable = ANY_SOCKET) {
        socket = socket_variable;
        client = clnttcp_create(&address, kProgram, kVersion, &socket, 0, 0);
        ASSERT_NE(client, nullptr) << rpc_cerr.status;
        server = accept_within(listener);
        ASSERT_GE(server, 0);
    }

    rpc_status call(uint32_t procedure, xdr_filter results, void *object, timeval timeout,
                    xdr_filter arguments = XDR_FILTER(xdr_void), void *argument = nullptr) {
        return client->ops->call(client, procedure, arguments, argument, results, object, timeout);
    }

    FakePlatform fake; // the clock, the heap and the output; the sockets are the host's
    int listener = -1, server = -1;
    int16_t socket = -1;
    sockaddr_in address{};
    rpc_client *client = nullptr;
};

TEST_F(TcpLoopback, TwoBatchedRecordsReachTheServerInOneFlush) {
    connect_client();
    EXPECT_EQ(call(1, nullptr, nullptr, {0, 0}), RPC_SUCCESS);
    int pending = -1;
    ASSERT_EQ(::ioctl(server, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0) << "the batched call is still in the client's buffer";

    std::vector<Bytes> reads;
    std::thread peer([&] {
        reads = read_records(server, 2);
        std::vector<Bytes> calls = split_records(joined(reads));
        if (calls.size() == 2)
            send_all(server, record(success_reply(calls[1], unit(unit_at(calls[1], 20) + 40))));
    });
    uint32_t result = 0;
    EXPECT_EQ(call(2, XDR_FILTER(xdr_u_long), &result, {5, 0}), RPC_SUCCESS);
    peer.join();
    EXPECT_EQ(result, 42u);

    ASSERT_FALSE(reads.empty());
    std::vector<Bytes> in_first_read = split_records(reads[0]);
    ASSERT_EQ(in_first_read.size(), 2u) << "the server's first read holds both records";
    EXPECT_EQ(unit_at(in_first_read[0], 20), 1u);
    EXPECT_EQ(unit_at(in_first_read[1], 20), 2u);
    // The xid bytes, read as a little-endian number, went down by one.
    EXPECT_EQ(__builtin_bswap32(unit_at(in_first_read[0], 0)) - 1,
              __builtin_bswap32(unit_at(in_first_read[1], 0)));
}

TEST_F(TcpLoopback, AServerThatClosesTheConnectionGivesCantReceiveWithEconnreset) {
    connect_client();
    std::thread peer([&] {
        read_records(server, 1);
        ::close(server);
        server = -1;
    });
    EXPECT_EQ(call(1, XDR_FILTER(xdr_void), nullptr, {5, 0}), RPC_CANT_RECV);
    peer.join();
    rpc_error error{};
    client->ops->get_error(client, &error);
    EXPECT_EQ(error.errno_value, ECONNRESET);
}

// The host's socket buffers fill and the call waits for room, on the host's select, no
// less than its timeout; that it gives up at its deadline to the microsecond is shown on
// the simulated network (clnt_tcp_simulated_test.cpp), where machine speed counts for
// nothing.
TEST_F(TcpLoopback, AServerThatStopsReadingFailsTheCallWhenItsSendFindsNoRoom) {
    int small = 4096;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int own = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(own, 0);
    ASSERT_EQ(::setsockopt(own, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    connect_client(static_cast<int16_t>(own));

    // Should the call hang, closing the server's end with unread bytes resets the
    // connection and releases it: the test fails instead of waiting for ever.
    std::promise<void> returned;
    std::thread watchdog([&, done = returned.get_future()] {
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ::close(server);
            server = -1;
        }
    });
    auto start = std::chrono::steady_clock::now();
    rpc_status status =
        call(1, XDR_FILTER(xdr_void), nullptr, {1, 0}, XDR_FILTER(two_megabytes_of_arguments));
    auto elapsed = std::chrono::steady_clock::now() - start;
    returned.set_value();
    watchdog.join();

    EXPECT_EQ(status, RPC_CANT_SEND);
    rpc_error error{};
    client->ops->get_error(client, &error);
    EXPECT_EQ(error.errno_value, ETIMEDOUT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
}

// ---- With a port mapper on 127.0.0.1:111 ---------------------------------------------

TEST_F(TcpLoopback, PortZeroLooksUpTheTcpPortAndTheCallReachesTheServer) {
    int port_mapper = bound_socket(SOCK_DGRAM, PMAP_PORT);
    ASSERT_GE(port_mapper, 0) << "port 111 could not be bound";
    uint16_t service_port = port_of(listener);
    std::vector<Bytes> queries;
    std::thread mapper([&] {
        sockaddr_in from{};
        std::optional<Bytes> query = receive_datagram(port_mapper, kPeerPatienceMs, &from);
        if (!query || query->size() < 56)
            return;
        queries.push_back(*query);
        send_datagram(port_mapper, success_reply(*query, unit(service_port)), from);
    });
    address.sin_port = 0;
    connect_client();
    mapper.join();
    ::close(port_mapper);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(unit_at(queries[0], kNullCallArguments), kProgram);
    EXPECT_EQ(unit_at(queries[0], kNullCallArguments + 8), uint32_t{IPPROTO_TCP});
    EXPECT_EQ(ntohs(address.sin_port), service_port);

    std::thread peer([&] {
        std::vector<Bytes> calls = split_records(joined(read_records(server, 1)));
        if (calls.size() == 1)
            send_all(server, record(success_reply(calls[0], unit(7))));
    });
    uint32_t result = 0;
    EXPECT_EQ(call(3, XDR_FILTER(xdr_u_long), &result, {5, 0}), RPC_SUCCESS);
    peer.join();
    EXPECT_EQ(result, 7u);
}

TEST_F(TcpLoopback, GetmapsListsTheTableOfAPortMapperOnPortOneEleven) {
    int port_mapper = listening_socket(111);
    ASSERT_GE(port_mapper, 0) << "port 111 could not be bound";
    const std::vector<Mapping> table = {{100000, 2, 6, 111}, {kProgram, kVersion, 6, 2049}};
    std::thread mapper([&] {
        int connection = accept_within(port_mapper);
        std::vector<Bytes> calls = split_records(joined(read_records(connection, 1)));
        if (calls.size() == 1 && unit_at(calls[0], 20) == PMAPPROC_DUMP)
            send_all(connection, record(success_reply(calls[0], mapping_list(table))));
        ::close(connection);
    });
    sockaddr_in host = loopback(0);
    pmaplist *list = pmap_getmaps(&host);
    mapper.join();
    ::close(port_mapper);

    std::vector<Mapping> got;
    for (const pmaplist *m = list; m; m = m->next)
        got.push_back({m->map.prog, m->map.vers, m->map.prot, m->map.port});
    EXPECT_EQ(got, table);
    EXPECT_EQ(host.sin_port, 0);
    EXPECT_EQ(fake.stderr_text(), "");
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
    EXPECT_EQ(fake.live_allocations(), 0);
}

} // namespace
} // namespace corvus::test
