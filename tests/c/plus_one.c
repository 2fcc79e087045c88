/* A service for the in-process calls of the C programs: one long in, the long plus one
 * out. */
#include <corvus/corvus.h>

void plus_one(svc_request *request, svc_transport *transport);

void plus_one(svc_request *request, svc_transport *transport) {
    int32_t n = 0;
    (void)request;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_long), &n)) {
        svcerr_decode(transport);
        return;
    }
    ++n;
    svc_sendreply(transport, XDR_FILTER(xdr_long), &n);
}
