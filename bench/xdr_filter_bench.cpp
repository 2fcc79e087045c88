// Filters on a memory stream, encode and decode, each beside a plain loop that
// byte-swaps and copies the same number of words (for counted bytes, the count swapped
// and the data words copied as they are): one xdr_long, a 1 KiB xdr_bytes, a
// 64-character xdr_string, a call header with a UNIX credential through xdr_callmsg and
// an accepted reply header through xdr_replymsg. Every iteration creates the stream and
// runs the filter once, as a caller encoding or decoding one message does.
#include "bench/bench.h"

#include <corvus/corvus.h>

#include "tests/support/test_streams.h"
#include "lib/xdr/xdr_internal.h"

#include <cstring>

namespace {

using corvus::bench::Needs;

// The count unit and the longest data take 4 + 1024 = 1028 bytes, so every message here fits in
// kBufferSize. Both lengths are multiples of 4, so the data needs no padding and the baselines can
// count it in whole words.
constexpr uint16_t kBytesLength = 1024;
constexpr uint16_t kStringLength = 64;
constexpr uint16_t kBufferSize = 2048;

// The native words, the wire and the decoded copy, apart from one another.
struct alignas(4096) Arena {
    // With the gaps the three buffers start at offsets 0, 3072 and 6144, which is 0, 3072 and 2048
    // modulo 4096, so equal indexes in two of them never share a page offset.
    uint32_t words[kBufferSize / 4];
    char gap1[1024];
    char wire[kBufferSize];
    char gap2[1024];
    char decoded[kBufferSize];
};
Arena arena;

// SkipWithError marks the run as failed but does not leave the calling function, so the statements
// after the check still run.
void fail_unless(benchmark::State &state, bool ok, const char *what) {
    if (!ok)
        state.SkipWithError(what);
}

// ---- Baselines: the same words byte-swapped and copied ----

void bare_encode(benchmark::State &state, uint16_t words) {
    // The product is unsigned and wraps modulo 2^32, which spreads the values over all four bytes:
    // word 1 is 2654435761 and word 2 is 1013904226. The fill stays outside the timed loop.
    for (uint16_t i = 0; i < words; ++i)
        arena.words[i] = i * 2654435761u;
    for (auto _ : state) {
        for (uint16_t i = 0; i < words; ++i)
            corvus::store_unit(arena.wire + 4 * i, arena.words[i]);
        // Each iteration stores the same bytes again. These two calls make the compiler treat the
        // buffer as read and memory as changed, otherwise it could drop the repeated stores or
        // move them out of the loop.
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
}

void bare_decode(benchmark::State &state, uint16_t words) {
    // The wire is written with store_unit, the inverse of the load_unit being timed, so the loop
    // gets back the same values that bare_encode starts from.
    for (uint16_t i = 0; i < words; ++i)
        corvus::store_unit(arena.wire + 4 * i, i * 2654435761u);
    for (auto _ : state) {
        for (uint16_t i = 0; i < words; ++i)
            arena.words[i] = corvus::load_unit(arena.wire + 4 * i);
        benchmark::DoNotOptimize(arena.words);
        benchmark::ClobberMemory();
    }
}

// Counted bytes (xdr_bytes, xdr_string): the count byte-swapped, the data words copied
// as they are, since opaque bytes keep their order on the wire.
void bare_encode_counted(benchmark::State &state, uint16_t data_words) {
    for (uint16_t i = 0; i < data_words; ++i)
        arena.words[i] = i * 2654435761u;
    for (auto _ : state) {
        // The count is in bytes, not words: 256 data words give 1024, the same unit that xdr_bytes
        // puts before 1 KiB of data.
        corvus::store_unit(arena.wire, 4u * data_words);
        uint32_t *out = reinterpret_cast<uint32_t *>(arena.wire + 4);
        for (uint16_t i = 0; i < data_words; ++i)
            out[i] = arena.words[i];
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
}

void bare_decode_counted(benchmark::State &state, uint16_t data_words) {
    // Only the count is prepared. The data words are copied whatever they hold, since their values
    // do not change the work done.
    corvus::store_unit(arena.wire, 4u * data_words);
    for (auto _ : state) {
        // Comparing the count gives its load and byte swap a use, as a decoder checking a length
        // would. ClobberMemory at the end of the loop forces it to be read again in the next
        // iteration.
        if (corvus::load_unit(arena.wire) != 4u * data_words)
            state.SkipWithError("bad count");
        const uint32_t *in = reinterpret_cast<const uint32_t *>(arena.wire + 4);
        for (uint16_t i = 0; i < data_words; ++i)
            arena.words[i] = in[i];
        benchmark::DoNotOptimize(arena.words);
        benchmark::ClobberMemory();
    }
}

// ---- One xdr_long ----

void BM_EncodeLong(benchmark::State &state) {
    int32_t value = 0x12345678;
    for (auto _ : state) {
        xdr_stream s;
        // The stream gets exactly the 4 bytes that one unit takes, so a filter that wrote more
        // would run out of room and fail.
        xdrmem_create(&s, arena.wire, 4, XDR_DIR_ENCODE);
        fail_unless(state, xdr_long(&s, &value), "encode failed");
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
}
void BM_EncodeLong_Bare(benchmark::State &state) {
    bare_encode(state, 1);
}

void BM_DecodeLong(benchmark::State &state) {
    corvus::store_unit(arena.wire, 0x12345678);
    int32_t value = 0;
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, 4, XDR_DIR_DECODE);
        fail_unless(state, xdr_long(&s, &value), "decode failed");
        // The result lands in a local variable and not in the arena, so the variable itself has to
        // be kept alive here.
        benchmark::DoNotOptimize(value);
    }
    // Checked once after the loop, so the comparison costs the timed part nothing.
    fail_unless(state, value == 0x12345678, "decoded value differs");
}
void BM_DecodeLong_Bare(benchmark::State &state) {
    bare_decode(state, 1);
}

// ---- 1 KiB of xdr_bytes: the count, then the bytes ----

void BM_EncodeBytes1K(benchmark::State &state) {
    // The native words double as the source bytes. xdr_bytes takes the address of the pointer,
    // hence a named variable and not a cast in the call.
    char *data = reinterpret_cast<char *>(arena.words);
    std::memset(data, 0x5A, kBytesLength);
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, kBufferSize, XDR_DIR_ENCODE);
        uint16_t length = kBytesLength;
        // The length equals the limit passed as the last argument, so this also relies on the
        // limit being inclusive.
        fail_unless(state, xdr_bytes(&s, &data, &length, kBytesLength), "encode failed");
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
}
void BM_EncodeBytes1K_Bare(benchmark::State &state) {
    bare_encode_counted(state, kBytesLength / 4);
}

// Decodes into the caller's buffer, so nothing is allocated.
void BM_DecodeBytes1K(benchmark::State &state) {
    corvus::store_unit(arena.wire, kBytesLength);
    std::memset(arena.wire + 4, 0x5A, kBytesLength);
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, kBufferSize, XDR_DIR_DECODE);
        // Pointer and length are handed over by address, so both are set afresh for each decode.
        // The length starts at 0 and is filled in from the wire.
        char *into = arena.decoded;
        uint16_t length = 0;
        fail_unless(state, xdr_bytes(&s, &into, &length, kBytesLength), "decode failed");
        benchmark::DoNotOptimize(arena.decoded);
        benchmark::ClobberMemory();
    }
}
void BM_DecodeBytes1K_Bare(benchmark::State &state) {
    bare_decode_counted(state, kBytesLength / 4);
}

// ---- A 64-character xdr_string ----

void BM_EncodeString64(benchmark::State &state) {
    char *text = reinterpret_cast<char *>(arena.words);
    std::memset(text, 'a', kStringLength);
    // xdr_string is given no length and finds it from the terminator, so without this byte it
    // would read on into whatever the words held before.
    text[kStringLength] = '\0';
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, kBufferSize, XDR_DIR_ENCODE);
        fail_unless(state, xdr_string(&s, &text, kStringLength), "encode failed");
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
}
void BM_EncodeString64_Bare(benchmark::State &state) {
    bare_encode_counted(state, kStringLength / 4);
}

void BM_DecodeString64(benchmark::State &state) {
    // The wire form of a string is its count and characters without a terminator, so nothing is
    // written after the 64 characters.
    corvus::store_unit(arena.wire, kStringLength);
    std::memset(arena.wire + 4, 'a', kStringLength);
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, kBufferSize, XDR_DIR_DECODE);
        char *into = arena.decoded;
        fail_unless(state, xdr_string(&s, &into, kStringLength), "decode failed");
        benchmark::DoNotOptimize(arena.decoded);
        benchmark::ClobberMemory();
    }
    // This holds only if byte 64 of the decoded copy is the terminator and no earlier byte is
    // zero, so the buffer needs 65 bytes for 64 characters.
    fail_unless(state, std::strlen(arena.decoded) == kStringLength, "decoded string differs");
}
void BM_DecodeString64_Bare(benchmark::State &state) {
    bare_decode_counted(state, kStringLength / 4);
}

// ---- A call header with a UNIX credential ----

// A credential as a client of a user in four groups sends it.
struct UnixCall {
    UnixCall() {
        static char name[] = "bench-host-01";
        static int16_t gids[] = {1000, 24, 27, 100};
        authunix_parms parms{0x5F3759DF, name, 1000, 1000, 4, gids};
        xdr_stream s;
        // The credential's body is itself an XDR message, so it is encoded first into body, and
        // the call header then carries it as opaque bytes.
        xdrmem_create(&s, body, sizeof body, XDR_DIR_ENCODE);
        xdr_authunix_parms(&s, &parms);
        std::memset(&msg, 0, sizeof msg);
        msg.xid = 0x01020304;
        msg.mtype = CALL;
        msg.cbody.rpcvers = RPC_MSG_VERSION;
        msg.cbody.prog = 0x20000099;
        msg.cbody.vers = 1;
        msg.cbody.proc = 1;
        // The position after encoding is the body's length: 4 for the stamp, 4 + 16 for the
        // 13-character name with padding, 4 each for uid, gid and group count, and 16 for four
        // groups, 52 in all. The pointer refers to this object's own body, so a copied UnixCall
        // would still point into the one it was copied from.
        msg.cbody.cred = {AUTH_UNIX, body, s.ops->get_position(&s)};
        msg.cbody.verf = {AUTH_NULL, nullptr, 0};
    }
    // The 40 bytes are ten fixed units: xid, message type, RPC version, program, version and
    // procedure, then flavor and length for both credential and verifier. With the 52-byte body
    // the header takes 92 bytes.
    uint16_t wire_size() const { return static_cast<uint16_t>(40 + msg.cbody.cred.length); }
    char body[AUTH_BODY_MAX];
    rpc_msg msg;
};

// Built on first use and kept until the program ends, so the body pointer in copies of msg stays
// valid. Callers fetch it before their timed loop, which keeps the construction out of the
// measurement.
const UnixCall &unix_call() {
    static const UnixCall call;
    return call;
}

// 92 / 4 = 23 words for the baselines to swap.
uint16_t call_words() {
    return unix_call().wire_size() / 4;
}

void BM_EncodeCallUnix(benchmark::State &state) {
    rpc_msg msg = unix_call().msg;
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, kBufferSize, XDR_DIR_ENCODE);
        fail_unless(state, xdr_callmsg(&s, &msg), "encode failed");
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
}
void BM_EncodeCallUnix_Bare(benchmark::State &state) {
    bare_encode(state, call_words());
}

// Decodes into the two 400-byte areas a dispatcher gives the bodies. A stream that
// lends no window sends the filter down its element path, as the record stream does
// at the start of a record, before the fragment header has been read.
void decode_call_unix(benchmark::State &state, corvus::test::memory_stream_creator create) {
    rpc_msg sent = unix_call().msg;
    xdr_stream out;
    // The message is always encoded through the plain memory stream, whichever creator is
    // measured, so both decoding variants read identical bytes.
    xdrmem_create(&out, arena.wire, kBufferSize, XDR_DIR_ENCODE);
    xdr_callmsg(&out, &sent);
    static char credential[AUTH_BODY_MAX];
    static char verifier[AUTH_BODY_MAX];
    rpc_msg msg{};
    for (auto _ : state) {
        // msg starts with null bodies, and a null body makes the decoder allocate one. Both areas
        // are therefore set before each decode.
        msg.cbody.cred.body = credential;
        msg.cbody.verf.body = verifier;
        xdr_stream s;
        create(&s, arena.wire, kBufferSize, XDR_DIR_DECODE);
        fail_unless(state, xdr_callmsg(&s, &msg), "decode failed");
        benchmark::DoNotOptimize(msg);
        benchmark::ClobberMemory();
    }
    fail_unless(state, msg.cbody.cred.length == sent.cbody.cred.length, "decoded call differs");
}
void BM_DecodeCallUnix(benchmark::State &state) {
    decode_call_unix(state, xdrmem_create);
}
void BM_DecodeCallUnix_NoWindow(benchmark::State &state) {
    decode_call_unix(state, corvus::test::windowless_xdrmem_create);
}
void BM_DecodeCallUnix_Bare(benchmark::State &state) {
    bare_decode(state, call_words());
}

// ---- An accepted reply header: xid, REPLY, MSG_ACCEPTED, null verifier, SUCCESS ----

constexpr uint16_t kReplyWords = 6;

rpc_msg success_reply() {
    rpc_msg msg{};
    msg.xid = 0x01020304;
    msg.mtype = REPLY;
    msg.rbody.stat = MSG_ACCEPTED;
    msg.rbody.areply.verf = {AUTH_NULL, nullptr, 0};
    msg.rbody.areply.stat = SUCCESS;
    msg.rbody.areply.result_object = nullptr;
    // The results follow a SUCCESS status through this filter. xdr_void adds no bytes, so the
    // message stays at six words, and the null result object is never needed.
    msg.rbody.areply.result_filter = XDR_FILTER(xdr_void);
    return msg;
}

void BM_EncodeReply(benchmark::State &state) {
    rpc_msg msg = success_reply();
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, kBufferSize, XDR_DIR_ENCODE);
        fail_unless(state, xdr_replymsg(&s, &msg), "encode failed");
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
}
void BM_EncodeReply_Bare(benchmark::State &state) {
    bare_encode(state, kReplyWords);
}

void decode_reply(benchmark::State &state, corvus::test::memory_stream_creator create) {
    rpc_msg sent = success_reply();
    xdr_stream out;
    xdrmem_create(&out, arena.wire, kBufferSize, XDR_DIR_ENCODE);
    xdr_replymsg(&out, &sent);
    // The result filter and object do not travel on the wire. The decoder takes them from the
    // message it fills, so they have to be set beforehand.
    rpc_msg msg = success_reply();
    for (auto _ : state) {
        xdr_stream s;
        // The stream ends with the header, 4 * 6 = 24 bytes, so a decoder that tried to read past
        // it would fail.
        create(&s, arena.wire, 4 * kReplyWords, XDR_DIR_DECODE);
        fail_unless(state, xdr_replymsg(&s, &msg), "decode failed");
        benchmark::DoNotOptimize(msg);
        benchmark::ClobberMemory();
    }
}
void BM_DecodeReply(benchmark::State &state) {
    decode_reply(state, xdrmem_create);
}
void BM_DecodeReply_NoWindow(benchmark::State &state) {
    decode_reply(state, corvus::test::windowless_xdrmem_create);
}
void BM_DecodeReply_Bare(benchmark::State &state) {
    bare_decode(state, kReplyWords);
}

// None of these functions reads state.range: their sizes are fixed in the code, so no argument
// setup is passed. A benchmark added above also needs a line here to run.
CORVUS_BENCH(BM_EncodeLong, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeLong_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeLong, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeLong_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeBytes1K, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeBytes1K_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeBytes1K, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeBytes1K_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeString64, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeString64_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeString64, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeString64_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeCallUnix, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeCallUnix_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeCallUnix, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeCallUnix_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeCallUnix_NoWindow, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeReply, Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeReply_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeReply, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeReply_Bare, Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeReply_NoWindow, Needs::nothing, nullptr);

} // namespace
