// The record-marking stream fed an arbitrary byte stream in arbitrary read sizes, with
// reads that return nothing or fail on the way, and an arbitrary sequence of gets,
// windows, record skips and end-of-input checks. A model of record marking that knows
// how many bytes the reads have delivered says, for every step, what the stream must
// return: the record's bytes in order across fragment headers, a failure exactly at the
// end of the record or when a read fails, a window exactly when the bytes asked for are
// buffered within the fragment, and after a failed read a stream that picks up where it
// stopped.
//
// Input: a word choosing the receive size; a byte n and then n + 1 read sizes, used in
// turn (0: the read returns 0; 255: the read fails once); a byte m and then m + 1
// operations of three bytes each; the rest is the byte stream.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "lib/xdr/xdr_rec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvus::fuzz {
namespace {

constexpr uint8_t kReadsNothing = 0;
constexpr uint8_t kReadFails = 255;
constexpr int kMostFailedReads = 8;

// The read callback's side: hands out the byte stream in the scripted sizes.
struct Feeder {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t delivered = 0;
    std::vector<uint8_t> sizes;
    size_t turn = 0;
    bool last_was_nothing = false;
    int failures_left = kMostFailedReads;
    bool failed = false; // a read failed (or the stream ended) during the current step

    int16_t read(char *buffer, uint16_t count) {
        FUZZ_CHECK(count > 0);
        uint8_t scripted = sizes[turn++ % sizes.size()];
        if (scripted == kReadFails && failures_left > 0) {
            --failures_left;
            failed = true;
            return -1;
        }
        // Two reads in a row that return nothing would be a script without end.
        if (scripted == kReadsNothing && !last_was_nothing) {
            last_was_nothing = true;
            return 0;
        }
        last_was_nothing = false;
        if (delivered == size) {
            failed = true;
            return -1;
        }
        size_t n =
            std::min({size_t{std::max<uint8_t>(scripted, 1)}, size_t{count}, size - delivered});
        std::memcpy(buffer, data + delivered, n);
        delivered += n;
        return static_cast<int16_t>(n);
    }
};

int16_t feed(void *handle, char *buffer, uint16_t count) {
    return static_cast<Feeder *>(handle)->read(buffer, count);
}

int16_t no_writes(void *, char *, uint16_t) {
    FUZZ_CHECK(!"a decoding stream writes");
    return -1;
}

// Record marking over the delivered bytes: what the stream must have consumed and
// what it must hand out.
struct Model {
    const uint8_t *data;
    size_t position = 0; // bytes of the stream consumed, headers included
    uint32_t fragment_left = 0;
    bool last_fragment = true; // a new stream yields nothing before a record skip

    enum Outcome { ok, exhausted, starved };

    bool read_header(size_t delivered) {
        if (delivered - position < 4)
            return false;
        const uint8_t *p = data + position;
        uint32_t header = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        position += 4;
        last_fragment = (header & LAST_FRAGMENT_FLAG) != 0;
        fragment_left = header & ~LAST_FRAGMENT_FLAG;
        return true;
    }

    Outcome take(size_t wanted, std::vector<uint8_t> &out, size_t delivered) {
        while (wanted > 0) {
            if (fragment_left == 0) {
                if (last_fragment)
                    return exhausted;
                if (!read_header(delivered))
                    return starved;
                continue;
            }
            size_t chunk = std::min({wanted, size_t{fragment_left}, delivered - position});
            if (chunk == 0)
                return starved;
            out.insert(out.end(), data + position, data + position + chunk);
            position += chunk;
            fragment_left -= static_cast<uint32_t>(chunk);
            wanted -= chunk;
        }
        return ok;
    }

    Outcome skip_to_record_end(size_t delivered) {
        while (fragment_left > 0 || !last_fragment) {
            size_t chunk = std::min(size_t{fragment_left}, delivered - position);
            position += chunk;
            fragment_left -= static_cast<uint32_t>(chunk);
            if (fragment_left > 0)
                return starved;
            if (!last_fragment && !read_header(delivered))
                return starved;
        }
        return ok;
    }
};

enum class Step : uint8_t { get_long, get_bytes, window, skip_record, eof, count };

struct Run {
    Feeder feeder;
    Model model;
    xdr_stream stream{};
    std::string text;

    // A step the model says must fail for want of input happens only when a read failed.
    void check_outcome(bool stream_ok, Model::Outcome expected) {
        FUZZ_CHECK_DETAIL(stream_ok == (expected == Model::ok), text);
        if (expected == Model::starved)
            FUZZ_CHECK_DETAIL(feeder.failed, text);
        if (feeder.failed)
            FUZZ_CHECK_DETAIL(!stream_ok, text);
    }

    void get_long() {
        int32_t value = 0;
        bool ok = stream.ops->get_long(&stream, &value) != 0;
        std::vector<uint8_t> expected;
        check_outcome(ok, model.take(4, expected, feeder.delivered));
        if (ok) {
            uint32_t unit = uint32_t{expected[0]} << 24 | uint32_t{expected[1]} << 16 |
                            uint32_t{expected[2]} << 8 | expected[3];
            FUZZ_CHECK_DETAIL(static_cast<uint32_t>(value) == unit, text);
        }
    }

    void get_bytes(uint16_t count) {
        // Exactly count bytes, so that a write past them is reported.
        std::unique_ptr<char[]> into(new char[std::max<uint16_t>(count, 1)]);
        bool ok = stream.ops->get_bytes(&stream, into.get(), count) != 0;
        std::vector<uint8_t> expected;
        check_outcome(ok, model.take(count, expected, feeder.delivered));
        if (ok && count > 0)
            FUZZ_CHECK_DETAIL(std::memcmp(into.get(), expected.data(), count) == 0, text);
    }

    void window(int16_t length) {
        char *window = static_cast<char *>(stream.ops->inline_window(&stream, length));
        bool buffered = length >= 0 && uint32_t(length) <= model.fragment_left &&
                        feeder.delivered - model.position >= size_t(length);
        FUZZ_CHECK_DETAIL((window != nullptr) == buffered, text);
        if (window && length > 0) {
            FUZZ_CHECK_DETAIL(std::memcmp(window, model.data + model.position, length) == 0, text);
            model.position += length;
            model.fragment_left -= length;
        }
    }

    void skip_record() {
        bool ok = xdrrec_skiprecord(&stream) != 0;
        Model::Outcome expected = model.skip_to_record_end(feeder.delivered);
        check_outcome(ok, expected);
        if (ok)
            model.last_fragment = false;
    }

    void eof() {
        bool at_end = xdrrec_eof(&stream) != 0;
        Model::Outcome skipped = model.skip_to_record_end(feeder.delivered);
        if (skipped == Model::starved)
            FUZZ_CHECK_DETAIL(feeder.failed, text);
        bool expected = skipped != Model::ok || model.position == feeder.delivered;
        FUZZ_CHECK_DETAIL(at_end == expected, text);
    }

    void step(uint8_t kind, uint16_t argument) {
        feeder.failed = false;
        switch (static_cast<Step>(kind % static_cast<uint8_t>(Step::count))) {
        case Step::get_long:
            return get_long();
        case Step::get_bytes:
            return get_bytes(argument % 9000);
        case Step::window:
            return window(static_cast<int16_t>(argument));
        case Step::skip_record:
            return skip_record();
        case Step::eof:
            return eof();
        case Step::count:
            return;
        }
    }
};

} // namespace

int fuzz_xdrrec(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    uint16_t receive_size = control.word();
    Run run{};
    run.feeder.sizes.resize(control.byte() % 16 + 1);
    for (uint8_t &read_size : run.feeder.sizes)
        read_size = control.byte();
    struct Operation {
        uint8_t kind;
        uint16_t argument;
    };
    std::vector<Operation> operations(control.byte() % 32 + 1);
    for (Operation &op : operations) {
        op.kind = control.byte();
        op.argument = control.word();
    }
    run.feeder.data = control.rest();
    run.feeder.size = control.rest_size();
    run.model.data = control.rest();
    run.text = input_text(data, size);

    FakePlatform fake;
    FUZZ_CHECK(xdrrec_try_create(&run.stream, 100, receive_size, &run.feeder, feed, no_writes));
    run.stream.direction = XDR_DIR_DECODE;
    for (const Operation &op : operations)
        run.step(op.kind, op.argument);
    run.stream.ops->destroy(&run.stream);
    check_heap_clear(fake, "after destroy");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_xdrrec)
