// The record-marking stream written in arbitrary steps (units, runs of bytes, windows,
// records ended now or later) over a send area of arbitrary size, through a write
// callback that may fail or take less than it is given. Every write-out is whole
// fragments, never larger than the send area; while no write-out fails, every put
// succeeds and the records that come out are exactly what was put, record by record.
//
// Input: a word choosing the send size; a byte n and then n + 1 write outcomes, used in
// turn (255: the write fails; 254: the write takes one byte less; anything else: the write
// takes everything); a byte m and then m + 1 steps of three bytes each; the rest is
// the bytes the steps put.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"
#include "lib/xdr/xdr_rec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvus::fuzz {
namespace {

constexpr uint8_t kWriteFails = 255;
constexpr uint8_t kWriteShort = 254;

// The send area a requested size gives: below 100 the default of 4000, above 8000 the
// largest, 8000, and whole units.
uint16_t send_area_for(uint16_t requested) {
    uint32_t size = requested < 100 ? 4000 : requested > 8000 ? 8000 : requested;
    return static_cast<uint16_t>((size + 3) & ~3u);
}

struct Writer {
    std::vector<uint8_t> outcomes;
    size_t turn = 0;
    std::vector<Bytes> writes; // what each write-out that succeeded carried
    bool failed = false;       // some write-out has failed

    int16_t write(const char *buffer, uint16_t count) {
        FUZZ_CHECK(count > 0);
        uint8_t outcome = outcomes[turn++ % outcomes.size()];
        if (outcome == kWriteFails || (outcome == kWriteShort && count > 1)) {
            failed = true;
            return outcome == kWriteFails ? -1 : static_cast<int16_t>(count - 1);
        }
        writes.emplace_back(buffer, buffer + count);
        return static_cast<int16_t>(count);
    }
};

int16_t take_write(void *handle, char *buffer, uint16_t count) {
    return static_cast<Writer *>(handle)->write(buffer, count);
}

int16_t no_reads(void *, char *, uint16_t) {
    FUZZ_CHECK(!"an encoding stream reads");
    return -1;
}

enum class Step : uint8_t { put_long, put_bytes, window, end_record, count };

struct Run {
    Writer writer;
    xdr_stream stream{};
    const uint8_t *pool;
    size_t pool_size;
    size_t pool_next = 0;
    std::vector<Bytes> records{Bytes{}}; // what was put, the last one still open
    std::string text;

    Bytes from_pool(size_t count) {
        Bytes bytes(count);
        for (uint8_t &b : bytes)
            b = pool_size ? pool[pool_next++ % pool_size] : 0;
        return bytes;
    }

    // A put that fails is allowed only once a write-out has failed; what it put is then
    // unknown, and so is everything after it.
    void check_put(bool ok, const Bytes &bytes) {
        FUZZ_CHECK_DETAIL(ok || writer.failed, text);
        records.back().insert(records.back().end(), bytes.begin(), bytes.end());
    }

    void step(uint8_t kind, uint16_t argument) {
        switch (static_cast<Step>(kind % static_cast<uint8_t>(Step::count))) {
        case Step::put_long: {
            auto value = static_cast<int32_t>(uint32_t{argument} * 0x10001u);
            Bytes unit = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
            return check_put(stream.ops->put_long(&stream, &value) != 0, unit);
        }
        case Step::put_bytes: {
            Bytes bytes = from_pool(argument % 9000);
            return check_put(stream.ops->put_bytes(&stream, bytes.data(),
                                                   static_cast<uint16_t>(bytes.size())) != 0,
                             bytes);
        }
        case Step::window: {
            auto length = static_cast<int16_t>(argument % 64 - 8);
            char *window = static_cast<char *>(stream.ops->inline_window(&stream, length));
            FUZZ_CHECK_DETAIL(length >= 0 || window == nullptr, text);
            if (window && length > 0) {
                Bytes bytes = from_pool(static_cast<size_t>(length));
                std::memcpy(window, bytes.data(), bytes.size());
                records.back().insert(records.back().end(), bytes.begin(), bytes.end());
            }
            return;
        }
        case Step::end_record: {
            bool ok = xdrrec_endofrecord(&stream, argument & 1) != 0;
            FUZZ_CHECK_DETAIL(ok || writer.failed, text);
            records.emplace_back();
            return;
        }
        case Step::count:
            return;
        }
    }

    // Each write-out is whole fragments and fits the send area; while nothing failed,
    // the records written are the records put.
    void check_output(uint16_t send_area) {
        Bytes all;
        for (const Bytes &write : writer.writes) {
            FUZZ_CHECK_DETAIL(write.size() <= send_area, text);
            size_t at = 0;
            while (at < write.size()) {
                FUZZ_CHECK_DETAIL(write.size() - at >= 4, text);
                uint32_t length = (uint32_t{write[at]} << 24 | uint32_t{write[at + 1]} << 16 |
                                   uint32_t{write[at + 2]} << 8 | write[at + 3]) &
                                  0x7FFFFFFFu;
                FUZZ_CHECK_DETAIL(write.size() - at - 4 >= length, text);
                at += 4 + length;
            }
            all.insert(all.end(), write.begin(), write.end());
        }
        if (writer.failed)
            return;
        std::vector<RecordPiece> written = records_in(all.data(), all.size());
        FUZZ_CHECK_DETAIL(written.size() == records.size() - 1, text);
        for (size_t i = 0; i < written.size(); ++i) {
            FUZZ_CHECK_DETAIL(written[i].complete, text);
            FUZZ_CHECK_DETAIL(written[i].data == records[i], text);
        }
    }
};

} // namespace

int fuzz_xdrrec_write(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    uint16_t send_size = control.word();
    Run run;
    run.writer.outcomes.resize(control.byte() % 16 + 1);
    for (uint8_t &outcome : run.writer.outcomes)
        outcome = control.byte();
    struct Operation {
        uint8_t kind;
        uint16_t argument;
    };
    std::vector<Operation> operations(control.byte() % 32 + 1);
    for (Operation &op : operations) {
        op.kind = control.byte();
        op.argument = control.word();
    }
    run.pool = control.rest();
    run.pool_size = control.rest_size();
    run.text = input_text(data, size);

    FakePlatform fake;
    FUZZ_CHECK(xdrrec_try_create(&run.stream, send_size, 100, &run.writer, no_reads, take_write));
    run.stream.direction = XDR_DIR_ENCODE;
    for (const Operation &op : operations)
        run.step(op.kind, op.argument);
    // The last record goes out now.
    FUZZ_CHECK_DETAIL(xdrrec_endofrecord(&run.stream, 1) || run.writer.failed, run.text);
    run.records.emplace_back();
    run.check_output(send_area_for(send_size));
    run.stream.ops->destroy(&run.stream);
    check_heap_clear(fake, "after destroy");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_xdrrec_write)
