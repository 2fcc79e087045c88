// Indirect calls through a port mapper's CALLIT procedure: to one host, and broadcast to
// every network this machine is on; and the broadcast of version 4's BCAST (RFC 1833),
// the same passes with the records of version 4.
#include <corvus/rpcb.h>

#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/pmap/pmap_internal.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <cerrno>
#include <cstring>

namespace corvus {
namespace {

constexpr timeval kRmtcallRetryWait = {3, 0};
constexpr int16_t kConfigurationRequestLength = 6;
constexpr int16_t kInterfaceRecordLength = sizeof(ifreq_record);
constexpr int16_t kSocketAddressLength = 16;

// The waits of the passes, in seconds: 54 in all.
constexpr int32_t kPassSeconds[] = {4, 6, 8, 10, 12, 14};

// ---- The broadcast address table ----

// The address a broadcast to the interface goes to: its broadcast address, or, where the
// interface will not say, its network with a host part of all zero bits.
uint32_t broadcast_address_of(int16_t socket, const ifreq_record &configured,
                              ifreq_record &request) {
    if (platform_ioctl(socket, kSIOCGIFBRDADDR, &request, kInterfaceRecordLength) >= 0)
        return request.address.sin_addr.s_addr;
    uint32_t own = configured.address.sin_addr.s_addr;
    return platform_inet_makeaddr(platform_inet_netof(own), 0);
}

// Up, broadcast-capable and IPv4. The family is the configuration's: the flags request
// writes its answer over the address in the copy.
bool qualifies(const ifreq_record &configured, int16_t flags) {
    const int16_t wanted = kIFF_UP | kIFF_BROADCAST;
    return (flags & wanted) == wanted && configured.address.sin_family == AF_INET;
}

// ---- The call message ----

// Version 2's CALLIT or version 4's BCAST (procedure 5 in both).
void fill_call_message(rpc_msg *msg, const rpc_auth *auth, uint32_t xid, uint32_t version) {
    std::memset(msg, 0, sizeof *msg);
    msg->xid = xid;
    msg->mtype = CALL;
    msg->cbody.rpcvers = RPC_MSG_VERSION;
    msg->cbody.prog = PMAP_PROG;
    msg->cbody.vers = version;
    msg->cbody.proc = version == PMAP_VERS ? uint32_t{PMAPPROC_CALLIT} : uint32_t{RPCBPROC_BCAST};
    msg->cbody.cred = auth->cred;
    msg->cbody.verf = auth->verf;
}

// The message's length, or 0 when it does not fit the buffer. args_filter writes the
// indirect call's arguments of the version (xdr_call_args, xdr_rpcb_rmtcallargs).
uint16_t encode_broadcast_call(char *buffer, rpc_msg *msg, xdr_filter args_filter, void *args) {
    xdr_stream out;
    xdrmem_create(&out, buffer, BROADCAST_MESSAGE_SIZE, XDR_DIR_ENCODE);
    uint16_t length = 0;
    if (xdr_callmsg(&out, msg) && run_filter2(args_filter, &out, args))
        length = xdr_get_position(&out);
    xdr_destroy(&out);
    return length;
}

// ---- One broadcast ----

// What one broadcast holds from start to end. The receive buffer is aligned for the
// interface records it holds before the first message is built. version says which
// records its answers come in: version 2's (results, each_result) or version 4's
// (results4, each_result4).
struct broadcast {
    uint32_t version;
    int16_t socket;
    uint32_t addresses[MAX_BROADCAST_ADDRESSES];
    uint16_t address_count;
    sockaddr_in destination;
    uint32_t xid;
    uint16_t message_length;
    char send_buffer[BROADCAST_MESSAGE_SIZE];
    alignas(ifreq_record) char receive_buffer[BROADCAST_MESSAGE_SIZE];
    uint32_t port; // the remote program's port, from each answer
    call_result results;
    broadcast_result_fn each_result;
    rpcb_rmtcallres results4; // the server's universal address, from each answer
    rpcb_broadcast_fn each_result4;
};

rpc_status fail_with_perror(const char *text, rpc_status status) {
    platform_perror(text);
    return status;
}

bool send_to_every_network(broadcast &b) {
    for (uint16_t i = 0; i < b.address_count; ++i) {
        b.destination.sin_addr.s_addr = b.addresses[i];
        int16_t sent = platform_sendto(b.socket, b.send_buffer, b.message_length, 0, &b.destination,
                                       kSocketAddressLength);
        if (sent != static_cast<int16_t>(b.message_length))
            return false;
    }
    return true;
}

enum class receive_outcome { datagram, nothing, failed };

// Reads one datagram; nothing: it is shorter than an xid and is passed over.
receive_outcome receive_datagram(broadcast &b, sockaddr_in *responder, uint16_t *length) {
    for (;;) {
        int16_t responder_length = kSocketAddressLength;
        int16_t received = platform_recvfrom(b.socket, b.receive_buffer, BROADCAST_MESSAGE_SIZE, 0,
                                             responder, &responder_length);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            return receive_outcome::failed;
        if (received < 4)
            return receive_outcome::nothing;
        *length = static_cast<uint16_t>(received);
        return receive_outcome::datagram;
    }
}

bool is_wanted_reply(const broadcast &b, const rpc_msg &reply) {
    return reply.xid == b.xid && reply.rbody.stat == MSG_ACCEPTED &&
           reply.rbody.areply.stat == SUCCESS;
}

// Releases what decoding the datagram allocated: the reply record with the results arm
// turned off (xdr_call_result would release the port variable, which lives in the
// broadcast record), then the results with the caller's own filter; for version 4 the
// answer's address too.
void release_reply(xdr_stream *in, rpc_msg *reply, broadcast &b) {
    in->direction = XDR_DIR_FREE;
    reply->rbody.areply.result_filter = XDR_FILTER(xdr_void);
    xdr_replymsg(in, reply);
    if (b.version != PMAP_VERS)
        xdr_rpcb_rmtcallres(in, &b.results4);
    else if (b.results.result_filter != nullptr)
        run_filter2(b.results.result_filter, in, b.results.result_object);
}

// Decodes one datagram and hands it to the caller's routine when it is a successful
// answer to this broadcast; the routine's answer, false for anything else.
rpc_bool take_datagram(broadcast &b, uint16_t length, sockaddr_in *responder) {
    rpc_msg reply;
    bool version_2 = b.version == PMAP_VERS;
    b.results4.addr = nullptr;
    if (version_2)
        prepare_reply(&reply, XDR_FILTER(xdr_call_result), &b.results);
    else
        prepare_reply(&reply, XDR_FILTER(xdr_rpcb_rmtcallres), &b.results4);
    xdr_stream in;
    xdrmem_create(&in, b.receive_buffer, length, XDR_DIR_DECODE);
    rpc_bool done = 0;
    if (xdr_replymsg(&in, &reply) && is_wanted_reply(b, reply)) {
        if (version_2) {
            responder->sin_port = bswap(static_cast<uint16_t>(b.port));
            done = b.each_result(b.results.result_object, responder);
        } else {
            done = b.each_result4(b.results4.result_object, reinterpret_cast<sockaddr *>(responder),
                                  sizeof *responder, b.results4.addr ? b.results4.addr : "");
        }
    }
    release_reply(&in, &reply, b);
    xdr_destroy(&in);
    return done;
}

// Waits out one pass, taking every datagram that comes meanwhile: RPC_TIMED_OUT when the
// pass ran out. It ends after its length whatever arrives: no datagram, wanted or not,
// gives it a fresh wait, so that nothing another host sends can hold the caller longer.
rpc_status run_pass(broadcast &b, int32_t seconds) {
    bounded_wait wait{};
    start_wait(wait, seconds * 1000);
    for (;;) {
        wait_outcome waited = wait_readable(b.socket, wait);
        if (waited == wait_outcome::elapsed)
            return RPC_TIMED_OUT;
        if (waited == wait_outcome::failed)
            return fail_with_perror("Broadcast select problem", RPC_CANT_RECV);
        sockaddr_in responder{};
        uint16_t length = 0;
        receive_outcome received = receive_datagram(b, &responder, &length);
        if (received == receive_outcome::failed)
            return fail_with_perror("Cannot receive reply to broadcast", RPC_CANT_RECV);
        if (received == receive_outcome::datagram && take_datagram(b, length, &responder))
            return RPC_SUCCESS;
    }
}

// The passes of 4, 6, ..., 14 seconds, the same message sent to every network in each.
rpc_status run_passes(broadcast &b) {
    rpc_status status = RPC_TIMED_OUT;
    for (int32_t seconds : kPassSeconds) {
        if (!send_to_every_network(b))
            return fail_with_perror("Cannot send broadcast packet", RPC_CANT_SEND);
        status = run_pass(b, seconds);
        if (status != RPC_TIMED_OUT)
            return status;
    }
    return status;
}

// Everything between making the socket and closing it. args_filter and args: the indirect
// call's arguments in the records of the broadcast's version.
rpc_status broadcast_on_socket(broadcast &b, rpc_auth *auth, xdr_filter args_filter, void *args) {
    const int16_t allowed = 1;
    platform_setsockopt(b.socket, kSOL_SOCKET, kSO_BROADCAST, &allowed, sizeof allowed);
    b.address_count = get_broadcast_addresses(b.addresses, b.socket, b.receive_buffer);
    std::memset(&b.destination, 0, sizeof b.destination);
    b.destination.sin_family = AF_INET;
    b.destination.sin_port = bswap(PMAP_PORT);
    b.destination.sin_addr.s_addr = lswap(INADDR_ANY);
    timeval now{};
    platform_gettimeofday(&now);
    b.xid = initial_xid(now);
    rpc_msg msg;
    fill_call_message(&msg, auth, b.xid, b.version);
    b.message_length = encode_broadcast_call(b.send_buffer, &msg, args_filter, args);
    if (b.message_length == 0)
        return RPC_CANT_ENCODE_ARGS;
    return run_passes(b);
}

// A broadcast of the version: its socket and credential around broadcast_on_socket. fill
// sets the broadcast's results records and routine, and gives the arguments' filter and
// record.
template <typename Fill>
rpc_status run_broadcast(uint32_t version, Fill fill) {
    // Without a credential nothing may be sent, and there is nothing to destroy.
    rpc_auth *auth = authunix_create_default();
    if (auth == nullptr)
        return RPC_SYSTEM_ERROR;
    broadcast b;
    rpc_status status;
    b.version = version;
    b.socket = platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (b.socket < 0) {
        status = fail_with_perror("Cannot create socket for broadcast rpc", RPC_CANT_SEND);
    } else {
        b.port = 0;
        xdr_filter args_filter = nullptr;
        void *args = nullptr;
        fill(b, &args_filter, &args);
        status = broadcast_on_socket(b, auth, args_filter, args);
    }
    platform_soclose(b.socket);
    auth->ops->destroy(auth);
    return status;
}

} // namespace

uint16_t get_broadcast_addresses(uint32_t *table, int16_t socket, char *buffer) {
    auto *records = reinterpret_cast<ifreq_record *>(buffer);
    ifconf_record configuration = {static_cast<int16_t>(BROADCAST_MESSAGE_SIZE), records};
    if (platform_ioctl(socket, kSIOCGIFCONF, &configuration, kConfigurationRequestLength) < 0) {
        platform_perror("broadcast: ioctl (get interface configuration)");
        return 0;
    }
    // No more records than the buffer holds, whatever length came back.
    int16_t length = configuration.length;
    if (length > static_cast<int16_t>(BROADCAST_MESSAGE_SIZE))
        length = static_cast<int16_t>(BROADCAST_MESSAGE_SIZE);
    int16_t record_count = length > 0 ? length / kInterfaceRecordLength : 0;
    uint16_t count = 0;
    // Past the table's room the remaining interfaces are left out.
    for (int16_t i = 0; i < record_count && count < MAX_BROADCAST_ADDRESSES; ++i) {
        ifreq_record request;
        std::memcpy(&request, &records[i], sizeof request);
        if (platform_ioctl(socket, kSIOCGIFFLAGS, &request, kInterfaceRecordLength) < 0) {
            platform_perror("broadcast: ioctl (get interface flags)");
            continue;
        }
        if (!qualifies(records[i], request.flags))
            continue;
        table[count++] = broadcast_address_of(socket, records[i], request);
    }
    return count;
}

} // namespace corvus

using namespace corvus;

extern "C" {

rpc_status pmap_rmtcall(sockaddr_in *address, uint32_t program, uint32_t version,
                        uint32_t procedure, xdr_filter encode_args, void *args,
                        xdr_filter decode_results, void *results, timeval timeout, uint32_t *port) {
    int16_t socket = ANY_SOCKET;
    address->sin_port = bswap(PMAP_PORT);
    rpc_status status = RPC_FAILED;
    rpc_client *client = clntudp_create(address, PMAP_PROG, PMAP_VERS, kRmtcallRetryWait, &socket);
    if (client != nullptr) {
        call_args arguments = {program, version, procedure, 0, args, encode_args};
        call_result answer = {port, 0, results, decode_results};
        status = client->ops->call(client, PMAPPROC_CALLIT, XDR_FILTER(xdr_call_args), &arguments,
                                   XDR_FILTER(xdr_call_result), &answer, timeout);
        client->ops->destroy(client);
    }
    platform_soclose(socket);
    address->sin_port = 0;
    return status;
}

rpc_status clnt_broadcast(uint32_t program, uint32_t version, uint32_t procedure,
                          xdr_filter encode_args, void *args, xdr_filter decode_results,
                          void *results, broadcast_result_fn each_result) {
    call_args arguments = {program, version, procedure, 0, args, encode_args};
    return run_broadcast(PMAP_VERS, [&](broadcast &b, xdr_filter *filter, void **record) {
        b.results = {&b.port, 0, results, decode_results};
        b.each_result = each_result;
        *filter = XDR_FILTER(xdr_call_args);
        *record = &arguments;
    });
}

rpc_status rpcb_broadcast(const char *netid, uint32_t program, uint32_t version, uint32_t procedure,
                          xdr_filter encode_args, void *args, xdr_filter decode_results,
                          void *results, rpcb_broadcast_fn each_result) {
    // Only udp has a broadcast address: IPv6 has none, and a connection reaches one host.
    if (!netid || std::strcmp(netid, "udp") != 0) {
        rpc_cerr.status = RPC_SYSTEM_ERROR;
        rpc_cerr.error = rpc_error{};
        rpc_cerr.error.status = RPC_SYSTEM_ERROR;
        rpc_cerr.error.errno_value = EPROTONOSUPPORT;
        return RPC_SYSTEM_ERROR;
    }
    rpcb_rmtcallargs arguments = {program, version, procedure, 0, args, encode_args};
    return run_broadcast(RPCB_VERS4, [&](broadcast &b, xdr_filter *filter, void **record) {
        b.results4 = {nullptr, 0, results, decode_results};
        b.each_result4 = each_result;
        *filter = XDR_FILTER(xdr_rpcb_rmtcallargs);
        *record = &arguments;
    });
}

} // extern "C"
