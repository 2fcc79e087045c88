// The core of the server side: transports registered by socket number, services by
// program and version, the reply builders that service routines answer with, the
// dispatcher that hands each received call to its service, and the main loop.
#include "lib/platform/platform.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/svc/svc_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

using namespace corvus;

namespace {

struct svc_registration {
    svc_registration *next;
    uint32_t program;
    uint32_t version;
    svc_dispatch_fn dispatch;
    uint64_t made; // number_registration() when recorded
};

uint64_t registrations_numbered = 0;

// Newest first; at most one record per (program, version).
svc_registration *svc_registration_list = nullptr;

// Indexed by socket number; null where nothing is registered.
svc_transport *svc_transport_table[SVC_TABLE_SIZE];

// The array svc_socks points to: one entry per registered transport, in order of
// registration. A socket number is in it exactly when its table entry is not null.
int16_t socket_array[SVC_TABLE_SIZE];

struct found_service {
    svc_registration *record;
    svc_registration *previous; // null when the record is the head
};

found_service find_service(uint32_t program, uint32_t version) {
    svc_registration *previous = nullptr;
    for (svc_registration *r = svc_registration_list; r != nullptr; previous = r, r = r->next) {
        if (r->program == program && r->version == version)
            return {r, previous};
    }
    return {nullptr, nullptr};
}

void remove_service(found_service found) {
    if (found.previous == nullptr)
        svc_registration_list = found.record->next;
    else
        found.previous->next = found.record->next;
    found.record->next = nullptr;
    mem_free(found.record);
}

// The areas one svc_getreq call decodes every call into: the credential body, the
// verifier body and the decoded credential. They live on the dispatcher's stack, so
// serving a call allocates nothing.
struct call_areas {
    alignas(std::max_align_t) char credential[AUTH_BODY_MAX];
    alignas(std::max_align_t) char verifier[AUTH_BODY_MAX];
    alignas(std::max_align_t) char decoded_credential[AUTH_BODY_MAX];
};
static_assert(sizeof(authunix_area) <= AUTH_BODY_MAX,
              "a decoded UNIX credential must fit the dispatcher's area");

rpc_msg accepted_reply_to(const svc_transport *transport, accept_stat stat) {
    rpc_msg reply{};
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_ACCEPTED;
    reply.rbody.areply.verf = transport->verifier;
    reply.rbody.areply.stat = stat;
    return reply;
}

// The error replies report nothing: a transport that cannot send has nothing better
// to do with the failure than the dispatcher has.
void send_accepted_error(svc_transport *transport, accept_stat stat) {
    rpc_msg reply = accepted_reply_to(transport, stat);
    transport->ops->reply(transport, &reply);
}

// The refused call's record for the observer, from what was read of it.
svc_refusal refusal_of(int16_t reason, const rpc_msg *call) {
    svc_refusal refusal{};
    refusal.reason = reason;
    refusal.xid = call->xid;
    refusal.rpc_version = call->cbody.rpcvers;
    if (reason != SVC_REFUSED_RPC_VERSION) {
        refusal.program = call->cbody.prog;
        refusal.version = call->cbody.vers;
        refusal.procedure = call->cbody.proc;
        refusal.credential_flavor = call->cbody.cred.flavor;
    }
    return refusal;
}

// Hands the call to the service for its program and version; without one, answers
// with the versions of the program that are registered, or that there is none.
void dispatch_to_service(svc_request *request, svc_transport *transport, const rpc_msg *call) {
    bool program_found = false;
    uint32_t low = 0xFFFFFFFFu;
    uint32_t high = 0;
    for (svc_registration *r = svc_registration_list; r != nullptr; r = r->next) {
        if (r->program != request->program)
            continue;
        if (r->version == request->version) {
            r->dispatch(request, transport);
            return;
        }
        program_found = true;
        if (r->version < low)
            low = r->version;
        if (r->version > high)
            high = r->version;
    }
    if (program_found)
        svcerr_progvers(transport, low, high);
    else
        svcerr_noprog(transport);
    tell_refusal(transport,
                 refusal_of(program_found ? SVC_REFUSED_VERSION : SVC_REFUSED_PROGRAM, call));
}

void handle_call(svc_transport *transport, rpc_msg *call, call_areas *areas) {
    svc_request request;
    request.program = call->cbody.prog;
    request.version = call->cbody.vers;
    request.procedure = call->cbody.proc;
    request.credential = call->cbody.cred;
    request.decoded_credential = areas->decoded_credential;
    request.transport = transport;
    auth_stat why = _authenticate(&request, call);
    if (why != AUTH_OK) {
        svcerr_auth(transport, why);
        svc_refusal refusal = refusal_of(SVC_REFUSED_AUTH, call);
        refusal.why = why;
        tell_refusal(transport, refusal);
        return;
    }
    dispatch_to_service(&request, transport, call);
}

// A call of another RPC version is refused by the call filter after its xid, type and
// version were read; it is answered with the one version served (RFC 1057 section 8).
bool refused_for_its_version(const rpc_msg *call) {
    return call->mtype == CALL && call->cbody.rpcvers != RPC_MSG_VERSION;
}

void answer_rpc_mismatch(svc_transport *transport) {
    rpc_msg reply{};
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_DENIED;
    reply.rbody.rreply.stat = RPC_MISMATCH;
    reply.rbody.rreply.mismatch_info.low = RPC_MSG_VERSION;
    reply.rbody.rreply.mismatch_info.high = RPC_MSG_VERSION;
    transport->ops->reply(transport, &reply);
}

// The transport whose calls serve_transport is dispatching, and how many svc_run calls
// are running (a simulated world runs one inside another's wait).
svc_transport *being_served = nullptr;
int svc_run_depth = 0;

// Receives and dispatches until the transport has nothing more buffered; destroys it
// when its status says it died. The type and version are set to what no refused call
// leaves, so that only a call that was read that far is answered as one of another
// version.
void serve_transport(svc_transport *transport, rpc_msg *call, call_areas *areas) {
    for (;;) {
        call->cbody.cred.body = areas->credential;
        call->cbody.verf.body = areas->verifier;
        call->mtype = REPLY;
        call->cbody.rpcvers = RPC_MSG_VERSION;
        svc_transport *outer = being_served;
        being_served = transport;
        if (transport->ops->receive(transport, call))
            handle_call(transport, call, areas);
        else if (refused_for_its_version(call)) {
            answer_rpc_mismatch(transport);
            tell_refusal(transport, refusal_of(SVC_REFUSED_RPC_VERSION, call));
        }
        being_served = outer;
        svc_transport_state state = transport->ops->status(transport);
        if (state == TRANSPORT_DIED) {
            transport->ops->destroy(transport);
            return;
        }
        if (state != TRANSPORT_MORE_REQUESTS)
            return;
    }
}

// Entries of sockets that are not ready hold -1 and are not counted; a socket with no
// transport is counted and passed over. The count of entries looked at is read again
// before each one, since serving a transport can destroy it.
template <typename Bound>
void serve_ready(int16_t *sockets, Bound entries, int16_t ready_count) {
    rpc_msg call{};
    call_areas areas;
    int16_t served = 0;
    for (int16_t j = 0; j < entries() && served < ready_count; ++j) {
        int16_t s = sockets[j];
        if (s == -1)
            continue;
        ++served;
        svc_transport *transport = registered_transport(s);
        if (transport != nullptr)
            serve_transport(transport, &call, &areas);
    }
}

// Sends the queued replies of the connections that have room; one that emptied its
// queue with calls already gathered is served with the readable ones. Returns how many
// of the transports' entries are to be served: those the wait found readable (the
// ready count less the ready entries after the transports' part) and those put back.
int16_t serve_writers(svc_wait_set *set, int16_t ready) {
    for (int16_t j = set->transports; j < set->readers + set->writers; ++j)
        if (set->sockets[j] != -1)
            --ready;
    for (int16_t k = 0; k < set->writers; ++k) {
        int16_t s = set->sockets[set->readers + k];
        if (s != -1 && tcp_drain(registered_transport(s))) {
            set->sockets[set->place_of_writer[k]] = s;
            ++ready;
        }
    }
    return ready;
}

// The wait's outcome. Ready sockets are served: the writers first, then the readable
// transports, then the watched sockets (and those that fell due meanwhile).
void serve_turn(svc_wait_set *set, int16_t ready) {
    if (ready > 0) {
        int16_t readable = serve_writers(set, ready);
        if (readable > 0) {
            int16_t transports = set->transports;
            serve_ready(
                set->sockets, [transports] { return transports; }, readable);
        }
    }
    serve_watched(set, ready > 0);
}

} // namespace

namespace corvus {

svc_transport *transport_being_served() {
    return being_served;
}

bool inside_svc_run() {
    return svc_run_depth > 0;
}

svc_transport *registered_transport(int16_t socket) {
    return registrable_socket(socket) ? svc_transport_table[socket] : nullptr;
}

uint64_t registration_mark() {
    return registrations_numbered;
}

uint64_t number_registration() {
    return ++registrations_numbered;
}

// The list is newest first, so the records made after the mark lead it, unless one of
// them was withdrawn and made again: every record is looked at.
void withdraw_registrations_since(uint64_t mark) {
    svc_registration *previous = nullptr;
    for (svc_registration *r = svc_registration_list; r != nullptr;) {
        svc_registration *next = r->next;
        if (r->made > mark)
            remove_service({r, previous});
        else
            previous = r;
        r = next;
    }
    withdraw_simple_registrations_since(mark);
}

uint16_t registered_service_count() {
    uint16_t count = 0;
    for (svc_registration *r = svc_registration_list; r != nullptr; r = r->next)
        ++count;
    return count;
}

} // namespace corvus

extern "C" {

int16_t *svc_socks = socket_array;
int16_t noregistered = 0;

// A socket number registered again replaces its transport in the table; the array
// already holds the number and keeps one entry for it.
void xprt_register(svc_transport *transport) {
    int16_t s = transport->socket;
    if (!registrable_socket(s))
        return;
    bool already_listed = svc_transport_table[s] != nullptr;
    svc_transport_table[s] = transport;
    if (already_listed)
        return;
    svc_socks[noregistered] = s;
    ++noregistered;
}

void xprt_unregister(svc_transport *transport) {
    int16_t s = transport->socket;
    if (!registrable_socket(s) || svc_transport_table[s] != transport)
        return;
    svc_transport_table[s] = nullptr;
    for (int16_t i = 0; i < noregistered; ++i) {
        if (svc_socks[i] != s)
            continue;
        std::memmove(&svc_socks[i], &svc_socks[i + 1],
                     static_cast<size_t>(noregistered - i - 1) * sizeof svc_socks[0]);
        --noregistered;
        return;
    }
}

rpc_bool svc_register(svc_transport *transport, uint32_t program, uint32_t version,
                      svc_dispatch_fn dispatch, int16_t protocol) {
    found_service found = find_service(program, version);
    if (found.record != nullptr && found.record->dispatch != dispatch)
        return 0;
    if (found.record == nullptr) {
        auto *record = static_cast<svc_registration *>(mem_alloc(sizeof(svc_registration)));
        if (record == nullptr)
            return 0;
        record->program = program;
        record->version = version;
        record->dispatch = dispatch;
        record->made = number_registration();
        record->next = svc_registration_list;
        svc_registration_list = record;
    }
    if (protocol == 0)
        return 1;
    auto widened = static_cast<uint32_t>(static_cast<int32_t>(protocol));
    return pmap_set(program, version, widened, transport->port);
}

void svc_unregister(uint32_t program, uint32_t version) {
    found_service found = find_service(program, version);
    if (found.record == nullptr)
        return;
    remove_service(found);
    pmap_unset(program, version);
}

rpc_bool svc_sendreply(svc_transport *transport, xdr_filter encode_results, void *results) {
    rpc_msg reply = accepted_reply_to(transport, SUCCESS);
    reply.rbody.areply.result_object = results;
    reply.rbody.areply.result_filter = encode_results;
    return transport->ops->reply(transport, &reply);
}

void svcerr_noprog(svc_transport *transport) {
    send_accepted_error(transport, PROG_UNAVAIL);
}

void svcerr_progvers(svc_transport *transport, uint32_t low, uint32_t high) {
    rpc_msg reply = accepted_reply_to(transport, PROG_MISMATCH);
    reply.rbody.areply.mismatch_info.low = low;
    reply.rbody.areply.mismatch_info.high = high;
    transport->ops->reply(transport, &reply);
}

void svcerr_noproc(svc_transport *transport) {
    send_accepted_error(transport, PROC_UNAVAIL);
}

void svcerr_decode(svc_transport *transport) {
    send_accepted_error(transport, GARBAGE_ARGS);
}

void svcerr_systemerr(svc_transport *transport) {
    send_accepted_error(transport, SYSTEM_ERR);
}

void svcerr_auth(svc_transport *transport, auth_stat why) {
    rpc_msg reply{};
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_DENIED;
    reply.rbody.rreply.stat = AUTH_ERROR;
    reply.rbody.rreply.why = why;
    transport->ops->reply(transport, &reply);
}

void svcerr_weakauth(svc_transport *transport) {
    svcerr_auth(transport, AUTH_TOO_WEAK);
}

// A program's own loop waits for input only: the replies its connections hold back are
// sent on as far as their sockets take them whenever it serves anything. (svc_run waits
// for room on those connections itself.)
// A program's own loop may call this with nothing ready when its wait times out: the
// queued replies still go on and stalled connections still close at their limits.
void svc_getreq(int16_t *sockets, int16_t ready_count) {
    serve_ready(
        sockets, [] { return noregistered; }, ready_count);
    walk_transports(svc_clock_ms(), nullptr);
}

// Each turn walks the registered sockets once: the connections past a limit close, and
// every socket gets its place in the wait: for input, or, on a connection whose caller
// has not taken its replies yet, for room to send them; the program's watched sockets
// and the wake-up channel of svc_stop join them. The wait is never longer than the
// nearest limit of an incomplete record or a queue, or the nearest time a watched
// socket asked for. A wait refused for more sockets than the descriptor limit allows
// (the limit was lowered under the server) sheds connections to fit and waits again.
// A stop request ends the loop before the next turn.
void svc_run(void) {
    ++svc_run_depth;
    svc_wait_set set;
    for (;;) {
        if (take_stop_request())
            break;
        int64_t now = svc_clock_ms();
        int32_t timeout = walk_transports(now, &set);
        list_watches(&set);
        timeout = add_watched(&set, now, timeout);
        int16_t n = platform_select(set.sockets, set.readers, set.writers, 0, timeout);
        if (n < 0) {
            int error = errno;
            if (error == EINTR || (error == EINVAL && tcp_fit_descriptors(svc_clock_ms())))
                continue;
            errno = error;
            platform_perror("svc: - Select failed");
            break;
        }
        if (stop_requested())
            continue; // ends at the top, without serving what became ready
        serve_turn(&set, n);
    }
    if (wake_up_channel() >= 0)
        platform_clear_wake_up(wake_up_channel());
    --svc_run_depth;
}

} // extern "C"
