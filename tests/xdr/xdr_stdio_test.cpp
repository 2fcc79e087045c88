// The standard-I/O stream over real temporary files.
#include <corvus/corvus.h>

#include "lib/xdr/xdr_internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Drives an xdr_stream laid over a stdio FILE and compares what its operations return with the
// file position and the bytes that reached the descriptor. The fixture gives every test its own
// temporary file; a typical test writes through the stream, calls destroy to flush, looks at
// disk_bytes() and rewinds before decoding. Stream and test share one FILE, so its position,
// buffer and end-of-file flag carry over from step to step.
class StdioStream : public ::testing::Test {
  protected:
    void SetUp() override {
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override { std::fclose(file); }

    // The bytes on disk, read through the descriptor (what the run time has written).
    std::string disk_bytes() {
        struct stat st {};
        ::fstat(::fileno(file), &st);
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        // pread takes its own offset and leaves the descriptor's alone, so a test can look at the
        // file between two writes without disturbing them.
        EXPECT_EQ(::pread(::fileno(file), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        return bytes;
    }
    void write_raw(const std::string &bytes) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        // Rewinding flushes the bytes and puts the position back at 0, so a stream created next
        // reads from the first byte.
        std::rewind(file);
    }

    FILE *file = nullptr;
    xdr_stream s{};
};

TEST_F(StdioStream, CreateFillsTheRecordAndKeepsUserData) {
    int marker;
    s.user_data = &marker;
    // base and remaining start with values other than null and 0, so the checks below prove that
    // create overwrites them.
    s.base = reinterpret_cast<char *>(&marker);
    s.remaining = 7;
    xdrstdio_create(&s, file, XDR_DIR_DECODE);
    EXPECT_EQ(s.direction, XDR_DIR_DECODE);
    EXPECT_EQ(s.ops, &corvus::stdio_stream_ops);
    EXPECT_EQ(s.private_data, file);
    EXPECT_EQ(s.base, nullptr);
    EXPECT_EQ(s.remaining, 0);
    EXPECT_EQ(s.user_data, &marker);
}

TEST_F(StdioStream, LongAndStringGiveTwelvePlainBytes) {
    xdrstdio_create(&s, file, XDR_DIR_ENCODE);
    int32_t one = 1;
    char text[] = "abc";
    char *string = text;
    ASSERT_TRUE(xdr_long(&s, &one));
    ASSERT_TRUE(xdr_string(&s, &string, 100));
    EXPECT_EQ(one, 1); // put_long leaves the caller's value alone
    s.ops->destroy(&s);
    // Four bytes for the long 1, four for the length 3, the three letters, and one zero byte that
    // pads the string to a multiple of four: 12 in all.
    const unsigned char expected[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                      0x00, 0x03, 0x61, 0x62, 0x63, 0x00};
    EXPECT_EQ(disk_bytes(), std::string(reinterpret_cast<const char *>(expected), 12));

    // C requires a positioning call between writing and reading one FILE; this one also returns to
    // the first byte.
    std::rewind(file);
    xdrstdio_create(&s, file, XDR_DIR_DECODE);
    int32_t value = 0;
    char *decoded = nullptr;
    ASSERT_TRUE(xdr_long(&s, &value));
    ASSERT_TRUE(xdr_string(&s, &decoded, 100));
    EXPECT_EQ(value, 1);
    EXPECT_STREQ(decoded, "abc");
    // In this direction the same filter releases the string that decoding allocated, and is
    // expected to null the pointer.
    s.direction = XDR_DIR_FREE;
    xdr_string(&s, &decoded, 100);
    EXPECT_EQ(decoded, nullptr);
}

TEST_F(StdioStream, LongsRoundTripBigEndian) {
    xdrstdio_create(&s, file, XDR_DIR_ENCODE);
    const int32_t values[] = {0, -1, 0x01020304, INT32_MIN, INT32_MAX};
    for (int32_t v : values)
        ASSERT_TRUE(s.ops->put_long(&s, &v));
    s.ops->destroy(&s);
    // The third value starts at offset 2 * 4 = 8, its most significant byte first.
    EXPECT_EQ(disk_bytes().substr(8, 4), "\x01\x02\x03\x04");
    std::rewind(file);
    for (int32_t v : values) {
        int32_t got = 0;
        ASSERT_TRUE(s.ops->get_long(&s, &got));
        EXPECT_EQ(got, v);
    }
    int32_t got;
    // The five values used up all 20 bytes, so a sixth get meets the end of the file.
    EXPECT_FALSE(s.ops->get_long(&s, &got));
}

TEST_F(StdioStream, ShortFileFailsTheGet) {
    write_raw("\x01\x02\x03");
    xdrstdio_create(&s, file, XDR_DIR_DECODE);
    int32_t value;
    EXPECT_FALSE(s.ops->get_long(&s, &value));
    // The failed get consumed the three bytes and set the end-of-file flag; rewinding undoes both.
    std::rewind(file);
    char bytes[4];
    EXPECT_FALSE(s.ops->get_bytes(&s, bytes, 4));
    std::rewind(file);
    EXPECT_TRUE(s.ops->get_bytes(&s, bytes, 3));
    EXPECT_EQ(std::string(bytes, 3), "\x01\x02\x03");
}

TEST_F(StdioStream, EmptyGetsAndPutsAtTheEndTouchNothing) {
    write_raw("\x01\x02");
    ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);
    xdrstdio_create(&s, file, XDR_DIR_DECODE);
    char byte = 0;
    EXPECT_TRUE(s.ops->get_bytes(&s, &byte, 0));
    EXPECT_TRUE(s.ops->put_bytes(&s, &byte, 0));
    EXPECT_FALSE(std::feof(file)); // no read was made
    EXPECT_EQ(std::ftell(file), 2);
    EXPECT_EQ(disk_bytes(), "\x01\x02");
    EXPECT_FALSE(s.ops->get_bytes(&s, &byte, 1));
}

TEST_F(StdioStream, PositionsAreFileOffsetsModulo65536) {
    xdrstdio_create(&s, file, XDR_DIR_ENCODE);
    std::string block(65536 + 8, 'x');
    ASSERT_TRUE(s.ops->put_bytes(&s, block.data(), 65535));
    ASSERT_TRUE(s.ops->put_bytes(&s, block.data(), 9));
    EXPECT_EQ(std::ftell(file), 65544);
    // 65535 + 9 = 65544, and 65544 - 65536 = 8.
    EXPECT_EQ(s.ops->get_position(&s), 8);
    // set_position counts from the start of the file and reaches its first 65536 bytes.
    ASSERT_TRUE(s.ops->set_position(&s, 4));
    EXPECT_EQ(std::ftell(file), 4);
    int32_t seven = 7;
    ASSERT_TRUE(s.ops->put_long(&s, &seven));
    ASSERT_TRUE(s.ops->set_position(&s, 65535));
    EXPECT_EQ(std::ftell(file), 65535);
    s.ops->destroy(&s);
    // The long replaced bytes 4 to 7 and left its neighbours alone. The explicit length 4 keeps
    // the zero bytes, at which a plain literal would end.
    EXPECT_EQ(disk_bytes().substr(0, 12), "xxxx" + std::string("\0\0\0\x07", 4) + "xxxx");
}

TEST_F(StdioStream, PositionsOnAPipeFail) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FILE *pipe_file = ::fdopen(fds[1], "w");
    ASSERT_NE(pipe_file, nullptr);
    xdrstdio_create(&s, pipe_file, XDR_DIR_ENCODE);
    EXPECT_EQ(s.ops->get_position(&s), 65535); // ftell reports -1
    EXPECT_FALSE(s.ops->set_position(&s, 0));
    // This also closes fds[1], which fdopen handed to the FILE, so only the read end is left to
    // close.
    std::fclose(pipe_file);
    ::close(fds[0]);
}

TEST_F(StdioStream, InlineWindowIsAlwaysNull) {
    for (xdr_direction direction : {XDR_DIR_ENCODE, XDR_DIR_DECODE}) {
        xdrstdio_create(&s, file, direction);
        for (int16_t length : {0, 4, 100, -1})
            EXPECT_EQ(s.ops->inline_window(&s, length), nullptr);
    }
}

TEST_F(StdioStream, DestroyFlushesAndLeavesTheFileOpenAtItsEnd) {
    xdrstdio_create(&s, file, XDR_DIR_ENCODE);
    int32_t a = 0x0A0B0C0D, b = 2;
    ASSERT_TRUE(s.ops->put_long(&s, &a));
    ASSERT_TRUE(s.ops->put_long(&s, &b));
    EXPECT_EQ(disk_bytes(), ""); // still in the run time's buffer
    s.ops->destroy(&s);
    EXPECT_EQ(disk_bytes(), std::string("\x0A\x0B\x0C\x0D\0\0\0\x02", 8));
    EXPECT_EQ(std::ftell(file), 8);
    EXPECT_EQ(std::fputc('z', file), 'z'); // still open and ours
    std::fflush(file);
    EXPECT_EQ(disk_bytes().size(), 9u);
}

} // namespace
