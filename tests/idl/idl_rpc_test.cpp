// The client stubs and the server skeleton corvus-idl writes for the corpus: each stub
// calls through the client's call slot with its procedure number, filters and timeout;
// the skeleton decodes the arguments, calls the procedure, answers and frees; and the
// two meet through the in-process client and transport.
#include "corpus.h"

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace corvus::test;

namespace {

// The server procedures take their results from the run time's heap, which the skeleton
// releases them to after the reply: the test double counts both.
char *copy_of(const char *text) {
    char *copy =
        static_cast<char *>(corvus::mem_alloc(static_cast<uint16_t>(std::strlen(text) + 1)));
    std::strcpy(copy, text);
    return copy;
}

template <typename T>
T *cleared() {
    return static_cast<T *>(std::memset(corvus::mem_alloc(sizeof(T)), 0, sizeof(T)));
}

// What the server procedures saw.
struct ServerLog {
    int null_calls = 0;
    int pings = 0;
    uint32_t last_procedure = 0;
    std::string last_echo;
};
ServerLog server_log;

} // namespace

// ---- The server procedures of the corpus ----

extern "C" {

rpc_bool calc_null_1_svc(svc_request *) {
    ++server_log.null_calls;
    return 1;
}

rpc_bool add_1_svc(pair *args, int32_t *result, svc_request *request) {
    server_log.last_procedure = request->procedure;
    *result = args->a + args->b;
    return 1;
}

// RED: a value; BLUE: a message from the heap; DARK: no reply at all.
rpc_bool check_1_svc(color *args, result *result, svc_request *) {
    result->status = *args;
    if (*args == RED)
        result->value = -1;
    if (*args == BLUE)
        result->message = copy_of("blue");
    return *args != DARK;
}

rpc_bool echo_1_svc(name *args, name *result, svc_request *) {
    server_log.last_echo = *args;
    *result = copy_of(*args);
    return 1;
}

rpc_bool sum_1_svc(sum_1_args *args, int32_t *result, svc_request *) {
    *result = args->arg1 + args->arg2 + args->arg3;
    return 1;
}

// A list of years nodes counting down, its texts and nodes from the heap.
rpc_bool list_1_svc(holder *args, node *result, svc_request *) {
    node *at = result;
    for (int16_t i = args->years; i > 0; --i) {
        at->value = i;
        at->text = copy_of(i % 2 ? "odd" : "even");
        if (i > 1)
            at->next = cleared<node>();
        at = at->next;
    }
    return 1;
}

rpc_bool add2_2_svc(pair *args, int32_t *result, svc_request *) {
    *result = args->a - args->b;
    return 1;
}

rpc_bool ping2_2_svc(svc_request *) {
    ++server_log.pings;
    return 1;
}

} // extern "C"

namespace {

const timeval kTimeout = {7, 250000};

// ---- Stubs through a client that records its calls ----

struct RecordingClient {
    rpc_client client{};
    uint32_t procedure = 0;
    timeval timeout{};
    std::string arguments; // as the argument filter encoded them
    std::string reply;     // what the result filter decodes
    rpc_status status = RPC_SUCCESS;
};

rpc_status record_call(rpc_client *client, uint32_t procedure, xdr_filter encode_args, void *args,
                       xdr_filter decode_results, void *results, timeval timeout) {
    auto *self = reinterpret_cast<RecordingClient *>(client);
    self->procedure = procedure;
    self->timeout = timeout;
    MemoryOutput out(200);
    if (!encode_args(&out.stream, args, XDR_NO_LIMIT))
        return RPC_CANT_ENCODE_ARGS;
    self->arguments = to_hex_units(out.bytes.data(), out.stream.ops->get_position(&out.stream));
    HexInput in(self->reply);
    if (!decode_results(&in.stream, results, XDR_NO_LIMIT))
        return RPC_CANT_DECODE_RESULTS;
    return self->status;
}

const rpc_client_ops recording_ops = {record_call, nullptr, nullptr, nullptr, nullptr};

class ClientStub : public ::testing::Test {
  protected:
    void SetUp() override { recorder.client.ops = &recording_ops; }
    rpc_client *client() { return &recorder.client; }

    FakePlatform fake;
    RecordingClient recorder;
};

TEST_F(ClientStub, CallsWithItsProcedureNumberFiltersAndTimeout) {
    recorder.reply = "0000002A";
    pair p{40, 2};
    int32_t sum = 0;
    EXPECT_EQ(add_1(client(), &p, &sum, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(recorder.procedure, 1u);
    EXPECT_EQ(recorder.arguments, "00000028 00000002");
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(recorder.timeout.tv_sec, 7);
    EXPECT_EQ(recorder.timeout.tv_usec, 250000);
}

TEST_F(ClientStub, VoidArgumentsAndResultsTravelAsNothing) {
    recorder.reply = "";
    EXPECT_EQ(calc_null_1(client(), kTimeout), RPC_SUCCESS);
    EXPECT_EQ(recorder.procedure, 0u);
    EXPECT_EQ(recorder.arguments, "");
    EXPECT_EQ(ping2_2(client(), kTimeout), RPC_SUCCESS);
    EXPECT_EQ(recorder.procedure, 7u);
}

TEST_F(ClientStub, SeveralArgumentsGoOneAfterAnother) {
    recorder.reply = "00000006";
    sum_1_args args{1, 2, 3};
    int32_t total = 0;
    EXPECT_EQ(sum_1(client(), &args, &total, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(recorder.procedure, 4u);
    EXPECT_EQ(recorder.arguments, "00000001 00000002 00000003");
    EXPECT_EQ(total, 6);
}

TEST_F(ClientStub, DecodedResultsBelongToTheCaller) {
    recorder.reply = "00000002 00000003 61626300";
    color c = BLUE;
    result r{};
    EXPECT_EQ(check_1(client(), &c, &r, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(recorder.arguments, "00000002");
    EXPECT_EQ(r.status, BLUE);
    EXPECT_STREQ(r.message, "abc");
    xdr_free(XDR_FILTER(xdr_result), &r);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(ClientStub, TheCallSlotsOutcomeIsTheStubsResult) {
    recorder.reply = "00000000";
    recorder.status = RPC_TIMED_OUT;
    pair p{};
    int32_t r = 0;
    EXPECT_EQ(add2_2(client(), &p, &r, kTimeout), RPC_TIMED_OUT);
    EXPECT_EQ(recorder.procedure, 1u);
}

// ---- Stubs and skeleton through the in-process pair ----

class InProcessService : public ::testing::Test {
  protected:
    void SetUp() override {
        server_log = ServerLog{};
        transport = svcraw_create();
        xprt_register(transport);
        ASSERT_TRUE(svc_register(transport, CALC, CALC_V1, calc_1_dispatch, 0));
        ASSERT_TRUE(svc_register(transport, CALC, CALC_V2, calc_2_dispatch, 0));
        v1 = clntraw_create(CALC, CALC_V1);
        live_when_ready = fake.live_allocations();
    }
    void TearDown() override {
        svc_unregister(CALC, CALC_V1);
        svc_unregister(CALC, CALC_V2);
        xprt_unregister(transport);
        EXPECT_EQ(fake.live_allocations(), 0);
    }

    FakePlatform fake;
    svc_transport *transport = nullptr;
    rpc_client *v1 = nullptr;
    long live_when_ready = 0;
};

TEST_F(InProcessService, ArgumentsAndResultsCrossBothWays) {
    pair p{40, 2};
    int32_t sum = 0;
    EXPECT_EQ(add_1(v1, &p, &sum, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(server_log.last_procedure, ADD);

    sum_1_args three{100, 20, 3};
    EXPECT_EQ(sum_1(v1, &three, &sum, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(sum, 123);
}

TEST_F(InProcessService, AllocatedArgumentsAndResultsAreFreedOnBothSides) {
    name greeting = const_cast<char *>("hello");
    name answer = nullptr;
    EXPECT_EQ(echo_1(v1, &greeting, &answer, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(server_log.last_echo, "hello");
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "hello");
    // The server's copy of the argument and its results are gone; the client's answer
    // is its own.
    EXPECT_EQ(fake.live_allocations(), live_when_ready + 1);
    EXPECT_TRUE(v1->ops->free_results(v1, XDR_FILTER(xdr_name), &answer));
    EXPECT_EQ(answer, nullptr);
}

TEST_F(InProcessService, AListBuiltByTheServerArrivesWhole) {
    holder h{nullptr, 4};
    node first{};
    EXPECT_EQ(list_1(v1, &h, &first, kTimeout), RPC_SUCCESS);
    std::string seen;
    for (const node *n = &first; n != nullptr; n = n->next)
        seen += std::to_string(n->value) + n->text + " ";
    EXPECT_EQ(seen, "4even 3odd 2even 1odd ");
    xdr_free(XDR_FILTER(xdr_node), &first);
}

TEST_F(InProcessService, UnionResults) {
    color c = RED;
    result r{};
    EXPECT_EQ(check_1(v1, &c, &r, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(r.status, RED);
    EXPECT_EQ(r.value, -1);
    // Results decode into a cleared object: a pointer member must start null.
    r = result{};
    c = BLUE;
    EXPECT_EQ(check_1(v1, &c, &r, kTimeout), RPC_SUCCESS);
    EXPECT_STREQ(r.message, "blue");
    xdr_free(XDR_FILTER(xdr_result), &r);
}

TEST_F(InProcessService, AProcedureThatDeclinesSendsNoReply) {
    color c = DARK;
    result r{};
    // In process, the buffer then still holds the call, which is no reply.
    EXPECT_EQ(check_1(v1, &c, &r, kTimeout), RPC_CANT_DECODE_RESULTS);
}

TEST_F(InProcessService, EachVersionHasItsOwnDispatch) {
    rpc_client *v2 = clntraw_create(CALC, CALC_V2);
    pair p{40, 2};
    int32_t difference = 0;
    EXPECT_EQ(add2_2(v2, &p, &difference, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(difference, 38);
    EXPECT_EQ(ping2_2(v2, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(server_log.pings, 1);
}

TEST_F(InProcessService, ProcedureZeroIsAnsweredEvenWhenTheVersionDoesNotDeclareIt) {
    EXPECT_EQ(calc_null_1(v1, kTimeout), RPC_SUCCESS);
    EXPECT_EQ(server_log.null_calls, 1);
    rpc_client *v2 = clntraw_create(CALC, CALC_V2);
    EXPECT_EQ(v2->ops->call(v2, 0, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void), nullptr,
                            kTimeout),
              RPC_SUCCESS);
}

// What a prepared-arguments call sends: these bytes as they stand.
Bytes prepared_arguments;
rpc_bool put_prepared(xdr_stream *stream, void *) {
    return stream->ops->put_bytes(stream, prepared_arguments.data(),
                                  static_cast<uint16_t>(prepared_arguments.size()));
}

TEST_F(InProcessService, ResultsAreReleasedAfterTheReply) {
    color c = BLUE;
    result r{};
    ASSERT_EQ(check_1(v1, &c, &r, kTimeout), RPC_SUCCESS);
    EXPECT_STREQ(r.message, "blue");
    // The server's copy is gone: only the client's decoded answer is alive.
    EXPECT_EQ(fake.live_allocations(), live_when_ready + 1);
    xdr_free(XDR_FILTER(xdr_result), &r);
    EXPECT_EQ(fake.live_allocations(), live_when_ready);
}

TEST_F(InProcessService, ArgumentsDecodedInPartAreReleasedWhenTheDecodeFails) {
    // A holder whose first list node (with its text) decodes, and then a second node
    // whose text is longer than the whole message: two nodes and a text were allocated
    // before the decode failed.
    prepared_arguments = hex("00000001 00000007 00000003 61626300 00000001 00000008 0000FFFF");
    node answer{};
    EXPECT_EQ(v1->ops->call(v1, LIST, XDR_FILTER(put_prepared), nullptr, XDR_FILTER(xdr_node),
                            &answer, kTimeout),
              RPC_CANT_DECODE_ARGS);
    EXPECT_EQ(fake.live_allocations(), live_when_ready);
}

TEST_F(InProcessService, UnknownProceduresAndGarbageArguments) {
    EXPECT_EQ(v1->ops->call(v1, 99, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void), nullptr,
                            kTimeout),
              RPC_UNKNOWN_PROCEDURE);
    // ECHO with a name over its maximum: refused, and the partial decode freed.
    char long_name[40];
    std::memset(long_name, 'x', sizeof long_name - 1);
    long_name[sizeof long_name - 1] = '\0';
    char *argument = long_name;
    name answer = nullptr;
    EXPECT_EQ(v1->ops->call(v1, ECHO, XDR_FILTER(xdr_wrapstring), &argument, XDR_FILTER(xdr_name),
                            &answer, kTimeout),
              RPC_CANT_DECODE_ARGS);
    EXPECT_EQ(fake.live_allocations(), live_when_ready);
}

} // namespace
