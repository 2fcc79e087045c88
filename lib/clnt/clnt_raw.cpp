// The in-process client: encodes its call into the buffer it shares with the
// in-process server transport, runs the dispatcher on it in the caller's thread and
// decodes the reply from the same buffer. One per process, static, never allocated.
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"
#include "lib/xdr/xdr_internal.h"

using namespace corvus;

namespace {

inline constexpr uint16_t kHeaderSize = 24;

struct clntraw_state {
    xdr_stream stream;
    uint16_t header_length;
    rpc_client client;
    char header[kHeaderSize];
};

clntraw_state raw_client;

// The in-process transport is served under socket number 0.
int16_t raw_transport_socket[1] = {0};

void rewind_for(xdr_direction direction) {
    raw_client.stream.direction = direction;
    xdr_set_position(&raw_client.stream, 0);
}

// Nothing on the in-process path examines the xid; each call still gets a new one.
void advance_xid() {
    store_unit(raw_client.header, load_unit(raw_client.header) + 1);
}

bool encode_call(rpc_client *client, uint32_t procedure, xdr_filter encode_args, void *args) {
    xdr_stream *s = &raw_client.stream;
    auto proc = static_cast<int32_t>(procedure);
    return xdr_put_bytes(s, raw_client.header, raw_client.header_length) &&
           xdr_put_long(s, &proc) && client->auth->ops->marshal(client->auth, s) &&
           run_filter2(encode_args, s, args);
}

rpc_status raw_call(rpc_client *client, uint32_t procedure, xdr_filter encode_args, void *args,
                    xdr_filter decode_results, void *results, timeval) {
    xdr_stream *s = &raw_client.stream;
    for (;;) {
        rewind_for(XDR_DIR_ENCODE);
        advance_xid();
        if (!encode_call(client, procedure, encode_args, args))
            return RPC_CANT_ENCODE_ARGS;

        svc_getreq(raw_transport_socket, 1);

        rewind_for(XDR_DIR_DECODE);
        rpc_msg reply;
        prepare_reply(&reply, decode_results, results);
        if (!xdr_replymsg(s, &reply)) {
            // A verifier decoded before the results failed is released all the same.
            release_reply_verifier(s, &reply);
            return RPC_CANT_DECODE_RESULTS;
        }
        rpc_error error{};
        _seterr_reply(&reply, &error);
        if (error.status == RPC_SUCCESS) {
            bool valid = client->auth->ops->validate(client->auth, &reply.rbody.areply.verf);
            release_reply_verifier(s, &reply);
            return valid ? RPC_SUCCESS : RPC_AUTH_ERROR;
        }
        release_reply_verifier(s, &reply);
        if (!client->auth->ops->refresh(client->auth))
            return error.status;
    }
}

void raw_abort(rpc_client *) {}

// The outcome of an in-process call is its result only: no copy is kept, and the
// caller's record stays as it was.
void raw_get_error(rpc_client *, rpc_error *) {}

rpc_bool raw_free_results(rpc_client *, xdr_filter filter, void *results) {
    raw_client.stream.direction = XDR_DIR_FREE;
    return run_filter2(filter, &raw_client.stream, results);
}

// The client is static and stays usable.
void raw_destroy(rpc_client *) {}

const rpc_client_ops raw_client_ops = {
    raw_call, raw_abort, raw_get_error, raw_free_results, raw_destroy,
};

// The header carries xid 0 before the first call; each call adds 1.
void encode_header(uint32_t program, uint32_t version) {
    rpc_msg call{};
    call.cbody.prog = program;
    call.cbody.vers = version;
    xdr_stream header_stream;
    xdrmem_create(&header_stream, raw_client.header, kHeaderSize, XDR_DIR_ENCODE);
    if (!xdr_callhdr(&header_stream, &call))
        platform_perror("clnt_raw - Fatal header serialization error.");
    raw_client.header_length = xdr_get_position(&header_stream);
    xdr_destroy(&header_stream);
}

} // namespace

extern "C" rpc_client *clntraw_create(uint32_t program, uint32_t version) {
    encode_header(program, version);
    xdrmem_create(&raw_client.stream, raw_buffer, kRawBufferSize, XDR_DIR_FREE);
    raw_client.client.ops = &raw_client_ops;
    raw_client.client.auth = authnone_create();
    return &raw_client.client;
}
