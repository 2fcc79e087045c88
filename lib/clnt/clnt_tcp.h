// The TCP client's private record and the callbacks its record stream calls, for the
// client itself and its tests.
#ifndef CORVUS_CLNT_CLNT_TCP_H
#define CORVUS_CLNT_CLNT_TCP_H

#include "lib/clnt/clnt_internal.h"
#include "lib/clnt/clnt_tcp_io.h"

#include <corvus/corvus.h>

#include <cstdint>

namespace corvus {

inline constexpr uint16_t kTcpHeaderArea = 24;

struct clnttcp_private {
    int16_t socket;
    timeval wait; // the current call's timeout, which gives the deadline
    rpc_error error;
    char header[kTcpHeaderArea]; // the call header, encoded once; bytes 0-3 are the xid
    uint16_t header_length;
    xdr_stream stream; // the record stream over the connection

    // The one deadline of the current call, a time of day in microseconds: every wait
    // for room to send and for reply bytes ends by then, however the peer feeds them
    // (records for other calls, records that do not decode, a few bytes at a time).
    int64_t deadline_us;
    // Set once a write-out has failed. The peer may hold part of it while the send area
    // still holds all of it, so whatever the client sent later would be framed wrongly
    // on the wire: from then on every call fails with RPC_CANT_SEND and send_errno.
    bool sending_broken;
    int16_t send_errno;

    // The I/O the record stream goes through: the socket's (context: this record) until
    // a layer is pushed over it (clnt_tcp_io.h).
    const corvus_tcp_io *io;
    void *io_context;
    // What a layer is told of the client; a layer only goes under a client before its
    // first call, while nothing has been read or written through the stream.
    server_endpoint server;
    uint32_t program;
    uint32_t version;
    bool called;
};

// Record stream callbacks; the handle is the clnttcp_private. read waits for bytes and
// write for room until deadline_us; past it, each only takes what is there at once.
int16_t clnttcp_read(void *handle, char *buffer, uint16_t length);
int16_t clnttcp_write(void *handle, char *buffer, uint16_t length);

} // namespace corvus

#endif
