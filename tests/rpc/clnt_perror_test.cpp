// The texts printed for call outcomes and creation failures, as whole lines and as the
// pieces handed to the formatted output.
#include "tests/support/fake_platform.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A client with nothing but get_error: clnt_perror must need no other slot.
struct OutcomeOnlyClient {
    // Must stay the first member: copy_last_error turns the rpc_client pointer back into an
    // OutcomeOnlyClient pointer, which works only while both share one address.
    rpc_client handle;
    rpc_error last;
};

// Fills the get_error slot of the table below. It copies the whole stored outcome into the
// caller's struct, so what a test puts in last is exactly what clnt_perror sees.
void copy_last_error(rpc_client *client, rpc_error *error) {
    *error = reinterpret_cast<OutcomeOnlyClient *>(client)->last;
}

// The other slots are null, so a clnt_perror that began to call one of them would jump through a
// null pointer instead of passing unnoticed.
const rpc_client_ops outcome_only_ops = {nullptr, nullptr, copy_last_error, nullptr, nullptr};

OutcomeOnlyClient client_with(const rpc_error &last) {
    // Returning by value is fine because the handle holds no pointer into its own struct; it
    // points only at the table above, which lives as long as the program.
    return {{nullptr, &outcome_only_ops, nullptr}, last};
}

// The two marker words would print as 286331153 and 572662306, so a status that wrongly shows its
// detail fails the comparison of the whole line.
rpc_error outcome(rpc_status status) {
    rpc_error e{};
    e.status = status;
    e.s1 = 0x11111111; // what a status without detail carries along unseen
    e.s2 = 0x22222222;
    return e;
}
rpc_error with_range(rpc_status status, uint32_t low, uint32_t high) {
    // outcome builds the complete struct, markers included, so the detail has to be written after
    // it. The other with_ helpers follow the same order.
    rpc_error e = outcome(status);
    e.low = low;
    e.high = high;
    return e;
}
rpc_error with_why(auth_stat why) {
    rpc_error e = outcome(RPC_AUTH_ERROR);
    e.why = why;
    return e;
}
rpc_error with_words(rpc_status status, int32_t s1, int32_t s2) {
    rpc_error e = outcome(status);
    e.s1 = s1;
    e.s2 = s2;
    return e;
}
rpc_error with_errno(rpc_status status, int16_t error_number) {
    rpc_error e = outcome(status);
    e.errno_value = error_number;
    return e;
}

// Records each piece handed to the formatted output, then lets the double capture it.
class PieceRecorder {
  public:
    // Works on its own copy of the fake's table and swaps one entry, keeping the old function so
    // that record can pass the output on. current_ is set before the table is installed because
    // record dereferences it on the first piece.
    explicit PieceRecorder(corvus::test::FakePlatform &fake) : ops_(fake.ops()) {
        fake_print_ = ops_.vprint_error;
        ops_.vprint_error = record;
        current_ = this;
        previous_ = corvus::install_platform(&ops_);
    }
    // Puts the earlier table back before clearing current_, so record is no longer installed once
    // the pointer is null.
    ~PieceRecorder() {
        corvus::install_platform(previous_);
        current_ = nullptr;
    }
    const std::vector<std::string> &pieces() const { return pieces_; }

  private:
    // The slot takes a plain function pointer with no object argument, so this is static and finds
    // its recorder through current_.
    static void record(const char *format, va_list args) {
        va_list copy;
        // A va_list can be walked only once. Formatting uses the copy, which leaves args untouched
        // for the fake's own print function below.
        va_copy(copy, args);
        char text[256];
        // Pieces longer than 255 characters are cut in the recorded list, while the fake still
        // receives the full format and arguments.
        std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        current_->pieces_.push_back(text);
        current_->fake_print_(format, args);
    }

    // One slot for the whole program, so only one recorder may exist at a time: a second would
    // take over the pieces and then leave this null when destroyed.
    static inline PieceRecorder *current_ = nullptr;
    // Its address is what gets installed, so the recorder must stay where it was built until its
    // destructor has run.
    corvus::platform_ops ops_;
    void (*fake_print_)(const char *, va_list) = nullptr;
    const corvus::platform_ops *previous_ = nullptr;
    std::vector<std::string> pieces_;
};

// ---- clnt_perror ----

struct PerrorCase {
    rpc_error last;
    const char *line;
};

TEST(ClntPerror, PrintsOneLinePerStatus) {
    // The send and receive cases carry 32 and 104, yet the expected text after "errno = " is fixed
    // and shows no number. Four named statuses, from RPC_SYSTEM_ERROR to RPC_PROG_NOT_REGISTERED,
    // print as RPC_UNKNOWN_FAILURE with both words, just like the out-of-range 17 and -1, whereas
    // RPC_FAILED prints its name and drops its words.
    const PerrorCase cases[] = {
        {outcome(RPC_SUCCESS), "prog: RPC_SUCCESS\n"},
        {outcome(RPC_CANT_ENCODE_ARGS), "prog: RPC_CANT_ENCODE_ARGS\n"},
        {outcome(RPC_CANT_DECODE_RESULTS), "prog: RPC_CANT_DECODE_RESULTS\n"},
        {with_errno(RPC_CANT_SEND, 32), "prog: RPC_CANT_SEND; errno = RPC_CANTSEND\n"},
        {with_errno(RPC_CANT_RECV, 104), "prog: RPC_CANT_RECV; errno = RPC_CANTRECV\n"},
        {outcome(RPC_TIMED_OUT), "prog: RPC_TIMED_OUT\n"},
        {with_range(RPC_VERSION_MISMATCH, 2, 2),
         "prog: RPC_VERSION_MISMATCH; low version = 2, high version = 2\n"},
        {with_why(AUTH_REJECTED_CREDENTIAL),
         "prog: RPC_AUTH_ERROR; why = AUTH_REJECTED_CREDENTIAL\n"},
        {outcome(RPC_REMOTE_PROGRAM_UNAVAILABLE), "prog: RPC_REMOTE_PROGRAM_UNAVAILABLE\n"},
        {with_range(RPC_PROGRAM_MISMATCH, 1, 3),
         "prog: RPC_PROGRAM_MISMATCH; low version = 1, high version = 3\n"},
        {outcome(RPC_UNKNOWN_PROCEDURE), "prog: RPC_UNKNOWN_PROCEDURE\n"},
        {outcome(RPC_CANT_DECODE_ARGS), "prog: RPC_CANT_DECODE_ARGS\n"},
        {with_words(RPC_SYSTEM_ERROR, 4, 5), "prog: RPC_UNKNOWN_FAILURE; s1 = 4, s2 = 5\n"},
        {with_words(RPC_UNKNOWNHOST, 0, 1), "prog: RPC_UNKNOWN_FAILURE; s1 = 0, s2 = 1\n"},
        {with_words(RPC_PMAP_FAILURE, 7, 8), "prog: RPC_UNKNOWN_FAILURE; s1 = 7, s2 = 8\n"},
        {with_words(RPC_PROG_NOT_REGISTERED, 9, 10),
         "prog: RPC_UNKNOWN_FAILURE; s1 = 9, s2 = 10\n"},
        {with_words(RPC_FAILED, 1, 2), "prog: RPC_FAILED\n"},
        {with_words(17, 3, 4), "prog: RPC_UNKNOWN_FAILURE; s1 = 3, s2 = 4\n"},
        {with_words(-1, 0, 0), "prog: RPC_UNKNOWN_FAILURE; s1 = 0, s2 = 0\n"},
    };
    for (const PerrorCase &c : cases) {
        SCOPED_TRACE(c.line);
        // A new fake for each case starts with empty output, so a line cannot be mixed with the
        // one before.
        corvus::test::FakePlatform fake;
        OutcomeOnlyClient client = client_with(c.last);
        clnt_perror(&client.handle, "prog");
        EXPECT_EQ(fake.stderr_text(), c.line);
        EXPECT_EQ(fake.stdout_text(), "");
    }
}

// Values without a name, here 7, 9 and -1, share one fallback text. AUTH_TOO_WEAK is the one
// reason with a suffix.
TEST(ClntPerror, NamesEveryAuthenticationReason) {
    const struct {
        auth_stat why;
        const char *line;
    } cases[] = {
        {AUTH_OK, "c: RPC_AUTH_ERROR; why = AUTH_OK\n"},
        {AUTH_BOGUS_CREDENTIAL, "c: RPC_AUTH_ERROR; why = AUTH_BOGUS_CREDENTIAL\n"},
        {AUTH_REJECTED_CREDENTIAL, "c: RPC_AUTH_ERROR; why = AUTH_REJECTED_CREDENTIAL\n"},
        {AUTH_BOGUS_VERIFIER, "c: RPC_AUTH_ERROR; why = AUTH_BOGUS_VERIFIER\n"},
        {AUTH_REJECTED_VERIFIER, "c: RPC_AUTH_ERROR; why = AUTH_REJECTED_VERIFIER\n"},
        {AUTH_TOO_WEAK, "c: RPC_AUTH_ERROR; why = AUTH_TOO_WEAK (remote error)\n"},
        {AUTH_INVALID_RESPONSE, "c: RPC_AUTH_ERROR; why = AUTH_INVALID_RESPONSE\n"},
        {7, "c: RPC_AUTH_ERROR; why = AUTH_UNKNOWN_FAILURE\n"},
        {9, "c: RPC_AUTH_ERROR; why = AUTH_UNKNOWN_FAILURE\n"},
        {-1, "c: RPC_AUTH_ERROR; why = AUTH_UNKNOWN_FAILURE\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        corvus::test::FakePlatform fake;
        OutcomeOnlyClient client = client_with(with_why(c.why));
        clnt_perror(&client.handle, "c");
        EXPECT_EQ(fake.stderr_text(), c.line);
    }
}

// %lu is 64 bits wide here; the values are 32-bit unsigned numbers.
TEST(ClntPerror, PrintsWordsAsUnsigned32BitNumbers) {
    corvus::test::FakePlatform fake;
    // Widening -1 with its sign to 64 bits would print 18446744073709551615; going through 32
    // unsigned bits gives 4294967295, and INT32_MIN gives 2147483648.
    OutcomeOnlyClient failed = client_with(with_words(RPC_PMAP_FAILURE, -1, INT32_MIN));
    clnt_perror(&failed.handle, "x");
    // Printed to the same fake as the first client, so the expected text below is both lines
    // joined in call order.
    OutcomeOnlyClient range = client_with(with_range(RPC_PROGRAM_MISMATCH, 0, 0xffffffff));
    clnt_perror(&range.handle, "y");
    EXPECT_EQ(fake.stderr_text(), "x: RPC_UNKNOWN_FAILURE; s1 = 4294967295, s2 = 2147483648\n"
                                  "y: RPC_PROGRAM_MISMATCH; low version = 0, high version = "
                                  "4294967295\n");
}

// Fixes where the text is split, which the whole-line tests cannot see. A known status name is a
// piece of its own, but the RPC_UNKNOWN_FAILURE text comes in one piece together with its two
// words.
TEST(ClntPerror, HandsEachTextPieceToTheOutputSeparately) {
    const struct {
        rpc_error last;
        std::vector<std::string> pieces;
    } cases[] = {
        {with_why(AUTH_TOO_WEAK),
         {"p: ", "RPC_AUTH_ERROR", "; why = ", "AUTH_TOO_WEAK (remote error)", "\n"}},
        {with_errno(RPC_CANT_SEND, 5), {"p: ", "RPC_CANT_SEND", "; errno = RPC_CANTSEND", "\n"}},
        {with_range(RPC_PROGRAM_MISMATCH, 1, 3),
         {"p: ", "RPC_PROGRAM_MISMATCH", "; low version = 1, high version = 3", "\n"}},
        {with_words(RPC_PMAP_FAILURE, 1, 2), {"p: ", "RPC_UNKNOWN_FAILURE; s1 = 1, s2 = 2", "\n"}},
        {outcome(RPC_TIMED_OUT), {"p: ", "RPC_TIMED_OUT", "\n"}},
    };
    for (const auto &c : cases) {
        corvus::test::FakePlatform fake;
        // Declared after the fake so that it is destroyed first and unhooks itself while the fake
        // still exists.
        PieceRecorder recorder(fake);
        OutcomeOnlyClient client = client_with(c.last);
        clnt_perror(&client.handle, "p");
        EXPECT_EQ(recorder.pieces(), c.pieces);
    }
}

// ---- clnt_perrno ----

TEST(ClntPerrno, PrintsTheStatusNameWithoutALineEnd) {
    // Indexed by the numeric status, so the order matters: RPC_SUCCESS is 0, RPC_SYSTEM_ERROR is
    // 12 and RPC_FAILED is 16. Statuses 12 to 15 print their own names here, unlike in
    // clnt_perror.
    const char *names[] = {
        "RPC_SUCCESS",
        "RPC_CANT_ENCODE_ARGS",
        "RPC_CANT_DECODE_RESULTS",
        "RPC_CANT_SEND",
        "RPC_CANT_RECV",
        "RPC_TIMED_OUT",
        "RPC_VERSION_MISMATCH",
        "RPC_AUTH_ERROR",
        "RPC_REMOTE_PROGRAM_UNAVAILABLE",
        "RPC_PROGRAM_MISMATCH",
        "RPC_UNKNOWN_PROCEDURE",
        "RPC_CANT_DECODE_ARGS",
        "RPC_SYSTEM_ERROR",
        "RPC_UNKNOWNHOST",
        "RPC_PMAP_FAILURE",
        "RPC_PROG_NOT_REGISTERED",
        "RPC_FAILED",
    };
    for (int16_t status = 0; status <= 16; ++status) {
        corvus::test::FakePlatform fake;
        PieceRecorder recorder(fake);
        clnt_perrno(status);
        EXPECT_EQ(fake.stderr_text(), names[status]);
        EXPECT_EQ(recorder.pieces().size(), 1u);
    }
}

TEST(ClntPerrno, PrintsNothingForAStatusOutOfRange) {
    // 17 and -1 lie just outside the valid range 0 to 16; the other two are the extremes of the
    // type.
    for (int16_t status : {int16_t{17}, int16_t{-1}, int16_t{INT16_MAX}, int16_t{INT16_MIN}}) {
        corvus::test::FakePlatform fake;
        PieceRecorder recorder(fake);
        clnt_perrno(status);
        EXPECT_EQ(fake.stderr_text(), "");
        // Stronger than empty text: the output function must not be called at all, not even with
        // an empty string.
        EXPECT_TRUE(recorder.pieces().empty());
    }
}

// ---- clnt_pcreateerror and rpc_cerr ----

class ClntPcreateerror : public ::testing::Test {
  protected:
    // rpc_cerr is global to the process, so it is saved and restored around each test to keep the
    // values set here from reaching other tests.
    void SetUp() override { saved_ = rpc_cerr; }
    void TearDown() override { rpc_cerr = saved_; }

    corvus::test::FakePlatform fake;

  private:
    rpc_create_error saved_{};
};

// The inner status is printed only for RPC_PMAP_FAILURE. An inner 40 has no name, so the line ends
// after " - ", and an outer 17 leaves just the prefix and the line end.
TEST_F(ClntPcreateerror, PrintsTheReasonOfTheLastFailedCreation) {
    const struct {
        rpc_status status;
        rpc_status inner; // rpc_cerr.error.status
        std::vector<std::string> pieces;
    } cases[] = {
        {RPC_SUCCESS, RPC_SUCCESS, {"mk: ", "RPC_SUCCESS", "\n"}},
        {RPC_SYSTEM_ERROR, RPC_SUCCESS, {"mk: ", "RPC_SYSTEM_ERROR", " - RPC_SYSTEMERROR", "\n"}},
        {RPC_PMAP_FAILURE,
         RPC_TIMED_OUT,
         {"mk: ", "RPC_PMAP_FAILURE", " - ", "RPC_TIMED_OUT", "\n"}},
        {RPC_PMAP_FAILURE, 40, {"mk: ", "RPC_PMAP_FAILURE", " - ", "\n"}},
        {RPC_PROG_NOT_REGISTERED, RPC_SUCCESS, {"mk: ", "RPC_PROG_NOT_REGISTERED", "\n"}},
        {RPC_UNKNOWNHOST, RPC_SUCCESS, {"mk: ", "RPC_UNKNOWNHOST", "\n"}},
        {17, RPC_SUCCESS, {"mk: ", "\n"}},
    };
    for (const auto &c : cases) {
        // Clears every field first, so nothing set by the previous case is carried over.
        rpc_cerr = {};
        rpc_cerr.status = c.status;
        rpc_cerr.error.status = c.inner;
        // The fixture's fake serves all cases, so its text must be emptied or the lines would add
        // up.
        fake.clear_output();
        PieceRecorder recorder(fake);
        clnt_pcreateerror("mk");
        EXPECT_EQ(recorder.pieces(), c.pieces);
        // Joining the expected pieces gives the full line, for example "mk: RPC_PMAP_FAILURE -
        // RPC_TIMED_OUT" and a line end, which shows that the forwarded output matches the
        // recorded pieces.
        std::string line;
        for (const std::string &piece : c.pieces)
            line += piece;
        EXPECT_EQ(fake.stderr_text(), line);
    }
}

// A process that has just loaded the library sees rpc_cerr all zero.
TEST(RpcCerr, IsZeroAtLoadAndExported) {
    void *library = dlopen(CORVUS_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym finds only exported symbols, so a hidden rpc_cerr would give null and stop the test at
    // the next check.
    auto *loaded = static_cast<const rpc_create_error *>(dlsym(library, "rpc_cerr"));
    ASSERT_NE(loaded, nullptr);
    const rpc_create_error zero{};
    EXPECT_EQ(std::memcmp(loaded, &zero, sizeof zero), 0);
    // Closed only after the comparison, since loaded points into the library's own data.
    dlclose(library);
}

} // namespace
