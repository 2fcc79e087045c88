// The probe and the clear-to-TLS step of the TLS client on the platform test double:
// the probe's bytes, what each answer leads to under each policy, the handshake's wait on
// the virtual clock, and settings that fail before anything is sent.
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_records.h"
#include "tests/support/test_certificates.h"

#include <corvus/tls.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;
// The start gets one budget for the probe and the handshake together. The fake clock counts in
// milliseconds, so {5, 0} is what the tests later read back as 5000.
constexpr timeval kTimeout = {5, 0};

// Each test gets its own platform double, one TCP client on it and settings that are usable as
// they stand, so a test changes only what it is about. The scripts on the double run on a virtual
// clock, and waiting out a timeout costs no real time.
class TlsStartOnFake : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(certificates.error, "");
        corvus_tls_client_settings_init(&settings);
        settings.ca_file = certificates.ca.c_str();
        // Asked for before the client is created, because the scripts and the checks on sent bytes
        // need the number of the socket the client is about to open.
        socket = fake.next_socket();
        int16_t variable = ANY_SOCKET;
        client = clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        // The fixture's TearDown runs even when an ASSERT in SetUp has ended it early, and then
        // there may be no client to destroy.
        if (client)
            client->ops->destroy(client);
    }

    // Answers the probe, once it is sent, with the bytes made from its xid.
    void answer_probe(std::function<Bytes(const Bytes &xid)> answer) {
        // The client picks the xid, so the reply can only be built once the probe has been seen on
        // the wire. The hook captures this, which holds because the double is a member of the same
        // fixture.
        fake.on(socket).on_send([this, answer](const SentData &sent) {
            // Only the first send of at least 8 bytes is answered: 4 bytes of record mark and 4 of
            // xid. Later sends, such as a ClientHello, pass through here without an answer.
            if (answered || sent.bytes.size() < 8)
                return;
            answered = true;
            // Bytes 4 to 7 are the xid, right behind the record mark. It is handed on in wire
            // order, so a case can put it straight into its reply.
            fake.on(socket).bytes(answer(Bytes(sent.bytes.begin() + 4, sent.bytes.begin() + 8)));
        });
    }

    rpc_status start() { return corvus_tls_client_start(client, &settings, kTimeout, &outcome); }

    // Joins every send on the socket, so that checks by offset do not depend on how the client
    // split its writes.
    Bytes sent() const {
        Bytes all;
        for (const SentData &data : fake.sent_on(socket))
            all.insert(all.end(), data.bytes.begin(), data.bytes.end());
        return all;
    }

    rpc_error last_error() {
        rpc_error error{};
        client->ops->get_error(client, &error);
        return error;
    }

    const TestCertificates &certificates = test_certificates();
    FakePlatform fake;
    sockaddr_in address = ipv4("10.0.0.1", 2049);
    int16_t socket = -1;
    rpc_client *client = nullptr;
    corvus_tls_client_settings settings{};
    corvus_tls_outcome outcome{};
    bool answered = false;
};

// RFC 9289: a NULL call of the client's program and version, credential AUTH_TLS (7)
// with an empty body, verifier AUTH_NONE with an empty body, as one record.
TEST_F(TlsStartOnFake, TheProbeIsANullCallWithAnEmptyAuthTlsCredential) {
    // No answer is scripted, so the start cannot succeed. Its status is left unchecked because
    // only the bytes it sent matter here.
    start();
    Bytes wire = sent();
    // 44 bytes are the 4-byte record mark and ten 4-byte words of call. The mark 80 00 00 28 says
    // the same: the top bit flags the last fragment, and 0x28 is 40.
    ASSERT_GE(wire.size(), 44u);
    Bytes xid(wire.begin() + 4, wire.begin() + 8);
    EXPECT_EQ(to_hex(Bytes(wire.begin(), wire.begin() + 44)),
              to_hex(cat({hex("80 00 00 28"), xid,
                          hex("00 00 00 00  00 00 00 02  20 00 00 99  00 00 00 03"
                              "00 00 00 00  00 00 00 07  00 00 00 00  00 00 00 00"
                              "00 00 00 00")})));
}

// ---- What each answer to the probe leads to ----------------------------------------------

enum class Leads { handshake, clear, failed };

// One answer with its result under both policies. The required start has no Leads of its own: it
// never ends in clear, and it begins a handshake exactly when the opportunistic one does.
struct AnswerCase {
    const char *name;
    std::function<Bytes(const Bytes &xid)> answer;
    // Opportunistic and required: what the start returns, and where it leads.
    rpc_status opportunistic;
    Leads opportunistic_leads;
    rpc_status required;
    // Compared with why when the required status is RPC_AUTH_ERROR, otherwise with errno_value.
    // Zero means that no detail is checked.
    int16_t required_detail; // why, or errno, of the required start's error
};

// GoogleTest finds this by argument lookup and prints the case's name in place of a dump of its
// bytes.
void PrintTo(const AnswerCase &c, std::ostream *out) {
    *out << c.name;
}

// After the xid, 1 marks a reply and 0 an accepted one. With the STARTTLS verifier the body is 12
// bytes of header, 16 of verifier (flavor, length, 8 bytes) and 4 of status, 32 in all, or 36 with
// the record mark.
Bytes accepted(const Bytes &xid, uint32_t verifier_flavor, const Bytes &verifier, uint32_t status,
               const Bytes &tail = {}) {
    return record(cat(
        {xid, unit(1), unit(0), opaque_auth_bytes(verifier_flavor, verifier), unit(status), tail}));
}
// The second 1 marks the reply as denied. The rest must begin with the reject status, which
// decides how the words after it are read.
Bytes denied(const Bytes &xid, const Bytes &rest) {
    return record(cat({xid, unit(1), unit(1), rest}));
}

// Eight bytes, already a multiple of four, so the verifier carries no XDR padding.
const Bytes kStarttls = raw("STARTTLS");

// A handshake that begins has nothing scripted to answer it: the start waits the whole
// timeout on the virtual clock and fails with RPC_TIMED_OUT.
const AnswerCase kAnswers[] = {
    {"Starttls", [](const Bytes &x) { return accepted(x, AUTH_NULL, kStarttls, SUCCESS); },
     RPC_TIMED_OUT, Leads::handshake, RPC_TIMED_OUT, 0},
    {"StarttlsWithProgramUnavailable",
     [](const Bytes &x) { return accepted(x, AUTH_NULL, kStarttls, PROG_UNAVAIL); }, RPC_TIMED_OUT,
     Leads::handshake, RPC_TIMED_OUT, 0},
    {"StarttlsInTwoFragments",
     [](const Bytes &x) {
         // The split falls just before the verifier, so the client has to join the fragments to
         // see STARTTLS at all.
         Bytes body =
             cat({x, unit(1), unit(0), opaque_auth_bytes(AUTH_NULL, kStarttls), unit(SUCCESS)});
         // The first mark is a plain 12, without the top bit, so more follows. The second sets
         // that bit over the remaining 32 - 12 = 20 bytes.
         return cat({unit(12), Bytes(body.begin(), body.begin() + 12),
                     unit(0x80000000u | static_cast<uint32_t>(body.size() - 12)),
                     Bytes(body.begin() + 12, body.end())});
     },
     RPC_TIMED_OUT, Leads::handshake, RPC_TIMED_OUT, 0},
    {"AcceptedWithoutVerifier", [](const Bytes &x) { return accepted(x, AUTH_NULL, {}, SUCCESS); },
     RPC_SUCCESS, Leads::clear, RPC_AUTH_ERROR, AUTH_TOO_WEAK},
    {"StarttlsUnderAnotherFlavor",
     [](const Bytes &x) { return accepted(x, AUTH_UNIX, kStarttls, SUCCESS); }, RPC_SUCCESS,
     Leads::clear, RPC_AUTH_ERROR, AUTH_TOO_WEAK},
    {"AnotherVerifierBody",
     [](const Bytes &x) { return accepted(x, AUTH_NULL, raw("STARTTLX"), SUCCESS); }, RPC_SUCCESS,
     Leads::clear, RPC_AUTH_ERROR, AUTH_TOO_WEAK},
    {"AcceptedAsProgramUnavailable",
     [](const Bytes &x) { return accepted(x, AUTH_NULL, {}, PROG_UNAVAIL); }, RPC_SUCCESS,
     Leads::clear, RPC_REMOTE_PROGRAM_UNAVAILABLE, 0},
    {"DeniedAsABadCredential",
     [](const Bytes &x) {
         return denied(x, cat({unit(AUTH_ERROR), unit(AUTH_BOGUS_CREDENTIAL)}));
     },
     RPC_SUCCESS, Leads::clear, RPC_AUTH_ERROR, AUTH_BOGUS_CREDENTIAL},
    {"DeniedAsAVersionMismatch",
     [](const Bytes &x) {
         // The two threes are the lowest and highest RPC versions the server claims to speak,
         // which leaves out the client's version 2.
         return denied(x, cat({unit(RPC_MISMATCH), unit(3), unit(3)}));
     },
     RPC_SUCCESS, Leads::clear, RPC_VERSION_MISMATCH, 0},
    {"AnotherXid",
     [](const Bytes &x) {
         Bytes other = x;
         // Flipping the lowest bit is enough to make the xid differ from the probe's. The rest is
         // a perfect STARTTLS answer, so only the xid can make it fail.
         other[3] ^= 1;
         return accepted(other, AUTH_NULL, kStarttls, SUCCESS);
     },
     RPC_CANT_DECODE_RESULTS, Leads::failed, RPC_CANT_DECODE_RESULTS, 0},
    {"ACallInsteadOfAReply",
     [](const Bytes &x) {
         // The 0 in the second word is the message type of a call. The xid does match, so the type
         // alone has to give it away.
         return record(cat({x, unit(0), unit(2), unit(1), unit(1)}));
     },
     RPC_CANT_DECODE_RESULTS, Leads::failed, RPC_CANT_DECODE_RESULTS, 0},
    {"AnOverlongVerifier",
     [](const Bytes &x) {
         // An RPC verifier may hold at most 400 bytes. 401 is one too many, and the 404 zeros are
         // that length padded to a multiple of four, so the record is otherwise well formed.
         return record(
             cat({x, unit(1), unit(0), unit(AUTH_NULL), unit(401), Bytes(404, 0), unit(SUCCESS)}));
     },
     RPC_CANT_DECODE_RESULTS, Leads::failed, RPC_CANT_DECODE_RESULTS, 0},
    {"AStatusBeyondSixteenBits", [](const Bytes &x) { return accepted(x, AUTH_NULL, {}, 0x10000); },
     RPC_CANT_DECODE_RESULTS, Leads::failed, RPC_CANT_DECODE_RESULTS, 0},
    {"AReplyRecordTooLongForAProbe",
     [](const Bytes &x) {
         // The zeros read as an empty AUTH_NULL verifier and SUCCESS, with 588 bytes left over. A
         // short reply like that would lead to clear text, so here it is the length of 612 that
         // must be refused, even under the opportunistic policy.
         return record(cat({x, unit(1), unit(0), Bytes(600, 0)}));
     },
     RPC_CANT_DECODE_RESULTS, Leads::failed, RPC_CANT_DECODE_RESULTS, 0},
    {"TruncatedThenClosed",
     [](const Bytes &x) {
         Bytes whole = accepted(x, AUTH_NULL, kStarttls, SUCCESS);
         // Of 36 bytes 20 are kept: the mark, the three header words and the verifier's flavor.
         // The mark promises 32 bytes of body and only 16 come.
         return Bytes(whole.begin(), whole.begin() + 20);
     },
     RPC_CANT_RECV, Leads::failed, RPC_CANT_RECV, ECONNRESET},
};

class TlsProbeAnswer : public TlsStartOnFake,
                       public ::testing::WithParamInterface<std::tuple<AnswerCase, bool>> {};

TEST_P(TlsProbeAnswer, LeadsToTheHandshakeToClearTextOrToAFailure) {
    const auto &[c, opportunistic] = GetParam();
    settings.policy = opportunistic ? CORVUS_TLS_OPPORTUNISTIC : CORVUS_TLS_REQUIRED;
    answer_probe(c.answer);
    // Only this case scripts a close, so that the missing bytes show up as a lost connection and
    // not as a timeout.
    if (std::string(c.name) == "TruncatedThenClosed")
        fake.on(socket).closed();
    rpc_status expected = opportunistic ? c.opportunistic : c.required;
    EXPECT_EQ(start(), expected) << outcome.reason;
    EXPECT_EQ(last_error().status, expected);
    // A handshake case counts as failed under both policies: once STARTTLS is accepted, a
    // handshake that times out does not fall back to clear text.
    bool clear = opportunistic && c.opportunistic_leads == Leads::clear;
    EXPECT_EQ(outcome.state, clear ? CORVUS_TLS_CLEAR : CORVUS_TLS_FAILED);
    if (!opportunistic && c.required_detail != 0) {
        if (expected == RPC_AUTH_ERROR) {
            EXPECT_EQ(last_error().why, c.required_detail);
        } else {
            EXPECT_EQ(last_error().errno_value, c.required_detail);
        }
    }
    // A handshake began: after the probe the client sent a TLS record (its ClientHello).
    Bytes wire = sent();
    // The probe fills bytes 0 to 43, so a TLS record would start at 44: 0x16 is the handshake
    // content type and 0x03 the major version. The size check comes first to keep both indexes in
    // range.
    bool hello = wire.size() > 46 && wire[44] == 0x16 && wire[45] == 0x03;
    EXPECT_EQ(hello, c.opportunistic_leads == Leads::handshake);
    if (c.opportunistic_leads == Leads::handshake) {
        EXPECT_EQ(fake.elapsed_ms(), 5000) << "the handshake waits out the whole timeout";
    }
    // In clear the client calls as any other; otherwise it calls no more.
    size_t sends = fake.sent_on(socket).size();
    // The first call asks for no result and waits for none, while the second waits up to a second
    // for a reply that never comes. Even in clear the second need not succeed, so the proof of a
    // usable client is that the number of sends grew.
    client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, nullptr, nullptr, {0, 0});
    fake.on(socket).bytes({}); // nothing to answer with
    rpc_status after = client->ops->call(client, 2, XDR_FILTER(xdr_void), nullptr,
                                         XDR_FILTER(xdr_void), nullptr, {1, 0});
    EXPECT_EQ(fake.sent_on(socket).size() > sends, clear);
    if (!clear) {
        EXPECT_NE(after, RPC_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, TlsProbeAnswer,
                         ::testing::Combine(::testing::ValuesIn(kAnswers), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<AnswerCase, bool>> &info) {
                             // Gives names such as StarttlsOpportunistic and StarttlsRequired.
                             // Test names must be unique and made of letters, digits and
                             // underscores, so new case names have to keep to that.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Opportunistic" : "Required");
                         });

TEST_F(TlsStartOnFake, NoAnswerToTheProbeIsATimeoutOnTheVirtualClock) {
    // The lenient policy is chosen on purpose: silence is no refusal of TLS, so even here the
    // start fails and does not go on in clear.
    settings.policy = CORVUS_TLS_OPPORTUNISTIC;
    EXPECT_EQ(start(), RPC_TIMED_OUT);
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    EXPECT_EQ(fake.elapsed_ms(), 5000);
}

// ---- Settings that cannot be used: nothing goes out ------------------------------------

struct SettingsCase {
    const char *name;
    // Runs on the settings SetUp has made usable and breaks one thing in them, so the failure can
    // be traced to that change.
    std::function<void(corvus_tls_client_settings &, const TestCertificates &)> spoil;
    // A piece of text that must occur somewhere in the outcome's reason, not the whole message.
    const char *reason;
};

void PrintTo(const SettingsCase &c, std::ostream *out) {
    *out << c.name;
}

class TlsUnusableSettings : public TlsStartOnFake,
                            public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(TlsUnusableSettings, FailTheStartWithEinvalBeforeAnythingIsSent) {
    GetParam().spoil(settings, certificates);
    EXPECT_EQ(start(), RPC_SYSTEM_ERROR);
    EXPECT_EQ(last_error().errno_value, EINVAL);
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    EXPECT_NE(std::strstr(outcome.reason, GetParam().reason), nullptr) << outcome.reason;
    EXPECT_TRUE(fake.sent_on(socket).empty());
    // The failed start must leave the client unable to call, or a caller that ignored the status
    // would go on without TLS.
    EXPECT_NE(client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                                nullptr, kTimeout),
              RPC_SUCCESS);
    EXPECT_TRUE(fake.sent_on(socket).empty()) << "a call in clear after a failed start";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TlsUnusableSettings,
    ::testing::Values(SettingsCase{"MissingCaFile",
                                   [](corvus_tls_client_settings &s, const TestCertificates &) {
                                       s.ca_file = "/nonexistent/ca.pem";
                                   },
                                   "/nonexistent/ca.pem"},
                      SettingsCase{"CertificateWithoutKey",
                                   [](corvus_tls_client_settings &s, const TestCertificates &c) {
                                       s.certificate_file = c.client.certificate.c_str();
                                   },
                                   "needs its key"},
                      SettingsCase{"KeyOfAnotherCertificate",
                                   [](corvus_tls_client_settings &s, const TestCertificates &c) {
                                       s.certificate_file = c.client.certificate.c_str();
                                       // Both files exist and can be read. Only the pairing is
                                       // wrong, the client's certificate with the server's key, so
                                       // the check has to compare the two.
                                       s.key_file = c.server.key.c_str();
                                   },
                                   "cannot be used"},
                      SettingsCase{"EmptyAlpn",
                                   [](corvus_tls_client_settings &s, const TestCertificates &) {
                                       s.alpn = "";
                                   },
                                   "ALPN"}),
    [](const ::testing::TestParamInfo<SettingsCase> &info) { return info.param.name; });

TEST_F(TlsStartOnFake, StartsOnlyOnAFreshTcpClient) {
    // One call, even without waiting for a reply, is enough to make the client no longer fresh.
    client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, nullptr, nullptr, {0, 0});
    EXPECT_EQ(start(), RPC_SYSTEM_ERROR);
    EXPECT_EQ(outcome.state, CORVUS_TLS_FAILED);
    // A raw client has no TCP connection to carry a handshake, so it is turned down even though it
    // has made no call.
    EXPECT_EQ(
        corvus_tls_client_start(clntraw_create(kProgram, kVersion), &settings, kTimeout, &outcome),
        RPC_SYSTEM_ERROR);
    // With a null outcome there is nowhere to put a reason, and the status alone has to report the
    // failure.
    EXPECT_EQ(corvus_tls_client_start(client, nullptr, kTimeout, nullptr), RPC_SYSTEM_ERROR);
}

} // namespace
} // namespace corvus::test
