// The outside of a world (place 0) and its puppets: the sockets of a double built on the
// simulation and the scripted ends they talk to.
//
// A stream of the outside is joined to a puppet, an unnumbered socket of the outside
// that takes all it is sent while it reads (the double records what its socket sent)
// and sends what the script says: pieces of bytes, failures and the end of the stream,
// each a segment of the stream on the world's event queue, due at its scripted moment
// and after what the puppet sent before. Datagrams of the outside go to a puppet too,
// wherever they are addressed; what a puppet sends a datagram socket is placed into its
// queue (place_datagram). Nothing of this reaches the world's hosts.
#include "testing/sim_world.h"

#include <cerrno>

namespace corvus::sim {

int failure_reached(const Socket &s) {
    for (const Socket::Piece &piece : s.pieces) {
        if (piece.error != 0)
            return piece.end == s.bytes_read ? piece.error : 0;
        if (piece.end > s.bytes_read)
            return 0;
    }
    return 0;
}

size_t piece_left(const Socket &s) {
    for (const Socket::Piece &piece : s.pieces)
        if (piece.end > s.bytes_read)
            return static_cast<size_t>(piece.end - s.bytes_read);
    return SIZE_MAX;
}

Socket &World::make_outside_socket(int16_t type, int16_t protocol, int16_t number) {
    Socket &s = make_socket(kOutside, type, false);
    s.protocol = protocol;
    assign_number(s, number);
    return s;
}

Socket &World::puppet_of(Socket &s) {
    if (Socket *peer = by_serial(s.peer_serial))
        return *peer;
    Socket &puppet = make_socket(kOutside, kStream, false);
    puppet.family = s.family;
    puppet.puppet = true;
    puppet.connected = true;
    puppet.peer_serial = s.serial;
    puppet.peer_host = kOutside;
    s.connected = true;
    s.peer_serial = puppet.serial;
    s.peer_host = kOutside;
    return puppet;
}

void World::connect_to_puppet(Socket &s, uint32_t address, uint16_t port) {
    ensure_bound(s);
    s.connected = true;
    s.peer_address = address;
    s.peer_port = port;
    s.peer_host = kOutside;
    if (s.type != kStream)
        return;
    Socket &puppet = puppet_of(s);
    puppet.bound = true;
    puppet.local_address = address;
    puppet.local_port = port;
    puppet.peer_address = source_address(s, address);
    puppet.peer_port = s.local_port;
}

void World::connect_to_puppet_at(Socket &s, uint32_t address, uint16_t port, int64_t ends_us,
                                 int error) {
    s.connecting = true;
    s.peer_address = address;
    s.peer_port = port;
    s.connect_gives_up_us = ends_us;
    Event e{};
    e.kind = Event::Kind::connect_gives_up;
    e.due = ends_us < now_us ? now_us : ends_us;
    e.target = s.serial;
    e.error = error;
    schedule(std::move(e));
}

// Connected, or the errno waits as the socket's pending error.
void World::end_outside_connect(Socket &s, int error) {
    s.connecting = false;
    uint32_t address = s.peer_address;
    uint16_t port = s.peer_port;
    s.peer_address = 0;
    s.peer_port = 0;
    if (error == 0)
        connect_to_puppet(s, address, port);
    else
        s.pending_error = error;
}

void World::puppet_sends(Socket &s, const std::string &bytes, int error, bool end, int64_t due_us) {
    if (s.listening)
        return; // a listener takes connections only
    puppet_of(s);
    Event e{};
    e.kind = end ? Event::Kind::fin : Event::Kind::segment;
    e.target = s.serial;
    e.bytes = bytes;
    e.error = error;
    e.from_host = kOutside;
    e.to_host = kOutside;
    int64_t due = due_us < now_us ? now_us : due_us;
    e.due = due < s.last_due_in ? s.last_due_in : due;
    e.stream_order = s.segments_sent_in++;
    s.last_due_in = e.due;
    s.in_flight_in += static_cast<uint32_t>(bytes.size());
    deliver_or_schedule(std::move(e));
}

void World::puppet_datagram(Socket &s, const std::string &bytes, uint32_t from_address,
                            uint16_t from_port, uint32_t to_address, int64_t due_us) {
    if (s.type == kStream) {
        puppet_sends(s, bytes, 0, false, due_us);
        return;
    }
    Datagram d;
    d.family = s.family;
    d.bytes = bytes;
    d.from_address = from_address;
    d.from_port = from_port;
    d.from_host = host_of_address(s.family, from_address);
    d.to_address = to_address != 0 ? to_address : s.local_address;
    d.to_port = s.local_port;
    place_datagram(s.serial, std::move(d), due_us);
}

void World::puppet_fails(Socket &s, int error, int64_t due_us) {
    if (s.type == kStream && !s.listening) {
        puppet_sends(s, std::string(), error, false, due_us);
        return;
    }
    Datagram d{};
    d.error = error;
    place_datagram(s.serial, std::move(d), due_us);
}

void World::puppet_stops_reading(Socket &s, int64_t until_us) {
    if (s.listening)
        return;
    puppet_of(s).puppet_reads_from_us = until_us;
    if (until_us != kNever)
        at(
            until_us, [](corvus_sim *, void *) {}, nullptr); // the socket turns writable
}

Socket &World::puppet_connects(Socket &listener, uint32_t address, uint16_t port, int16_t number,
                               int64_t due_us) {
    Socket &accepted = make_socket(kOutside, kStream, false);
    accepted.protocol = IPPROTO_TCP;
    accepted.family = listener.family;
    accepted.number_on_accept = number;
    accepted.bound = true;
    accepted.local_address = listener.local_address;
    accepted.local_port = listener.local_port;
    connect_to_puppet(accepted, address, port);
    Event e{};
    e.kind = Event::Kind::connection;
    e.due = due_us < now_us ? now_us : due_us;
    e.target = listener.serial;
    e.accepted = accepted.serial;
    deliver_or_schedule(std::move(e));
    return accepted;
}

// A scripted connection reaches its listener; with the listener gone it goes too.
void World::deliver_connection(Event &e) {
    if (Socket *listener = by_serial(e.target))
        listener->accept_queue.push_back(e.accepted);
    else
        erase_socket(e.accepted);
}

} // namespace corvus::sim
