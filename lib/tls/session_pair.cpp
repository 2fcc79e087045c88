// The session over a BIO pair, shared by the client's and the server's layers.
#include "lib/tls/session_pair.h"

#include <openssl/err.h>

#include <cerrno>

namespace corvus::tls {

// Sets up a TLS session on an in-memory BIO pair and moves its encrypted bytes to the socket. The
// session owns one end, the caller the other; flush_pair drains the caller's end and asks
// would_block whether a stalled send can be retried.
bool would_block(int16_t result) {
    return result == 0 ||
           (result < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR));
}

bool session_over_pair(SSL_CTX *context, SSL **ssl, BIO **network) {
    *ssl = SSL_new(context);
    BIO *inside = nullptr;
    // If SSL_new fails, *network is never written, so the caller must have set it to null
    // beforehand.
    if (!*ssl || BIO_new_bio_pair(&inside, kPairBuffer, network, kPairBuffer) != 1)
        return false;
    SSL_set_bio(*ssl, inside, inside);
    return true;
}

int flush_pair(BIO *network, socket_send send, void *socket_context) {
    for (;;) {
        char *data = nullptr;
        int pending = BIO_nread0(network, &data);
        if (pending <= 0)
            return 1;
        uint16_t chunk = pending < kLargestMove ? static_cast<uint16_t>(pending) : kLargestMove;
        int16_t sent = send(socket_context, data, chunk);
        if (sent > 0) {
            // BIO_nread0 consumed nothing; dropping just the sent bytes here lets a partial send
            // resume at the rest.
            BIO_nread(network, &data, sent);
            continue;
        }
        return would_block(sent) ? 0 : -1;
    }
}

bool use_certificate(SSL_CTX *context, const char *certificate_file, const char *key_file) {
    return SSL_CTX_use_certificate_chain_file(context, certificate_file) == 1 &&
           SSL_CTX_use_PrivateKey_file(context, key_file, SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(context) == 1;
}

const char *openssl_reason(const char *fallback) {
    // Peeking leaves the error queued until the caller clears it.
    unsigned long code = ERR_peek_last_error();
    const char *text = code ? ERR_reason_error_string(code) : nullptr;
    return text ? text : fallback;
}

} // namespace corvus::tls
