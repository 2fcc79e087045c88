// RFC 9289's probe, the clear-text step before TLS: a NULL call with credential AUTH_TLS
// (empty body) and an AUTH_NONE verifier, sent as the first record on the connection,
// and the reading of its reply. It needs nothing of OpenSSL, so the fuzz target of the
// clear-to-TLS boundary runs it alone.
#ifndef CORVUS_TLS_PROBE_H
#define CORVUS_TLS_PROBE_H

#include "lib/clnt/clnt_tcp_io.h"

#include <corvus/corvus.h>

#include <cstdint>

namespace corvus::tls {

// The record of the probe: its fragment header and ten XDR units.
inline constexpr uint16_t kProbeRecordLength = 44;

// A reply record longer than this is no answer to a NULL call: the verifier body is at
// most AUTH_BODY_MAX bytes, the rest a few units.
inline constexpr uint16_t kLongestProbeReply = 512;
// A reply in more fragments than this is no answer either.
inline constexpr int kMostProbeReplyFragments = 16;

void encode_probe(uint32_t xid, uint32_t program, uint32_t version,
                  unsigned char record[kProbeRecordLength]);

enum class probe_answer {
    starttls, // accepted, with the AUTH_NONE verifier STARTTLS: the server offers TLS
    no_tls,   // any other reply: the server offers none; error is what the reply says
    failed,   // no reply could be read or decoded; error says why
};

struct probe_result {
    probe_answer answer;
    rpc_error error;
};

// The reply record (its fragments joined) to the probe with this xid.
probe_result parse_probe_reply(const unsigned char *reply, uint16_t length, uint32_t xid);

// Sends the probe and reads its reply through the I/O, every wait ending by the deadline
// (a time of day in microseconds on corvus_clock_us's clock). Nothing is read beyond the
// reply record, so the bytes that follow it are the server's TLS.
probe_result run_probe(const corvus_tcp_io *io, void *context, uint32_t xid, uint32_t program,
                       uint32_t version, int64_t deadline_us);

} // namespace corvus::tls

#endif
