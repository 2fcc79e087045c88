/*
 * Makes the streams that parameterised tests send their messages through: memory with a chosen
 * number of windows, record marking over in-memory callbacks, and standard I/O on a temporary
 * file. A StreamKind carries two factories, and every call of one makes a fresh stream with
 * storage of its own, so cases share no state. A test encodes through get() and then asks
 * written(), or decodes the bytes given at construction and then asks at_end(). Record streams
 * frame their input and unframe their output, so one set of expected bytes serves all kinds.
 */
#include "tests/support/stream_kinds.h"

#include "lib/xdr/xdr_internal.h"
#include "lib/xdr/xdr_rec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvus::test {
namespace {

// ---- Memory streams, with all, none or the first few windows granted ----

class MemoryTestStream : public TestStream {
  public:
    // An encoder ignores input. A decoder's buffer is exactly as long as its input, so a filter
    // that reads too far runs out of stream. The size is passed on as uint16_t, so an input may
    // have at most 65535 bytes.
    MemoryTestStream(xdr_direction direction, const Bytes &input, int windows_to_grant)
        : buffer_(direction == XDR_DIR_ENCODE ? kEncodeSize : input.size()) {
        if (direction == XDR_DIR_ENCODE)
            // Not zero: padding must be written, not inherited from the buffer.
            std::fill(buffer_.begin(), buffer_.end(), 0xAA);
        else
            std::copy(input.begin(), input.end(), buffer_.begin());
        probe_.windows_to_grant = windows_to_grant;
        // The stream now points into buffer_ and at probe_, so neither may move or be resized
        // while it is in use.
        probed_xdrmem_create(&stream_, reinterpret_cast<char *>(buffer_.data()),
                             static_cast<uint16_t>(buffer_.size()), direction, &probe_);
    }

    // Takes the stream's own position as the length, so the fill after it is left out, while a
    // byte the filters skipped before it shows up as AA.
    Bytes written() override {
        uint16_t end = stream_.ops->get_position(&stream_);
        return Bytes(buffer_.begin(), buffer_.begin() + end);
    }
    bool at_end() override { return stream_.remaining == 0; }
    std::vector<int16_t> window_requests() const override { return probe_.window_requests; }

  private:
    static constexpr size_t kEncodeSize = 4096;

    Bytes buffer_;
    stream_probe probe_;
};

// ---- Record-marking streams over in-memory callbacks ----

struct RecordShape {
    uint16_t buffer_size; // send and receive area sizes asked for
    // Must not be zero, or framed() would never advance through a non-empty input.
    size_t fragment_size; // input fragments carry at most this many data bytes
    size_t read_limit;    // each read hands out at most this many bytes
};

class RecordTestStream : public TestStream {
  public:
    RecordTestStream(xdr_direction direction, const Bytes &input, RecordShape shape)
        : shape_(shape) {
        if (direction == XDR_DIR_DECODE)
            input_ = framed(input);
        // The stream gets this object as its callback handle, so the object must stay at one
        // address; the factories hand it out by pointer.
        xdrrec_create(&stream_, shape.buffer_size, shape.buffer_size, this, read, write);
        stream_.direction = direction;
        if (direction == XDR_DIR_DECODE) {
            // A record stream starts in front of its first record and must be moved into it before
            // a filter can decode. This may already call read(), so input_ has to be framed by
            // now.
            EXPECT_TRUE(xdrrec_skiprecord(&stream_));
        }
    }
    // Gives back the areas taken from the platform's heap, which OnEveryStreamKind expects to be
    // gone at TearDown.
    ~RecordTestStream() override { corvus::xdr_destroy(&stream_); }

    // Ends the record and sends it out through write() before removing the headers. Call it once:
    // a second call would add another record, and unframed() accepts just one.
    Bytes written() override {
        EXPECT_TRUE(xdrrec_endofrecord(&stream_, 1));
        return unframed(output_);
    }
    bool at_end() override {
        const corvus::xdr_record_state *rs = corvus::record_state_of(&stream_);
        // Bytes can wait in three places: the current fragment, the receive area and input_. All
        // three must be used up, and the current fragment must be the last one.
        return rs->fragment_left == 0 && rs->last_fragment && rs->receive_next == rs->receive_end &&
               delivered_ == input_.size();
    }

  private:
    // Splits data into fragments, each behind a big-endian header of its length. With
    // fragment_size 36, 40 bytes become 00000024 and 36 bytes, then 80000004 and 4 bytes. The loop
    // runs at least once, so empty data still gives one header, 80000000.
    Bytes framed(const Bytes &data) const {
        Bytes out;
        size_t at = 0;
        do {
            size_t n = std::min(shape_.fragment_size, data.size() - at);
            uint32_t header = static_cast<uint32_t>(n);
            // When the size is an exact multiple, the last full fragment carries the flag and no
            // empty one follows: 72 bytes make two fragments of 36.
            if (at + n == data.size())
                header |= corvus::LAST_FRAGMENT_FLAG;
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<uint8_t>(header >> shift));
            out.insert(out.end(), data.begin() + at, data.begin() + at + n);
            at += n;
        } while (at < data.size());
        return out;
    }

    // The data of the one record written, without its fragment headers.
    static Bytes unframed(const Bytes &wire) {
        Bytes data;
        size_t at = 0;
        bool last = false;
        while (!last && at + 4 <= wire.size()) {
            uint32_t header = corvus::load_unit(wire.data() + at);
            last = (header & corvus::LAST_FRAGMENT_FLAG) != 0;
            size_t n = header & ~corvus::LAST_FRAGMENT_FLAG;
            at += 4;
            if (at + n > wire.size())
                break;
            data.insert(data.end(), wire.begin() + at, wire.begin() + at + n);
            at += n;
        }
        // Bytes after the last fragment fail the test too. What was gathered is returned all the
        // same.
        EXPECT_TRUE(last && at == wire.size()) << "not one complete record";
        return data;
    }

    static int16_t read(void *handle, char *buffer, uint16_t count) {
        auto *self = static_cast<RecordTestStream *>(handle);
        // A short read is normal: with a limit of 50, 120 remaining bytes and large enough
        // requests, the reads give 50, 50 and 20. The result goes back as int16_t, so the count
        // and the limit must together keep it within 32767.
        size_t n = std::min({static_cast<size_t>(count), self->shape_.read_limit,
                             self->input_.size() - self->delivered_});
        // Used-up input is reported as a failed read, since there is no peer to wait for.
        if (n == 0)
            return -1;
        std::memcpy(buffer, self->input_.data() + self->delivered_, n);
        self->delivered_ += n;
        return static_cast<int16_t>(n);
    }

    static int16_t write(void *handle, char *buffer, uint16_t count) {
        auto *self = static_cast<RecordTestStream *>(handle);
        self->output_.insert(self->output_.end(), buffer, buffer + count);
        return static_cast<int16_t>(count);
    }

    RecordShape shape_;
    Bytes input_, output_;
    size_t delivered_ = 0;
};

// ---- The standard-I/O stream over a temporary file ----

class StdioTestStream : public TestStream {
  public:
    StdioTestStream(xdr_direction direction, const Bytes &input) : file_(std::tmpfile()) {
        if (direction == XDR_DIR_DECODE) {
            if (!input.empty()) // an empty vector's data() may be null, which fwrite refuses
                std::fwrite(input.data(), 1, input.size(), file_);
            // Takes decoding back to the first byte; C also requires a reposition between writing
            // and reading the same file.
            std::rewind(file_);
        }
        xdrstdio_create(&stream_, file_, direction);
    }
    ~StdioTestStream() override {
        // The stream goes first, while the file it works on is still open. Closing a tmpfile()
        // also deletes it.
        corvus::xdr_destroy(&stream_);
        std::fclose(file_);
    }

    Bytes written() override {
        std::fflush(file_);
        long end = std::ftell(file_);
        Bytes data(static_cast<size_t>(end));
        std::rewind(file_);
        EXPECT_EQ(std::fread(data.data(), 1, data.size(), file_), data.size());
        // Reading back moved the file position, so it returns to the end. The encoder can go on
        // writing, and written() can be called again.
        std::fseek(file_, end, SEEK_SET);
        return data;
    }
    // Takes a byte from the file when one is left, so ask only after decoding is finished.
    bool at_end() override { return std::fgetc(file_) == EOF; }

  private:
    FILE *file_;
};

// The factories capture shape by value, because they are called long after this function has
// returned.
StreamKind record_kind(const std::string &name, RecordShape shape) {
    return {name,
            [=] { return std::make_unique<RecordTestStream>(XDR_DIR_ENCODE, Bytes{}, shape); },
            [=](const Bytes &input) {
                return std::make_unique<RecordTestStream>(XDR_DIR_DECODE, input, shape);
            }};
}

StreamKind stdio_kind() {
    return {"stdio", [] { return std::make_unique<StdioTestStream>(XDR_DIR_ENCODE, Bytes{}); },
            [](const Bytes &input) {
                return std::make_unique<StdioTestStream>(XDR_DIR_DECODE, input);
            }};
}

} // namespace

StreamKind memory_kind(const std::string &name, int windows_to_grant) {
    return {name,
            [=] {
                return std::make_unique<MemoryTestStream>(XDR_DIR_ENCODE, Bytes{},
                                                          windows_to_grant);
            },
            [=](const Bytes &input) {
                return std::make_unique<MemoryTestStream>(XDR_DIR_DECODE, input, windows_to_grant);
            }};
}

// clang-format off
std::vector<StreamKind> every_stream_kind() {
    return {
        memory_kind("memory", kEveryWindow),
        memory_kind("memory_without_windows", 0),
        memory_kind("memory_first_window_only", 1),
        memory_kind("memory_first_two_windows", 2),
        memory_kind("memory_first_three_windows", 3),
        // One fragment, read at once: windows wherever the record stream gives them.
        record_kind("record", {4000, 65536, 65536}),
        // The smallest areas, 50-byte reads and 36-byte fragments: windows are refused
        // where the buffered input or the fragment ends inside a message.
        record_kind("record_small_buffers", {100, 36, 50}),
        stdio_kind(),
    };
}
// clang-format on

std::vector<std::string> every_stream_kind_name() {
    std::vector<std::string> names;
    for (const StreamKind &kind : every_stream_kind())
        names.push_back(kind.name);
    return names;
}

StreamKind stream_kind_named(const std::string &name) {
    for (StreamKind &kind : every_stream_kind())
        if (kind.name == name)
            return kind;
    // An unknown name gives a kind with empty factories, and calling one throws
    // std::bad_function_call.
    return {};
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name and wants each
// name once, so the names in every_stream_kind() must keep to that.
std::string stream_kind_test_name(const ::testing::TestParamInfo<std::string> &info) {
    return info.param;
}

} // namespace corvus::test
