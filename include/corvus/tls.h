/*
 * CORVUS TLS: remote procedure calls protected by TLS on a TCP connection (RFC 9289).
 *
 * The interface of libcorvus-tls, a library of its own beside libcorvus: programs that
 * want TLS link both (pkg-config corvus-tls, or corvus::tls of the CMake package), and
 * programs that do not need only the C library. It compiles as C11 and as C++.
 *
 * A client starts TLS on a TCP client before its first call: the library probes the
 * server with a NULL call whose credential is AUTH_TLS, and when the server answers
 * that it offers TLS, makes the TLS handshake (TLS 1.3) on the same connection. Every
 * call after that travels inside the TLS session, record marking unchanged.
 */
#ifndef CORVUS_TLS_H
#define CORVUS_TLS_H

#include <corvus/corvus.h>

#if defined(__GNUC__)
#define CORVUS_TLS_API __attribute__((visibility("default")))
#else
#define CORVUS_TLS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The credential flavor of the probe (RFC 9289): its body is empty. */
#define AUTH_TLS 7
/* The body of the AUTH_NONE verifier with which a server that offers TLS answers the
 * probe: these 8 ASCII bytes, without a terminating zero. */
#define CORVUS_TLS_STARTTLS "STARTTLS"
#define CORVUS_TLS_STARTTLS_LENGTH 8u

/* What a client does when the server offers no TLS. */
typedef int16_t corvus_tls_policy;
enum {
    /* The start fails unless TLS is on at its end: never a call in clear. */
    CORVUS_TLS_REQUIRED = 0,
    /* Calls go in clear when, and only when, the server's answer to the probe says it
     * offers no TLS. A server that offers TLS and then fails the handshake fails the
     * start as under CORVUS_TLS_REQUIRED. */
    CORVUS_TLS_OPPORTUNISTIC = 1
};

/* The settings of a client's TLS, a plain record: fill it with
 * corvus_tls_client_settings_init, then set what differs. The strings are read during
 * corvus_tls_client_start only; the record and its strings stay the caller's. */
typedef struct corvus_tls_client_settings {
    corvus_tls_policy policy;
    /* The host name or the address (dotted IPv4, or IPv6 text) that the server's
     * certificate must name: the host the caller asked for. A name is also sent as the
     * server name indication. Null: the address the client is connected to. */
    const char *server_name;
    /* The certificates to trust for the server's: a PEM file of them, a folder of them
     * by subject hash (as `openssl rehash` leaves it), or both. With neither, the
     * system's store of trusted certificates. */
    const char *ca_file;
    const char *ca_directory;
    /* The client's own certificate (a PEM file, the chain after it) and its private key
     * (PEM), for a server that asks for one; both null: none. */
    const char *certificate_file;
    const char *key_file;
    /* The ALPN protocol identifier to offer, and to require of the server; null (the
     * default) sends no ALPN extension. RFC 9289 registers the identifier of this
     * protocol. */
    const char *alpn;
} corvus_tls_client_settings;

/* The defaults: CORVUS_TLS_REQUIRED, the connected address as the name to check, the
 * system's trusted certificates, no client certificate, no ALPN. */
CORVUS_TLS_API void corvus_tls_client_settings_init(corvus_tls_client_settings *settings);

/* Where a client stands after corvus_tls_client_start. */
typedef int16_t corvus_tls_state;
enum {
    /* The start failed (its status says why). The client carries no call from then on:
     * each fails as the start did. Destroy it and close its socket. */
    CORVUS_TLS_FAILED = 0,
    /* Every call from now on travels inside the TLS session. */
    CORVUS_TLS_ON = 1,
    /* CORVUS_TLS_OPPORTUNISTIC only: the server answered the probe without offering TLS,
     * and calls go in clear. */
    CORVUS_TLS_CLEAR = 2
};

/* What corvus_tls_client_start did, for the caller to show or log. */
typedef struct corvus_tls_outcome {
    corvus_tls_state state;
    /* In words, ending in a zero byte: the protocol and cipher once TLS is on, or why it
     * is not (the server's answer to the probe, the certificate check that failed with
     * OpenSSL's reason, the alert the server sent, the file that could not be used). */
    char reason[200];
} corvus_tls_outcome;

/* Starts TLS on client, a TCP client (clnttcp_create) that has carried no call yet:
 * sends the probe, and when the server offers TLS makes the handshake (TLS 1.3 or
 * later) on the same connection, checking the server's certificate against the trusted
 * certificates and its name against settings->server_name. Every wait ends by the
 * timeout, as a call's do. The client's record stream then reads and writes inside TLS.
 *
 * RPC_SUCCESS with TLS on, or, opportunistically, in clear when the server offers no
 * TLS. Otherwise why not, also what the client's get_error reports:
 *   RPC_SYSTEM_ERROR, EINVAL   the settings cannot be used (a file that cannot be read,
 *                              a key that is not the certificate's), or client is not a
 *                              TCP client that has carried no call
 *   RPC_TIMED_OUT              no answer to the probe, or no end to the handshake, by
 *                              the timeout
 *   RPC_CANT_SEND, RPC_CANT_RECV with errno, RPC_CANT_DECODE_RESULTS
 *                              the probe could not be sent, or its answer read
 *   the answer's own error, or RPC_AUTH_ERROR with AUTH_TOO_WEAK
 *                              CORVUS_TLS_REQUIRED and the server offers no TLS (a
 *                              server that denies the probe, or accepts it without
 *                              offering TLS)
 *   RPC_AUTH_ERROR, AUTH_INVALID_RESPONSE
 *                              the handshake failed on this side: the server's
 *                              certificate is not trusted, has expired or names another
 *                              host, the server chose no ALPN protocol when one was
 *                              asked, or its bytes were not TLS
 *   RPC_AUTH_ERROR, AUTH_REJECTED_CREDENTIAL
 *                              the server refused the handshake (an alert) or closed
 *                              the connection during it
 * A server that wants a client certificate and refuses the one it got (or none) tells
 * so after the client's side of the handshake is over: the first call then fails with
 * RPC_AUTH_ERROR, AUTH_REJECTED_CREDENTIAL. outcome may be null. */
CORVUS_TLS_API rpc_status corvus_tls_client_start(rpc_client *client,
                                                  const corvus_tls_client_settings *settings,
                                                  struct timeval timeout,
                                                  corvus_tls_outcome *outcome);

/* ---- Server side -------------------------------------------------------- */

/* What a server does with a caller that has not started TLS. */
typedef int16_t corvus_tls_server_policy;
enum {
    /* Clear callers are served as before; a caller that probes gets TLS. */
    CORVUS_TLS_SERVER_OPTIONAL = 0,
    /* Only the probe is served in clear: every other call on a clear connection is
     * denied AUTH_ERROR, AUTH_TOO_WEAK. */
    CORVUS_TLS_SERVER_REQUIRED = 1
};

/* The settings of a server's TLS, a plain record: fill it with
 * corvus_tls_server_settings_init, then set what differs. The strings are read during
 * corvus_tls_server_enable only; the record and its strings stay the caller's. */
typedef struct corvus_tls_server_settings {
    corvus_tls_server_policy policy;
    /* The server's certificate (a PEM file, the chain after it) and its private key
     * (PEM): both needed. */
    const char *certificate_file;
    const char *key_file;
    /* The certificates to trust for clients': a PEM file of them, a folder of them by
     * subject hash, or both. Either set: every client must show a certificate that they
     * validate, or the handshake is refused. Neither: no client certificate is asked. */
    const char *client_ca_file;
    const char *client_ca_directory;
    /* The ALPN protocol identifier the client must offer, and that the server then
     * chooses; a client that offers none or another is refused at the handshake. Null
     * (the default): ALPN is not looked at. RFC 9289 registers the identifier of this
     * protocol. */
    const char *alpn;
} corvus_tls_server_settings;

/* The defaults: CORVUS_TLS_SERVER_OPTIONAL, no certificate yet, no client certificate
 * asked, no ALPN. */
CORVUS_TLS_API void corvus_tls_server_settings_init(corvus_tls_server_settings *settings);

/* Offers TLS on every connection that tcp_listener, a TCP listening transport
 * (svctcp_create, or its IPv6 kind), accepts from then on: such a connection answers the
 * probe with STARTTLS and makes the handshake (TLS 1.3 or later) inside svc_run's
 * connection loop without blocking it, within the transport's limit on the time a record
 * may take. The listener keeps what it needs; the settings are not read afterwards.
 * Enabling a listener again replaces its settings for the connections it accepts next.
 *
 * RPC_SUCCESS (outcome's state CORVUS_TLS_ON), or RPC_SYSTEM_ERROR with errno EINVAL
 * (state CORVUS_TLS_FAILED): the settings cannot be used (no certificate or key, a file
 * that cannot be read, a key that is not the certificate's, an unknown policy), or
 * tcp_listener is no TCP listener. outcome's reason says why; outcome may be null. */
CORVUS_TLS_API rpc_status corvus_tls_server_enable(svc_transport *tcp_listener,
                                                   const corvus_tls_server_settings *settings,
                                                   corvus_tls_outcome *outcome);

/* Who sent a request, as far as TLS tells. */
typedef struct corvus_tls_peer {
    /* CORVUS_TLS_ON: the request came inside a TLS session; CORVUS_TLS_CLEAR: in clear
     * (or over a transport without TLS). */
    corvus_tls_state state;
    /* 1 when the client showed a certificate that the server's trusted certificates
     * validated (only a server with a client CA asks for one). */
    rpc_bool verified;
    /* The certificate's subject, in RFC 2253 form, and its subject alternative names
     * (DNS names, addresses, e-mail addresses and URIs, each as "DNS:name",
     * "IP:address", "email:address" or "URI:uri"), comma-separated; both empty when
     * verified is 0. Too long a text is cut at a whole name and ends in a zero byte. */
    char subject[256];
    char names[512];
} corvus_tls_peer;

/* Fills peer for a request a service routine is serving: 1 when its transport is a TCP
 * connection of a listener with TLS enabled (state ON or CLEAR), 0 for any other (peer
 * then says CLEAR, not verified, empty names). A service authorises by verified, subject
 * and names, never by a UNIX credential alone. */
CORVUS_TLS_API rpc_bool corvus_tls_peer_of(const svc_request *request, corvus_tls_peer *peer);

#ifdef __cplusplus
}
#endif

#endif
