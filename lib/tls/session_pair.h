// What the client's and the server's layers share: the session object over a BIO pair
// whose network end the layer empties into, and fills from, the socket's I/O of the core,
// the sizes of those moves, and OpenSSL's reasons for a failure.
#ifndef CORVUS_TLS_SESSION_PAIR_H
#define CORVUS_TLS_SESSION_PAIR_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

namespace corvus::tls {

// Each direction of the BIO pair holds a whole TLS record with room to spare, so that a
// record the stream writes always fits once the one before has left.
inline constexpr size_t kPairBuffer = 20 * 1024;
// What one write into the session takes at most: one record's worth of plain text.
inline constexpr uint16_t kLargestWrite = 16 * 1024;
// What one move between the socket and the pair takes at most, within the 16-bit counts.
inline constexpr uint16_t kLargestMove = 16 * 1024;

// The socket's send of the core, as both sides' hooks have it.
using socket_send = int16_t (*)(void *context, const char *buffer, uint16_t length);

// Whether a socket I/O that moved nothing is one to try again later.
bool would_block(int16_t result);

// A session object of the context over a new BIO pair: *network is the pair's end the
// socket side reads and writes. False when either could not be made; what was made is
// in *ssl and *network for the caller to free.
bool session_over_pair(SSL_CTX *context, SSL **ssl, BIO **network);

// Sends what the session has encrypted, without waiting: 1 all of it has left, 0 the
// socket has no room for the rest, -1 with errno.
int flush_pair(BIO *network, socket_send send, void *socket_context);

// Loads the certificate chain and its private key, and checks that they go together.
bool use_certificate(SSL_CTX *context, const char *certificate_file, const char *key_file);

// OpenSSL's reason for the last failure, or the fallback when it gave none.
const char *openssl_reason(const char *fallback);

} // namespace corvus::tls

#endif
