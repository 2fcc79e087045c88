// Printing of call outcomes and of client-creation failures.
//
// Every text piece is one call of the formatted output on the standard error stream;
// nothing is flushed.
#include "lib/platform/platform.h"

using namespace corvus;

extern "C" {
// Zero in every thread at its start: no creation has failed yet (status RPC_SUCCESS).
// Constant-initialised, so no thread runs anything to get its copy.
constinit thread_local rpc_create_error rpc_cerr = {};
}

namespace {

constexpr const char *status_texts[] = {
    "RPC_SUCCESS",
    "RPC_CANT_ENCODE_ARGS",
    "RPC_CANT_DECODE_RESULTS",
    "RPC_CANT_SEND",
    "RPC_CANT_RECV",
    "RPC_TIMED_OUT",
    "RPC_VERSION_MISMATCH",
    "RPC_AUTH_ERROR",
    "RPC_REMOTE_PROGRAM_UNAVAILABLE",
    "RPC_PROGRAM_MISMATCH",
    "RPC_UNKNOWN_PROCEDURE",
    "RPC_CANT_DECODE_ARGS",
    "RPC_SYSTEM_ERROR",
    "RPC_UNKNOWNHOST",
    "RPC_PMAP_FAILURE",
    "RPC_PROG_NOT_REGISTERED",
    "RPC_FAILED",
};
constexpr int16_t status_text_count = sizeof status_texts / sizeof status_texts[0];

constexpr const char *auth_texts[] = {
    "AUTH_OK",
    "AUTH_BOGUS_CREDENTIAL",
    "AUTH_REJECTED_CREDENTIAL",
    "AUTH_BOGUS_VERIFIER",
    "AUTH_REJECTED_VERIFIER",
    "AUTH_TOO_WEAK (remote error)",
    "AUTH_INVALID_RESPONSE",
};
constexpr int16_t auth_text_count = sizeof auth_texts / sizeof auth_texts[0];

const char *auth_text(auth_stat why) {
    if (why < 0 || why >= auth_text_count)
        return "AUTH_UNKNOWN_FAILURE";
    return auth_texts[why];
}

// %lu takes an unsigned long, which is wider than 32 bits here: the values are
// printed as the 32-bit unsigned numbers they are on the wire.
unsigned long as_printed(uint32_t value) {
    return value;
}

void print_status_detail(const rpc_error &error) {
    switch (error.status) {
    case RPC_SUCCESS:
    case RPC_CANT_ENCODE_ARGS:
    case RPC_CANT_DECODE_RESULTS:
    case RPC_TIMED_OUT:
    case RPC_REMOTE_PROGRAM_UNAVAILABLE:
    case RPC_UNKNOWN_PROCEDURE:
    case RPC_CANT_DECODE_ARGS:
    case RPC_FAILED:
        clnt_perrno(error.status);
        break;
    case RPC_CANT_SEND:
        clnt_perrno(error.status);
        print_error("; errno = %s", "RPC_CANTSEND");
        break;
    case RPC_CANT_RECV:
        clnt_perrno(error.status);
        print_error("; errno = %s", "RPC_CANTRECV");
        break;
    case RPC_VERSION_MISMATCH:
    case RPC_PROGRAM_MISMATCH:
        clnt_perrno(error.status);
        print_error("; low version = %lu, high version = %lu", as_printed(error.low),
                    as_printed(error.high));
        break;
    case RPC_AUTH_ERROR:
        clnt_perrno(error.status);
        print_error("; why = ");
        print_error("%s", auth_text(error.why));
        break;
    default:
        print_error("RPC_UNKNOWN_FAILURE; s1 = %lu, s2 = %lu",
                    as_printed(static_cast<uint32_t>(error.s1)),
                    as_printed(static_cast<uint32_t>(error.s2)));
        break;
    }
}

} // namespace

extern "C" {

void clnt_perrno(rpc_status status) {
    if (status < 0 || status >= status_text_count)
        return;
    print_error("%s", status_texts[status]);
}

void clnt_perror(rpc_client *client, const char *prefix) {
    rpc_error error = {};
    client->ops->get_error(client, &error);
    print_error("%s: ", prefix);
    print_status_detail(error);
    print_error("\n");
}

void clnt_pcreateerror(const char *prefix) {
    print_error("%s: ", prefix);
    clnt_perrno(rpc_cerr.status);
    if (rpc_cerr.status == RPC_SYSTEM_ERROR) {
        print_error(" - RPC_SYSTEMERROR");
    } else if (rpc_cerr.status == RPC_PMAP_FAILURE) {
        print_error(" - ");
        clnt_perrno(rpc_cerr.error.status);
    }
    print_error("\n");
}

} // extern "C"
