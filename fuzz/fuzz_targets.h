// Every fuzz target's entry function, and the table the test suite runs them from.
#ifndef CORVUS_FUZZ_FUZZ_TARGETS_H
#define CORVUS_FUZZ_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

namespace corvus::fuzz {

// These share the signature of FuzzTarget::run, so that their addresses can stand in the table
// below.
int fuzz_callmsg(const uint8_t *data, size_t size);
int fuzz_replymsg(const uint8_t *data, size_t size);
int fuzz_svcauth_unix(const uint8_t *data, size_t size);
int fuzz_authunix_parms(const uint8_t *data, size_t size);
int fuzz_pmaplist(const uint8_t *data, size_t size);
int fuzz_call_result(const uint8_t *data, size_t size);
int fuzz_xdrrec(const uint8_t *data, size_t size);
int fuzz_xdrrec_write(const uint8_t *data, size_t size);
int fuzz_svc_udp(const uint8_t *data, size_t size);
int fuzz_svc_tcp(const uint8_t *data, size_t size);
int fuzz_clnt_udp(const uint8_t *data, size_t size);
int fuzz_clnt_tcp(const uint8_t *data, size_t size);
// An empty input still makes a run: its control bytes read as zeros, which give one UDP call from
// loopback to procedure 0 of version 2. It returns 0 when it completes; faults leave through
// report_finding instead.
int fuzz_pmap_daemon(const uint8_t *data, size_t size);
int fuzz_unit_arrays(const uint8_t *data, size_t size);
int fuzz_rpcb(const uint8_t *data, size_t size);
int fuzz_tls_probe(const uint8_t *data, size_t size);
int fuzz_tls_server_boundary(const uint8_t *data, size_t size);

// Pairs a target with the name its files go by, so a failing run can be traced to its inputs.
struct FuzzTarget {
    const char *name; // fuzz/<name>_fuzz.cpp; inputs in fuzz/corpus/<name>, fuzz/regressions/<name>
    int (*run)(const uint8_t *data, size_t size);
};

// A new target needs both a declaration above and a row here: a function that is only declared
// still compiles, but nothing that walks this table will run it. The array takes its length from
// the rows.
inline constexpr FuzzTarget kFuzzTargets[] = {
    {"callmsg", fuzz_callmsg},
    {"replymsg", fuzz_replymsg},
    {"svcauth_unix", fuzz_svcauth_unix},
    {"authunix_parms", fuzz_authunix_parms},
    {"pmaplist", fuzz_pmaplist},
    {"call_result", fuzz_call_result},
    {"xdrrec", fuzz_xdrrec},
    {"xdrrec_write", fuzz_xdrrec_write},
    {"svc_udp", fuzz_svc_udp},
    {"svc_tcp", fuzz_svc_tcp},
    {"clnt_udp", fuzz_clnt_udp},
    {"clnt_tcp", fuzz_clnt_tcp},
    {"pmap_daemon", fuzz_pmap_daemon},
    {"unit_arrays", fuzz_unit_arrays},
    {"rpcb", fuzz_rpcb},
    {"tls_probe", fuzz_tls_probe},
    {"tls_server_boundary", fuzz_tls_server_boundary},
};

} // namespace corvus::fuzz

#endif
