// Header units of a call that do not fit their 16-bit fields, against the library's UDP
// and TCP server transports and its dispatcher. A message type that is not a 16-bit
// value widened is no call: dropped, as any message that is not one, and not answered
// as a call of another RPC version either. A credential or verifier length beyond 16 bits
// leaves nothing after it readable: the call is answered MSG_DENIED / AUTH_ERROR /
// AUTH_BADCRED with its xid, so that its caller does not wait out its whole timeout. A
// length within 16 bits but over 400 bytes is dropped, as it always was.
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace corvus::test;

namespace {

constexpr uint32_t kXid = 0xC0DE0001u;

// A call's header: the xid above, the type and RPC version given, the echo program's
// null procedure, then the credential and verifier exactly as given.
Bytes header(uint32_t type, uint32_t version, const Bytes &credential, const Bytes &verifier) {
    return cat({unit(kXid), unit(type), unit(version), unit(kEchoProgram), unit(kEchoVersion),
                unit(kNullProcedure), credential, verifier});
}

Bytes call_of_type(uint32_t type, uint32_t version = RPC_MSG_VERSION) {
    return header(type, version, hex("00000000 00000000"), hex("00000000 00000000"));
}

Bytes call_with_credential(const Bytes &credential) {
    return header(CALL, RPC_MSG_VERSION, credential, hex("00000000 00000000"));
}

Bytes call_with_verifier(const Bytes &verifier) {
    return header(CALL, RPC_MSG_VERSION, hex("00000000 00000000"), verifier);
}

// A UNIX credential body of 24 bytes: stamp, "host", uid 100, gid 10, no groups.
Bytes unix_body() {
    return cat({unit(1), unit(4), raw("host"), unit(100), unit(10), unit(0)});
}

const char *const kBadCredentialReply = "C0DE0001 00000001 00000001 00000001 00000001";
const char *const kNullReply = "C0DE0001 00000001 00000000 00000000 00000000 00000000";

struct HeaderCase {
    const char *name;
    Bytes call;
    const char *reply; // in hexadecimal; null: no answer
};

const std::vector<HeaderCase> &header_cases() {
    static const std::vector<HeaderCase> cases = {
        {"WellFormedCallIsServed", call_of_type(CALL), kNullReply},
        // Message types: only a 16-bit value widened is one, and only CALL is served.
        {"MessageType0x00010000IsNotACall", call_of_type(0x00010000), nullptr},
        {"MessageType0x00010000OfVersion3IsNotACallEither", call_of_type(0x00010000, 3), nullptr},
        {"MessageTypeFFFF0000IsNotACall", call_of_type(0xFFFF0000), nullptr},
        {"MessageTypeFFFFFFFFIsNotACall", call_of_type(0xFFFFFFFF), nullptr},
        {"MessageTypeReplyIsNotACall", call_of_type(REPLY), nullptr},
        // Credential and verifier lengths beyond 16 bits.
        {"CredentialLength0x10000",
         call_with_credential(cat({unit(AUTH_NULL), unit(0x00010000), Bytes(64, 0x33)})),
         kBadCredentialReply},
        {"CredentialLength0x10000EndingTheMessage",
         call_with_credential(cat({unit(AUTH_NULL), unit(0x00010000)})), kBadCredentialReply},
        {"CredentialLength0x00010018IsNotRead24",
         call_with_credential(cat({unit(AUTH_UNIX), unit(0x00010018), unix_body()})),
         kBadCredentialReply},
        {"CredentialLengthFFFFFFFF", call_with_credential(cat({unit(AUTH_UNIX), unit(0xFFFFFFFF)})),
         kBadCredentialReply},
        {"VerifierLength0x10000",
         call_with_verifier(cat({unit(AUTH_NULL), unit(0x00010000), Bytes(8, 0x44)})),
         kBadCredentialReply},
        {"VerifierLength80000000AfterAUnixCredential",
         header(CALL, RPC_MSG_VERSION, cat({unit(AUTH_UNIX), unit(24), unix_body()}),
                cat({unit(AUTH_NULL), unit(0x80000000)})),
         kBadCredentialReply},
        // Lengths within 16 bits: 400 is served, beyond it the call is dropped as before.
        {"CredentialLength400IsServed",
         call_with_credential(cat({unit(AUTH_NULL), unit(400), Bytes(400, 0x55)})), kNullReply},
        {"CredentialLength401IsDropped",
         call_with_credential(cat({unit(AUTH_NULL), unit(401), Bytes(404, 0x55)})), nullptr},
        {"CredentialLength65535IsDropped",
         call_with_credential(cat({unit(AUTH_NULL), unit(0xFFFF), Bytes(64, 0x55)})), nullptr},
        {"VerifierLength401IsDropped",
         call_with_verifier(cat({unit(AUTH_NULL), unit(401), Bytes(404, 0x55)})), nullptr},
    };
    return cases;
}

enum class Carrier { udp, tcp };

void PrintTo(Carrier c, std::ostream *os) {
    *os << (c == Carrier::udp ? "UDP" : "TCP");
}

class HeaderUnits : public ServerTest,
                    public ::testing::WithParamInterface<std::tuple<size_t, Carrier>> {
  protected:
    const HeaderCase &the_case() const { return header_cases()[std::get<0>(GetParam())]; }
    Carrier carrier() const { return std::get<1>(GetParam()); }
};

// Over UDP the datagram alone; over TCP the record with a call behind it in the same
// read, which must be answered whatever became of the first.
TEST_P(HeaderUnits, AreDroppedOrAnsweredWithTheCallsXid) {
    const HeaderCase &c = the_case();
    svc_transport *t;
    Bytes sent;
    if (carrier() == Carrier::udp) {
        t = svcudp_create(ANY_SOCKET);
        ASSERT_NE(t, nullptr);
        fake_.on(t->socket).datagram(c.call, ipv4("10.0.0.9", 99));
        serve({t->socket});
        sent = fake_.stream_sent(t->socket);
    } else {
        int16_t s = fake_.open_socket(SOCK_STREAM, IPPROTO_TCP);
        t = svcfd_create(s, 0, 0);
        ASSERT_NE(t, nullptr);
        fake_.on(s).bytes(cat({record(c.call), record(call_bytes(7, kAddOne, unit(1)))}));
        serve({s});
        std::vector<Bytes> replies = split_records(fake_.stream_sent(s));
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(to_hex(replies.back()), to_hex(success_reply(7, unit(2))))
            << "the call behind is served";
        EXPECT_LE(replies.size(), 2u);
        if (replies.size() == 2)
            sent = replies[0];
    }
    if (c.reply != nullptr)
        EXPECT_EQ(to_hex(sent), to_hex(hex(c.reply)));
    else
        EXPECT_TRUE(sent.empty()) << to_hex(sent);
    t->ops->destroy(t);
}

INSTANTIATE_TEST_SUITE_P(Svc, HeaderUnits,
                         ::testing::Combine(::testing::Range<size_t>(0, header_cases().size()),
                                            ::testing::Values(Carrier::udp, Carrier::tcp)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Carrier>> &info) {
                             return std::string(header_cases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) == Carrier::udp ? "OverUdp"
                                                                             : "OverTcp");
                         });

} // namespace
