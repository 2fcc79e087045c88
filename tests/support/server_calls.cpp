/*
 * Dispatches calls by procedure number, recording the transport of each call and counting the
 * replies that go through answer.
 */
#include "tests/support/server_calls.h"
#include "tests/support/svc_services.h"

#include <vector>

namespace corvus::test {
namespace {

// Nothing here resets this, so tests compare the count before and after.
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

void long_result(svc_transport *t) {
    int32_t n = 0;
    // The range check comes before the cast to size_t, where a negative n would turn into a huge
    // length.
    if (!t->ops->get_args(t, XDR_FILTER(xdr_long), &n) || n < 0 || n > 8000) {
        svcerr_decode(t);
        return;
    }
    std::vector<char> bytes(static_cast<size_t>(n), 0x5A);
    // The filter takes both data and length from the vector, so the vector itself is passed, not
    // its bytes.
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
        answer_long_plus_one(t);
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

} // namespace corvus::test
