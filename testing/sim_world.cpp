// The simulated world: sockets of the hosts, packets on the links, the event queue that
// the virtual clock runs through, and the waits that serve registered transports.
#include "testing/sim_world.h"

#include "testing/sim_portmapper.h"

#include "lib/xdr/xdr_rec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace corvus::sim {

namespace {

constexpr size_t kInboxLimit = 256;
// A segment lost in stream_write or stopped by a partition in deliver_segment waits 200 ms before
// its first resend, and the wait doubles from there up to the 60 s limit below.
constexpr int64_t kFirstRetransmitUs = 200000;
constexpr int64_t kLongestRetransmitUs = 60000000;

bool is_loopback(uint32_t address) {
    return (address >> 24) == 127;
}

bool is_broadcast(uint32_t address) {
    return address == kBroadcastAll || address == kNetworkBroadcast;
}

const char *dotted(uint32_t address, char *text) {
    std::snprintf(text, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
                  (address >> 8) & 255, address & 255);
    return text;
}

const char *kind_text(int kind) {
    return kind == 0 ? "call" : kind == 1 ? "reply" : "data";
}

constexpr uint8_t kDocumentationPrefix[4] = {0x20, 0x01, 0x0d, 0xb8}; // 2001:db8::/32

bool in_documentation_prefix(const in6_addr &a) {
    return std::memcmp(a.s6_addr, kDocumentationPrefix, 4) == 0;
}

// 2001:db8::n with n from 1 to 0xffff: a host's own address, whose key is that of its
// IPv4 address.
bool host_shaped(const in6_addr &a, uint32_t *n) {
    if (!in_documentation_prefix(a))
        return false;
    for (int i = 4; i < 14; ++i)
        if (a.s6_addr[i] != 0)
            return false;
    *n = (uint32_t{a.s6_addr[14]} << 8) | a.s6_addr[15];
    return *n != 0;
}

// The base itself is left out, since host_shaped refuses n = 0. The upper bound is included and
// separates these keys from the ones key6 hands out for table entries.
bool is_host_key6(uint32_t key) {
    return key > kNetworkBase && key <= kNetworkBase + kLastHostShaped6;
}

} // namespace

// Address and port come in host byte order, as the world keeps them, and are swapped here for the
// program's structures. Passing a value already in network order would swap it back.
void fill_address(sockaddr_in *out, uint32_t address, uint16_t port) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = bswap(port);
    out->sin_addr.s_addr = lswap(address);
}

// Reads the start of an RPC message: the xid, then the message type, 0 for a call and 1 for a
// reply. Under 8 bytes the answer is -1 and xid stays untouched, so callers that print it set it
// first; with another type the answer is also -1, but xid has been written.
int message_kind(const uint8_t *bytes, size_t length, uint32_t *xid) {
    if (length < 8)
        return -1;
    *xid = read_unit(bytes);
    uint32_t type = read_unit(bytes + 4);
    return type <= 1 ? static_cast<int>(type) : -1;
}

// Follows RPC record marking through a byte stream. The state lives in the scanner between calls,
// so a write may end anywhere, even inside a 4-byte fragment header. For each record whose first 8
// bytes come through, found is called once with the message kind; a shorter record passes without
// a call.
void RecordScanner::feed(const uint8_t *bytes, size_t length,
                         const std::function<void(int)> &found) {
    while (length > 0) {
        if (fragment_left == 0 && header_got < 4) {
            header[header_got++] = *bytes++;
            --length;
            if (header_got == 4) {
                uint32_t unit = read_unit(header);
                // The top bit marks the record's last fragment and the other 31 give its length:
                // the header 80 00 00 28 announces a last fragment of 40 bytes.
                last_fragment = (unit & LAST_FRAGMENT_FLAG) != 0;
                fragment_left = unit & ~LAST_FRAGMENT_FLAG;
                // A count of 4 means that the fragment's body is being read. After an empty
                // fragment it must return to 0, so that the next bytes are read as a header; left
                // at 4 with nothing to take, the loop would not advance.
                header_got = fragment_left == 0 ? 0 : 4;
                if (fragment_left == 0 && last_fragment) {
                    record_start = true; // an empty last fragment ends the record
                    head_got = 0;
                }
            }
            continue;
        }
        size_t take = length < fragment_left ? length : fragment_left;
        // The first 8 bytes are gathered in head because they may be spread over several writes or
        // fragments. They are only copied here; the skipping below still counts them as part of
        // the fragment.
        for (size_t i = 0; i < take && record_start && head_got < 8; ++i)
            head[head_got++] = bytes[i];
        if (record_start && head_got == 8) {
            uint32_t xid;
            found(message_kind(head, 8, &xid));
            record_start = false;
        }
        bytes += take;
        length -= take;
        fragment_left -= static_cast<uint32_t>(take);
        if (fragment_left == 0) {
            header_got = 0;
            if (last_fragment) {
                record_start = true;
                head_got = 0;
            }
        }
    }
}

// ---- The world ----------------------------------------------------------------

World::World(uint32_t seed_value)
    : seed(seed_value), random_state_(0x9E3779B97F4A7C15ull ^ seed_value) {
    // Host numbers start at 1; in place 0 stands the name every host has for itself.
    hosts_.push_back(make_host("localhost", kLoopback));
}

// The hostent points into the Host itself: h_name at the string's storage, the address list at
// address_network. The Host therefore has to stay where it was allocated, which is why it is held
// by pointer, and giving name a new value would require setting h_name again.
std::unique_ptr<Host> World::make_host(const char *name, uint32_t address) {
    auto h = std::make_unique<Host>();
    h->name = name ? name : "";
    h->address = address;
    h->address_network = lswap(h->address);
    h->address_list[0] = reinterpret_cast<char *>(&h->address_network);
    h->record.h_name = h->name.data();
    h->record.h_addrtype = AF_INET;
    h->record.h_length = 4;
    h->record.h_addr_list = h->address_list;
    return h;
}

World::~World() = default;

// Hosts are numbered in the order they are added, and the number is both the index in hosts_ and
// the offset of the address: host 3 has kNetworkBase + 3. The result 0 means that no number was
// left.
int World::add_host(const char *name) {
    int number = host_count() + 1;
    if (number > INT16_MAX) // a host's number is a corvus_sim_host
        return 0;
    hosts_.push_back(make_host(name, kNetworkBase + static_cast<uint32_t>(number)));
    return number;
}

// Undoes the numbering of add_host. The answer 0 stands for no host, which covers the network's
// base, addresses past the last host added, and loopback addresses, which resolve_host has to
// treat beforehand.
int World::host_of_address(uint32_t address) const {
    if (address <= kNetworkBase || address > kNetworkBase + static_cast<uint32_t>(host_count()))
        return 0;
    return static_cast<int>(address - kNetworkBase);
}

// An IPv6 key below kFirstKey6 follows the same arithmetic as an IPv4 address. A key from there on
// is an index into addresses6_, where an owner of 0 means that the address is known but belongs to
// no host.
int World::host_of_address(int16_t family, uint32_t address) const {
    if (family != AF_INET6 || address < kFirstKey6)
        return host_of_address(address);
    size_t index = address - kFirstKey6;
    return index < addresses6_.size() ? addresses6_[index].owner : 0;
}

// Tells an address that could exist in the simulated network from one that no route leads to.
// Senders rely on it when no host has the address: inside, a datagram is silently lost and a
// connect gets EHOSTUNREACH; outside, both get ENETUNREACH. For IPv4 the mask compares the upper
// 15 bits.
bool World::in_network(int16_t family, uint32_t address) const {
    if (family != AF_INET6)
        return (address & 0xFFFE0000u) == kNetworkBase;
    if (is_host_key6(address))
        return true;
    in6_addr a;
    uint32_t scope;
    address6(address, &a, &scope);
    return address >= kFirstKey6 && in_documentation_prefix(a);
}

// A scope names the interface of a link-local address only; on any other it is ignored,
// as the host ignores it.
uint32_t World::key6(const in6_addr &address, uint32_t scope) {
    if (!IN6_IS_ADDR_LINKLOCAL(&address))
        scope = 0;
    // Addresses are compared as 32-bit keys throughout, so an IPv6 address needs one key and keeps
    // it. The unspecified address becomes 0 and ::1 becomes kLoopback, so the wildcard and
    // loopback tests written for IPv4 work unchanged; 2001:db8::5 gets the key of host 5.
    uint32_t n = 0;
    if (scope == 0 && IN6_IS_ADDR_UNSPECIFIED(&address))
        return 0;
    if (scope == 0 && IN6_IS_ADDR_LOOPBACK(&address))
        return kLoopback;
    if (scope == 0 && host_shaped(address, &n))
        return kNetworkBase + n;
    for (size_t i = 0; i < addresses6_.size(); ++i)
        if (addresses6_[i].scope == scope &&
            std::memcmp(&addresses6_[i].address, &address, sizeof address) == 0)
            return kFirstKey6 + static_cast<uint32_t>(i);
    // The first sight of an address makes an entry without an owner. Its index becomes part of the
    // key, so entries must not be removed or reordered while keys are in use.
    addresses6_.push_back({address, scope, 0});
    return kFirstKey6 + static_cast<uint32_t>(addresses6_.size() - 1);
}

// The reverse of key6. Key 0 and keys that stand for nothing both come out as the unspecified
// address with scope 0. For kNetworkBase + 258 the last two bytes are 1 and 2, which gives
// 2001:db8::102.
void World::address6(uint32_t key, in6_addr *address, uint32_t *scope) const {
    std::memset(address, 0, sizeof *address);
    *scope = 0;
    if (key == kLoopback) {
        address->s6_addr[15] = 1;
    } else if (is_host_key6(key)) {
        std::memcpy(address->s6_addr, kDocumentationPrefix, 4);
        address->s6_addr[14] = static_cast<uint8_t>((key - kNetworkBase) >> 8);
        address->s6_addr[15] = static_cast<uint8_t>(key - kNetworkBase);
    } else if (key >= kFirstKey6 && key - kFirstKey6 < addresses6_.size()) {
        *address = addresses6_[key - kFirstKey6].address;
        *scope = addresses6_[key - kFirstKey6].scope;
    }
}

// Returns the length of the address written. For AF_INET6 the caller's buffer must have room for a
// whole sockaddr_in6, which is larger than the sockaddr that the parameter's type suggests.
int16_t World::fill_any(sockaddr *out, int16_t family, uint32_t key, uint16_t port) const {
    if (family != AF_INET6) {
        fill_address(reinterpret_cast<sockaddr_in *>(out), key, port);
        return sizeof(sockaddr_in);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = bswap(port);
    address6(key, &a.sin6_addr, &a.sin6_scope_id);
    std::memcpy(out, &a, sizeof a);
    return sizeof(sockaddr_in6);
}

// Refuses the addresses that mean something fixed or already belong to a host by their shape. This
// also makes the subtraction below valid: what remains gets a table key from key6, never one below
// kFirstKey6.
bool World::add_address6(int h, const in6_addr &address) {
    uint32_t n = 0;
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address) ||
        IN6_IS_ADDR_MULTICAST(&address) || IN6_IS_ADDR_V4MAPPED(&address) ||
        IN6_IS_ADDR_LINKLOCAL(&address) || host_shaped(address, &n))
        return false;
    uint32_t key = key6(address, 0);
    Address6 &entry = addresses6_[key - kFirstKey6];
    // The entry may be older than this call, made when a program merely named the address, and is
    // then free to be claimed. Once owned it is refused, also for the same host, so added6 gets no
    // duplicates.
    if (entry.owner != 0)
        return false;
    // Both records are needed: the owner leads packets for the address to this host, and added6
    // lets the host's sockets bind to it.
    entry.owner = h;
    host(h).added6.push_back(key);
    return true;
}

// IPv6 addresses are bracketed so that the port can be told from the address, and a scope follows
// a percent sign, as in [fe80::1%2]:111. The 24 extra bytes leave room for the brackets, a
// ten-digit scope and the port.
std::string World::endpoint_text(int16_t family, uint32_t address, uint16_t port) const {
    char text[INET6_ADDRSTRLEN + 24];
    if (family != AF_INET6) {
        char a[16];
        std::snprintf(text, sizeof text, "%s:%u", dotted(address, a), port);
        return text;
    }
    in6_addr a;
    uint32_t scope;
    address6(address, &a, &scope);
    char a_text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, a_text, sizeof a_text);
    if (scope != 0)
        std::snprintf(text, sizeof text, "[%s%%%u]:%u", a_text, scope, port);
    else
        std::snprintf(text, sizeof text, "[%s]:%u", a_text, port);
    return text;
}

// Without keep_log nothing is formatted, but a caller's arguments are evaluated all the same, so
// calls that build endpoint texts test keep_log themselves. The line starts with the virtual time,
// 1250000 us as 1.250000, and a text too long for the buffer is cut.
void World::note(const char *format, ...) {
    if (!keep_log)
        return;
    char line[512];
    int at =
        std::snprintf(line, sizeof line, "%lld.%06lld ", static_cast<long long>(now_us / 1000000),
                      static_cast<long long>(now_us % 1000000));
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + at, sizeof line - static_cast<size_t>(at), format, args);
    va_end(args);
    log += line;
    log += '\n';
}

// ---- Randomness: splitmix64, one stream for the whole world ----

uint64_t World::draw() {
    // Each draw moves the shared state on, so a run repeats only if the same draws are made in the
    // same order. An added, dropped or moved draw changes the fates of the packets after it.
    uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A rate of 0 makes no draw, so a fault that is switched off leaves the random stream where it
// was. A rate of 1000 is certain, since the remainder is at most 999.
bool World::happens(uint16_t permille) {
    return permille > 0 && draw() % 1000 < permille;
}

// The jitter is added on top of the fixed delay and both ends of its range can occur: with a delay
// of 20 ms and a jitter of 5 ms the result lies from 20000 to 25000 us. Without jitter nothing is
// drawn.
int64_t World::packet_delay_us(const corvus_sim_faults &f) {
    int64_t delay = int64_t{f.delay_ms} * 1000;
    if (f.jitter_ms > 0)
        delay += static_cast<int64_t>(draw() % (uint64_t(f.jitter_ms) * 1000 + 1));
    return delay;
}

// ---- The packet watcher ----

void World::report_datagram(int from, int to, const Datagram &d, bool lost, bool duplicated) {
    // The packet handed to the watcher points at the datagram's own bytes and is built on the
    // stack, so a watcher that wants to keep either has to copy it before it returns.
    if (!watcher)
        return;
    corvus_sim_packet p{};
    p.from = static_cast<corvus_sim_host>(from);
    p.to = static_cast<corvus_sim_host>(to);
    p.protocol = IPPROTO_UDP;
    p.lost = lost ? 1 : 0;
    p.duplicated = duplicated ? 1 : 0;
    fill_endpoints(p, d.family, d.from_address, d.from_port, d.to_address, d.to_port);
    p.bytes = reinterpret_cast<const uint8_t *>(d.bytes.data());
    p.length = static_cast<uint32_t>(d.bytes.size());
    report(p);
}

// Here bytes and length are what the stream accepted, not what the program offered. Losses on a
// stream show up as delay and in the link's counters, so the lost and duplicated marks stay 0.
void World::report_stream_write(const Socket &s, const uint8_t *bytes, uint32_t length) {
    if (!watcher)
        return;
    corvus_sim_packet p{};
    p.from = static_cast<corvus_sim_host>(s.host);
    p.to = static_cast<corvus_sim_host>(s.peer_host);
    p.protocol = IPPROTO_TCP;
    fill_endpoints(p, s.family, source_address(s, s.peer_address), s.local_port, s.peer_address,
                   s.peer_port);
    p.bytes = bytes;
    p.length = length;
    report(p);
}

// An IPv4 packet's addresses go to source and destination, an IPv6 one's to source6 and
// destination6 (the others stay zero).
void World::fill_endpoints(corvus_sim_packet &p, int16_t family, uint32_t from, uint16_t from_port,
                           uint32_t to, uint16_t to_port) const {
    p.family = family;
    if (family != AF_INET6) {
        fill_address(&p.source, from, from_port);
        fill_address(&p.destination, to, to_port);
        return;
    }
    fill_any(reinterpret_cast<sockaddr *>(&p.source6), family, from, from_port);
    fill_any(reinterpret_cast<sockaddr *>(&p.destination6), family, to, to_port);
}

// Called once the packet is counted and its fate drawn, so that what the watcher reads
// of the world includes it. The watcher is read at each call: it may stop or change
// itself.
void World::report(corvus_sim_packet &packet) {
    packet.at_us = now_us;
    watcher(&packet, watcher_data);
}

// ---- Links ----

Link &World::link(int from, int to) {
    // Links are directed: 1 to 2 and 2 to 1 have separate faults and counters. Asking for one
    // creates it with default settings, whereas find_link leaves the map alone and so can serve
    // the const queries.
    return links_[{from, to}];
}

const Link *World::find_link(int from, int to) const {
    auto found = links_.find({from, to});
    return found == links_.end() ? nullptr : &found->second;
}

// ---- Events ----

void World::schedule(Event event) {
    event.sequence = next_sequence_++;
    events_.push(std::move(event));
}

// What is due already takes effect before this returns, without a pass through the queue. The
// caller must expect the target socket to have changed by then. A sequence number is used up on
// either path.
void World::deliver_or_schedule(Event event) {
    if (event.due > now_us) {
        schedule(std::move(event));
        return;
    }
    event.sequence = next_sequence_++;
    deliver(event);
}

// A time in the past counts as now. The function is not called from in here even then; it runs
// when events are next delivered.
void World::at(int64_t due_us, void (*fn)(corvus_sim *, void *), void *data) {
    Event e{};
    e.kind = Event::Kind::timer;
    e.due = due_us < now_us ? now_us : due_us;
    e.timer = fn;
    e.timer_data = data;
    schedule(std::move(e));
}

// The event is copied and popped before it is delivered, because delivery may schedule more events
// and so change the top of the queue. Those that are due at once are picked up by the same loop.
void World::deliver_due() {
    while (!events_.empty() && events_.top().due <= now_us) {
        Event e = events_.top();
        events_.pop();
        deliver(e);
    }
}

void World::deliver(Event &e) {
    switch (e.kind) {
    case Event::Kind::datagram:
        deliver_datagram(e);
        break;
    case Event::Kind::segment:
    case Event::Kind::fin:
        deliver_segment(e);
        break;
    case Event::Kind::timer:
        e.timer(handle, e.timer_data);
        break;
    case Event::Kind::placed:
        // Events name their socket by serial and look it up on arrival, since it may have been
        // closed in the meantime; the event then has no effect. A pointer kept in the event could
        // dangle.
        if (Socket *s = by_serial(e.target); s && s->type == kDatagram)
            queue_datagram(*s, std::move(e.datagram));
        else if (s)
            s->pending_error = e.datagram.error; // a listener's failure, for accept
        break;
    case Event::Kind::connect_gives_up:
        // The event is not withdrawn when a connect ends early, so the connecting flag is tested
        // here: for a socket that is gone or no longer connecting nothing happens.
        if (Socket *s = by_serial(e.target); s && s->connecting && s->host == kOutside)
            end_outside_connect(*s, e.error);
        else if (s && s->connecting)
            settle_connect(*s, true);
        break;
    case Event::Kind::connection:
        deliver_connection(e);
        break;
    }
}

// Puts a datagram straight into one socket's queue, past the links with their faults and counters.
// On a stream socket only the datagram's error is used.
void World::place_datagram(uint64_t serial, Datagram datagram, int64_t due_us) {
    Event e{};
    e.kind = Event::Kind::placed;
    e.due = due_us < now_us ? now_us : due_us;
    e.target = serial;
    e.datagram = std::move(datagram);
    deliver_or_schedule(std::move(e));
}

// ---- Sockets ----

Socket *World::by_number(int16_t number) {
    return const_cast<Socket *>(std::as_const(*this).by_number(number));
}

// Two steps, from number to serial and from serial to socket. The numbers are reused after a close
// and the serials are not, so whatever must recognize the same socket later keeps the serial.
const Socket *World::by_number(int16_t number) const {
    auto found = numbers_.find(number);
    if (found == numbers_.end())
        return nullptr;
    auto socket = sockets_.find(found->second);
    return socket == sockets_.end() ? nullptr : socket->second.get();
}

Socket *World::by_serial(uint64_t serial) {
    auto found = sockets_.find(serial);
    return found == sockets_.end() ? nullptr : found->second.get();
}

// The reference stays good while other sockets come and go, since the map holds the sockets by
// pointer. The user id is taken from the host at this moment. An unnumbered socket can be reached
// by its serial only.
Socket &World::make_socket(int h, int16_t type, bool numbered) {
    auto s = std::make_unique<Socket>();
    s->serial = next_serial_++;
    s->host = h;
    s->type = type;
    s->uid = host(h).uid;
    Socket &made = *s;
    sockets_[made.serial] = std::move(s);
    if (numbered)
        assign_number(made);
    return made;
}

// The lowest free number from first up: from 1000 for the hosts' sockets. Their numbers
// stay clear of the process's own descriptors, so that a program that closes its
// client's socket with close(), as it does in production, closes nothing real; and below
// the server's table size. A double numbers its own from lower down.
int16_t World::assign_number(Socket &s, int16_t first) {
    // Depends on numbers_ being sorted: it walks up from first as long as the taken numbers follow
    // one another without a gap. With 1000, 1001 and 1003 taken the result is 1002.
    int16_t number = first;
    for (auto taken = numbers_.lower_bound(first);
         taken != numbers_.end() && taken->first == number; ++taken)
        ++number;
    numbers_[number] = s.serial;
    s.number = number;
    return number;
}

// A socket goes, and with it the puppet at its far end.
void World::erase_socket(uint64_t serial) {
    Socket *s = by_serial(serial);
    if (!s)
        return;
    // The puppet goes first, while s can still name it. An ordinary peer stays, and from then on
    // finds no socket under its peer_serial, which stream_write and writable treat as the far end
    // being gone.
    if (Socket *peer = by_serial(s->peer_serial); peer && peer->puppet)
        sockets_.erase(peer->serial);
    if (s->number >= 0)
        numbers_.erase(s->number);
    sockets_.erase(serial);
}

void World::close_socket(Socket &s) {
    if (s.type == kStream) {
        Socket *peer = by_serial(s.peer_serial);
        if (peer && peer->puppet)
            peer = nullptr; // it goes with the socket
        if (peer && !s.reset) {
            // The peer sees the end after every byte already on the way.
            Event fin{};
            fin.kind = Event::Kind::fin;
            fin.target = peer->serial;
            fin.from_host = s.host;
            fin.to_host = peer->host;
            int64_t due = now_us;
            if (s.host != peer->host)
                due += packet_delay_us(link(s.host, peer->host).faults);
            // The end may not overtake data: if the last segment is due at 500 and the drawn delay
            // would give 450, the end is due at 500 too. It also takes the next place in
            // stream_order, so deliver_segment can hold it back behind a delayed segment.
            fin.due = due < peer->last_due_in ? peer->last_due_in : due;
            fin.stream_order = peer->segments_sent_in++;
            peer->last_due_in = fin.due;
            schedule(std::move(fin));
        }
        // Connections that nobody accepted disappear with their listener. Their clients are marked
        // reset instead of receiving an orderly end of stream, and must be marked before
        // erase_socket removes the link between the two.
        for (uint64_t pending : s.accept_queue)
            if (Socket *accepted = by_serial(pending)) {
                if (Socket *client = by_serial(accepted->peer_serial))
                    client->reset = true;
                erase_socket(pending);
            }
    }
    erase_socket(s.serial);
}

uint16_t World::ephemeral_port(int h, int16_t type) {
    Host &owner = host(h);
    // The range 40000 to 60999 has 21000 ports, so the loop tries each of them once. The search
    // goes on from where the last one stopped, which delays the reuse of a port just freed. The
    // result 0 means that all are taken.
    for (int tries = 0; tries < 21000; ++tries) {
        uint16_t port = owner.next_port++;
        if (owner.next_port > 60999)
            owner.next_port = 40000;
        bool taken = false;
        for (auto &[serial, s] : sockets_) {
            (void)serial;
            if (s->host == h && s->type == type && s->bound && s->local_port == port) {
                taken = true;
                break;
            }
        }
        if (!taken)
            return port;
    }
    return 0;
}

bool World::bind_socket(Socket &s, uint32_t address, uint16_t port, int *error) {
    if (s.bound) {
        *error = EINVAL;
        return false;
    }
    if (address != 0 && !owns_address(s.host, s.family, address)) {
        *error = EADDRNOTAVAIL;
        return false;
    }
    // If no port is free, port stays 0 through the search for conflicts and is turned into
    // EADDRINUSE after it.
    if (port == 0)
        port = ephemeral_port(s.host, s.type);
    for (auto &[serial, other] : sockets_) {
        (void)serial;
        // An IPv6 socket takes IPv6 alone: an IPv4 socket may have the same port beside it.
        if (other.get() == &s || other->host != s.host || other->type != s.type || !other->bound ||
            other->local_port != port || other->family != s.family)
            continue;
        // An accepted connection shares its listener's port.
        if (other->type == kStream && other->peer_serial != 0 && !other->listening)
            continue;
        // Address 0 is the wildcard and conflicts with whatever else has the port. Two sockets
        // bound to different specific addresses may share one.
        if (other->local_address == 0 || address == 0 || other->local_address == address) {
            *error = EADDRINUSE;
            return false;
        }
    }
    if (port == 0) {
        *error = EADDRINUSE;
        return false;
    }
    s.bound = true;
    s.local_address = address;
    s.local_port = port;
    return true;
}

// Gives a socket that was never bound the wildcard address and an ephemeral port, as a send or
// connect does implicitly. It fails only when the ports have run out, so the callers report
// EADDRINUSE.
bool World::ensure_bound(Socket &s) {
    int error = 0;
    return s.bound || bind_socket(s, 0, 0, &error);
}

// A loopback address means the socket's own host, whichever host that is, so the same address
// leads to different places depending on the sender. The result 0 means no host.
int World::resolve_host(const Socket &s, uint32_t address) const {
    if (is_loopback(address))
        return s.host;
    return host_of_address(s.family, address);
}

uint32_t World::source_address(const Socket &s, uint32_t destination) const {
    if (s.local_address != 0)
        return s.local_address;
    return is_loopback(destination) ? kLoopback : host(s.host).address;
}

// An answer leaves from the address that was called, because a connected client ignores datagrams
// from elsewhere. A broadcast address cannot be a source, so the host's own takes its place.
uint32_t World::answer_source(const Socket &s, const Datagram &d) const {
    if (is_broadcast(d.to_address))
        return host(s.host).address;
    return d.to_address;
}

bool World::owns_address(int h, uint32_t address) const {
    return h == kOutside || is_loopback(address) || address == host(h).address;
}

bool World::owns_address(int h, int16_t family, uint32_t address) const {
    if (owns_address(h, address))
        return true;
    const std::vector<uint32_t> &added = host(h).added6;
    return family == AF_INET6 && std::find(added.begin(), added.end(), address) != added.end();
}

// Finds the user whose socket on host h uses the given address and port towards service_port. A
// stream must be connected to that port; a datagram socket need only be able to have sent from
// there. Several matching sockets are fine while they share one user id.
std::optional<uint32_t> World::sender_uid(int h, int16_t type, uint32_t address, uint16_t port,
                                          uint16_t service_port, int16_t family) const {
    std::optional<uint32_t> uid;
    for (auto &[serial, s] : sockets_) {
        (void)serial;
        if (s->host != h || s->type != type || !s->bound || s->local_port != port || s->listening ||
            s->family != family)
            continue;
        bool sent_it = type == kStream
                           ? s->connected && s->peer_port == service_port
                           : (s->local_address == 0 || s->local_address == address ||
                              (is_loopback(address) && is_loopback(s->local_address))) &&
                                 (!s->connected || s->peer_port == service_port);
        if (!sent_it)
            continue;
        if (uid && *uid != s->uid)
            return std::nullopt; // uncertain: no one's
        uid = s->uid;
    }
    return uid;
}

bool World::serves_port(int h, int16_t type, uint16_t port, int16_t family) const {
    for (auto &[serial, s] : sockets_) {
        (void)serial;
        if (s->host == h && s->type == type && s->bound && s->local_port == port &&
            s->family == family && (type == kDatagram || s->listening))
            return true;
    }
    return false;
}

// A measure of change, not of size: bytes, queued datagrams, waiting connections and flags are
// added together. It serves progress_mark, which only compares it with an earlier value.
size_t World::amount_held(const Socket &s) const {
    return s.inbox.size() + s.unread_size() + s.accept_queue.size() + (s.fin_in ? 1 : 0) +
           (s.reset ? 1 : 0) + (s.pending_error ? 1 : 0);
}

// The order of the tests matters. A pending error makes any socket readable, so that the next call
// can report it, and a reset is seen even on a link whose reading has been stopped.
bool World::readable(const Socket &s) const {
    if (s.pending_error != 0)
        return true;
    if (s.type == kDatagram)
        return !s.inbox.empty();
    if (s.listening)
        return !s.accept_queue.empty();
    if (s.reset)
        return true;
    const Link *l = s.peer_host == s.host ? nullptr : find_link(s.peer_host, s.host);
    if (l && l->stopped_reading)
        return false;
    return s.unread_size() > 0 || s.fin_in || failure_reached(s) != 0;
}

// Bytes on the way count as well as bytes unread, so a sender cannot overfill the receiver by
// writing faster than the link delivers. With a buffer of 8192, 5000 unread and 2000 in flight
// leave 1192. A puppet takes nothing before its time and has no limit after it.
uint32_t World::stream_room(const Socket &s) const {
    auto found = sockets_.find(s.peer_serial);
    if (found == sockets_.end())
        return stream_buffer;
    const Socket &peer = *found->second;
    if (peer.puppet)
        return now_us >= peer.puppet_reads_from_us ? UINT32_MAX : 0;
    size_t held = peer.unread_size() + peer.in_flight_in;
    return held >= stream_buffer ? 0 : static_cast<uint32_t>(stream_buffer - held);
}

bool World::writable(const Socket &s) const {
    if (s.connecting)
        return false;
    // A socket that is reset or not connected counts as writable, so that the program goes on to
    // send and gets the error from there instead of waiting for room that would not come.
    if (s.type == kDatagram || s.reset || !s.connected)
        return true;
    if (sockets_.find(s.peer_serial) == sockets_.end())
        return true; // the send reports the peer's end
    return stream_room(s) > 0;
}

Socket *World::find_receiver(int h, int16_t type, int16_t family, uint32_t address, uint16_t port,
                             bool listening) {
    for (auto &[serial, s] : sockets_) {
        (void)serial;
        if (s->host != h || s->type != type || !s->bound || s->local_port != port ||
            s->listening != listening || s->family != family)
            continue;
        if (type == kStream && !listening)
            continue;
        // A socket bound to the wildcard matches all addresses, and one loopback address stands
        // for another. Connected streams have been passed over above: their data is addressed by
        // serial, not by port.
        bool address_matches = s->local_address == 0 || s->local_address == address ||
                               (is_loopback(address) && is_loopback(s->local_address));
        if (address_matches)
            return s.get();
    }
    return nullptr;
}

// ---- Datagrams ----

int16_t World::send_datagram(Socket &s, const uint8_t *bytes, uint16_t length, uint32_t address,
                             uint16_t port, uint32_t source) {
    if (!ensure_bound(s)) {
        errno = EADDRINUSE;
        return -1;
    }
    Datagram d;
    d.family = s.family;
    d.bytes.assign(reinterpret_cast<const char *>(bytes), length);
    d.from_address = source != 0 ? source : source_address(s, address);
    d.from_port = s.local_port;
    d.from_host = s.host;
    d.to_address = address;
    d.to_port = port;
    // The serial travels with the datagram so that deliver_datagram can give this socket
    // ECONNREFUSED if nothing listens at the far end. For an unconnected socket it is 0 and the
    // failure goes unreported.
    uint64_t connected_sender = s.connected ? s.serial : 0;
    if (s.host == kOutside) {
        // A puppet takes it, wherever it goes: the double has recorded it.
        report_datagram(kOutside, kOutside, d, false, false);
        return static_cast<int16_t>(length);
    }
    if (s.family == AF_INET && is_broadcast(address)) {
        if (!s.broadcast) {
            errno = EACCES;
            return -1;
        }
        // Each host gets its own copy, the sender's included, with its own losses and delays. The
        // final 0 keeps a host without a receiver from causing an error at the sender.
        for (int h = 1; h <= host_count(); ++h)
            transmit_datagram(s.host, h, d, 0);
        return static_cast<int16_t>(length);
    }
    int to = resolve_host(s, address);
    // A missing host inside the network looks to the program like success, as with real UDP: the
    // datagram is reported as lost and its length returned. Only an address that no route leads to
    // fails at once.
    if (to == 0) {
        if (!in_network(s.family, address)) {
            errno = ENETUNREACH;
            return -1;
        }
        if (keep_log)
            note("udp %s -> %s %u bytes: no such host",
                 endpoint_text(d.family, d.from_address, d.from_port).c_str(),
                 endpoint_text(d.family, address, port).c_str(), length);
        report_datagram(s.host, 0, d, true, false);
        return static_cast<int16_t>(length);
    }
    transmit_datagram(s.host, to, d, connected_sender);
    return static_cast<int16_t>(length);
}

void World::transmit_datagram(int from, int to, const Datagram &d, uint64_t connected_sender) {
    Link &l = link(from, to);
    corvus_sim_link_stats &st = l.stats;
    ++st.datagrams;
    st.datagram_bytes += d.bytes.size();
    // Counts the datagrams sent on this link from 1, the lost ones included. An entry 3 in
    // scripted_drops therefore hits the third datagram, whatever became of the first two.
    uint32_t count = ++l.datagram_count;
    uint32_t xid = 0;
    int kind =
        message_kind(reinterpret_cast<const uint8_t *>(d.bytes.data()), d.bytes.size(), &xid);
    bool retransmitted = false;
    if (kind == 0) {
        ++st.calls;
        // Family, address and port are packed into one key: the port in the low 16 bits, the
        // address above it, the family in bit 48. Only the sender's latest call is remembered, so
        // the xids 7, 7 count as a retransmission but 7, 8, 7 do not.
        uint64_t sender =
            (uint64_t{d.family == AF_INET6} << 48) | (uint64_t{d.from_address} << 16) | d.from_port;
        auto previous = l.last_call_xid.find(sender);
        retransmitted = previous != l.last_call_xid.end() && previous->second == xid;
        if (retransmitted)
            ++st.retransmissions;
        l.last_call_xid[sender] = xid;
    } else if (kind == 1) {
        ++st.replies;
    }
    const char *fate = nullptr;
    if (from != to) {
        bool scripted = false;
        // The scripted entry is used up even if a partition is what stops the datagram. The random
        // loss is drawn only when neither applies, so setting up either one also shifts the later
        // draws.
        for (auto i = l.scripted_drops.begin(); i != l.scripted_drops.end(); ++i)
            if (*i == count) {
                l.scripted_drops.erase(i);
                scripted = true;
                break;
            }
        if (l.partitioned)
            fate = "lost (partition)";
        else if (scripted)
            fate = "lost (scripted)";
        else if (happens(l.faults.loss_permille))
            fate = "lost";
    }
    if (keep_log)
        note("udp %d->%d %s > %s %zu bytes %s %08x%s%s%s", from, to,
             endpoint_text(d.family, d.from_address, d.from_port).c_str(),
             endpoint_text(d.family, d.to_address, d.to_port).c_str(), d.bytes.size(),
             kind_text(kind), xid, retransmitted ? " again" : "", fate ? ": " : "",
             fate ? fate : "");
    if (fate) {
        ++st.lost;
        report_datagram(from, to, d, true, false);
        return;
    }
    const corvus_sim_faults &f = l.faults;
    int copies = 1;
    // Traffic within a host meets no loss, duplication or delay, and makes no draws.
    if (from != to && happens(f.duplicate_permille)) {
        copies = 2;
        ++st.duplicated;
        note("udp %d->%d %08x duplicated", from, to, xid);
    }
    report_datagram(from, to, d, false, copies == 2);
    // Each copy draws its own delay and its own reordering, so the duplicate can arrive before the
    // other one. Holding a copy back for reorder_hold_ms lets datagrams sent after it overtake.
    for (int i = 0; i < copies; ++i) {
        Event e{};
        e.kind = Event::Kind::datagram;
        e.datagram = d;
        e.from_host = from;
        e.to_host = to;
        e.target = connected_sender;
        e.due = now_us;
        if (from != to) {
            e.due += packet_delay_us(f);
            if (happens(f.reorder_permille)) {
                e.due += int64_t{f.reorder_hold_ms} * 1000;
                note("udp %d->%d %08x held back %d ms", from, to, xid, f.reorder_hold_ms);
            }
        }
        // Scheduled even when due at once, so the receiver does not run inside the sender's call.
        schedule(std::move(e));
    }
}

void World::deliver_datagram(Event &e) {
    Datagram &d = e.datagram;
    Link &l = link(e.from_host, e.to_host);
    uint32_t address = d.to_address;
    if (is_loopback(address) && e.from_host != e.to_host)
        return;
    bool broadcast = d.family == AF_INET && is_broadcast(address);
    // A broadcast is looked up with address 0, which only sockets bound to the wildcard match. A
    // socket bound to the host's own address does not receive it.
    Socket *s =
        find_receiver(e.to_host, kDatagram, d.family, broadcast ? 0 : address, d.to_port, false);
    // A connected socket takes datagrams from its peer alone. Anything else is handled as if no
    // socket were there, which includes counting it as unreachable. Two loopback addresses pass
    // for the same peer.
    if (s && s->connected &&
        (s->peer_port != d.from_port ||
         (s->peer_address != d.from_address &&
          !(is_loopback(s->peer_address) && is_loopback(d.from_address)))))
        s = nullptr;
    if (!s) {
        ++l.stats.unreachable;
        if (keep_log)
            note("udp %d->%d to %s: port unreachable", e.from_host, e.to_host,
                 endpoint_text(d.family, address, d.to_port).c_str());
        // A connected sender learns of it (the host's ICMP answer), others do not.
        if (e.target != 0 && !broadcast)
            if (Socket *sender = by_serial(e.target); sender && sender->connected)
                sender->pending_error = ECONNREFUSED;
        return;
    }
    ++l.stats.delivered;
    // A socket with a service is handled here and now, so its queue and the queue's limit do not
    // come into play.
    if (s->service) {
        s->service->on_datagram(*s, d);
        return;
    }
    if (!queue_datagram(*s, std::move(d))) {
        ++l.stats.lost;
        note("udp %d->%d: receive queue full, dropped", e.from_host, e.to_host);
    }
}

// Into the socket's receive queue, unless the queue is full (false).
bool World::queue_datagram(Socket &s, Datagram d) {
    if (s.inbox.size() >= kInboxLimit)
        return false;
    s.inbox_bytes += d.bytes.size();
    s.inbox.push_back(std::move(d));
    return true;
}

// ---- Streams ----

// How long a connect whose handshake cannot get through tries before it gives up.
constexpr int64_t kConnectGivesUpUs = 75'000'000;

// The handshake needs both directions: a partition of either holds it back (the answer
// to the connection request crosses the other one).
bool World::handshake_open(int from, int to) {
    return from == to || (!link(from, to).partitioned && !link(to, from).partitioned);
}

// Returns 0 or an errno value and leaves errno alone. When the link is open the connection is
// complete on return, for blocking and nonblocking sockets alike; only a partition makes the call
// wait or answer EINPROGRESS.
int World::connect_stream(Socket &s, uint32_t address, uint16_t port) {
    if (s.connecting)
        return EALREADY;
    if (s.connected || s.listening)
        return EISCONN;
    int to = resolve_host(s, address);
    if (to == 0)
        return in_network(s.family, address) ? EHOSTUNREACH : ENETUNREACH;
    if (!handshake_open(s.host, to) && s.nonblocking) {
        s.connecting = true;
        s.peer_address = address;
        s.peer_port = port;
        s.connect_gives_up_us = now_us + kConnectGivesUpUs;
        Event e{};
        e.kind = Event::Kind::connect_gives_up;
        e.due = s.connect_gives_up_us;
        e.target = s.serial;
        schedule(std::move(e));
        return EINPROGRESS;
    }
    if (!handshake_open(s.host, to)) {
        // A blocking connect waits for the link to heal or gives up. What runs meanwhile
        // may close the socket.
        int from = s.host;
        // During the wait other events and servers run, so s may be destroyed. The condition uses
        // copies of the host and the serial, and s is touched again only after the serial has been
        // found.
        uint64_t serial = s.serial;
        bool opened = wait_until([&] { return !by_serial(serial) || handshake_open(from, to); },
                                 now_us + kConnectGivesUpUs);
        if (!by_serial(serial))
            return EBADF;
        if (!opened)
            return ETIMEDOUT;
    }
    return complete_connect(s, address, port, to);
}

// The handshake has got through: the listener takes the connection, or refuses it.
int World::complete_connect(Socket &s, uint32_t address, uint16_t port, int to) {
    Socket *listener = find_receiver(to, kStream, s.family, address, port, true);
    if (!listener)
        return ECONNREFUSED;
    // One more than the backlog can wait, since the comparison is strict: with a backlog of 5 the
    // sixth connection is still queued and the seventh refused.
    if (listener->accept_queue.size() > static_cast<size_t>(listener->backlog))
        return ECONNREFUSED;
    // Must come before the accepted socket is filled in, which copies the caller's port as its
    // peer_port.
    if (!ensure_bound(s))
        return EADDRINUSE;
    // The server's end exists from now on, before the server accepts it, so the client can write
    // at once and the bytes gather there. It has no number yet and waits in accept_queue by
    // serial. Its user is the listener's, which may differ from the host's current one.
    Socket &accepted = make_socket(to, kStream, false);
    accepted.family = s.family;
    accepted.bound = true;
    // The address called: the host's own, one added to it, or the loopback address.
    accepted.local_address = is_loopback(address) ? kLoopback : address;
    accepted.local_port = port;
    accepted.connected = true;
    accepted.peer_address = source_address(s, address);
    accepted.peer_port = s.local_port;
    accepted.peer_host = s.host;
    accepted.peer_serial = s.serial;
    accepted.uid = listener->uid;
    s.connected = true;
    s.peer_address = address;
    s.peer_port = port;
    s.peer_host = to;
    s.peer_serial = accepted.serial;
    listener->accept_queue.push_back(accepted.serial);
    ++link(s.host, to).stats.connections;
    if (keep_log)
        note("tcp %d->%d connect to %s", s.host, to,
             endpoint_text(s.family, address, port).c_str());
    return 0;
}

// Ends a connect in progress: through, if the link lets the handshake through now, or
// with ETIMEDOUT when its time is up. The outcome waits as the socket's pending error.
void World::settle_connect(Socket &s, bool gives_up) {
    int to = resolve_host(s, s.peer_address);
    bool through = to != 0 && handshake_open(s.host, to);
    if (!through && !gives_up)
        return;
    s.connecting = false;
    uint32_t address = s.peer_address;
    uint16_t port = s.peer_port;
    // The peer is cleared first and set again only by a successful complete_connect, so a failed
    // socket keeps no trace of the attempt. A refusal by the listener ends up in pending_error
    // just as the timeout does.
    s.peer_address = 0;
    s.peer_port = 0;
    int error = through ? complete_connect(s, address, port, to) : ETIMEDOUT;
    if (error != 0) {
        s.pending_error = error;
        if (keep_log)
            note("tcp %d connect to %s fails: errno %d", s.host,
                 endpoint_text(s.family, address, port).c_str(), error);
    }
}

void World::settle_connects() {
    // The serials are collected first because a connect that succeeds adds an accepted socket to
    // sockets_, which must not change under the loop that walks it.
    std::vector<uint64_t> connecting;
    for (auto &[serial, s] : sockets_)
        if (s->connecting)
            connecting.push_back(serial);
    for (uint64_t serial : connecting)
        if (Socket *s = by_serial(serial); s && s->connecting)
            settle_connect(*s, false);
}

// Accepts as much as the peer has room for and returns that amount, so a caller may have to offer
// the rest again. The result 0 means either a full buffer or a peer that is gone.
uint32_t World::stream_write(Socket &s, const uint8_t *bytes, uint32_t length) {
    Socket *peer = by_serial(s.peer_serial);
    if (!peer)
        return 0;
    uint32_t room = stream_room(s);
    uint32_t take = length < room ? length : room;
    if (take == 0)
        return 0;
    Link &l = link(s.host, peer->host);
    l.stats.stream_bytes += take;
    // The scanner gets exactly the accepted bytes. Were it given the whole offer, the remainder
    // would be seen twice when the caller sends it again, and the record boundaries would be lost.
    s.outgoing_records.feed(bytes, take, [&](int kind) {
        if (kind == 0)
            ++l.stats.stream_calls;
        else if (kind == 1)
            ++l.stats.stream_replies;
    });
    Event e{};
    e.kind = Event::Kind::segment;
    e.target = peer->serial;
    e.bytes.assign(reinterpret_cast<const char *>(bytes), take);
    e.from_host = s.host;
    e.to_host = peer->host;
    int64_t due = now_us;
    if (s.host != peer->host) {
        due += packet_delay_us(l.faults);
        // A lost segment is sent again after a wait that doubles each time.
        for (int64_t wait = kFirstRetransmitUs;
             happens(l.faults.loss_permille) && wait <= kLongestRetransmitUs; wait *= 2) {
            due += wait;
            ++l.stats.stream_resends;
            note("tcp %d->%d %u bytes: segment lost, sent again after %lld ms", s.host, peer->host,
                 take, static_cast<long long>(wait / 1000));
        }
    }
    e.due = due < peer->last_due_in ? peer->last_due_in : due;
    e.stream_order = peer->segments_sent_in++;
    peer->last_due_in = e.due;
    // Keeps the room taken until take_segment moves the bytes into the unread data, so the sum
    // that stream_room looks at does not change on arrival.
    peer->in_flight_in += take;
    note("tcp %d->%d %u bytes", s.host, peer->host, take);
    schedule(std::move(e));
    report_stream_write(s, bytes, take);
    return take;
}

void World::deliver_segment(Event &e) {
    Socket *s = by_serial(e.target);
    // Segments still in the queue when a connection was reset or closed end here, which is why
    // reset_connections need not search the events for them.
    if (!s || s->reset)
        return;
    if (e.from_host != e.to_host && link(e.from_host, e.to_host).partitioned) {
        ++link(e.from_host, e.to_host).stats.stream_resends;
        // Sent again until the partition heals.
        e.retransmit_wait_us =
            e.retransmit_wait_us == 0 ? kFirstRetransmitUs : e.retransmit_wait_us * 2;
        if (e.retransmit_wait_us > kLongestRetransmitUs)
            e.retransmit_wait_us = kLongestRetransmitUs;
        e.due = now_us + e.retransmit_wait_us;
        // Later writes on this stream are then due no earlier than this resend. Segments that were
        // already scheduled keep their times and may arrive ahead of it; the check of stream_order
        // deals with those.
        if (e.due > s->last_due_in)
            s->last_due_in = e.due;
        schedule(std::move(e));
        return;
    }
    bool end = e.kind == Event::Kind::fin;
    // Suppose segment 0 is held until 300 and the partition heals at 240. Segment 1, due at 250,
    // arrives first and is put aside under its number. At 300 segment 0 is taken, and the loop
    // below then takes segment 1.
    if (e.stream_order != s->segments_taken_in) {
        // A segment sent before it is still on the way (held longer by a partition).
        note("tcp %d->%d %s ahead of an earlier segment, held", e.from_host, e.to_host,
             end ? "end of stream" : "segment");
        s->arrived_early[e.stream_order] = {end, std::move(e.bytes), e.error};
        return;
    }
    take_segment(*s, end, e.bytes, e.error, e.from_host, e.to_host);
    for (auto next = s->arrived_early.find(s->segments_taken_in); next != s->arrived_early.end();
         next = s->arrived_early.find(s->segments_taken_in)) {
        take_segment(*s, next->second.end, next->second.bytes, next->second.error, e.from_host,
                     e.to_host);
        s->arrived_early.erase(next);
    }
}

// The next segment of the stream in order: its bytes become readable, or the end. What
// comes from the outside is a puppet's piece, kept as one.
void World::take_segment(Socket &s, bool end, const std::string &bytes, int error, int from,
                         int to) {
    ++s.segments_taken_in;
    if (end) {
        s.fin_in = true;
        note("tcp %d->%d end of stream", from, to);
        return;
    }
    s.in_flight_in -= static_cast<uint32_t>(bytes.size());
    if (s.puppet)
        return; // the double has recorded what its socket sent
    // Read bytes are only skipped by the offset, and removed once they are many and more than half
    // of the string. With 5000 read, a string of 8000 is cut and one of 12000 is not, so the
    // moving of bytes stays rare.
    if (s.unread_offset > 4096 && s.unread_offset * 2 > s.unread.size()) {
        s.unread.erase(0, s.unread_offset);
        s.unread_offset = 0;
    }
    s.unread += bytes;
    s.bytes_in += bytes.size();
    // Each piece is marked by the stream's total byte count at its end, which stays valid when the
    // unread string is cut. An error stored with the piece belongs to that position in the stream.
    if (from == kOutside)
        s.pieces.push_back({s.bytes_in, error});
}

void World::reset_connections(int a, int b) {
    // Both ends are marked and lose what was unread or on the way. Only the end on host a is
    // counted, so a connection between two different hosts adds one reset to the link from a to b.
    for (auto &[serial, s] : sockets_) {
        (void)serial;
        if (s->type != kStream || !s->connected || s->reset)
            continue;
        if (!((s->host == a && s->peer_host == b) || (s->host == b && s->peer_host == a)))
            continue;
        s->reset = true;
        s->unread.clear();
        s->unread_offset = 0;
        s->in_flight_in = 0;
        s->arrived_early.clear();
        if (s->host == a)
            ++link(a, b).stats.resets;
        note("tcp %d->%d connection reset", s->host, s->peer_host);
    }
}

// ---- Waiting and serving ----

// Serving is one pass of the library's own main loop, svc_run, so that the transports
// are served exactly as in production (the connections' time limits, replies held back,
// whatever the loop does). Its first select is answered at once from what is ready now,
// one socket only, so that the transport's host can be entered for it; its next select,
// made from the same array once that socket has been served, ends the pass: it fails,
// and svc_run returns. The selects that transports make meanwhile wait as usual, with
// no serving.
// Transports registered on sockets of no host (the host machine's, a double's own in the
// outside) are not the world's to serve: a pass for them would only run their server
// loop's housekeeping at moments of the world's choosing.
bool World::serves_a_socket_of_its_own() const {
    for (int16_t i = 0; i < noregistered; ++i)
        if (const Socket *s = by_number(svc_socks[i]); s && s->host != kOutside)
            return true;
    return false;
}

bool World::serve_ready_transports(const int16_t *excluded, int excluded_count) {
    // A pass must not start inside another: a transport being served may itself wait, and svc_run
    // would be entered again over the same pass_.
    if (serving_depth_ > 0 || noregistered == 0 || !serves_a_socket_of_its_own())
        return false;
    pass_ = Pass{};
    pass_.stage = Pass::Stage::first_select;
    pass_.excluded = excluded;
    pass_.excluded_count = excluded_count;
    int saved_host = current;
    ++serving_depth_;
    svc_run();
    --serving_depth_;
    current = saved_host;
    // The pass is copied and cleared before the portmapper is called, so that a select made from
    // there is not taken for one of svc_run's. The serial is handed on because the socket may have
    // been closed while it was served.
    Pass done = pass_;
    pass_ = Pass{};
    if (done.served)
        if (Portmapper *pm = host(done.host).portmapper.get())
            pm->after_serving(done.serial);
    return done.served;
}

bool World::is_excluded(int16_t number) const {
    for (int i = 0; i < pass_.excluded_count; ++i)
        if (pass_.excluded[i] == number)
            return true;
    return false;
}

// svc_run's select in a pass: 1 with the one socket to serve, or -1 (EBADF) to end the
// pass; any other select goes on as a wait.
bool World::answer_main_loop_select(int16_t *sockets, int16_t read_count, int16_t write_count,
                                    int16_t except_count, int32_t timeout_ms, int16_t *result) {
    if (pass_.stage == Pass::Stage::none)
        return false;
    // While a transport is being served, its own selects come through here too. They are told
    // apart by their array: only svc_run comes back with the one remembered from the first select.
    if (pass_.stage == Pass::Stage::serving && sockets != pass_.loop_array)
        return false;
    if (pass_.stage == Pass::Stage::first_select) {
        pass_.loop_array = sockets;
        // The loop's timeout becomes a timer, so that virtual time stops there and svc_run gets
        // another pass for its periodic work even if no packet arrives.
        if (timeout_ms >= 0)
            wake_at(now_us + int64_t{timeout_ms} * 1000);
        int chosen = -1;
        // The array holds the sockets to read first, then those to write, and the first ready one
        // wins. A socket that stalled is skipped only while its mark is what it was before that
        // serving.
        for (int i = 0; i < read_count + write_count && chosen < 0; ++i) {
            Socket *s = sockets[i] >= 0 ? by_number(sockets[i]) : nullptr;
            if (!s || s->host == kOutside || is_excluded(sockets[i]))
                continue;
            bool ready = i < read_count ? readable(*s) : writable(*s);
            if (ready && !(s->stalled && s->stalled_amount == progress_mark(*s)))
                chosen = i;
        }
        if (chosen >= 0) {
            Socket *s = by_number(sockets[chosen]);
            pass_.stage = Pass::Stage::serving;
            pass_.served = true;
            pass_.socket = sockets[chosen];
            pass_.serial = s->serial;
            pass_.host = s->host;
            pass_.mark = progress_mark(*s);
            current = s->host;
            if (Portmapper *pm = host(s->host).portmapper.get())
                pm->before_serving(*s);
            for (int i = 0; i < read_count + write_count + except_count; ++i)
                if (i != chosen)
                    sockets[i] = -1;
            *result = 1;
            return true;
        }
    } else if (Socket *after = by_number(pass_.socket); after && after->serial == pass_.serial) {
        // A transport that takes nothing from a ready socket is passed over until what
        // the socket holds changes, so that the wait cannot spin.
        after->stalled = progress_mark(*after) == pass_.mark;
        after->stalled_amount = pass_.mark;
    }
    pass_.stage = Pass::Stage::ending;
    errno = EBADF;
    *result = -1;
    return true;
}

// What a socket holds and has room for: serving that changes neither made no progress.
uint64_t World::progress_mark(const Socket &s) const {
    // The amount held takes the upper 32 bits and the stream's room the lower, so a change in one
    // cannot cancel out a change in the other.
    return (uint64_t{amount_held(s)} << 32) | (s.type == kStream ? stream_room(s) : 0);
}

// A moment the world must wake at, with nothing else due: one timer for the nearest.
void World::wake_at(int64_t due_us) {
    // A timer that comes earlier is enough, because the pass it triggers asks for the next one. A
    // wake_due_us_ that is not in the future has been spent and does not count.
    if (due_us >= wake_due_us_ && wake_due_us_ > now_us)
        return;
    wake_due_us_ = due_us;
    at(
        due_us, [](corvus_sim *, void *) {}, nullptr);
}

// A segment (or a stream's end) that meets a partition on arrival is only sent again.
bool World::held_by_partition(const Event &e) const {
    if (e.kind != Event::Kind::segment && e.kind != Event::Kind::fin)
        return false;
    const Link *l = e.from_host == e.to_host ? nullptr : find_link(e.from_host, e.to_host);
    return l && l->partitioned;
}

// Whether all that is left to happen is segments a partition holds: their resending
// changes nothing, and nothing is left that could heal the partition.
bool World::only_held_segments_pending() const {
    if (events_.empty() || !held_by_partition(events_.top()))
        return false;
    // Events due at kNever are ignored, since the clock does not reach them. One other event, such
    // as a timer, is enough for a no: it might heal the partition.
    for (const Event &e : events_.pending())
        if (e.due != kNever && !held_by_partition(e))
            return false;
    return true;
}

bool World::wait_until(const std::function<bool()> &ready, int64_t deadline,
                       const int16_t *excluded, int excluded_count) {
    for (;;) {
        // Each round first delivers what is due, then tests the condition, then serves one socket,
        // and only when none of these helps does the clock move. A deadline equal to now thus
        // still polls once, and a condition already met runs no server.
        deliver_due();
        // A served transport that held the thread can carry the clock past the deadline:
        // the wait ended unready when the deadline came.
        if (now_us > deadline)
            return false;
        if (ready())
            return true;
        if (serve_ready_transports(excluded, excluded_count))
            continue;
        int64_t next = events_.empty() ? kNever : events_.top().due;
        // Nothing can happen in time, so the clock goes to the deadline and the wait fails;
        // without a deadline it stays put. The last test is needed there: a held segment is
        // rescheduled again and again, so the queue would not empty and the wait would not end.
        if (next == kNever || next > deadline ||
            (deadline == kNever && only_held_segments_pending())) {
            if (deadline != kNever && deadline > now_us)
                now_us = deadline;
            return false;
        }
        // The clock jumps straight to the next event: at 1000 with an event due at 5000 and a
        // deadline of 9000, it becomes 5000 and the loop delivers the event. It is not set back if
        // next lies behind it.
        if (next > now_us)
            now_us = next;
    }
}

} // namespace corvus::sim
