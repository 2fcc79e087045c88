// The key-value example's bytes on the wire, now that its filters are written from kv.x:
// the arguments and results of sample PUT, GET and KEYS calls encode to the bytes the
// example's earlier hand-written filters sent (the results of GET and KEYS now behind a
// status), decode back to the same values, and keep the same bounds.
#include "kv.h"

#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// The two entries the example client stores.
char *text(const char *s) {
    // The string fields are plain char *, so the const of a literal is cast away here. Nothing may
    // write to or free these strings, so objects built with text() must not be passed to xdr_free.
    return const_cast<char *>(s);
}
kv_tag colour_tags[] = {text("demo"), text("paint")};
// The expiry is optional and held by pointer, so the value needs an object of its own; null means
// no expiry, as in shape.
int32_t ten_minutes = 600;
kv_entry colour = {text("colour"), text("ultramarine"), {2, colour_tags}, &ten_minutes};
kv_entry shape = {text("shape"), text("dodecahedron"), {0, nullptr}, nullptr};

// A string goes out as a four-byte length, its bytes and zeros up to a multiple of four: "colour"
// is 6 bytes and gets 2 zeros, "ultramarine" is 11 and gets 1.
const char *const colour_hex = "00000006 636f6c6f 75720000"          // key "colour"
                               "0000000b 756c7472 616d6172 696e6500" // value "ultramarine"
                               "00000002"                            // two tags:
                               "00000004 64656d6f"                   //   "demo"
                               "00000005 7061696e 74000000"          //   "paint"
                               "00000001 00000258";                  // expires: 600

// The stream's position after the filter has run is the number of bytes written, and only that
// much of the buffer is turned into hex. A refusing filter is reported here, and the comparison in
// the caller still runs.
template <typename T>
std::string encoded(rpc_bool (*filter)(xdr_stream *, T *), T *object) {
    char buffer[1024];
    xdr_stream stream;
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_TRUE(filter(&stream, object));
    return to_hex(buffer, stream.ops->get_position(&stream));
}

// The wire bytes last only for this call, so the decoded object must own its strings rather than
// point into them. The caller releases it with xdr_free.
template <typename T>
rpc_bool decoded(rpc_bool (*filter)(xdr_stream *, T *), const std::string &wire, T *object) {
    std::vector<char> bytes = from_hex(wire);
    xdr_stream stream;
    xdrmem_create(&stream, bytes.data(), static_cast<uint16_t>(bytes.size()), XDR_DIR_DECODE);
    return filter(&stream, object);
}

TEST(KvWire, CallArgumentsEncodeAsTheHandWrittenFiltersDid) {
    EXPECT_EQ(encoded(xdr_kv_entry, &colour), to_hex(hex(colour_hex))) << "PUT colour";
    EXPECT_EQ(encoded(xdr_kv_entry, &shape), to_hex(hex("00000005 73686170 65000000"
                                                        "0000000c 646f6465 63616865 64726f6e"
                                                        "00000000 00000000")))
        << "PUT shape: no tags, no expiry";
    kv_key key = text("colour");
    EXPECT_EQ(encoded(xdr_kv_key, &key), to_hex(hex("00000006 636f6c6f 75720000"))) << "GET";
}

TEST(KvWire, RepliesEncodeAsTheHandWrittenFiltersDid) {
    rpc_bool stored = 1;
    EXPECT_EQ(encoded(xdr_bool, &stored), to_hex(hex("00000001"))) << "PUT";
    kv_optional_entry found = &colour;
    // A pointer type encodes as a presence word: 1 followed by the entry when it is set, 0 alone
    // when it is null.
    EXPECT_EQ(encoded(xdr_kv_optional_entry, &found),
              to_hex(hex(std::string("00000001") + colour_hex)))
        << "GET of a stored key";
    kv_optional_entry absent = nullptr;
    EXPECT_EQ(encoded(xdr_kv_optional_entry, &absent), to_hex(hex("00000000"))) << "GET absent";
    kv_key keys[] = {text("colour"), text("shape")};
    kv_key_list list = {2, keys};
    EXPECT_EQ(encoded(xdr_kv_key_list, &list),
              to_hex(hex("00000002 00000006 636f6c6f 75720000 00000005 73686170 65000000")))
        << "KEYS";
}

// The answers of GET and KEYS lead with a status: KV_OK and the result, or KV_USE_TCP
// alone (4 bytes), what a UDP caller gets when the result would make the answer more
// than twice as long as its call.
TEST(KvWire, ResultsLeadWithTheirStatus) {
    kv_get_result get{};
    get.status = KV_OK;
    get.entry = &colour;
    EXPECT_EQ(encoded(xdr_kv_get_result, &get),
              to_hex(hex(std::string("00000000 00000001") + colour_hex)));
    get.entry = nullptr;
    EXPECT_EQ(encoded(xdr_kv_get_result, &get), to_hex(hex("00000000 00000000")));
    get.status = KV_USE_TCP;
    EXPECT_EQ(encoded(xdr_kv_get_result, &get), to_hex(hex("00000001")));

    kv_key keys[] = {text("colour"), text("shape")};
    kv_keys_result listing{};
    listing.status = KV_OK;
    listing.keys = {2, keys};
    EXPECT_EQ(encoded(xdr_kv_keys_result, &listing),
              to_hex(hex("00000000 00000002 00000006 636f6c6f 75720000 00000005 73686170 "
                         "65000000")));
    listing.status = KV_USE_TCP;
    EXPECT_EQ(encoded(xdr_kv_keys_result, &listing), to_hex(hex("00000001")));
}

TEST(KvWire, AStoredEntryDecodesBackAndIsFreed) {
    // Starting from null makes the filter allocate the entry; an uninitialised pointer would be
    // taken for storage to decode into.
    kv_optional_entry entry = nullptr;
    ASSERT_TRUE(decoded(xdr_kv_optional_entry, std::string("00000001") + colour_hex, &entry));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->key, "colour");
    EXPECT_STREQ(entry->value, "ultramarine");
    ASSERT_EQ(entry->tags.count, 2);
    EXPECT_STREQ(entry->tags.elements[0], "demo");
    EXPECT_STREQ(entry->tags.elements[1], "paint");
    ASSERT_NE(entry->expires, nullptr);
    EXPECT_EQ(*entry->expires, 600);
    // The address of the pointer is passed, so the filter can free the entry with all it holds and
    // then set the pointer to null.
    xdr_free(XDR_FILTER(xdr_kv_optional_entry), &entry);
    EXPECT_EQ(entry, nullptr);
}

// The bounds the hand-written filters held: 64-byte keys, 256-byte values, 8 tags of 32
// bytes, 64 keys in a listing. One past each is refused, as before.
TEST(KvWire, TheBoundsAreTheOnesTheExampleAlwaysHad) {
    std::string key64(64, 'k'), key65(65, 'k'), value257(257, 'v'), tag33(33, 't');
    kv_entry entry = {key64.data(), text("v"), {0, nullptr}, nullptr};
    // Large enough for every case below (65 one-letter keys need 4 + 65 * 8 = 524 bytes), so a
    // refusal comes from a bound and not from lack of room.
    char buffer[2048];
    xdr_stream stream;
    // The stream is set up afresh for each attempt, so what a refused entry left behind does not
    // use up space for the next.
    auto encodes = [&](kv_entry *e) {
        xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
        return xdr_kv_entry(&stream, e);
    };
    EXPECT_TRUE(encodes(&entry)) << "64-byte key";
    entry.key = key65.data();
    EXPECT_FALSE(encodes(&entry)) << "65-byte key";
    // The overlong field is put back to a short one before the next is tried, so that each refusal
    // has a single cause.
    entry.key = text("k");
    entry.value = value257.data();
    EXPECT_FALSE(encodes(&entry)) << "257-byte value";
    entry.value = text("v");
    kv_tag nine[9] = {text("a"), text("b"), text("c"), text("d"), text("e"),
                      text("f"), text("g"), text("h"), text("i")};
    entry.tags = {8, nine};
    EXPECT_TRUE(encodes(&entry)) << "8 tags";
    entry.tags = {9, nine};
    EXPECT_FALSE(encodes(&entry)) << "9 tags";
    nine[0] = tag33.data();
    entry.tags = {1, nine};
    EXPECT_FALSE(encodes(&entry)) << "33-byte tag";

    std::vector<kv_key> many(65, text("k"));
    kv_key_list list = {64, many.data()};
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_TRUE(xdr_kv_key_list(&stream, &list)) << "64 keys";
    list.count = 65;
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_FALSE(xdr_kv_key_list(&stream, &list)) << "65 keys";
}

} // namespace
