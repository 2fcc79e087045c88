// Hostile input for the composite filters and the record-marking stream.
//
// Compositions of strings, counted bytes, arrays, vectors, unions, references and
// optional data are decoded from seeded variants of valid encodings, each at the very
// end of an exact-size heap block, on streams with all, some or no windows, then freed:
// nothing may crash, read outside the input, differ between the two streams or stay
// allocated. Records are then sent through the record-marking stream in fragments of
// random sizes (empty ones too) and delivered in random chunks by a read callback that
// scribbles over the rest of each buffer it is given; valid streams must decode to the
// records sent, hostile ones must only fail.
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/hostile_input.h"
#include "lib/xdr/xdr_internal.h"
#include "lib/xdr/xdr_rec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// ---- A document made of every composite filter ----

// A chain of items through optional pointers.
struct Item {
    char *name;
    uint16_t data_length;
    char *data;
    Item *next;
};

rpc_bool xdr_item(xdr_stream *s, Item *item) {
    return xdr_string(s, &item->name, 32) && xdr_bytes(s, &item->data, &item->data_length, 64) &&
           xdr_pointer(s, reinterpret_cast<char **>(&item->next), sizeof(Item),
                       XDR_FILTER(xdr_item));
}

struct Numbers {
    uint16_t count;
    int16_t *values;
};

// 16-bit elements: moved through one window when the stream lends it.
rpc_bool xdr_numbers(xdr_stream *s, Numbers *numbers) {
    return xdr_array(s, reinterpret_cast<char **>(&numbers->values), &numbers->count, 16,
                     sizeof(int16_t), XDR_FILTER(xdr_int));
}

enum : int16_t { kNumber = 0, kText = 1, kNumbers = 2 };

struct Document {
    int16_t kind;
    union {
        int32_t number;
        char *text;
        Numbers numbers;
    } body;
    uint16_t item_count;
    Item *items;
    char *tags[3];
    int32_t *optional;
    netobj_record blob;
    uint16_t word_count;
    uint32_t *words;
    uint32_t *checksum;
    double ratio;
    float scale;
    rpc_bool flag;
    unsigned char grade;
    char letter;
    uint16_t small;
};

const xdr_union_arm document_arms[] = {
    {kNumber, XDR_FILTER(xdr_long)},
    {kText, XDR_FILTER(xdr_wrapstring)},
    {kNumbers, XDR_FILTER(xdr_numbers)},
    {0, nullptr},
};

rpc_bool xdr_document(xdr_stream *s, Document *d) {
    return xdr_union(s, &d->kind, &d->body, document_arms, XDR_FILTER(xdr_void)) &&
           xdr_array(s, reinterpret_cast<char **>(&d->items), &d->item_count, 4, sizeof(Item),
                     XDR_FILTER(xdr_item)) &&
           xdr_vector(s, reinterpret_cast<char *>(d->tags), 3, sizeof(char *),
                      XDR_FILTER(xdr_wrapstring)) &&
           xdr_pointer(s, reinterpret_cast<char **>(&d->optional), sizeof(int32_t),
                       XDR_FILTER(xdr_long)) &&
           xdr_netobj(s, &d->blob) &&
           xdr_array(s, reinterpret_cast<char **>(&d->words), &d->word_count, 8, sizeof(uint32_t),
                     XDR_FILTER(xdr_u_long)) &&
           xdr_reference(s, reinterpret_cast<char **>(&d->checksum), sizeof(uint32_t),
                         XDR_FILTER(xdr_u_long)) &&
           xdr_double(s, &d->ratio) && xdr_float(s, &d->scale) && xdr_bool(s, &d->flag) &&
           xdr_u_char(s, &d->grade) && xdr_char(s, &d->letter) && xdr_u_short(s, &d->small);
}

void describe_items(Description &d, const Item *item) {
    for (; item != nullptr; item = item->next)
        d.text(item->name).bytes(item->data, item->data_length) << "; ";
}

std::string describe_document(const Document &doc) {
    Description d;
    d << "kind " << doc.kind;
    if (doc.kind == kNumber)
        d << doc.body.number;
    else if (doc.kind == kText)
        d.text(doc.body.text);
    else if (doc.kind == kNumbers)
        for (uint16_t i = 0; doc.body.numbers.values != nullptr && i < doc.body.numbers.count; ++i)
            d << doc.body.numbers.values[i];
    d << "items ";
    for (uint16_t i = 0; doc.items != nullptr && i < doc.item_count; ++i)
        describe_items(d, &doc.items[i]);
    d << "tags ";
    for (const char *tag : doc.tags)
        d.text(tag);
    d << "optional ";
    if (doc.optional)
        d << *doc.optional;
    d << "blob ";
    d.bytes(doc.blob.bytes, doc.blob.length) << "words ";
    for (uint16_t i = 0; doc.words != nullptr && i < doc.word_count; ++i)
        d << doc.words[i];
    d << "checksum ";
    if (doc.checksum)
        d << *doc.checksum;
    uint64_t ratio_bits;
    uint32_t scale_bits;
    std::memcpy(&ratio_bits, &doc.ratio, sizeof ratio_bits);
    std::memcpy(&scale_bits, &doc.scale, sizeof scale_bits);
    d << "scalars " << ratio_bits << scale_bits << doc.flag << doc.grade << doc.letter << doc.small;
    return std::move(d).str();
}

HostileDecoder<Document> document_decoder() {
    HostileDecoder<Document> d;
    d.filter = [](xdr_stream *s, Document &doc) { return xdr_document(s, &doc); };
    d.describe = describe_document;
    return d;
}

// The valid documents: their storage lives in static arrays.
char name_first[] = "first";
char name_empty[] = "";
char name_longest[] = "a name of exactly thirty-two ch.";
char data_odd[] = "\x01\x02\x03";
char data_longest[65] = "sixty-four bytes of data, the most an item may carry, right here";
char tag_a[] = "alpha";
char tag_b[] = "b";
char tag_c[] = "";
char text_body[] = "the body";
char blob_bytes[] = "blob!";
int16_t number_values[] = {-1, 0, 0x7fff, -32768, 42};
uint32_t word_values[] = {0, 1, 0xffffffff, 0x80000000, 7, 8, 9, 10};
int32_t optional_value = -99;
uint32_t checksum_value = 0xc0dec0de;

Bytes encoded_document(int16_t kind, size_t items, bool optional) {
    Item chain[3] = {};
    chain[0] = {name_first, 3, data_odd, &chain[1]};
    chain[1] = {name_longest, 64, data_longest, nullptr};
    chain[2] = {name_empty, 0, nullptr, nullptr};
    Item heads[2] = {chain[0], chain[2]};
    Document d{};
    d.kind = kind;
    if (kind == kNumber)
        d.body.number = -123456;
    else if (kind == kText)
        d.body.text = text_body;
    else if (kind == kNumbers)
        d.body.numbers = {5, number_values};
    d.item_count = static_cast<uint16_t>(items);
    d.items = items ? heads : nullptr;
    d.tags[0] = tag_a;
    d.tags[1] = tag_b;
    d.tags[2] = tag_c;
    d.optional = optional ? &optional_value : nullptr;
    d.blob = {5, blob_bytes};
    d.word_count = 8;
    d.words = word_values;
    d.checksum = &checksum_value;
    d.ratio = -2.5e-300;
    d.scale = 1.5f;
    d.flag = 1;
    d.grade = 0xFF;
    d.letter = 'x';
    d.small = 0xFFFF;
    return encoded_by([&](xdr_stream *s) { return xdr_document(s, &d); });
}

std::vector<Bytes> valid_documents() {
    return {
        encoded_document(kText, 2, true), encoded_document(kNumbers, 1, false),
        encoded_document(kNumber, 0, true),
        encoded_document(77, 0, false), // no arm: the default moves nothing
    };
}

TEST(HostileCompositions, NeverCrashOverreadOrLeak) {
    FakePlatform fake;
    HostileTally tally;
    HostileDecoder<Document> decoder = document_decoder();
    uint64_t seed = 0xd0c5;
    for (const Bytes &valid : valid_documents()) {
        if (!decode_hostile_variants(decoder, valid, ++seed, 300, fake, tally))
            return;
    }
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.refused, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
}

TEST(HostileCompositions, FailedAllocationsLeaveNothingBehind) {
    FakePlatform fake;
    HostileDecoder<Document> decoder = document_decoder();
    std::vector<Bytes> documents = valid_documents();
    // The text; the items: their array, the first one's name and data, the item its
    // pointer leads to with its name and data, the second one's name (no data); the three
    // tags, the optional long, the blob, the words and the checksum.
    EXPECT_EQ(sweep_allocation_failures(decoder, documents[0], fake), 1 + 7 + 3 + 4);
    for (size_t i = 1; i < documents.size(); ++i)
        EXPECT_GT(sweep_allocation_failures(decoder, documents[i], fake), 0);
}

// ---- Counts and lengths with no limit but 16 bits ----

// Lengths and counts of up to 65535: the allocation sizes are what a hostile peer
// chooses, and must be refused when they do not fit 16 bits.
struct Unbounded {
    uint16_t string_count;
    char **strings;
    uint16_t byte_count;
    char *bytes;
    uint16_t number_count;
    int16_t *numbers;
    char *text;
};

rpc_bool xdr_unbounded(xdr_stream *s, Unbounded *u) {
    return xdr_array(s, reinterpret_cast<char **>(&u->strings), &u->string_count, XDR_NO_LIMIT,
                     sizeof(char *), XDR_FILTER(xdr_string)) &&
           xdr_bytes(s, &u->bytes, &u->byte_count, XDR_NO_LIMIT) &&
           xdr_array(s, reinterpret_cast<char **>(&u->numbers), &u->number_count, XDR_NO_LIMIT,
                     sizeof(int16_t), XDR_FILTER(xdr_short)) &&
           xdr_wrapstring(s, &u->text);
}

std::string describe_unbounded(const Unbounded &u) {
    Description d;
    d << "strings ";
    for (uint16_t i = 0; u.strings != nullptr && i < u.string_count; ++i)
        d.text(u.strings[i]);
    d << "bytes ";
    d.bytes(u.bytes, u.byte_count) << "numbers ";
    for (uint16_t i = 0; u.numbers != nullptr && i < u.number_count; ++i)
        d << u.numbers[i];
    d << "text ";
    return std::move(d.text(u.text)).str();
}

TEST(HostileCompositions, UnlimitedCountsNeverCrashOverreadOrLeak) {
    char one[] = "one", three[] = "three";
    char *strings[] = {one, three};
    char bytes[] = "12345";
    int16_t numbers[] = {1, -2, 3};
    char text[] = "end";
    Unbounded valid = {2, strings, 5, bytes, 3, numbers, text};
    Bytes wire = encoded_by([&](xdr_stream *s) { return xdr_unbounded(s, &valid); });

    HostileDecoder<Unbounded> decoder;
    decoder.filter = [](xdr_stream *s, Unbounded &u) { return xdr_unbounded(s, &u); };
    decoder.describe = describe_unbounded;
    FakePlatform fake;
    HostileTally tally;
    if (!decode_hostile_variants(decoder, wire, 0x0b16, 400, fake, tally))
        return;
    EXPECT_GT(tally.accepted, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
    EXPECT_EQ(sweep_allocation_failures(decoder, wire, fake), 6);
}

// ---- The record-marking stream ----

// Calls and replies travel in records too, and their fast paths meet the fragment edges.
std::string describe_call(const rpc_msg &msg) {
    Description d;
    d << msg.xid << msg.cbody.prog << msg.cbody.proc;
    d.bytes(msg.cbody.cred.body, msg.cbody.cred.length);
    return std::move(d.bytes(msg.cbody.verf.body, msg.cbody.verf.length)).str();
}

HostileDecoder<rpc_msg> call_decoder() {
    HostileDecoder<rpc_msg> d;
    d.filter = [](xdr_stream *s, rpc_msg &msg) { return xdr_callmsg(s, &msg); };
    d.describe = describe_call;
    return d;
}

Bytes encoded_call(uint32_t xid, uint16_t cred_length) {
    std::string cred = patterned(cred_length, 0x41);
    char verf[] = "verifier";
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = CALL;
    msg.cbody = {RPC_MSG_VERSION,
                 100000,
                 2,
                 4,
                 {AUTH_UNIX, cred_length ? cred.data() : nullptr, cred_length},
                 {AUTH_SHORT, verf, 8}};
    return encoded_by([&](xdr_stream *s) { return xdr_callmsg(s, &msg); });
}

// A reply whose results are one string, as a TCP client would receive it.
struct TextReply {
    rpc_msg msg;
    char *text;
};

HostileDecoder<TextReply> reply_decoder() {
    HostileDecoder<TextReply> d;
    d.prepare = [](TextReply &r) {
        r.msg.rbody.areply.verf = {AUTH_NULL, nullptr, 0};
        r.msg.rbody.areply.result_object = &r.text;
        r.msg.rbody.areply.result_filter = XDR_FILTER(xdr_wrapstring);
    };
    d.filter = [](xdr_stream *s, TextReply &r) { return xdr_replymsg(s, &r.msg); };
    d.describe = [](const TextReply &r) {
        const accepted_reply &ar = r.msg.rbody.areply;
        Description d;
        d << r.msg.xid << r.msg.rbody.stat << ar.verf.flavor;
        d.bytes(ar.verf.body, ar.verf.length) << ar.stat;
        return std::move(d.text(r.text)).str();
    };
    return d;
}

Bytes encoded_reply(uint32_t xid, uint16_t verf_length) {
    std::string verf = patterned(verf_length, 0x61);
    char text[] = "the results of the call";
    char *results = text;
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = REPLY;
    msg.rbody.stat = MSG_ACCEPTED;
    msg.rbody.areply.verf = {AUTH_SHORT, verf_length ? verf.data() : nullptr, verf_length};
    msg.rbody.areply.stat = SUCCESS;
    msg.rbody.areply.result_object = &results;
    msg.rbody.areply.result_filter = XDR_FILTER(xdr_wrapstring);
    return encoded_by([&](xdr_stream *s) { return xdr_replymsg(s, &msg); });
}

// Decodes the next record with its filter, frees what it made, and tells what it read.
template <typename Record>
std::optional<std::string> decode_record(const HostileDecoder<Record> &decoder, xdr_stream *s) {
    auto record = std::make_unique<Record>();
    decoder.prepare(*record);
    std::optional<std::string> decoded;
    if (decoder.filter(s, *record))
        decoded = decoder.describe(*record);
    xdr_stream f = free_stream();
    decoder.filter(&f, *record);
    return decoded;
}

using RecordDecoder = std::function<std::optional<std::string>(xdr_stream *)>;

template <typename Record>
RecordDecoder record_decoder(HostileDecoder<Record> decoder) {
    return [=](xdr_stream *s) { return decode_record(decoder, s); };
}

// Records in the order they are sent, each with the filter that reads it. Two of them
// end early: their filters must fail at the end of the record instead of reading on
// into the next one, which must still decode as sent.
struct RecordSequence {
    std::vector<Bytes> records;
    std::vector<RecordDecoder> decoders;
    std::vector<std::optional<std::string>> decoded; // what each decodes to, if anything
    int decodable = 0;
};

Bytes cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

RecordSequence record_sequence() {
    RecordDecoder document = record_decoder(document_decoder());
    RecordDecoder call = record_decoder(call_decoder());
    RecordDecoder reply = record_decoder(reply_decoder());
    std::vector<Bytes> documents = valid_documents();
    RecordSequence sequence;
    auto add = [&](Bytes record, const RecordDecoder &decoder) {
        ExactInput in(record);
        xdr_stream s;
        xdrmem_create(&s, in.data(), in.size(), XDR_DIR_DECODE);
        sequence.decoded.push_back(decoder(&s));
        sequence.decodable += sequence.decoded.back().has_value();
        sequence.records.push_back(std::move(record));
        sequence.decoders.push_back(decoder);
    };
    add(documents[0], document);
    add(encoded_call(1, 37), call);
    add(encoded_reply(1, 400), reply);
    add(cut(encoded_call(2, 0), 30), call);
    add(cut(documents[2], documents[2].size() / 2), document);
    add(encoded_reply(2, 0), reply);
    add(documents[1], document);
    add(encoded_call(3, 5), call);
    EXPECT_EQ(sequence.decodable, 6);
    return sequence;
}

// The records cut into fragments of random sizes: now and then an empty fragment that
// does not end its record, or an empty last fragment after the data.
Bytes framed(const std::vector<Bytes> &records, SeededRandom &random) {
    Bytes wire;
    for (const Bytes &record : records) {
        size_t at = 0;
        for (;;) {
            size_t left = record.size() - at;
            size_t n = 0;
            if (left > 0 && !random.one_in(6))
                n = std::min<size_t>(left, 1 + random.below(random.one_in(2) ? 8 : 300));
            bool last = at + n == record.size() && (n > 0 || left == 0) && !random.one_in(5);
            uint32_t header = static_cast<uint32_t>(n) | (last ? corvus::LAST_FRAGMENT_FLAG : 0);
            for (int shift = 24; shift >= 0; shift -= 8)
                wire.push_back(static_cast<uint8_t>(header >> shift));
            wire.insert(wire.end(), record.begin() + static_cast<ptrdiff_t>(at),
                        record.begin() + static_cast<ptrdiff_t>(at + n));
            at += n;
            if (last)
                break;
        }
    }
    return wire;
}

// The other end of a connection: hands out the wire in random chunks, asks to be
// called again now and then, fails a read now and then when it may (a timeout, say, after
// which it goes on), and writes over the rest of every buffer it is given, which the
// stream offered as room and must not read as input.
struct HostilePeer {
    const Bytes &wire;
    SeededRandom random;
    int failures_left = 0; // reads that may still fail before the input ends
    size_t delivered = 0;
    int asked_again = 0;

    bool exhausted() const { return delivered == wire.size(); }

    static int16_t read(void *handle, char *buffer, uint16_t count) {
        auto *peer = static_cast<HostilePeer *>(handle);
        if (peer->asked_again < 2 && peer->random.one_in(8)) {
            ++peer->asked_again;
            return 0;
        }
        peer->asked_again = 0;
        if (peer->exhausted())
            return -1;
        if (peer->failures_left > 0 && peer->random.one_in(16)) {
            --peer->failures_left;
            return -1;
        }
        size_t left = peer->wire.size() - peer->delivered;
        size_t most = peer->random.one_in(4) ? count : std::min<size_t>(count, 24);
        size_t n = std::min<size_t>(left, 1 + peer->random.below(static_cast<uint32_t>(most)));
        std::memcpy(buffer, peer->wire.data() + peer->delivered, n);
        std::memset(buffer + n, 0xA5, count - n);
        peer->delivered += n;
        return static_cast<int16_t>(n);
    }

    // The stream only reads here.
    static int16_t write(void *, char *, uint16_t) { return -1; }
};

bool sound_receive_state(xdr_stream *s) {
    const corvus::xdr_record_state *rs = corvus::record_state_of(s);
    return rs->receive_start <= rs->receive_next && rs->receive_next <= rs->receive_end &&
           rs->receive_end <= rs->receive_start + rs->receive_capacity && rs->fragment_left >= 0;
}

constexpr uint16_t kAreaSizes[] = {0, 100, 101, 260, 1000, 8000};

uint16_t random_area_size(SeededRandom &random) {
    return kAreaSizes[random.below(static_cast<uint32_t>(std::size(kAreaSizes)))];
}

struct RecordRun {
    int decoded = 0;      // records decoded
    int refused = 0;      // records whose filter failed
    int failed_reads = 0; // reads the peer failed before the input ended
    bool ended = false;   // xdrrec_skiprecord failed with the input used up
};

// What a run may expect of the records it reads.
enum class Expect {
    anything,         // a hostile wire: only soundness
    records_as_sent,  // a valid wire: each record decoded is the one sent
    every_record_sent // ... and every one sent decodes, then the input ends
};

struct PeerShape {
    uint64_t seed;
    uint16_t area_size;
    int failed_reads = 0; // how many reads may fail before the input ends
};

// Reads records until the input ends (or a few more than were sent), with xdrrec_eof
// asked at random between them. A xdrrec_skiprecord that failed before the input ended
// is tried again, as the TCP client does with its next call after a timeout.
RecordRun read_records(const Bytes &wire, PeerShape shape, FakePlatform &fake,
                       const RecordSequence &sequence, Expect expect) {
    const bool every_record = expect == Expect::every_record_sent;
    RecordRun run;
    HostilePeer peer{wire, SeededRandom(shape.seed), shape.failed_reads};
    xdr_stream s{};
    if (!corvus::xdrrec_try_create(&s, shape.area_size, shape.area_size, &peer, HostilePeer::read,
                                   HostilePeer::write)) {
        run.ended = true;
        return run;
    }
    s.direction = XDR_DIR_DECODE;
    long stream_blocks = fake.live_allocations();
    RecordDecoder after_the_last = sequence.decoders[0];
    size_t sent = sequence.records.size();
    int retries_left = shape.failed_reads;
    for (size_t r = 0; r < sent + 2;) {
        if (!xdrrec_skiprecord(&s)) {
            EXPECT_TRUE(sound_receive_state(&s));
            if (peer.exhausted() || retries_left-- == 0) {
                run.ended = peer.exhausted();
                break;
            }
            continue;
        }
        std::optional<std::string> got = r < sent ? sequence.decoders[r](&s) : after_the_last(&s);
        EXPECT_TRUE(sound_receive_state(&s));
        EXPECT_EQ(fake.live_allocations(), stream_blocks) << "record " << r;
        (got ? run.decoded : run.refused) += 1;
        std::optional<std::string> sent_as = r < sent ? sequence.decoded[r] : std::nullopt;
        if (every_record || (expect == Expect::records_as_sent && (got || !sent_as))) {
            EXPECT_EQ(got, sent_as) << "record " << r;
        }
        if (peer.random.one_in(3) || (every_record && r + 1 == sent)) {
            rpc_bool at_end = xdrrec_eof(&s);
            EXPECT_TRUE(sound_receive_state(&s));
            if (every_record && r + 1 == sent) {
                EXPECT_TRUE(at_end) << "after the last record";
            }
        }
        if (::testing::Test::HasFailure())
            break;
        ++r;
    }
    corvus::xdr_destroy(&s);
    EXPECT_EQ(fake.live_allocations(), 0);
    run.failed_reads = shape.failed_reads - peer.failures_left;
    return run;
}

TEST(HostileRecordStreams, ValidRecordsDecodeWhateverTheFragmentsAndChunks) {
    FakePlatform fake;
    RecordSequence sequence = record_sequence();
    SeededRandom random(0xf4a9);
    int records = 0;
    for (int i = 0; i < 300 && !HasFailure(); ++i) {
        Bytes wire = framed(sequence.records, random);
        PeerShape shape{random.next(), random_area_size(random)};
        RecordRun run = read_records(wire, shape, fake, sequence, Expect::every_record_sent);
        EXPECT_TRUE(run.ended);
        records += run.decoded;
    }
    RecordProperty("records", records);
}

// Each failed read costs at most the record being read: the stream's accounting stays
// exact, so the next xdrrec_skiprecord finds the start of the next record.
TEST(HostileRecordStreams, AFailedReadCostsOnlyItsOwnRecord) {
    FakePlatform fake;
    RecordSequence sequence = record_sequence();
    SeededRandom random(0x7173);
    int records = 0, failed_reads = 0;
    for (int i = 0; i < 300 && !HasFailure(); ++i) {
        Bytes wire = framed(sequence.records, random);
        PeerShape shape{random.next(), random_area_size(random),
                        1 + static_cast<int>(random.below(3))};
        RecordRun run = read_records(wire, shape, fake, sequence, Expect::records_as_sent);
        EXPECT_TRUE(run.ended);
        EXPECT_GE(run.decoded, sequence.decodable - run.failed_reads);
        records += run.decoded;
        failed_reads += run.failed_reads;
    }
    EXPECT_GT(failed_reads, 300);
    RecordProperty("records", records);
}

TEST(HostileRecordStreams, HostileFramingNeverCrashesOverreadsOrLeaks) {
    FakePlatform fake;
    RecordSequence sequence = record_sequence();
    SeededRandom random(0xbad5);
    RecordRun total;
    for (int i = 0; i < 800 && !HasFailure(); ++i) {
        Bytes wire = randomly_edited(framed(sequence.records, random), random);
        PeerShape shape{random.next(), random_area_size(random), static_cast<int>(random.below(2))};
        RecordRun run = read_records(wire, shape, fake, sequence, Expect::anything);
        total.decoded += run.decoded;
        total.refused += run.refused;
    }
    EXPECT_GT(total.decoded, 0);
    EXPECT_GT(total.refused, 0);
    RecordProperty("records", total.decoded + total.refused);
}

// An allocation that fails inside one record fails that record alone: the next
// xdrrec_skiprecord finds the start of the following one, which decodes as sent.
TEST(HostileRecordStreams, AFailedAllocationCostsOnlyItsOwnRecord) {
    FakePlatform fake;
    RecordSequence sequence = record_sequence();
    SeededRandom random(0xa110c);
    Bytes wire = framed(sequence.records, random);
    PeerShape shape{1, 260};
    long before = fake.allocation_count();
    read_records(wire, shape, fake, sequence, Expect::every_record_sent);
    long needed = fake.allocation_count() - before;
    ASSERT_GT(needed, 2);
    for (long k = 1; k <= needed && !HasFailure(); ++k) {
        fake.clear_output();
        fake.fail_allocation(static_cast<int>(k));
        RecordRun run = read_records(wire, shape, fake, sequence, Expect::records_as_sent);
        fake.allow_allocations();
        EXPECT_NE(fake.stderr_text().find(": out of memory\n"), std::string::npos) << k;
        if (k <= 2) {
            // The stream's own blocks: nothing was made, nothing is left.
            EXPECT_EQ(fake.stderr_text(), "xdrrec_create: out of memory\n");
            EXPECT_EQ(run.decoded, 0);
        } else {
            EXPECT_GE(run.decoded, sequence.decodable - 1) << k;
        }
    }
}

} // namespace
