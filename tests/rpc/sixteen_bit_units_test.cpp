// 32-bit units read into 16-bit fields, on both sides of a call. Lengths and counts
// beyond 16 bits, and flavors that are not the widening of a 16-bit value, are refused:
// a server answers GARBAGE_ARGS for such arguments and AUTH_ERROR with AUTH_BADCRED for
// such a credential (a credential or verifier length beyond 16 bits included), a client
// fails to decode such a reply. A uid, gid or group id that is not a 16-bit id widened
// is nobody (-2). Plain values keep their low 16 bits, and ids widened with zeros or
// with their sign are the same 16-bit id. One table holds every case with what each
// side makes of it.
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/rpc_records.h"
#include "tests/support/rpc_replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000777;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kXid = 0x51DE0001;
const sockaddr_in kServer = ipv4("10.0.0.1", 2049);

// Where the unit under test stands, and so which procedure carries it.
enum class Field {
    string_length, // an argument or result string
    bytes_length,  // counted bytes
    array_count,   // a counted array of longs
    plain_int,     // an xdr_int value
    name_length,   // the machine name of a UNIX credential
    uid,           // the ids of a UNIX credential
    gid,           //
    group_count,   //
    group_id,      //
    cred_flavor,   // the call's credential flavor; the reply's verifier flavor
    verf_flavor,   // the call's verifier flavor; the reply's verifier flavor
    cred_length,   // the call's credential length; the reply's verifier length
};

// Procedures of the service, one per kind of argument; each answers with one long: the
// length, count or value it read, or the uid of the call's UNIX credential.
enum : uint32_t { kString = 1, kBytes = 2, kArray = 3, kInt = 4, kCredential = 5 };

// ---- The bytes around the unit ----

Bytes data_with(Field field, uint32_t u) {
    switch (field) {
    case Field::string_length:
        return cat({unit(u), raw("abc"), hex("00")});
    case Field::bytes_length:
        return cat({unit(u), hex("01 02 03 04")});
    case Field::array_count:
        return cat({unit(u), unit(7)});
    default:
        return unit(u);
    }
}

// A UNIX credential body: stamp, "host", uid 100, gid 10, one group 20, with the unit
// in its field.
Bytes credential_body(Field field, uint32_t u) {
    auto at = [&](Field f, uint32_t usual) { return unit(field == f ? u : usual); };
    return cat({unit(0x5EED), at(Field::name_length, 4), raw("host"), at(Field::uid, 100),
                at(Field::gid, 10), at(Field::group_count, 1), at(Field::group_id, 20)});
}

uint32_t procedure_for(Field field) {
    switch (field) {
    case Field::string_length:
        return kString;
    case Field::bytes_length:
        return kBytes;
    case Field::array_count:
        return kArray;
    case Field::plain_int:
        return kInt;
    default:
        return kCredential;
    }
}

bool in_credential(Field field) {
    return procedure_for(field) == kCredential;
}

// The call a client would send with the unit in its field.
Bytes call_with(Field field, uint32_t u) {
    Bytes body = credential_body(field, u);
    Bytes credential =
        cat({unit(field == Field::cred_flavor ? u : uint32_t{AUTH_UNIX}),
             unit(field == Field::cred_length ? u : static_cast<uint32_t>(body.size())), body});
    Bytes verifier = cat({unit(field == Field::verf_flavor ? u : uint32_t{AUTH_NULL}), unit(0)});
    Bytes arguments = in_credential(field) ? Bytes{} : data_with(field, u);
    return cat({unit(kXid), unit(CALL), unit(2), unit(kProgram), unit(kVersion),
                unit(procedure_for(field)), credential, verifier, arguments});
}

// The reply a server would send: the unit in the results, or in the verifier.
Bytes reply_with(Field field, uint32_t u, const Bytes &call) {
    switch (field) {
    case Field::cred_flavor:
    case Field::verf_flavor:
        return cat({xid_bytes_of(call), unit(REPLY), unit(MSG_ACCEPTED), unit(u), unit(0),
                    unit(SUCCESS), unit(7)});
    case Field::cred_length:
        // As many body bytes as the low half says, so that only the high half is amiss.
        return cat({xid_bytes_of(call), unit(REPLY), unit(MSG_ACCEPTED), unit(AUTH_NULL), unit(u),
                    Bytes(u & 0xFFFC, 0x01), unit(SUCCESS), unit(7)});
    default:
        return success_reply(call, data_with(field, u));
    }
}

// ---- What a side reads: the same measure on both sides ----

struct Counted {
    char *bytes = nullptr;
    uint16_t length = 0;
};
rpc_bool xdr_counted(xdr_stream *s, Counted *c) {
    return xdr_bytes(s, &c->bytes, &c->length, 9000);
}

struct Longs {
    int32_t *items = nullptr;
    uint16_t count = 0;
};
rpc_bool xdr_longs(xdr_stream *s, Longs *l) {
    return xdr_array(s, reinterpret_cast<char **>(&l->items), &l->count, 100, sizeof(int32_t),
                     XDR_FILTER(xdr_long));
}

// Decodes the field's data with its filter through read (a server's get_args, a client's
// call); what was read, or nothing when it was refused. free releases it.
template <typename Read, typename Free>
std::optional<int32_t> read_data(Field field, Read read, Free free) {
    switch (field) {
    case Field::string_length: {
        char *text = nullptr;
        bool ok = read(XDR_FILTER(xdr_wrapstring), &text);
        std::optional<int32_t> got;
        if (ok)
            got = static_cast<int32_t>(std::strlen(text));
        free(XDR_FILTER(xdr_wrapstring), &text);
        return got;
    }
    case Field::bytes_length: {
        Counted c;
        bool ok = read(XDR_FILTER(xdr_counted), &c);
        free(XDR_FILTER(xdr_counted), &c);
        return ok ? std::optional<int32_t>(c.length) : std::nullopt;
    }
    case Field::array_count: {
        Longs l;
        bool ok = read(XDR_FILTER(xdr_longs), &l);
        free(XDR_FILTER(xdr_longs), &l);
        return ok ? std::optional<int32_t>(l.count) : std::nullopt;
    }
    default: {
        int16_t value = 0;
        bool ok = read(XDR_FILTER(xdr_int), &value);
        return ok ? std::optional<int32_t>(value) : std::nullopt;
    }
    }
}

int32_t credential_reading(Field field, const authunix_parms &p) {
    switch (field) {
    case Field::name_length:
        return static_cast<int32_t>(std::strlen(p.machinename));
    case Field::gid:
        return p.gid;
    case Field::group_count:
        return p.gid_count;
    case Field::group_id:
        return p.gid_count > 0 ? p.gids[0] : 0;
    default:
        return p.uid;
    }
}

Field field_of_last_call;

// The field a procedure's argument carries; a credential's is the case's own.
Field field_served_by(uint32_t procedure) {
    switch (procedure) {
    case kString:
        return Field::string_length;
    case kBytes:
        return Field::bytes_length;
    case kArray:
        return Field::array_count;
    case kInt:
        return Field::plain_int;
    default:
        return field_of_last_call;
    }
}

void service(svc_request *request, svc_transport *transport) {
    Field field = field_served_by(request->procedure);
    std::optional<int32_t> got;
    if (request->procedure == kCredential) {
        if (request->credential.flavor == AUTH_UNIX)
            got = credential_reading(field,
                                     *static_cast<authunix_parms *>(request->decoded_credential));
    } else {
        got = read_data(
            field,
            [&](xdr_filter f, void *object) {
                return transport->ops->get_args(transport, f, object);
            },
            [&](xdr_filter f, void *object) { transport->ops->free_args(transport, f, object); });
    }
    if (!got) {
        svcerr_decode(transport);
        return;
    }
    int32_t result = *got;
    svc_sendreply(transport, XDR_FILTER(xdr_long), &result);
}

// ---- Outcomes ----

struct ServerOutcome {
    enum Kind { answered, garbage_args, bad_credential, no_answer } kind;
    int32_t reading = 0; // answered: what the service read

    bool operator==(const ServerOutcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const ServerOutcome &o) {
    const char *names[] = {"answered", "GARBAGE_ARGS", "AUTH_ERROR/AUTH_BADCRED", "no answer"};
    os << names[o.kind];
    if (o.kind == ServerOutcome::answered)
        os << " " << o.reading;
    return os;
}

ServerOutcome answered(int32_t reading) {
    return {ServerOutcome::answered, reading};
}
const ServerOutcome kGarbageArgs{ServerOutcome::garbage_args};
const ServerOutcome kBadCredential{ServerOutcome::bad_credential};
const ServerOutcome kNoAnswer{ServerOutcome::no_answer};

// The client's reading; nothing when it refused the reply.
using ClientOutcome = std::optional<int32_t>;
const ClientOutcome kRefused = std::nullopt;

ServerOutcome outcome_of_reply(const Bytes &reply) {
    if (unit_at(reply, 8) == MSG_ACCEPTED && unit_at(reply, 20) == SUCCESS)
        return answered(static_cast<int32_t>(unit_at(reply, 24)));
    if (unit_at(reply, 8) == MSG_ACCEPTED && unit_at(reply, 20) == GARBAGE_ARGS)
        return kGarbageArgs;
    if (unit_at(reply, 8) == MSG_DENIED && unit_at(reply, 12) == AUTH_ERROR &&
        unit_at(reply, 16) == AUTH_BOGUS_CREDENTIAL)
        return kBadCredential;
    ADD_FAILURE() << "an unexpected reply: " << to_hex_units(reply.data(), reply.size());
    return kNoAnswer;
}

struct UnitCase {
    const char *name;
    Field field;
    uint32_t unit;
    ServerOutcome server;
    ClientOutcome client;
};

void PrintTo(const UnitCase &c, std::ostream *os) {
    *os << c.name;
}

class SixteenBitUnits : public ::testing::TestWithParam<UnitCase> {
  protected:
    void SetUp() override { field_of_last_call = GetParam().field; }

    FakePlatform fake;
    svc_transport any_transport_{};
};

// A UDP server transport receives the call and the dispatcher serves it.
TEST_P(SixteenBitUnits, OnTheServer) {
    const UnitCase &c = GetParam();
    long before = fake.live_allocations();
    svc_transport *transport = svcudp_create(ANY_SOCKET);
    ASSERT_NE(transport, nullptr);
    ASSERT_TRUE(svc_register(transport, kProgram, kVersion, service, 0));
    fake.on(transport->socket).datagram(call_with(c.field, c.unit), ipv4("10.0.0.9", 700));
    int16_t ready[] = {transport->socket};
    svc_getreq(ready, 1);
    std::vector<SentData> replies = fake.sent_on(transport->socket);
    ServerOutcome outcome = replies.empty() ? kNoAnswer : outcome_of_reply(replies[0].bytes);
    EXPECT_EQ(outcome, c.server);
    svc_unregister(kProgram, kVersion);
    transport->ops->destroy(transport);
    EXPECT_EQ(fake.live_allocations(), before);
}

// The same over a TCP connection, with a plain call behind it in the same read: the
// connection goes on, and the call behind is answered (a credential length beyond 16
// bits leaves the rest of its record unread, which must not be taken for the next call).
TEST_P(SixteenBitUnits, OnTheServerOverTcp) {
    const UnitCase &c = GetParam();
    long before = fake.live_allocations();
    ASSERT_TRUE(svc_register(&any_transport_, kProgram, kVersion, service, 0));
    int16_t s = fake.open_socket(SOCK_STREAM, IPPROTO_TCP);
    svc_transport *transport = svcfd_create(s, 0, 0);
    ASSERT_NE(transport, nullptr);
    Bytes behind = call_with(Field::plain_int, 9);
    behind[3] = 0x02; // its own xid
    fake.on(s).bytes(cat({record(call_with(c.field, c.unit)), record(behind)}));
    int16_t ready[] = {s};
    svc_getreq(ready, 1);
    std::vector<Bytes> replies = split_records(fake.stream_sent(s));
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(to_hex(replies.back()), to_hex(success_reply(behind, unit(9))));
    replies.pop_back();
    ServerOutcome outcome = replies.empty() ? kNoAnswer : outcome_of_reply(replies[0]);
    EXPECT_EQ(outcome, c.server);
    EXPECT_EQ(replies.size(), c.server == kNoAnswer ? 0u : 1u);
    svc_unregister(kProgram, kVersion);
    transport->ops->destroy(transport);
    EXPECT_EQ(fake.live_allocations(), before);
}

// A client reads the unit where a client meets it: in a reply's results or verifier
// through a UDP client, in a credential through the credential filter.
TEST_P(SixteenBitUnits, OnTheClient) {
    const UnitCase &c = GetParam();
    long before = fake.live_allocations();
    ClientOutcome outcome;
    if (in_credential(c.field) && c.field != Field::cred_flavor && c.field != Field::verf_flavor &&
        c.field != Field::cred_length) {
        Bytes body = credential_body(c.field, c.unit);
        xdr_stream in;
        xdrmem_create(&in, reinterpret_cast<char *>(body.data()),
                      static_cast<uint16_t>(body.size()), XDR_DIR_DECODE);
        authunix_parms parms{};
        if (xdr_authunix_parms(&in, &parms))
            outcome = credential_reading(c.field, parms);
        xdr_free(XDR_FILTER(xdr_authunix_parms), &parms);
    } else {
        sockaddr_in server = kServer;
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clntudp_create(&server, kProgram, kVersion, {5, 0}, &socket);
        ASSERT_NE(client, nullptr);
        fake.on(socket).on_send([&](const SentData &sent) {
            fake.on(socket).datagram(reply_with(c.field, c.unit, sent.bytes), kServer);
        });
        auto call = [&](xdr_filter f, void *object) {
            return client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, f, object, {5, 0}) ==
                   RPC_SUCCESS;
        };
        auto free = [&](xdr_filter f, void *object) {
            client->ops->free_results(client, f, object);
        };
        Field as_read = in_credential(c.field) ? Field::plain_int : c.field;
        outcome = read_data(as_read, call, free);
        if (!outcome) {
            rpc_error error{};
            client->ops->get_error(client, &error);
            EXPECT_EQ(error.status, RPC_CANT_DECODE_RESULTS);
        }
        client->ops->destroy(client);
    }
    EXPECT_EQ(outcome, c.client);
    EXPECT_EQ(fake.live_allocations(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Units, SixteenBitUnits,
    ::testing::Values(
        // Lengths and counts.
        UnitCase{"StringLength3", Field::string_length, 3, answered(3), 3},
        UnitCase{"StringLength65539", Field::string_length, 0x00010003, kGarbageArgs, kRefused},
        UnitCase{"BytesLength4", Field::bytes_length, 4, answered(4), 4},
        UnitCase{"BytesLength65540", Field::bytes_length, 0x00010004, kGarbageArgs, kRefused},
        UnitCase{"ArrayCount1", Field::array_count, 1, answered(1), 1},
        UnitCase{"ArrayCount65537", Field::array_count, 0x00010001, kGarbageArgs, kRefused},
        UnitCase{"MachineNameLength4", Field::name_length, 4, answered(4), 4},
        UnitCase{"MachineNameLength65540", Field::name_length, 0x00010004, kBadCredential,
                 kRefused},
        UnitCase{"GroupCount1", Field::group_count, 1, answered(1), 1},
        UnitCase{"GroupCount65537", Field::group_count, 0x00010001, kBadCredential, kRefused},
        // A credential's body length beyond 16 bits: nothing after it can be read, so
        // the call is answered AUTH_BADCRED; a reply's verifier so long is refused.
        UnitCase{"BodyLength28", Field::cred_length, 28, answered(100), 7},
        UnitCase{"BodyLengthBeyond16Bits", Field::cred_length, 0x0001001C, kBadCredential,
                 kRefused},
        // Ids.
        UnitCase{"Uid100", Field::uid, 100, answered(100), 100},
        UnitCase{"Uid0", Field::uid, 0, answered(0), 0},
        UnitCase{"Uid65535IsMinusOne", Field::uid, 65535, answered(-1), -1},
        UnitCase{"UidFFFFFFFFIsMinusOne", Field::uid, 0xFFFFFFFF, answered(-1), -1},
        UnitCase{"UidFFFF8000IsMinus32768", Field::uid, 0xFFFF8000, answered(-32768), -32768},
        UnitCase{"Uid131072IsNobodyNotRoot", Field::uid, 131072, answered(-2), -2},
        UnitCase{"Uid100000IsNobody", Field::uid, 100000, answered(-2), -2},
        UnitCase{"UidFFFF7FFFIsNobody", Field::uid, 0xFFFF7FFF, answered(-2), -2},
        UnitCase{"Uid7FFFFFFFIsNobody", Field::uid, 0x7FFFFFFF, answered(-2), -2},
        UnitCase{"Uid80000000IsNobody", Field::uid, 0x80000000, answered(-2), -2},
        UnitCase{"Uid65536IsNobodyNotRoot", Field::uid, 0x00010000, answered(-2), -2},
        UnitCase{"Uid70000IsNobody", Field::uid, 70000, answered(-2), -2},
        UnitCase{"Uid65534IsMinusTwo", Field::uid, 65534, answered(-2), -2},
        UnitCase{"UidFFFFFFFEIsMinusTwo", Field::uid, 0xFFFFFFFE, answered(-2), -2},
        UnitCase{"UidAllOneHighBitsOverAnUnsignedLowHalf", Field::uid, 0xFFFF0001, answered(-2),
                 -2},
        UnitCase{"Gid0x00010005IsNobody", Field::gid, 0x00010005, answered(-2), -2},
        UnitCase{"Gid65536IsNobodyNotRoot", Field::gid, 65536, answered(-2), -2},
        UnitCase{"Gid65535IsMinusOne", Field::gid, 65535, answered(-1), -1},
        UnitCase{"GidFFFF7FFFIsNobody", Field::gid, 0xFFFF7FFF, answered(-2), -2},
        UnitCase{"GroupId0x00020000IsNobody", Field::group_id, 0x00020000, answered(-2), -2},
        UnitCase{"GroupId65536IsNobodyNotRoot", Field::group_id, 65536, answered(-2), -2},
        UnitCase{"GroupId100000IsNobody", Field::group_id, 100000, answered(-2), -2},
        UnitCase{"GroupId7FFFFFFFIsNobody", Field::group_id, 0x7FFFFFFF, answered(-2), -2},
        UnitCase{"GroupIdFFFF8000", Field::group_id, 0xFFFF8000, answered(-32768), -32768},
        // Flavors.
        UnitCase{"CredentialFlavorUnix", Field::cred_flavor, AUTH_UNIX, answered(100), 7},
        UnitCase{"CredentialFlavor65537IsNotUnix", Field::cred_flavor, 0x00010001, kBadCredential,
                 kRefused},
        UnitCase{"VerifierFlavor65536", Field::verf_flavor, 0x00010000, kBadCredential, kRefused},
        // Plain values keep their low 16 bits: that is the data model of xdr_int.
        UnitCase{"PlainIntBeyond16BitsKeepsItsLowHalf", Field::plain_int, 0x00010005, answered(5),
                 5},
        UnitCase{"PlainIntNegative", Field::plain_int, 0xFFFF8000, answered(-32768), -32768}),
    [](const ::testing::TestParamInfo<UnitCase> &info) { return info.param.name; });

} // namespace
} // namespace corvus::test
