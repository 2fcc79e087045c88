#include "tests/support/svc_services.h"

namespace corvus::test {

void answer_long_plus_one(svc_transport *transport) {
    int32_t value = 0;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_long), &value)) {
        svcerr_decode(transport);
    } else {
        ++value;
        svc_sendreply(transport, XDR_FILTER(xdr_long), &value);
    }
    transport->ops->free_args(transport, XDR_FILTER(xdr_long), &value);
}

} // namespace corvus::test
