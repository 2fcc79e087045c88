// A port mapper inside the simulated world: the port mapper's service, the one the
// daemon runs (tools/corvus-portmapper/service), on UDP and TCP port 111 of one host, over
// IPv4 and IPv6 (udp, tcp, udp6, tcp6).
//
// It is served as any program of the host is: through the library's own UDP and TCP
// transports, registered for program 100000 version 2 with the shared dispatch routine,
// in the passes of the world's waits. What the service asks of its host comes from the
// world: the uid of a caller is the owner of the socket it called from, a port is served
// while a socket of the host is bound to it (a listener over TCP), the machine's address
// is the host's. Its forwards leave from a socket of the world's own on 127.0.0.1, whose
// replies it takes as they arrive, and are sent again and given up on the world's clock.
#ifndef CORVUS_TESTING_SIM_PORTMAPPER_H
#define CORVUS_TESTING_SIM_PORTMAPPER_H

#include "testing/sim_world.h"

#include "pmap_service.h"

#include <string>

namespace corvus::sim {

class Portmapper {
  public:
    Portmapper(World &world, int host);
    Portmapper(const Portmapper &) = delete;
    Portmapper &operator=(const Portmapper &) = delete;
    // Makes its sockets and transports and registers the service; false, with nothing
    // left behind, when port 111 is taken or the service cannot be registered.
    bool open();

    // A datagram on the socket the forwards leave from: a reply that settles a forward
    // goes on to its caller.
    void on_datagram(Socket &s, const Datagram &d);
    // A pass of the world's serving is about to serve one of the host's sockets, and has
    // served it: a datagram the server side refuses before the service sees it is
    // logged.
    void before_serving(const Socket &s);
    void after_serving(uint64_t serial);

  private:
    static bool request_of(void *context, const svc_transport *transport,
                           portmapper::request_context *request);
    static std::optional<uint32_t> uid_of(void *context, uint32_t protocol,
                                          const sockaddr_in &caller, uint16_t service_port);
    static std::optional<bool> served(void *context, uint32_t protocol, uint16_t port);
    static std::vector<uint32_t> own_addresses(void *context);
    static std::optional<uint32_t> uid_of6(void *context, uint32_t protocol,
                                           const sockaddr_in6 &caller, uint16_t service_port);
    static std::vector<sockaddr_in6> own_addresses6(void *context);
    static void send_forward(void *context, const unsigned char *bytes, size_t length,
                             const sockaddr_in &to);
    static void log(void *context, const char *line);
    // GETTIME on the virtual clock: the simulation starts at 0 seconds.
    static uint32_t seconds_now(void *context);
    static void forwards_due(corvus_sim *sim, void *context);

    bool open_transports();
    bool open_ipv6_transports();
    void wake_forwards(int64_t at_us);
    void deliver(const portmapper::forward_end &end);
    const char *answer_over_udp(const portmapper::forward_end &end);
    const char *answer_on_connection(const portmapper::forward_end &end);

    World &world_;
    int host_;
    portmapper::pmap_service service_;
    svc_transport *udp_ = nullptr;
    svc_transport *tcp_ = nullptr;
    svc_transport *udp6_ = nullptr;
    svc_transport *tcp6_ = nullptr;
    uint64_t udp_serial_ = 0;
    uint64_t udp6_serial_ = 0;
    uint64_t forwarder_ = 0;
    int64_t wake_due_us_ = kNever; // when the forwards' timer is set to fire next
    // The first bytes and the sender of the datagram a pass is serving, while it serves.
    bool watching_ = false;
    std::string head_;
    portmapper::net_endpoint head_from_{};
};

} // namespace corvus::sim

#endif
