// corvus-portmapper's TCP connections, against the daemon on port 111 of the test's own
// namespace: batches and half-closed callers answered in full, the deadline and its
// renewal, the bounds on queued answers and on records, eviction that a flood from one
// source cannot turn on another caller nor on a new caller from its own address, the
// order within the busiest source and the bound of 64 exactly, and the size bound of
// forwarded results.
#include "tests/tools/daemon_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::tools_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint32_t kProgram = 0x20000779u;

long since_ms(steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
}

std::vector<char> getport_record(uint32_t xid) {
    pmap query{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
    return record_of(call_bytes(xid, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query));
}

std::vector<char> null_record(uint32_t xid) {
    return record_of(call_bytes(xid, PMAPPROC_NULL, XDR_FILTER(xdr_void), nullptr));
}

std::vector<char> joined(const std::vector<std::vector<char>> &parts) {
    std::vector<char> all;
    for (const std::vector<char> &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

uint32_t unit_at(const std::vector<char> &bytes, std::size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return ntohl(value);
}

// Reads until `count` whole records have come or the time is up; the records' bodies,
// and whether the peer closed (cleanly or with a reset) afterwards within the time.
struct received {
    std::vector<std::vector<char>> records;
    bool closed = false;
};

received read_records(int fd, std::size_t count, int timeout_ms, bool until_closed = false) {
    received r;
    std::vector<char> pending;
    steady_clock::time_point start = steady_clock::now();
    while (since_ms(start) < timeout_ms) {
        while (pending.size() >= 4) {
            std::size_t length = unit_at(pending, 0) & 0x7FFFFFFFu;
            if (pending.size() < 4 + length)
                break;
            r.records.emplace_back(pending.begin() + 4,
                                   pending.begin() + static_cast<long>(4 + length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(4 + length));
        }
        if (r.records.size() >= count && !until_closed)
            return r;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        pending.insert(pending.end(), chunk, chunk + n);
    }
    return r;
}

int connect_from(const char *source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = ipv4(source, 0);
    sockaddr_in to = ipv4("127.0.0.1", 111);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class PortmapperConnections : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (!IsSkipped())
            start_daemon();
    }
};

// A batching caller's flush: forty calls and a GETPORT in one write, all answered in order.
TEST_F(PortmapperConnections, BatchedCallsAreAllAnswered) {
    int fd = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(fd, 0);
    std::vector<std::vector<char>> calls;
    for (uint32_t i = 0; i < 40; ++i)
        calls.push_back(null_record(i + 1));
    calls.push_back(getport_record(41));
    send_all(fd, joined(calls));
    received r = read_records(fd, 41, 3000);
    ASSERT_EQ(r.records.size(), 41u);
    for (uint32_t i = 0; i < 41; ++i)
        EXPECT_EQ(unit_at(r.records[i], 0), i + 1);
    EXPECT_EQ(unit_at(r.records[40], 24), 111u) << "the GETPORT answer";
    ::close(fd);
}

// Twenty calls, then the caller shuts its sending side: every one is answered, then the
// daemon closes the connection.
TEST_F(PortmapperConnections, CallerThatShutsItsSendingSideGetsEveryAnswerThenTheClose) {
    int fd = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(fd, 0);
    std::vector<std::vector<char>> calls;
    for (uint32_t i = 0; i < 20; ++i)
        calls.push_back(getport_record(100 + i));
    send_all(fd, joined(calls));
    ::shutdown(fd, SHUT_WR);
    received r = read_records(fd, 20, 2000, true);
    EXPECT_EQ(r.records.size(), 20u);
    EXPECT_TRUE(r.closed);
    ::close(fd);
    EXPECT_NE(daemon_output().find("closed: the caller is done"), std::string::npos);
}

// With the socket buffers of the test's namespace pinned at 4 KiB both ways (and the
// caller's receive buffer as small), answers no longer fit the kernel's buffers: eight
// listings of some 6 KB each wait in the daemon's queue while the caller, which has shut
// its sending side at once, does not read. Every one still comes when it reads, and
// then the close.
class PinnedBuffers : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped())
            return;
        for (const char *name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
            std::FILE *f = std::fopen(name, "w");
            if (!f || std::fputs("4096 4096 4096\n", f) < 0 || std::fclose(f) != 0)
                GTEST_SKIP() << "cannot pin " << name << " in the test's namespace";
        }
        start_daemon();
    }
};

// A listing of 302 mappings: the reply header, each mapping (four units) behind TRUE,
// then FALSE.
constexpr std::size_t kListingBytes = 24 + 302 * 20 + 4;

TEST_F(PinnedBuffers, CallerThatShutsItsSendingSideLosesNoQueuedAnswer) {
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(pmap_set(kProgram + 1 + i, 1, IPPROTO_UDP, static_cast<uint16_t>(2000 + i)));
        if (i % 100 == 0)
            daemon_output();
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = ipv4("127.0.0.1", 111);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    std::vector<std::vector<char>> calls;
    for (uint32_t i = 0; i < 8; ++i)
        calls.push_back(
            record_of(call_bytes(0x500 + i, PMAPPROC_DUMP, XDR_FILTER(xdr_void), nullptr)));
    send_all(fd, joined(calls));
    ::shutdown(fd, SHUT_WR);
    // The daemon answers all eight at once; most of the answers wait in its queue.
    std::this_thread::sleep_for(milliseconds(300));
    // Each listing comes in fragments of the transport's 4000-byte area: joined here.
    received r = read_records(fd, SIZE_MAX, 5000, true);
    EXPECT_TRUE(r.closed);
    std::size_t bytes = 0;
    std::vector<uint32_t> xids;
    for (const std::vector<char> &fragment : r.records) {
        if (bytes == 0 || bytes % kListingBytes == 0)
            xids.push_back(fragment.size() >= 4 ? unit_at(fragment, 0) : 0);
        bytes += fragment.size();
    }
    EXPECT_EQ(bytes, 8 * kListingBytes) << "every listing, whole";
    EXPECT_EQ(xids,
              (std::vector<uint32_t>{0x500, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507}));
    ::close(fd);
    EXPECT_NE(daemon_output().find("closed: the caller is done"), std::string::npos);
}

// The deadline counts from the last progress: records completed every two seconds keep a
// connection for longer than three, and three seconds after its last answer a connection
// holding half a record is closed, not before and not a second later.
TEST_F(PortmapperConnections, DeadlineIsThreeSecondsFromTheLastAnsweredRecord) {
    int fd = tcp_connect(ipv4("127.0.0.1", 111));
    ASSERT_GE(fd, 0);
    for (uint32_t i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(milliseconds(2000));
        send_all(fd, getport_record(200 + i));
        ASSERT_EQ(read_records(fd, 1, 1000).records.size(), 1u) << "record " << i;
    }
    steady_clock::time_point answered = steady_clock::now();
    std::vector<char> half = getport_record(203);
    half.resize(20);
    send_all(fd, half);
    received r = read_records(fd, 0, 5000, true);
    long closed_after = since_ms(answered);
    EXPECT_TRUE(r.closed);
    EXPECT_GE(closed_after, 2950);
    EXPECT_LE(closed_after, 3400);
    ::close(fd);
}

// A caller that asks for listings and never reads them: once the queued answers pass
// 64 KiB beyond what the socket holds, the connection is closed at once, long before its
// deadline. With a thousand mappings each listing is some 20 KB.
TEST_F(PortmapperConnections, AnswersNotTakenBeyondTheirBoundCloseTheConnection) {
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(pmap_set(kProgram + 1 + i, 1, IPPROTO_UDP, static_cast<uint16_t>(2000 + i)));
        if (i % 100 == 0)
            daemon_output(); // its log, a line per call, must not fill its pipe
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = ipv4("127.0.0.1", 111);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    std::vector<std::vector<char>> calls;
    for (uint32_t i = 0; i < 400; ++i)
        calls.push_back(record_of(call_bytes(i, PMAPPROC_DUMP, XDR_FILTER(xdr_void), nullptr)));
    send_all(fd, joined(calls));
    steady_clock::time_point sent = steady_clock::now();
    // The close follows the answers the socket already holds: the log says when it came.
    std::string log;
    while (log.find("closed: answers not taken") == std::string::npos && since_ms(sent) < 5000) {
        log = daemon_output();
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_LT(since_ms(sent), 1500) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_TRUE(read_records(fd, 0, 5000, true).closed);
    ::close(fd);
}

// The record bound is 16 KiB of data (the library keeps no fragment headers): a call
// padded in fragments of 1000 bytes to exactly 16 KiB is answered, four bytes more close
// the connection unanswered; empty fragments, which cost nothing, do not count. Over tcp
// and tcp6 alike: both listeners have the daemon's limits.
TEST_F(PortmapperConnections, RecordOfExactlyTheBoundIsAnswered) {
    pmap query{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
    std::vector<char> call = call_bytes(300, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query);
    auto fragment = [](std::vector<char> &out, std::size_t length, bool last) {
        uint32_t header = static_cast<uint32_t>(length) | (last ? 0x80000000u : 0);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((header >> shift) & 0xFF));
    };
    auto record_of_data = [&](std::size_t data, std::size_t empty_fragments) {
        std::vector<char> bytes;
        fragment(bytes, call.size(), false);
        bytes.insert(bytes.end(), call.begin(), call.end());
        for (std::size_t i = 0; i < empty_fragments; ++i)
            fragment(bytes, 0, false);
        for (std::size_t left = data - call.size(); left > 0;) {
            std::size_t n = std::min<std::size_t>(left, 1000);
            left -= n;
            fragment(bytes, n, left == 0);
            bytes.resize(bytes.size() + n, 0);
        }
        return bytes;
    };
    struct attempt {
        std::size_t data, empty_fragments;
        bool answered;
    };
    auto tcp6_connect = [] {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(111);
        to.sin6_addr = in6addr_loopback;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    for (bool ipv6 : {false, true})
        for (attempt a :
             {attempt{16384, 0, true}, attempt{16388, 0, false}, attempt{16384, 5000, true}}) {
            SCOPED_TRACE(std::to_string(a.data) + (ipv6 ? " over tcp6" : " over tcp"));
            int fd = ipv6 ? tcp6_connect() : tcp_connect(ipv4("127.0.0.1", 111));
            ASSERT_GE(fd, 0);
            send_all(fd, record_of_data(a.data, a.empty_fragments));
            received r = read_records(fd, 1, 1500, !a.answered);
            if (!a.answered) {
                EXPECT_TRUE(r.records.empty());
                EXPECT_TRUE(r.closed);
            } else {
                ASSERT_EQ(r.records.size(), 1u);
                EXPECT_EQ(unit_at(r.records[0], 24), 111u);
            }
            ::close(fd);
        }
    EXPECT_NE(daemon_output().find(" tcp connection closed: record too long"), std::string::npos);
    EXPECT_NE(daemon_output().find(" tcp6 connection closed: record too long"), std::string::npos);
}

// A source that keeps 64 connections busy with calls and opens new ones all the time,
// each sending a call at once, for at most 10 s or until stopped.
class busy_flood {
  public:
    explicit busy_flood(const char *source) : thread_([this, source] { run(source); }) {}
    ~busy_flood() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run(const char *source) {
        std::vector<int> fds;
        std::vector<char> call = null_record(7);
        char sink[65536];
        steady_clock::time_point start = steady_clock::now();
        while (!stop_ && since_ms(start) < 10000) {
            int fd = connect_from(source);
            if (fd >= 0) {
                ::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                fds.push_back(fd);
            }
            for (int f : fds) {
                ::send(f, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                while (::recv(f, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        for (int f : fds)
            ::close(f);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class FloodedDaemon : public PortmapperConnections {
  protected:
    // Reads the daemon's log for a while: it logs every call, and its pipe must not fill.
    void drain_log(int ms) {
        steady_clock::time_point start = steady_clock::now();
        do {
            daemon().output();
            std::this_thread::sleep_for(milliseconds(5));
        } while (since_ms(start) < ms);
    }

    // A GETPORT on the connection, answered within a second.
    bool answered(int fd, uint32_t xid) {
        send_all(fd, getport_record(xid));
        received r;
        for (int wait = 0; wait < 100 && r.records.empty() && !r.closed; ++wait) {
            daemon().output();
            r = read_records(fd, 1, 10);
        }
        return r.records.size() == 1 && unit_at(r.records[0], 0) == xid;
    }
};

// Another source keeps 64 connections busy and opens new ones all the time. A caller that
// connects and sends only 0.2 s later is still answered: the flood's source gives up its
// own connections.
TEST_F(FloodedDaemon, FloodFromOneSourceDoesNotEvictAnotherCaller) {
    int answers = 0;
    {
        busy_flood flood("127.0.0.2");
        drain_log(300); // the flood fills the daemon first
        int fd = connect_from("127.0.0.1");
        ASSERT_GE(fd, 0);
        drain_log(200);
        for (uint32_t i = 0; i < 10; ++i)
            answers += answered(fd, 400 + i) ? 1 : 0;
        ::close(fd);
    }
    EXPECT_EQ(answers, 10);
    EXPECT_NE(daemon_output().find("closed: room made for a new connection"), std::string::npos)
        << "the flood did fill the daemon";
}

// The flood comes from the caller's own address: its 64 busy connections answered a
// moment ago, its new ones arriving all the time. Ten callers from that address, each
// sending its GETPORT 0.2 s after it connects, are all answered: a connection within its
// grace goes after every connection that has been answered.
TEST_F(FloodedDaemon, CallerInItsGraceOutlastsABusyFloodFromItsOwnAddress) {
    int answers = 0;
    {
        busy_flood flood("127.0.0.1");
        drain_log(300);
        for (uint32_t i = 0; i < 10; ++i) {
            int fd = connect_from("127.0.0.1");
            ASSERT_GE(fd, 0);
            drain_log(200);
            answers += answered(fd, 500 + i) ? 1 : 0;
            ::close(fd);
        }
    }
    EXPECT_EQ(answers, 10);
    EXPECT_NE(daemon_output().find("closed: room made for a new connection"), std::string::npos)
        << "the flood did fill the daemon";
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

uint16_t local_port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// 64 connections from one address are held: one answered, 62 that never sent past their
// grace of 1.5 s, and a new one. The 65th makes room: the oldest that never completed a
// record goes (the log names it); the answered one, the second oldest and the newest
// stay. All of it within the 3 s deadline of the silent ones.
TEST_F(FloodedDaemon, AtTheBoundTheOldestThatNeverCompletedARecordGoesFirst) {
    const std::string room = "tcp connection closed: room made for a new connection";
    int kept = connect_from("127.0.0.1");
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(answered(kept, 600));
    std::vector<int> silent;
    steady_clock::time_point first_silent = steady_clock::now();
    // One at a time, each once the daemon has taken the one before: its listen backlog is
    // short, and a connect it overflows is tried again only a second later.
    const std::string opened = "tcp connection opened";
    for (int i = 0; i < 62; ++i) {
        std::size_t before = count_of(daemon().output(), opened);
        silent.push_back(connect_from("127.0.0.1"));
        for (int wait = 0; wait < 100 && count_of(daemon().output(), opened) == before; ++wait)
            std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_LT(since_ms(first_silent), 1000);
    drain_log(1700 - static_cast<int>(since_ms(first_silent)));
    int newest = connect_from("127.0.0.1");
    drain_log(100);
    EXPECT_EQ(count_of(daemon().output(), room), 0u) << "64 connections are held";
    int beyond = connect_from("127.0.0.1");
    for (int wait = 0; wait < 50 && count_of(daemon().output(), room) == 0; ++wait)
        drain_log(10);
    std::string log = daemon().output();
    EXPECT_EQ(count_of(log, room), 1u) << "the 65th closed one";
    EXPECT_NE(log.find("127.0.0.1:" + std::to_string(local_port_of(silent[0])) + " " + room),
              std::string::npos)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_TRUE(wait_closed(silent[0], 500));
    EXPECT_TRUE(answered(kept, 601)) << "the answered one stays";
    EXPECT_LT(since_ms(first_silent), 2900) << "checked before the silent ones' deadline";
    for (int fd : {silent[1], newest, beyond}) {
        char byte;
        EXPECT_LT(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "still open";
    }
    for (int fd : silent)
        ::close(fd);
    for (int fd : {kept, newest, beyond})
        ::close(fd);
}

// ---- Forwarded results ----

// A program on a UDP port of loopback that answers every call with as many result bytes
// as the call's one argument unit asks for.
class sized_answers {
  public:
    sized_answers() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address = ipv4("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~sized_answers() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char call[9000];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n =
                ::recvfrom(fd_, call, sizeof call, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 44)
                continue;
            std::vector<char> bytes(call, call + n);
            uint32_t size = unit_at(bytes, 40);
            std::vector<char> reply(24 + size, 0x11);
            uint32_t head[6] = {htonl(unit_at(bytes, 0)), htonl(1), 0, 0, 0, 0};
            std::memcpy(reply.data(), head, sizeof head);
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     length);
        }
    }
    int fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Results of exactly 8192 bytes are passed on; four more are not, and nothing is answered.
TEST_F(PortmapperConnections, ForwardedResultsUpTo8192BytesArePassedOn) {
    sized_answers program;
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_UDP, program.port()));
    for (uint32_t size : {8192u, 8196u}) {
        uint32_t argument = htonl(size);
        std::vector<char> args(4);
        std::memcpy(args.data(), &argument, 4);
        std::vector<char> answer =
            exchange(callit_bytes(kProgram, 1, 1, args), ipv4("127.0.0.1", 111), 3000);
        if (size == 8192) {
            indirect_result result;
            ASSERT_TRUE(decode_success(answer, XDR_FILTER(xdr_indirect_result), &result));
            EXPECT_EQ(result.port, program.port());
            EXPECT_EQ(result.results, std::vector<char>(8192, 0x11));
        } else {
            EXPECT_TRUE(answer.empty()) << answer.size() << " bytes";
        }
    }
}

} // namespace
} // namespace corvus::tools_test
