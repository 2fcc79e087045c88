// What the round-trip and throughput benchmarks share: the benchmark program and its
// procedures, servers in processes of their own (the library's and the bare ones), the
// bare clients, a heap that counts its requests, and the round-trip samples.
//
// Procedures of the benchmark program: 0 the null call; 1 takes 1 KiB of opaque
// arguments and answers them as its results; 2 answers the dispatcher process's count
// of heap requests so far, so that a client can count what the dispatcher allocates.
//
// Every server process dies with its parent and after kServerLifetimeSeconds at most;
// every client loop is bounded in calls and in time.
#ifndef CORVUS_BENCH_NET_SUPPORT_H
#define CORVUS_BENCH_NET_SUPPORT_H

#include <corvus/corvus.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvus::bench {

inline constexpr uint32_t kProgram = 0x20000099;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kNullProcedure = 0;
inline constexpr uint32_t kEchoProcedure = 1;
inline constexpr uint32_t kHeapCountProcedure = 2;
inline constexpr uint16_t kPayloadSize = 1024;
inline constexpr unsigned kServerLifetimeSeconds = 600;

// Sizes on the wire: a call header with null credential and verifier, an accepted
// reply header with a null verifier.
inline constexpr uint16_t kCallHeaderSize = 40;
inline constexpr uint16_t kReplyHeaderSize = 24;

// tls: TCP with TLS (RFC 9289). Its server offers TLS optionally, so that a clear TCP
// client is answered by the same process; its client starts TLS before the first call,
// trusting the benchmark's own CA.
enum class Transport { udp, tcp, tls };

// 1 KiB of opaque data, the arguments and results of the echo procedure.
rpc_bool xdr_payload(xdr_stream *stream, char *payload);

// The benchmark program's dispatch routine, as a user writes one.
void dispatch_benchmark_call(svc_request *request, svc_transport *transport);

// ---- Whole transfers on a stream socket ----

// Sends or receives all count bytes; false when the peer is gone. calls counts the
// system calls it took.
bool send_all(int fd, const char *data, size_t count, long *calls = nullptr);
bool receive_all(int fd, char *data, size_t count, long *calls = nullptr);

// ---- Heap requests, counted by the platform layer ----

// Installs a platform table that is the POSIX one but counts heap requests.
void count_heap_requests();
long heap_requests();

// ---- Servers in child processes ----

struct ServerProcess {
    pid_t pid = -1;
    uint16_t port = 0; // host order
};

// A server of the benchmark program on the library's UDP or TCP transport, TLS offered
// on the TCP one for Transport::tls.
ServerProcess start_library_server(Transport transport);
// A single-threaded server that answers every call of the benchmark program with an
// accepted reply carrying the call's xid and its arguments as results, through poll,
// recvfrom/sendto (UDP) or recv/send with 4-byte record headers (TCP).
ServerProcess start_bare_server(Transport transport);
void stop(ServerProcess *server);

sockaddr_in loopback_address(uint16_t port);

// ---- Clients ----

// A library client for the server; over Transport::tls, TLS started (null when it
// could not be).
rpc_client *library_client(Transport transport, uint16_t port, int16_t *socket);

// One call of the benchmark program, with a 1 KiB payload when payload is not null.
rpc_status library_call(rpc_client *client, char *payload);

// The dispatcher's count of heap requests, through procedure 2 (-1 if the call fails).
long dispatcher_heap_requests(rpc_client *client);

// A client without the library: the same bytes as the library's client sends, the
// same wait (poll), the same reply sizes.
class BareClient {
  public:
    BareClient(Transport transport, uint16_t port, bool with_payload);
    ~BareClient();
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;
    bool ok() const { return fd_ >= 0; }
    // One round trip; false when it failed.
    bool call();

  private:
    bool call_udp();
    bool call_tcp();
    Transport transport_;
    int fd_ = -1;
    sockaddr_in server_{};
    uint32_t xid_ = 1;
    std::vector<char> request_;
    std::vector<char> reply_;
    uint16_t reply_size_;
};

// ---- Round-trip samples ----

// The time of each call of a benchmark run, summed up as counters (calls/s, median_us,
// p99_us, each name after prefix) and written as quantiles to file_name.dat for the
// plot when a samples folder is given.
class Samples {
  public:
    explicit Samples(benchmark::State &state);
    void start() { started_ = now(); }
    void stop() { times_.push_back(now() - started_); }
    void report(benchmark::State &state, const std::string &file_name, const std::string &prefix);
    static int64_t now();

  private:
    std::vector<int64_t> times_;
    int64_t started_ = 0;
};

// Makes the current process die with its parent and after seconds at most.
void bound_child_lifetime(unsigned seconds);

// ---- Processors ----
//
// Ping-pong times on a virtual machine depend mostly on where the two ends run: on one
// processor a reply hands over at once, across two a sleeping processor must be woken.
// So clients and servers are pinned apart, each to a processor of its own, the same two
// for the library and the baseline: by default the last two the program may use, or
// the two numbers of CORVUS_BENCH_CPUS ("client,server"). With one processor nothing is
// pinned.

// Pins the calling process to the client's processor, until the object goes.
class ClientPinned {
  public:
    ClientPinned();
    ~ClientPinned();
    ClientPinned(const ClientPinned &) = delete;
    ClientPinned &operator=(const ClientPinned &) = delete;
};

// "client on cpu 13, server on cpu 14", or "not pinned".
std::string pinning();

// For a server process: its own processor.
void pin_server();
// For the load-generating client processes: every processor but the server's.
void pin_off_server();

} // namespace corvus::bench

#endif
