// The TCP client against the library's own TCP server on the simulated network, when the
// server stops reading: a call gives up at its deadline to the microsecond, a batched
// call after its 25 s, and calls held up while the server does not read go through once
// it reads again, each answered.
#include "tests/support/rpc_records.h"
#include "tests/support/server_calls.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace corvus::test {
namespace {

using corvus::testing::Simulation;

constexpr int32_t kDelayMs = 5;
constexpr int64_t kBatchedSendWaitUs = 25'000'000;

class SimulatedTcpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        server_ = sim.add_host("server");
        client_host_ = sim.add_host("client");
        corvus_sim_faults wire{};
        wire.delay_ms = kDelayMs;
        sim.set_faults_both(server_, client_host_, wire);
        sim.enter(server_);
        listener_ = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_TRUE(listener_);
        ASSERT_TRUE(svc_register(listener_, kEchoProgram, kEchoVersion, echo_service, 0));
        sim.enter(client_host_);
        sockaddr_in address = sim.address(server_, listener_->port);
        int16_t socket = ANY_SOCKET;
        client_ = clnttcp_create(&address, kEchoProgram, kEchoVersion, &socket, 0, 0);
        ASSERT_TRUE(client_);
    }
    void TearDown() override {
        if (client_)
            client_->ops->destroy(client_); // its socket goes with the world
        // The listener and its connection go with the world too; the program's
        // registration belongs to the process.
        svc_unregister(kEchoProgram, kEchoVersion);
    }

    rpc_status call(uint32_t procedure, xdr_filter arguments, void *argument, xdr_filter results,
                    void *result, timeval timeout) {
        sim.enter(client_host_);
        return client_->ops->call(client_, procedure, arguments, argument, results, result,
                                  timeout);
    }

    rpc_error last_error() {
        rpc_error error{};
        client_->ops->get_error(client_, &error);
        return error;
    }

    Simulation sim{corvus_sim_seed_from_env(4)};
    corvus_sim_host server_ = 0, client_host_ = 0;
    svc_transport *listener_ = nullptr;
    rpc_client *client_ = nullptr;
};

struct Deadline {
    const char *name;
    timeval timeout;
    int64_t gives_up_after_us;
};

void PrintTo(const Deadline &d, std::ostream *out) {
    *out << d.name;
}

class SimulatedTcpClientDeadline : public SimulatedTcpClient,
                                   public ::testing::WithParamInterface<Deadline> {};

// The stream fills and the call waits for room until its deadline, not a moment longer:
// the seconds and microseconds of its timeout, one below a second included.
TEST_P(SimulatedTcpClientDeadline, ServerThatStopsReadingFailsTheCallAtItsDeadline) {
    SCOPED_TRACE(sim.seed_text());
    sim.stop_reading(server_, client_host_);
    int64_t started_us = sim.elapsed_us();
    EXPECT_EQ(call(kNullProcedure, XDR_FILTER(two_megabytes_of_arguments), nullptr,
                   XDR_FILTER(xdr_void), nullptr, GetParam().timeout),
              RPC_CANT_SEND);
    EXPECT_EQ(sim.elapsed_us() - started_us, GetParam().gives_up_after_us);
    EXPECT_EQ(last_error().errno_value, ETIMEDOUT);
    EXPECT_EQ(sim.link(client_host_, server_).stream_bytes, 65536u); // what the stream holds unread
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SimulatedTcpClientDeadline,
                         ::testing::Values(Deadline{"OneSecond", {1, 0}, 1'000'000},
                                           Deadline{"ThreeAndAHalfSeconds", {3, 500000}, 3'500'000},
                                           Deadline{"HalfASecond", {0, 500000}, 500'000}),
                         [](const ::testing::TestParamInfo<Deadline> &info) {
                             return std::string(info.param.name);
                         });

// A batched call has no timeout of its own: it waits 25 s for room, then gives up.
TEST_F(SimulatedTcpClient, BatchedCallToAServerThatStopsReadingGivesUpAfter25Seconds) {
    SCOPED_TRACE(sim.seed_text());
    sim.stop_reading(server_, client_host_);
    int64_t started_us = sim.elapsed_us();
    EXPECT_EQ(call(kNullProcedure, XDR_FILTER(two_megabytes_of_arguments), nullptr, nullptr,
                   nullptr, {0, 0}),
              RPC_CANT_SEND);
    EXPECT_EQ(sim.elapsed_us() - started_us, kBatchedSendWaitUs);
    EXPECT_EQ(last_error().errno_value, ETIMEDOUT);
}

void resume_reading(corvus_sim *sim, void *hosts) {
    auto *h = static_cast<corvus_sim_host *>(hosts);
    corvus_sim_resume_reading(sim, h[0], h[1]);
}

// A procedure of calls that are only batched: the server takes them and sends nothing.
constexpr uint32_t kSilentProcedure = 7;
int silent_calls = 0;

void echo_or_take_silently(svc_request *request, svc_transport *transport) {
    if (request->procedure == kSilentProcedure) {
        ++silent_calls;
        return;
    }
    echo_service(request, transport);
}

rpc_bool a_kilobyte(xdr_stream *s, void *) {
    static char bytes[1000];
    return xdr_opaque(s, bytes, sizeof bytes);
}

// Batched calls pile up while the server does not read; the one that finds no room
// waits until the server reads again, 10 s on, and then every call is served in order
// and the call that wants a reply gets its own.
TEST_F(SimulatedTcpClient, CallsHeldUpByAServerThatStopsReadingGoThroughWhenItReadsAgain) {
    SCOPED_TRACE(sim.seed_text());
    constexpr int kBatched = 100; // some 100 KB of calls: more than the stream holds
    constexpr int64_t kResumeMs = 10000;
    svc_unregister(kEchoProgram, kEchoVersion);
    ASSERT_TRUE(svc_register(listener_, kEchoProgram, kEchoVersion, echo_or_take_silently, 0));
    silent_calls = 0;
    sim.stop_reading(server_, client_host_);
    corvus_sim_host hosts[2] = {server_, client_host_};
    corvus_sim_at(sim.get(), kResumeMs, resume_reading, hosts);
    for (int i = 0; i < kBatched; ++i)
        ASSERT_EQ(call(kSilentProcedure, XDR_FILTER(a_kilobyte), nullptr, nullptr, nullptr, {0, 0}),
                  RPC_SUCCESS)
            << "batched call " << i << " at " << sim.elapsed_us() << " errno "
            << last_error().errno_value;
    int64_t batched_us = sim.elapsed_us();
    int32_t in = 41, out = 0;
    EXPECT_EQ(call(kAddOne, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), &out, {5, 0}),
              RPC_SUCCESS);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(silent_calls, kBatched);
    EXPECT_EQ(batched_us, kResumeMs * 1000) << sim.elapsed_us();
    EXPECT_EQ(sim.elapsed_us(), batched_us + 2 * kDelayMs * 1000);
    corvus_sim_link_stats calls = sim.link(client_host_, server_);
    corvus_sim_link_stats replies = sim.link(server_, client_host_);
    EXPECT_EQ(calls.stream_calls, kBatched + 1u);
    EXPECT_EQ(replies.stream_replies, 1u);
    EXPECT_EQ(calls.connections, 1u);
    EXPECT_EQ(calls.resets + replies.resets, 0u);
}

} // namespace
} // namespace corvus::test
