/*
 * Asks a server over a clear-text connection whether it offers TLS, and sorts the outcome into an
 * offer, a reply without one, or a failure. run_probe encodes one call of fixed size, sends it
 * whole, joins the fragments of the reply in a local buffer and passes them to parse_probe_reply,
 * which can also be called alone on bytes already at hand. The sends, waits and receives go
 * through the caller's corvus_tcp_io under one absolute deadline, and no state is kept between
 * probes.
 */
#include "lib/tls/probe.h"

#include <corvus/tls.h>

#include <cerrno>
#include <cstring>

namespace corvus::tls {
namespace {

// Most significant byte first, as XDR wants, whatever the byte order of the host: the probe's
// record mark, the last-fragment bit with a length of 40, goes out as 80 00 00 28.
void put_unit(unsigned char *at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// The top bit of a record mark; the other 31 bits are the length of the fragment that follows.
constexpr uint32_t kLastFragment = 0x80000000u;

// Reads the units of a reply in order; once one is missing, every later read fails too.
struct unit_reader {
    const unsigned char *at;
    uint16_t left;
    bool ok = true;

    uint32_t next() {
        if (!ok || left < 4) {
            ok = false;
            // The 0 alone does not tell of a failure, since a real unit may be 0 too. Callers can
            // read several units in a row and then test ok once.
            return 0;
        }
        uint32_t value = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) |
                         (uint32_t{at[2]} << 8) | uint32_t{at[3]};
        at += 4;
        left = static_cast<uint16_t>(left - 4);
        return value;
    }
    // A status: a small enumeration value. Anything beyond 16 bits is not one.
    int16_t status() {
        uint32_t value = next();
        // Tested on the full 32 bits, because the narrowing below would turn 0x10001 into a
        // valid-looking 1.
        if (value > 0x7fff)
            ok = false;
        return static_cast<int16_t>(value);
    }
    const unsigned char *skip(uint32_t count) {
        // XDR pads opaque bytes to whole units, so a count of 5 takes up 8 bytes of the reply.
        uint32_t padded = (count + 3) & ~3u;
        if (!ok || padded > left) {
            ok = false;
            return nullptr;
        }
        const unsigned char *start = at;
        at += padded;
        left = static_cast<uint16_t>(left - padded);
        return start;
    }
};

probe_result failure(rpc_status status, int16_t error_number = 0) {
    probe_result result{probe_answer::failed, {}};
    result.error.status = status;
    result.error.errno_value = error_number;
    return result;
}

bool is_starttls(auth_flavor flavor, const unsigned char *body, uint32_t length) {
    // The length is compared first, so memcmp does not read past the end of a shorter body.
    return flavor == AUTH_NULL && length == CORVUS_TLS_STARTTLS_LENGTH &&
           std::memcmp(body, CORVUS_TLS_STARTTLS, CORVUS_TLS_STARTTLS_LENGTH) == 0;
}

// The reply, decoded as far as the status says it goes, as the client's own error.
probe_result answer_without_tls(const rpc_msg &reply) {
    probe_result result{probe_answer::no_tls, {}};
    _seterr_reply(&reply, &result.error);
    return result;
}

// ---- Moving bytes through the I/O -----------------------------------------------------

bool send_all(const corvus_tcp_io *io, void *context, const unsigned char *bytes, uint16_t length,
              int64_t deadline_us, probe_result *failed) {
    uint16_t sent = 0;
    while (sent < length) {
        int16_t n = io->send(context, reinterpret_cast<const char *>(bytes) + sent,
                             static_cast<uint16_t>(length - sent));
        if (n > 0) {
            sent = static_cast<uint16_t>(sent + n);
            continue;
        }
        // A full send buffer or an interrupted call is no failure: the loop waits until the
        // connection can be written and then offers the rest again. A send that took 0 bytes goes
        // the same way.
        if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) {
            *failed = failure(RPC_CANT_SEND, static_cast<int16_t>(errno));
            return false;
        }
        int16_t ready = io->wait(context, 1, deadline_us);
        if (ready == 0) {
            *failed = failure(RPC_TIMED_OUT);
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            *failed = failure(RPC_CANT_SEND, static_cast<int16_t>(errno));
            return false;
        }
    }
    return true;
}

bool receive_exactly(const corvus_tcp_io *io, void *context, unsigned char *into, uint16_t length,
                     int64_t deadline_us, probe_result *failed) {
    uint16_t got = 0;
    // A length of 0 succeeds at once without waiting, which is what an empty fragment needs.
    while (got < length) {
        int16_t ready = io->wait(context, 0, deadline_us);
        if (ready == 0) {
            *failed = failure(RPC_TIMED_OUT);
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            *failed = failure(RPC_CANT_RECV, static_cast<int16_t>(errno));
            return false;
        }
        // Asks for no more than is still missing, so the bytes behind the wanted ones stay in the
        // connection.
        int16_t n = io->receive(context, reinterpret_cast<char *>(into) + got,
                                static_cast<uint16_t>(length - got));
        if (n > 0) {
            got = static_cast<uint16_t>(got + n);
        } else if (n == 0) {
            *failed = failure(RPC_CANT_RECV, ECONNRESET); // the server closed the connection
            return false;
        } else if (errno != EINTR && errno != EWOULDBLOCK && errno != EAGAIN) {
            *failed = failure(RPC_CANT_RECV, static_cast<int16_t>(errno));
            return false;
        }
        // A server that sends a few bytes at a time can keep every wait successful, so the clock
        // is also read after a partial receive. Once the full length is there, a passed deadline
        // no longer matters.
        if (got < length && corvus_clock_us() >= deadline_us) {
            *failed = failure(RPC_TIMED_OUT);
            return false;
        }
    }
    return true;
}

} // namespace

void encode_probe(uint32_t xid, uint32_t program, uint32_t version,
                  unsigned char record[kProbeRecordLength]) {
    // The record mark does not count its own four bytes: 44 - 4 = 40, the ten units after it.
    const uint32_t units[] = {
        kLastFragment | (kProbeRecordLength - 4),
        xid,
        0, // CALL
        RPC_MSG_VERSION,
        program,
        version,
        0,        // the NULL procedure
        AUTH_TLS, // the credential: AUTH_TLS with an empty body
        0,
        AUTH_NULL, // the verifier: AUTH_NONE with an empty body
        0,
    };
    // Eleven units of four bytes make 44. A unit added here without changing the constant in the
    // header stops the build.
    static_assert(sizeof units == kProbeRecordLength);
    for (size_t i = 0; i < sizeof units / sizeof units[0]; ++i)
        put_unit(record + 4 * i, units[i]);
}

probe_result parse_probe_reply(const unsigned char *reply, uint16_t length, uint32_t xid) {
    unit_reader in{reply, length};
    uint32_t reply_xid = in.next();
    uint32_t type = in.next();
    rpc_msg message{};
    message.rbody.stat = in.status();
    // One test of ok covers all three reads above, since a failed read makes the later ones fail
    // too.
    if (!in.ok || reply_xid != xid || type != 1 /* REPLY */)
        return failure(RPC_CANT_DECODE_RESULTS);
    if (message.rbody.stat == MSG_ACCEPTED) {
        accepted_reply &accepted = message.rbody.areply;
        accepted.verf.flavor = in.status();
        uint32_t verifier_length = in.next();
        // Has to come before skip, whose rounding would wrap for a huge length: 0xffffffff would
        // become 0 and pass as fitting.
        if (verifier_length > AUTH_BODY_MAX)
            return failure(RPC_CANT_DECODE_RESULTS);
        const unsigned char *verifier = in.skip(verifier_length);
        accepted.stat = in.status();
        // Of the accept statuses, only this one has units that are read here; whatever follows the
        // others is ignored.
        if (accepted.stat == PROG_MISMATCH) {
            accepted.mismatch_info.low = in.next();
            accepted.mismatch_info.high = in.next();
        }
        // Has to precede the look at the verifier, which is null when the reply ended too early.
        if (!in.ok)
            return failure(RPC_CANT_DECODE_RESULTS);
        // Whatever the accept status, this verifier is the server's offer of TLS.
        if (is_starttls(accepted.verf.flavor, verifier, verifier_length))
            return {probe_answer::starttls, {}};
        return answer_without_tls(message);
    }
    if (message.rbody.stat == MSG_DENIED) {
        rejected_reply &rejected = message.rbody.rreply;
        rejected.stat = in.status();
        if (rejected.stat == RPC_MISMATCH) {
            rejected.mismatch_info.low = in.next();
            rejected.mismatch_info.high = in.next();
        } else if (rejected.stat == AUTH_ERROR) {
            rejected.why = in.status();
        } else {
            // Without a known reject status there is no telling what the next units mean.
            return failure(RPC_CANT_DECODE_RESULTS);
        }
        if (!in.ok)
            return failure(RPC_CANT_DECODE_RESULTS);
        return answer_without_tls(message);
    }
    return failure(RPC_CANT_DECODE_RESULTS);
}

probe_result run_probe(const corvus_tcp_io *io, void *context, uint32_t xid, uint32_t program,
                       uint32_t version, int64_t deadline_us) {
    probe_result result{};
    unsigned char probe[kProbeRecordLength];
    encode_probe(xid, program, version, probe);
    if (!send_all(io, context, probe, kProbeRecordLength, deadline_us, &result))
        return result;
    unsigned char reply[kLongestProbeReply];
    uint16_t length = 0;
    for (int fragments = 0;; ++fragments) {
        unsigned char header[4];
        // Empty fragments add nothing to length, so the size limit alone would not end a run of
        // them.
        if (fragments == kMostProbeReplyFragments)
            return failure(RPC_CANT_DECODE_RESULTS);
        if (!receive_exactly(io, context, header, 4, deadline_us, &result))
            return result;
        uint32_t mark = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | uint32_t{header[3]};
        uint32_t fragment = mark & ~kLastFragment;
        // Compared with the room left, before the length is narrowed to 16 bits. With 500 bytes
        // held, 512 - 500 = 12, so a fragment of 13 is refused. The subtraction cannot wrap,
        // because this same test keeps length at 512 or below.
        if (fragment > uint32_t{kLongestProbeReply} - length)
            return failure(RPC_CANT_DECODE_RESULTS);
        if (!receive_exactly(io, context, reply + length, static_cast<uint16_t>(fragment),
                             deadline_us, &result))
            return result;
        length = static_cast<uint16_t>(length + fragment);
        if (mark & kLastFragment)
            return parse_probe_reply(reply, length, xid);
    }
}

} // namespace corvus::tls
