#include "tests/support/fake_platform.h"

#include "testing/interface_table.h"
#include "testing/sim_layer.h"
#include "testing/sim_world.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace corvus::test {
namespace {

constexpr int16_t kFirstSocket = 3;
constexpr uint16_t kFirstEphemeralPort = 40000;
constexpr int16_t kDefaultPid = 1234;

// Something scripted to arrive on a socket.
struct Arrival {
    enum Kind { data, failure, peer_close, connection } kind;
    int64_t due_us;
    Bytes bytes{};
    size_t consumed = 0; // stream chunks are read in pieces
    std::optional<sockaddr_in> from{};
    std::optional<sockaddr_in> local{}; // the local address the datagram reached
    int error = 0;
    int16_t accepted = -1; // connection: the number accept hands out
};

// How the next send on a socket fares.
struct SendRule {
    bool fails;
    int error;
    uint16_t count;
};

struct SocketRecord {
    FakeSocket info;
    bool reserved = false; // handed out by incoming_connection, not yet accepted
    std::deque<Arrival> arrivals;
    std::deque<SendRule> send_rules;
    std::vector<std::function<void(const SentData &)>> hooks;
    int64_t unwritable_until_us = 0; // the peer reads again at this time
    // connect_takes: how the next connect on the socket fares.
    std::optional<std::pair<int64_t, int>> connect_rule; // how long, and the errno
    int64_t connecting_until_us = 0; // a non-blocking connect in progress ends then
    int connect_error = 0;           // ... with this errno (0: connected)
};

struct SelectOutcome {
    enum Kind { failure, timeout, result } kind;
    int error = 0;
    int64_t after_ms = 0;
    int16_t result_value = 0;
    std::vector<int16_t> ready{};
};

struct HostEntry {
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char *> address_list;
    char *aliases[1] = {nullptr};
    hostent record{};
};

} // namespace

struct FakePlatform::State {
    platform_ops below; // the double's process slots over the host's table
    platform_ops ops;   // the world's table, with scripted sockets answered here
    corvus_sim *sim = nullptr;
    sim::World *world = nullptr; // its clock is the double's
    State *outer = nullptr;
    int64_t epoch_us = 0; // the moment elapsed time counts from
    long allocations = 0;
    long fail_at = 0;   // absolute request number that fails, 0 = none
    long fail_from = 0; // absolute request number from which all fail, 0 = none
    uint16_t last_size = 0;
    std::set<void *> live;
    std::string err, out;
    std::map<std::string, std::string> env;
    std::map<std::string, uint16_t> segments;

    int16_t pid = kDefaultPid;
    int32_t descriptor_limit = 1024;
    int32_t other_descriptors = 0; // held open beside the scripted sockets
    std::vector<int16_t> exits;
    int aborts = 0;

    std::map<int16_t, SocketRecord> sockets;
    std::map<Call, std::deque<int>> failures;
    std::deque<SelectOutcome> select_script;
    std::vector<SelectCall> selects;
    std::vector<SentData> sent;
    std::vector<int16_t> closed;
    uint16_t next_port = kFirstEphemeralPort;
    std::vector<std::function<void(const SentData &)>> every_send_hooks;

    std::deque<FakeInterface> interfaces; // references handed out stay valid
    std::map<std::string, std::unique_ptr<HostEntry>> hosts;
    std::vector<std::string> lookups;

    std::vector<std::string> trace;

    int64_t now_us() const { return world->now_us; }
    int64_t elapsed_ms() const { return (now_us() - epoch_us) / 1000; }
};

namespace {

FakePlatform::State *current = nullptr;

sim::World &world() {
    return *current->world;
}

const platform_ops &simulated() {
    return sim::simulated_table(current->sim);
}

// A number the world handed out (a socket of a simulated host) rather than the script.
bool in_world(int16_t s) {
    return world().by_number(s) != nullptr;
}

// Virtual time runs on to the moment: the world delivers what falls due and serves the
// transports of its simulated hosts on the way.
void run_until(int64_t due_us) {
    world().wait_until([] { return false; }, due_us);
}

// A scripted moment (an arrival, a peer reading again) ends the world's waits there.
void wake_at(sim::World &w, int64_t due_us) {
    w.at(
        due_us, [](corvus_sim *, void *) {}, nullptr);
}

std::string format_text(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

[[gnu::format(printf, 1, 2)]] void note(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = format_text(format, args);
    va_end(args);
    current->trace.push_back("[" + std::to_string(current->elapsed_ms()) + " ms] " + line);
}

std::string address_text(const sockaddr_in &address) {
    char dotted[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    return std::string(dotted) + ":" + std::to_string(bswap(address.sin_port));
}

const char *call_name(FakePlatform::Call call) {
    switch (call) {
    case FakePlatform::Call::socket:
        return "socket";
    case FakePlatform::Call::bind:
        return "bind";
    case FakePlatform::Call::connect:
        return "connect";
    case FakePlatform::Call::listen:
        return "listen";
    case FakePlatform::Call::accept:
        return "accept";
    case FakePlatform::Call::getsockname:
        return "getsockname";
    case FakePlatform::Call::ioctl:
        return "ioctl";
    case FakePlatform::Call::setsockopt:
        return "setsockopt";
    case FakePlatform::Call::getsockopt:
        return "getsockopt";
    }
    return "?";
}

int16_t fail_with(int error) {
    errno = error;
    return -1;
}

// A scripted failure for this kind of call, taken once.
bool take_failure(FakePlatform::Call call) {
    auto it = current->failures.find(call);
    if (it == current->failures.end() || it->second.empty())
        return false;
    errno = it->second.front();
    it->second.pop_front();
    note("%s fails as scripted: errno %d", call_name(call), errno);
    return true;
}

int16_t lowest_free_socket(const FakePlatform::State &state) {
    int16_t n = kFirstSocket;
    for (;;) {
        auto it = state.sockets.find(n);
        if (it == state.sockets.end() || (!it->second.info.open && !it->second.reserved))
            return n;
        ++n;
    }
}

SocketRecord *open_record(int16_t s) {
    auto it = current->sockets.find(s);
    if (it == current->sockets.end() || !it->second.info.open)
        return nullptr;
    return &it->second;
}

void bind_ephemeral(SocketRecord &record, std::optional<sockaddr_in> local = std::nullopt) {
    sockaddr_in address = local ? *local : loopback(0);
    if (address.sin_port == 0)
        address.sin_port = bswap(current->next_port++);
    record.info.bound = address;
}

// ---- Time, heap, output, environment, process -------------------------------------

void *fake_allocate(uint16_t size) {
    long n = ++current->allocations;
    current->last_size = size;
    if (n == current->fail_at || (current->fail_from && n >= current->fail_from)) {
        if (n == current->fail_at)
            current->fail_at = 0;
        return nullptr;
    }
    void *block = std::malloc(size ? size : 1);
    current->live.insert(block);
    return block;
}

void fake_release(void *block) {
    if (!block)
        return;
    current->live.erase(block);
    std::free(block);
}

void fake_vprint_error(const char *format, va_list args) {
    current->err += format_text(format, args);
}

void fake_vprint_output(const char *format, va_list args) {
    current->out += format_text(format, args);
}

void fake_perror(const char *text) {
    int saved = errno;
    current->err += text;
    current->err += ": ";
    current->err += std::strerror(saved);
    current->err += "\n";
    errno = saved;
}

const char *fake_getenv(const char *name) {
    auto it = current->env.find(name);
    return it == current->env.end() ? nullptr : it->second.c_str();
}

int16_t fake_shared_segment_word(const char *name, uint16_t *word) {
    auto it = current->segments.find(name);
    if (it == current->segments.end())
        return 2; // no such segment
    *word = it->second;
    return 0;
}

int32_t fake_descriptor_limit() {
    return current->descriptor_limit;
}

// The scripted sockets open now and the descriptors the test says the process holds
// otherwise (the world's sockets are added by its own table).
int32_t fake_descriptors_in_use() {
    if (current->other_descriptors < 0)
        return -1;
    int32_t open = 0;
    for (const auto &[number, record] : current->sockets)
        open += record.info.open ? 1 : 0;
    return open + current->other_descriptors;
}

int16_t fake_getpid() {
    return current->pid;
}

void fake_exit(int16_t status) {
    current->exits.push_back(status);
    note("exit(%d)", status);
    throw ProcessExit{status};
}

void fake_abort() {
    ++current->aborts;
    note("abort()");
    throw ProcessAbort{};
}

// The complaint of a server loop whose pass the world ends is not printed (the world's
// own rule, for this double's world: a simulation made over the double has its own).
void fake_socket_perror(const char *text) {
    if (!world().ending_pass())
        fake_perror(text);
}

// ---- Sockets ----------------------------------------------------------------------

int16_t scripted_socket(int16_t family, int16_t type, int16_t protocol) {
    if (take_failure(FakePlatform::Call::socket))
        return -1;
    int16_t s = lowest_free_socket(*current);
    SocketRecord &record = current->sockets[s];
    record.info = FakeSocket{};
    record.info.open = true;
    record.info.type = type;
    record.info.protocol = protocol;
    note("socket(%d, %d, %d) = %d", family, type, protocol, s);
    return s;
}

// While a simulated host is entered its sockets are the world's.
int16_t fake_socket(int16_t family, int16_t type, int16_t protocol) {
    if (world().current != 0)
        return simulated().socket(family, type, protocol);
    return scripted_socket(family, type, protocol);
}

int16_t fake_bind(int16_t s, const sockaddr_in *address, int16_t length) {
    if (in_world(s))
        return simulated().bind(s, address, length);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::bind))
        return -1;
    if (!address || length < 16)
        return fail_with(EINVAL);
    bind_ephemeral(*record, *address);
    note("bind(%d, %s)", s, address_text(*record->info.bound).c_str());
    return 0;
}

// Lets the world run until the moment, or until the socket is closed meanwhile (false,
// errno EBADF).
bool wait_while_open(SocketRecord &record, int64_t due_us) {
    world().wait_until([&record] { return !record.info.open; }, due_us);
    if (record.info.open)
        return true;
    errno = EBADF;
    return false;
}

int16_t fake_connect(int16_t s, const sockaddr_in *address, int16_t length) {
    if (in_world(s))
        return simulated().connect(s, address, length);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::connect))
        return -1;
    if (!address || length < 16)
        return fail_with(EINVAL);
    if (record->connecting_until_us > current->now_us())
        return fail_with(EALREADY);
    if (record->connect_rule) {
        auto [takes_ms, error] = *record->connect_rule;
        record->connect_rule.reset();
        int64_t ends_us = current->now_us() + takes_ms * 1000;
        if (record->info.nonblocking) {
            record->connecting_until_us = ends_us;
            record->connect_error = error;
            if (error == 0)
                record->info.peer = *address;
            wake_at(world(), ends_us);
            note("connect(%d, %s) = -1 EINPROGRESS, ends in %lld ms with errno %d", s,
                 address_text(*address).c_str(), static_cast<long long>(takes_ms), error);
            return fail_with(EINPROGRESS);
        }
        if (!wait_while_open(*record, ends_us))
            return -1;
        note("connect(%d, %s) after %lld ms: errno %d", s, address_text(*address).c_str(),
             static_cast<long long>(takes_ms), error);
        if (error != 0)
            return fail_with(error);
    }
    record->info.peer = *address;
    if (!record->info.bound)
        bind_ephemeral(*record);
    note("connect(%d, %s)", s, address_text(*address).c_str());
    return 0;
}

int16_t fake_listen(int16_t s, int16_t backlog) {
    if (in_world(s))
        return simulated().listen(s, backlog);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::listen))
        return -1;
    record->info.backlog = backlog;
    note("listen(%d, %d)", s, backlog);
    return 0;
}

// The head arrival of a socket once it is due. A blocking caller waits for it (the
// clock moves); a non-blocking one gets EWOULDBLOCK; nothing scripted at all fails
// with kScriptExhausted.
// A socket in non-blocking mode, or a call with kMSG_DONTWAIT, does not wait.
Arrival *next_arrival(SocketRecord &record, bool dont_wait = false) {
    bool nonblocking = record.info.nonblocking || dont_wait;
    if (record.arrivals.empty()) {
        if (nonblocking)
            errno = EWOULDBLOCK;
        else
            errno = FakePlatform::kScriptExhausted;
        return nullptr;
    }
    Arrival &head = record.arrivals.front();
    if (head.due_us > current->now_us()) {
        if (nonblocking) {
            errno = EWOULDBLOCK;
            return nullptr;
        }
        // What runs meanwhile (a scripted moment, a simulated host's server) may close
        // the socket, or take or add arrivals: the head is looked at again.
        if (!wait_while_open(record, head.due_us))
            return nullptr;
        return next_arrival(record, dont_wait);
    }
    return &head;
}

int16_t fake_accept(int16_t s, sockaddr_in *address, int16_t *length) {
    if (in_world(s))
        return simulated().accept(s, address, length);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::accept))
        return -1;
    Arrival *arrival = next_arrival(*record);
    if (!arrival)
        return -1;
    if (arrival->kind == Arrival::failure) {
        int error = arrival->error;
        record->arrivals.pop_front();
        return fail_with(error);
    }
    if (arrival->kind != Arrival::connection)
        return fail_with(EINVAL);
    int16_t accepted = arrival->accepted;
    sockaddr_in peer = *arrival->from;
    std::optional<sockaddr_in> local = record->info.bound;
    record->arrivals.pop_front(); // record stays valid: accepted is another key
    SocketRecord &connection = current->sockets[accepted];
    connection.reserved = false;
    connection.info.open = true;
    connection.info.type = SOCK_STREAM;
    connection.info.protocol = IPPROTO_TCP;
    connection.info.peer = peer;
    connection.info.bound = local;
    if (address)
        *address = peer;
    if (length)
        *length = 16;
    note("accept(%d) = %d from %s", s, accepted, address_text(peer).c_str());
    return accepted;
}

int16_t fake_getsockname(int16_t s, sockaddr_in *address, int16_t *length) {
    if (in_world(s))
        return simulated().getsockname(s, address, length);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::getsockname))
        return -1;
    if (!address || !length)
        return fail_with(EFAULT);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (record->info.bound)
        local = *record->info.bound;
    *address = local;
    *length = 16;
    return 0;
}

int16_t take_bytes(SocketRecord &record, Arrival &arrival, void *buffer, uint16_t length) {
    size_t left = arrival.bytes.size() - arrival.consumed;
    size_t n = std::min<size_t>({left, length, static_cast<size_t>(INT16_MAX)});
    if (n)
        std::memcpy(buffer, arrival.bytes.data() + arrival.consumed, n);
    arrival.consumed += n;
    if (record.info.type != SOCK_STREAM || arrival.consumed == arrival.bytes.size())
        record.arrivals.pop_front();
    return static_cast<int16_t>(n);
}

int16_t receive(const char *call, int16_t s, void *buffer, uint16_t length, int16_t flags,
                sockaddr_in *from, int16_t *from_length, uint32_t *local_address = nullptr) {
    if (local_address)
        *local_address = 0;
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    Arrival *arrival = next_arrival(*record, (flags & kMSG_DONTWAIT) != 0);
    if (!arrival) {
        note("%s(%d) = -1 errno %d", call, s, errno);
        return -1;
    }
    switch (arrival->kind) {
    case Arrival::failure: {
        int error = arrival->error;
        record->arrivals.pop_front();
        note("%s(%d) = -1 errno %d (scripted)", call, s, error);
        return fail_with(error);
    }
    case Arrival::peer_close:
        note("%s(%d) = 0 (peer closed)", call, s);
        return 0; // stays at the head: the connection remains closed
    case Arrival::connection:
        return fail_with(ENOTCONN);
    case Arrival::data:
        break;
    }
    sockaddr_in sender = arrival->from       ? *arrival->from
                         : record->info.peer ? *record->info.peer
                                             : loopback(0);
    // The host reports the address only on a socket that asked for it.
    uint32_t local =
        arrival->local && record->info.reports_local_address ? arrival->local->sin_addr.s_addr : 0;
    int16_t n = take_bytes(*record, *arrival, buffer, length);
    if (from)
        *from = sender;
    if (from_length)
        *from_length = 16;
    if (local_address)
        *local_address = local;
    note("%s(%d) = %d from %s", call, s, n, address_text(sender).c_str());
    return n;
}

int16_t fake_recv(int16_t s, void *buffer, uint16_t length, int16_t flags) {
    if (in_world(s))
        return simulated().recv(s, buffer, length, flags);
    return receive("recv", s, buffer, length, flags, nullptr, nullptr);
}

int16_t fake_recvfrom(int16_t s, void *buffer, uint16_t length, int16_t flags, sockaddr_in *from,
                      int16_t *from_length) {
    if (in_world(s))
        return simulated().recvfrom(s, buffer, length, flags, from, from_length);
    return receive("recvfrom", s, buffer, length, flags, from, from_length);
}

int16_t fake_recvfrom_local(int16_t s, void *buffer, uint16_t length, int16_t flags,
                            sockaddr_in *from, int16_t *from_length, uint32_t *local_address) {
    if (in_world(s))
        return simulated().recvfrom_local(s, buffer, length, flags, from, from_length,
                                          local_address);
    return receive("recvfrom_local", s, buffer, length, flags, from, from_length, local_address);
}

int16_t transmit(const char *call, int16_t s, const void *buffer, uint16_t length,
                 const sockaddr_in *to, int16_t flags, uint32_t source = 0) {
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (to && length > INT16_MAX)
        return fail_with(EMSGSIZE);
    if (record->unwritable_until_us > current->now_us()) {
        bool waits = !record->info.nonblocking && !(flags & kMSG_DONTWAIT);
        if (!waits || record->unwritable_until_us == INT64_MAX) {
            int error = waits ? FakePlatform::kScriptExhausted : EWOULDBLOCK;
            note("%s(%d, %u bytes) = -1 errno %d (peer not reading)", call, s, length, error);
            return fail_with(error);
        }
        if (!wait_while_open(*record, record->unwritable_until_us))
            return -1;
    }
    size_t n = std::min<size_t>(length, INT16_MAX);
    if (!record->send_rules.empty()) {
        SendRule rule = record->send_rules.front();
        record->send_rules.pop_front();
        if (rule.fails) {
            note("%s(%d, %u bytes) = -1 errno %d (scripted)", call, s, length, rule.error);
            return fail_with(rule.error);
        }
        n = std::min<size_t>(n, rule.count);
    }
    if (to && !record->info.bound)
        bind_ephemeral(*record);
    SentData sent{
        s,
        Bytes(static_cast<const uint8_t *>(buffer), static_cast<const uint8_t *>(buffer) + n),
        to ? std::optional<sockaddr_in>(*to) : std::nullopt,
        current->elapsed_ms(),
        flags,
        source};
    current->sent.push_back(sent);
    std::string from_text;
    if (source) {
        sockaddr_in local{};
        local.sin_addr.s_addr = source;
        from_text = " from " + address_text(local);
    }
    note("%s(%d, %u bytes%s%s%s) = %zu", call, s, length, to ? " to " : "",
         to ? address_text(*to).c_str() : "", from_text.c_str(), n);
    auto hooks = record->hooks; // a hook may script more on this socket
    for (auto &hook : hooks)
        hook(sent);
    auto every = current->every_send_hooks;
    for (auto &hook : every)
        hook(sent);
    return static_cast<int16_t>(n);
}

int16_t fake_send(int16_t s, const void *buffer, uint16_t length, int16_t flags) {
    if (in_world(s))
        return simulated().send(s, buffer, length, flags);
    return transmit("send", s, buffer, length, nullptr, flags);
}

int16_t fake_sendto(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                    const sockaddr_in *to, int16_t to_length) {
    if (in_world(s))
        return simulated().sendto(s, buffer, length, flags, to, to_length);
    return transmit("sendto", s, buffer, length, to, flags);
}

int16_t fake_sendto_from(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                         const sockaddr_in *to, int16_t to_length, uint32_t local_address) {
    if (in_world(s))
        return simulated().sendto_from(s, buffer, length, flags, to, to_length, local_address);
    return transmit("sendto_from", s, buffer, length, to, flags, local_address);
}

bool readable_now(int16_t s) {
    SocketRecord *record = open_record(s);
    return record && !record->arrivals.empty() &&
           record->arrivals.front().due_us <= current->now_us();
}

bool writable_now(int16_t s) {
    SocketRecord *record = open_record(s);
    return record && record->unwritable_until_us <= current->now_us() &&
           record->connecting_until_us <= current->now_us();
}

// The earliest arrival still to come on a read entry, or the earliest moment a write
// entry's peer reads again, if any.
std::optional<int64_t> next_due(const int16_t *sockets, int16_t read_count, int16_t write_count) {
    std::optional<int64_t> earliest;
    auto consider = [&earliest](int64_t due) {
        if (!earliest || due < *earliest)
            earliest = due;
    };
    for (int i = 0; i < read_count + write_count; ++i) {
        SocketRecord *record = open_record(sockets[i]);
        if (!record)
            continue;
        if (i < read_count && !record->arrivals.empty())
            consider(record->arrivals.front().due_us);
        if (i >= read_count && record->unwritable_until_us != INT64_MAX)
            consider(std::max(record->unwritable_until_us, record->connecting_until_us));
    }
    return earliest;
}

// Whether entry i of a select array is ready, for a scripted socket or a world's.
bool entry_ready(const int16_t *sockets, int i, int16_t read_count, int16_t write_count) {
    if (i >= read_count + write_count)
        return false;
    if (const sim::Socket *s = world().by_number(sockets[i]))
        return i < read_count ? world().readable(*s) : world().writable(*s);
    return i < read_count ? readable_now(sockets[i]) : writable_now(sockets[i]);
}

int16_t mark_ready(int16_t *sockets, int16_t read_count, int16_t write_count, int total) {
    int ready = 0;
    std::vector<char> is_ready(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
        is_ready[i] = entry_ready(sockets, i, read_count, write_count);
        ready += is_ready[i];
    }
    if (ready)
        for (int i = 0; i < total; ++i)
            if (!is_ready[i])
                sockets[i] = -1;
    return static_cast<int16_t>(ready);
}

int16_t apply_select_outcome(const SelectOutcome &outcome, int16_t *sockets, int total,
                             int32_t timeout_ms) {
    switch (outcome.kind) {
    case SelectOutcome::failure:
        run_until(current->now_us() + outcome.after_ms * 1000);
        return fail_with(outcome.error);
    case SelectOutcome::timeout:
        if (timeout_ms > 0)
            run_until(current->now_us() + int64_t{timeout_ms} * 1000);
        return 0;
    case SelectOutcome::result:
        for (int i = 0; i < total; ++i)
            if (std::find(outcome.ready.begin(), outcome.ready.end(), sockets[i]) ==
                outcome.ready.end())
                sockets[i] = -1;
        return outcome.result_value;
    }
    return 0;
}

int16_t wait_for_sockets(int16_t *sockets, int16_t read_count, int16_t write_count, int total,
                         int32_t timeout_ms) {
    if (!current->select_script.empty()) {
        SelectOutcome outcome = current->select_script.front();
        current->select_script.pop_front();
        return apply_select_outcome(outcome, sockets, total, timeout_ms);
    }
    if (int16_t ready = mark_ready(sockets, read_count, write_count, total))
        return ready;
    // A wait without limit on scripted sockets alone ends at the next scripted moment,
    // or at once when nothing is scripted to come; with sockets of the world among them
    // it lasts as long as the world has something to happen.
    bool world_entries = false;
    for (int i = 0; i < read_count + write_count; ++i)
        world_entries = world_entries || in_world(sockets[i]);
    int64_t deadline = current->now_us() + int64_t{timeout_ms} * 1000;
    if (timeout_ms < 0 && world_entries) {
        deadline = sim::kNever;
    } else if (timeout_ms < 0) {
        std::optional<int64_t> due = next_due(sockets, read_count, write_count);
        if (!due)
            return fail_with(FakePlatform::kScriptExhausted);
        deadline = *due;
    }
    int saved = errno; // a timeout leaves errno alone
    auto any_ready = [&] {
        for (int i = 0; i < read_count + write_count; ++i)
            if (entry_ready(sockets, i, read_count, write_count))
                return true;
        return false;
    };
    if (world().wait_until(any_ready, deadline, sockets, read_count))
        return mark_ready(sockets, read_count, write_count, total);
    if (timeout_ms < 0)
        return fail_with(FakePlatform::kScriptExhausted);
    errno = saved;
    return 0;
}

// The entries a wait is given that name a socket; the host's poll refuses more of them
// than the descriptor limit.
int waited_entries(const int16_t *sockets, int total) {
    int named = 0;
    for (int i = 0; i < total; ++i)
        named += sockets[i] >= 0 ? 1 : 0;
    return named;
}

int16_t fake_select(int16_t *sockets, int16_t read_count, int16_t write_count, int16_t except_count,
                    int32_t timeout_ms) {
    if (read_count < 0 || write_count < 0 || except_count < 0)
        return fail_with(EINVAL);
    // Inside the world's serving of its hosts' transports, the server loop's select is
    // the world's to answer.
    int16_t answer = 0;
    if (world().answer_main_loop_select(sockets, read_count, write_count, except_count, timeout_ms,
                                        &answer))
        return answer;
    int total = read_count + write_count + except_count;
    if (waited_entries(sockets, total) > current->descriptor_limit) {
        note("select(%d entries) = -1 errno %d (more than the descriptor limit)", total, EINVAL);
        return fail_with(EINVAL);
    }
    SelectCall call{std::vector<int16_t>(sockets, sockets + total),
                    read_count,
                    write_count,
                    except_count,
                    timeout_ms,
                    current->elapsed_ms(),
                    0};
    int16_t result = wait_for_sockets(sockets, read_count, write_count, total, timeout_ms);
    int saved = errno;
    call.result = result;
    current->selects.push_back(call);
    std::string listed;
    for (int16_t s : call.sockets)
        listed += (listed.empty() ? "" : ",") + std::to_string(s);
    note("select([%s], %d, %d, %d, %d) = %d%s", listed.c_str(), read_count, write_count,
         except_count, timeout_ms, result,
         result < 0 ? (" errno " + std::to_string(saved)).c_str() : "");
    errno = saved;
    return result;
}

// svc_stop's wake-up channel, while no simulated host is entered: a scripted socket
// (one number for both ends) to which each wake-up brings a byte at once.
int16_t fake_open_wake_up(int16_t *wake_end) {
    if (world().current != 0)
        return simulated().open_wake_up(wake_end);
    int16_t s = lowest_free_socket(*current);
    SocketRecord &record = current->sockets[s];
    record.info = FakeSocket{};
    record.info.open = true;
    record.info.type = SOCK_DGRAM;
    note("open_wake_up() = %d", s);
    *wake_end = s;
    return s;
}

void fake_wake_up(int16_t s) {
    if (in_world(s))
        return simulated().wake_up(s);
    SocketRecord *record = open_record(s);
    if (!record)
        return;
    Arrival arrival{Arrival::data, current->now_us()};
    arrival.bytes = Bytes{1};
    record->arrivals.push_back(arrival);
    note("wake_up(%d)", s);
}

void fake_clear_wake_up(int16_t s) {
    if (in_world(s))
        return simulated().clear_wake_up(s);
    if (SocketRecord *record = open_record(s))
        record->arrivals.clear();
}

void fake_soclose(int16_t s) {
    current->closed.push_back(s);
    if (in_world(s))
        return simulated().soclose(s);
    note("soclose(%d)", s);
    auto it = current->sockets.find(s);
    if (it == current->sockets.end() || !it->second.info.open)
        return;
    SocketRecord &record = it->second;
    record.info.open = false;
    record.arrivals.clear();
    record.send_rules.clear();
    record.hooks.clear();
    record.unwritable_until_us = 0;
    record.connect_rule.reset();
    record.connecting_until_us = 0;
    record.connect_error = 0;
}

// The table as the testing library's interface requests take it: the entries as they
// stand at the moment of the call (tests change them through their references).
int16_t interface_request(int16_t request, void *data) {
    std::vector<sim::interface_entry> entries;
    entries.reserve(current->interfaces.size());
    for (const FakeInterface &entry : current->interfaces)
        entries.push_back({entry.name.c_str(), entry.address, entry.flags,
                           entry.broadcast ? &*entry.broadcast : nullptr, entry.flags_errno});
    return sim::answer_interface_request(request, data, entries.data(),
                                         static_cast<int>(entries.size()));
}

int16_t fake_ioctl(int16_t s, int16_t request, void *data, int16_t size) {
    if (in_world(s))
        return simulated().ioctl(s, request, data, size);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::ioctl))
        return -1;
    if (request == kFIONBIO) {
        if (!data)
            return fail_with(EFAULT);
        record->info.nonblocking = *static_cast<const int16_t *>(data) != 0;
        note("ioctl(%d, FIONBIO, %d)", s, record->info.nonblocking);
        return 0;
    }
    if (sim::is_interface_request(request)) {
        int16_t result = interface_request(request, data);
        note("ioctl(%d, 0x%04x) = %d", s, static_cast<uint16_t>(request), result);
        return result;
    }
    return fail_with(EINVAL);
}

int16_t fake_setsockopt(int16_t s, int16_t level, int16_t option, const void *value, int16_t size) {
    if (in_world(s))
        return simulated().setsockopt(s, level, option, value, size);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::setsockopt))
        return -1;
    bool broadcast = level == kSOL_SOCKET && option == kSO_BROADCAST;
    bool local_address = level == kIPPROTO_IP && option == kIP_PKTINFO;
    if (!broadcast && !local_address)
        return fail_with(ENOPROTOOPT);
    if (!value)
        return fail_with(EFAULT);
    bool on = *static_cast<const int16_t *>(value) != 0;
    (broadcast ? record->info.broadcast : record->info.reports_local_address) = on;
    note("setsockopt(%d, %s, %d)", s, broadcast ? "SO_BROADCAST" : "IP_PKTINFO", on);
    return 0;
}

// SO_ERROR: how a non-blocking connect ended, once it has (0 while it is in progress).
int16_t fake_getsockopt(int16_t s, int16_t level, int16_t option, void *value, int16_t *size) {
    if (in_world(s))
        return simulated().getsockopt(s, level, option, value, size);
    SocketRecord *record = open_record(s);
    if (!record)
        return fail_with(EBADF);
    if (take_failure(FakePlatform::Call::getsockopt))
        return -1;
    if (level != kSOL_SOCKET || option != kSO_ERROR)
        return fail_with(ENOPROTOOPT);
    if (!value || !size || *size < static_cast<int16_t>(sizeof(int16_t)))
        return fail_with(EINVAL);
    int error = 0;
    if (record->connecting_until_us <= current->now_us())
        error = std::exchange(record->connect_error, 0);
    *static_cast<int16_t *>(value) = static_cast<int16_t>(error);
    *size = sizeof(int16_t);
    note("getsockopt(%d, SO_ERROR) = %d", s, error);
    return 0;
}

const hostent *fake_gethostbyname(const char *name) {
    if (!name)
        return nullptr;
    current->lookups.emplace_back(name);
    auto it = current->hosts.find(name);
    if (it == current->hosts.end() && world().host_count() > 0)
        if (const hostent *simulated_host = simulated().gethostbyname(name))
            return simulated_host; // a host of the world
    note("gethostbyname(\"%s\")%s", name, it == current->hosts.end() ? " = null" : "");
    return it == current->hosts.end() ? nullptr : &it->second->record;
}

} // namespace

// ---- Helpers ------------------------------------------------------------------------

sockaddr_in ipv4(const char *dotted, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = bswap(port);
    if (::inet_pton(AF_INET, dotted, &address.sin_addr) != 1)
        throw std::invalid_argument(std::string("ipv4: not a dotted address: ") + dotted);
    return address;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = bswap(port);
    address.sin_addr.s_addr = lswap(0x7F000001u);
    return address;
}

// ---- FakePlatform ---------------------------------------------------------------------

FakePlatform::FakePlatform() : state_(new State) {
    platform_ops &below = state_->below;
    below = posix_platform();
    below.getpid = fake_getpid;
    below.descriptor_limit = fake_descriptor_limit;
    below.descriptors_in_use = fake_descriptors_in_use;
    below.socket_perror = fake_perror;
    below.allocate = fake_allocate;
    below.release = fake_release;
    below.vprint_error = fake_vprint_error;
    below.vprint_output = fake_vprint_output;
    below.getenv = fake_getenv;
    below.exit = fake_exit;
    below.abort = fake_abort;
    below.shared_segment_word = fake_shared_segment_word;
    // The clock, the event queue and the waits are the simulation's; sockets are
    // scripted until a simulated host of the world is entered.
    state_->sim = sim::push_world(1, &below);
    state_->world = &sim::world_of(state_->sim);
    state_->world->current = 0;
    platform_ops &ops = state_->ops;
    ops = sim::simulated_table(state_->sim);
    ops.socket = fake_socket;
    ops.bind = fake_bind;
    ops.connect = fake_connect;
    ops.listen = fake_listen;
    ops.accept = fake_accept;
    ops.getsockname = fake_getsockname;
    ops.send = fake_send;
    ops.recv = fake_recv;
    ops.sendto = fake_sendto;
    ops.recvfrom = fake_recvfrom;
    ops.recvfrom_local = fake_recvfrom_local;
    ops.sendto_from = fake_sendto_from;
    ops.select = fake_select;
    ops.soclose = fake_soclose;
    ops.ioctl = fake_ioctl;
    ops.setsockopt = fake_setsockopt;
    ops.getsockopt = fake_getsockopt;
    ops.gethostbyname = fake_gethostbyname;
    ops.getpid = fake_getpid;
    ops.socket_perror = fake_socket_perror;
    ops.open_wake_up = fake_open_wake_up;
    ops.wake_up = fake_wake_up;
    ops.clear_wake_up = fake_clear_wake_up;
    state_->outer = current;
    current = state_;
    previous_ = install_platform(&state_->ops);
}

FakePlatform::~FakePlatform() {
    // The world's transports close their sockets while this table still answers for them.
    sim::pop_world(state_->sim);
    install_platform(previous_);
    current = state_->outer;
    delete state_;
}

void FakePlatform::set_time(int64_t seconds, int32_t microseconds) {
    state_->world->time_of_day_offset_us =
        seconds * 1'000'000 + microseconds - state_->world->now_us;
    state_->epoch_us = state_->world->now_us;
}
void FakePlatform::advance_ms(int64_t milliseconds) {
    State *saved = current;
    current = state_;
    run_until(state_->now_us() + milliseconds * 1000);
    current = saved;
}
int64_t FakePlatform::now_ms() const {
    return (state_->world->time_of_day_offset_us + state_->now_us()) / 1000;
}
int64_t FakePlatform::elapsed_ms() const {
    return state_->elapsed_ms();
}

void FakePlatform::fail_allocation(int nth) {
    state_->fail_at = state_->allocations + nth;
}
void FakePlatform::fail_allocations_from(int nth) {
    state_->fail_from = state_->allocations + nth;
}
void FakePlatform::allow_allocations() {
    state_->fail_at = state_->fail_from = 0;
}
long FakePlatform::allocation_count() const {
    return state_->allocations;
}
long FakePlatform::live_allocations() const {
    return static_cast<long>(state_->live.size());
}
uint16_t FakePlatform::last_allocation_size() const {
    return state_->last_size;
}

std::string FakePlatform::stderr_text() const {
    return state_->err;
}
std::string FakePlatform::stdout_text() const {
    return state_->out;
}
void FakePlatform::clear_output() {
    state_->err.clear(), state_->out.clear();
}

void FakePlatform::set_env(const std::string &name, const std::string &value) {
    state_->env[name] = value;
}
void FakePlatform::unset_env(const std::string &name) {
    state_->env.erase(name);
}
void FakePlatform::set_shared_segment(const std::string &name, uint16_t first_word) {
    state_->segments[name] = first_word;
}
void FakePlatform::remove_shared_segment(const std::string &name) {
    state_->segments.erase(name);
}

void FakePlatform::set_descriptor_limit(int32_t limit) {
    state_->descriptor_limit = limit;
}
void FakePlatform::set_other_descriptors(int32_t count) {
    state_->other_descriptors = count;
}

void FakePlatform::set_pid(int16_t pid) {
    state_->pid = pid;
}
const std::vector<int16_t> &FakePlatform::exits() const {
    return state_->exits;
}
int FakePlatform::abort_count() const {
    return state_->aborts;
}

FakePlatform &FakePlatform::fail_next(Call call, int error) {
    state_->failures[call].push_back(error);
    return *this;
}

int16_t FakePlatform::next_socket() const {
    return lowest_free_socket(*state_);
}

int16_t FakePlatform::open_socket(int16_t type, int16_t protocol) {
    State *saved = current;
    current = state_;
    int16_t s = scripted_socket(AF_INET, type, protocol);
    current = saved;
    return s;
}

SocketScript FakePlatform::on(int16_t socket) {
    return SocketScript(state_, socket);
}

int16_t FakePlatform::incoming_connection(int16_t listener, sockaddr_in peer, int64_t after_ms) {
    return schedule_connection(listener, peer, after_ms, lowest_free_socket(*state_));
}

int16_t FakePlatform::incoming_connection_numbered(int16_t listener, sockaddr_in peer,
                                                   int16_t number) {
    return schedule_connection(listener, peer, 0, number);
}

int16_t FakePlatform::schedule_connection(int16_t listener, sockaddr_in peer, int64_t after_ms,
                                          int16_t accepted) {
    SocketRecord &connection = state_->sockets[accepted];
    connection.reserved = true;
    connection.info.type = SOCK_STREAM;
    Arrival arrival{Arrival::connection, state_->now_us() + after_ms * 1000};
    arrival.from = peer;
    arrival.accepted = accepted;
    wake_at(*state_->world, arrival.due_us);
    state_->sockets[listener].arrivals.push_back(arrival);
    return accepted;
}

FakePlatform &FakePlatform::on_every_send(std::function<void(const SentData &)> hook) {
    state_->every_send_hooks.push_back(std::move(hook));
    return *this;
}

FakePlatform &FakePlatform::select_interrupted(int64_t after_ms) {
    return select_fails(EINTR, after_ms);
}
FakePlatform &FakePlatform::select_fails(int error, int64_t after_ms) {
    SelectOutcome outcome{SelectOutcome::failure};
    outcome.error = error;
    outcome.after_ms = after_ms;
    state_->select_script.push_back(outcome);
    return *this;
}
FakePlatform &FakePlatform::select_times_out() {
    state_->select_script.push_back(SelectOutcome{SelectOutcome::timeout});
    return *this;
}
FakePlatform &FakePlatform::select_returns(int16_t result, std::vector<int16_t> ready) {
    SelectOutcome outcome{SelectOutcome::result};
    outcome.result_value = result;
    outcome.ready = std::move(ready);
    state_->select_script.push_back(outcome);
    return *this;
}

const std::vector<SelectCall> &FakePlatform::selects() const {
    return state_->selects;
}
const std::vector<SentData> &FakePlatform::sent() const {
    return state_->sent;
}
std::vector<SentData> FakePlatform::sent_on(int16_t socket) const {
    std::vector<SentData> on_socket;
    for (const SentData &sent : state_->sent)
        if (sent.socket == socket)
            on_socket.push_back(sent);
    return on_socket;
}
Bytes FakePlatform::stream_sent(int16_t socket) const {
    Bytes joined;
    for (const SentData &sent : state_->sent)
        if (sent.socket == socket)
            joined.insert(joined.end(), sent.bytes.begin(), sent.bytes.end());
    return joined;
}
const std::vector<int16_t> &FakePlatform::closed_sockets() const {
    return state_->closed;
}
const FakeSocket &FakePlatform::socket_state(int16_t socket) const {
    static const FakeSocket never_opened;
    auto it = state_->sockets.find(socket);
    return it == state_->sockets.end() ? never_opened : it->second.info;
}

FakeInterface &FakePlatform::add_interface(const std::string &name, const char *address,
                                           int16_t flags, const char *broadcast) {
    FakeInterface entry{name, ipv4(address), flags, std::nullopt};
    if (broadcast)
        entry.broadcast = ipv4(broadcast);
    state_->interfaces.push_back(entry);
    return state_->interfaces.back();
}

void FakePlatform::add_host(const std::string &name, std::vector<const char *> addresses) {
    auto entry = std::make_unique<HostEntry>();
    entry->name = name;
    for (const char *dotted : addresses)
        entry->addresses.push_back(ipv4(dotted).sin_addr);
    for (in_addr &address : entry->addresses)
        entry->address_list.push_back(reinterpret_cast<char *>(&address));
    entry->address_list.push_back(nullptr);
    entry->record.h_name = entry->name.data();
    entry->record.h_aliases = entry->aliases;
    entry->record.h_addrtype = AF_INET;
    entry->record.h_length = 4;
    entry->record.h_addr_list = entry->address_list.data();
    state_->hosts[name] = std::move(entry);
}

hostent &FakePlatform::host_record(const std::string &name) {
    return state_->hosts.at(name)->record;
}

const std::vector<std::string> &FakePlatform::host_lookups() const {
    return state_->lookups;
}

std::string FakePlatform::trace() const {
    std::string text;
    for (const std::string &line : state_->trace)
        text += line + "\n";
    return text;
}

corvus_sim *FakePlatform::simulation() const {
    return state_->sim;
}

void FakePlatform::enter_scripted() {
    state_->world->current = 0;
}

const platform_ops &FakePlatform::ops() const {
    return state_->ops;
}

void FakePlatform::use_host_sockets() {
    const platform_ops &host = posix_platform();
    platform_ops &ops = state_->ops;
    ops.socket = host.socket;
    ops.bind = host.bind;
    ops.connect = host.connect;
    ops.listen = host.listen;
    ops.accept = host.accept;
    ops.getsockname = host.getsockname;
    ops.send = host.send;
    ops.recv = host.recv;
    ops.sendto = host.sendto;
    ops.recvfrom = host.recvfrom;
    ops.recvfrom_local = host.recvfrom_local;
    ops.sendto_from = host.sendto_from;
    ops.select = host.select;
    ops.soclose = host.soclose;
    ops.ioctl = host.ioctl;
    ops.setsockopt = host.setsockopt;
    ops.getsockopt = host.getsockopt;
    ops.gethostbyname = host.gethostbyname;
    ops.bind_any = host.bind_any;
    ops.connect_any = host.connect_any;
    ops.accept_any = host.accept_any;
    ops.getsockname_any = host.getsockname_any;
    ops.sendto_any = host.sendto_any;
    ops.recvfrom_any = host.recvfrom_any;
    ops.lookup_host = host.lookup_host;
    ops.open_wake_up = host.open_wake_up;
    ops.wake_up = host.wake_up;
    ops.clear_wake_up = host.clear_wake_up;
}

// ---- SocketScript -------------------------------------------------------------------

SocketScript::SocketScript(FakePlatform::State *state, int16_t socket)
    : state_(state), socket_(socket), due_us_(state->now_us()) {}

namespace {
// A socket of a simulated host takes scripted datagrams only.
void only_scripted(FakePlatform::State *state, int16_t socket) {
    if (state->world->by_number(socket))
        throw std::logic_error("a socket of a simulated host takes scripted datagrams only");
}

void arrive(FakePlatform::State *state, int16_t socket, Arrival arrival) {
    only_scripted(state, socket);
    wake_at(*state->world, arrival.due_us);
    state->sockets[socket].arrivals.push_back(std::move(arrival));
}

// A datagram scripted for a socket of the world: put into its queue when due.
void place(FakePlatform::State *state, const sim::Socket &socket, const Bytes &bytes,
           sockaddr_in from, int64_t due_us, std::optional<sockaddr_in> local = std::nullopt) {
    sim::Datagram d;
    d.bytes.assign(bytes.begin(), bytes.end());
    d.from_address = sim::net_to_host(from.sin_addr.s_addr);
    d.from_port = bswap(from.sin_port);
    d.from_host = state->world->host_of_address(d.from_address);
    d.to_address = local ? sim::net_to_host(local->sin_addr.s_addr) : socket.local_address;
    d.to_port = socket.local_port;
    state->world->place_datagram(socket.serial, std::move(d), due_us);
}
} // namespace

SocketScript &SocketScript::after_ms(int64_t milliseconds) {
    return after_us(milliseconds * 1000);
}

SocketScript &SocketScript::after_us(int64_t microseconds) {
    due_us_ = state_->now_us() + microseconds;
    return *this;
}

SocketScript &SocketScript::datagram(const Bytes &bytes, sockaddr_in from) {
    if (const sim::Socket *s = state_->world->by_number(socket_)) {
        place(state_, *s, bytes, from, due_us_);
        return *this;
    }
    Arrival arrival{Arrival::data, due_us_, bytes};
    arrival.from = from;
    arrive(state_, socket_, std::move(arrival));
    return *this;
}

SocketScript &SocketScript::datagram(const Bytes &bytes, sockaddr_in from, sockaddr_in local) {
    if (const sim::Socket *s = state_->world->by_number(socket_)) {
        place(state_, *s, bytes, from, due_us_, local);
        return *this;
    }
    Arrival arrival{Arrival::data, due_us_, bytes};
    arrival.from = from;
    arrival.local = local;
    arrive(state_, socket_, std::move(arrival));
    return *this;
}

SocketScript &SocketScript::datagram(const Bytes &bytes) {
    return datagram(bytes, loopback(0));
}

SocketScript &SocketScript::bytes(const Bytes &chunk) {
    arrive(state_, socket_, Arrival{Arrival::data, due_us_, chunk});
    return *this;
}

SocketScript &SocketScript::error(int error) {
    Arrival arrival{Arrival::failure, due_us_};
    arrival.error = error;
    arrive(state_, socket_, std::move(arrival));
    return *this;
}

SocketScript &SocketScript::closed() {
    arrive(state_, socket_, Arrival{Arrival::peer_close, due_us_});
    return *this;
}

SocketScript &SocketScript::send_accepts(uint16_t count) {
    only_scripted(state_, socket_);
    state_->sockets[socket_].send_rules.push_back(SendRule{false, 0, count});
    return *this;
}

SocketScript &SocketScript::send_fails(int error) {
    only_scripted(state_, socket_);
    state_->sockets[socket_].send_rules.push_back(SendRule{true, error, 0});
    return *this;
}

SocketScript &SocketScript::connect_takes(int64_t milliseconds, int error) {
    only_scripted(state_, socket_);
    state_->sockets[socket_].connect_rule = std::make_pair(milliseconds, error);
    return *this;
}

SocketScript &SocketScript::peer_stops_reading(int64_t for_ms) {
    only_scripted(state_, socket_);
    int64_t until = for_ms < 0 ? INT64_MAX : state_->now_us() + for_ms * 1000;
    state_->sockets[socket_].unwritable_until_us = until;
    if (for_ms >= 0)
        wake_at(*state_->world, until);
    return *this;
}

SocketScript &SocketScript::on_send(std::function<void(const SentData &)> hook) {
    only_scripted(state_, socket_);
    state_->sockets[socket_].hooks.push_back(std::move(hook));
    return *this;
}

} // namespace corvus::test
