// The server control of <corvus/svc_control.h>: the process's limits for new TCP
// transports, the stop request and its wake-up channel, the table of calls answered
// later, the sockets of the program's own that svc_run waits on, and the observer of
// connections. The transports keep what is theirs (svc_udp.cpp, svc_tcp.cpp); svc_run
// (svc.cpp) asks here what to add to its wait and what to do after it.
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"

#include <atomic>
#include <cstring>

namespace corvus {
namespace {

constexpr uint32_t kLongestTime = 2147483647u;

svc_limits limits_of_the_process = kDefaultLimits;

// ---- Stopping ----

// Lock-free, so that a signal handler may set them: the request, and the channel's write
// end (-1 until svc_stop_init made it).
std::atomic<bool> stop_asked{false};
std::atomic<int16_t> wake_end{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int16_t>::is_always_lock_free,
              "svc_stop must be safe in a signal handler");
int16_t wait_end = -1;

// ---- Calls answered later ----

struct deferred_slot {
    uint32_t generation;
    deferred_call *call; // null: free
};

deferred_slot deferred_slots[SVC_DEFERRED_MAX];
uint16_t deferred_live = 0;
uint32_t next_free_search = 0;

// The slot of a handle that is still good, or null.
deferred_slot *slot_of(svc_deferred handle) {
    if (handle.slot >= SVC_DEFERRED_MAX)
        return nullptr;
    deferred_slot &slot = deferred_slots[handle.slot];
    return slot.call != nullptr && slot.generation == handle.generation ? &slot : nullptr;
}

// Takes the call out of its slot: the handle is spent.
deferred_call *take(deferred_slot *slot) {
    deferred_call *call = slot->call;
    slot->call = nullptr;
    --deferred_live;
    return call;
}

// ---- Watched sockets ----

struct watched_socket {
    int16_t socket;
    svc_watch_fn fn;
    void *context;
    int64_t due_ms; // -1: only when readable
};

watched_socket watches[SVC_WATCH_MAX];
int16_t watch_count = 0;

watched_socket *find_watch(int16_t socket) {
    for (int16_t i = 0; i < watch_count; ++i)
        if (watches[i].socket == socket)
            return &watches[i];
    return nullptr;
}

int64_t due_after(int64_t now, int32_t after_ms) {
    return after_ms < 0 ? -1 : now + after_ms;
}

// ---- Observer ----

svc_connection_fn connection_observer = nullptr;
void *observer_context = nullptr;
svc_refusal_fn refusal_observer = nullptr;
void *refusal_context = nullptr;

} // namespace

const svc_limits &process_limits() {
    return limits_of_the_process;
}

bool limits_valid(const svc_limits &l) {
    auto positive_time = [](uint32_t t) { return t >= 1 && t <= kLongestTime; };
    return l.record_max >= 1 && l.record_max <= kLongestTime && positive_time(l.record_time_ms) &&
           positive_time(l.queue_stall_ms) && positive_time(l.accept_pause_ms) &&
           l.idle_ms <= kLongestTime && l.grace_ms <= kLongestTime && l.queue_max >= 1 &&
           (l.room == SVC_ROOM_BUSIEST_SOURCE || l.room == SVC_ROOM_ANY_SOURCE ||
            l.room == SVC_ROOM_REFUSE);
}

void tell_observer(svc_transport *connection, int16_t event) {
    if (connection_observer)
        connection_observer(connection, event, observer_context);
}

void tell_refusal(svc_transport *transport, const svc_refusal &refusal) {
    if (refusal_observer)
        refusal_observer(transport, &refusal, refusal_context);
}

bool take_stop_request() {
    return stop_asked.exchange(false);
}

bool stop_requested() {
    return stop_asked.load();
}

int16_t wake_up_channel() {
    return wait_end;
}

void forget_deferred_of(const svc_transport *t) {
    for (uint32_t i = 0; deferred_live > 0 && i < SVC_DEFERRED_MAX; ++i) {
        deferred_slot &slot = deferred_slots[i];
        if (slot.call && slot.call->transport == t)
            mem_free(take(&slot));
    }
}

void reset_server_control() {
    limits_of_the_process = kDefaultLimits;
    stop_asked.store(false);
    if (wait_end >= 0) {
        platform_soclose(wait_end);
        if (wake_end.load() != wait_end)
            platform_soclose(wake_end.load());
    }
    wait_end = -1;
    wake_end.store(-1);
    watch_count = 0;
    connection_observer = nullptr;
    observer_context = nullptr;
    refusal_observer = nullptr;
    refusal_context = nullptr;
}

uint16_t deferred_calls_waiting() {
    return deferred_live;
}

// The watched sockets and the wake-up channel join the read part of the wait, after the
// transports' entries; the sockets waiting for room are moved behind them. The timeout
// becomes the nearest due time of a watched socket where that is sooner.
int32_t add_watched(svc_wait_set *set, int64_t now, int32_t timeout) {
    int16_t at = set->transports;
    for (int16_t i = 0; i < watch_count; ++i) {
        set->sockets[at++] = watches[i].socket;
        int64_t due = watches[i].due_ms;
        if (due < 0)
            continue;
        int64_t left = due > now ? due - now : 0;
        if (timeout < 0 || left < timeout)
            timeout = static_cast<int32_t>(left < INT32_MAX ? left : INT32_MAX);
    }
    set->watched = watch_count;
    if (wait_end >= 0)
        set->sockets[at++] = wait_end;
    set->readers = at;
    std::memcpy(set->sockets + at, set->writer_sockets,
                static_cast<size_t>(set->writers) * sizeof set->sockets[0]);
    return timeout;
}

// After the wait (ready false: it timed out, and the array is as it was): the wake-up
// channel is emptied, and each watched socket of the wait that is readable or due is
// handed to its function, which may change the table meanwhile.
void serve_watched(svc_wait_set *set, bool ready) {
    int16_t channel_at = static_cast<int16_t>(set->transports + set->watched);
    if (ready && wait_end >= 0 && channel_at < set->readers && set->sockets[channel_at] >= 0)
        platform_clear_wake_up(wait_end);
    for (int16_t j = 0; j < set->watched; ++j) {
        int16_t entry = set->sockets[set->transports + j];
        int16_t socket = set->listed_watches[j];
        watched_socket *w = find_watch(socket);
        if (!w)
            continue;
        bool readable = ready && entry >= 0;
        int64_t now = svc_clock_ms();
        if (!readable && (w->due_ms < 0 || w->due_ms > now))
            continue;
        svc_watch_fn fn = w->fn;
        void *context = w->context;
        w->due_ms = -1;
        int32_t again = fn(socket, readable ? 1 : 0, context);
        if ((w = find_watch(socket)) != nullptr)
            w->due_ms = due_after(svc_clock_ms(), again);
    }
}

void list_watches(svc_wait_set *set) {
    for (int16_t i = 0; i < watch_count; ++i)
        set->listed_watches[i] = watches[i].socket;
}

} // namespace corvus

using namespace corvus;

extern "C" {

void svc_get_limits(svc_limits *limits) {
    *limits = limits_of_the_process;
}

int16_t svc_set_limits(const svc_limits *limits) {
    if (!limits || !limits_valid(*limits))
        return SVC_LIMITS_INVALID;
    limits_of_the_process = *limits;
    return SVC_LIMITS_SET;
}

int16_t xprt_get_limits(const svc_transport *transport, svc_limits *limits) {
    if (!transport || !limits || !tcp_get_limits(transport, limits))
        return SVC_LIMITS_NOT_TCP;
    return SVC_LIMITS_SET;
}

int16_t xprt_set_limits(svc_transport *transport, const svc_limits *limits) {
    svc_limits unused;
    if (!transport || !tcp_get_limits(transport, &unused))
        return SVC_LIMITS_NOT_TCP;
    if (!limits || !limits_valid(*limits))
        return SVC_LIMITS_INVALID;
    tcp_set_limits(transport, *limits);
    return SVC_LIMITS_SET;
}

int16_t svc_stop_init(void) {
    if (wait_end >= 0)
        return 0;
    int16_t write_end = -1;
    int16_t read_end = platform_open_wake_up(&write_end);
    if (read_end < 0)
        return -1;
    wait_end = read_end;
    wake_end.store(write_end);
    return 0;
}

// The flag first: the loop that the byte wakes finds it set.
void svc_stop(void) {
    stop_asked.store(true);
    int16_t end = wake_end.load();
    if (end >= 0)
        platform_wake_up(end);
}

rpc_bool svc_get_call_info(svc_transport *transport, svc_call_info *info) {
    if (!transport || !info)
        return 0;
    return udp_call_info(transport, info) || tcp_call_info(transport, info) ? 1 : 0;
}

rpc_bool svc_defer_reply(svc_transport *transport, svc_deferred *deferred) {
    if (!transport || !deferred || deferred_live >= SVC_DEFERRED_MAX)
        return 0;
    auto *call = static_cast<deferred_call *>(mem_alloc(sizeof(deferred_call)));
    if (!call)
        return 0;
    *call = deferred_call{};
    call->transport = transport;
    if (!udp_defer(transport, call) && !tcp_defer(transport, call)) {
        mem_free(call);
        return 0;
    }
    call->verifier = transport->verifier;
    uint16_t length = call->verifier.length <= AUTH_BODY_MAX ? call->verifier.length : 0;
    if (length > 0 && call->verifier.body)
        std::memcpy(call->verifier_body, call->verifier.body, length);
    call->verifier.length = length;
    call->verifier.body = call->verifier_body;
    uint32_t i = next_free_search;
    while (deferred_slots[i].call != nullptr)
        i = (i + 1) % SVC_DEFERRED_MAX;
    next_free_search = (i + 1) % SVC_DEFERRED_MAX;
    deferred_slot &slot = deferred_slots[i];
    slot.call = call;
    ++slot.generation;
    ++deferred_live;
    *deferred = svc_deferred{i, slot.generation};
    return 1;
}

// Sends the accepted reply through the deferred call's transport; the call is spent.
rpc_bool send_deferred(deferred_slot *slot, accept_stat stat, xdr_filter encode_results,
                       void *results) {
    deferred_call *call = take(slot);
    rpc_msg reply{};
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_ACCEPTED;
    reply.rbody.areply.verf = call->verifier;
    reply.rbody.areply.stat = stat;
    reply.rbody.areply.result_object = results;
    reply.rbody.areply.result_filter = encode_results;
    rpc_bool sent = is_udp_transport(call->transport) ? udp_send_deferred(*call, &reply)
                                                      : tcp_send_deferred(*call, &reply);
    mem_free(call);
    return sent;
}

rpc_bool svc_deferred_reply(svc_deferred deferred, xdr_filter encode_results, void *results) {
    deferred_slot *slot = slot_of(deferred);
    return slot ? send_deferred(slot, SUCCESS, encode_results, results) : 0;
}

// The errors a reply carries nothing more for (PROG_MISMATCH carries its versions).
rpc_bool svc_deferred_error(svc_deferred deferred, accept_stat stat) {
    deferred_slot *slot = slot_of(deferred);
    if (!slot)
        return 0;
    bool plain =
        stat == PROG_UNAVAIL || stat == PROC_UNAVAIL || stat == GARBAGE_ARGS || stat == SYSTEM_ERR;
    if (!plain) {
        svc_deferred_forget(deferred);
        return 0;
    }
    return send_deferred(slot, stat, nullptr, nullptr);
}

void svc_deferred_forget(svc_deferred deferred) {
    deferred_slot *slot = slot_of(deferred);
    if (!slot)
        return;
    deferred_call *call = take(slot);
    if (!is_udp_transport(call->transport))
        tcp_deferred_ended(call->transport);
    mem_free(call);
}

rpc_bool svc_watch(int16_t socket, svc_watch_fn fn, void *context, int32_t after_ms) {
    if (socket < 0 || !fn || watch_count >= SVC_WATCH_MAX || find_watch(socket) ||
        registered_transport(socket) || socket == wait_end)
        return 0;
    watches[watch_count++] = {socket, fn, context, due_after(svc_clock_ms(), after_ms)};
    return 1;
}

rpc_bool svc_watch_after(int16_t socket, int32_t after_ms) {
    watched_socket *w = find_watch(socket);
    if (!w)
        return 0;
    w->due_ms = due_after(svc_clock_ms(), after_ms);
    return 1;
}

void svc_unwatch(int16_t socket) {
    watched_socket *w = find_watch(socket);
    if (!w)
        return;
    *w = watches[--watch_count];
}

void svc_observe_connections(svc_connection_fn observer, void *context) {
    connection_observer = observer;
    observer_context = observer ? context : nullptr;
}

void svc_observe_refusals(svc_refusal_fn observer, void *context) {
    refusal_observer = observer;
    refusal_context = observer ? context : nullptr;
}

} // extern "C"
