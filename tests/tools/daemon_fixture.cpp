/*
 * Builds RPC messages as raw bytes, carries them over UDP or TCP, and runs the port mapper and the
 * key-value server as child processes. The byte-level path encodes a call through encode_with,
 * sends it with udp_socket or send_all, and hands the reply to decode_success. The other path,
 * udp_call, lets the library's client do the encoding, sending and decoding, and kv_put and
 * pmap_call_bool rest on it. DaemonFixture owns both processes: start_daemon or start_kv_server
 * has to run before the methods that read from or stop that process, and TearDown stops whichever
 * is still held.
 */
#include "tests/tools/daemon_fixture.h"

#include "tests/support/neighbour_host.h"

#include "kv.h" // the key-value example, written by corvus-idl

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::tools_test {

std::string program_path(const std::string &name) {
    return std::string(CORVUS_BIN_DIR) + "/" + name;
}

// Takes the port in host order. listing_over_tcp and kv_put pass 0, as they know the program and
// not its port.
sockaddr_in ipv4(const char *address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

namespace {

// Encodes with a memory stream into a vector of the bytes written.
template <typename Encode>
std::vector<char> encode_with(Encode encode) {
    // The stream takes its size as a 16-bit number, so this must stay below 65536. An encoding
    // that needs more than 8800 bytes fails.
    std::vector<char> buffer(8800);
    xdr_stream s;
    xdrmem_create(&s, buffer.data(), static_cast<uint16_t>(buffer.size()), XDR_DIR_ENCODE);
    // ADD_FAILURE marks the test failed but does not return, so the bytes written up to the
    // failure still go back to the caller.
    if (!encode(&s))
        ADD_FAILURE() << "encoding failed";
    buffer.resize(s.ops->get_position(&s));
    return buffer;
}

// The arguments of an indirect call, with the target's arguments already encoded.
struct callit_call {
    // The argument bytes are borrowed, so the vector must outlive the encoding.
    uint32_t prog, vers, proc;
    const std::vector<char> *args;
};

// For encoding only, which is why casting away const is acceptable. The arguments go out as
// counted bytes padded to a multiple of four: 5 argument bytes give 12 for the three numbers, 4
// for the length, 5 of data and 3 of padding, 24 in all.
rpc_bool xdr_callit_call(xdr_stream *s, callit_call *call) {
    char *data = const_cast<char *>(call->args->data());
    uint16_t length = static_cast<uint16_t>(call->args->size());
    return xdr_u_long(s, &call->prog) && xdr_u_long(s, &call->vers) && xdr_u_long(s, &call->proc) &&
           xdr_bytes(s, &data, &length, 8800);
}

} // namespace

std::vector<char> call_bytes_to(uint32_t xid, uint32_t program, uint32_t version,
                                uint32_t procedure, xdr_filter filter, void *args) {
    return encode_with([&](xdr_stream *s) {
        rpc_msg msg{};
        msg.xid = xid;
        msg.mtype = CALL;
        msg.cbody.rpcvers = RPC_MSG_VERSION;
        msg.cbody.prog = program;
        msg.cbody.vers = version;
        msg.cbody.proc = procedure;
        // With two empty credentials the call header is ten 4-byte words, so the arguments start
        // at byte 40.
        msg.cbody.cred = opaque_auth{AUTH_NULL, nullptr, 0};
        msg.cbody.verf = opaque_auth{AUTH_NULL, nullptr, 0};
        return xdr_callmsg(s, &msg) && filter(s, args, XDR_NO_LIMIT);
    });
}

std::vector<char> call_bytes(uint32_t xid, uint32_t procedure, xdr_filter filter, void *args) {
    return call_bytes_to(xid, PMAP_PROG, PMAP_VERS, procedure, filter, args);
}

std::vector<char> callit_bytes(uint32_t program, uint32_t version, uint32_t procedure,
                               const std::vector<char> &args) {
    callit_call call{program, version, procedure, &args};
    // The transaction id follows from the procedure: procedure 1 gives 0x5001. Two indirect calls
    // of the same procedure therefore share an id.
    return call_bytes(0x5000 + procedure, PMAPPROC_CALLIT, XDR_FILTER(xdr_callit_call), &call);
}

std::vector<char> encoded(xdr_filter filter, const char *text) {
    // String filters expect the address of a char pointer, hence the local p and &p below.
    char *p = const_cast<char *>(text);
    return encode_with([&](xdr_stream *s) { return filter(s, &p, XDR_NO_LIMIT); });
}

std::vector<char> record_of(const std::vector<char> &message) {
    // The top bit marks the last fragment and the other 31 hold the length. A 40-byte message
    // gives 0x80000028, sent as 80 00 00 28.
    uint32_t header = 0x80000000u | static_cast<uint32_t>(message.size());
    std::vector<char> record(4 + message.size());
    for (int i = 0; i < 4; ++i)
        record[static_cast<std::size_t>(i)] = static_cast<char>(header >> (24 - 8 * i));
    std::copy(message.begin(), message.end(), record.begin() + 4);
    return record;
}

bool decode_success(std::vector<char> &reply, xdr_filter filter, void *results) {
    rpc_msg msg{};
    // A null body makes the decoder allocate the verifier, which is released below. The result
    // filter must be set before decoding, because xdr_replymsg runs it as part of an accepted,
    // successful reply.
    msg.rbody.areply.verf = opaque_auth{AUTH_NULL, nullptr, 0};
    msg.rbody.areply.result_object = results;
    msg.rbody.areply.result_filter = filter;
    xdr_stream s;
    xdrmem_create(&s, reply.data(), static_cast<uint16_t>(reply.size()), XDR_DIR_DECODE);
    bool ok = xdr_replymsg(&s, &msg) && msg.rbody.stat == MSG_ACCEPTED &&
              msg.rbody.areply.stat == SUCCESS;
    // The verifier is released even when the call was accepted but did not succeed. Whatever the
    // filter allocated inside results is left to the caller.
    if (msg.rbody.stat == MSG_ACCEPTED && msg.rbody.areply.verf.body) {
        s.direction = XDR_DIR_FREE;
        xdr_opaque_auth(&s, &msg.rbody.areply.verf);
    }
    return ok;
}

rpc_bool xdr_indirect_result(xdr_stream *s, indirect_result *result) {
    // A null pointer asks xdr_bytes to allocate the buffer. Its contents are copied into the
    // vector and the buffer is then freed.
    char *data = nullptr;
    uint16_t length = 0;
    if (!xdr_u_long(s, &result->port) || !xdr_bytes(s, &data, &length, 8800))
        return 0;
    result->results.assign(data, data + length);
    s->direction = XDR_DIR_FREE;
    xdr_bytes(s, &data, &length, 8800);
    // The caller goes on using this stream for decoding, so the direction has to be put back.
    s->direction = XDR_DIR_DECODE;
    return 1;
}

udp_socket::udp_socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}

udp_socket::~udp_socket() {
    if (fd_ >= 0)
        ::close(fd_);
}

void udp_socket::send(const std::vector<char> &datagram, const sockaddr_in &to) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to),
             sizeof to);
}

std::vector<char> udp_socket::receive(int timeout_ms) {
    return receive_on(fd_, timeout_ms);
}

std::vector<char> udp_socket::receive_on(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return {};
    // Larger than the biggest UDP payload, so a datagram is not cut short.
    std::vector<char> buffer(65536);
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    // An empty datagram or a failed recv looks the same to the caller as a timeout.
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

std::vector<char> exchange(const std::vector<char> &request, const sockaddr_in &to,
                           int timeout_ms) {
    // A new socket for each exchange keeps a late answer to an earlier request out of this one.
    udp_socket s;
    s.send(request, to);
    return s.receive(timeout_ms);
}

std::vector<pmap> listing_over_tcp(const char *host) {
    sockaddr_in address = ipv4(host, 0);
    pmaplist *list = pmap_getmaps(&address);
    std::vector<pmap> maps;
    // The entries are copied out before the list is freed. A null list gives an empty vector.
    for (const pmaplist *p = list; p; p = p->next)
        maps.push_back(p->map);
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
    return maps;
}

rpc_status udp_call(const sockaddr_in &to, uint32_t program, uint32_t version, uint32_t procedure,
                    xdr_filter encode, void *args, xdr_filter decode, void *results) {
    // A local copy, because the client creation takes a pointer to a non-const address.
    sockaddr_in address = to;
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&address, program, version, {1, 0}, &socket);
    if (!client)
        return rpc_cerr.status;
    rpc_status status = client->ops->call(client, procedure, encode, args, decode, results, {3, 0});
    client->ops->destroy(client);
    ::close(socket);
    return status;
}

rpc_bool pmap_call_bool(const sockaddr_in &port_mapper, uint32_t procedure, pmap *mapping) {
    rpc_bool result = 0;
    rpc_status status = udp_call(port_mapper, PMAP_PROG, PMAP_VERS, procedure, XDR_FILTER(xdr_pmap),
                                 mapping, XDR_FILTER(xdr_bool), &result);
    // A refusal and a failed call both give 0, so callers cannot tell them apart.
    return status == RPC_SUCCESS ? result : 0;
}

int tcp_connect(const sockaddr_in &to) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::vector<char> &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole test program.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

namespace {

// The next bytes that arrive before the deadline: their count, 0 when the peer closed,
// -1 when nothing came in time or the connection failed.
ssize_t next_chunk(int fd, std::chrono::steady_clock::time_point deadline, char (&chunk)[4096]) {
    // Whole milliseconds, rounded down: with 0.6 ms left this is 0 and the wait is over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return -1;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A failed recv, for instance after a reset, is handed on as 0, so wait_closed counts it as
    // closed.
    return n < 0 ? 0 : n;
}

// Needs at least four bytes. The unsigned cast stops a byte such as 0x80 from being sign-extended
// over the rest of the header.
uint32_t fragment_length(const std::vector<char> &bytes) {
    uint32_t header = 0;
    for (int i = 0; i < 4; ++i)
        header = (header << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return header & 0x7FFFFFFFu;
}

} // namespace

std::vector<char> receive_some(int fd, int timeout_ms) {
    std::vector<char> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[4096];
    // The size test comes first so that the header is read only once it is complete. A 28-byte
    // fragment ends the loop at 32 bytes; on a timeout or close the partial bytes are returned.
    while (got.size() < 4 || got.size() < 4 + fragment_length(got)) {
        ssize_t n = next_chunk(fd, deadline, chunk);
        if (n <= 0)
            break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

bool wait_closed(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[4096];
    for (;;) {
        // Data that arrives before the close is discarded, and the one deadline keeps a talkative
        // peer from prolonging the wait.
        ssize_t n = next_chunk(fd, deadline, chunk);
        if (n <= 0)
            return n == 0;
    }
}

void DaemonFixture::SetUp() {
    if (!test::own_network_namespace())
        GTEST_SKIP() << "the daemon runs only inside a private network namespace";
}

void DaemonFixture::TearDown() {
    // The server stops first, while the port mapper is still there to take its withdrawals. Either
    // pointer may be null, also after a skipped SetUp.
    if (kv_server_) {
        EXPECT_EQ(kv_server_->stop(), 0) << kv_server_->output();
    }
    if (daemon_) {
        EXPECT_EQ(daemon_->stop(), 0) << daemon_->output();
        EXPECT_NE(daemon_->output().find("corvus-portmapper: stopped\n"), std::string::npos)
            << daemon_->output();
    }
}

void DaemonFixture::start_daemon(const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {program_path("corvus-portmapper"), "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<test::child_process>(argv);
    // The process is already stored, so TearDown stops it even if this fails. The assertion leaves
    // only this function, not the calling test.
    ASSERT_TRUE(daemon_->wait_for_line("serving program 100000", 5000)) << daemon_->output();
}

std::string DaemonFixture::daemon_output() {
    // Its log lines follow the answers; give the last one a moment.
    daemon_->wait_for_line("\x01", 100);
    return daemon_->output();
}

uint16_t DaemonFixture::start_kv_server(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {program_path("kv_server")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    kv_server_ = std::make_unique<test::child_process>(argv);
    // It serves once it has said so for IPv4 and then for IPv6.
    if (!kv_server_->wait_for_line("kv_server: serving program", 5000) ||
        !kv_server_->wait_for_line("kv_server: IPv6: ", 5000)) {
        ADD_FAILURE() << kv_server_->output();
        return 0;
    }
    const std::string &out = kv_server_->output();
    // The marker is nine characters long, so at + 9 is the first digit, and stoi stops at the
    // first character after the number.
    std::size_t at = out.find("UDP port ");
    kv_udp_port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 9)));
    return kv_udp_port_;
}

void DaemonFixture::kill_kv_server() {
    kv_server_->signal(SIGKILL);
    // A death by signal is reported as 128 plus its number, here 137.
    EXPECT_EQ(kv_server_->wait(5000), 128 + SIGKILL);
    kv_server_.reset();
}

int DaemonFixture::stop_kv_server() {
    int status = kv_server_->stop();
    // Without the reset TearDown would stop the same process again.
    kv_server_.reset();
    return status;
}

std::string DaemonFixture::kv_output() {
    kv_server_->wait_for_line("\x01", 100);
    return kv_server_->output();
}

bool DaemonFixture::kv_put(const std::string &key, const std::string &value) {
    // The casts are for encoding only. Key and value travel as C strings, so an embedded zero byte
    // would end them.
    kv_entry entry{
        const_cast<char *>(key.c_str()), const_cast<char *>(value.c_str()), {0, nullptr}, nullptr};
    rpc_bool stored = 0;
    return udp_call(ipv4("127.0.0.1", 0), KV_PROGRAM, KV_VERSION, KV_PUT, XDR_FILTER(xdr_kv_entry),
                    &entry, XDR_FILTER(xdr_bool), &stored) == RPC_SUCCESS &&
           stored;
}

} // namespace corvus::tools_test
