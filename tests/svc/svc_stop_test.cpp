// svc_stop on real sockets inside the test's private network namespace: svc_run runs on
// a thread of its own and serves a UDP transport; it is stopped from the test's thread
// directly, and from a signal handler that runs on the test's thread (the wait of
// svc_run's thread is not interrupted then: only the wake-up channel ends it) and on
// svc_run's own thread. Each time a call answered first shows that svc_run is serving.
#include "lib/svc/svc_internal.h"
#include "tests/support/private_namespace.h"
#include "tests/support/server_calls.h"

#include <corvus/corvus.h>
#include <corvus/svc_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvus::test;

namespace {

// Only a failing test waits this long.
constexpr auto kGiveUp = std::chrono::seconds(10);

void stop_on_signal(int) {
    svc_stop();
}

enum class Asker { this_thread, handler_on_this_thread, handler_on_svc_runs_thread };

struct StopCase {
    const char *name;
    Asker asker;
};

void PrintTo(const StopCase &c, std::ostream *out) {
    *out << c.name;
}

class StopOnRealSockets : public ::testing::TestWithParam<StopCase> {
  protected:
    void SetUp() override {
        if (!corvus::test::in_private_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        static svc_transport any_transport{};
        ASSERT_TRUE(svc_register(&any_transport, kEchoProgram, kEchoVersion, echo_service, 0));
        struct sigaction action {};
        action.sa_handler = stop_on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART; // poll is cut short all the same
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
        udp_ = svcudp_create(ANY_SOCKET);
        ASSERT_NE(udp_, nullptr);
        caller_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(caller_, 0);
    }
    void TearDown() override {
        if (IsSkipped())
            return;
        ::sigaction(SIGUSR1, &previous_, nullptr);
        if (caller_ >= 0)
            ::close(caller_);
        if (udp_)
            udp_->ops->destroy(udp_);
        corvus::reset_server_control();
        EXPECT_EQ(noregistered, 0);
    }

    // A call to the transport, answered within the time: svc_run is serving.
    bool answered(uint32_t xid) {
        Bytes call = call_bytes(xid, kAddOne, unit(1));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(udp_->port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(caller_, call.data(), call.size(), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to);
        pollfd p{caller_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return false;
        char reply[512];
        return ::recv(caller_, reply, sizeof reply, 0) > 0;
    }

    svc_transport *udp_ = nullptr;
    int caller_ = -1;
    struct sigaction previous_ {};
};

TEST_P(StopOnRealSockets, EndsTheWaitOfSvcRun) {
    ASSERT_EQ(svc_stop_init(), 0);
    std::promise<pthread_t> runs_on;
    std::future<pthread_t> thread_of_svc_run = runs_on.get_future();
    std::future<void> returned = std::async(std::launch::async, [&] {
        runs_on.set_value(::pthread_self());
        svc_run();
    });
    pthread_t svc_run_thread = thread_of_svc_run.get();
    for (uint32_t round = 0; round < 3; ++round)
        ASSERT_TRUE(answered(round + 1)) << "svc_run serves";
    switch (GetParam().asker) {
    case Asker::this_thread:
        svc_stop();
        break;
    case Asker::handler_on_this_thread:
        ::raise(SIGUSR1);
        break;
    case Asker::handler_on_svc_runs_thread:
        ::pthread_kill(svc_run_thread, SIGUSR1);
        break;
    }
    if (returned.wait_for(kGiveUp) != std::future_status::ready) {
        ADD_FAILURE() << "svc_run did not return";
        std::_Exit(1); // its thread would run on in the next test
    }
    EXPECT_FALSE(corvus::stop_requested()) << "the request was taken";
}

INSTANTIATE_TEST_SUITE_P(
    Svc, StopOnRealSockets,
    ::testing::Values(StopCase{"FromAnotherThread", Asker::this_thread},
                      StopCase{"FromAHandlerOnAnotherThread", Asker::handler_on_this_thread},
                      StopCase{"FromAHandlerOnItsOwnThread", Asker::handler_on_svc_runs_thread}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
