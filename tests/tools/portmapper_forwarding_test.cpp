// Indirect calls through the running daemon: forwards to a program that never answers
// hold up no one, a live program's answer is relayed to the caller over UDP and TCP, a
// forged reply is not, and the table of forwards is bounded per source and in all.
#include "tests/support/hex.h"
#include "tests/tools/daemon_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::from_hex;
using test::to_hex;

constexpr uint32_t kProgram = 0x20000777u;

uint32_t unit_at(const std::vector<char> &bytes, std::size_t at) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::vector<char> unit_bytes(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::vector<char> joined(std::initializer_list<std::vector<char>> parts) {
    std::vector<char> all;
    for (const std::vector<char> &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A program on a UDP port of 127.0.0.1, served by a thread of its own: it notes the xid
// of every call that arrives and answers as it is told (by default not at all).
class loopback_program {
  public:
    // Called for each call with the program's socket, the call and its sender.
    using answer_fn = std::function<void(int fd, const std::vector<char> &call,
                                         const sockaddr_in &from, socklen_t length)>;

    explicit loopback_program(answer_fn answer = nullptr)
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), answer_(std::move(answer)) {
        // Room for a burst of forwards and their retransmissions.
        int size = 1 << 22;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in address = ipv4("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~loopback_program() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    // The distinct calls that arrived (a retransmission is the same call).
    std::size_t calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return xids_.size();
    }

    // Waits (bounded) until at least count distinct calls arrived; their number then.
    std::size_t wait_for_calls(std::size_t count, int timeout_ms) {
        for (int waited = 0; calls() < count && waited < timeout_ms; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return calls();
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            std::vector<char> call(9000);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, call.data(), call.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 40)
                continue;
            call.resize(static_cast<std::size_t>(n));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                xids_.insert(unit_at(call, 0));
            }
            if (answer_)
                answer_(fd_, call, from, length);
        }
    }

    int fd_;
    uint16_t port_ = 0;
    answer_fn answer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<uint32_t> xids_;
    std::thread thread_;
};

// A reply accepted with SUCCESS and the null verifier, then the results.
std::vector<char> success_reply(uint32_t xid, const std::vector<char> &results) {
    return joined(
        {unit_bytes(xid), from_hex("00000001 00000000 00000000 00000000 00000000"), results});
}

void reply_to(int fd, const std::vector<char> &reply, const sockaddr_in &to, socklen_t length) {
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&to), length);
}

// Answers with its arguments: what follows the call header with null credentials.
void echo(int fd, const std::vector<char> &call, const sockaddr_in &from, socklen_t length) {
    reply_to(fd, success_reply(unit_at(call, 0), std::vector<char>(call.begin() + 40, call.end())),
             from, length);
}

// A socket of the namespace bound to an address of the loopback network.
int socket_at(int type, const char *address) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in local = ipv4(address, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect_from(const char *source, const sockaddr_in &to) {
    int fd = socket_at(SOCK_STREAM, source);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every byte that arrives until the peer closes (or the time is up): the count.
std::size_t bytes_until_closed(int fd, int timeout_ms) {
    std::size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return total;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return total;
        total += static_cast<std::size_t>(n);
    }
}

std::vector<char> records_of(int count, const std::vector<char> &message) {
    std::vector<char> batch;
    std::vector<char> record = record_of(message);
    for (int i = 0; i < count; ++i)
        batch.insert(batch.end(), record.begin(), record.end());
    return batch;
}

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// GETPORT of the port mapper itself over UDP, answered before a 1 s client timeout.
bool getport_answered() {
    pmap query{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
    std::vector<char> answer =
        exchange(call_bytes(9, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query),
                 ipv4("127.0.0.1", 111), 1000);
    uint32_t port = 0;
    return !answer.empty() && decode_success(answer, XDR_FILTER(xdr_u_long), &port) && port == 111;
}

class PortmapperForwarding : public DaemonFixture {};

// 50 CALLITs to a program that never answers in one TCP write, and CALLITs over UDP one
// after another from another caller: GETPORT is answered throughout, each forward
// reaches the program, and none of them, once given up, answers anything.
TEST_F(PortmapperForwarding, ForwardsToASilentProgramHoldUpNoOne) {
    start_daemon();
    loopback_program silent;
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, silent.port()));
    const std::vector<char> callit = callit_bytes(kProgram, 1, 0, {});

    int batch = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(batch, 0);
    send_all(batch, records_of(50, callit));
    int one_by_one = socket_at(SOCK_DGRAM, "127.0.0.2");
    ASSERT_GE(one_by_one, 0);
    sockaddr_in daemon = ipv4("127.0.0.1", 111);
    // Long enough for the first forwards to be sent again and given up.
    constexpr int kRounds = 25;
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        ::sendto(one_by_one, callit.data(), callit.size(), 0,
                 reinterpret_cast<const sockaddr *>(&daemon), sizeof daemon);
        if (getport_answered())
            ++answered;
        EXPECT_TRUE(udp_socket::receive_on(one_by_one, 100).empty()) << "round " << round;
    }
    EXPECT_EQ(answered, kRounds);
    EXPECT_EQ(silent.wait_for_calls(50 + kRounds, 2000), 50u + kRounds);
    // The last forwards are given up too, with nothing sent to anyone.
    EXPECT_TRUE(udp_socket::receive_on(one_by_one, 2500).empty());
    EXPECT_EQ(bytes_until_closed(batch, 3000), 0u);
    ::close(batch);
    ::close(one_by_one);
    std::string log = daemon_output();
    EXPECT_EQ(occurrences(log, " CALLIT 536872823/1/0 -> not answered (no answer in time)\n"),
              50u + kRounds)
        << log;
}

// The program's answer reaches the caller as the port mapper's own: the caller's xid,
// accepted SUCCESS with the null verifier, the program's port, its results as counted
// bytes. Over UDP it comes from the address the call was sent to.
TEST_F(PortmapperForwarding, RelaysTheProgramsAnswerOverUdp) {
    start_daemon();
    loopback_program program(echo);
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, program.port()));
    const std::vector<char> args = from_hex("00000005 68656c6c 6f000000"); // "hello"
    const std::vector<char> expected =
        joined({from_hex("00005001 00000001 00000000 00000000 00000000 00000000"),
                unit_bytes(program.port()), from_hex("0000000c"), args});
    for (const char *called : {"127.0.0.1", "127.0.0.5"}) {
        SCOPED_TRACE(called);
        int caller = socket_at(SOCK_DGRAM, "127.0.0.1");
        ASSERT_GE(caller, 0);
        std::vector<char> call = callit_bytes(kProgram, 1, 1, args);
        sockaddr_in to = ipv4(called, 111);
        ::sendto(caller, call.data(), call.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
        std::vector<char> answer(9000);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        pollfd p{caller, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        ssize_t n = ::recvfrom(caller, answer.data(), answer.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), &length);
        ASSERT_GT(n, 0);
        answer.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(to_hex(answer), to_hex(expected));
        char source[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        EXPECT_STREQ(source, called) << "answered from the address called";
        EXPECT_EQ(ntohs(from.sin_port), 111);
        EXPECT_TRUE(udp_socket::receive_on(caller, 200).empty()) << "one answer";
        ::close(caller);
    }
}

// Over TCP the answer is one record on the connection the call came on, also after the
// caller shut its sending side: the connection closes once it is out.
TEST_F(PortmapperForwarding, RelaysTheProgramsAnswerOverTcp) {
    start_daemon();
    loopback_program program(echo);
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, program.port()));
    const std::vector<char> args = from_hex("00000005 68656c6c 6f000000");
    const std::vector<char> expected =
        joined({from_hex("8000002c 00005001 00000001 00000000 00000000 00000000 00000000"),
                unit_bytes(program.port()), from_hex("0000000c"), args});
    int fd = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(fd, 0);
    send_all(fd, record_of(callit_bytes(kProgram, 1, 1, args)));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(to_hex(receive_some(fd, 2000)), to_hex(expected));
    EXPECT_TRUE(wait_closed(fd, 2000));
    ::close(fd);
}

// The processor time a process has used so far, in clock ticks (user and system).
long processor_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the first, utime the
    // twelfth, stime the thirteenth.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12)
            utime = std::stol(field);
        if (i == 13)
            stime = std::stol(field);
    }
    return utime + stime;
}

// A connection whose time without progress runs out while its CALLIT is forwarded is
// kept until the answer comes, and the daemon sleeps meanwhile rather than wake at once
// for a deadline that does not hold.
TEST_F(PortmapperForwarding, AConnectionWaitingForAForwardedAnswerIsKeptAndTheDaemonSleeps) {
    start_daemon();
    std::atomic<bool> answered{false};
    loopback_program slow(
        [&](int fd, const std::vector<char> &call, const sockaddr_in &from, socklen_t length) {
            if (answered.exchange(true))
                return; // the call sent again
            std::this_thread::sleep_for(std::chrono::milliseconds(1800));
            echo(fd, call, from, length);
        });
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, slow.port()));
    int fd = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(fd, 0);
    // Idle for 2.5 of its 3 s, then a call whose answer comes 1.8 s later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    long ticks_before = processor_ticks(daemon().pid());
    send_all(fd, record_of(callit_bytes(kProgram, 1, 1, from_hex("00000001"))));
    std::vector<char> answer = receive_some(fd, 2500);
    long ticks = processor_ticks(daemon().pid()) - ticks_before;
    EXPECT_EQ(answer.size(), 4u + 24 + 8 + 4) << "the answer came on the connection";
    // A loop that woke at once for the spent deadline would burn the last 1.3 s.
    EXPECT_LT(ticks, 30) << "processor ticks of the daemon while the forward waited";
    ::close(fd);
}

// Replies from another port, or with another xid, reach the port mapper before the
// program's true one: the caller gets the true answer, and only it.
TEST_F(PortmapperForwarding, AForgedReplyIsNotRelayed) {
    start_daemon();
    int forger = socket_at(SOCK_DGRAM, "127.0.0.1");
    ASSERT_GE(forger, 0);
    const std::vector<char> forged = from_hex("00000006 666f7267 65640000"); // "forged"
    loopback_program program(
        [&](int fd, const std::vector<char> &call, const sockaddr_in &from, socklen_t length) {
            uint32_t xid = unit_at(call, 0);
            reply_to(forger, success_reply(xid, forged), from, length);
            reply_to(fd, success_reply(xid + 1, forged), from, length);
            reply_to(fd, success_reply(xid, from_hex("00000002 6f6b0000")), from, length);
        });
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, program.port()));
    udp_socket caller;
    caller.send(callit_bytes(kProgram, 1, 1, {}), ipv4("127.0.0.1", 111));
    std::vector<char> answer = caller.receive(2000);
    indirect_result result;
    ASSERT_TRUE(decode_success(answer, XDR_FILTER(xdr_indirect_result), &result));
    EXPECT_EQ(to_hex(result.results), "00 00 00 02 6F 6B 00 00");
    EXPECT_TRUE(caller.receive(300).empty()) << "one answer";
    ::close(forger);
}

// 64 forwards pending from one source address at most: its 65th is refused while
// another source is still forwarded; 256 pending in all, and then everyone is refused.
TEST_F(PortmapperForwarding, TheTableOfForwardsIsBoundedPerSourceAndInAll) {
    start_daemon();
    loopback_program silent;
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, silent.port()));
    const std::vector<char> callit = callit_bytes(kProgram, 1, 0, {});
    sockaddr_in daemon = ipv4("127.0.0.1", 111);
    struct source {
        const char *address;
        int calls;
    };
    std::vector<int> connections;
    auto send_from = [&](const source &s) {
        int fd = tcp_connect_from(s.address, daemon);
        ASSERT_GE(fd, 0) << s.address;
        send_all(fd, records_of(s.calls, callit));
        connections.push_back(fd);
    };
    send_from({"127.0.0.1", 65});
    send_from({"127.0.0.2", 1});
    EXPECT_EQ(silent.wait_for_calls(65, 1000), 65u);
    // 65 pending: three more sources fill the table (the third gets 63 places), then
    // a sixth finds it full.
    for (const source &s : {source{"127.0.0.3", 64}, source{"127.0.0.4", 64},
                            source{"127.0.0.5", 64}, source{"127.0.0.6", 1}})
        send_from(s);
    EXPECT_EQ(silent.wait_for_calls(256, 1000), 256u);
    std::string log = daemon_output();
    EXPECT_EQ(occurrences(log, " -> not forwarded (the caller's address has the most forwards "
                               "pending)\n"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, " -> not forwarded (the table of forwards is full)\n"), 2u) << log;
    EXPECT_NE(log.find("127.0.0.2:"), std::string::npos);
    EXPECT_TRUE(getport_answered());
    EXPECT_EQ(silent.calls(), 256u) << "no refused call reached the program";
    for (int fd : connections)
        ::close(fd);
}

} // namespace
} // namespace corvus::tools_test
