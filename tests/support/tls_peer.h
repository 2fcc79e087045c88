// A TLS-speaking RPC server for the tests of the TLS client, written with OpenSSL's
// server side in a thread of the test, until the library has a server side of its own.
// It listens on 127.0.0.1 (inside the test's private network namespace), takes one
// connection, answers the probe and then does what its mode says; every wait of its
// has a few seconds' patience, so it always ends by itself.
//
// Its program answers procedure 0 (nothing), 1 (a long, the long plus one) and 2 (a
// string, its length), whatever the program and version number.
#ifndef CORVUS_TESTS_SUPPORT_TLS_PEER_H
#define CORVUS_TESTS_SUPPORT_TLS_PEER_H

#include "tests/support/hex.h"

#include <cstdint>
#include <string>
#include <thread>

namespace corvus::test {

enum class TlsPeerMode {
    tls,               // offers TLS and serves inside it
    clear,             // offers no TLS: denies the probe, then serves in clear
    garbage,           // offers TLS, then answers the ClientHello with bytes that are not TLS
    close_after_offer, // offers TLS, then closes the connection
};

struct TlsPeerSettings {
    TlsPeerMode mode = TlsPeerMode::tls;
    std::string certificate, key; // the server's
    std::string client_ca;        // set: a client certificate from this CA is required
    std::string alpn;             // set: chosen when the client offers it, else none
};

class TlsPeer {
  public:
    explicit TlsPeer(TlsPeerSettings settings);
    ~TlsPeer();
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    // Listens and starts the thread; false when it cannot.
    bool start();
    uint16_t port() const { return port_; }
    // Waits for the thread: the client has closed, or the peer's patience ran out.
    void join();

    // What the peer saw, to be read after join().
    Bytes captured;             // every byte read from the connection after the probe
    bool probe_seen = false;    // the first record was the probe
    int calls_served = 0;       // calls answered after the probe
    bool closure_alert = false; // the session ended with the client's closure alert
    std::string alpn_offered;   // the protocols the client offered, as sent (empty: none)
    std::string client_subject; // the verified client certificate's subject, one line
    std::string failure;        // why the session failed on the peer's side, if it did

  private:
    void serve(int connection);

    TlsPeerSettings settings_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace corvus::test

#endif
