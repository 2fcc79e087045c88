#include "tests/support/fault_injectors.h"

#include "tests/support/loopback_peer.h"
#include "tests/support/processes.h"
#include "tests/support/rpc_records.h"

#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::test {
namespace {

bool keep_injecting(int done, int minimum, const FaultTally *tally) {
    return done < kLargestFaultCount && (done < minimum || !tally->load_over);
}

// Well-behaved clients, killed after a few milliseconds: most die with a
// call on the wire or half read.
int killed_clients(const FaultTarget &target, int rounds, FaultTally *tally) {
    std::mt19937 random(7);
    for (int round = 0; keep_injecting(round, rounds, tally); ++round) {
        pid_t victim = spawn([&target, round] { return target.victim(round); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 40));
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
        ++tally->killed_clients;
    }
    return 0;
}

void reset_on_close(int fd) {
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Connections that end inside a record: after one to three bytes of its header, after
// half its body, or with a reset instead of a close.
int dropped_connections(const FaultTarget &target, int count, FaultTally *tally) {
    Bytes call = record(target.good_call(0x77000000u));
    for (int i = 0; keep_injecting(i, count, tally); ++i) {
        int fd = connected_socket(target.tcp_port);
        if (fd < 0)
            continue;
        size_t cut;
        switch (i % 3) {
        case 0:
            cut = 1 + i / 3 % 3;
            ++tally->dropped_in_header;
            break;
        case 1:
            cut = call.size() / 2;
            ++tally->dropped_in_body;
            break;
        default:
            cut = 4 + i % (call.size() - 4);
            reset_on_close(fd);
            ++tally->reset_connections;
        }
        send_all(fd, Bytes(call.begin(), call.begin() + static_cast<long>(cut)));
        ::close(fd);
    }
    return 0;
}

// The start of a call to one of the harmless procedures, under a random xid.
Bytes garbage_call_start(const FaultTarget &target, std::mt19937 &random) {
    uint32_t procedure = target.harmless_procedures[random() % target.harmless_procedures.size()];
    return call_message(random(), target.program, target.version, procedure);
}

// Random bytes framed as records, half of them behind the start of a call so that
// decoding gets past the header; then a good call on the same connection, whose reply
// is looked for after any replies the garbage drew. A server may instead close a
// connection that sends garbage: that is counted apart.
int garbage_records(const FaultTarget &target, int connections, int records, FaultTally *tally) {
    std::mt19937 random(11);
    for (int c = 0; keep_injecting(c, connections, tally); ++c) {
        int fd = connected_socket(target.tcp_port);
        if (fd < 0)
            continue;
        ++tally->garbage_connections;
        Bytes stream;
        for (int r = 0; r < records; ++r) {
            Bytes body(random() % 600);
            for (auto &b : body)
                b = static_cast<uint8_t>(random());
            if (r % 2 == 1)
                body = cat({garbage_call_start(target, random), body});
            stream = cat({stream, record(body)});
            ++tally->garbage_records;
        }
        uint32_t xid = 0x66000000u + static_cast<uint32_t>(c);
        stream = cat({stream, record(target.good_call(xid))});
        send_all(fd, stream);
        Bytes reply;
        long long deadline = steady_ms() + 10000;
        bool answered = false;
        while (!answered && steady_ms() < deadline && receive_record(fd, &reply, 10000))
            answered = reply.size() >= 4 && unit_at(reply, 0) == xid;
        if (answered)
            ++tally->answered_after_garbage;
        else if (closed_by_peer(fd))
            ++tally->closed_after_garbage;
        ::close(fd);
    }
    return 0;
}

// Datagrams no server should answer with anything but an error or silence: short ones,
// random ones, calls cut short, of another RPC version, replies, credentials longer than
// the datagram, and echo calls whose byte count is far beyond the data.
Bytes malformed_datagram(const FaultTarget &target, int i, std::mt19937 &random) {
    Bytes call = target.good_call(static_cast<uint32_t>(i));
    switch (i % 7) {
    case 0:
        return Bytes(random() % 16, 0xEE);
    case 1: {
        Bytes bytes(random() % 200);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(random());
        return bytes;
    }
    case 2:
        return Bytes(call.begin(), call.begin() + static_cast<long>(random() % call.size()));
    case 3:
        return cat({unit(static_cast<uint32_t>(i)), unit(0), unit(3),
                    Bytes(call.begin() + 12, call.end())});
    case 4:
        return cat({unit(static_cast<uint32_t>(i)), unit(1), unit(0), Bytes(24, 0)});
    case 5:
        return cat({Bytes(call.begin(), call.begin() + 24), unit(1), unit(0xFFFFFFF0u)});
    default:
        return cat({garbage_call_start(target, random), unit(60000), Bytes(16, 0x41)});
    }
}

int datagram_flood(const FaultTarget &target, int count, FaultTally *tally) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(target.udp_port);
    std::mt19937 random(13);
    for (int i = 0; keep_injecting(i, count, tally); ++i) {
        Bytes datagram = malformed_datagram(target, i, random);
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to) >= 0)
            ++tally->datagrams;
        if (i % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return 0;
}

// Connections that never send a byte, open until the load is over.
int silent_connections(const FaultTarget &target, int count, FaultTally *tally) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connected_socket(target.tcp_port);
        if (fd >= 0) {
            fds.push_back(fd);
            ++tally->silent_connections;
        }
    }
    long long deadline = steady_ms() + 120000;
    while (!tally->load_over && steady_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int fd : fds)
        ::close(fd);
    return 0;
}

} // namespace

std::vector<pid_t> start_fault_injectors(const FaultTarget &target, FaultTally *tally) {
    return {
        spawn([&] { return killed_clients(target, 20, tally); }),
        spawn([&] { return dropped_connections(target, 60, tally); }),
        spawn([&] { return garbage_records(target, 10, 20, tally); }),
        spawn([&] { return datagram_flood(target, 5000, tally); }),
        spawn([&] { return silent_connections(target, 20, tally); }),
    };
}

std::string fault_summary(const FaultTally &tally) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%ld clients killed, %ld connections dropped in a header, %ld in a body, %ld "
                  "reset, %ld garbage records on %ld connections (%ld good calls answered after "
                  "them, %ld connections closed by the server), %ld malformed datagrams, %ld "
                  "silent connections",
                  tally.killed_clients.load(), tally.dropped_in_header.load(),
                  tally.dropped_in_body.load(), tally.reset_connections.load(),
                  tally.garbage_records.load(), tally.garbage_connections.load(),
                  tally.answered_after_garbage.load(), tally.closed_after_garbage.load(),
                  tally.datagrams.load(), tally.silent_connections.load());
    return line;
}

} // namespace corvus::test
