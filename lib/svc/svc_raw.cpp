// The in-process server transport: calls arrive in the buffer the in-process client
// wrote them to, and replies go back over them in the same buffer. One per process,
// static, never allocated.
#include "lib/svc/svc_internal.h"
#include "lib/xdr/xdr_internal.h"

using namespace corvus;

namespace corvus {

char raw_buffer[kRawBufferSize];

} // namespace corvus

namespace {

struct svcraw_state {
    xdr_stream stream;
    char verifier_body[kVerifierBodySize];
    svc_transport transport;
};

svcraw_state raw_server;

// Each operation sets the direction it needs: the stream is shared by all of them.
void rewind_for(xdr_direction direction) {
    raw_server.stream.direction = direction;
    xdr_set_position(&raw_server.stream, 0);
}

rpc_bool raw_receive(svc_transport *, rpc_msg *msg) {
    rewind_for(XDR_DIR_DECODE);
    return xdr_callmsg(&raw_server.stream, msg);
}

svc_transport_state raw_status(svc_transport *) {
    return TRANSPORT_IDLE;
}

// Reads on from where receive left the stream: the arguments follow the call header.
rpc_bool raw_get_args(svc_transport *, xdr_filter filter, void *args) {
    return decode_args(&raw_server.stream, filter, args);
}

rpc_bool raw_reply(svc_transport *, rpc_msg *msg) {
    rewind_for(XDR_DIR_ENCODE);
    return xdr_replymsg(&raw_server.stream, msg);
}

rpc_bool raw_free_args(svc_transport *, xdr_filter filter, void *args) {
    return free_args_of(&raw_server.stream, filter, args);
}

// The transport is static and stays registered: there is nothing to release.
void raw_destroy(svc_transport *) {}

const svc_transport_ops raw_transport_ops = {
    raw_receive, raw_status, raw_get_args, raw_reply, raw_free_args, raw_destroy,
};

} // namespace

extern "C" svc_transport *svcraw_create(void) {
    svc_transport &t = raw_server.transport;
    t.socket = 0;
    t.port = 0;
    t.ops = &raw_transport_ops;
    t.verifier.body = raw_server.verifier_body;
    xdrmem_create(&raw_server.stream, raw_buffer, kRawBufferSize, XDR_DIR_FREE);
    return &t;
}
