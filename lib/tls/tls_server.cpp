// The server side of RPC with TLS: a layer on a TCP listener of libcorvus, told of each
// connection the listener accepts (svc/svc_tcp_io.h). On each connection it screens the
// calls the transport decodes: the probe (a NULL call with credential AUTH_TLS) is
// answered with the STARTTLS verifier, and once that answer has left the layer expects a
// ClientHello and makes the handshake, a step each time the socket has bytes, inside
// svc_run's connection loop; the transport times it as an incomplete record. Then the
// connection's records travel inside the session. OpenSSL works on a BIO pair whose
// network end this file empties into, and fills from, the socket's I/O of the core, so
// that no OpenSSL call ever waits.
#include "lib/svc/svc_tcp_io.h"
#include "lib/tls/server_boundary.h"

#include <corvus/tls.h>

#include <openssl/err.h>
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

// As on the client's side: each direction of the pair holds a whole TLS record with room
// to spare, one write into the session takes at most a record's worth of plain text, and
// one move between the socket and the pair stays within the 16-bit counts.
constexpr size_t kPairBuffer = 20 * 1024;
constexpr uint16_t kLargestWrite = 16 * 1024;
constexpr uint16_t kLargestMove = 16 * 1024;

// ---- The listener's settings -----------------------------------------------------------

// Shared by the listener and the connections it accepted, so that a connection keeps
// them after the listener has gone or changed its settings.
struct server_tls {
    int references;
    SSL_CTX *context;
    corvus_tls_server_policy policy;
    unsigned char alpn[256]; // the identifier, its length first (ALPN's list of one)
};

void release_settings(void *context) {
    auto *settings = static_cast<server_tls *>(context);
    if (--settings->references > 0)
        return;
    SSL_CTX_free(settings->context);
    OPENSSL_free(settings);
}

// ---- A connection ----------------------------------------------------------------------

using phase = server_phase;

struct server_connection {
    corvus_svc_tcp_below below; // the socket's I/O
    server_tls *settings;
    SSL *ssl;
    BIO *network; // the pair's end that the socket side reads and writes
    phase step;
    hello_head head;
    // The pair holds part of a record only, and the socket had no more: what the
    // transport reads next waits for the socket.
    bool starved;
    bool peer_closed;
    // Plain text the session took while its records could not all leave yet: reported
    // as sent once they have (send gets the same bytes again).
    int16_t taken;
    corvus_tls_peer peer;
};

server_connection *connection_of(void *context) {
    return static_cast<server_connection *>(context);
}

bool would_block(int16_t result) {
    return result == 0 ||
           (result < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR));
}

int16_t fail_with(server_connection *c, int error) {
    c->step = phase::failed;
    ERR_clear_error();
    errno = error;
    return -1;
}

int16_t nothing_now() {
    errno = EWOULDBLOCK;
    return -1;
}

// Sends what the session has encrypted, without waiting: 1 all of it has left, 0 the
// socket has no room for the rest, -1 with errno.
int flush_out(server_connection *c) {
    if (!c->network)
        return 1;
    for (;;) {
        char *data = nullptr;
        int pending = BIO_nread0(c->network, &data);
        if (pending <= 0)
            return 1;
        uint16_t chunk = pending < kLargestMove ? static_cast<uint16_t>(pending) : kLargestMove;
        int16_t sent = c->below.io->send(c->below.context, data, chunk);
        if (sent > 0) {
            BIO_nread(c->network, &data, sent);
            continue;
        }
        return would_block(sent) ? 0 : -1;
    }
}

// Until the ClientHello's first bytes are in, each byte is looked at before OpenSSL sees
// it: bytes that are not a ClientHello get no answer at all, not even an alert.
bool still_a_hello(server_connection *c, const char *bytes, int count) {
    hello_look look = look_at_hello(&c->head, bytes, static_cast<size_t>(count));
    if (look == hello_look::client_hello)
        c->step = phase::handshake;
    return look != hello_look::not_a_hello;
}

// One read of the socket into the pair: 1 bytes came, 0 nothing now, -1 the connection
// ended (peer_closed) or failed (errno).
int take_in(server_connection *c) {
    char *space = nullptr;
    int room = BIO_nwrite0(c->network, &space);
    if (room <= 0)
        return 0; // the session has not read what it holds yet
    uint16_t ask = room < kLargestMove ? static_cast<uint16_t>(room) : kLargestMove;
    int16_t got = c->below.io->receive(c->below.context, space, ask);
    if (got > 0) {
        if (c->step == phase::hello && !still_a_hello(c, space, got)) {
            errno = EPROTO;
            return -1;
        }
        BIO_nwrite(c->network, &space, got);
        c->starved = false;
        return 1;
    }
    if (got == 0) {
        c->peer_closed = true;
        BIO_shutdown_wr(c->network); // the session sees the end of its input
        return -1;
    }
    return would_block(got) ? 0 : -1;
}

// ---- The peer's identity ---------------------------------------------------------------

// Appends one name, with the comma before it, when the whole of it fits.
void add_name(char *names, size_t size, const char *kind, const char *name, size_t length) {
    size_t used = std::strlen(names);
    size_t needed = (used ? 1 : 0) + std::strlen(kind) + 1 + length;
    if (used + needed + 1 > size)
        return;
    std::snprintf(names + used, size - used, "%s%s:%.*s", used ? "," : "", kind,
                  static_cast<int>(length), name);
}

void add_general_name(char *names, size_t size, const GENERAL_NAME *name) {
    int type = 0;
    auto *value = static_cast<ASN1_STRING *>(GENERAL_NAME_get0_value(name, &type));
    if (!value)
        return;
    const char *data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(value));
    auto length = static_cast<size_t>(ASN1_STRING_length(value));
    if (std::memchr(data, 0, length) && type != GEN_IPADD)
        return; // a name with a zero byte in it names nothing
    switch (type) {
    case GEN_DNS:
        add_name(names, size, "DNS", data, length);
        break;
    case GEN_EMAIL:
        add_name(names, size, "email", data, length);
        break;
    case GEN_URI:
        add_name(names, size, "URI", data, length);
        break;
    case GEN_IPADD: {
        char text[INET6_ADDRSTRLEN] = "";
        int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
        if (family && inet_ntop(family, data, text, sizeof text))
            add_name(names, size, "IP", text, std::strlen(text));
        break;
    }
    default:
        break;
    }
}

// The verified client certificate's subject and names; nothing when there is none.
void learn_peer(server_connection *c) {
    c->peer.state = CORVUS_TLS_ON;
    X509 *certificate = SSL_get1_peer_certificate(c->ssl);
    if (!certificate)
        return;
    if (SSL_get_verify_result(c->ssl) == X509_V_OK) {
        c->peer.verified = 1;
        BIO *text = BIO_new(BIO_s_mem());
        if (text &&
            X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >= 0) {
            int got = BIO_read(text, c->peer.subject, sizeof c->peer.subject - 1);
            c->peer.subject[got > 0 ? got : 0] = '\0';
        }
        BIO_free(text);
        auto *names = static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
            add_general_name(c->peer.names, sizeof c->peer.names, sk_GENERAL_NAME_value(names, i));
        GENERAL_NAMES_free(names);
    }
    X509_free(certificate);
}

// ---- The connection's I/O --------------------------------------------------------------

// A step of the handshake with what has come: would-block until it is done, then the
// session's first plain text if any came with its end.
int16_t session_read(server_connection *c, char *buffer, uint16_t length);

int16_t handshake_step(server_connection *c, char *buffer, uint16_t length) {
    int took = take_in(c);
    if (took < 0)
        return c->peer_closed && c->head.got == 0 ? 0 : fail_with(c, EPROTO);
    if (c->step == phase::hello)
        return nothing_now();
    ERR_clear_error();
    int done = SSL_do_handshake(c->ssl);
    int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, done);
    if (flush_out(c) < 0 && done == 1)
        return fail_with(c, EPROTO);
    if (done != 1)
        return error == SSL_ERROR_WANT_READ ? nothing_now() : fail_with(c, EPROTO);
    c->step = phase::session;
    learn_peer(c);
    return session_read(c, buffer, length);
}

int16_t session_read(server_connection *c, char *buffer, uint16_t length) {
    bool took = false;
    for (;;) {
        ERR_clear_error();
        int got = SSL_read(c->ssl, buffer, length < kLargestMove ? length : kLargestMove);
        if (got > 0) {
            if (flush_out(c) < 0)
                return fail_with(c, EPIPE);
            return static_cast<int16_t>(got);
        }
        int error = SSL_get_error(c->ssl, got);
        if (error == SSL_ERROR_ZERO_RETURN || (c->peer_closed && error != SSL_ERROR_WANT_WRITE))
            return 0;
        if (error == SSL_ERROR_WANT_WRITE)
            return flush_out(c) < 0 ? fail_with(c, EPIPE) : nothing_now();
        if (error != SSL_ERROR_WANT_READ)
            return fail_with(c, EPROTO);
        if (flush_out(c) < 0)
            return fail_with(c, EPIPE);
        if (took) {
            c->starved = true;
            return nothing_now();
        }
        int in = take_in(c);
        if (in < 0 && !c->peer_closed)
            return fail_with(c, errno ? errno : EPIPE);
        if (in == 0) {
            c->starved = true;
            return nothing_now();
        }
        took = true;
    }
}

int16_t layer_receive(void *context, char *buffer, uint16_t length) {
    server_connection *c = connection_of(context);
    switch (c->step) {
    case phase::clear:
        return c->below.io->receive(c->below.context, buffer, length);
    case phase::offered:
        return nothing_now();
    case phase::hello:
    case phase::handshake:
        return handshake_step(c, buffer, length);
    case phase::session:
        return session_read(c, buffer, length);
    case phase::failed:
        break;
    }
    errno = EPROTO;
    return -1;
}

int16_t layer_send(void *context, const char *buffer, uint16_t length) {
    server_connection *c = connection_of(context);
    if (c->step == phase::clear || c->step == phase::offered)
        return c->below.io->send(c->below.context, buffer, length);
    if (c->step != phase::session) {
        errno = EPROTO;
        return -1;
    }
    int out = flush_out(c);
    if (out < 0)
        return fail_with(c, EPIPE);
    if (out == 0)
        return nothing_now();
    if (c->taken > 0) {
        int16_t taken = c->taken;
        c->taken = 0;
        return taken;
    }
    ERR_clear_error();
    int written = SSL_write(c->ssl, buffer, length < kLargestWrite ? length : kLargestWrite);
    if (written <= 0)
        return fail_with(c, EPROTO);
    out = flush_out(c);
    if (out < 0)
        return fail_with(c, EPIPE);
    if (out == 0) {
        c->taken = static_cast<int16_t>(written);
        return nothing_now();
    }
    return static_cast<int16_t>(written);
}

// Plain text already decrypted, or whole records in the pair that the socket's readiness
// does not show.
rpc_bool layer_holds_input(void *context) {
    server_connection *c = connection_of(context);
    if (c->step != phase::session)
        return 0;
    return SSL_pending(c->ssl) > 0 || (!c->starved && BIO_ctrl_pending(SSL_get_rbio(c->ssl)) > 0);
}

rpc_bool layer_opening(void *context) {
    phase step = connection_of(context)->step;
    return step == phase::hello || step == phase::handshake;
}

rpc_bool layer_wants_output(void *context) {
    server_connection *c = connection_of(context);
    return c->network && c->step != phase::failed && BIO_ctrl_pending(c->network) > 0;
}

int16_t layer_flush(void *context) {
    server_connection *c = connection_of(context);
    if (c->step == phase::failed)
        return 0;
    return flush_out(c) < 0 ? fail_with(c, EPIPE) : 0;
}

corvus_svc_verdict layer_screen(void *context, const rpc_msg *call, opaque_auth *verifier,
                                auth_stat *why) {
    server_connection *c = connection_of(context);
    return screen_call(&c->step, c->settings->policy, call, verifier, why);
}

// The answer has left: the session object over a new pair, waiting for the ClientHello.
void layer_answered(void *context) {
    server_connection *c = connection_of(context);
    if (c->step != phase::offered)
        return;
    BIO *internal = nullptr;
    c->ssl = SSL_new(c->settings->context);
    if (!c->ssl || BIO_new_bio_pair(&internal, kPairBuffer, &c->network, kPairBuffer) != 1) {
        fail_with(c, ENOMEM);
        return;
    }
    SSL_set_bio(c->ssl, internal, internal);
    SSL_set_accept_state(c->ssl);
    c->step = phase::hello;
}

// The session ends with a closure alert, sent if the socket takes it at once.
void layer_release(void *context) {
    server_connection *c = connection_of(context);
    if (c->step == phase::session && !c->peer_closed) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);
        flush_out(c);
    }
    SSL_free(c->ssl); // and the pair's end it holds
    BIO_free(c->network);
    ERR_clear_error();
    release_settings(c->settings);
    OPENSSL_free(c);
}

const corvus_svc_tcp_io kServerIo = {
    layer_receive, layer_send,   layer_holds_input, layer_opening, layer_wants_output,
    layer_flush,   layer_screen, layer_answered,    layer_release,
};

// A connection the listener accepted: clear until its caller probes. Without memory for
// the layer the connection is served as a server without TLS would serve it, except
// that a server requiring TLS cannot serve it at all.
void connection_accepted(void *context, svc_transport *connection) {
    auto *settings = static_cast<server_tls *>(context);
    void *block = OPENSSL_zalloc(sizeof(server_connection));
    if (!block) {
        if (settings->policy == CORVUS_TLS_SERVER_REQUIRED)
            connection->ops->destroy(connection);
        return;
    }
    auto *c = new (block) server_connection{};
    c->settings = settings;
    c->step = phase::clear;
    c->peer.state = CORVUS_TLS_CLEAR;
    if (!corvus_svctcp_push_io(connection, &kServerIo, c, &c->below)) {
        OPENSSL_free(c);
        return;
    }
    ++settings->references;
}

const corvus_svc_tcp_layer kServerLayer = {connection_accepted, release_settings};

// ---- Enabling a listener ---------------------------------------------------------------

[[gnu::format(printf, 2, 3)]] void say(corvus_tls_outcome *outcome, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(outcome->reason, sizeof outcome->reason, format, args);
    va_end(args);
}

const char *openssl_reason(const char *fallback) {
    unsigned long code = ERR_peek_last_error();
    const char *text = code ? ERR_reason_error_string(code) : nullptr;
    return text ? text : fallback;
}

// The client must offer the identifier: a ClientHello without ALPN is refused as one
// that offers another.
int require_alpn(SSL *ssl, int *alert, void *) {
    const unsigned char *offered = nullptr;
    size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &offered,
                                  &length) == 1)
        return SSL_CLIENT_HELLO_SUCCESS;
    *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
    return SSL_CLIENT_HELLO_ERROR;
}

int choose_alpn(SSL *, const unsigned char **chosen, unsigned char *chosen_length,
                const unsigned char *offered, unsigned offered_length, void *argument) {
    auto *settings = static_cast<server_tls *>(argument);
    unsigned char *out = nullptr;
    if (SSL_select_next_proto(&out, chosen_length, settings->alpn, settings->alpn[0] + 1u, offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *chosen = out;
    return SSL_TLSEXT_ERR_OK;
}

// The context of the settings: TLS 1.3 at least, the server's certificate and key, the
// client certificates' check, ALPN. Null when the settings cannot be used; the reason is
// said.
SSL_CTX *context_for(corvus_tls_outcome *outcome, const corvus_tls_server_settings &settings,
                     server_tls *made) {
    if (!settings.certificate_file || !settings.key_file) {
        say(outcome, "a server needs its certificate and its key");
        return nullptr;
    }
    size_t alpn_length = settings.alpn ? std::strlen(settings.alpn) : 0;
    if (settings.alpn && (alpn_length == 0 || alpn_length > 255)) {
        say(outcome, "the ALPN protocol identifier must be 1 to 255 bytes");
        return nullptr;
    }
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        say(outcome, "no TLS context: %s", openssl_reason("out of memory"));
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    // No session is resumed: each connection makes a whole handshake, and sends no ticket.
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(context, settings.certificate_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, settings.key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        say(outcome, "the certificate %s with key %s cannot be used: %s", settings.certificate_file,
            settings.key_file, openssl_reason("unreadable"));
        SSL_CTX_free(context);
        return nullptr;
    }
    if (settings.client_ca_file || settings.client_ca_directory) {
        if (SSL_CTX_load_verify_locations(context, settings.client_ca_file,
                                          settings.client_ca_directory) != 1) {
            say(outcome, "the client certificates' authorities (%s) cannot be used: %s",
                settings.client_ca_file ? settings.client_ca_file : settings.client_ca_directory,
                openssl_reason("unreadable"));
            SSL_CTX_free(context);
            return nullptr;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // The request for a certificate names the authorities of the file, so that a
        // client with several certificates can choose.
        if (settings.client_ca_file) {
            STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(settings.client_ca_file);
            if (names)
                SSL_CTX_set_client_CA_list(context, names);
        }
    }
    if (settings.alpn) {
        made->alpn[0] = static_cast<unsigned char>(alpn_length);
        std::memcpy(made->alpn + 1, settings.alpn, alpn_length);
        SSL_CTX_set_client_hello_cb(context, require_alpn, nullptr);
        SSL_CTX_set_alpn_select_cb(context, choose_alpn, made);
    }
    return context;
}

rpc_status refuse_settings(corvus_tls_outcome *outcome) {
    outcome->state = CORVUS_TLS_FAILED;
    ERR_clear_error();
    errno = EINVAL;
    return RPC_SYSTEM_ERROR;
}

} // namespace
} // namespace corvus::tls

using namespace corvus::tls;

extern "C" CORVUS_TLS_API void
corvus_tls_server_settings_init(corvus_tls_server_settings *settings) {
    *settings = corvus_tls_server_settings{};
    settings->policy = CORVUS_TLS_SERVER_OPTIONAL;
}

extern "C" CORVUS_TLS_API rpc_status
corvus_tls_server_enable(svc_transport *tcp_listener, const corvus_tls_server_settings *settings,
                         corvus_tls_outcome *outcome) {
    corvus_tls_outcome ignored;
    if (!outcome)
        outcome = &ignored;
    *outcome = corvus_tls_outcome{};
    if (!settings || (settings->policy != CORVUS_TLS_SERVER_OPTIONAL &&
                      settings->policy != CORVUS_TLS_SERVER_REQUIRED)) {
        say(outcome, "no settings, or a policy that is neither optional nor required");
        return refuse_settings(outcome);
    }
    if (!tcp_listener) {
        say(outcome, "the transport is no TCP listener");
        return refuse_settings(outcome);
    }
    void *block = OPENSSL_zalloc(sizeof(server_tls));
    if (!block) {
        say(outcome, "out of memory");
        return refuse_settings(outcome);
    }
    auto *made = new (block) server_tls{};
    made->references = 1;
    made->policy = settings->policy;
    made->context = context_for(outcome, *settings, made);
    if (!made->context) {
        OPENSSL_free(made);
        return refuse_settings(outcome);
    }
    // The listener's layer before, if any, is released; on a transport of another kind
    // nothing changes.
    if (!corvus_svctcp_set_layer(tcp_listener, &kServerLayer, made)) {
        release_settings(made);
        say(outcome, "the transport is no TCP listener");
        return refuse_settings(outcome);
    }
    outcome->state = CORVUS_TLS_ON;
    say(outcome, "TLS offered (%s)%s%s",
        settings->policy == CORVUS_TLS_SERVER_REQUIRED ? "required" : "optional",
        settings->client_ca_file || settings->client_ca_directory ? ", client certificates checked"
                                                                  : "",
        settings->alpn ? ", ALPN required" : "");
    return RPC_SUCCESS;
}

extern "C" CORVUS_TLS_API rpc_bool corvus_tls_peer_of(const svc_request *request,
                                                      corvus_tls_peer *peer) {
    void *context = request ? corvus_svctcp_io_context(request->transport, &kServerIo) : nullptr;
    if (!context) {
        *peer = corvus_tls_peer{};
        peer->state = CORVUS_TLS_CLEAR;
        return 0;
    }
    *peer = connection_of(context)->peer;
    return 1;
}
