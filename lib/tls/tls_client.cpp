// The client side of RPC with TLS: the probe (tls/probe.cpp), then the TLS handshake on
// the same connection, then a layer under the TCP client's record stream that carries
// its records inside the session. OpenSSL works on a BIO pair whose network end this
// file empties into, and fills from, the socket's I/O of the core (clnt/clnt_tcp_io.h):
// so every byte and every wait still goes through the core's platform, on its clock.
#include "lib/clnt/clnt_tcp_io.h"
#include "lib/tls/probe.h"
#include "lib/tls/session_pair.h"

#include <corvus/tls.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace corvus::tls {
namespace {

// ---- The layer -------------------------------------------------------------------------

struct tls_layer {
    corvus_tcp_link below; // the socket's I/O
    SSL *ssl;
    BIO *network; // the pair's end that the socket side reads and writes
    // Plain text the session has taken from the stream while its records could not all
    // leave yet: reported as sent once they have (send gets the same bytes again).
    int16_t taken;
    bool peer_closed; // the socket said end of stream
    bool at_end;      // the session has ended: receive says 0
    bool failed;      // the session is broken
    bool data_seen;   // application data has come from the server
    int alert;        // the fatal alert the server sent, or -1
    bool established; // the handshake completed
};

tls_layer *layer_of(void *context) {
    return static_cast<tls_layer *>(context);
}

void note_alert(const SSL *ssl, int where, int value) {
    if (!(where & SSL_CB_READ_ALERT))
        return;
    auto *layer = static_cast<tls_layer *>(SSL_get_app_data(ssl));
    // value: the level in the high byte, the description in the low one.
    if (layer && (value >> 8) == SSL3_AL_FATAL)
        layer->alert = value & 0xff;
}

// Sends what the session has encrypted, without waiting: 1 all of it has left, 0 the
// socket has no room for the rest, -1 with errno.
int flush_out(tls_layer *layer) {
    return flush_pair(layer->network, layer->below.io->send, layer->below.context);
}

// Takes in what the socket holds, once the socket's wait has said there is something:
// 1 bytes came, 0 the server closed the connection, -1 with errno.
int take_in(tls_layer *layer) {
    char *space = nullptr;
    int room = BIO_nwrite0(layer->network, &space);
    if (room <= 0) {
        errno = ENOBUFS;
        return -1;
    }
    uint16_t ask = room < kLargestMove ? static_cast<uint16_t>(room) : kLargestMove;
    int16_t got = layer->below.io->receive(layer->below.context, space, ask);
    if (got > 0) {
        BIO_nwrite(layer->network, &space, got);
        return 1;
    }
    if (got == 0) {
        layer->peer_closed = true;
        BIO_shutdown_wr(layer->network); // the session sees the end of its input
        return 0;
    }
    return would_block(got) ? 1 : -1;
}

int16_t broken(tls_layer *layer) {
    layer->failed = true;
    ERR_clear_error();
    errno = EPROTO;
    return -1;
}

// The record stream's I/O inside the session.

int16_t layer_receive(void *context, char *buffer, uint16_t length) {
    tls_layer *layer = layer_of(context);
    if (layer->failed) {
        errno = EPROTO;
        return -1;
    }
    if (layer->at_end)
        return 0;
    ERR_clear_error();
    int got = SSL_read(layer->ssl, buffer, length < kLargestMove ? length : kLargestMove);
    if (got > 0) {
        layer->data_seen = true;
        return static_cast<int16_t>(got);
    }
    int error = SSL_get_error(layer->ssl, got);
    if (error == SSL_ERROR_ZERO_RETURN) {
        layer->at_end = true;
        return 0;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return broken(layer);
}

int16_t layer_send(void *context, const char *buffer, uint16_t length) {
    tls_layer *layer = layer_of(context);
    if (layer->failed) {
        errno = EPROTO;
        return -1;
    }
    int out = flush_out(layer);
    if (out <= 0) {
        if (out == 0)
            errno = EWOULDBLOCK;
        return -1;
    }
    if (layer->taken > 0) {
        // The records of the bytes taken before have all left: those bytes are sent.
        int16_t taken = layer->taken;
        layer->taken = 0;
        return taken;
    }
    ERR_clear_error();
    int written = SSL_write(layer->ssl, buffer, length < kLargestWrite ? length : kLargestWrite);
    if (written <= 0)
        return broken(layer);
    out = flush_out(layer);
    if (out < 0)
        return -1;
    if (out == 0) {
        layer->taken = static_cast<int16_t>(written);
        errno = EWOULDBLOCK;
        return -1;
    }
    return static_cast<int16_t>(written);
}

// Ready to receive once the session has plain text to give (or has ended): records that
// carry none (tickets, key updates) are taken in and passed over, until the deadline.
int16_t wait_for_plain_text(tls_layer *layer, int64_t deadline_us) {
    for (;;) {
        if (layer->at_end || SSL_pending(layer->ssl) > 0)
            return 1;
        ERR_clear_error();
        char byte;
        int peeked = SSL_peek(layer->ssl, &byte, 1);
        if (peeked > 0)
            return 1;
        int error = SSL_get_error(layer->ssl, peeked);
        if (flush_out(layer) < 0 && error != SSL_ERROR_WANT_READ)
            return -1;
        if (error == SSL_ERROR_ZERO_RETURN ||
            (layer->peer_closed && layer->alert < 0 && error != SSL_ERROR_WANT_WRITE)) {
            layer->at_end = true; // receive reports the end
            return 1;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            int16_t ready = layer->below.io->wait(layer->below.context, 1, deadline_us);
            if (ready <= 0)
                return ready;
            continue;
        }
        if (error != SSL_ERROR_WANT_READ)
            return broken(layer);
        int16_t ready = layer->below.io->wait(layer->below.context, 0, deadline_us);
        if (ready <= 0)
            return ready;
        if (take_in(layer) < 0)
            return -1;
        if (corvus_clock_us() >= deadline_us && SSL_pending(layer->ssl) == 0)
            return 0;
    }
}

int16_t layer_wait(void *context, int16_t for_sending, int64_t deadline_us) {
    tls_layer *layer = layer_of(context);
    if (layer->failed) {
        errno = EPROTO;
        return -1;
    }
    if (!for_sending)
        return wait_for_plain_text(layer, deadline_us);
    int out = flush_out(layer);
    if (out != 0)
        return out > 0 ? 1 : -1;
    return layer->below.io->wait(layer->below.context, 1, deadline_us);
}

// The server's verdict on the handshake comes after the client's side of it is over (in
// TLS 1.3 a refused client certificate is an alert in place of the first data): a fatal
// alert before any data is that verdict.
// A send that failed may have met a server that has already sent its alert and closed:
// what has come is read first, without waiting.
auth_stat layer_refusal(void *context) {
    tls_layer *layer = layer_of(context);
    if (layer->data_seen)
        return AUTH_OK;
    for (int reads = 0; reads < 16 && layer->alert < 0 && !layer->peer_closed &&
                        layer->below.io->wait(layer->below.context, 0, corvus_clock_us()) > 0 &&
                        take_in(layer) > 0;
         ++reads) {
        ERR_clear_error();
        char byte;
        SSL_peek(layer->ssl, &byte, 1);
    }
    ERR_clear_error();
    return layer->alert >= 0 ? AUTH_REJECTED_CREDENTIAL : AUTH_OK;
}

void free_layer(tls_layer *layer) {
    SSL_free(layer->ssl); // and the pair's end it holds
    BIO_free(layer->network);
    layer->~tls_layer();
    OPENSSL_free(layer);
}

// The session ends with a closure alert, sent if the socket takes it at once.
void layer_release(void *context) {
    tls_layer *layer = layer_of(context);
    if (layer->established && !layer->failed && !layer->at_end) {
        ERR_clear_error();
        if (SSL_shutdown(layer->ssl) >= 0)
            flush_out(layer);
    }
    ERR_clear_error();
    free_layer(layer);
}

const corvus_tcp_io kSessionIo = {layer_receive, layer_send, layer_wait, layer_refusal,
                                  layer_release};

// ---- A client whose start failed -------------------------------------------------------
// It carries no call, so that nothing goes in clear after a failed start: each call
// fails as the start did (its context is the reason of an authentication failure, or
// AUTH_OK for the others, which report RPC_CANT_SEND with ECONNABORTED).

const auth_stat kRefusalReasons[] = {AUTH_OK,
                                     AUTH_BOGUS_CREDENTIAL,
                                     AUTH_REJECTED_CREDENTIAL,
                                     AUTH_BOGUS_VERIFIER,
                                     AUTH_REJECTED_VERIFIER,
                                     AUTH_TOO_WEAK,
                                     AUTH_INVALID_RESPONSE};

int16_t refuse_io(void *, char *, uint16_t) {
    errno = ECONNABORTED;
    return -1;
}
int16_t refuse_send(void *, const char *, uint16_t) {
    errno = ECONNABORTED;
    return -1;
}
int16_t refuse_wait(void *, int16_t, int64_t) {
    errno = ECONNABORTED;
    return -1;
}
auth_stat failed_start_refusal(void *context) {
    return *static_cast<const auth_stat *>(context);
}

const corvus_tcp_io kFailedStartIo = {refuse_io, refuse_send, refuse_wait, failed_start_refusal,
                                      nullptr};

// ---- The start -------------------------------------------------------------------------

struct start {
    rpc_client *client;
    corvus_tls_outcome *outcome;
    rpc_error error;
};

[[gnu::format(printf, 2, 3)]] void say(start &s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(s.outcome->reason, sizeof s.outcome->reason, format, args);
    va_end(args);
}

rpc_status finish(start &s, corvus_tls_state state) {
    s.outcome->state = state;
    if (state == CORVUS_TLS_FAILED) {
        size_t reason = 0;
        if (s.error.status == RPC_AUTH_ERROR && s.error.why > 0 &&
            s.error.why < static_cast<int>(sizeof kRefusalReasons / sizeof kRefusalReasons[0]))
            reason = static_cast<size_t>(s.error.why);
        corvus_clnttcp_push_io(s.client, &kFailedStartIo,
                               const_cast<auth_stat *>(&kRefusalReasons[reason]));
    }
    corvus_clnttcp_set_error(s.client, &s.error);
    ERR_clear_error();
    return s.error.status;
}

rpc_status fail(start &s, rpc_status status, int16_t error_number = 0) {
    s.error = {};
    s.error.status = status;
    s.error.errno_value = error_number;
    return finish(s, CORVUS_TLS_FAILED);
}

rpc_status refuse(start &s, auth_stat why) {
    s.error = {};
    s.error.status = RPC_AUTH_ERROR;
    s.error.why = why;
    return finish(s, CORVUS_TLS_FAILED);
}

// The ALPN extension's list of one protocol: its length byte, then its name.
bool alpn_list(const char *protocol, unsigned char *list, unsigned *length) {
    size_t name = std::strlen(protocol);
    if (name == 0 || name > 255)
        return false;
    list[0] = static_cast<unsigned char>(name);
    std::memcpy(list + 1, protocol, name);
    *length = static_cast<unsigned>(name + 1);
    return true;
}

// The context of the settings: TLS 1.3 at least, the server's certificate checked
// against the trusted ones, the client's certificate and key, the ALPN offer. Null when
// the settings cannot be used; the reason is said.
SSL_CTX *context_for(start &s, const corvus_tls_client_settings &settings) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        say(s, "no TLS context: %s", openssl_reason("out of memory"));
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    bool own_store = settings.ca_file || settings.ca_directory;
    if (own_store
            ? SSL_CTX_load_verify_locations(context, settings.ca_file, settings.ca_directory) != 1
            : SSL_CTX_set_default_verify_paths(context) != 1) {
        say(s, "the trusted certificates (%s) cannot be used: %s",
            settings.ca_file        ? settings.ca_file
            : settings.ca_directory ? settings.ca_directory
                                    : "system store",
            openssl_reason("unreadable"));
        SSL_CTX_free(context);
        return nullptr;
    }
    if (!settings.certificate_file != !settings.key_file) {
        say(s, "a client certificate needs its key, and a key its certificate");
        SSL_CTX_free(context);
        return nullptr;
    }
    if (settings.certificate_file &&
        !use_certificate(context, settings.certificate_file, settings.key_file)) {
        say(s, "the client certificate %s with key %s cannot be used: %s",
            settings.certificate_file, settings.key_file, openssl_reason("unreadable"));
        SSL_CTX_free(context);
        return nullptr;
    }
    unsigned char list[256];
    unsigned list_length = 0;
    if (settings.alpn && (!alpn_list(settings.alpn, list, &list_length) ||
                          SSL_CTX_set_alpn_protos(context, list, list_length) != 0)) {
        say(s, "the ALPN protocol identifier must be 1 to 255 bytes");
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool is_address(const char *name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// The session object over a new BIO pair, to check the server's certificate for the
// name: an address as an address, a host name as a name (also sent as the server name
// indication, which never carries an address).
tls_layer *new_layer(start &s, SSL_CTX *context, const corvus_tcp_link &link, const char *name) {
    void *block = OPENSSL_zalloc(sizeof(tls_layer));
    if (!block) {
        say(s, "out of memory");
        return nullptr;
    }
    auto *layer = new (block) tls_layer{};
    layer->below = link;
    layer->alert = -1;
    bool made = session_over_pair(context, &layer->ssl, &layer->network);
    if (made) {
        SSL_set_app_data(layer->ssl, layer);
        SSL_set_info_callback(layer->ssl, note_alert);
        SSL_set_mode(layer->ssl,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_connect_state(layer->ssl);
        X509_VERIFY_PARAM *check = SSL_get0_param(layer->ssl);
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        made = is_address(name) ? X509_VERIFY_PARAM_set1_ip_asc(check, name) == 1
                                : SSL_set1_host(layer->ssl, name) == 1 &&
                                      SSL_set_tlsext_host_name(layer->ssl, name) == 1;
    }
    if (!made) {
        say(s, "no TLS session for %s: %s", name, openssl_reason("out of memory"));
        free_layer(layer);
        return nullptr;
    }
    return layer;
}

// Why the handshake failed, as an authentication error: the server refused it (an alert,
// or the connection closed), or this side did (the certificate, the ALPN, bytes that are
// not TLS).
rpc_status handshake_failed(start &s, tls_layer *layer, const char *name) {
    long verified = SSL_get_verify_result(layer->ssl);
    if (verified != X509_V_OK) {
        say(s, "the server's certificate for %s failed the check: %s", name,
            X509_verify_cert_error_string(verified));
        return refuse(s, AUTH_INVALID_RESPONSE);
    }
    if (layer->alert >= 0) {
        say(s, "the server refused the TLS handshake: alert %s",
            SSL_alert_desc_string_long(layer->alert));
        return refuse(s, AUTH_REJECTED_CREDENTIAL);
    }
    if (layer->peer_closed) {
        say(s, "the server closed the connection during the TLS handshake");
        return refuse(s, AUTH_REJECTED_CREDENTIAL);
    }
    say(s, "the server's answer is not a TLS handshake: %s", openssl_reason("protocol error"));
    return refuse(s, AUTH_INVALID_RESPONSE);
}

// Sends all that the session has encrypted by the deadline: 0, or the errno.
int flush_by(tls_layer *layer, int64_t deadline_us) {
    for (;;) {
        int out = flush_out(layer);
        if (out > 0)
            return 0;
        if (out < 0)
            return errno;
        int16_t ready = layer->below.io->wait(layer->below.context, 1, deadline_us);
        if (ready == 0)
            return ETIMEDOUT;
        if (ready < 0 && errno != EINTR)
            return errno;
    }
}

// The handshake, non-blocking: each flight of the client leaves whole before the
// server's answer is waited for, every wait ending by the deadline.
rpc_status handshake(start &s, tls_layer *layer, const char *name, const char *alpn,
                     int64_t deadline_us) {
    for (;;) {
        ERR_clear_error();
        int done = SSL_do_handshake(layer->ssl);
        int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(layer->ssl, done);
        if (int sending = flush_by(layer, deadline_us)) {
            if (sending == ETIMEDOUT) {
                say(s, "the TLS handshake did not end within the timeout");
                return fail(s, RPC_TIMED_OUT);
            }
            if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ) {
                say(s, "the server closed the connection during the TLS handshake");
                return refuse(s, AUTH_REJECTED_CREDENTIAL);
            }
        }
        if (done == 1)
            break;
        if (error != SSL_ERROR_WANT_READ || layer->peer_closed)
            return handshake_failed(s, layer, name);
        int16_t ready = layer->below.io->wait(layer->below.context, 0, deadline_us);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 || (ready > 0 && corvus_clock_us() >= deadline_us)) {
            say(s, "the TLS handshake did not end within the timeout");
            return fail(s, RPC_TIMED_OUT);
        }
        if (ready < 0 || take_in(layer) < 0) {
            say(s, "the connection failed during the TLS handshake: %s", std::strerror(errno));
            return refuse(s, AUTH_REJECTED_CREDENTIAL);
        }
    }
    if (alpn) {
        const unsigned char *chosen = nullptr;
        unsigned chosen_length = 0;
        SSL_get0_alpn_selected(layer->ssl, &chosen, &chosen_length);
        if (chosen_length != std::strlen(alpn) || std::memcmp(chosen, alpn, chosen_length) != 0) {
            say(s, "the server chose no ALPN protocol %s", alpn);
            return refuse(s, AUTH_INVALID_RESPONSE);
        }
    }
    layer->established = true;
    say(s, "TLS is on: %s, %s", SSL_get_version(layer->ssl), SSL_get_cipher_name(layer->ssl));
    s.error = {};
    return RPC_SUCCESS;
}

int64_t span_us(const timeval &timeout) {
    int64_t span = int64_t{static_cast<int32_t>(timeout.tv_sec)} * 1'000'000 +
                   static_cast<int32_t>(timeout.tv_usec);
    return span > 0 ? span : 0;
}

uint32_t probe_xid() {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return static_cast<uint32_t>(corvus_clock_us());
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

const char *describe_refusal(const rpc_error &error) {
    if (error.status == RPC_AUTH_ERROR)
        return "denied the probe";
    if (error.status == RPC_SUCCESS)
        return "accepted the probe without offering TLS";
    return "answered the probe with an error";
}

rpc_status start_tls(start &s, const corvus_tls_client_settings &settings, timeval timeout) {
    corvus_tcp_link link{};
    if (!corvus_clnttcp_link(s.client, &link)) {
        say(s, "TLS starts only on a TCP client that has carried no call");
        s.outcome->state = CORVUS_TLS_FAILED;
        s.error = {};
        s.error.status = RPC_SYSTEM_ERROR;
        s.error.errno_value = EINVAL;
        return s.error.status;
    }
    const int64_t deadline_us = corvus_clock_us() + span_us(timeout);
    char address[INET6_ADDRSTRLEN] = "";
    if (link.family == AF_INET6)
        inet_ntop(AF_INET6, &link.address6.sin6_addr, address, sizeof address);
    else
        inet_ntop(AF_INET, &link.address.sin_addr, address, sizeof address);
    const char *name = settings.server_name ? settings.server_name : address;

    SSL_CTX *context = context_for(s, settings);
    if (!context)
        return fail(s, RPC_SYSTEM_ERROR, EINVAL);
    tls_layer *layer = new_layer(s, context, link, name);
    SSL_CTX_free(context); // the session holds it
    if (!layer)
        return fail(s, RPC_SYSTEM_ERROR, ENOMEM);

    probe_result probe =
        run_probe(link.io, link.context, probe_xid(), link.program, link.version, deadline_us);
    if (probe.answer != probe_answer::starttls) {
        free_layer(layer);
        if (probe.answer == probe_answer::failed) {
            say(s, "the probe for TLS had no answer that could be read");
            s.error = probe.error;
            return finish(s, CORVUS_TLS_FAILED);
        }
        if (settings.policy == CORVUS_TLS_OPPORTUNISTIC) {
            say(s, "the server %s: calls go in clear", describe_refusal(probe.error));
            s.error = {};
            return finish(s, CORVUS_TLS_CLEAR);
        }
        say(s, "the server %s, and TLS is required", describe_refusal(probe.error));
        if (probe.error.status == RPC_SUCCESS)
            return refuse(s, AUTH_TOO_WEAK);
        s.error = probe.error;
        return finish(s, CORVUS_TLS_FAILED);
    }
    if (handshake(s, layer, name, settings.alpn, deadline_us) != RPC_SUCCESS) {
        free_layer(layer);
        return s.error.status;
    }
    corvus_clnttcp_push_io(s.client, &kSessionIo, layer);
    return finish(s, CORVUS_TLS_ON);
}

} // namespace
} // namespace corvus::tls

using namespace corvus::tls;

extern "C" CORVUS_TLS_API rpc_status
corvus_tls_client_start(rpc_client *client, const corvus_tls_client_settings *settings,
                        struct timeval timeout, corvus_tls_outcome *outcome) {
    corvus_tls_outcome ignored;
    start s{client, outcome ? outcome : &ignored, {}};
    *s.outcome = corvus_tls_outcome{};
    if (!settings) {
        say(s, "no settings");
        s.error.status = RPC_SYSTEM_ERROR;
        s.error.errno_value = EINVAL;
        return s.error.status;
    }
    return start_tls(s, *settings, timeout);
}
