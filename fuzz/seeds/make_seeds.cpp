// Writes the seed corpus of the fuzz targets, every seed made by the library's own
// encoders: corvus_fuzz_seeds <directory> writes <directory>/<target>/<seed>.
// The committed corpus (fuzz/corpus) is its output; run it again after a change to a
// wire format and commit what changed.
#include <corvus/corvus.h>

#include <corvus/rpcb.h>

#include "lib/pmap/pmap_internal.h"
#include "tests/support/fake_platform.h"
#include "lib/xdr/xdr_rec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Runs encode over a fresh memory stream and returns the bytes it wrote. A failing encoder ends
// the whole program with status 1, so callers never have to check for a partial seed. Seeds
// already written by then stay on disk, because they go out one at a time.
Bytes encoded(const std::function<rpc_bool(xdr_stream *)> &encode) {
    std::vector<char> buffer(XDRMEM_MAX_SIZE);
    xdr_stream s;
    xdrmem_create(&s, buffer.data(), static_cast<uint16_t>(buffer.size()), XDR_DIR_ENCODE);
    if (!encode(&s)) {
        std::fprintf(stderr, "corvus_fuzz_seeds: an encoder failed\n");
        std::exit(1);
    }
    // The buffer is larger than the record, so only the part up to the stream's position is
    // copied. Returning the whole buffer would append zero bytes that no encoder wrote.
    return Bytes(buffer.begin(), buffer.begin() + s.ops->get_position(&s));
}

// The letters cycle through the alphabet: index 25 gives 'z' and index 26 starts again at 'a'. A
// character lost or moved in a long name therefore shows, which a run of one letter would hide.
std::string repeated_text(size_t n) {
    std::string text(n, 'a');
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// ---- Records the seeds are made of ----

Bytes unix_credential(const char *name, int16_t uid, int16_t gid, std::vector<int16_t> groups) {
    // parms only borrows the name and the group vector. That is enough because encoded() runs the
    // lambda before this function returns. groups is taken by value, so data() yields the
    // non-const pointer the record wants.
    authunix_parms parms{};
    parms.stamp = 0x5eed;
    parms.machinename = const_cast<char *>(name);
    parms.uid = uid;
    parms.gid = gid;
    parms.gid_count = static_cast<uint16_t>(groups.size());
    parms.gids = groups.data();
    return encoded([&](xdr_stream *s) { return xdr_authunix_parms(s, &parms); });
}

// The result points into body and copies nothing, so body must outlive the encoding that uses it.
// Taking a non-const reference keeps a temporary from being passed by mistake. An empty body
// becomes a null pointer with length 0.
opaque_auth auth_of(auth_flavor flavor, Bytes &body) {
    return {flavor, body.empty() ? nullptr : reinterpret_cast<char *>(body.data()),
            static_cast<uint16_t>(body.size())};
}

// Builds the header of a call and nothing after it. Service calls that need arguments go through
// service_call(), which puts them in the same stream.
Bytes call(uint32_t xid, opaque_auth cred, opaque_auth verf) {
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = CALL;
    msg.cbody = {RPC_MSG_VERSION, 100003, 2, 7, cred, verf};
    return encoded([&](xdr_stream *s) { return xdr_callmsg(s, &msg); });
}

// Borrows its bytes. The strings these point at in main and write_rpcb_seeds must stay alive and
// unresized until the last seed that uses them is encoded.
struct CountedBytes {
    char *bytes;
    uint16_t length;
};

// Writes a four-byte length, the bytes, and zeros up to a multiple of four. "results" has 7 bytes
// and so takes 4 + 7 + 1 = 12. More than 1024 bytes makes the filter fail, and encoded() then
// stops the program.
rpc_bool xdr_counted(xdr_stream *s, CountedBytes *results) {
    return xdr_bytes(s, &results->bytes, &results->length, 1024);
}

// results is used only when stat is SUCCESS, where it must not be null because xdr_counted reads
// through it; the other callers pass nullptr. The default xid is a fixed number for seeds that
// need no match with a call, and the client seeds pass the xid they expect.
Bytes accepted_reply_of(accept_stat stat, opaque_auth verf, CountedBytes *results,
                        uint32_t xid = 0x1234) {
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = REPLY;
    msg.rbody.stat = MSG_ACCEPTED;
    msg.rbody.areply.verf = verf;
    msg.rbody.areply.stat = stat;
    if (stat == SUCCESS) {
        msg.rbody.areply.result_object = results;
        msg.rbody.areply.result_filter = XDR_FILTER(xdr_counted);
    } else if (stat == PROG_MISMATCH) {
        msg.rbody.areply.mismatch_info.low = 2;
        msg.rbody.areply.mismatch_info.high = 3;
    }
    return encoded([&](xdr_stream *s) { return xdr_replymsg(s, &msg); });
}

// Each reject_stat has its own tail: RPC_MISMATCH carries a version range, here 2 to 2, and the
// other branch carries the reason for an authentication error.
Bytes denied_reply_of(reject_stat stat, uint32_t xid = 0x4321) {
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = REPLY;
    msg.rbody.stat = MSG_DENIED;
    msg.rbody.rreply.stat = stat;
    if (stat == RPC_MISMATCH) {
        msg.rbody.rreply.mismatch_info.low = 2;
        msg.rbody.rreply.mismatch_info.high = 2;
    } else {
        msg.rbody.rreply.why = AUTH_TOO_WEAK;
    }
    return encoded([&](xdr_stream *s) { return xdr_replymsg(s, &msg); });
}

// Builds the chain inside one vector. The vector gets its full size first, because growing it
// later would move the elements and leave the next pointers dangling. Element 0 is program 100000
// over protocol 17 at port 111, element 1 is program 100001 over protocol 6 at port 112. A count
// of 0 gives a null list.
Bytes mappings(uint32_t count) {
    std::vector<pmaplist> elements(count);
    for (uint32_t i = 0; i < count; ++i) {
        elements[i].map = {100000 + i, 2, i % 2 ? 6u : 17u, 111 + i};
        elements[i].next = i + 1 < count ? &elements[i + 1] : nullptr;
    }
    pmaplist *list = count ? elements.data() : nullptr;
    return encoded([&](xdr_stream *s) { return xdr_pmaplist(s, &list); });
}

// The record states how long its results are before the results themselves, so they are encoded
// once only to be measured. "results" measures 12 bytes, its length unit and padding included, and
// an empty result still measures 4.
Bytes indirect_result(uint32_t port, CountedBytes results) {
    Bytes body = encoded([&](xdr_stream *s) { return xdr_counted(s, &results); });
    call_result result{&port, static_cast<uint32_t>(body.size()), &results,
                       XDR_FILTER(xdr_counted)};
    return encoded([&](xdr_stream *s) { return corvus::xdr_call_result(s, &result); });
}

// ---- Calls to the server targets' service, with their arguments ----

constexpr uint32_t kServiceProgram = 0x20000F00u;

// Header and arguments go through one stream, so the arguments start right where the header ends.
// If the header fails, the arguments are not tried and encoded() ends the program. The verifier is
// null in these calls; only the credential varies.
Bytes service_call(uint32_t xid, uint32_t version, uint32_t procedure, opaque_auth cred,
                   const std::function<rpc_bool(xdr_stream *)> &arguments) {
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = CALL;
    Bytes none;
    msg.cbody = {RPC_MSG_VERSION,         kServiceProgram, version, procedure, cred,
                 auth_of(AUTH_NULL, none)};
    return encoded([&](xdr_stream *s) { return xdr_callmsg(s, &msg) && arguments(s); });
}

// Reports success without touching the stream, for procedures whose call ends with its header.
// Returning 0 would count as a failed encoder.
rpc_bool no_arguments(xdr_stream *) {
    return 1;
}

// A two-byte length and the bytes, as the datagram targets take them.
Bytes length_prefixed(const Bytes &bytes) {
    // High byte first: 300 bytes give 0x01 0x2C. The length has only 16 bits, so a part must stay
    // below 65536 bytes.
    Bytes out = {static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Starts with the number of datagrams less one, so the list must not be empty and may hold up to
// 256. The last datagram carries no length because it runs to the end of the input. With a delay,
// that byte comes before every datagram; with 0 the byte is left out altogether, which is a
// different layout and not a delay of zero.
Bytes datagram_input(const std::vector<Bytes> &datagrams, uint8_t delay = 0) {
    Bytes input = {static_cast<uint8_t>(datagrams.size() - 1)};
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (delay)
            input.push_back(delay);
        Bytes part = i + 1 < datagrams.size() ? length_prefixed(datagrams[i]) : datagrams[i];
        input.insert(input.end(), part.begin(), part.end());
    }
    return input;
}

// The xid of the first call a client of each kind makes on the platform test double, as
// the client targets make it: the replies in their seeds carry it.
uint32_t first_xid_of(bool tcp) {
    // Declared before the client so that it outlives it: the client is created, used and destroyed
    // while the fake platform is in place. Each run of this function starts with a fresh one.
    corvus::test::FakePlatform fake;
    sockaddr_in server = corvus::test::ipv4("10.9.8.7", 2049);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = tcp ? clnttcp_create(&server, kServiceProgram, 3, &socket, 0, 0)
                             : clntudp_create(&server, kServiceProgram, 3, {1, 0}, &socket);
    CountedBytes results{nullptr, 0};
    // The outcome is ignored on purpose, since no reply has been prepared. Only the request that
    // the call sends is of interest.
    client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_counted), &results,
                      {1, 0});
    // Read while the client still exists, before destroy gets the chance to close the socket whose
    // sent bytes are wanted.
    Bytes sent = fake.stream_sent(socket);
    client->ops->destroy(client);
    size_t at = tcp ? 4 : 0; // after the record header
    // The xid is the first unit of a call, high byte first, so the bytes 00 00 12 34 give 0x1234.
    // Widening to uint32_t before the shift keeps a high first byte from being shifted into the
    // sign bit of an int.
    return uint32_t{sent[at]} << 24 | uint32_t{sent[at + 1]} << 16 | uint32_t{sent[at + 2]} << 8 |
           sent[at + 3];
}

// ---- Record-marking input: the control bytes, then records the stream itself wrote ----

struct Captured {
    Bytes bytes;
};

// The write callback of the record stream. It takes every byte and reports the full count, so the
// stream never sees a short or failed write. The result is signed, which limits one write to 32767
// bytes.
int16_t capture(void *handle, char *buffer, uint16_t count) {
    auto *out = static_cast<Captured *>(handle);
    out->bytes.insert(out->bytes.end(), buffer, buffer + count);
    return static_cast<int16_t>(count);
}

// Each record is written with a send area of send_size, so that long ones go out in
// several fragments.
Bytes records(uint16_t send_size, const std::vector<Bytes> &contents) {
    Captured out;
    xdr_stream s;
    // The stream is only written, so it gets no read callback, and the receive size is 0. The
    // address of out comes back to capture() as its handle, so out has to stay in place until the
    // stream is destroyed.
    xdrrec_create(&s, send_size, 0, &out, nullptr, capture);
    s.direction = XDR_DIR_ENCODE;
    for (const Bytes &record : contents) {
        s.ops->put_bytes(&s, record.data(), static_cast<uint16_t>(record.size()));
        // The second argument asks for the record to be sent at once. Every record is therefore
        // complete in out before the next one starts, and nothing is left waiting in the send area
        // when the stream is destroyed.
        xdrrec_endofrecord(&s, 1);
    }
    s.ops->destroy(&s);
    return out.bytes;
}

// The values go into the seeds as bytes, 0 for get_long up to 4 for eof. Reordering the names
// would change what the committed seeds make the target do.
enum Step : uint8_t { get_long, get_bytes, window, skip_record, eof };

// Takes three bytes in the input: the step, then the argument high byte first. {get_bytes, 200}
// becomes 01 00 C8.
struct Operation {
    uint8_t step; // a Step of the reading target, a WriteStep of the writing one
    uint16_t argument;
};

// Both lists are written as their size less one followed by their items, so neither may be empty
// or longer than 256. The size in front takes two bytes, 4000 being 0F A0. The stream comes last
// and needs no length. The writing target's seeds use the same layout, with write outcomes in
// place of read sizes and the bytes to put in place of the stream.
Bytes record_input(uint16_t receive_size, const Bytes &read_sizes,
                   const std::vector<Operation> &operations, const Bytes &stream) {
    Bytes input = {static_cast<uint8_t>(receive_size >> 8), static_cast<uint8_t>(receive_size),
                   static_cast<uint8_t>(read_sizes.size() - 1)};
    input.insert(input.end(), read_sizes.begin(), read_sizes.end());
    input.push_back(static_cast<uint8_t>(operations.size() - 1));
    for (const Operation &op : operations) {
        input.push_back(op.step);
        input.push_back(static_cast<uint8_t>(op.argument >> 8));
        input.push_back(static_cast<uint8_t>(op.argument));
    }
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

// ---- Arrays of scalars (unit_arrays) ----

struct UnitArrayRun {
    uint8_t level;  // counted among the levels the processor runs
    uint8_t filter; // tests/support/unit_arrays.h: xdr_long 0 ... xdr_bool 8
    uint8_t flags;  // direction, call << 2, 0x10 for a record stream, misalignments
    uint16_t count, maximum, capacity;
    // This line and the two fields below go into the input only when flags has 0x10. Their
    // defaults let the memory runs stop after capacity in their initializers.
    uint16_t area = 0, fragment = 0;
    std::vector<uint8_t> reads = {};
    uint8_t failing_write = 0;
};

void put_word(Bytes &out, uint16_t word) {
    out.push_back(static_cast<uint8_t>(word >> 8));
    out.push_back(static_cast<uint8_t>(word));
}

// The fixed head is 9 bytes: three single bytes and three words. A record stream adds two words,
// the number of reads less one, the reads, and the failing write. With two reads that is 8 bytes
// more, so the data starts at offset 17. reads must hold at least one item when 0x10 is set, or
// the count less one would wrap to 255.
Bytes unit_array_input(const UnitArrayRun &run, const Bytes &data) {
    Bytes input = {run.level, run.filter, run.flags};
    put_word(input, run.count);
    put_word(input, run.maximum);
    put_word(input, run.capacity);
    if (run.flags & 0x10) {
        put_word(input, run.area);
        put_word(input, run.fragment);
        input.push_back(static_cast<uint8_t>(run.reads.size() - 1));
        input.insert(input.end(), run.reads.begin(), run.reads.end());
        input.push_back(run.failing_write);
    }
    input.insert(input.end(), data.begin(), data.end());
    return input;
}

// count units from value on, each the next one's predecessor times a prime, with the
// array's count in front when counted.
Bytes units(uint16_t count, bool counted) {
    Bytes out;
    auto put = [&](uint32_t unit) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(unit >> shift));
    };
    // The count is itself one unit in front of the others: 25 counted units take 4 + 100 = 104
    // bytes. A vector has no count on the wire, so its seeds leave it out.
    if (counted)
        put(count);
    // The first unit is -32768 when read as a signed number. Unsigned arithmetic wraps at 32 bits,
    // so the sequence is the same on every platform; the second unit is 0x43278001.
    uint32_t unit = 0xFFFF8000u;
    for (uint16_t i = 0; i < count; ++i, unit = unit * 2654435761u + 1)
        put(unit);
    return out;
}

// Each byte is 37 times its index, with 0x80 added at every seventh, cut to eight bits. Index 0
// gives 0x80, index 1 gives 0x25, and index 7 gives 259 + 128 = 387, cut to 0x83. The pattern
// depends on the index alone, so seeds come out the same on each run.
Bytes element_pattern(size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 37 + (i % 7 == 0 ? 0x80 : 0));
    return out;
}

// Declared here because main calls it and its body stands after main. Both unnamed namespaces in a
// source file are the same one, so the declaration and the definition match.
void unit_array_seeds(const fs::path &out);

// ---- Writing ----

void write_seed(const fs::path &directory, const std::string &target, const std::string &name,
                const Bytes &bytes) {
    // Directories that already exist are no error, so the program can run over an existing corpus.
    // A seed of the same name is replaced. Binary mode matters, since text mode may alter bytes
    // that look like line ends on some platforms.
    fs::create_directories(directory / target);
    std::ofstream out(directory / target / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// ---- Port mapper versions 3 and 4: the first byte picks the record ----

Bytes picked(uint8_t kind, const Bytes &record) {
    // The kind must agree with the switch in fuzz_rpcb, which takes the byte modulo 7: 0 bindings,
    // 1 transport address, 2 entries, 3 statistics, 4 an indirect call's answer, and the remaining
    // values a universal address. A new case there needs its number here.
    Bytes seed = {kind};
    seed.insert(seed.end(), record.begin(), record.end());
    return seed;
}

// The records hold char * because a decoder fills them in. Here they are only encoded, which reads
// the strings, so pointing at literals is fine as long as nothing decodes into these records or
// frees them.
char *text(const char *s) {
    return const_cast<char *>(s);
}

void write_rpcb_seeds(const fs::path &out) {
    // Lists in this function are built back to front, because each element needs the address of
    // the one after it.
    rpcblist second = {{100000, 4, text("udp"), text("0.0.0.0.0.111"), text("superuser")}, nullptr};
    rpcblist first = {{100003, 3, text("tcp6"), text("::1.8.1"), text("1000")}, &second};
    rpcblist *list = &first;
    // Kind 0 feeds the same bytes to the single binding, the list, and the bounded list. A seed
    // that is valid for one of them also exercises how the others refuse or read it.
    write_seed(out, "rpcb", "binding",
               picked(0, encoded([&](xdr_stream *s) { return xdr_rpcb(s, &first.rpcb_map); })));
    write_seed(out, "rpcb", "binding_list",
               picked(0, encoded([&](xdr_stream *s) { return xdr_rpcblist(s, &list); })));
    // The initializer sets four bytes and the remaining 24 are zero. The two numbers in netbuf are
    // the room and the length in use, both 28, so the whole array goes out.
    char address[28] = {10, 0, 8, 1};
    rpcb_netbuf netbuf = {28, 28, address};
    write_seed(out, "rpcb", "netbuf",
               picked(1, encoded([&](xdr_stream *s) { return xdr_rpcb_netbuf(s, &netbuf); })));
    rpcb_entry_list tcp = {
        {text("10.0.0.1.8.1"), text("tcp"), RPCB_NC_TPI_COTS_ORD, text("inet"), text("tcp")},
        nullptr};
    rpcb_entry_list udp6 = {
        {text("fd00::1.8.1"), text("udp6"), RPCB_NC_TPI_CLTS, text("inet6"), text("udp")}, &tcp};
    rpcb_entry_list *entries = &udp6;
    write_seed(out, "rpcb", "entry_list",
               picked(2, encoded([&](xdr_stream *s) { return xdr_rpcb_entry_list(s, &entries); })));
    rpcbs_addrlist lookup = {100003, 3, 5, 1, text("udp6"), nullptr};
    rpcbs_rmtcalllist call = {100005, 1, 2, 4, 0, 1, text("tcp"), nullptr};
    rpcb_stat_byvers stats{};
    // Gives the counters in info distinct values, 0, 1, 2 and so on, so that two swapped counters
    // would change the bytes. The entries of the other versions stay zero with empty lists, so one
    // seed covers both empty and filled chains.
    for (int i = 0; i < RPCBSTAT_HIGHPROC; ++i)
        stats[RPCBVERS_4_STAT].info[i] = i;
    stats[RPCBVERS_4_STAT].addrinfo = &lookup;
    stats[RPCBVERS_4_STAT].rmtinfo = &call;
    write_seed(out, "rpcb", "statistics",
               picked(3, encoded([&](xdr_stream *s) { return xdr_rpcb_stat_byvers(s, stats); })));
    std::string body = "results";
    CountedBytes results{body.data(), static_cast<uint16_t>(body.size())};
    // The 0 stands where the length of the results goes. The fuzz target's walk expects that unit
    // to be written anew from what the filter produced, here 12 for "results".
    rpcb_rmtcallres answer = {text("::1.8.1"), 0, &results, XDR_FILTER(xdr_counted)};
    write_seed(out, "rpcb", "call_result",
               picked(4, encoded([&](xdr_stream *s) { return xdr_rpcb_rmtcallres(s, &answer); })));
    // The file name comes from the first two characters: a leading '1' means ipv4, a ':' in second
    // place means mapped, and the rest are ipv6. Another address that falls in the same class
    // would overwrite the seed. The text goes in without its final NUL, which the target adds
    // itself through std::string.
    for (const char *uaddr : {"127.0.0.1.8.1", "::ffff:192.0.2.1.0.80", "2001:db8::1:0:0:1.0.1"})
        write_seed(out, "rpcb",
                   std::string("uaddr_") + (uaddr[0] == '1'   ? "ipv4"
                                            : uaddr[1] == ':' ? "mapped"
                                                              : "ipv6"),
                   picked(5, Bytes(uaddr, uaddr + std::strlen(uaddr))));
}

} // namespace

// Returns 2 for a wrong command line, while a failed encoder exits with 1. The records below are
// locals shared by many seeds, so they must keep their contents until the end.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvus_fuzz_seeds <directory>\n");
        return 2;
    }
    const fs::path out = argv[1];

    // One empty body shared by the null credentials and verifiers. It has to be a named object
    // because auth_of() takes a reference.
    Bytes none;
    Bytes host = unix_credential("host", 100, 10, {20, 30});
    // The temporary string lives until the end of this statement, and the credential is fully
    // encoded by then. The ids are negative, so they also cover sign extension from 16 bits to a
    // wire unit.
    Bytes longest_name = unix_credential(repeated_text(MACHINE_NAME_MAX).c_str(), -2, -2, {});
    Bytes most_groups = unix_credential("", 0, 0, std::vector<int16_t>(UNIX_GROUPS_MAX, 7));
    // Five bytes are not a multiple of four, so as an opaque body they need three bytes of
    // padding.
    Bytes odd = {1, 2, 3, 4, 5};
    Bytes largest(AUTH_BODY_MAX, 0x21);

    Bytes call_null = call(1, auth_of(AUTH_NULL, none), auth_of(AUTH_NULL, none));
    Bytes call_unix = call(0x1234, auth_of(AUTH_UNIX, host), auth_of(AUTH_NULL, none));
    write_seed(out, "callmsg", "null_credential", call_null);
    write_seed(out, "callmsg", "unix_credential", call_unix);
    write_seed(out, "callmsg", "short_credential_odd_verifier",
               call(0xfffffffe, auth_of(AUTH_SHORT, odd), auth_of(AUTH_UNIX, odd)));
    write_seed(out, "callmsg", "largest_bodies",
               call(7, auth_of(AUTH_UNIX, largest), auth_of(-1, largest)));

    // From here to the end of main this name hides the text() helper used for the port mapper
    // records.
    std::string text = "results";
    CountedBytes results{text.data(), static_cast<uint16_t>(text.size())};
    write_seed(out, "replymsg", "success",
               accepted_reply_of(SUCCESS, auth_of(AUTH_NULL, none), &results));
    write_seed(out, "replymsg", "success_with_verifier",
               accepted_reply_of(SUCCESS, auth_of(AUTH_SHORT, odd), &results));
    write_seed(out, "replymsg", "program_mismatch",
               accepted_reply_of(PROG_MISMATCH, auth_of(AUTH_NULL, none), nullptr));
    write_seed(out, "replymsg", "garbage_arguments",
               accepted_reply_of(GARBAGE_ARGS, auth_of(AUTH_NULL, none), nullptr));
    write_seed(out, "replymsg", "rpc_mismatch", denied_reply_of(RPC_MISMATCH));
    write_seed(out, "replymsg", "auth_error", denied_reply_of(AUTH_ERROR));

    // Both targets read the body of a Unix credential, so the same bytes serve them both.
    for (const char *target : {"svcauth_unix", "authunix_parms"}) {
        write_seed(out, target, "host", host);
        write_seed(out, target, "longest_name", longest_name);
        write_seed(out, target, "most_groups", most_groups);
    }

    write_seed(out, "pmaplist", "empty", mappings(0));
    write_seed(out, "pmaplist", "two", mappings(2));
    write_seed(out, "pmaplist", "twelve", mappings(12));

    write_seed(out, "call_result", "port_and_results", indirect_result(111, results));
    write_seed(out, "call_result", "no_results", indirect_result(2049, {nullptr, 0}));

    write_rpcb_seeds(out);

    const std::vector<Operation> read_a_call = {
        {skip_record, 0}, {get_long, 0},    {window, 8},      {get_bytes, 12}, {get_bytes, 200},
        {eof, 0},         {skip_record, 0}, {get_bytes, 100}, {window, 4},     {eof, 0}};
    write_seed(out, "xdrrec", "two_records_whole",
               record_input(4000, {200}, read_a_call, records(4000, {call_unix, call_null})));
    write_seed(out, "xdrrec", "fragments_small_reads",
               record_input(100, {3, 0, 17, 1}, read_a_call, records(100, {call_unix, call_null})));
    write_seed(out, "xdrrec", "failed_reads",
               record_input(0, {5, 255, 2, 255, 64}, read_a_call,
                            records(120, {largest, call_null, odd})));
    // Writing records: the send size, the write outcomes, the steps, the bytes they put.
    enum WriteStep : uint8_t { put_long_step, put_bytes_step, window_step, end_record_step };
    // The last step puts bytes with no end of record after it, so the run finishes inside an open
    // record.
    const std::vector<Operation> write_steps = {
        {put_long_step, 0x1234}, {put_bytes_step, 150}, {window_step, 20},
        {end_record_step, 0},    {put_bytes_step, 30},  {end_record_step, 0},
        {put_long_step, 7},      {end_record_step, 1},  {put_bytes_step, 400}};
    write_seed(out, "xdrrec_write", "records_kept_and_sent",
               record_input(100, {0}, write_steps, call_unix));
    write_seed(out, "xdrrec_write", "failed_and_short_writes",
               record_input(120, {0, 255, 0, 254}, write_steps, largest));

    // ---- Server targets ----
    std::string hello = "hello";
    // echo, parms and listing are captured by reference in the lambdas below, and the calls are
    // encoded a few lines further down. The objects they point at must not move or change in
    // between.
    CountedBytes echo{hello.data(), static_cast<uint16_t>(hello.size())};
    auto echo_arguments = [&](xdr_stream *s) { return xdr_counted(s, &echo); };
    authunix_parms parms{0x5eed, const_cast<char *>("host"), 100, 10, 0, nullptr};
    auto parms_arguments = [&](xdr_stream *s) { return xdr_authunix_parms(s, &parms); };
    std::vector<pmaplist> two(2);
    two[0] = {{100000, 2, 17, 111}, &two[1]};
    two[1] = {{100000, 2, 6, 111}, nullptr};
    pmaplist *listing = two.data();
    auto listing_arguments = [&](xdr_stream *s) { return xdr_pmaplist(s, &listing); };
    const Bytes null_call = service_call(1, 3, 0, auth_of(AUTH_NULL, none), no_arguments);
    const Bytes echo_call = service_call(2, 5, 1, auth_of(AUTH_UNIX, host), echo_arguments);
    const Bytes parms_call = service_call(3, 3, 2, auth_of(AUTH_NULL, none), parms_arguments);
    const Bytes listing_call = service_call(4, 3, 3, auth_of(AUTH_NULL, none), listing_arguments);
    // Differs from null_call only in its xid and its version, 4 where the other has 3.
    const Bytes mismatch_call = service_call(5, 4, 0, auth_of(AUTH_NULL, none), no_arguments);
    const Bytes error_call = service_call(6, 3, 4, auth_of(AUTH_SHORT, odd), no_arguments);
    const Bytes weak_call = service_call(7, 5, 5, auth_of(AUTH_NULL, none), no_arguments);

    write_seed(out, "svc_udp", "null_call", datagram_input({null_call}));
    write_seed(out, "svc_udp", "echo_unix_credential", datagram_input({echo_call}));
    write_seed(out, "svc_udp", "arguments_allocated", datagram_input({parms_call, listing_call}));
    write_seed(out, "svc_udp", "errors",
               datagram_input({mismatch_call, error_call, weak_call, call_null}));

    auto tcp_server_input = [](uint8_t send_tenths, const Bytes &stream) {
        Bytes input = {1, 200, 13, 1, send_tenths, 0};
        input.insert(input.end(), stream.begin(), stream.end());
        return input;
    };
    write_seed(out, "svc_tcp", "calls_in_records",
               tcp_server_input(0, records(4000, {null_call, echo_call, parms_call})));
    write_seed(out, "svc_tcp", "calls_in_fragments",
               tcp_server_input(3, records(100, {listing_call, mismatch_call, error_call, weak_call,
                                                 call_null})));

    // The TLS server's boundary: chunk sizes, a byte of flags (1: the peer closes, 2: TLS
    // required), then the stream. The probe is a NULL call with credential AUTH_TLS.
    auto boundary_input = [](std::vector<uint8_t> chunks, uint8_t flags, const Bytes &stream) {
        Bytes input = {static_cast<uint8_t>(chunks.size() - 1)};
        input.insert(input.end(), chunks.begin(), chunks.end());
        input.push_back(flags);
        input.insert(input.end(), stream.begin(), stream.end());
        return input;
    };
    const Bytes probe = service_call(8, 3, 0, auth_of(7, none), no_arguments);
    // Has the probe's credential but procedure 1, so it is not a NULL call and must not be taken
    // for the probe that comes after it.
    const Bytes tls_elsewhere = service_call(9, 3, 1, auth_of(7, none), no_arguments);
    const Bytes client_hello_head = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3c, 0x03};
    Bytes probe_then_hello = records(4000, {null_call, tls_elsewhere, probe});
    // Measured before the raw bytes are appended, since they belong to no record. Each of these
    // calls has 40 bytes and a 4-byte record header, so the three end at 132.
    const size_t probe_ends = probe_then_hello.size();
    probe_then_hello.insert(probe_then_hello.end(), client_hello_head.begin(),
                            client_hello_head.end());
    // Chunks that end at the probe's record, so that the hello comes in a read of its own.
    const auto first_chunk = static_cast<uint8_t>(probe_ends - 4 - probe.size());
    // first_chunk is 132 - 4 - 40 = 88, the records ahead of the probe, and the second chunk is
    // the probe's 44. The 255 then covers the 10 bytes left. A longer call in front must still
    // keep first_chunk below 256, as it is cut to one byte.
    write_seed(out, "tls_server_boundary", "probe_then_client_hello",
               boundary_input({first_chunk, static_cast<uint8_t>(4 + probe.size()), 255}, 1,
                              probe_then_hello));
    // The same 142 bytes under one chunk size of 255, so the bytes after the probe can arrive
    // together with it.
    write_seed(out, "tls_server_boundary", "probe_and_bytes_in_one_read",
               boundary_input({255}, 1, probe_then_hello));
    Bytes probe_then_clear = records(4000, {probe, null_call});
    write_seed(out, "tls_server_boundary", "probe_then_a_clear_call",
               boundary_input({static_cast<uint8_t>(4 + probe.size()), 255}, 1, probe_then_clear));
    write_seed(out, "tls_server_boundary", "required_clear_calls_then_probe",
               boundary_input({1}, 3, records(100, {echo_call, call_null, probe})));

    // ---- Client targets ----
    const uint32_t udp_xid = first_xid_of(false);
    const uint32_t tcp_xid = first_xid_of(true);
    write_seed(out, "clnt_udp", "success",
               datagram_input(
                   {accepted_reply_of(SUCCESS, auth_of(AUTH_NULL, none), &results, udp_xid)}, 10));
    // The first reply keeps the default xid 0x1234 and only the second carries the client's, so
    // the client has to pass over one datagram before it finds its answer.
    write_seed(out, "clnt_udp", "other_xid_then_mismatch",
               datagram_input(
                   {accepted_reply_of(SUCCESS, auth_of(AUTH_NULL, none), &results),
                    accepted_reply_of(PROG_MISMATCH, auth_of(AUTH_NULL, none), nullptr, udp_xid)},
                   30));
    write_seed(out, "clnt_udp", "denied",
               datagram_input({denied_reply_of(AUTH_ERROR, udp_xid)}, 60));

    auto tcp_client_input = [](const Bytes &stream) {
        Bytes input = {2, 7, 64, 1, 1};
        input.insert(input.end(), stream.begin(), stream.end());
        return input;
    };
    write_seed(
        out, "clnt_tcp", "other_xid_then_success",
        tcp_client_input(records(
            100, {accepted_reply_of(SUCCESS, auth_of(AUTH_NULL, none), &results),
                  accepted_reply_of(SUCCESS, auth_of(AUTH_SHORT, odd), &results, tcp_xid)})));
    write_seed(out, "clnt_tcp", "rpc_mismatch",
               tcp_client_input(records(4000, {denied_reply_of(RPC_MISMATCH, tcp_xid)})));

    // ---- Port mapper daemon ----
    // Each request: how it comes, the procedure and version, the argument bytes (see
    // fuzz/pmap_daemon_fuzz.cpp).
    enum : uint8_t {
        // The low two bits say where a request comes from and the others are flags to combine with
        // them. from_loopback is 0, so naming it in a combination adds no bit.
        from_loopback = 0,
        from_machine = 1,
        from_elsewhere = 2,
        over_tcp = 4,
        whole_message = 8,
        forwarded_four_times = 0x10,
        forwarded_silent = 0x20
    };
    // how and procedures are paired by position, so they must have the same length. Each request
    // is its how byte, its procedure byte and its arguments, with a length in front except for the
    // last one, which runs to the end.
    auto daemon_input = [](uint8_t options, const std::vector<std::pair<uint8_t, Bytes>> &how,
                           const std::vector<uint8_t> &procedures) {
        Bytes input = {options, static_cast<uint8_t>(how.size() - 1)};
        for (size_t i = 0; i < how.size(); ++i) {
            input.push_back(how[i].first);
            input.push_back(procedures[i]);
            Bytes part = i + 1 < how.size() ? length_prefixed(how[i].second) : how[i].second;
            input.insert(input.end(), part.begin(), part.end());
        }
        return input;
    };
    auto mapping = [](pmap m) { return encoded([&](xdr_stream *s) { return xdr_pmap(s, &m); }); };
    const uint32_t program = 0x20000777u;
    const Bytes set_udp = mapping({program, 1, 17, 700});
    const Bytes set_tcp = mapping({program, 1, 6, 702});
    // Registers the next program at port 111, the port mapper's own. The indirect_calls seed uses
    // it to aim a call back at the port mapper.
    const Bytes onto_own_port = mapping({program + 1, 1, 17, 111});
    const Bytes own = mapping({100000, 2, 17, 111});
    // arguments is the lambda's own copy, and bytes points into it while encoded() runs. Wrapping
    // odd gives three units, a length, five bytes and three of padding: 12 + 4 + 8 = 24 bytes.
    auto indirect = [](uint32_t prog, uint32_t vers, uint32_t proc, Bytes arguments) {
        char *bytes = reinterpret_cast<char *>(arguments.data());
        uint16_t length = static_cast<uint16_t>(arguments.size());
        return encoded([&](xdr_stream *s) {
            return xdr_u_long(s, &prog) && xdr_u_long(s, &vers) && xdr_u_long(s, &proc) &&
                   xdr_bytes(s, &bytes, &length, 8192);
        });
    };
    enum : uint8_t {
        null_proc = 0,
        set_proc = 1,
        unset_proc = 2,
        getport_proc = 3,
        dump_proc = 4,
        callit_proc = 5,
        version_3 = 0x80 | 0x30
    };
    // The order counts: the two SETs come first so that the lookups and dumps have mappings to
    // find, and the UNSETs come last. The same request is repeated from different places, so the
    // sender is all that differs between them.
    write_seed(out, "pmap_daemon", "set_getport_dump_unset",
               daemon_input(0,
                            {{from_loopback, set_udp},
                             {from_machine, set_tcp},
                             {from_elsewhere, set_udp},
                             {from_loopback, set_udp},
                             {from_elsewhere, {}},
                             {from_loopback, {}},
                             {from_elsewhere, own},
                             {from_machine, set_udp}},
                            {set_proc, set_proc, getport_proc, getport_proc, dump_proc, dump_proc,
                             unset_proc, unset_proc}));
    // After the two SETs, the first three indirect calls name a registered program. The next one
    // names the program mapped to port 111, and the one after it the port mapper itself, so both
    // lead back to its own port.
    write_seed(out, "pmap_daemon", "indirect_calls",
               daemon_input(1,
                            {{from_loopback, set_udp},
                             {from_loopback, onto_own_port},
                             {from_elsewhere, indirect(program, 1, 3, odd)},
                             {from_loopback | forwarded_four_times, indirect(program, 1, 4, host)},
                             {from_elsewhere | forwarded_silent, indirect(program, 1, 0, none)},
                             {from_loopback, indirect(program + 1, 1, 0, none)},
                             {from_loopback, indirect(100000, 2, 3, own)},
                             {from_elsewhere | forwarded_four_times,
                              indirect(program, 1, 5, Bytes(64, 0x42))}},
                            {set_proc, set_proc, callit_proc, callit_proc, callit_proc, callit_proc,
                             callit_proc, callit_proc}));
    write_seed(out, "pmap_daemon", "over_tcp",
               daemon_input(0,
                            {{from_elsewhere | over_tcp, set_udp},
                             {from_machine | over_tcp, set_tcp},
                             {from_elsewhere | over_tcp, {}},
                             {from_loopback | over_tcp | whole_message,
                              records(20, {null_call, echo_call})}},
                            {set_proc, set_proc, dump_proc, 0}));
    // The third request passes five bytes where a mapping takes 16. The last two are whole
    // messages with their own headers, so their procedure byte is just 0.
    write_seed(out, "pmap_daemon", "errors",
               daemon_input(2,
                            {{from_loopback, {}},
                             {from_elsewhere, {}},
                             {from_loopback, odd},
                             {from_elsewhere | whole_message, call_unix},
                             {from_loopback | whole_message, weak_call}},
                            {version_3, 7, set_proc, 0, 0}));
    // Versions 3 and 4 (RFC 1833) over the same table: a SET with an owner string, a
    // GETADDR, a DUMP from elsewhere, a CALLIT, an UNSET of every netid over TCP, and a
    // version not served.
    auto binding = [](uint32_t prog, const char *netid, const char *address, const char *owner) {
        rpcb b{prog, 1, const_cast<char *>(netid), const_cast<char *>(address),
               const_cast<char *>(owner)};
        return encoded([&](xdr_stream *s) { return xdr_rpcb(s, &b); });
    };
    // Bit 7 marks that a version is given, the next three bits hold it, and the low four bits hold
    // the procedure. GETADDR in version 3 is 0xB3 and CALLIT in version 4 is 0xC5. The last
    // request below uses 0x50, version 5, and so becomes 0xD3.
    const uint8_t v3 = 0x80 | 0x30, v4 = 0x80 | 0x40;
    write_seed(out, "pmap_daemon", "versions_3_and_4",
               daemon_input(0,
                            {{from_loopback, binding(program, "udp", "127.0.0.1.8.1", "someone")},
                             {from_loopback, binding(program, "udp", "", "")},
                             {from_elsewhere, {}},
                             {from_loopback, indirect(program, 1, 0, none)},
                             {from_loopback | over_tcp, binding(program, "", "", "")},
                             {from_loopback, binding(program, "udp", "", "")}},
                            {v4 | set_proc, v3 | getport_proc, v3 | dump_proc, v4 | callit_proc,
                             v3 | unset_proc, 0x80 | 0x50 | getport_proc}));
    // Streams whose fragment headers carry lengths in bit 15 and above: a scan that kept
    // fewer bits would find a whole GETPORT call in each where the record is far too
    // large, or not yet whole. Beside them, the largest fragment that fits and one byte
    // more, and a record that is served.
    auto getport_call = [&](uint32_t xid) {
        rpc_msg msg{};
        msg.xid = xid;
        msg.mtype = CALL;
        msg.cbody = {RPC_MSG_VERSION,
                     PMAP_PROG,
                     PMAP_VERS,
                     PMAPPROC_GETPORT,
                     auth_of(AUTH_NULL, none),
                     auth_of(AUTH_NULL, none)};
        Bytes message = encoded([&](xdr_stream *s) { return xdr_callmsg(s, &msg); });
        // own is already encoded, so it can follow the 40 header bytes directly. The message is 40
        // + 16 = 56 bytes long.
        message.insert(message.end(), own.begin(), own.end());
        return message;
    };
    const Bytes getport = getport_call(0x7e57);
    const uint32_t last = 0x80000000u;
    // Writes the header just as given, without comparing it with the range copied. That lets a
    // seed announce more bytes than follow.
    auto fragment = [](uint32_t header, const Bytes &message, size_t from, size_t to) {
        Bytes out = {static_cast<uint8_t>(header >> 24), static_cast<uint8_t>(header >> 16),
                     static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
        out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(from),
                   message.begin() + static_cast<std::ptrdiff_t>(to));
        return out;
    };
    auto one_fragment = [&](uint32_t high_bits) {
        // The size 56 fits in the low bits, so OR works as addition. With 0x8000 the header is
        // 0x80008038 and announces 32824 bytes, while only 56 follow; its low 15 bits alone would
        // say 56, exactly the message present.
        return fragment(last | high_bits | static_cast<uint32_t>(getport.size()), getport, 0,
                        getport.size());
    };
    auto two_fragments = [&](uint32_t first_high_bits, uint32_t second_high_bits) {
        const size_t split = 12;
        // Without the last bit, so the record goes on: 12 bytes here and 44 in the second
        // fragment. With 0x8000 on the first, it announces 32780; with 0x8000 on the second, that
        // one announces 32812.
        Bytes stream = fragment(first_high_bits | split, getport, 0, split);
        Bytes second =
            fragment(last | second_high_bits | static_cast<uint32_t>(getport.size() - split),
                     getport, split, getport.size());
        stream.insert(stream.end(), second.begin(), second.end());
        return stream;
    };
    const uint8_t stream = from_loopback | over_tcp | whole_message;
    // The procedure bytes are 0 because each stream carries complete messages. With the 4-byte
    // header, 16380 comes to 16384 bytes in all and 16381 to one more; both supply only 56 bytes
    // of message. The last request has a true length and comes after all the odd ones.
    write_seed(out, "pmap_daemon", "long_fragments",
               daemon_input(0,
                            {{stream, one_fragment(0x8000)},
                             {stream, one_fragment(0x10000)},
                             {stream, one_fragment(0x7fff0000)},
                             {stream, two_fragments(0x8000, 0)},
                             {stream, two_fragments(0, 0x8000)},
                             {stream, fragment(last | 16380, getport, 0, getport.size())},
                             {stream, fragment(last | 16381, getport, 0, getport.size())},
                             {stream, one_fragment(0)}},
                            {0, 0, 0, 0, 0, 0, 0, 0}));
    unit_array_seeds(out);

    // The TLS client's probe answers (xid 01 02 03 04): a read size byte, a send size
    // byte, then the server's stream.
    Bytes starttls = {'S', 'T', 'A', 'R', 'T', 'T', 'L', 'S'};
    auto reply_to_probe = [](const Bytes &after_xid) {
        // The xid must be the one the probe was sent with, or the reply would not match. The unit
        // after it, 1, marks the message as a reply.
        Bytes body = {1, 2, 3, 4, 0, 0, 0, 1};
        body.insert(body.end(), after_xid.begin(), after_xid.end());
        return body;
    };
    auto as_record = [](const Bytes &body) {
        // Sets the last-fragment bit and writes only the low 16 bits of the length, which is
        // plenty for these short bodies: the 32-byte offer gets 80 00 00 20.
        Bytes framed = {0x80, 0, static_cast<uint8_t>(body.size() >> 8),
                        static_cast<uint8_t>(body.size())};
        framed.insert(framed.end(), body.begin(), body.end());
        return framed;
    };
    auto probe_input = [](uint8_t read_size, uint8_t send_size, const Bytes &stream) {
        Bytes input = {read_size, send_size};
        input.insert(input.end(), stream.begin(), stream.end());
        return input;
    };
    // The 8 at the end is the length of the verifier body, so exactly the eight letters must come
    // next. The four zero bytes added after them are the accept status. In all the offer is 8 + 12
    // + 8 + 4 = 32 bytes.
    Bytes offer = reply_to_probe({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8});
    offer.insert(offer.end(), starttls.begin(), starttls.end());
    offer.insert(offer.end(), {0, 0, 0, 0});
    Bytes client_hello_start = {0x16, 0x03, 0x03, 0x00, 0x02, 0x02, 0x00};
    // Only the reply is framed. The bytes appended to it stand for what follows once record
    // marking has ended, and a client must not read them as part of the reply.
    Bytes offer_then_tls = as_record(offer);
    offer_then_tls.insert(offer_then_tls.end(), client_hello_start.begin(),
                          client_hello_start.end());
    write_seed(out, "tls_probe", "starttls", probe_input(15, 63, offer_then_tls));
    write_seed(out, "tls_probe", "starttls_byte_by_byte", probe_input(0, 0, offer_then_tls));
    // The first header lacks the last bit and covers 12 bytes: xid, message type and reply status.
    // The second fragment then starts at the verifier and holds the other 32 - 12 = 20 bytes.
    Bytes split = {0, 0, 0, 12};
    split.insert(split.end(), offer.begin(), offer.begin() + 12);
    split.insert(split.end(), {0x80, 0, 0, static_cast<uint8_t>(offer.size() - 12)});
    split.insert(split.end(), offer.begin() + 12, offer.end());
    write_seed(out, "tls_probe", "starttls_in_two_fragments", probe_input(3, 7, split));
    write_seed(
        out, "tls_probe", "denied",
        probe_input(15, 63, as_record(reply_to_probe({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}))));
    // An accepted reply with an empty verifier: it answers the probe well enough but lacks the
    // STARTTLS text, so it offers nothing.
    write_seed(
        out, "tls_probe", "accepted_without_offer",
        probe_input(15, 63,
                    as_record(reply_to_probe({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))));
    return 0;
}

namespace {

void unit_array_seeds(const fs::path &out) {
    // These combine into the flags byte, with the call kind in bits 2 and 3. encode and array are
    // 0 and are written out only for the reader. decode | vector | 0x60 gives 0x69.
    enum : uint8_t { encode = 0, decode = 1, array = 0, null_array = 4, vector = 8, record = 0x10 };
    // The numbers must stay in step with the filter order in tests/support/unit_arrays.h. Inside
    // this function the names hide the library's filters, so none of those can be called here.
    enum : uint8_t { xdr_long = 0, xdr_int = 3, xdr_enum = 5, xdr_u_short = 7, xdr_bool = 8 };
    // 4004 bytes are just enough for the count unit and 1000 units of four bytes.
    write_seed(
        out, "unit_arrays", "long_array_encode",
        unit_array_input({3, xdr_long, encode | array, 1000, 1000, 4004}, element_pattern(64)));
    // The 17 units need 68 bytes and the capacity is 40, room for only 10 of them.
    write_seed(out, "unit_arrays", "int_vector_decode_short",
               unit_array_input({2, xdr_int, decode | vector | 0x60, 17, 0, 40}, units(17, false)));
    // The data announces 10 elements against a maximum of 9. Its 44 bytes fit in the capacity of
    // 64, so the maximum is the limit that is exceeded.
    write_seed(out, "unit_arrays", "enum_array_over_maximum",
               unit_array_input({1, xdr_enum, decode | null_array, 0, 9, 64}, units(10, true)));
    // The 25 announced elements stay within the maximum of 30. count is 0 because a decoded array
    // brings its own count.
    write_seed(out, "unit_arrays", "bool_record_decode",
               unit_array_input({3, xdr_bool, decode | array | record, 0, 30, 0, 100, 6, {1, 3}},
                                units(25, true)));
    // 300 elements of two bytes take the whole 600-byte pattern. Nothing is read when encoding,
    // but reads still holds one item because its size less one is written.
    write_seed(
        out, "unit_arrays", "u_short_record_encode_failing",
        unit_array_input({0, xdr_u_short, encode | vector | record, 300, 0, 0, 100, 0, {0}, 2},
                         element_pattern(600)));
}

} // namespace
