/*
 * Plays the server for one connection on a thread of its own: it reads a probe record in clear,
 * answers with or without an offer of STARTTLS, and then, as the mode says, closes, sends garbage,
 * or serves calls in clear or over TLS 1.3. The TLS session never touches the socket; it works on
 * two memory BIOs, and Connection carries bytes between them and the socket. The thread writes the
 * results, such as failure, captured and calls_served, so a test should call join() before reading
 * them.
 */
#include "tests/support/tls_peer.h"

#include "tests/support/loopback_peer.h"
#include "tests/support/rpc_records.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <corvus/corvus.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace corvus::test {
namespace {

constexpr int kPatienceMs = 5000;

// Reads a big-endian unit: 00 00 01 02 gives 258. Past the end it gives 0, so callers that must
// tell a missing unit from a zero have to check the size first.
uint32_t unit_of(const Bytes &bytes, size_t at) {
    if (at + 4 > bytes.size())
        return 0;
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
           (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

void append_unit(Bytes &bytes, uint32_t value) {
    Bytes u = unit(value);
    bytes.insert(bytes.end(), u.begin(), u.end());
}

// The connection: reads remembered, and plain or TLS.
struct Connection {
    int fd;
    Bytes *captured;
    // Stays off while the probe is read, so that captured holds only what came after it.
    bool capturing = false;
    SSL *ssl = nullptr;
    BIO *in = nullptr;  // what the socket brought, for the session
    BIO *out = nullptr; // what the session wrote, for the socket

    // Bytes from the socket, waiting up to the peer's patience; false at its end.
    bool read_socket(Bytes *into) {
        // A timeout, an error and a close by the client all come back as false, and callers cannot
        // tell them apart.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPatienceMs) != 1)
            return false;
        uint8_t buffer[16384];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        into->assign(buffer, buffer + n);
        if (capturing)
            captured->insert(captured->end(), buffer, buffer + n);
        return true;
    }
    // Sends all that the session has written so far; the loop ends when the BIO is empty. False
    // means the socket refused the bytes.
    bool flush() {
        char buffer[16384];
        int n;
        while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
            if (!send_all(fd, Bytes(buffer, buffer + n)))
                return false;
        return true;
    }
    // More bytes for the session.
    bool feed() {
        Bytes bytes;
        if (!read_socket(&bytes))
            return false;
        BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
        return true;
    }
};

// Reads exactly one record, fragments joined, from the plain connection.
bool read_plain_record(Connection &c, Bytes *pending, Bytes *record) {
    record->clear();
    for (;;) {
        // A fragment is taken only when it is complete: the mark 80000028 announces a last
        // fragment of 40 bytes, so 44 must be pending. Until then the outer loop reads on.
        while (pending->size() >= 4) {
            uint32_t mark = unit_of(*pending, 0);
            size_t length = mark & 0x7fffffffu;
            if (pending->size() < 4 + length)
                break;
            record->insert(record->end(), pending->begin() + 4, pending->begin() + 4 + length);
            // Bytes behind the record stay in pending for the next reader. After the probe they
            // can be the start of the ClientHello.
            pending->erase(pending->begin(), pending->begin() + 4 + length);
            if (mark & 0x80000000u)
                return true;
        }
        Bytes more;
        if (!c.read_socket(&more))
            return false;
        pending->insert(pending->end(), more.begin(), more.end());
    }
}

// The plain text of the session until it holds a whole record.
bool read_tls_record(Connection &c, Bytes *pending, Bytes *record, bool *closed) {
    record->clear();
    for (;;) {
        while (pending->size() >= 4) {
            uint32_t mark = unit_of(*pending, 0);
            size_t length = mark & 0x7fffffffu;
            if (pending->size() < 4 + length)
                break;
            record->insert(record->end(), pending->begin() + 4, pending->begin() + 4 + length);
            pending->erase(pending->begin(), pending->begin() + 4 + length);
            if (mark & 0x80000000u)
                return true;
        }
        // Asks the session for plain text first, as it may still hold some from bytes already fed,
        // and goes to the socket only when it wants more.
        uint8_t buffer[16384];
        int n = SSL_read(c.ssl, buffer, sizeof buffer);
        if (n > 0) {
            pending->insert(pending->end(), buffer, buffer + n);
            continue;
        }
        int error = SSL_get_error(c.ssl, n);
        // The client ended the session with a close_notify alert. Every other failure leaves
        // closed as it was, which is how serve() tells the two apart.
        if (error == SSL_ERROR_ZERO_RETURN) {
            *closed = true;
            return false;
        }
        // Flushes before waiting: if the session has something to send, the client may need it
        // before it sends more.
        if (error != SSL_ERROR_WANT_READ || !c.flush() || !c.feed())
            return false;
    }
}

// The reply to a call record, or nothing for a record that is not a call.
bool answer(const Bytes &call, Bytes *reply) {
    // The shortest call has 40 bytes: six units up to the procedure make 24, and an empty
    // credential and verifier take 8 each. The unit at 4 is the message type, 0 for a call.
    if (call.size() < 40 || unit_of(call, 4) != 0)
        return false;
    size_t at = 24;
    for (int part = 0; part < 2; ++part) { // credential, verifier
        uint32_t length = unit_of(call, at + 4);
        // Skips flavour, length and the body padded to four bytes: a length of 5 moves on by 8 + 8
        // = 16.
        at += 8 + ((length + 3) & ~3u);
    }
    uint32_t procedure = unit_of(call, 20);
    Bytes results;
    // Procedure 1 answers with its argument plus one, wrapping from ffffffff to 0, and 2 returns
    // the argument unchanged. Procedure 0 has no result, and other numbers get no reply, which
    // ends the serving loop.
    if (procedure == 1) {
        append_unit(results, unit_of(call, at) + 1);
    } else if (procedure == 2) {
        append_unit(results, unit_of(call, at));
    } else if (procedure != 0) {
        return false;
    }
    Bytes body;
    append_unit(body, unit_of(call, 0)); // xid
    append_unit(body, 1);                // REPLY
    append_unit(body, 0);                // MSG_ACCEPTED
    append_unit(body, 0);                // AUTH_NONE verifier, empty
    append_unit(body, 0);
    append_unit(body, 0); // SUCCESS
    body.insert(body.end(), results.begin(), results.end());
    *reply = record(body);
    return true;
}

Bytes probe_answer(const Bytes &probe, bool offer) {
    Bytes body;
    append_unit(body, unit_of(probe, 0));
    append_unit(body, 1); // REPLY
    if (offer) {
        append_unit(body, 0); // MSG_ACCEPTED
        append_unit(body, 0); // AUTH_NONE, with the body STARTTLS
        // The text has exactly 8 bytes, a multiple of four, so no padding follows it.
        append_unit(body, 8);
        Bytes text = raw("STARTTLS");
        body.insert(body.end(), text.begin(), text.end());
        append_unit(body, 0); // SUCCESS
    } else {
        append_unit(body, 1); // MSG_DENIED
        append_unit(body, 1); // AUTH_ERROR
        append_unit(body, 2); // AUTH_REJECTEDCRED, as a server that knows no AUTH_TLS says
    }
    return record(body);
}

// Keeps the client's raw list, then looks for the wanted name. Each entry is a length byte and the
// name: in 02 68 32 the name h2 starts at 1 and the next entry would start at 3. The choice points
// into the client's own list, so nothing is allocated.
int choose_alpn(SSL *, const unsigned char **out, unsigned char *out_length,
                const unsigned char *offered, unsigned offered_length, void *argument) {
    auto *peer = static_cast<std::pair<std::string *, const std::string *> *>(argument);
    peer->first->assign(reinterpret_cast<const char *>(offered), offered_length);
    const std::string &wanted = *peer->second;
    for (unsigned at = 0; at < offered_length; at += 1 + offered[at]) {
        unsigned length = offered[at];
        if (at + 1 + length <= offered_length && length == wanted.size() &&
            std::memcmp(offered + at + 1, wanted.data(), length) == 0) {
            *out = offered + at + 1;
            *out_length = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
    }
    // Without a match the handshake goes on with no protocol selected, and it is up to the client
    // to object.
    return SSL_TLSEXT_ERR_NOACK;
}

int note_alpn(SSL *, const unsigned char **, unsigned char *, const unsigned char *offered,
              unsigned offered_length, void *argument) {
    static_cast<std::string *>(argument)->assign(reinterpret_cast<const char *>(offered),
                                                 offered_length);
    return SSL_TLSEXT_ERR_NOACK;
}

std::string openssl_failure(const char *step) {
    // Reports the oldest error in this thread's queue. The rest are cleared below, so that a later
    // failure is not described by a stale one.
    unsigned long code = ERR_get_error();
    std::string text = step;
    if (code) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += std::string(": ") + reason;
    }
    ERR_clear_error();
    return text;
}

} // namespace

TlsPeer::TlsPeer(TlsPeerSettings settings) : settings_(std::move(settings)) {}

TlsPeer::~TlsPeer() {
    // The thread uses the listener, so it must have ended before the listener is closed.
    join();
    if (listener_ >= 0)
        ::close(listener_);
}

bool TlsPeer::start() {
    listener_ = listening_socket();
    if (listener_ < 0)
        return false;
    // Set before the thread starts, so the port is known once start() returns. The socket is
    // already listening, and a client may connect before accept is reached.
    port_ = port_of(listener_);
    thread_ = std::thread([this] {
        // The wait is bounded, so join() returns even when the test never connects.
        if (!readable_within(listener_, kPatienceMs)) {
            failure = "no connection came";
            return;
        }
        int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            failure = "accept failed";
            return;
        }
        // serve() has many ways out and closes the socket in none of them; the caller does it once
        // for all.
        serve(connection);
        ::close(connection);
    });
    return true;
}

void TlsPeer::join() {
    // Not joinable before start() or after an earlier join, so repeated calls do no harm.
    if (thread_.joinable())
        thread_.join();
}

void TlsPeer::serve(int fd) {
    Connection c{fd, &captured};
    Bytes pending, probe;
    if (!read_plain_record(c, &pending, &probe)) {
        failure = "no probe came";
        return;
    }
    // The probe: NULL, credential AUTH_TLS with no body, verifier AUTH_NONE with none.
    probe_seen = probe.size() == 40 && unit_of(probe, 20) == 0 && unit_of(probe, 24) == 7 &&
                 unit_of(probe, 28) == 0 && unit_of(probe, 32) == 0 && unit_of(probe, 36) == 0;
    c.capturing = true;
    // Bytes that arrived together with the probe were read before capturing began, so they are put
    // in by hand.
    captured = pending;
    bool offer = settings_.mode != TlsPeerMode::clear;
    if (!send_all(fd, probe_answer(probe, offer)))
        return;
    if (settings_.mode == TlsPeerMode::close_after_offer)
        return;
    if (settings_.mode == TlsPeerMode::clear) {
        Bytes call, reply;
        // Ends when the client closes, falls silent or sends something answer() does not serve.
        // None of these is recorded as a failure in this mode.
        while (read_plain_record(c, &pending, &call) && answer(call, &reply) && send_all(fd, reply))
            ++calls_served;
        return;
    }
    if (settings_.mode == TlsPeerMode::garbage) {
        Bytes hello;
        c.read_socket(&hello);
        send_all(fd, raw("this is no TLS record at all, only text in clear: 0123456789\n"));
        Bytes rest;
        c.read_socket(&rest); // the client's alert, or its close
        return;
    }

    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    // Lives until serve() returns, so it outlasts the session whose callback uses it.
    std::pair<std::string *, const std::string *> alpn{&alpn_offered, &settings_.alpn};
    if (settings_.alpn.empty())
        SSL_CTX_set_alpn_select_cb(context, note_alpn, &alpn_offered);
    else
        SSL_CTX_set_alpn_select_cb(context, choose_alpn, &alpn);
    if (SSL_CTX_use_certificate_chain_file(context, settings_.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, settings_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        failure = openssl_failure("the server certificate");
        SSL_CTX_free(context);
        return;
    }
    if (!settings_.client_ca.empty()) {
        SSL_CTX_load_verify_locations(context, settings_.client_ca.c_str(), nullptr);
        // Makes the client certificate compulsory: a client without one, or with one the given CA
        // did not sign, fails the handshake.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    c.ssl = SSL_new(context);
    // The session holds its own reference to the context, so this one can go at once.
    SSL_CTX_free(context);
    c.in = BIO_new(BIO_s_mem());
    c.out = BIO_new(BIO_s_mem());
    // An empty input BIO then means that more may come, not end of file, so OpenSSL reports
    // SSL_ERROR_WANT_READ and the loops call feed().
    BIO_set_mem_eof_return(c.in, -1);
    // The session now owns both BIOs, and SSL_free releases them with it.
    SSL_set_bio(c.ssl, c.in, c.out);
    SSL_set_accept_state(c.ssl);
    // What came after the probe is the ClientHello.
    BIO_write(c.in, pending.data(), static_cast<int>(pending.size()));
    // From here on pending holds decrypted text; leftover handshake bytes would be taken for a
    // record mark.
    pending.clear();
    for (;;) {
        int done = SSL_do_handshake(c.ssl);
        // Sends after every step, whatever its result, because the client cannot go on until it
        // has the server's messages.
        c.flush();
        if (done == 1)
            break;
        if (SSL_get_error(c.ssl, done) != SSL_ERROR_WANT_READ || !c.feed()) {
            failure = openssl_failure("the handshake");
            c.flush(); // the alert that says why
            SSL_free(c.ssl);
            // Closed with the client's bytes unread, the connection would be reset, and
            // the alert might never be read: the peer waits for the client to close.
            Bytes ignored;
            while (c.read_socket(&ignored)) {
            }
            return;
        }
    }
    // Null when the client sent no certificate. The get1 call adds a reference, which is released
    // below.
    if (X509 *client = SSL_get1_peer_certificate(c.ssl)) {
        char line[256];
        X509_NAME_oneline(X509_get_subject_name(client), line, sizeof line);
        client_subject = line;
        X509_free(client);
    }
    Bytes call, reply;
    bool closed = false;
    while (read_tls_record(c, &pending, &call, &closed) && answer(call, &reply)) {
        if (SSL_write(c.ssl, reply.data(), static_cast<int>(reply.size())) <= 0 || !c.flush())
            break;
        ++calls_served;
    }
    // Reached without a close_notify when the connection broke, the wait ran out, a reply could
    // not be sent or answer() refused a record; all of these count as a failure.
    if (!closed && failure.empty()) {
        failure = openssl_failure("the session");
        c.flush(); // an alert of the session's, if it has one
    }
    closure_alert = closed;
    SSL_free(c.ssl);
}

} // namespace corvus::test
