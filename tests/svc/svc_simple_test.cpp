// registerrpc and its dispatcher end to end: calls arrive as datagrams on the one UDP
// transport that the first registration makes, through the platform double.
#include <corvus/corvus.h>

#include "lib/svc/svc_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_replies.h"
#include "tests/support/server_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace corvus::test;

namespace {

// Drives registerrpc and the dispatcher behind it with hand-built call datagrams and compares the
// exact reply bytes, error text and heap use. The fixture predicts the socket the first
// registration will open, plays the port mapper, and withdraws at the end whatever a test
// registered. A test registers routines first, then passes calls to serve, which feeds one
// datagram to svc_getreq and collects what was sent. The routines share one result variable and
// one run counter, so a test can tell an answer made by the dispatcher from one made by a routine.
constexpr uint32_t kProgram = 0x20000123u; // printed as 536871203
constexpr uint32_t kOtherProgram = 0x40000001u;

// Routines return a pointer to this, so it must outlive their return: the dispatcher encodes the
// result afterwards. The next call overwrites it.
int32_t long_result;
int routine_runs;

char *square(char *arguments) {
    ++routine_runs;
    int32_t n = *reinterpret_cast<int32_t *>(arguments);
    long_result = n * n;
    return reinterpret_cast<char *>(&long_result);
}

char *negate(char *arguments) {
    ++routine_runs;
    long_result = -*reinterpret_cast<int32_t *>(arguments);
    return reinterpret_cast<char *>(&long_result);
}

char *nothing(char *) {
    ++routine_runs;
    return nullptr;
}

// A string followed by a long: a call that carries the string only decodes half-way,
// with the string already allocated.
struct string_and_long {
    char *text;
    int32_t number;
};
// The && fixes the order: when the long is missing, the filter returns false with p->text already
// set, and a later freeing pass has to release it.
rpc_bool xdr_string_and_long(xdr_stream *s, string_and_long *p) {
    return xdr_wrapstring(s, &p->text) && xdr_long(s, &p->number);
}

Bytes xdr_string_bytes(const std::string &text) {
    Bytes bytes = cat({unit(static_cast<uint32_t>(text.size())), raw(text)});
    // Rounds up to a multiple of four with zero bytes. The length word is itself four bytes, so
    // rounding the total pads the text correctly: "half a call" is 4 + 11 = 15, padded to 16.
    bytes.resize((bytes.size() + 3) & ~size_t{3}, 0);
    return bytes;
}

class SimpleRegistration : public ::testing::Test {
  protected:
    void SetUp() override {
        routine_runs = 0;
        heap_at_start_ = fake_.live_allocations();
        // Must be read before anything opens a socket, since it is the number the transport will
        // get at the first registration.
        socket_ = fake_.next_socket();
        // The local port mapper answers every SET and UNSET with TRUE.
        fake_.add_interface("eth0", "198.18.0.5", corvus::kIFF_UP | corvus::kIFF_BROADCAST);
        // The reply is built from the call itself, so it carries the transaction id the waiting
        // client expects.
        answer_datagrams_to(fake_, PMAP_PORT,
                            [](const Bytes &call) { return success_reply(call, unit(1)); });
    }
    void TearDown() override {
        // A pair registered with two procedures is listed twice, so withdrawing a pair already
        // gone has to do no harm.
        for (auto [program, version] : pairs_)
            svc_unregister(program, version);
        corvus::forget_simple_registrations();
        EXPECT_EQ(noregistered, 0);
        EXPECT_EQ(corvus::registered_service_count(), 0);
        // Compared after all the withdrawing above, so a registration record or argument left
        // behind by a test shows here.
        EXPECT_EQ(fake_.live_allocations(), heap_at_start_) << "the heap is not back";
        EXPECT_TRUE(fake_.exits().empty());
    }

    int16_t register_procedure(uint32_t program, uint32_t version, uint32_t procedure,
                               registered_routine routine, xdr_filter args = XDR_FILTER(xdr_long),
                               xdr_filter results = XDR_FILTER(xdr_long)) {
        // Noted before the outcome is known: a registration that returns -1 can still leave its
        // service registered, and TearDown must withdraw that too.
        pairs_.emplace_back(program, version);
        return registerrpc(program, version, procedure, routine, args, results);
    }

    // One datagram through the dispatcher; what went back, or nothing.
    std::vector<Bytes> serve(const Bytes &call) {
        // The double keeps all that was sent on the socket during the test; counting first lets
        // the loop below return this call's replies alone.
        size_t before = fake_.sent_on(socket_).size();
        fake_.on(socket_).datagram(call, ipv4("10.0.0.9", 900));
        int16_t ready[] = {socket_};
        svc_getreq(ready, 1);
        std::vector<Bytes> replies;
        std::vector<SentData> sent = fake_.sent_on(socket_);
        for (size_t i = before; i < sent.size(); ++i)
            replies.push_back(sent[i].bytes);
        return replies;
    }
    std::vector<Bytes> serve(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                             const Bytes &args = {}) {
        // call_bytes takes the procedure and arguments ahead of the program and version. The
        // numbers are all uint32_t, so the compiler would not notice a swap.
        return serve(call_bytes(xid, procedure, args, program, version));
    }

    FakePlatform fake_;
    long heap_at_start_ = 0;
    int16_t socket_ = -1;
    std::vector<std::pair<uint32_t, uint32_t>> pairs_;
};

using Replies = std::vector<Bytes>;

TEST_F(SimpleRegistration, ARegisteredProcedureIsAnswered) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, square), 0);
    EXPECT_EQ(serve(0x10, kProgram, 1, 5, unit(7)), Replies{success_reply(unit(0x10), unit(49))});
    EXPECT_EQ(fake_.stderr_text(), "");
}

TEST_F(SimpleRegistration, ProcedureZeroIsAnsweredEmpty) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, square), 0);
    EXPECT_EQ(serve(0x11, kProgram, 1, 0), Replies{success_reply(unit(0x11), {})});
    EXPECT_EQ(routine_runs, 0);
}

TEST_F(SimpleRegistration, ProcedureZeroCannotBeRegistered) {
    // Calls registerrpc directly because no pair needs withdrawing: the refusal comes before a
    // transport is made, as noregistered staying 0 shows.
    EXPECT_EQ(registerrpc(kProgram, 1, 0, square, XDR_FILTER(xdr_long), XDR_FILTER(xdr_long)), -1);
    EXPECT_EQ(fake_.stderr_text(), "can't reassign procedure number 0\n");
    EXPECT_EQ(noregistered, 0);
}

TEST_F(SimpleRegistration, OneTransportServesEveryProgram) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, square), 0);
    ASSERT_EQ(register_procedure(kOtherProgram, 9, 5, negate), 0);
    EXPECT_EQ(noregistered, 1);
    EXPECT_EQ(svc_socks[0], socket_);
    EXPECT_EQ(serve(1, kProgram, 1, 5, unit(3)), Replies{success_reply(unit(1), unit(9))});
    EXPECT_EQ(serve(2, kOtherProgram, 9, 5, unit(3)),
              Replies{success_reply(unit(2), unit(0xFFFFFFFDu))});
}

// The version is not kept with a procedure: each call runs the newest record with the
// call's program and procedure, whichever registered version it was given for.
TEST_F(SimpleRegistration, TwoVersionsAreServedByProgramAndProcedureAlone) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, square), 0);
    ASSERT_EQ(register_procedure(kProgram, 2, 5, negate), 0);
    ASSERT_EQ(register_procedure(kProgram, 2, 6, square), 0);
    // Version 1 was registered with square, yet 4 comes back as -4 (0xFFFFFFFC), because negate is
    // the newer record for procedure 5.
    EXPECT_EQ(serve(1, kProgram, 1, 5, unit(4)),
              Replies{success_reply(unit(1), unit(0xFFFFFFFCu))});
    EXPECT_EQ(serve(2, kProgram, 2, 5, unit(4)),
              Replies{success_reply(unit(2), unit(0xFFFFFFFCu))});
    EXPECT_EQ(serve(3, kProgram, 1, 6, unit(4)), Replies{success_reply(unit(3), unit(16))});
    // Version 3 is not registered at all, so no routine is looked up; the reply names the lowest
    // and highest registered versions, 1 and 2.
    EXPECT_EQ(
        serve(4, kProgram, 3, 5, unit(4)),
        Replies{cat({corvus::test::accepted_reply(unit(4), PROG_MISMATCH, {}), unit(1), unit(2)})});
}

// Each registration withdraws the pair from the port mapper, then maps it to the
// transport's UDP port.
TEST_F(SimpleRegistration, EachRegistrationUnsetsThenSetsThePairAtThePortMapper) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, square), 0);
    ASSERT_EQ(register_procedure(kProgram, 1, 6, square), 0);
    uint16_t port = corvus::registered_transport(socket_)->port;
    // After the procedure come 16 zero bytes, an empty credential and verifier, then program,
    // version, protocol and port. UNSET leaves the last two zero.
    Bytes unset = cat({unit(PMAPPROC_UNSET), hex("00000000 00000000 00000000 00000000"),
                       unit(kProgram), unit(1), unit(0), unit(0)});
    Bytes set = cat({unit(PMAPPROC_SET), hex("00000000 00000000 00000000 00000000"), unit(kProgram),
                     unit(1), unit(IPPROTO_UDP), unit(port)});
    std::vector<Bytes> queries;
    for (const SentData &sent : fake_.sent()) {
        if (sent.to && sent.to->sin_port == corvus::bswap(PMAP_PORT)) {
            EXPECT_EQ(sent.to->sin_addr.s_addr, ipv4("198.18.0.5").sin_addr.s_addr);
            // Skips five four-byte words: transaction id, message type, RPC version, program and
            // version. What remains starts at the procedure, and the varying id does not disturb
            // the comparison.
            queries.emplace_back(sent.bytes.begin() + 20, sent.bytes.end());
        }
    }
    EXPECT_EQ(queries, (std::vector<Bytes>{unset, set, unset, set}));
}

void another_dispatch(svc_request *, svc_transport *) {}

TEST_F(SimpleRegistration, APairHeldByAnotherRoutineCannotBeRegistered) {
    // Protocol 0 keeps the port mapper out of it. The pair is withdrawn in TearDown because
    // register_procedure notes it even though it fails.
    ASSERT_TRUE(svc_register(nullptr, kProgram, 7, another_dispatch, 0));
    EXPECT_EQ(register_procedure(kProgram, 7, 5, square), -1);
    EXPECT_EQ(fake_.stderr_text(), "couldn't register prog 536871203 vers 7\n");
}

// Mended: a caller naming a procedure that was never registered used to end the whole
// server. It is told PROC_UNAVAIL, and the server goes on serving.
TEST_F(SimpleRegistration, ANeverRegisteredProcedureIsAnsweredProcUnavail) {
    ASSERT_EQ(register_procedure(kOtherProgram, 1, 5, square), 0);
    EXPECT_EQ(serve(8, kOtherProgram, 1, 6),
              Replies{corvus::test::accepted_reply(unit(8), PROC_UNAVAIL, {})});
    EXPECT_EQ(fake_.stderr_text(), "never registered prog 1073741825\n");
    EXPECT_EQ(serve(9, kOtherProgram, 1, 5, unit(5)), Replies{success_reply(unit(9), unit(25))});
}

TEST_F(SimpleRegistration, ANullResultIsNotAnsweredUnlessTheResultsAreVoid) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, nothing), 0);
    ASSERT_EQ(
        register_procedure(kProgram, 1, 6, nothing, XDR_FILTER(xdr_long), XDR_FILTER(xdr_void)), 0);
    // An empty list means no datagram went back at all, unlike the next call, whose reply is a
    // success with no results.
    EXPECT_EQ(serve(1, kProgram, 1, 5, unit(1)), Replies{});
    EXPECT_EQ(serve(2, kProgram, 1, 6, unit(1)), Replies{success_reply(unit(2), {})});
    EXPECT_EQ(routine_runs, 2);
}

// Mended: the arguments are released after a decode failure and when no reply is made,
// so no caller can make the heap grow.
TEST_F(SimpleRegistration, ArgumentsAreReleasedOnEveryPath) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, nothing, XDR_FILTER(xdr_string_and_long)), 0);
    // Taken after registering, so the record kept for the procedure is part of the baseline.
    long live = fake_.live_allocations();
    EXPECT_EQ(serve(1, kProgram, 1, 5, xdr_string_bytes("half a call")),
              Replies{corvus::test::accepted_reply(unit(1), GARBAGE_ARGS, {})});
    EXPECT_EQ(fake_.live_allocations(), live);
    EXPECT_EQ(serve(2, kProgram, 1, 5, cat({xdr_string_bytes("whole"), unit(3)})), Replies{});
    EXPECT_EQ(fake_.live_allocations(), live);
    // Of the two calls just the whole one reached the routine; the half one was refused while
    // decoding.
    EXPECT_EQ(routine_runs, 1);
}

// Mended: a reply that cannot be sent used to end the server; now it is reported and
// the next call is served.
TEST_F(SimpleRegistration, AReplyThatCannotBeSentIsReportedAndServingGoesOn) {
    ASSERT_EQ(register_procedure(kOtherProgram, 1, 5, square), 0);
    fake_.on(socket_).send_fails(EHOSTUNREACH);
    EXPECT_EQ(serve(1, kOtherProgram, 1, 5, unit(2)), Replies{});
    EXPECT_EQ(fake_.stderr_text(), "trouble replying to prog 1073741825\n");
    fake_.clear_output();
    // A scripted failure covers one send, so it is set again for procedure zero, whose reply is
    // sent on a separate path with its own message.
    fake_.on(socket_).send_fails(EHOSTUNREACH);
    EXPECT_EQ(serve(2, kOtherProgram, 1, 0), Replies{});
    EXPECT_EQ(fake_.stderr_text(), "xxx\n");
    EXPECT_EQ(serve(3, kOtherProgram, 1, 5, unit(2)), Replies{success_reply(unit(3), unit(4))});
}

TEST_F(SimpleRegistration, NoMemoryForTheRecordFailsButTheServiceStaysRegistered) {
    ASSERT_EQ(register_procedure(kProgram, 1, 5, square), 0);
    long before = fake_.allocation_count();
    ASSERT_EQ(register_procedure(kProgram, 3, 5, square), 0);
    // Measured on a second registration, because the first also allocates the transport and would
    // give too high a count.
    long per_registration = fake_.allocation_count() - before;
    fake_.clear_output();
    fake_.fail_allocation(static_cast<int>(per_registration)); // the record comes last
    EXPECT_EQ(register_procedure(kProgram, 2, 5, negate), -1);
    EXPECT_EQ(fake_.stderr_text(), "registerrpc: out of memory\n");
    EXPECT_EQ(corvus::registered_service_count(), 3);
    // Version 2 is registered but its negate record was not kept. The lookup ignores the version
    // and finds square, so 3 gives 9 and not -3.
    EXPECT_EQ(serve(1, kProgram, 2, 5, unit(3)), Replies{success_reply(unit(1), unit(9))});
}

TEST_F(SimpleRegistration, TheTransportIsTriedOnceAndItsFailureRemembered) {
    fake_.fail_next(FakePlatform::Call::socket, EMFILE);
    EXPECT_EQ(register_procedure(kProgram, 1, 5, square), -1);
    // Searched for, not compared whole, because the failed transport creation prints a line of its
    // own first.
    EXPECT_NE(fake_.stderr_text().find("couldn't create an rpc server\n"), std::string::npos);
    fake_.clear_output();
    int16_t next = fake_.next_socket();
    EXPECT_EQ(register_procedure(kOtherProgram, 1, 5, square), -1);
    EXPECT_EQ(fake_.stderr_text(), "couldn't create an rpc server\n");
    // An unchanged next number, with the single line of error text above, shows that the second
    // registration did not try to open a socket.
    EXPECT_EQ(fake_.next_socket(), next);
    EXPECT_EQ(corvus::registered_service_count(), 0);
}

} // namespace
