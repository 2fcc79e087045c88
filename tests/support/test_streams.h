// Stream kinds for tests (and benchmarks): memory streams whose operations can be
// counted and whose windows can be refused, and one that never lends a window of its
// buffer.
//
// A windowless stream makes the filters take their element-by-element paths, so a test
// can run the same case on xdrmem_create and on windowless_xdrmem_create and expect the
// same bytes and the same decoded values:
//
//     xdr_stream s;
//     corvus::test::windowless_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
//     EXPECT_EQ(s.ops->inline_window(&s, 4), nullptr);
//
// A probed stream grants all, none or only the first few window requests, which sends
// a filter down its fast path at first and through the ordinary filters for the rest.
//
// These files depend on the library only (not on GoogleTest).
#ifndef CORVUS_TESTS_SUPPORT_TEST_STREAMS_H
#define CORVUS_TESTS_SUPPORT_TEST_STREAMS_H

#include <corvus/corvus.h>

#include "tests/support/hex.h"

#include <cstddef>
#include <string>
#include <vector>

namespace corvus::test {

// A memory stream in every respect except that inline_window always returns null and
// changes nothing.
void windowless_xdrmem_create(xdr_stream *stream, char *buffer, uint16_t size,
                              xdr_direction direction);

// The signature shared by xdrmem_create and windowless_xdrmem_create, for tests that run
// one case on both kinds.
using memory_stream_creator = void (*)(xdr_stream *, char *, uint16_t, xdr_direction);

// For stream_probe::windows_to_grant: every window request is granted.
inline constexpr int kEveryWindow = -1;

// How often each operation of a probed stream was called, and which of its windows are
// granted.
struct stream_probe {
    // kEveryWindow, or how many more window requests are granted before the rest are
    // refused (each one granted counts it down; 0 refuses them all).
    int windows_to_grant = kEveryWindow;
    int get_long = 0;
    int put_long = 0;
    int get_bytes = 0;
    int put_bytes = 0;
    int get_position = 0;
    int set_position = 0;
    int destroy = 0;
    // The length asked for by every inline_window call, granted or refused, in order.
    std::vector<int16_t> window_requests;
};

// A memory stream that counts its operations in probe (kept in the stream's
// user_data, which must then stay as it is); probe must outlive the stream.
void probed_xdrmem_create(xdr_stream *stream, char *buffer, uint16_t size, xdr_direction direction,
                          stream_probe *probe);

// A stream in the FREE direction with no operations, as xdr_free makes one: a filter
// that called an operation while freeing would fail at once.
xdr_stream free_stream();

// ---- Bytes as tests write them: "00 00 00 03 61 62 63 00" ----

// What a memory-based stream holds between its base and its position.
std::string written_hex(const xdr_stream &stream);

// A decode stream over the bytes written in hexadecimal; the bytes live as long as it.
struct HexInput {
    explicit HexInput(const std::string &hex, memory_stream_creator create = xdrmem_create);
    HexInput(const HexInput &) = delete;
    HexInput &operator=(const HexInput &) = delete;

    std::vector<char> bytes;
    xdr_stream stream{};
};

// An encode stream over a buffer of 0xEE bytes, so that untouched bytes show.
struct MemoryOutput {
    explicit MemoryOutput(uint16_t size = 64, memory_stream_creator create = xdrmem_create);
    MemoryOutput(const MemoryOutput &) = delete;
    MemoryOutput &operator=(const MemoryOutput &) = delete;

    std::string hex() const { return written_hex(stream); }

    std::vector<char> bytes;
    xdr_stream stream{};
};

} // namespace corvus::test

#endif
