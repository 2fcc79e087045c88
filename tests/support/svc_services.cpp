/*
 * Small service routines that decode through the transport's operations and reply with
 * svc_sendreply or an error.
 */
#include "tests/support/svc_services.h"

namespace corvus::test {

void answer_long_plus_one(svc_transport *transport) {
    // Set to zero so that free_args below sees a defined value even when decoding fails.
    int32_t value = 0;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_long), &value)) {
        svcerr_decode(transport);
    } else {
        ++value;
        svc_sendreply(transport, XDR_FILTER(xdr_long), &value);
    }
    transport->ops->free_args(transport, XDR_FILTER(xdr_long), &value);
}

void serve_null_or_plus_one(svc_request *request, svc_transport *transport) {
    if (request->procedure == 0)
        svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
    else
        answer_long_plus_one(transport);
}

} // namespace corvus::test
