// One call through the in-process pair: the client encodes it, svc_getreq authenticates
// and dispatches it, the service decodes a long and answers it plus one, the client
// decodes the reply. With the null credential and with a UNIX one. Nothing here talks to
// a port mapper (the service is registered with protocol 0 and never withdrawn).
#include <corvus/corvus.h>

#include <benchmark/benchmark.h>

namespace {

constexpr uint32_t kProgram = 0x20000777u;

void plus_one(svc_request *, svc_transport *transport) {
    int32_t value = 0;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_long), &value)) {
        svcerr_decode(transport);
        return;
    }
    ++value;
    svc_sendreply(transport, XDR_FILTER(xdr_long), &value);
}

void in_process_call(benchmark::State &state, rpc_auth *auth) {
    svc_transport *transport = svcraw_create();
    xprt_register(transport);
    svc_register(transport, kProgram, 1, plus_one, 0);
    rpc_client *client = clntraw_create(kProgram, 1);
    if (auth != nullptr)
        client->auth = auth;
    int32_t in = 1, out = 0;
    for (auto _ : state) {
        rpc_status status = client->ops->call(client, 1, XDR_FILTER(xdr_long), &in,
                                              XDR_FILTER(xdr_long), &out, timeval{25, 0});
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out);
    }
    // The service stays registered: withdrawing it would call the port mapper.
    client->auth = authnone_create();
    xprt_unregister(transport);
}

void BM_InProcessCallNullCredential(benchmark::State &state) {
    in_process_call(state, nullptr);
}
BENCHMARK(BM_InProcessCallNullCredential);

void BM_InProcessCallUnixCredential(benchmark::State &state) {
    const int16_t groups[] = {20, 30, 40};
    rpc_auth *auth = authunix_create("bench-host", 100, 10, 3, groups);
    in_process_call(state, auth);
    auth->ops->destroy(auth);
}
BENCHMARK(BM_InProcessCallUnixCredential);

} // namespace
