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
constexpr int16_t kDefaultPid = 1234;

// How the next send on a socket fares.
struct SendRule {
    // Selects the field that counts: error when true, otherwise count, the most bytes the send may
    // take. With a count of 3, a 10-byte send records 3 bytes and returns 3. One rule is used up
    // per send.
    bool fails;
    int error;
    uint16_t count;
};

// What the script says of a socket number beyond what its puppet sends: the overrides its
// calls consult before the world's operation, and what was scripted to arrive before the
// socket was made (put into the world once it is).
struct SocketOverrides {
    std::deque<SendRule> send_rules;
    std::vector<std::function<void(const SentData &)>> hooks;
    std::optional<std::pair<int64_t, int>> connect_rule; // how long, and the errno
    std::vector<std::function<void(sim::World &, sim::Socket &)>> waiting;
};

// The kind decides what is used: failure takes error and after_ms, result takes result_value and
// ready, and timeout takes its duration from the select call itself.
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
    std::vector<in6_addr> addresses6; // lookup_host's answer for AF_INET6
    std::vector<char *> address_list;
    char *aliases[1] = {nullptr};
    hostent record{};
};

} // namespace

struct FakePlatform::State {
    platform_ops below; // the double's process slots over the host's table
    platform_ops ops;   // the world's table behind the double's overrides and records
    corvus_sim *sim = nullptr;
    sim::World *world = nullptr; // its clock is the double's
    // The state that was current when this double was made, or null; the destructor makes it
    // current again.
    State *outer = nullptr;
    // set_time moves this to the present, which restarts elapsed_ms and the times in the trace at
    // 0.
    int64_t epoch_us = 0; // the moment elapsed time counts from
    // Counts requests, including those made to fail, so fail_at and fail_from can name a request
    // by its number.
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
    int32_t other_descriptors = 0; // held open beside the sockets
    std::vector<int16_t> exits;
    int aborts = 0;

    std::map<int16_t, SocketOverrides> overrides;
    // Numbers held for scripted connections not yet accepted: the serial of the socket.
    std::map<int16_t, uint64_t> arriving;
    std::map<Call, std::deque<int>> failures;
    std::deque<SelectOutcome> select_script;
    std::vector<SelectCall> selects;
    std::vector<SentData> sent;
    std::vector<int16_t> closed;
    std::vector<std::function<void(const SentData &)>> every_send_hooks;
    std::map<int16_t, FakeSocket> views; // what socket_state answered, by number

    std::deque<FakeInterface> interfaces; // references handed out stay valid
    std::map<std::string, std::unique_ptr<HostEntry>> hosts;
    std::vector<std::string> lookups;

    std::vector<std::string> trace;

    int64_t now_us() const { return world->now_us; }
    int64_t elapsed_ms() const { return (now_us() - epoch_us) / 1000; }
};

namespace {

// The table's entries take no context argument, so they find their double here. It is null while
// no FakePlatform exists, and the functions below dereference it unchecked.
FakePlatform::State *current = nullptr;

sim::World &world() {
    return *current->world;
}

const platform_ops &simulated() {
    return sim::simulated_table(current->sim);
}

// A socket of the double (the world's outside), open now.
sim::Socket *outside_socket(int16_t s) {
    sim::Socket *socket = world().by_number(s);
    return socket && socket->host == sim::kOutside ? socket : nullptr;
}

// The socket a number names: an open one, or a scripted connection accept will hand out
// with it.
sim::Socket *scripted_socket(FakePlatform::State &state, int16_t s) {
    if (sim::Socket *open = state.world->by_number(s))
        return open;
    auto held = state.arriving.find(s);
    if (held == state.arriving.end())
        return nullptr;
    sim::Socket *arriving = state.world->by_serial(held->second);
    return arriving && arriving->number < 0 ? arriving : nullptr;
}

// Virtual time runs on to the moment: the world delivers what falls due and serves the
// transports of its simulated hosts on the way.
void run_until(int64_t due_us) {
    // The condition stays false, so the moment given is what bounds the wait.
    world().wait_until([] { return false; }, due_us);
}

// Formats twice: the first pass measures, the second writes. The measuring pass uses a copy
// because a va_list cannot be read again after vsnprintf has consumed it. The second pass is given
// size + 1, so the terminator falls on the string's own closing null. A formatting error gives an
// empty text.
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

// Adds a line to the trace, stamped with the virtual time. The format attribute lets the compiler
// check the arguments against the format, as it does for printf.
[[gnu::format(printf, 1, 2)]] void note(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = format_text(format, args);
    va_end(args);
    current->trace.push_back("[" + std::to_string(current->elapsed_ms()) + " ms] " + line);
}

// The port is stored in network byte order and is swapped back for printing. The question mark
// stays in place if the address cannot be converted.
std::string address_text(const sockaddr_in &address) {
    char dotted[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    return std::string(dotted) + ":" + std::to_string(bswap(address.sin_port));
}

// An address of either family as the world keeps it: its key and port (host order).
struct Endpoint {
    uint32_t key;
    uint16_t port;
    std::string text;
};

Endpoint endpoint_of(const sockaddr *address) {
    if (address->sa_family != AF_INET6) {
        sockaddr_in a;
        std::memcpy(&a, address, sizeof a);
        return {sim::net_to_host(a.sin_addr.s_addr), bswap(a.sin_port), address_text(a)};
    }
    sockaddr_in6 a;
    std::memcpy(&a, address, sizeof a);
    uint32_t key = world().key6(a.sin6_addr, a.sin6_scope_id);
    uint16_t port = bswap(a.sin6_port);
    return {key, port, world().endpoint_text(AF_INET6, key, port)};
}

sockaddr_in6 address6_of(uint32_t key, uint16_t port) {
    sockaddr_in6 a;
    world().fill_any(reinterpret_cast<sockaddr *>(&a), AF_INET6, key, port);
    return a;
}

sockaddr_in address_of(uint32_t address, uint16_t port) {
    sockaddr_in a;
    sim::fill_address(&a, address, port);
    return a;
}

const char *call_name(FakePlatform::Call call) {
    static const char *const names[] = {"socket",      "bind",  "connect",    "listen",    "accept",
                                        "getsockname", "ioctl", "setsockopt", "getsockopt"};
    return names[static_cast<int>(call)];
}

// Returns -1 so that callers can set errno and return in one statement. Where a failure is also
// traced, note comes first, so building the trace line cannot disturb the errno set here.
int16_t fail_with(int error) {
    errno = error;
    return -1;
}

// A scripted failure for this kind of call, taken once.
bool take_failure(FakePlatform::Call call) {
    // Failures are queued by kind of call and not by socket: a scripted bind failure hits the next
    // bind on whichever scripted socket comes first. Callers that take a socket check that it is
    // open before asking here, so a call on a closed number does not use up a failure.
    auto it = current->failures.find(call);
    if (it == current->failures.end() || it->second.empty())
        return false;
    errno = it->second.front();
    it->second.pop_front();
    note("%s fails as scripted: errno %d", call_name(call), errno);
    return true;
}

// What a socket call consults before the world's operation: EBADF for a number that is
// no socket, then a failure scripted for its kind.
bool refused(int16_t s, FakePlatform::Call call) {
    if (!world().by_number(s)) {
        errno = EBADF;
        return true;
    }
    return take_failure(call);
}

int16_t lowest_free_socket(FakePlatform::State &state) {
    int16_t n = kFirstSocket;
    while (scripted_socket(state, n))
        ++n;
    return n;
}

// What was scripted for a number before a socket had it goes into the world once one
// has: a socket of the double with the lowest free number, or a scripted connection.
void take_what_waits(FakePlatform::State &state, int16_t number, sim::Socket &made) {
    auto waiting = std::move(state.overrides[number].waiting);
    for (auto &arrive : waiting)
        arrive(*state.world, made);
}

int16_t make_outside_socket(int16_t type, int16_t protocol, int16_t family = AF_INET) {
    sim::Socket &made = world().make_outside_socket(type, protocol, lowest_free_socket(*current));
    made.family = family;
    take_what_waits(*current, made.number, made);
    return made.number;
}

// ---- Time, heap, output, environment, process -------------------------------------

void *fake_allocate(uint16_t size) {
    // The number is taken before the failure check, so failed requests count too. fail_at strikes
    // once and clears itself, while fail_from keeps failing requests until allow_allocations.
    long n = ++current->allocations;
    current->last_size = size;
    if (n == current->fail_at || (current->fail_from && n >= current->fail_from)) {
        if (n == current->fail_at)
            current->fail_at = 0;
        return nullptr;
    }
    // malloc(0) may return null, which the caller would take for exhausted memory; asking for at
    // least one byte keeps null for failures.
    void *block = std::malloc(size ? size : 1);
    current->live.insert(block);
    return block;
}

void fake_release(void *block) {
    if (!block)
        return;
    // Taken out of the live set before the block is freed, so the set's size is the number of
    // blocks not yet released. Null is accepted and ignored, as with free.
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
    // Appending to the string may allocate and change errno, so the value is saved for strerror
    // and put back for a caller that reads it afterwards.
    int saved = errno;
    current->err += text;
    current->err += ": ";
    current->err += std::strerror(saved);
    current->err += "\n";
    errno = saved;
}

// The pointer leads into the stored string and holds until set_env or unset_env touches the same
// name.
const char *fake_getenv(const char *name) {
    auto it = current->env.find(name);
    return it == current->env.end() ? nullptr : it->second.c_str();
}

// Returns 0 with the word stored; a name that is not set returns 2 and leaves the word as it was.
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

// The descriptors the test says the process holds beside its sockets.
int32_t fake_other_descriptors() {
    return current->other_descriptors;
}

int16_t fake_getpid() {
    return current->pid;
}

// exit must not return to its caller, so an exception unwinds the code under test back to the
// test. The status is recorded first and can be read from exits() after the catch.
void fake_exit(int16_t status) {
    current->exits.push_back(status);
    note("exit(%d)", status);
    throw ProcessExit{status};
}

// Like fake_exit, this counts the call and then throws, because the caller does not expect abort
// to return.
void fake_abort() {
    ++current->aborts;
    note("abort()");
    throw ProcessAbort{};
}

// These two slots answer for the double's own world whichever world is in force: a
// simulation made over the double reaches them through its table below.
//
// The complaint of a server loop whose pass the world ends is not printed (the world's
// own rule, for this double's world: a simulation made over the double has its own).
void fake_socket_perror(const char *text) {
    if (!world().ending_pass())
        fake_perror(text);
}

// The world's sockets, the double's own among them, and the descriptors held beside.
int32_t fake_descriptors_in_use() {
    if (current->other_descriptors < 0)
        return -1;
    return current->other_descriptors + static_cast<int32_t>(world().numbered_count());
}

// ---- Sockets: the double's overrides and records before the world's operation -------

// While a simulated host is entered its sockets are made there; otherwise in the
// outside, the double's own.
int16_t fake_socket(int16_t family, int16_t type, int16_t protocol) {
    if (take_failure(FakePlatform::Call::socket))
        return -1;
    if (world().current != sim::kOutside)
        return simulated().socket(family, type, protocol);
    if (family != AF_INET && family != AF_INET6)
        return fail_with(EAFNOSUPPORT);
    if (type != sim::kStream && type != sim::kDatagram)
        return fail_with(EPROTONOSUPPORT);
    int16_t s = make_outside_socket(type, protocol, family);
    note("socket(%d, %d, %d) = %d", family, type, protocol, s);
    return s;
}

// A call on a socket of the double, noted in the trace; errno as the call left it.
int16_t noted(const char *call, int16_t s, int16_t result) {
    if (!outside_socket(s))
        return result;
    int saved = errno;
    if (result < 0)
        note("%s(%d) = -1 errno %d", call, s, saved);
    else
        note("%s(%d) = %d", call, s, result);
    errno = saved;
    return result;
}

// A socket call of that kind: the double's overrides, then the world's operation.
template <FakePlatform::Call kind, auto slot, typename... Args>
int16_t overridden(int16_t s, Args... args) {
    if (refused(s, kind))
        return -1;
    return noted(call_name(kind), s, (simulated().*slot)(s, args...));
}

// A receive: the world's, noted.
template <const char *name, auto slot, typename... Args>
int16_t received(int16_t s, Args... args) {
    return noted(name, s, (simulated().*slot)(s, args...));
}
constexpr char kRecv[] = "recv", kRecvfrom[] = "recvfrom", kRecvfromLocal[] = "recvfrom_local",
               kRecvfromAny[] = "recvfrom_any", kRecvfromLocalAny[] = "recvfrom_local_any";

// Lets the world run until the moment, or until the socket is closed meanwhile (false,
// errno EBADF).
bool wait_while_open(uint64_t serial, int64_t due_us) {
    world().wait_until([serial] { return !world().by_serial(serial); }, due_us);
    if (world().by_serial(serial))
        return true;
    errno = EBADF;
    return false;
}

// connect_takes: a non-blocking connect is in progress until the moment; a blocking one
// waits for it. -1 with errno, or 0 when the connect is now to be made.
int16_t connect_in_time(sim::Socket &socket, const Endpoint &address, int64_t takes_ms, int error) {
    int16_t s = socket.number;
    int64_t ends_us = current->now_us() + takes_ms * 1000;
    if (socket.nonblocking) {
        world().connect_to_puppet_at(socket, address.key, address.port, ends_us, error);
        note("connect(%d, %s) = -1 EINPROGRESS, ends in %lld ms with errno %d", s,
             address.text.c_str(), static_cast<long long>(takes_ms), error);
        return fail_with(EINPROGRESS);
    }
    if (!wait_while_open(socket.serial, ends_us))
        return -1;
    note("connect(%d, %s) after %lld ms: errno %d", s, address.text.c_str(),
         static_cast<long long>(takes_ms), error);
    return error != 0 ? fail_with(error) : 0;
}

// connect and connect_any: the connect rule of a socket of the double applies to an
// address the world would take.
template <typename Address, auto slot>
int16_t connect_either(int16_t s, const Address *address, int16_t length) {
    if (refused(s, FakePlatform::Call::connect))
        return -1;
    sim::Socket *socket = outside_socket(s);
    auto &rule = current->overrides[s].connect_rule;
    const sockaddr *any = reinterpret_cast<const sockaddr *>(address);
    int16_t needed = socket && socket->family == AF_INET6 ? 28 : 16;
    if (socket && rule && address && length >= needed && any->sa_family == socket->family &&
        !socket->connecting) {
        auto [takes_ms, error] = *rule;
        rule.reset();
        if (connect_in_time(*socket, endpoint_of(any), takes_ms, error) < 0)
            return -1;
    }
    int16_t result = (simulated().*slot)(s, address, length);
    if (result == 0 && socket)
        note("connect(%d, %s)", s, endpoint_of(any).text.c_str());
    return result;
}

int16_t fake_connect(int16_t s, const sockaddr_in *address, int16_t length) {
    return connect_either<sockaddr_in, &platform_ops::connect>(s, address, length);
}

int16_t fake_connect_any(int16_t s, const sockaddr *address, int16_t length) {
    return connect_either<sockaddr, &platform_ops::connect_any>(s, address, length);
}

// One send, sendto or sendto_from: the send rules first, then the world's operation;
// what a socket of the double sent is recorded and its hooks are called.
struct Transmission {
    const char *call;
    int16_t s;
    const void *buffer;
    uint16_t length;
    int16_t flags;
    const sockaddr_in *to;
    int16_t to_length;
    uint32_t source;
    // sendto_any and sendto_from_any: the destination and local address of any family.
    bool any_family = false;
    const sockaddr *to_any = nullptr;
    const sockaddr *local_any = nullptr;
};

int16_t world_transmit(const Transmission &t, uint16_t length) {
    if (t.any_family && t.local_any)
        return simulated().sendto_from_any(t.s, t.buffer, length, t.flags, t.to_any, t.to_length,
                                           t.local_any);
    if (t.any_family)
        return simulated().sendto_any(t.s, t.buffer, length, t.flags, t.to_any, t.to_length);
    if (t.source)
        return simulated().sendto_from(t.s, t.buffer, length, t.flags, t.to, t.to_length, t.source);
    if (t.to)
        return simulated().sendto(t.s, t.buffer, length, t.flags, t.to, t.to_length);
    return simulated().send(t.s, t.buffer, length, t.flags);
}

void record(const Transmission &t, int16_t n) {
    SentData sent{
        t.s,
        Bytes(static_cast<const uint8_t *>(t.buffer), static_cast<const uint8_t *>(t.buffer) + n),
        t.to ? std::optional<sockaddr_in>(*t.to) : std::nullopt,
        current->elapsed_ms(),
        t.flags,
        t.source,
        std::nullopt,
        std::nullopt};
    std::string to_text = t.to ? address_text(*t.to) : "";
    std::string from_text;
    if (t.source)
        from_text = " from " + address_text(address_of(sim::net_to_host(t.source), 0));
    if (t.to_any && t.to_any->sa_family == AF_INET6) {
        Endpoint to = endpoint_of(t.to_any);
        sent.to6 = address6_of(to.key, to.port);
        to_text = to.text;
    }
    if (t.local_any && t.local_any->sa_family == AF_INET6) {
        Endpoint local = endpoint_of(t.local_any);
        sent.source6 = address6_of(local.key, 0);
        from_text = " from " + local.text;
    }
    current->sent.push_back(sent);
    note("%s(%d, %u bytes%s%s%s) = %d", t.call, t.s, t.length, to_text.empty() ? "" : " to ",
         to_text.c_str(), from_text.c_str(), n);
    auto hooks = current->overrides[t.s].hooks; // a hook may script more on this socket
    for (auto &hook : hooks)
        hook(sent);
    auto every = current->every_send_hooks;
    for (auto &hook : every)
        hook(sent);
}

// A send the world would refuse at once for want of room: the send rules wait for one
// that can move bytes.
bool would_block(const sim::Socket &socket, int16_t flags) {
    return (socket.nonblocking || (flags & kMSG_DONTWAIT)) && !world().writable(socket);
}

int16_t transmit(const Transmission &t) {
    sim::Socket *socket = world().by_number(t.s);
    if (!socket)
        return fail_with(EBADF);
    uint16_t length = t.length;
    auto &rules = current->overrides[t.s].send_rules;
    if (!rules.empty() && !would_block(*socket, t.flags)) {
        SendRule rule = rules.front();
        rules.pop_front();
        if (rule.fails) {
            note("%s(%d, %u bytes) = -1 errno %d (scripted)", t.call, t.s, t.length, rule.error);
            return fail_with(rule.error);
        }
        length = std::min(length, rule.count);
    }
    int16_t n = world_transmit(t, length);
    if (!outside_socket(t.s))
        return n;
    if (n < 0) {
        int saved = errno;
        note("%s(%d, %u bytes) = -1 errno %d", t.call, t.s, t.length, saved);
        return fail_with(saved);
    }
    record(t, n);
    return n;
}

int16_t fake_send(int16_t s, const void *buffer, uint16_t length, int16_t flags) {
    return transmit({"send", s, buffer, length, flags, nullptr, 0, 0});
}

int16_t fake_sendto(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                    const sockaddr_in *to, int16_t to_length) {
    return transmit({"sendto", s, buffer, length, flags, to, to_length, 0});
}

int16_t fake_sendto_from(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                         const sockaddr_in *to, int16_t to_length, uint32_t local_address) {
    return transmit({"sendto_from", s, buffer, length, flags, to, to_length, local_address});
}

int16_t fake_sendto_any(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                        const sockaddr *to, int16_t to_length) {
    return transmit({"sendto_any", s, buffer, length, flags, nullptr, to_length, 0, true, to});
}

int16_t fake_sendto_from_any(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                             const sockaddr *to, int16_t to_length, const sockaddr *local) {
    if (local && local->sa_family == AF_UNSPEC)
        local = nullptr;
    return transmit(
        {"sendto_from_any", s, buffer, length, flags, nullptr, to_length, 0, true, to, local});
}

int16_t apply_select_outcome(const SelectOutcome &outcome, int16_t *sockets, int total,
                             int32_t timeout_ms) {
    // A failure or a timeout lets its time pass first and leaves the array as it was. A timeout
    // scripted for a select with zero or unlimited timeout returns 0 without moving the clock.
    switch (outcome.kind) {
    case SelectOutcome::failure:
        run_until(current->now_us() + outcome.after_ms * 1000);
        return fail_with(outcome.error);
    case SelectOutcome::timeout:
        if (timeout_ms > 0)
            run_until(current->now_us() + int64_t{timeout_ms} * 1000);
        return 0;
    case SelectOutcome::result:
        // Entries not listed as ready become -1. The return value is the scripted one and is not
        // compared with the number of entries left, so tests can script odd combinations.
        for (int i = 0; i < total; ++i)
            if (std::find(outcome.ready.begin(), outcome.ready.end(), sockets[i]) ==
                outcome.ready.end())
                sockets[i] = -1;
        return outcome.result_value;
    }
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
    int16_t result;
    if (!current->select_script.empty()) {
        SelectOutcome outcome = current->select_script.front();
        current->select_script.pop_front();
        result = apply_select_outcome(outcome, sockets, total, timeout_ms);
    } else {
        result = simulated().select(sockets, read_count, write_count, except_count, timeout_ms);
    }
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

// svc_stop's wake-up channel, while no simulated host is entered: a socket of the
// double's own (one number for both ends), into whose queue each wake-up puts a datagram
// of nothing, as the world's channel does.
int16_t fake_open_wake_up(int16_t *wake_end) {
    if (world().current != sim::kOutside)
        return simulated().open_wake_up(wake_end);
    int16_t s = make_outside_socket(SOCK_DGRAM, 0);
    note("open_wake_up() = %d", s);
    *wake_end = s;
    return s;
}

// What socket_state tells of a socket: as it stands, or as it stood when it was closed.
void keep_view(int16_t number, const sim::Socket &s) {
    FakeSocket &view = current->views[number];
    view = FakeSocket{};
    view.open = true;
    view.type = s.type;
    view.protocol = s.protocol;
    view.nonblocking = s.nonblocking;
    view.broadcast = s.broadcast;
    view.reports_local_address = s.reports_local_address;
    view.reports_local_address6 = s.reports_local_address6;
    view.family = s.family;
    bool has_peer = s.connected && (s.peer_address != 0 || s.peer_port != 0);
    if (s.family == AF_INET6) {
        if (s.bound)
            view.bound6 = address6_of(s.local_address, s.local_port);
        if (has_peer)
            view.peer6 = address6_of(s.peer_address, s.peer_port);
    } else {
        if (s.bound)
            view.bound = address_of(s.local_address, s.local_port);
        if (has_peer)
            view.peer = address_of(s.peer_address, s.peer_port);
    }
    view.backlog = s.listening ? s.backlog : -1;
}

void fake_soclose(int16_t s) {
    current->closed.push_back(s);
    if (sim::Socket *socket = outside_socket(s)) {
        note("soclose(%d)", s);
        current->overrides.erase(s);
        keep_view(s, *socket);
        current->views[s].open = false;
    }
    simulated().soclose(s);
}

// The table as the testing library's interface requests take it: the entries as they
// stand at the moment of the call (tests change them through their references).
int16_t interface_request(int16_t request, void *data) {
    // The entries borrow the name and broadcast pointers of the FakeInterface objects, so they are
    // built anew per request and are not kept after it.
    std::vector<sim::interface_entry> entries;
    entries.reserve(current->interfaces.size());
    for (const FakeInterface &entry : current->interfaces)
        entries.push_back({entry.name.c_str(), entry.address, entry.flags,
                           entry.broadcast ? &*entry.broadcast : nullptr, entry.flags_errno});
    return sim::answer_interface_request(request, data, entries.data(),
                                         static_cast<int>(entries.size()));
}

int16_t fake_ioctl(int16_t s, int16_t request, void *data, int16_t size) {
    if (refused(s, FakePlatform::Call::ioctl))
        return -1;
    if (!outside_socket(s))
        return simulated().ioctl(s, request, data, size);
    if (sim::is_interface_request(request)) {
        int16_t result = interface_request(request, data);
        note("ioctl(%d, 0x%04x) = %d", s, static_cast<uint16_t>(request), result);
        return result;
    }
    int16_t result = simulated().ioctl(s, request, data, size);
    if (result == 0 && request == kFIONBIO)
        note("ioctl(%d, FIONBIO, %d)", s, *static_cast<const int16_t *>(data) != 0);
    return result;
}

const hostent *fake_gethostbyname(const char *name) {
    if (!name)
        return nullptr;
    // Noted before the search, so lookups that fail are listed too. Names given to add_host take
    // precedence over hosts of the world, and a name answered by the world adds no trace line
    // here.
    current->lookups.emplace_back(name);
    auto it = current->hosts.find(name);
    if (it == current->hosts.end() && world().host_count() > 0)
        if (const hostent *simulated_host = simulated().gethostbyname(name))
            return simulated_host; // a host of the world
    note("gethostbyname(\"%s\")%s", name, it == current->hosts.end() ? " = null" : "");
    return it == current->hosts.end() ? nullptr : &it->second->record;
}

// IPv6 names: the double's table first, then the world's hosts and address texts.
int16_t fake_lookup_host(const char *name, int16_t family, sockaddr_storage *addresses,
                         int16_t *count) {
    if (!name || !addresses || !count || *count <= 0)
        return fail_with(EINVAL);
    if (family != AF_INET && family != AF_INET6)
        return fail_with(EAFNOSUPPORT);
    current->lookups.emplace_back(name);
    auto it = current->hosts.find(name);
    if (it == current->hosts.end() || family != AF_INET6)
        return simulated().lookup_host(name, family, addresses, count);
    int16_t stored = 0;
    for (const in6_addr &address : it->second->addresses6) {
        if (stored == *count)
            break;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = address;
        std::memset(&addresses[stored], 0, sizeof addresses[stored]);
        std::memcpy(&addresses[stored], &a, sizeof a);
        ++stored;
    }
    *count = stored;
    note("lookup_host(\"%s\", AF_INET6) = %d addresses", name, stored);
    return stored > 0 ? 0 : fail_with(ENOENT);
}

} // namespace

// ---- Helpers ------------------------------------------------------------------------

sockaddr_in ipv4(const char *dotted, uint16_t port) {
    // Only numeric addresses are accepted. A mistyped one throws at once, so it cannot turn into a
    // wrong address inside a test.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = bswap(port);
    if (::inet_pton(AF_INET, dotted, &address.sin_addr) != 1)
        throw std::invalid_argument(std::string("ipv4: not a dotted address: ") + dotted);
    return address;
}

sockaddr_in6 ipv6(const char *text, uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = bswap(port);
    if (::inet_pton(AF_INET6, text, &address.sin6_addr) != 1)
        throw std::invalid_argument(std::string("ipv6: not an IPv6 address: ") + text);
    return address;
}

std::string ipv6_text(const in6_addr &address) {
    char text[INET6_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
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
    below.descriptors_in_use = fake_other_descriptors;
    below.socket_perror = fake_perror;
    below.allocate = fake_allocate;
    below.release = fake_release;
    below.vprint_error = fake_vprint_error;
    below.vprint_output = fake_vprint_output;
    below.getenv = fake_getenv;
    below.exit = fake_exit;
    below.abort = fake_abort;
    below.shared_segment_word = fake_shared_segment_word;
    // The clock, the event queue, the sockets and the waits are the simulation's; the
    // double's own sockets are the world's outside, until a simulated host is entered.
    state_->sim = sim::push_world(1, &below);
    state_->world = &sim::world_of(state_->sim);
    state_->world->current = sim::kOutside;
    platform_ops &ops = state_->ops;
    ops = sim::simulated_table(state_->sim);
    using Call = FakePlatform::Call;
    ops.socket = fake_socket;
    ops.bind = overridden<Call::bind, &platform_ops::bind>;
    ops.connect = fake_connect;
    ops.listen = overridden<Call::listen, &platform_ops::listen>;
    ops.accept = overridden<Call::accept, &platform_ops::accept>;
    ops.getsockname = overridden<Call::getsockname, &platform_ops::getsockname>;
    ops.send = fake_send;
    ops.recv = received<kRecv, &platform_ops::recv>;
    ops.sendto = fake_sendto;
    ops.recvfrom = received<kRecvfrom, &platform_ops::recvfrom>;
    ops.recvfrom_local = received<kRecvfromLocal, &platform_ops::recvfrom_local>;
    ops.sendto_from = fake_sendto_from;
    ops.select = fake_select;
    ops.soclose = fake_soclose;
    ops.ioctl = fake_ioctl;
    ops.setsockopt = overridden<Call::setsockopt, &platform_ops::setsockopt>;
    ops.getsockopt = overridden<Call::getsockopt, &platform_ops::getsockopt>;
    ops.gethostbyname = fake_gethostbyname;
    ops.getpid = fake_getpid;
    ops.socket_perror = fake_socket_perror;
    ops.descriptors_in_use = fake_descriptors_in_use;
    ops.open_wake_up = fake_open_wake_up;
    ops.bind_any = overridden<Call::bind, &platform_ops::bind_any>;
    ops.connect_any = fake_connect_any;
    ops.accept_any = overridden<Call::accept, &platform_ops::accept_any>;
    ops.getsockname_any = overridden<Call::getsockname, &platform_ops::getsockname_any>;
    ops.sendto_any = fake_sendto_any;
    ops.recvfrom_any = received<kRecvfromAny, &platform_ops::recvfrom_any>;
    ops.recvfrom_local_any = received<kRecvfromLocalAny, &platform_ops::recvfrom_local_any>;
    ops.sendto_from_any = fake_sendto_from_any;
    ops.lookup_host = fake_lookup_host;
    state_->outer = current;
    current = state_;
    previous_ = install_platform(&state_->ops);
}

// Undoes the constructor's steps in reverse and frees the state last. Destroying an outer double
// before an inner one would let the inner one bring back a table and a state that no longer exist.
FakePlatform::~FakePlatform() {
    // The world's transports close their sockets while this table still answers for them.
    sim::pop_world(state_->sim);
    install_platform(previous_);
    current = state_->outer;
    delete state_;
}

// Shifts the time of day against the virtual clock without moving the clock, so scripted due times
// hold. With the clock at 2,000,000 us, set_time(100, 0) stores an offset of 98,000,000, and
// now_ms gives 100,000.
void FakePlatform::set_time(int64_t seconds, int32_t microseconds) {
    state_->world->time_of_day_offset_us =
        seconds * 1'000'000 + microseconds - state_->world->now_us;
    state_->epoch_us = state_->world->now_us;
}
void FakePlatform::advance_ms(int64_t milliseconds) {
    // run_until works on the current double, so this one is made current for the run; an outer
    // double can thus be advanced while an inner one exists.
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

// Counts from now, 1 being the next request: after 5 requests, fail_allocation(1) stores 6, so the
// sixth fails and the seventh succeeds. A second call replaces a failure still pending.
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

// Calls add up: two failures for the same kind hit the next two such calls in order.
FakePlatform &FakePlatform::fail_next(Call call, int error) {
    state_->failures[call].push_back(error);
    return *this;
}

// Tells which number the next scripted socket will get, so that it can be scripted before the code
// opens it. The answer holds until another socket is opened, closed or reserved.
int16_t FakePlatform::next_socket() const {
    return lowest_free_socket(*state_);
}

int16_t FakePlatform::open_socket(int16_t type, int16_t protocol, int16_t family) {
    State *saved = current;
    current = state_;
    int16_t s = make_outside_socket(type, protocol, family);
    note("socket(%d, %d, %d) = %d", family, type, protocol, s);
    current = saved;
    return s;
}

SocketScript FakePlatform::on(int16_t socket) {
    return SocketScript(state_, socket);
}

int16_t FakePlatform::incoming_connection(int16_t listener, sockaddr_in peer, int64_t after_ms) {
    return schedule_connection(listener, reinterpret_cast<const sockaddr *>(&peer), after_ms,
                               lowest_free_socket(*state_));
}

int16_t FakePlatform::incoming_connection(int16_t listener, sockaddr_in6 peer, int64_t after_ms) {
    return schedule_connection(listener, reinterpret_cast<const sockaddr *>(&peer), after_ms,
                               lowest_free_socket(*state_));
}

int16_t FakePlatform::incoming_connection_numbered(int16_t listener, sockaddr_in peer,
                                                   int16_t number) {
    return schedule_connection(listener, reinterpret_cast<const sockaddr *>(&peer), 0, number);
}

int16_t FakePlatform::schedule_connection(int16_t listener, const sockaddr *peer, int64_t after_ms,
                                          int16_t accepted) {
    sim::Socket *listening = state_->world->by_number(listener);
    if (!listening || listening->host != sim::kOutside)
        throw std::logic_error("a scripted connection arrives at a socket of the double's own");
    if (peer->sa_family != listening->family)
        throw std::logic_error(
            "a scripted connection comes from an address of its listener's family");
    State *saved = current;
    current = state_;
    Endpoint from = endpoint_of(peer);
    current = saved;
    sim::Socket &arriving = state_->world->puppet_connects(
        *listening, from.key, from.port, accepted, state_->now_us() + after_ms * 1000);
    state_->arriving[accepted] = arriving.serial;
    take_what_waits(*state_, accepted, arriving);
    return accepted;
}

// Runs for successful sends on scripted sockets, after the socket's own hooks. Sends of the
// world's sockets do not pass through here.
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
// ready lists the socket numbers that stay in the array; result is what select returns, whatever
// the list holds.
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
    State *saved = current;
    current = state_;
    if (const sim::Socket *s = state_->world->by_number(socket))
        keep_view(socket, *s);
    current = saved;
    return state_->views[socket];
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
    for (const char *text : addresses) {
        in6_addr address6;
        if (std::strchr(text, ':') && ::inet_pton(AF_INET6, text, &address6) == 1)
            entry->addresses6.push_back(address6);
        else
            entry->addresses.push_back(ipv4(text).sin_addr);
    }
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
    // An unknown name throws std::out_of_range. The record can be changed by the test, and later
    // lookups return the changed one.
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
    state_->world->current = sim::kOutside;
}

const platform_ops &FakePlatform::ops() const {
    return state_->ops;
}

// The double's process slots over the host's table (below) keep the double's heap and
// output; the clock stays the world's.
void FakePlatform::use_host_sockets() {
    int16_t (*clock)(timeval *, void *) = state_->ops.gettimeofday;
    state_->ops = state_->below;
    state_->ops.gettimeofday = clock;
}

// ---- SocketScript -------------------------------------------------------------------

SocketScript::SocketScript(FakePlatform::State *state, int16_t socket)
    : state_(state), socket_(socket), due_us_(state->now_us()) {}

namespace {

// What the script sends a socket goes into the world now, or once a socket with the
// number is made.
void arrive(FakePlatform::State *state, int16_t socket,
            std::function<void(sim::World &, sim::Socket &)> what) {
    if (sim::Socket *s = scripted_socket(*state, socket))
        what(*state->world, *s);
    else
        state->overrides[socket].waiting.push_back(std::move(what));
}

// A socket of a simulated host has no puppet: only datagrams and failures can be put
// into its queue.
void only_outside(FakePlatform::State *state, int16_t socket, const char *what) {
    if (const sim::Socket *s = scripted_socket(*state, socket); s && s->host != sim::kOutside)
        throw std::logic_error(std::string("a socket of a simulated host takes no scripted ") +
                               what);
}

// A datagram from an address of one family to a socket of the other can only be a
// mistake of the script.
void same_family(FakePlatform::State *state, int16_t socket, int16_t family) {
    if (const sim::Socket *s = scripted_socket(*state, socket); s && s->family != family)
        throw std::logic_error("a scripted datagram comes from an address of its socket's family");
}

std::string text_of(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

SocketScript &SocketScript::after_ms(int64_t milliseconds) {
    return after_us(milliseconds * 1000);
}

SocketScript &SocketScript::after_us(int64_t microseconds) {
    // Counted from the present and not from the previous delay: after_ms(10), a datagram,
    // after_ms(20) and another datagram arrive at 10 and 20 ms, not at 10 and 30. The moment
    // applies to everything scripted next until it is changed.
    due_us_ = state_->now_us() + microseconds;
    return *this;
}

SocketScript &SocketScript::datagram(const Bytes &bytes, sockaddr_in from) {
    return datagram(bytes, from, address_of(0, 0));
}

SocketScript &SocketScript::datagram(const Bytes &bytes, sockaddr_in from, sockaddr_in local) {
    same_family(state_, socket_, AF_INET);
    arrive(state_, socket_, [bytes = text_of(bytes), from, local, due = due_us_](auto &w, auto &s) {
        w.puppet_datagram(s, bytes, sim::net_to_host(from.sin_addr.s_addr), bswap(from.sin_port),
                          sim::net_to_host(local.sin_addr.s_addr), due);
    });
    return *this;
}

SocketScript &SocketScript::datagram(const Bytes &bytes, sockaddr_in6 from) {
    sockaddr_in6 unknown{};
    unknown.sin6_family = AF_INET6;
    return datagram(bytes, from, unknown);
}

SocketScript &SocketScript::datagram(const Bytes &bytes, sockaddr_in6 from, sockaddr_in6 local) {
    same_family(state_, socket_, AF_INET6);
    arrive(state_, socket_, [bytes = text_of(bytes), from, local, due = due_us_](auto &w, auto &s) {
        uint32_t from_key = w.key6(from.sin6_addr, from.sin6_scope_id);
        uint32_t local_key = w.key6(local.sin6_addr, local.sin6_scope_id);
        w.puppet_datagram(s, bytes, from_key, bswap(from.sin6_port), local_key, due);
    });
    return *this;
}

SocketScript &SocketScript::datagram(const Bytes &bytes) {
    if (const sim::Socket *s = scripted_socket(*state_, socket_); s && s->family == AF_INET6)
        return datagram(bytes, ipv6("::1", 0));
    return datagram(bytes, loopback(0));
}

// On a datagram socket, a datagram from its peer.
SocketScript &SocketScript::bytes(const Bytes &chunk) {
    only_outside(state_, socket_, "bytes");
    arrive(state_, socket_, [bytes = text_of(chunk), due = due_us_](auto &w, auto &s) {
        bool peer = s.connected && s.type == sim::kDatagram;
        w.puppet_datagram(s, bytes, peer ? s.peer_address : sim::kLoopback, peer ? s.peer_port : 0,
                          0, due);
    });
    return *this;
}

SocketScript &SocketScript::error(int error) {
    arrive(state_, socket_,
           [error, due = due_us_](auto &w, auto &s) { w.puppet_fails(s, error, due); });
    return *this;
}

SocketScript &SocketScript::closed() {
    only_outside(state_, socket_, "end of stream");
    arrive(state_, socket_, [due = due_us_](auto &w, auto &s) {
        if (s.type == sim::kStream)
            w.puppet_sends(s, std::string(), 0, true, due);
    });
    return *this;
}

SocketScript &SocketScript::send_accepts(uint16_t count) {
    state_->overrides[socket_].send_rules.push_back(SendRule{false, 0, count});
    return *this;
}

SocketScript &SocketScript::send_fails(int error) {
    state_->overrides[socket_].send_rules.push_back(SendRule{true, error, 0});
    return *this;
}

SocketScript &SocketScript::connect_takes(int64_t milliseconds, int error) {
    only_outside(state_, socket_, "connect");
    state_->overrides[socket_].connect_rule = std::make_pair(milliseconds, error);
    return *this;
}

SocketScript &SocketScript::peer_stops_reading(int64_t for_ms) {
    only_outside(state_, socket_, "reader");
    int64_t until = for_ms < 0 ? sim::kNever : state_->now_us() + for_ms * 1000;
    arrive(state_, socket_, [until](auto &w, auto &s) {
        if (s.type == sim::kStream)
            w.puppet_stops_reading(s, until);
    });
    return *this;
}

SocketScript &SocketScript::on_send(std::function<void(const SentData &)> hook) {
    only_outside(state_, socket_, "send hook");
    state_->overrides[socket_].hooks.push_back(std::move(hook));
    return *this;
}

} // namespace corvus::test
