// The TCP client's private record and the callbacks its record stream calls, for the
// client itself and its tests.
#ifndef CORVUS_CLNT_CLNT_TCP_H
#define CORVUS_CLNT_CLNT_TCP_H

#include <corvus/corvus.h>

#include <cstdint>

namespace corvus {

inline constexpr uint16_t kTcpHeaderArea = 24;

struct clnttcp_private {
    int16_t socket;
    timeval wait; // the current call's timeout; each wait for reply bytes lasts its seconds
    rpc_error error;
    char header[kTcpHeaderArea]; // the call header, encoded once; bytes 0-3 are the xid
    uint16_t header_length;
    xdr_stream stream; // the record stream over the connection

    // Sending is bounded by the call's timeout: every write-out of one call has to be
    // done by this time of day, in microseconds.
    int64_t send_deadline_us;
    // Set once a write-out has failed. The peer may hold part of it while the send area
    // still holds all of it, so whatever the client sent later would be framed wrongly
    // on the wire: from then on every call fails with RPC_CANT_SEND and send_errno.
    bool sending_broken;
    int16_t send_errno;
};

// Record stream callbacks; the handle is the clnttcp_private. read waits up to the
// seconds of wait for bytes; write waits for room until send_deadline_us.
int16_t clnttcp_read(void *handle, char *buffer, uint16_t length);
int16_t clnttcp_write(void *handle, char *buffer, uint16_t length);

} // namespace corvus

#endif
