// The key-value example end to end, both sides written by corvus-idl from kv.x: in a
// namespace of the test's own, corvus-portmapper and kv_server run as child processes and
// the generated client stubs call the server over UDP and over TCP, finding its port
// through the port mapper (port 0).
#include "tests/tools/daemon_fixture.h"

#include "kv.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <unistd.h>

namespace corvus::tools_test {
namespace {

enum class path { udp, tcp };
void PrintTo(path p, std::ostream *out) {
    *out << (p == path::udp ? "UDP" : "TCP");
}

char *text(const char *s) {
    return const_cast<char *>(s);
}

class GeneratedKeyValue : public DaemonFixture, public ::testing::WithParamInterface<path> {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped())
            return;
        start_daemon();
        ASSERT_NE(start_kv_server(), 0);
        sockaddr_in server = ipv4("127.0.0.1", 0); // ask the port mapper
        client = GetParam() == path::tcp
                     ? clnttcp_create(&server, KV_PROGRAM, KV_VERSION, &socket, 0, 0)
                     : clntudp_create(&server, KV_PROGRAM, KV_VERSION, timeval{1, 0}, &socket);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (client)
            client->ops->destroy(client);
        if (socket != ANY_SOCKET)
            ::close(socket);
        DaemonFixture::TearDown(); // stops and reaps the server, then the port mapper
    }

    rpc_bool put(kv_entry entry) {
        rpc_bool stored = 0;
        EXPECT_EQ(kv_put_1(client, &entry, &stored, timeout), RPC_SUCCESS) << entry.key;
        return stored;
    }

    const timeval timeout = {5, 0};
    int16_t socket = ANY_SOCKET;
    rpc_client *client = nullptr;
};

TEST_P(GeneratedKeyValue, StubsStoreReadAndListThroughTheGeneratedServer) {
    EXPECT_EQ(kv_null_1(client, timeout), RPC_SUCCESS);

    kv_tag tags[] = {text("demo"), text("paint")};
    int32_t ten_minutes = 600;
    EXPECT_TRUE(put({text("colour"), text("ultramarine"), {2, tags}, &ten_minutes}));
    EXPECT_TRUE(put({text("shape"), text("dodecahedron"), {0, nullptr}, nullptr}));

    kv_key key = text("colour");
    kv_optional_entry found = nullptr;
    ASSERT_EQ(kv_get_1(client, &key, &found, timeout), RPC_SUCCESS);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->key, "colour");
    EXPECT_STREQ(found->value, "ultramarine");
    ASSERT_EQ(found->tags.count, 2);
    EXPECT_STREQ(found->tags.elements[0], "demo");
    EXPECT_STREQ(found->tags.elements[1], "paint");
    ASSERT_NE(found->expires, nullptr);
    EXPECT_EQ(*found->expires, 600);
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_kv_optional_entry), &found));

    key = text("missing");
    ASSERT_EQ(kv_get_1(client, &key, &found, timeout), RPC_SUCCESS);
    EXPECT_EQ(found, nullptr) << "an unknown key comes back absent";

    kv_key_list list = {0, nullptr};
    ASSERT_EQ(kv_keys_1(client, &list, timeout), RPC_SUCCESS);
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.elements[0], "colour");
    EXPECT_STREQ(list.elements[1], "shape");
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_kv_key_list), &list));

    const std::string log = kv_output();
    for (const char *line : {"kv_server: PUT \"colour\" from", "kv_server: GET \"missing\" from",
                             "kv_server: KEYS from"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A second PUT of a key replaces its entry in place; once the store's 64 places are
// taken a new key is refused with false while stored ones can still be replaced.
TEST_P(GeneratedKeyValue, ReplacingKeepsOnePlaceAndAFullStoreRefusesNewKeys) {
    EXPECT_TRUE(put({text("colour"), text("ultramarine"), {0, nullptr}, nullptr}));
    EXPECT_TRUE(put({text("colour"), text("vermilion"), {0, nullptr}, nullptr}));
    kv_key key = text("colour");
    kv_optional_entry found = nullptr;
    ASSERT_EQ(kv_get_1(client, &key, &found, timeout), RPC_SUCCESS);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->value, "vermilion");
    EXPECT_EQ(found->expires, nullptr);
    xdr_free(XDR_FILTER(xdr_kv_optional_entry), &found);

    for (int i = 1; i < 64; ++i) {
        std::string name = "key" + std::to_string(i);
        ASSERT_TRUE(put({name.data(), text("v"), {0, nullptr}, nullptr})) << name;
    }
    EXPECT_FALSE(put({text("one too many"), text("v"), {0, nullptr}, nullptr}));
    EXPECT_TRUE(put({text("colour"), text("cobalt"), {0, nullptr}, nullptr}));

    kv_key_list list = {0, nullptr};
    ASSERT_EQ(kv_keys_1(client, &list, timeout), RPC_SUCCESS);
    EXPECT_EQ(list.count, 64);
    xdr_free(XDR_FILTER(xdr_kv_key_list), &list);
}

INSTANTIATE_TEST_SUITE_P(Transports, GeneratedKeyValue, ::testing::Values(path::udp, path::tcp),
                         [](const ::testing::TestParamInfo<path> &info) {
                             return std::string(info.param == path::udp ? "Udp" : "Tcp");
                         });

} // namespace
} // namespace corvus::tools_test
