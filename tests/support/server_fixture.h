// A fixture for server transport tests on the platform double: echo_service is
// registered for the test, and at its end the heap must be back where it started and no
// transport may be left registered.
#ifndef CORVUS_TESTS_SUPPORT_SERVER_FIXTURE_H
#define CORVUS_TESTS_SUPPORT_SERVER_FIXTURE_H

#include "lib/svc/svc_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/server_calls.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace corvus::test {

inline bool is_registered(int16_t s) {
    return std::find(svc_socks, svc_socks + noregistered, s) != svc_socks + noregistered;
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvus::forget_descriptor_count();
        heap_at_start_ = fake_.live_allocations();
        static svc_transport any_transport{};
        ASSERT_TRUE(svc_register(&any_transport, kEchoProgram, kEchoVersion, echo_service, 0));
        heap_with_service_ = fake_.live_allocations();
    }
    void TearDown() override {
        svc_unregister(kEchoProgram, kEchoVersion);
        EXPECT_EQ(fake_.live_allocations(), heap_at_start_) << "the heap is not back";
        EXPECT_EQ(noregistered, 0) << "a transport is left registered";
    }

    // What svc_run does when these sockets are ready.
    static void serve(std::initializer_list<int16_t> ready_sockets) {
        std::vector<int16_t> ready(ready_sockets);
        svc_getreq(ready.data(), static_cast<int16_t>(ready.size()));
    }

    FakePlatform fake_;
    long heap_at_start_ = 0;
    long heap_with_service_ = 0; // the service's registration record included
};

} // namespace corvus::test

#endif
