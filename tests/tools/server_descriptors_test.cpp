// A server whose main corvus-idl writes (--server-main), served by svc_run, against its
// descriptor limit, in the test's own namespace with corvus-portmapper on port 111:
// descriptors it inherited count against its connections, an accept with no descriptor
// left waits instead of spinning, and a limit lowered under it sheds connections while
// it goes on answering; when it stops it still withdraws its mappings.
#include "tests/support/child_process.h"
#include "tests/support/processes.h"
#include "tests/tools/daemon_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::tools_test {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kStopper = 0x20000999u;

// The stopper's TCP port as the port mapper lists it; 0 until it is mapped.
uint16_t stopper_tcp_port() {
    for (const pmap &m : listing_over_tcp("127.0.0.1"))
        if (m.prog == kStopper && m.vers == 1 && m.prot == IPPROTO_TCP)
            return static_cast<uint16_t>(m.port);
    return 0;
}

bool stopper_mapped() {
    for (const pmap &m : listing_over_tcp("127.0.0.1"))
        if (m.prog == kStopper)
            return true;
    return false;
}

uint16_t wait_until_mapped() {
    for (int round = 0; round < 100; ++round) {
        if (uint16_t port = stopper_tcp_port())
            return port;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return 0;
}

// TWICE over UDP (through the port mapper) and over a fresh TCP connection.
bool twice_over_udp(int16_t value) {
    int16_t result = 0;
    return udp_call(ipv4("127.0.0.1", 0), kStopper, 1, 1, XDR_FILTER(xdr_int), &value,
                    XDR_FILTER(xdr_int), &result) == RPC_SUCCESS &&
           result == 2 * value;
}

bool twice_over_tcp(uint16_t port, int16_t value) {
    sockaddr_in address = ipv4("127.0.0.1", port);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clnttcp_create(&address, kStopper, 1, &socket, 0, 0);
    if (!client)
        return false;
    int16_t result = 0;
    rpc_status status = client->ops->call(client, 1, XDR_FILTER(xdr_int), &value,
                                          XDR_FILTER(xdr_int), &result, {5, 0});
    client->ops->destroy(client);
    ::close(socket);
    return status == RPC_SUCCESS && result == 2 * value;
}

// Connections that each send one byte of a record and then nothing: the slow peers of a
// flood. Closed when the object goes.
struct slow_connections {
    std::vector<int> fds;
    void open(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = tcp_connect(ipv4("127.0.0.1", port));
            if (fd < 0)
                continue;
            ::send(fd, "\x80", 1, MSG_NOSIGNAL);
            fds.push_back(fd);
        }
    }
    ~slow_connections() {
        for (int fd : fds)
            ::close(fd);
    }
};

// Waits until the count of the process's descriptors stays the same for 300 ms.
int settled_descriptors(pid_t pid) {
    int last = -2;
    for (int round = 0; round < 50; ++round) {
        int now = test::open_descriptors(pid);
        if (now == last)
            return now;
        last = now;
        std::this_thread::sleep_for(milliseconds(300));
    }
    return last;
}

// The processor time the process uses over two seconds.
long cpu_ms_over_two_seconds(pid_t pid) {
    long before = test::cpu_time_ms(pid);
    std::this_thread::sleep_for(milliseconds(2000));
    return test::cpu_time_ms(pid) - before;
}

// The lowest descriptor number the process has free: the one its next open would get.
int lowest_free_descriptor(pid_t pid) {
    std::set<int> taken;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                taken.insert(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    int n = 0;
    while (taken.count(n))
        ++n;
    return n;
}

bool set_limit_of(pid_t pid, int limit) {
    rlimit wanted{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &wanted) != 0)
        return false;
    wanted.rlim_cur = static_cast<rlim_t>(limit);
    return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

class ServerDescriptors : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped())
            return;
        if (!test::allow_own_descriptors(2048))
            GTEST_SKIP() << "the test needs 2048 descriptors of its own";
        start_daemon();
    }

    // Signals the server and checks that it withdrew its mappings and exited 0.
    void expect_clean_stop(test::child_process &server) {
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(10000), 0) << server.output();
        EXPECT_FALSE(stopper_mapped());
    }
};

// Started with 200 descriptors inherited under a limit of 1024, the server holds at most
// 1024 - (1024 / 8 + 8) = 888 descriptors in all, connections and inherited together,
// whatever 900 slow connections ask; new TCP calls are answered, and the server does not
// spin on accepts that could not be made (it used to at 100% of a processor).
TEST_F(ServerDescriptors, InheritedDescriptorsCountAgainstTheConnections) {
    test::child_process server({program_path("idl_stop_server")}, {1024, 200});
    uint16_t port = wait_until_mapped();
    ASSERT_NE(port, 0) << server.output();
    slow_connections slow;
    slow.open(port, 900);
    int held = settled_descriptors(server.pid());
    EXPECT_LE(held, 888);
    EXPECT_GE(held, 800) << "it holds as many as its bound allows";
    EXPECT_LT(cpu_ms_over_two_seconds(server.pid()), 200);
    for (int16_t i = 0; i < 10; ++i)
        EXPECT_TRUE(twice_over_tcp(port, i)) << "TCP call " << i;
    EXPECT_TRUE(twice_over_udp(21));
    EXPECT_LE(test::open_descriptors(server.pid()), 888);
    expect_clean_stop(server);
}

// The limit lowered to the lowest descriptor the server has free: none is left for an
// accept, and there is no connection to close for one. The listener waits 100 ms at a time instead
// of spinning, UDP calls are answered meanwhile, and once the limit is raised again the
// caller who was waiting is answered.
TEST_F(ServerDescriptors, NoDescriptorLeftMakesTheListenerWaitNotSpin) {
    test::child_process server({program_path("idl_stop_server")}, {64, 0});
    uint16_t port = wait_until_mapped();
    ASSERT_NE(port, 0) << server.output();
    settled_descriptors(server.pid());
    ASSERT_TRUE(set_limit_of(server.pid(), lowest_free_descriptor(server.pid())));
    std::atomic<bool> answered{false};
    std::thread caller([&] { answered = twice_over_tcp(port, 7); });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_LT(cpu_ms_over_two_seconds(server.pid()), 200);
    EXPECT_TRUE(twice_over_udp(8));
    EXPECT_FALSE(answered);
    ASSERT_TRUE(set_limit_of(server.pid(), 64));
    caller.join();
    EXPECT_TRUE(answered) << "the caller waiting in the backlog";
    expect_clean_stop(server);
}

// 700 connections under a limit of 1024; the limit is lowered to 300 under the running
// server (as prlimit --nofile=300 does). Its next wait, over more sockets than that, is
// refused: it sheds connections to fit and keeps answering, over UDP and over new TCP
// connections; when it stops it withdraws its mappings.
TEST_F(ServerDescriptors, LoweredLimitShedsConnectionsAndServingGoesOn) {
    test::child_process server({program_path("idl_stop_server")}, {1024, 0});
    uint16_t port = wait_until_mapped();
    ASSERT_NE(port, 0) << server.output();
    slow_connections slow;
    slow.open(port, 700);
    ASSERT_GE(settled_descriptors(server.pid()), 700);
    ASSERT_TRUE(set_limit_of(server.pid(), 300));
    EXPECT_TRUE(twice_over_udp(3));
    for (int16_t i = 0; i < 5; ++i)
        EXPECT_TRUE(twice_over_tcp(port, i)) << "TCP call " << i;
    EXPECT_LE(settled_descriptors(server.pid()), 300);
    // Nothing printed but the start line: shedding says nothing.
    EXPECT_EQ(server.output().rfind("idl_stop_server: serving program ", 0), 0u) << server.output();
    EXPECT_EQ(server.output().find('\n'), server.output().size() - 1) << server.output();
    expect_clean_stop(server);
}

} // namespace
} // namespace corvus::tools_test
