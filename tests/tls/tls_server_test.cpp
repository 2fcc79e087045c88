// The server side of RFC 9289 over real sockets, inside the private network namespace:
// the library's own server in svc_run (a child process, tls_server_process below)
// against the library's own client (corvus_tls_client_start), and against raw peers
// that write the probe and the records themselves, for the byte-exact answers.
#include "lib/clnt/clnt_internal.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/rpc_records.h"
#include "tests/support/test_certificates.h"

#include <corvus/rpcb.h>
#include <corvus/svc_control.h>
#include <corvus/tls.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// GCC defines the macro above under -fsanitize=address. In other builds serve() skips the explicit
// leak check and exit status 0 means no more than an orderly stop.
#define CORVUS_LEAK_CHECK 1
#endif

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000778;
constexpr uint32_t kVersion = 1;
constexpr timeval kTimeout = {5, 0};
// The text the relay test searches for in the captured bytes. It has to be distinctive enough not
// to turn up in a capture by chance.
constexpr const char *kSecret = "corvus-secret-argument-5e1d08";

// The procedures of the test program.
enum : uint32_t {
    // Must stay 0: probe_record uses procedure 0 by default, and the probe is a call of the NULL
    // procedure.
    kNull = 0,
    kAddOne = 1,   // a long; the long plus one
    kEcho = 2,     // a string; the same string
    kIdentity = 3, // nothing; what corvus_tls_peer_of says, as one line
    kStop = 9,     // nothing; svc_run returns
};

// A plain byte search, so a needle is found only where its bytes lie next to each other in the
// capture.
bool contains(const Bytes &haystack, const std::string &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// ---- The server process ------------------------------------------------------------------

std::string identity_line(const svc_request *request) {
    corvus_tls_peer peer;
    // The peer is read below whether or not the call returns true. The tests rely on that: on a
    // server without TLS they expect the line "other clear unverified subject= names=".
    rpc_bool known = corvus_tls_peer_of(request, &peer);
    return std::string(known ? "tls-connection" : "other") +
           (peer.state == CORVUS_TLS_ON ? " on" : " clear") +
           (peer.verified ? " verified" : " unverified") + " subject=" + peer.subject +
           " names=" + peer.names;
}

// Dispatches for both transports, TCP and UDP, and for clear and TLS connections alike; which of
// them a call came over shows only in the kIdentity answer.
void test_service(svc_request *request, svc_transport *transport) {
    switch (request->procedure) {
    case kNull:
    case kStop:
        svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        // The reply goes out before the stop is asked for, so that the caller gets its answer
        // while svc_run is still serving.
        if (request->procedure == kStop)
            svc_stop();
        return;
    case kAddOne: {
        int32_t value = 0;
        // An argument that cannot be decoded is answered with a decoding error rather than left
        // unanswered, so a client does not have to wait for its timeout.
        if (!transport->ops->get_args(transport, XDR_FILTER(xdr_long), &value)) {
            svcerr_decode(transport);
            return;
        }
        ++value;
        svc_sendreply(transport, XDR_FILTER(xdr_long), &value);
        return;
    }
    case kEcho: {
        // Null asks xdr_wrapstring to allocate the string while decoding. free_args below releases
        // that memory, and it also runs after a failed decode, which may have left something
        // allocated.
        char *text = nullptr;
        if (transport->ops->get_args(transport, XDR_FILTER(xdr_wrapstring), &text))
            svc_sendreply(transport, XDR_FILTER(xdr_wrapstring), &text);
        else
            svcerr_decode(transport);
        transport->ops->free_args(transport, XDR_FILTER(xdr_wrapstring), &text);
        return;
    }
    case kIdentity: {
        std::string line = identity_line(request);
        // The filter wants the address of a char pointer. The pointer leads into line's own
        // buffer, so line has to live until svc_sendreply has encoded it, and nothing is freed
        // here.
        char *text = line.data();
        svc_sendreply(transport, XDR_FILTER(xdr_wrapstring), &text);
        return;
    }
    default:
        svcerr_noproc(transport);
    }
}

// What one test wants of its server. The defaults give an optional TLS server that asks for no
// client certificate. The pointers are borrowed and are used in the child after the fork, so they
// must be valid when start() is called.
struct ServerPlan {
    bool tls = true;
    corvus_tls_server_policy policy = CORVUS_TLS_SERVER_OPTIONAL;
    const char *certificate = nullptr; // default: the server certificate of the trusted CA
    const char *key = nullptr;
    // When set, the server is given the test CA as client_ca_file. The tests then expect it to
    // name that CA in its request and to refuse a client that shows no certificate or one of
    // another CA.
    bool client_ca = false;
    const char *alpn = nullptr;
    uint32_t record_time_ms = 0;  // 0: the default
    uint16_t connections_max = 0; // 0: the default
    // Chooses the tcp6 transport on the IPv6 loopback in place of the plain TCP one; the UDP
    // transport is the same in both cases.
    bool tcp6 = false;
};

// The child's report to its parent. It crosses the pipe as raw bytes, which works because both
// ends are the same program image; its fields must stay plain values without pointers.
struct Ports {
    uint16_t tcp = 0;
    uint16_t udp = 0;
    int32_t enabled = -1; // corvus_tls_server_enable's status, or -1 without TLS
};

// The child's body: transports, TLS, svc_run; then, with the sanitizers, the leak check.
// It leaves by _exit, so that the parent's exit handlers (the certificates' folder) stay
// the parent's.
[[noreturn]] void serve(const ServerPlan &plan, int report) {
    const TestCertificates &certificates = test_certificates();
    svc_stop_init();
    svc_limits limits;
    // The current limits are read first and only the nonzero fields of the plan replace them, so
    // the others keep their defaults. This happens before the transports are created.
    svc_get_limits(&limits);
    if (plan.record_time_ms)
        limits.record_time_ms = plan.record_time_ms;
    if (plan.connections_max)
        limits.connections_max = plan.connections_max;
    svc_set_limits(&limits);
    svc_transport *tcp = nullptr;
    if (plan.tcp6) {
        // The port stays 0, which lets the kernel choose a free one. The chosen number is read
        // back from tcp->port below and reported to the parent.
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_loopback;
        tcp = svc_netid_create("tcp6", reinterpret_cast<sockaddr *>(&any), sizeof any, 0, 0);
    } else {
        tcp = svctcp_create(ANY_SOCKET, 0, 0);
    }
    // Created for each plan, with or without TLS: the parent's stop() calls over it, and some
    // tests send it the probe.
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    Ports ports;
    // If a transport is missing or a registration fails, ports keeps its zeros. That is still
    // reported below, so the parent learns of the failure at once instead of waiting for its time
    // limit.
    if (tcp && udp && svc_register(tcp, kProgram, kVersion, test_service, 0) &&
        svc_register(udp, kProgram, kVersion, test_service, 0)) {
        ports.tcp = tcp->port;
        ports.udp = udp->port;
        if (plan.tls) {
            corvus_tls_server_settings settings;
            corvus_tls_server_settings_init(&settings);
            settings.policy = plan.policy;
            settings.certificate_file =
                plan.certificate ? plan.certificate : certificates.server.certificate.c_str();
            settings.key_file = plan.key ? plan.key : certificates.server.key.c_str();
            settings.client_ca_file = plan.client_ca ? certificates.ca.c_str() : nullptr;
            settings.alpn = plan.alpn;
            // TLS is enabled on the TCP transport alone. The status goes back in the report, where
            // start_server compares it with RPC_SUCCESS.
            ports.enabled = corvus_tls_server_enable(tcp, &settings, nullptr);
        }
    }
    // The report is written after TLS is enabled and before svc_run, so once the parent has read
    // it the ports and the TLS setup are final. A zero TCP port ends the child here with status 2.
    if (::write(report, &ports, sizeof ports) != sizeof ports || ports.tcp == 0)
        _exit(2);
    ::close(report);
    // Returns once test_service has handled kStop and called svc_stop.
    svc_run();
    // The transports go before the leak check, so that what they own is released by the time it
    // looks.
    tcp->ops->destroy(tcp);
    udp->ops->destroy(udp);
#ifdef CORVUS_LEAK_CHECK
    // Called by hand because the sanitizer's usual check runs from an exit handler, and _exit
    // below skips those.
    __lsan_do_leak_check(); // leaves with the sanitizer's exit code on a leak
#endif
    _exit(0);
}

// Owns at most one server child. start() forks it and fills ports; stop() ends it through an RPC
// and gives its exit status; the destructor kills a child that is still there, so a test that
// fails early leaves no server behind.
class TlsServerProcess {
  public:
    ~TlsServerProcess() { kill(); }

    // Forks the server and waits up to five seconds for its report. False means that the pipe or
    // the fork failed, or that the server could not be set up; a child that was forked stays in
    // pid_ for kill() to collect.
    bool start(const ServerPlan &plan) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            return false;
        pid_ = ::fork();
        // The child arranges to die with its parent, closes the read end and enters serve, which
        // does not return. The lines after this block therefore run only in the parent.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pipe_ends[0]);
            serve(plan, pipe_ends[1]);
        }
        ::close(pipe_ends[1]);
        // The parent has closed its write end by now, so a child that dies before reporting shows
        // up as end of file. The read then gives 0 bytes, not the size of Ports, and start() fails
        // without using up the five seconds.
        bool reported = pid_ > 0 && readable_within(pipe_ends[0], 5000) &&
                        ::read(pipe_ends[0], &ports, sizeof ports) == sizeof ports;
        ::close(pipe_ends[0]);
        return reported && ports.tcp != 0;
    }

    // Asks the server to stop over UDP, and waits for it: its exit status (0: stopped
    // cleanly, with nothing leaked under the sanitizers), or -1.
    int stop() {
        // UDP suits the stop call because TLS is enabled on the TCP transport only: no session is
        // needed, whatever the test did over TCP.
        sockaddr_in address = loopback(ports.udp);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clntudp_create(&address, kProgram, kVersion, {1, 0}, &socket);
        if (client) {
            // The status of the call is ignored. Whether the server really stopped is decided by
            // the wait below.
            client->ops->call(client, kStop, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                              nullptr, kTimeout);
            client->ops->destroy(client);
            ::close(socket);
        }
        // 1000 rounds with a pause of 10 ms give the server about ten seconds, leaving time for
        // the leak check. WNOHANG keeps a server that hangs from blocking the test.
        for (int waited = 0; waited < 1000; ++waited) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped, so its number may be given to another process. Forgetting
                // it keeps the destructor from signalling that one.
                pid_ = -1;
                // An ordinary exit gives its code, such as 2 for a failed setup or the sanitizer's
                // own after a leak. Death by a signal gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        // The child is still running and pid_ still holds it, so the destructor will kill it.
        return -1;
    }

    void kill() {
        // The guard matters: kill(-1, SIGKILL) would signal every process the test may signal, and
        // -1 is what pid_ holds before start(), after a failed fork and after the child was
        // reaped.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Valid after start() has returned true.
    Ports ports;

  private:
    pid_t pid_ = -1;
};

// ---- Raw peers ---------------------------------------------------------------------------

Bytes probe_record(uint32_t xid, uint32_t procedure = 0, const Bytes &credential_body = {}) {
    // With the default arguments this is the RFC 9289 probe: a NULL call whose credential has the
    // AUTH_TLS flavor and an empty body. Another procedure or a credential body makes the
    // malformed variants. record() puts the four-byte record mark in front, which the UDP tests
    // take off again.
    return record(
        cat({unit(xid), unit(CALL), unit(2), unit(kProgram), unit(kVersion), unit(procedure),
             opaque_auth_bytes(AUTH_TLS, credential_body), opaque_auth_bytes(AUTH_NULL)}));
}

// The answer of a server that offers TLS (RFC 9289): accepted, the AUTH_NONE verifier
// STARTTLS, SUCCESS.
Bytes starttls_reply(const std::string &xid) {
    // The words after the xid are REPLY, accepted, flavor AUTH_NONE, a verifier length of 8, the
    // eight ASCII letters of STARTTLS, and SUCCESS. Eight bytes fill two XDR units, so there is no
    // padding. The record mark is left out, as the replies being compared do not contain it.
    return hex(xid + " 00000001 00000000 00000000 00000008 53544152 54544c53 00000000");
}

// MSG_DENIED, AUTH_ERROR, and the reason.
Bytes auth_error_reply(const std::string &xid, const std::string &why) {
    // The reason is appended as it is, so callers write it with a leading space, as in "
    // 00000005". The values used here are those of the RPC standard: 1 bad credential, 2 rejected
    // credential, 5 too weak.
    return hex(xid + " 00000001 00000001 00000001" + why);
}

// A client connection that sent the probe and read the answer.
int probed_connection(uint16_t port, Bytes *answer) {
    // On success the caller owns the descriptor and has to close it; on failure it is already
    // closed here. The xid 7e57c0de is the one the tests expect back in the STARTTLS reply.
    int fd = connected_socket(port);
    if (fd < 0)
        return -1;
    if (!send_all(fd, probe_record(0x7e57c0de)) || !receive_record(fd, answer, 5000)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed the connection within the time without a byte more.
bool closed_without_a_word(int fd, int within_ms, Bytes *extra) {
    extra->clear();
    // Reads until the server closes. The time limit applies to each wait anew and not to the whole
    // loop. Bytes received on the way are kept in extra so that a failing test can print them.
    for (;;) {
        if (!readable_within(fd, within_ms))
            return false;
        uint8_t buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A reset counts as a close: when a socket is closed with received bytes still unread, TCP
        // may send a reset instead of an ordinary end, and these tests do send bytes that the
        // server may drop unread.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return extra->empty();
        if (n < 0)
            return false;
        extra->insert(extra->end(), buffer, buffer + n);
    }
}

// A TLS session of the test's own over a probed connection (blocking, every read bounded
// by the socket's timeout), for records written byte by byte.
class RawSession {
  public:
    // Expects a connection on which the probe has been answered, since the handshake starts at
    // once. A failed handshake is not reported here but kept for connected(), which has to be
    // checked before the other methods are used.
    explicit RawSession(int fd) : fd_(fd) {
        timeval patience = {5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        // A fresh client context verifies no server certificate and offers neither a certificate
        // nor ALPN. The handshake thus does not depend on the fixture's client settings.
        context_ = SSL_CTX_new(TLS_client_method());
        // RFC 9289 requires TLS 1.3 or later.
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        ssl_ = SSL_new(context_);
        // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, and the
        // fixture closes it through its raw list.
        SSL_set_fd(ssl_, fd);
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~RawSession() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        // OpenSSL's error queue belongs to the thread and SSL_get_error looks at it. Errors left
        // over from this session could otherwise be mistaken for those of the next one on the same
        // thread.
        ERR_clear_error();
    }
    bool connected() const { return connected_; }

    // The authorities the server named when it asked for a certificate, one line each.
    std::string requested_authorities() const {
        std::string lines;
        // On the client side this gives the names from the server's certificate request. The list
        // belongs to the session and is not freed here; it may be null, which gives an empty
        // result.
        STACK_OF(X509_NAME) *names = SSL_get_client_CA_list(ssl_);
        for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
            char line[256];
            X509_NAME_oneline(sk_X509_NAME_value(names, i), line, sizeof line);
            lines += std::string(line) + "\n";
        }
        return lines;
    }

    // The bytes go into the session unchanged, so they must already have their record mark, as
    // record() and probe_record() give it. On a blocking socket SSL_write returns after all of
    // them are written, unless it fails.
    bool send(const Bytes &bytes) {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }

    // One record's body, its single fragment's header taken off.
    bool receive_record(Bytes *body) {
        uint8_t header[4];
        if (!read_exactly(header, 4))
            return false;
        // The mark is big-endian, and its top bit flags the last fragment. A mark of 80 00 00 1c
        // therefore gives a length of 28, the seven words of a kAddOne reply. The bit is masked
        // off without being tested, so the reply must fit in one fragment.
        uint32_t length = (uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                           uint32_t{header[2]} << 8 | header[3]) &
                          0x7fffffffu;
        body->resize(length);
        return read_exactly(body->data(), length);
    }

  private:
    bool read_exactly(uint8_t *into, size_t count) {
        // SSL_read returns data from at most one TLS record and may return less than was asked
        // for, so the loop collects until the count is reached. A close, an error or the socket's
        // five-second timeout ends it with false.
        while (count > 0) {
            int got = SSL_read(ssl_, into, static_cast<int>(count));
            if (got <= 0)
                return false;
            into += got;
            count -= static_cast<size_t>(got);
        }
        return true;
    }

    int fd_;
    SSL_CTX *context_ = nullptr;
    SSL *ssl_ = nullptr;
    bool connected_ = false;
};

// ---- The fixture -------------------------------------------------------------------------

class TlsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
        ASSERT_EQ(certificates.error, "");
        // The library's defaults first, then the CA that signed the server certificate. Tests
        // change further fields before they call tls_client.
        corvus_tls_client_settings_init(&settings);
        settings.ca_file = certificates.ca.c_str();
    }
    void TearDown() override {
        // Each client is destroyed while its socket is still open, so that it can still send what
        // closing a session needs. The lists are emptied afterwards because one test calls
        // TearDown itself and GoogleTest then runs it a second time.
        for (auto &[client, socket] : clients) {
            client->ops->destroy(client);
            ::close(socket);
        }
        clients.clear();
        for (int fd : raw)
            ::close(fd);
        raw.clear();
    }

    // Returns void because the ASSERT macros need that. The ports in server are ready for use once
    // it has passed.
    void start_server(const ServerPlan &plan = {}) {
        ASSERT_TRUE(server.start(plan));
        if (plan.tls) {
            ASSERT_EQ(server.ports.enabled, RPC_SUCCESS);
        }
    }

    // A TCP client of the server; null when it cannot connect.
    rpc_client *connect_client() {
        sockaddr_in address = loopback(server.ports.tcp);
        // ANY_SOCKET lets the library open the socket and store its number here. The number is
        // kept next to the client, since TearDown closes the socket separately after destroying
        // the client.
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clnttcp_create(&address, kProgram, kVersion, &socket, 0, 0);
        if (client)
            clients.push_back({client, socket});
        return client;
    }

    // A client with TLS started on it; *status is the start's.
    rpc_client *tls_client(rpc_status *status) {
        // The client is returned even when TLS fails to start, so that a test can ask it for the
        // error. Each call uses settings as they are at that moment and overwrites outcome, so one
        // test can try several settings in turn.
        rpc_client *client = connect_client();
        *status = client ? corvus_tls_client_start(client, &settings, kTimeout, &outcome)
                         : static_cast<rpc_status>(RPC_FAILED);
        return client;
    }

    static rpc_status add_one(rpc_client *client, int32_t in, int32_t *out) {
        return client->ops->call(client, kAddOne, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long),
                                 out, kTimeout);
    }

    static rpc_status call_string(rpc_client *client, uint32_t procedure, const char *in,
                                  std::string *out) {
        // The filter takes a char pointer for both directions. When it encodes an argument it only
        // reads the text, so casting the const away changes nothing.
        char *argument = const_cast<char *>(in);
        // Null makes the filter allocate the reply string. It is copied into out before
        // free_results releases it, and out keeps its old value when the call fails.
        char *result = nullptr;
        rpc_status status =
            client->ops->call(client, procedure, XDR_FILTER(xdr_wrapstring), &argument,
                              XDR_FILTER(xdr_wrapstring), &result, kTimeout);
        if (status == RPC_SUCCESS)
            *out = result;
        client->ops->free_results(client, XDR_FILTER(xdr_wrapstring), &result);
        return status;
    }

    // A failed call comes back as text with its status instead of stopping the test, so the
    // comparison in the test fails and prints the reason.
    static std::string identity(rpc_client *client) {
        std::string line;
        char *result = nullptr;
        rpc_status status = client->ops->call(client, kIdentity, XDR_FILTER(xdr_void), nullptr,
                                              XDR_FILTER(xdr_wrapstring), &result, kTimeout);
        if (status == RPC_SUCCESS)
            line = result;
        client->ops->free_results(client, XDR_FILTER(xdr_wrapstring), &result);
        return status == RPC_SUCCESS ? line : "call failed: " + std::to_string(status);
    }

    // Gives the error of the client's latest call, so it has to be asked for before the next one.
    static rpc_error last_error(rpc_client *client) {
        rpc_error error{};
        client->ops->get_error(client, &error);
        return error;
    }

    // The descriptor goes into raw for TearDown to close. A RawSession built on it is a local of
    // the test body and has ended by then.
    int raw_probed(Bytes *answer) {
        int fd = probed_connection(server.ports.tcp, answer);
        if (fd >= 0)
            raw.push_back(fd);
        return fd;
    }

    const TestCertificates &certificates = test_certificates();
    // As a member it outlives TearDown: the clients close their connections first, and the server
    // is killed when the fixture is destroyed.
    TlsServerProcess server;
    corvus_tls_client_settings settings{};
    corvus_tls_outcome outcome{};
    std::vector<std::pair<rpc_client *, int16_t>> clients;
    std::vector<int> raw;
};

// ---- Sessions ----------------------------------------------------------------------------

TEST_F(TlsServer, CallsRoundTripInsideTheSessionAndTheServiceSeesTls) {
    start_server();
    rpc_status started;
    rpc_client *client = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
    EXPECT_EQ(outcome.state, CORVUS_TLS_ON);
    for (int32_t i = 0; i < 20; ++i) {
        int32_t out = 0;
        ASSERT_EQ(add_one(client, i, &out), RPC_SUCCESS) << i;
        EXPECT_EQ(out, i + 1);
    }
    // A TLS record holds at most 16384 bytes of plaintext, so 20000 characters need at least two
    // of them in each direction.
    std::string long_text(20000, 'x'); // a record over more than one TLS record
    std::string echoed;
    ASSERT_EQ(call_string(client, kEcho, long_text.c_str(), &echoed), RPC_SUCCESS);
    EXPECT_EQ(echoed, long_text);
    // The server asked for no client certificate, so the session is on while the peer stays
    // unverified and has no subject or names.
    EXPECT_EQ(identity(client), "tls-connection on unverified subject= names=");
}

TEST_F(TlsServer, AClearCallerOfAnOptionalServerIsServedInClearAndSaysSo) {
    start_server();
    rpc_client *client = connect_client();
    ASSERT_NE(client, nullptr);
    int32_t out = 0;
    ASSERT_EQ(add_one(client, 41, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 42);
    // The transport offers TLS, hence "tls-connection", but this caller did not start it, hence
    // "clear". A server without TLS would say "other".
    EXPECT_EQ(identity(client), "tls-connection clear unverified subject= names=");
}

TEST_F(TlsServer, MutualAuthenticationGivesTheServiceTheClientsVerifiedIdentity) {
    ServerPlan plan;
    plan.client_ca = true;
    start_server(plan);
    settings.certificate_file = certificates.client.certificate.c_str();
    settings.key_file = certificates.client.key.c_str();
    rpc_status started;
    rpc_client *client = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
    std::string line = identity(client);
    // The subject is checked by its CN alone, which leaves the layout of the rest open. The names
    // are compared as one string, which fixes their order, prefixes and separators.
    EXPECT_NE(line.find("tls-connection on verified subject="), std::string::npos) << line;
    EXPECT_NE(line.find("CN=corvus-test-client"), std::string::npos) << line;
    EXPECT_NE(line.find(" names=DNS:client.corvus.test,IP:10.0.0.7,IP:fd00::7,"
                        "email:ops@corvus.test,URI:urn:corvus:client"),
              std::string::npos)
        << line;
}

TEST_F(TlsServer, ARequestForACertificateNamesTheClientAuthorities) {
    ServerPlan plan;
    plan.client_ca = true;
    start_server(plan);
    Bytes answer;
    int fd = raw_probed(&answer);
    ASSERT_GE(fd, 0);
    RawSession session(fd); // without a certificate: refused once its side is done
    // In TLS 1.3 the client's side of the handshake ends when it has sent its Finished, before the
    // server can object to the missing certificate. SSL_connect therefore succeeds and the
    // requested names can be read.
    ASSERT_TRUE(session.connected());
    EXPECT_EQ(session.requested_authorities(), "/O=corvus tests/CN=corvus-test-ca\n");
}

// The certificate checks, on either side; each case fails where its reason says.
struct HandshakeCase {
    const char *name;
    bool server_wants_client_certificate;
    bool expired_server;
    const char *client_trusts;      // "ca", "untrusted"
    const char *server_name;        // null: the connected address
    const char *client_certificate; // null, "client", "untrusted"
    // A fault the client finds in the server's certificate fails the start. In TLS 1.3 the server
    // judges the client's certificate after the client has finished its side, so the start
    // succeeds and the refusal is met by the first call.
    bool fails_at_start;            // else at the first call
    auth_stat why;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would show
// the bytes of the struct.
void PrintTo(const HandshakeCase &c, std::ostream *out) {
    *out << c.name;
}

class TlsServerHandshake : public TlsServer, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TlsServerHandshake, FailsAsAnAuthenticationErrorAndNoCallIsServed) {
    const HandshakeCase &c = GetParam();
    ServerPlan plan;
    plan.client_ca = c.server_wants_client_certificate;
    if (c.expired_server) {
        plan.certificate = certificates.expired_server.certificate.c_str();
        plan.key = certificates.expired_server.key.c_str();
    }
    start_server(plan);
    settings.ca_file = std::string(c.client_trusts) == "ca" ? certificates.ca.c_str()
                                                            : certificates.untrusted_ca.c_str();
    settings.server_name = c.server_name;
    if (c.client_certificate) {
        // "untrusted" borrows the server certificate signed by the other CA: a usable pair of
        // certificate and key that the server's client CA did not sign.
        const CertifiedKey &own = std::string(c.client_certificate) == "client"
                                      ? certificates.client
                                      : certificates.untrusted_server;
        settings.certificate_file = own.certificate.c_str();
        settings.key_file = own.key.c_str();
    }
    rpc_status started;
    rpc_client *client = tls_client(&started);
    ASSERT_NE(client, nullptr);
    int32_t out = 0;
    if (c.fails_at_start) {
        EXPECT_EQ(started, RPC_AUTH_ERROR) << outcome.reason;
        EXPECT_EQ(last_error(client).why, c.why) << outcome.reason;
    } else {
        EXPECT_EQ(started, RPC_SUCCESS) << outcome.reason;
        EXPECT_EQ(add_one(client, 1, &out), RPC_AUTH_ERROR);
        EXPECT_EQ(last_error(client).why, c.why);
    }
    // In both branches the client must stay unusable after the failure. A success here would mean
    // that the call had gone through without the session that was asked for.
    EXPECT_NE(add_one(client, 1, &out), RPC_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsServerHandshake,
    ::testing::Values(HandshakeCase{"WrongCa", false, false, "untrusted", nullptr, nullptr, true,
                                    AUTH_INVALID_RESPONSE},
                      HandshakeCase{"NameMismatch", false, false, "ca", "elsewhere.example",
                                    nullptr, true, AUTH_INVALID_RESPONSE},
                      HandshakeCase{"ExpiredServer", false, true, "ca", nullptr, nullptr, true,
                                    AUTH_INVALID_RESPONSE},
                      HandshakeCase{"NoClientCertificateWhereOneIsRequired", true, false, "ca",
                                    nullptr, nullptr, false, AUTH_REJECTED_CREDENTIAL},
                      HandshakeCase{"ClientCertificateOfAnotherCa", true, false, "ca", nullptr,
                                    "untrusted", false, AUTH_REJECTED_CREDENTIAL}),
    [](const ::testing::TestParamInfo<HandshakeCase> &info) { return info.param.name; });

TEST_F(TlsServer, AlpnWhenSetIsChosenForAClientThatOffersItAndRefusesOneThatDoesNot) {
    ServerPlan plan;
    plan.alpn = "corvus-test";
    start_server(plan);
    settings.alpn = "corvus-test";
    rpc_status started;
    rpc_client *offering = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
    int32_t out = 0;
    EXPECT_EQ(add_one(offering, 1, &out), RPC_SUCCESS);
    // With no protocol offered the server refuses during the handshake itself, so the start fails
    // here, unlike the refusal of a client certificate, which shows up at the first call.
    settings.alpn = nullptr;
    rpc_client *silent = tls_client(&started);
    EXPECT_EQ(started, RPC_AUTH_ERROR) << outcome.reason;
    EXPECT_EQ(last_error(silent).why, AUTH_REJECTED_CREDENTIAL) << outcome.reason;
    settings.alpn = "another";
    rpc_client *other = tls_client(&started);
    EXPECT_EQ(started, RPC_AUTH_ERROR) << outcome.reason;
    EXPECT_EQ(last_error(other).why, AUTH_REJECTED_CREDENTIAL) << outcome.reason;
}

// ---- Policies ----------------------------------------------------------------------------

TEST_F(TlsServer, ARequiredServerDeniesAClearCallAsTooWeakAndServesItInsideTls) {
    ServerPlan plan;
    plan.policy = CORVUS_TLS_SERVER_REQUIRED;
    start_server(plan);
    int fd = connected_socket(server.ports.tcp);
    ASSERT_GE(fd, 0);
    raw.push_back(fd);
    ASSERT_TRUE(send_all(fd, record(call_message(0x0c1ea4, kProgram, kVersion, kNull))));
    Bytes answer;
    ASSERT_TRUE(receive_record(fd, &answer, 5000));
    // The xid 0x0c1ea4 is padded to its full eight digits, and reason 5 is the standard's code for
    // a credential that is too weak. The library's client has to report the same thing below as
    // AUTH_TOO_WEAK.
    EXPECT_EQ(to_hex(answer), to_hex(auth_error_reply("000c1ea4", " 00000005")));
    rpc_client *clear = connect_client();
    int32_t out = 0;
    EXPECT_EQ(add_one(clear, 1, &out), RPC_AUTH_ERROR);
    EXPECT_EQ(last_error(clear).why, AUTH_TOO_WEAK);
    rpc_status started;
    rpc_client *protected_client = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
    EXPECT_EQ(add_one(protected_client, 1, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 2);
}

TEST_F(TlsServer, AnOpportunisticClientOfAServerWithoutTlsGoesInClear) {
    ServerPlan plan;
    plan.tls = false;
    start_server(plan);
    // Under this policy a server that does not offer TLS is no error: the start returns
    // RPC_SUCCESS, and only outcome.state tells that the connection is in clear. Tests of the
    // status alone would miss the difference.
    settings.policy = CORVUS_TLS_OPPORTUNISTIC;
    rpc_status started;
    rpc_client *client = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
    EXPECT_EQ(outcome.state, CORVUS_TLS_CLEAR);
    EXPECT_EQ(identity(client), "other clear unverified subject= names=");
}

// A server without TLS answers the probe as the NULL call it is: accepted, with the empty
// AUTH_NONE verifier, on TCP and on UDP alike (RFC 9289 has no TLS for UDP here); and
// AUTH_TLS on another procedure as a flavor it does not know.
TEST_F(TlsServer, WithoutTlsAndOnUdpTheProbeIsAnsweredWithoutStarttls) {
    ServerPlan plan;
    plan.tls = false;
    start_server(plan);
    // Six words: xid, REPLY, accepted, and the verifier's flavor and length, both 0, then SUCCESS.
    // Against starttls_reply the length is 0 and the eight letters are missing.
    Bytes accepted_empty = hex("0000abcd 00000001 00000000 00000000 00000000 00000000");
    Bytes answer;
    int fd = connected_socket(server.ports.tcp);
    ASSERT_GE(fd, 0);
    raw.push_back(fd);
    ASSERT_TRUE(send_all(fd, probe_record(0xabcd)));
    ASSERT_TRUE(receive_record(fd, &answer, 5000));
    EXPECT_EQ(to_hex(answer), to_hex(accepted_empty));

    int udp = bound_socket(SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    raw.push_back(udp);
    sockaddr_in from{};
    sockaddr_in to = loopback(server.ports.udp);
    Bytes probe = probe_record(0xabcd);
    // A datagram carries the bare message, so the four bytes of the record mark are left off.
    send_datagram(udp, Bytes(probe.begin() + 4, probe.end()), to);
    auto datagram = receive_datagram(udp, 5000, &from);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(to_hex(*datagram), to_hex(accepted_empty));

    Bytes other = probe_record(0xabce, kAddOne);
    send_datagram(udp, Bytes(other.begin() + 4, other.end()), to);
    datagram = receive_datagram(udp, 5000, &from);
    ASSERT_TRUE(datagram.has_value());
    // Reason 2, a rejected credential, stands for a flavor the server does not know. A TCP server
    // with TLS enabled gives reason 1 for the same call.
    EXPECT_EQ(to_hex(*datagram), to_hex(auth_error_reply("0000abce", " 00000002")));
}

TEST_F(TlsServer, TheUdpTransportOfATlsServerAnswersTheProbeWithoutStarttls) {
    start_server();
    int udp = bound_socket(SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    raw.push_back(udp);
    sockaddr_in from{};
    Bytes probe = probe_record(0x5eed);
    // Enabling TLS on the TCP transport must not change the UDP one, although both live in one
    // process and serve the same program.
    send_datagram(udp, Bytes(probe.begin() + 4, probe.end()), loopback(server.ports.udp));
    auto datagram = receive_datagram(udp, 5000, &from);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(to_hex(*datagram),
              to_hex(hex("00005eed 00000001 00000000 00000000 00000000 00000000")));
}

// ---- The clear-to-TLS boundary, byte by byte ---------------------------------------------

TEST_F(TlsServer, TheProbeIsAnsweredWithStarttlsAndAuthTlsElsewhereIsABadCredential) {
    start_server();
    Bytes answer;
    ASSERT_GE(raw_probed(&answer), 0);
    EXPECT_EQ(to_hex(answer), to_hex(starttls_reply("7e57c0de")));

    struct Misuse {
        const char *name;
        Bytes call;
        std::string xid;
    };
    Misuse misuses[] = {
        {"another procedure", probe_record(0x01, kAddOne), "00000001"},
        {"a credential body", probe_record(0x02, 0, hex("00000001")), "00000002"},
    };
    // Each misuse gets a connection of its own, so the answer to one cannot depend on what the
    // other left behind.
    for (const Misuse &m : misuses) {
        int fd = connected_socket(server.ports.tcp);
        ASSERT_GE(fd, 0);
        raw.push_back(fd);
        ASSERT_TRUE(send_all(fd, m.call));
        ASSERT_TRUE(receive_record(fd, &answer, 5000)) << m.name;
        EXPECT_EQ(to_hex(answer), to_hex(auth_error_reply(m.xid, " 00000001"))) << m.name;
    }
}

TEST_F(TlsServer, AProbeOrAuthTlsInsideTheSessionIsABadCredentialAndCallsGoOn) {
    start_server();
    Bytes answer;
    int fd = raw_probed(&answer);
    ASSERT_GE(fd, 0);
    RawSession session(fd);
    ASSERT_TRUE(session.connected());
    ASSERT_TRUE(session.send(probe_record(0x1111)));
    ASSERT_TRUE(session.receive_record(&answer));
    EXPECT_EQ(to_hex(answer), to_hex(auth_error_reply("00001111", " 00000001")));
    ASSERT_TRUE(session.send(probe_record(0x2222, kAddOne)));
    ASSERT_TRUE(session.receive_record(&answer));
    EXPECT_EQ(to_hex(answer), to_hex(auth_error_reply("00002222", " 00000001")));
    // Follows two refused calls in the same session to show that they did not end it. The argument
    // 0x29 is 41 and the result 0x2a is 42.
    ASSERT_TRUE(
        session.send(record(call_message(0x3333, kProgram, kVersion, kAddOne, hex("00000029")))));
    ASSERT_TRUE(session.receive_record(&answer));
    EXPECT_EQ(to_hex(answer),
              to_hex(hex("00003333 00000001 00000000 00000000 00000000 00000000 0000002a")));
}

// Whatever follows the probe's answer that is not a ClientHello is dropped with the
// connection, unanswered (not even with an alert).
struct SpuriousCase {
    const char *name;
    Bytes bytes;
};

void PrintTo(const SpuriousCase &c, std::ostream *out) {
    *out << c.name;
}

class TlsServerSpurious : public TlsServer, public ::testing::WithParamInterface<SpuriousCase> {};

// The server has answered the probe and now waits for a handshake. Each case sends something else
// and expects a close within five seconds with no byte before it; an alert or an RPC reply would
// land in extra and fail the test.
TEST_P(TlsServerSpurious, BytesAfterTheProbesAnswerCloseTheConnectionUnanswered) {
    start_server();
    Bytes answer;
    int fd = raw_probed(&answer);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(to_hex(answer), to_hex(starttls_reply("7e57c0de")));
    ASSERT_TRUE(send_all(fd, GetParam().bytes));
    Bytes extra;
    EXPECT_TRUE(closed_without_a_word(fd, 5000, &extra)) << to_hex(extra);
    // The server goes on serving others.
    rpc_status started;
    tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
}

// The cases run from complete RPC records through well-formed TLS records of the wrong kind to a
// single byte, which is shorter than the five-byte header of a TLS record.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsServerSpurious,
    ::testing::Values(
        SpuriousCase{"AClearCall", record(call_message(0x44, kProgram, kVersion, kNull))},
        SpuriousCase{"ASecondProbe", probe_record(0x45)},
        SpuriousCase{"AnAlertRecord", hex("15 03 03 00 02 02 28")},
        SpuriousCase{"AHandshakeOtherThanClientHello", hex("16 03 03 00 04 02 00 00 00")},
        SpuriousCase{"OneByte", hex("00")}),
    [](const ::testing::TestParamInfo<SpuriousCase> &info) { return info.param.name; });

TEST_F(TlsServer, BytesThatCameWithTheProbeCloseTheConnectionAfterItsAnswer) {
    start_server();
    int fd = connected_socket(server.ports.tcp);
    ASSERT_GE(fd, 0);
    raw.push_back(fd);
    // Both records go out in one write, so the second can already be at the server when it reads
    // the probe. The probe is still answered, under its own xid 0x46, but the call with xid 0x47
    // gets no reply.
    Bytes both = cat({probe_record(0x46), record(call_message(0x47, kProgram, kVersion, kNull))});
    ASSERT_TRUE(send_all(fd, both));
    Bytes answer;
    ASSERT_TRUE(receive_record(fd, &answer, 5000));
    EXPECT_EQ(to_hex(answer), to_hex(starttls_reply("00000046")));
    Bytes extra;
    EXPECT_TRUE(closed_without_a_word(fd, 5000, &extra)) << to_hex(extra);
}

// ---- What travels on the wire ------------------------------------------------------------

// A relay between one client and the server that keeps every byte it passes, both ways.
class CapturingRelay {
  public:
    // The listener is open and its port known before the thread starts, so a client may connect as
    // soon as the constructor returns, even before run() accepts.
    explicit CapturingRelay(uint16_t server_port) : server_port_(server_port) {
        listener_ = listening_socket();
        port = port_of(listener_);
        thread_ = std::thread([this] { run(); });
    }
    ~CapturingRelay() {
        // The thread is joined before the listener is closed, because run() may still be waiting
        // on it.
        finish();
        ::close(listener_);
    }
    uint16_t port = 0;
    Bytes captured; // read after the relay is done

    // Can be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing further. The join is also what makes captured complete and
    // readable from the test's thread.
    void finish() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void run() {
        // Serves a single connection. If no client comes within five seconds the thread ends, so
        // the join in finish() cannot wait for ever.
        if (!readable_within(listener_, 5000))
            return;
        int client = ::accept(listener_, nullptr, nullptr);
        int server = connected_socket(server_port_);
        pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // Each poll waits at most 20 ms, so a call of finish() is noticed quickly even when
        // nothing is passing. The number of turns is a second bound on the loop.
        for (int turns = 0; turns < 20000 && !done_; ++turns) {
            if (::poll(both, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors are let through to recv too, which then returns 0 or less
                // and ends the relay for both sides.
                if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                uint8_t buffer[4096];
                ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    done_ = true;
                    break;
                }
                std::lock_guard<std::mutex> hold(mutex_);
                captured.insert(captured.end(), buffer, buffer + n);
                // Index 1 - i is the other end: what came from the client goes to the server and
                // the other way round. Both directions are appended to the one capture in the
                // order they were read.
                send_all(both[1 - i].fd, Bytes(buffer, buffer + n));
            }
        }
        ::close(client);
        ::close(server);
    }

    uint16_t server_port_;
    int listener_ = -1;
    // Set by finish() in the test's thread and by run() itself when one side closes, hence atomic.
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::thread thread_;
};

TEST_F(TlsServer, NoClearTextOfACallOrItsReplyCrossesTheWireAfterTheProbe) {
    start_server();
    // The clear round is the control. It must find the secret, which shows that the relay and the
    // search work; without it, not finding the secret in the TLS round would prove nothing.
    for (bool with_tls : {false, true}) {
        CapturingRelay relay(server.ports.tcp);
        sockaddr_in address = loopback(relay.port);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clnttcp_create(&address, kProgram, kVersion, &socket, 0, 0);
        ASSERT_NE(client, nullptr);
        if (with_tls) {
            ASSERT_EQ(corvus_tls_client_start(client, &settings, kTimeout, &outcome), RPC_SUCCESS)
                << outcome.reason;
        }
        std::string echoed;
        EXPECT_EQ(call_string(client, kEcho, kSecret, &echoed), RPC_SUCCESS);
        EXPECT_EQ(echoed, kSecret);
        client->ops->destroy(client);
        ::close(socket);
        // Stops the relay before the capture is read. The client is destroyed above and not put
        // into clients, because its connection has to end within this round.
        relay.finish();
        // The clear round shows that the capture holds the calls: twice the secret.
        EXPECT_EQ(contains(relay.captured, kSecret), !with_tls) << (with_tls ? "tls" : "clear");
        if (with_tls) {
            // The probe and its answer travel before the handshake, so this word must be readable
            // even in the TLS round. It also shows that the capture is not simply empty.
            EXPECT_TRUE(contains(relay.captured, "STARTTLS"));
        }
    }
}

// ---- IPv6 ---------------------------------------------------------------------------------

bool host_has_ipv6() {
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Binding to ::1 is the real check. Creating an IPv6 socket can succeed where the loopback
    // interface has no IPv6 address, and the server's own bind would then fail.
    bool bound =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (probe >= 0)
        ::close(probe);
    return bound;
}

TEST_F(TlsServer, ATcp6ListenerOffersTlsAndTellsThePeer) {
    if (!host_has_ipv6())
        GTEST_SKIP() << "no IPv6 on this host";
    ServerPlan plan;
    plan.tcp6 = true;
    plan.client_ca = true;
    plan.policy = CORVUS_TLS_SERVER_REQUIRED;
    start_server(plan);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(server.ports.tcp);
    int16_t socket = ANY_SOCKET;
    rpc_client *client =
        clnttcp_endpoint_create(ipv6_endpoint(address), kProgram, kVersion, &socket, 0, 0, -1);
    ASSERT_NE(client, nullptr);
    // Registered by hand because connect_client knows only IPv4 addresses; TearDown then cleans up
    // this client like the others.
    clients.push_back({client, socket});
    settings.server_name = "localhost"; // the certificate names no IPv6 address
    settings.certificate_file = certificates.client.certificate.c_str();
    settings.key_file = certificates.client.key.c_str();
    ASSERT_EQ(corvus_tls_client_start(client, &settings, kTimeout, &outcome), RPC_SUCCESS)
        << outcome.reason;
    int32_t out = 0;
    ASSERT_EQ(add_one(client, 6, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 7);
    std::string line = identity(client);
    EXPECT_NE(line.find("tls-connection on verified"), std::string::npos) << line;
}

// ---- A peer that stalls ------------------------------------------------------------------

// A connection left in the middle of its handshake: the probe answered, the first bytes
// of a ClientHello sent, then nothing.
int stalled_in_handshake(uint16_t port) {
    Bytes answer;
    int fd = probed_connection(port, &answer);
    // The record header announces 0x0200, that is 512 bytes, but only six of them follow. The
    // server sees a plausible handshake record and has to wait for a rest that does not come.
    if (fd >= 0 && !send_all(fd, hex("16 03 01 02 00 01 00 01 fc 03 03"))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(TlsServer, APeerStalledMidHandshakeHoldsUpNoOtherCaller) {
    start_server();
    int staller = stalled_in_handshake(server.ports.tcp);
    ASSERT_GE(staller, 0);
    raw.push_back(staller);
    // Each round makes one TLS client and one clear client, so neither a full handshake nor a
    // plain call may wait for the stalled one.
    for (int i = 0; i < 4; ++i) {
        rpc_status started;
        rpc_client *client = tls_client(&started);
        ASSERT_EQ(started, RPC_SUCCESS) << i << ": " << outcome.reason;
        int32_t out = 0;
        ASSERT_EQ(add_one(client, i, &out), RPC_SUCCESS);
        rpc_client *clear = connect_client();
        ASSERT_EQ(add_one(clear, i, &out), RPC_SUCCESS);
    }
    // All of them were served while the staller still holds its connection.
    EXPECT_FALSE(closed_by_peer(staller));
    EXPECT_FALSE(readable_within(staller, 0)) << "the server answered a partial ClientHello";
}

TEST_F(TlsServer, AHandshakeThatOutlastsTheRecordTimeIsClosed) {
    ServerPlan plan;
    // Long enough for the probe over loopback, yet short, so the close comes soon. The wait below
    // allows ten seconds to leave room on a slow machine.
    plan.record_time_ms = 200;
    start_server(plan);
    int staller = stalled_in_handshake(server.ports.tcp);
    ASSERT_GE(staller, 0);
    raw.push_back(staller);
    Bytes extra;
    EXPECT_TRUE(closed_without_a_word(staller, 10000, &extra)) << to_hex(extra);
}

// A connection in its handshake ranks as one holding an incomplete record: it gives way
// first when a new connection needs room.
TEST_F(TlsServer, AConnectionMidHandshakeGivesWayFirst) {
    ServerPlan plan;
    // Room for the TLS client, the clear client and the staller. The fourth connection below
    // exceeds it, and one of the three has to go.
    plan.connections_max = 3;
    start_server(plan);
    rpc_status started;
    rpc_client *protected_client = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
    int32_t out = 0;
    ASSERT_EQ(add_one(protected_client, 1, &out), RPC_SUCCESS);
    rpc_client *clear = connect_client();
    ASSERT_EQ(add_one(clear, 1, &out), RPC_SUCCESS);
    // The staller called last (its probe): by its calls alone it would stay longest.
    int staller = stalled_in_handshake(server.ports.tcp);
    ASSERT_GE(staller, 0);
    raw.push_back(staller);
    rpc_client *fourth = connect_client();
    // The call matters more than the connect: the kernel completes a TCP connection before the
    // server has accepted it, so only an answer shows that the server made room.
    ASSERT_EQ(add_one(fourth, 3, &out), RPC_SUCCESS);
    Bytes extra;
    EXPECT_TRUE(closed_without_a_word(staller, 5000, &extra)) << to_hex(extra);
    // The two older connections must both have survived, which shows that the staller alone was
    // given up.
    EXPECT_EQ(add_one(protected_client, 2, &out), RPC_SUCCESS);
    EXPECT_EQ(add_one(clear, 2, &out), RPC_SUCCESS);
}

// ---- Many calls --------------------------------------------------------------------------

// Under the sanitizers the server process checks for leaks as it stops: every session,
// its buffers and the layer released.
TEST_F(TlsServer, ManyCallsInOneSessionAndTheServerStopsWithNothingLeaked) {
#ifdef CORVUS_SANITIZED
    constexpr int kCalls = 1000;
#else
    constexpr int kCalls = 200;
#endif
    ServerPlan plan;
    // A client certificate gives the session a verified identity as well, so the leak check also
    // covers what the server keeps for that.
    plan.client_ca = true;
    start_server(plan);
    settings.certificate_file = certificates.client.certificate.c_str();
    settings.key_file = certificates.client.key.c_str();
    rpc_status started;
    rpc_client *client = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS) << outcome.reason;
    for (int32_t i = 0; i < kCalls; ++i) {
        int32_t out = 0;
        ASSERT_EQ(add_one(client, i, &out), RPC_SUCCESS) << i;
        ASSERT_EQ(out, i + 1);
    }
    // A second session left open and one ended mid-handshake are released too.
    rpc_client *open = tls_client(&started);
    ASSERT_EQ(started, RPC_SUCCESS);
    int staller = stalled_in_handshake(server.ports.tcp);
    ASSERT_GE(staller, 0);
    ::close(staller);
    // Called early so that the server sees its clients close before it is told to stop. GoogleTest
    // calls it again later, and the emptied lists make that run harmless.
    TearDown(); // the clients say goodbye
    (void)open;
    // Zero needs an ordinary exit through the end of serve(). A leak, a crash or a server that
    // does not stop in time each gives another value.
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace corvus::test
