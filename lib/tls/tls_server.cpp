// The server side of RFC 9289: TLS on the connections of a TCP listener.
#include <corvus/tls.h>

#include <cerrno>
#include <cstdio>

extern "C" CORVUS_TLS_API void
corvus_tls_server_settings_init(corvus_tls_server_settings *settings) {
    *settings = corvus_tls_server_settings{};
    settings->policy = CORVUS_TLS_SERVER_OPTIONAL;
}

extern "C" CORVUS_TLS_API rpc_status corvus_tls_server_enable(svc_transport *,
                                                              const corvus_tls_server_settings *,
                                                              corvus_tls_outcome *outcome) {
    if (outcome != nullptr) {
        outcome->state = CORVUS_TLS_FAILED;
        std::snprintf(outcome->reason, sizeof outcome->reason, "not built yet");
    }
    errno = EINVAL;
    return RPC_SYSTEM_ERROR;
}

extern "C" CORVUS_TLS_API rpc_bool corvus_tls_peer_of(const svc_request *, corvus_tls_peer *peer) {
    *peer = corvus_tls_peer{};
    peer->state = CORVUS_TLS_CLEAR;
    return 0;
}
