#include "tests/support/server_calls.h"

#include <vector>

namespace corvus::test {
namespace {

int answered = 0;
svc_transport *last_transport = nullptr;

rpc_bool long_result_filter(xdr_stream *s, void *object, uint16_t) {
    auto *bytes = static_cast<std::vector<char> *>(object);
    return xdr_opaque(s, bytes->data(), static_cast<uint16_t>(bytes->size()));
}

void answer(svc_transport *t, xdr_filter filter, void *results) {
    if (svc_sendreply(t, filter, results))
        ++answered;
}

void add_one(svc_transport *t) {
    int32_t n = 0;
    if (!t->ops->get_args(t, XDR_FILTER(xdr_long), &n)) {
        svcerr_decode(t);
        return;
    }
    int32_t result = n + 1;
    answer(t, XDR_FILTER(xdr_long), &result);
    t->ops->free_args(t, XDR_FILTER(xdr_long), &n);
}

void long_result(svc_transport *t) {
    int32_t n = 0;
    if (!t->ops->get_args(t, XDR_FILTER(xdr_long), &n) || n < 0 || n > 8000) {
        svcerr_decode(t);
        return;
    }
    std::vector<char> bytes(static_cast<size_t>(n), 0x5A);
    answer(t, long_result_filter, &bytes);
}

} // namespace

void echo_service(svc_request *request, svc_transport *t) {
    last_transport = request->transport;
    switch (request->procedure) {
    case kNullProcedure:
        answer(t, XDR_FILTER(xdr_void), nullptr);
        return;
    case kAddOne:
        add_one(t);
        return;
    case kLongResult:
        long_result(t);
        return;
    default:
        svcerr_noproc(t);
    }
}

int echo_calls_answered() {
    return answered;
}

svc_transport *last_echo_transport() {
    return last_transport;
}

Bytes call_bytes(uint32_t xid, uint32_t procedure, const Bytes &args, uint32_t program,
                 uint32_t version) {
    return cat({unit(xid), hex("00000000 00000002"), unit(program), unit(version), unit(procedure),
                hex("00000000 00000000  00000000 00000000"), args});
}

Bytes accepted_reply_bytes(uint32_t xid, uint32_t accept_stat) {
    return cat({unit(xid), hex("00000001 00000000  00000000 00000000"), unit(accept_stat)});
}

Bytes success_reply(uint32_t xid, const Bytes &results) {
    return cat({accepted_reply_bytes(xid, 0), results});
}

Bytes record_of(const Bytes &body) {
    return cat({unit(0x80000000u | static_cast<uint32_t>(body.size())), body});
}

} // namespace corvus::test
