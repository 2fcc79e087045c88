// The names the library's headers <corvus/corvus.h> and <corvus/svc_control.h> declare
// at file scope. Generated code includes the first, and the main of --server-main the
// second too, so a name of the interface must not be one of these (a test compares these
// lists with the headers).
#include "library_names.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace corvus_idl {
namespace {

// clang-format off
const char *const kLibraryNames[] = {
    "ANY_SOCKET", "AUTH_BODY_MAX", "AUTH_BOGUS_CREDENTIAL", "AUTH_BOGUS_VERIFIER", "AUTH_ERROR",
    "AUTH_INVALID_RESPONSE", "AUTH_NULL", "AUTH_OK", "AUTH_REJECTED_CREDENTIAL",
    "AUTH_REJECTED_VERIFIER", "AUTH_SHORT", "AUTH_TOO_WEAK", "AUTH_UNIX", "BROADCAST_MESSAGE_SIZE",
    "CALL", "CORVUS_API", "CORVUS_EXTENSION", "CORVUS_THREAD_LOCAL", "CORVUS_VERSION_MAJOR",
    "CORVUS_VERSION_MINOR", "CORVUS_VERSION_PATCH", "DEFAULT_MESSAGE_SIZE", "GARBAGE_ARGS",
    "MACHINE_NAME_MAX",
    "MAX_BROADCAST_ADDRESSES", "MSG_ACCEPTED", "MSG_DENIED", "NETOBJ_MAX_BYTES", "PMAPPROC_CALLIT",
    "PMAPPROC_DUMP", "PMAPPROC_GETPORT", "PMAPPROC_NULL", "PMAPPROC_SET", "PMAPPROC_UNSET",
    "PMAP_MESSAGE_SIZE", "PMAP_PORT", "PMAP_PROG", "PMAP_VERS", "PROC_UNAVAIL", "PROG_MISMATCH",
    "PROG_UNAVAIL", "REPLY", "RPC_AUTH_ERROR", "RPC_CANT_DECODE_ARGS", "RPC_CANT_DECODE_RESULTS",
    "RPC_CANT_ENCODE_ARGS", "RPC_CANT_RECV", "RPC_CANT_SEND", "RPC_FAILED", "RPC_MISMATCH",
    "RPC_MSG_VERSION", "RPC_PMAP_FAILURE", "RPC_PROGRAM_MISMATCH", "RPC_PROG_NOT_REGISTERED",
    "RPC_REMOTE_PROGRAM_UNAVAILABLE", "RPC_SUCCESS", "RPC_SYSTEM_ERROR", "RPC_TIMED_OUT",
    "RPC_UNKNOWNHOST", "RPC_UNKNOWN_PROCEDURE", "RPC_VERSION_MISMATCH", "SUCCESS", "SVC_TABLE_SIZE",
    "SYSTEM_ERR", "TRANSPORT_DIED", "TRANSPORT_IDLE", "TRANSPORT_MORE_REQUESTS", "UNIX_GROUPS_MAX",
    "XDRMEM_MAX_SIZE", "XDR_DIR_DECODE", "XDR_DIR_ENCODE", "XDR_DIR_FREE", "XDR_FILTER",
    "XDR_NO_LIMIT", "_authenticate", "_seterr_reply", "_svcauth_null", "_svcauth_short",
    "_svcauth_unix", "accept_stat", "accepted_reply", "auth_flavor", "auth_key_block", "auth_stat",
    "authnone_create", "authunix_area", "authunix_create", "authunix_create_default",
    "authunix_parms", "broadcast_result_fn", "call_args", "call_body", "call_result", "callrpc",
    "clnt_broadcast", "clnt_pcreateerror", "clnt_perrno", "clnt_perror", "clntraw_create",
    "clnttcp_create", "clntudp_create", "get_myaddress", "msg_type", "netobj_record",
    "noregistered", "opaque_auth", "pmap", "pmap_getmaps", "pmap_getport", "pmap_rmtcall",
    "pmap_set", "pmap_unset", "pmaplist", "registered_routine", "registerrpc", "reject_stat",
    "rejected_reply", "reply_body", "reply_stat", "rpc_auth", "rpc_auth_ops", "rpc_bool",
    "rpc_cerr", "rpc_client", "rpc_client_ops", "rpc_create_error", "rpc_error", "rpc_msg",
    "rpc_status", "rpc_version_range", "svc_dispatch_fn", "svc_getreq", "svc_register", "svc_request", "svc_run",
    "svc_sendreply", "svc_socks", "svc_transport", "svc_transport_ops", "svc_transport_state",
    "svc_unregister", "svcerr_auth", "svcerr_decode", "svcerr_noproc", "svcerr_noprog",
    "svcerr_progvers", "svcerr_systemerr", "svcerr_weakauth", "svcfd_create", "svcraw_create",
    "svctcp_create", "svcudp_bufcreate", "svcudp_create", "xdr_accepted_reply", "xdr_array",
    "xdr_authunix_parms", "xdr_bool", "xdr_bytes", "xdr_callhdr", "xdr_callmsg", "xdr_char",
    "xdr_deskey", "xdr_direction", "xdr_double", "xdr_enum", "xdr_filter", "xdr_float", "xdr_free",
    "xdr_int", "xdr_long", "xdr_netobj", "xdr_opaque", "xdr_opaque_auth", "xdr_pmap",
    "xdr_pmaplist", "xdr_pointer", "xdr_reference", "xdr_rejected_reply", "xdr_replymsg",
    "xdr_short", "xdr_stream", "xdr_stream_ops", "xdr_string", "xdr_u_char", "xdr_u_int",
    "xdr_u_long", "xdr_u_short", "xdr_union", "xdr_union_arm", "xdr_vector", "xdr_void",
    "xdr_wrapstring", "xdrmem_create", "xdrrec_create", "xdrrec_endofrecord", "xdrrec_eof",
    "xdrrec_read_fn", "xdrrec_skiprecord", "xdrrec_write_fn", "xdrstdio_create", "xprt_register",
    "xprt_unregister",
};

// Entries must stay in ascending byte order, as in the list above, because listed() does a binary
// search. In that order capitals come before the underscore and the underscore before small
// letters: "SVC_WATCH_MAX" precedes "svc_call_info", and "svc_defer_reply" precedes "svc_deferred"
// because '_' sorts before 'r'. An entry put in the wrong place can make the search miss it or
// other names. The list is separate from the first so that a lookup can tell which header a name
// comes from.
const char *const kControlNames[] = {
    "SVC_CLOSED_BY_PROGRAM", "SVC_CLOSED_CALLER_DONE", "SVC_CLOSED_FAILED", "SVC_CLOSED_FOR_ROOM",
    "SVC_CLOSED_IDLE", "SVC_CLOSED_QUEUE_FULL", "SVC_CLOSED_QUEUE_STALLED",
    "SVC_CLOSED_RECORD_LONG", "SVC_CLOSED_RECORD_TIME", "SVC_CONNECTION_OPENED",
    "SVC_DEFERRED_MAX", "SVC_LIMITS_INVALID", "SVC_LIMITS_NOT_TCP", "SVC_LIMITS_SET",
    "SVC_REFUSED_AUTH", "SVC_REFUSED_PROGRAM", "SVC_REFUSED_RPC_VERSION", "SVC_REFUSED_VERSION",
    "SVC_ROOM_ANY_SOURCE", "SVC_ROOM_BUSIEST_SOURCE", "SVC_ROOM_REFUSE", "SVC_WATCH_MAX",
    "svc_call_info", "svc_connection_fn", "svc_defer_reply", "svc_deferred", "svc_deferred_error",
    "svc_deferred_forget", "svc_deferred_reply", "svc_get_call_info", "svc_get_limits", "svc_limits",
    "svc_observe_connections", "svc_observe_refusals", "svc_refusal", "svc_refusal_fn",
    "svc_set_limits", "svc_stop", "svc_stop_init", "svc_unwatch", "svc_watch", "svc_watch_after",
    "svc_watch_fn", "xprt_get_limits", "xprt_set_limits",
};
// clang-format on

template <size_t N>
bool listed(const char *const (&names)[N], const std::string &name) {
    // The array comes in by reference, so N and the end of the range follow the list's own length,
    // and adding a name needs no count changed. Both sides are compared as std::string, by content
    // and with case significant: "CALL" is found, "call" is not. The comparison must be the one
    // the lists are sorted by.
    return std::binary_search(std::begin(names), std::end(names), name,
                              [](const std::string &a, const std::string &b) { return a < b; });
}

} // namespace

// Tries the two lists in turn and matches whole names only: "pmap" is found, "pmap_get" is not.
// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char *library_header_declaring(const std::string &name) {
    if (listed(kLibraryNames, name))
        return "<corvus/corvus.h>";
    // This list is searched whatever the command line said, since the function is given nothing
    // but the name. "svc_stop" is therefore reported even when no main is to be generated; a
    // caller that wants to allow it then has to look at which header came back.
    if (listed(kControlNames, name))
        return "<corvus/svc_control.h>";
    // Null means that the name is in neither list, which is also the answer for an empty name.
    return nullptr;
}

// Goes through the lookup above instead of searching the lists itself, so the two answers cannot
// disagree and a further list would have to be added in one place only.
bool is_library_name(const std::string &name) {
    return library_header_declaring(name) != nullptr;
}

} // namespace corvus_idl
