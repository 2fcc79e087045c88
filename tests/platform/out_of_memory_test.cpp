// An operation that cannot get memory prints one line, its name and ": out of memory",
// on standard error and fails; it leaves nothing allocated and the caller's pointer
// untouched.
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvus::test {
namespace {

// Decodes the filter's input from bytes with the first allocation failing.
struct Case {
    const char *name;
    const char *input; // hexadecimal XDR
    const char *expected_line;
    std::function<rpc_bool(xdr_stream *, char **)> decode; // the second argument: the
                                                           // caller's pointer, null
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

const Case cases[] = {
    {"xdr_bytes", "00 00 00 64", "xdr_bytes: out of memory\n",
     [](xdr_stream *s, char **p) {
         uint16_t length = 0;
         return xdr_bytes(s, p, &length, 200);
     }},
    {"xdr_netobj", "00 00 00 03 aa bb cc 00", "xdr_bytes: out of memory\n",
     [](xdr_stream *s, char **p) {
         netobj_record object{0, nullptr};
         rpc_bool ok = xdr_netobj(s, &object);
         *p = object.bytes;
         return ok;
     }},
    {"xdr_string", "00 00 00 05 68 65 6c 6c 6f 00 00 00", "xdr_string: out of memory\n",
     [](xdr_stream *s, char **p) { return xdr_string(s, p, 100); }},
    {"xdr_wrapstring", "00 00 00 01 78 00 00 00", "xdr_string: out of memory\n",
     [](xdr_stream *s, char **p) { return xdr_wrapstring(s, p); }},
    {"xdr_array", "00 00 00 02 00 00 00 01 00 00 00 02", "xdr_array: out of memory\n",
     [](xdr_stream *s, char **p) {
         uint16_t count = 0;
         return xdr_array(s, p, &count, 10, sizeof(int16_t), XDR_FILTER(xdr_int));
     }},
    {"xdr_reference", "00 00 00 07", "xdr_reference: out of memory\n",
     [](xdr_stream *s, char **p) {
         return xdr_reference(s, p, sizeof(int32_t), XDR_FILTER(xdr_long));
     }},
    {"xdr_pointer", "00 00 00 01 00 00 00 07", "xdr_reference: out of memory\n",
     [](xdr_stream *s, char **p) {
         return xdr_pointer(s, p, sizeof(int32_t), XDR_FILTER(xdr_long));
     }},
};

class OutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(OutOfMemory, PrintsOneLineAndFails) {
    const Case &c = GetParam();
    FakePlatform fake;
    Bytes input = hex(c.input);
    input.resize(input.size() + 100); // room for the body a decoder might still read
    xdr_stream stream;
    xdrmem_create(&stream, reinterpret_cast<char *>(input.data()),
                  static_cast<uint16_t>(input.size()), XDR_DIR_DECODE);
    fake.fail_allocation(1);
    char *decoded = nullptr;
    EXPECT_EQ(c.decode(&stream, &decoded), 0);
    EXPECT_EQ(fake.stderr_text(), c.expected_line);
    EXPECT_EQ(fake.stdout_text(), "");
    EXPECT_EQ(decoded, nullptr);
    EXPECT_EQ(fake.allocation_count(), 1);
    EXPECT_EQ(fake.live_allocations(), 0);
}

INSTANTIATE_TEST_SUITE_P(XdrFilters, OutOfMemory, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The case the convention is stated with, written out: 100 bytes asked for, none given.
TEST(OutOfMemoryLine, XdrBytesDecodeWithoutMemory) {
    FakePlatform fake;
    Bytes input = hex("00 00 00 64");
    input.resize(4 + 100, 0xab);
    xdr_stream stream;
    xdrmem_create(&stream, reinterpret_cast<char *>(input.data()), 104, XDR_DIR_DECODE);
    fake.fail_allocation(1);
    char *bytes = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(xdr_bytes(&stream, &bytes, &length, 100), 0);
    EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n");
    EXPECT_EQ(fake.last_allocation_size(), 100);
    EXPECT_EQ(bytes, nullptr);

    // With memory the same input decodes, and freeing gives it back.
    xdrmem_create(&stream, reinterpret_cast<char *>(input.data()), 104, XDR_DIR_DECODE);
    ASSERT_EQ(xdr_bytes(&stream, &bytes, &length, 100), 1);
    EXPECT_EQ(length, 100);
    EXPECT_EQ(static_cast<uint8_t>(bytes[99]), 0xab);
    stream.direction = XDR_DIR_FREE;
    EXPECT_EQ(xdr_bytes(&stream, &bytes, &length, 100), 1);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
    EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n"); // still the one line
}

} // namespace
} // namespace corvus::test
