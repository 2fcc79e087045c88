// One-call registration of a procedure: every procedure registered this way is served
// over one UDP transport by simple_dispatch, which decodes the arguments, calls the
// application's routine and sends back what it returns.
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"

#include <cstddef>
#include <cstring>
#include <netinet/in.h>

using namespace corvus;

namespace {

struct registered_procedure {
    registered_routine routine;
    uint32_t program;
    uint32_t procedure;
    xdr_filter argument_filter;
    xdr_filter result_filter;
    registered_procedure *next;
    uint64_t made; // number_registration() when recorded
};

// Newest first.
registered_procedure *registered_procedures = nullptr;
svc_transport *simple_transport = nullptr;
// Creating the transport is tried once per process.
int16_t simple_transport_tried = 0;
uint64_t simple_transport_made = 0; // number_registration() when tried

// Program numbers are printed whole, as signed 32-bit decimals.
long printable(uint32_t number) {
    return static_cast<long>(static_cast<int32_t>(number));
}

registered_procedure *find_procedure(uint32_t program, uint32_t procedure) {
    for (registered_procedure *r = registered_procedures; r != nullptr; r = r->next) {
        if (r->program == program && r->procedure == procedure)
            return r;
    }
    return nullptr;
}

// The argument object is decoded into a cleared buffer of the dispatcher's own.
struct alignas(std::max_align_t) argument_buffer {
    char bytes[DEFAULT_MESSAGE_SIZE];
};

// Answers a call of a registered procedure. The arguments are released on every path,
// also when they did not decode completely.
void serve_procedure(const registered_procedure &p, svc_transport *transport) {
    argument_buffer arguments;
    std::memset(arguments.bytes, 0, sizeof arguments.bytes);
    if (!transport->ops->get_args(transport, p.argument_filter, arguments.bytes)) {
        svcerr_decode(transport);
    } else {
        char *results = p.routine(arguments.bytes);
        bool has_reply = results != nullptr || p.result_filter == XDR_FILTER(xdr_void);
        if (has_reply && !svc_sendreply(transport, p.result_filter, results))
            print_error("trouble replying to prog %ld\n", printable(p.program));
    }
    transport->ops->free_args(transport, p.argument_filter, arguments.bytes);
}

// A caller cannot end the server: a procedure that was never registered is answered
// PROC_UNAVAIL, and a reply that cannot be sent is reported and the server goes on.
void simple_dispatch(svc_request *request, svc_transport *transport) {
    if (request->procedure == 0) {
        if (!svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr))
            print_error("xxx\n");
        return;
    }
    const registered_procedure *p = find_procedure(request->program, request->procedure);
    if (p == nullptr) {
        print_error("never registered prog %ld\n", printable(request->program));
        svcerr_noproc(transport);
        return;
    }
    serve_procedure(*p, transport);
}

} // namespace

namespace corvus {

void forget_simple_registrations() {
    while (registered_procedures != nullptr) {
        registered_procedure *next = registered_procedures->next;
        mem_free(registered_procedures);
        registered_procedures = next;
    }
    if (simple_transport != nullptr)
        simple_transport->ops->destroy(simple_transport);
    simple_transport = nullptr;
    simple_transport_tried = 0;
}

void withdraw_simple_registrations_since(uint64_t mark) {
    registered_procedure **link = &registered_procedures;
    while (*link != nullptr) {
        registered_procedure *r = *link;
        if (r->made > mark) {
            *link = r->next;
            mem_free(r);
        } else {
            link = &r->next;
        }
    }
    if (!simple_transport_tried || simple_transport_made <= mark)
        return;
    if (simple_transport != nullptr)
        simple_transport->ops->destroy(simple_transport);
    simple_transport = nullptr;
    simple_transport_tried = 0;
}

} // namespace corvus

extern "C" int16_t registerrpc(uint32_t program, uint32_t version, uint32_t procedure,
                               registered_routine routine, xdr_filter decode_args,
                               xdr_filter encode_results) {
    if (procedure == 0) {
        print_error("can't reassign procedure number %d\n", 0);
        return -1;
    }
    if (!simple_transport_tried) {
        simple_transport_tried = 1;
        simple_transport_made = number_registration();
        simple_transport = svcudp_create(ANY_SOCKET);
    }
    if (simple_transport == nullptr) {
        print_error("couldn't create an rpc server\n");
        return -1;
    }
    pmap_unset(program, version);
    if (!svc_register(simple_transport, program, version, simple_dispatch, IPPROTO_UDP)) {
        print_error("couldn't register prog %ld vers %ld\n", printable(program),
                    printable(version));
        return -1;
    }
    auto *record = static_cast<registered_procedure *>(mem_alloc(sizeof(registered_procedure)));
    if (record == nullptr) {
        print_error("registerrpc: out of memory\n");
        return -1;
    }
    *record = {routine,
               program,
               procedure,
               decode_args,
               encode_results,
               registered_procedures,
               number_registration()};
    registered_procedures = record;
    return 0;
}
