// The key-value example end to end, both sides written by corvus-idl from kv.x: in a
// namespace of the test's own, corvus-portmapper and kv_server run as child processes and
// the generated client stubs call the server over UDP and over TCP, finding its port
// through the port mapper (port 0); over udp6 and tcp6 too, at the ports the port mapper
// maps them to (asked with version-4 GETADDR over IPv4, which the daemon serves).
#include "tests/tools/daemon_fixture.h"

#include "kv.h"
#include "lib/clnt/clnt_internal.h"

#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace corvus::tools_test {
namespace {

enum class path { udp, tcp, udp6, tcp6 };
const char *name_of(path p) {
    switch (p) {
    case path::udp:
        return "Udp";
    case path::tcp:
        return "Tcp";
    case path::udp6:
        return "Udp6";
    case path::tcp6:
        return "Tcp6";
    }
    return "?";
}
void PrintTo(path p, std::ostream *out) {
    *out << name_of(p);
}
bool over_tcp(path p) {
    return p == path::tcp || p == path::tcp6;
}

// The universal address the port mapper maps program/version on netid to, through
// version-4 GETADDR over UDP on 127.0.0.1; empty when there is none.
rpc_bool xdr_uaddr_text(xdr_stream *s, char **text) {
    return xdr_string(s, text, RPCB_UADDR_MAX);
}
std::string mapped_uaddr(uint32_t program, uint32_t version, const char *netid) {
    sockaddr_in port_mapper = ipv4("127.0.0.1", 111);
    int16_t socket = ANY_SOCKET;
    rpc_client *c = clntudp_create(&port_mapper, RPCB_PROG, RPCB_VERS4, {1, 0}, &socket);
    if (!c)
        return "";
    rpcb query = {program, version, const_cast<char *>(netid), const_cast<char *>(""),
                  const_cast<char *>("")};
    char *uaddr = nullptr;
    std::string found;
    if (c->ops->call(c, RPCBPROC_GETADDR, XDR_FILTER(xdr_rpcb), &query, XDR_FILTER(xdr_uaddr_text),
                     &uaddr, {5, 0}) == RPC_SUCCESS &&
        uaddr)
        found = uaddr;
    xdr_free(XDR_FILTER(xdr_uaddr_text), &uaddr);
    c->ops->destroy(c);
    ::close(socket);
    return found;
}

// A client of the key-value program on [::1] at the port udp6 or tcp6 is mapped to.
rpc_client *ipv6_client(path p, int16_t *socket) {
    const char *netid = p == path::udp6 ? "udp6" : "tcp6";
    std::string uaddr = mapped_uaddr(KV_PROGRAM, KV_VERSION, netid);
    sockaddr_in6 server{};
    uint16_t length = sizeof server;
    if (!rpcb_uaddr2taddr(uaddr.c_str(), AF_INET6, reinterpret_cast<sockaddr *>(&server),
                          &length)) {
        ADD_FAILURE() << netid << " is mapped to '" << uaddr << "'";
        return nullptr;
    }
    server.sin6_addr = in6addr_loopback;
    server_endpoint endpoint = ipv6_endpoint(server);
    if (p == path::udp6)
        return clntudp_endpoint_create(endpoint, KV_PROGRAM, KV_VERSION, {1, 0}, socket,
                                       DEFAULT_MESSAGE_SIZE, DEFAULT_MESSAGE_SIZE,
                                       own_socket::unconnected);
    return clnttcp_endpoint_create(endpoint, KV_PROGRAM, KV_VERSION, socket, 0, 0, -1);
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
        if (GetParam() == path::udp6 || GetParam() == path::tcp6)
            client = ipv6_client(GetParam(), &socket);
        else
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

    // Both answers fit within twice their calls, so UDP gets them too.
    kv_key key = text("colour");
    kv_get_result answer{};
    ASSERT_EQ(kv_get_1(client, &key, &answer, timeout), RPC_SUCCESS);
    ASSERT_EQ(answer.status, KV_OK);
    const kv_entry *found = answer.entry;
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->key, "colour");
    EXPECT_STREQ(found->value, "ultramarine");
    ASSERT_EQ(found->tags.count, 2);
    EXPECT_STREQ(found->tags.elements[0], "demo");
    EXPECT_STREQ(found->tags.elements[1], "paint");
    ASSERT_NE(found->expires, nullptr);
    EXPECT_EQ(*found->expires, 600);
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_kv_get_result), &answer));

    key = text("missing");
    ASSERT_EQ(kv_get_1(client, &key, &answer, timeout), RPC_SUCCESS);
    ASSERT_EQ(answer.status, KV_OK);
    EXPECT_EQ(answer.entry, nullptr) << "an unknown key comes back absent";

    kv_keys_result listing{};
    ASSERT_EQ(kv_keys_1(client, &listing, timeout), RPC_SUCCESS);
    ASSERT_EQ(listing.status, KV_OK);
    ASSERT_EQ(listing.keys.count, 2);
    EXPECT_STREQ(listing.keys.elements[0], "colour");
    EXPECT_STREQ(listing.keys.elements[1], "shape");
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_kv_keys_result), &listing));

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
    kv_get_result answer{};
    ASSERT_EQ(kv_get_1(client, &key, &answer, timeout), RPC_SUCCESS);
    ASSERT_EQ(answer.status, KV_OK);
    ASSERT_NE(answer.entry, nullptr);
    EXPECT_STREQ(answer.entry->value, "vermilion");
    EXPECT_EQ(answer.entry->expires, nullptr);
    xdr_free(XDR_FILTER(xdr_kv_get_result), &answer);

    for (int i = 1; i < 64; ++i) {
        std::string name = "key" + std::to_string(i);
        ASSERT_TRUE(put({name.data(), text("v"), {0, nullptr}, nullptr})) << name;
    }
    EXPECT_FALSE(put({text("one too many"), text("v"), {0, nullptr}, nullptr}));
    EXPECT_TRUE(put({text("colour"), text("cobalt"), {0, nullptr}, nullptr}));

    // The listing of 64 keys is 764 bytes: over TCP it comes whole; over UDP, far more
    // than twice the 40-byte call, it is refused with KV_USE_TCP.
    kv_keys_result listing{};
    ASSERT_EQ(kv_keys_1(client, &listing, timeout), RPC_SUCCESS);
    if (over_tcp(GetParam())) {
        ASSERT_EQ(listing.status, KV_OK);
        EXPECT_EQ(listing.keys.count, 64);
    } else {
        EXPECT_EQ(listing.status, KV_USE_TCP);
    }
    xdr_free(XDR_FILTER(xdr_kv_keys_result), &listing);
}

// ---- No answer over UDP longer than twice its call ----

// The largest entry the store takes under a key of its own: 64-character key, 256-character
// value, 8 tags of 32 characters and an expiry.
struct LargestEntry {
    explicit LargestEntry(int n) : key(64, 'k'), value(256, 'v') {
        std::string number = std::to_string(n);
        key.replace(0, number.size(), number);
        for (int i = 0; i < KV_TAGS_MAX; ++i)
            tag_texts.push_back(std::string(32, static_cast<char>('a' + i)));
        for (std::string &t : tag_texts)
            tags.push_back(t.data());
    }
    kv_entry entry() {
        return {
            key.data(), value.data(), {static_cast<uint16_t>(tags.size()), tags.data()}, &expires};
    }
    std::string key, value;
    std::vector<std::string> tag_texts;
    std::vector<kv_tag> tags;
    int32_t expires = 3600;
};

class KeyValueAnswers : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped())
            return;
        start_daemon();
        ASSERT_NE(start_kv_server(), 0);
    }

    // A call with null credentials (the shortest calls there are) and what came back.
    struct Exchange {
        std::string what;
        size_t call = 0, answer = 0;
    };
    Exchange ask(const std::string &what, uint32_t procedure, xdr_filter filter, void *args) {
        std::vector<char> call =
            call_bytes_to(0x4B560000u + procedure, KV_PROGRAM, KV_VERSION, procedure, filter, args);
        std::vector<char> answer = tools_test::exchange(call, ipv4("127.0.0.1", kv_udp_port()));
        EXPECT_FALSE(answer.empty()) << what << ": no answer";
        return {what, call.size(), answer.size()};
    }
};

// The store filled with 64 of the largest entries, then the shortest call of every
// procedure, and of every way a call can go wrong: each answer is at most twice its call.
// Before the bound a 40-byte KEYS call got 4,380 bytes (109 times its size).
TEST_F(KeyValueAnswers, OverUdpNoneIsLongerThanTwiceItsCall) {
    sockaddr_in server = ipv4("127.0.0.1", 0);
    int16_t socket = ANY_SOCKET;
    rpc_client *tcp = clnttcp_create(&server, KV_PROGRAM, KV_VERSION, &socket, 0, 0);
    ASSERT_NE(tcp, nullptr);
    std::vector<LargestEntry> entries;
    entries.reserve(64);
    for (int i = 0; i < 64; ++i)
        entries.emplace_back(i);
    for (LargestEntry &e : entries) {
        kv_entry entry = e.entry();
        rpc_bool stored = 0;
        ASSERT_EQ(kv_put_1(tcp, &entry, &stored, timeval{5, 0}), RPC_SUCCESS);
        ASSERT_TRUE(stored);
    }
    // Over TCP the listing comes whole: the 4,380 bytes UDP gave before, and the status.
    kv_keys_result listing{};
    ASSERT_EQ(kv_keys_1(tcp, &listing, timeval{5, 0}), RPC_SUCCESS);
    ASSERT_EQ(listing.status, KV_OK);
    EXPECT_EQ(listing.keys.count, 64);
    xdr_free(XDR_FILTER(xdr_kv_keys_result), &listing);
    tcp->ops->destroy(tcp);
    ::close(socket);

    std::vector<Exchange> exchanges;
    exchanges.push_back(ask("NULL", KV_NULL, XDR_FILTER(xdr_void), nullptr));
    exchanges.push_back(ask("KEYS", KV_KEYS, XDR_FILTER(xdr_void), nullptr));
    for (int i : {0, 63}) {
        kv_key key = entries[static_cast<size_t>(i)].key.data();
        exchanges.push_back(ask("GET of a largest entry", KV_GET, XDR_FILTER(xdr_kv_key), &key));
    }
    kv_key empty = text(""), absent = text("absent");
    exchanges.push_back(ask("GET of the empty key", KV_GET, XDR_FILTER(xdr_kv_key), &empty));
    exchanges.push_back(ask("GET of a key not stored", KV_GET, XDR_FILTER(xdr_kv_key), &absent));
    kv_entry smallest = {text(""), text(""), {0, nullptr}, nullptr};
    exchanges.push_back(ask("PUT to a full store", KV_PUT, XDR_FILTER(xdr_kv_entry), &smallest));
    exchanges.push_back(ask("GET without its key", KV_GET, XDR_FILTER(xdr_void), nullptr));
    exchanges.push_back(ask("unknown procedure", 9, XDR_FILTER(xdr_void), nullptr));
    std::vector<char> other_version = call_bytes_to(0x4B56FFFFu, KV_PROGRAM, KV_VERSION + 1,
                                                    KV_NULL, XDR_FILTER(xdr_void), nullptr);
    exchanges.push_back(
        {"another version", other_version.size(),
         tools_test::exchange(other_version, ipv4("127.0.0.1", kv_udp_port())).size()});

    for (const Exchange &e : exchanges) {
        EXPECT_GT(e.answer, 0u) << e.what;
        EXPECT_LE(e.answer, 2 * e.call)
            << e.what << ": " << e.call << "-byte call, " << e.answer << "-byte answer";
        std::printf("kv over UDP: %-24s %4zu-byte call, %4zu-byte answer (%.2fx)\n", e.what.c_str(),
                    e.call, e.answer, static_cast<double>(e.answer) / static_cast<double>(e.call));
    }
}

// An answer just within the bound still comes over UDP, one just beyond it does not: GET
// of an entry whose answer is exactly twice the call, and of one 4 bytes longer.
TEST_F(KeyValueAnswers, OverUdpAnAnswerOfExactlyTwiceItsCallIsSent) {
    // GET "k": a 48-byte call (40 + 8 for the key). The answer: 24 + status 4 + present 4
    // + key 8 + value 4 + padded value + tags 4 + expiry 4 = 52 + padded value; 96 bytes
    // with a value of 44 characters, 100 with 48.
    for (size_t value_length : {size_t{44}, size_t{48}}) {
        std::string value(value_length, 'v');
        ASSERT_TRUE(kv_put("k", value)) << value_length;
        kv_key key = text("k");
        std::vector<char> call = call_bytes_to(0x4B560100u, KV_PROGRAM, KV_VERSION, KV_GET,
                                               XDR_FILTER(xdr_kv_key), &key);
        ASSERT_EQ(call.size(), 48u);
        std::vector<char> answer = tools_test::exchange(call, ipv4("127.0.0.1", kv_udp_port()));
        kv_get_result result{};
        ASSERT_TRUE(decode_success(answer, XDR_FILTER(xdr_kv_get_result), &result));
        std::printf("kv over UDP: GET near the bound       %zu-byte call, %zu-byte answer\n",
                    call.size(), answer.size());
        if (value_length == 44) {
            EXPECT_EQ(answer.size(), 96u);
            ASSERT_EQ(result.status, KV_OK);
            ASSERT_NE(result.entry, nullptr);
            EXPECT_EQ(std::string(result.entry->value), value);
        } else {
            EXPECT_EQ(answer.size(), 28u);
            EXPECT_EQ(result.status, KV_USE_TCP);
        }
        xdr_free(XDR_FILTER(xdr_kv_get_result), &result);
    }
}

// The example client over UDP asks again over TCP when an answer is too long for UDP,
// and lists every key.
TEST_F(KeyValueAnswers, ClientOverUdpAsksATooLongAnswerAgainOverTcp) {
    std::string expected_keys;
    for (int i = 0; i < 40; ++i) {
        std::string key = "key-" + std::to_string(i) + std::string(40, 'k');
        ASSERT_TRUE(kv_put(key, "v")) << key;
        expected_keys += " " + key;
    }
    // Over udp6 the call is asked again over tcp6.
    for (const char *netid : {"udp", "udp6"}) {
        test::run_result r = test::run_program(
            {"/usr/bin/env", "UNIX.UID=1234", "UNIX.GID=56", program_path("kv_client"), netid});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("  (KEYS: the answer is too long for UDP, asked again over TCP)\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("  KEYS       ->" + expected_keys + " colour shape\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("  GET colour   -> \"ultramarine\""), std::string::npos)
            << r.output;
    }
    EXPECT_NE(kv_output().find("KEYS from uid 1234 gid 56 on"), std::string::npos);
}

// kv_server maps all four netids while it serves, and withdraws every one when it stops
// on SIGTERM (svc_run returns after svc_stop; the IPv6 ones through its registration
// record).
TEST_F(DaemonFixture, KvServerMapsEveryNetidAndWithdrawsThemWhenItStops) {
    start_daemon();
    ASSERT_NE(start_kv_server(), 0);
    for (const char *netid : {"udp", "tcp", "udp6", "tcp6"})
        EXPECT_NE(mapped_uaddr(KV_PROGRAM, KV_VERSION, netid), "") << netid;
    EXPECT_EQ(stop_kv_server(), 0);
    for (const char *netid : {"udp", "tcp", "udp6", "tcp6"})
        EXPECT_EQ(mapped_uaddr(KV_PROGRAM, KV_VERSION, netid), "") << netid;
}

INSTANTIATE_TEST_SUITE_P(Transports, GeneratedKeyValue,
                         ::testing::Values(path::udp, path::tcp, path::udp6, path::tcp6),
                         [](const ::testing::TestParamInfo<path> &info) {
                             return std::string(name_of(info.param));
                         });

} // namespace
} // namespace corvus::tools_test
