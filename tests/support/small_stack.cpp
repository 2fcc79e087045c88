/*
 * Runs a callable on a POSIX thread with a reduced stack and joins it before returning.
 */
#include "tests/support/small_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <pthread.h>

namespace corvus::test {

void run_on_small_stack(const std::function<void()> &work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // A size below PTHREAD_STACK_MIN is refused, so the larger value wins.
    ASSERT_EQ(
        pthread_attr_setstacksize(&attributes, std::max<size_t>(64 * 1024, PTHREAD_STACK_MIN)), 0);
    pthread_t thread;
    auto body = [](void *argument) -> void * {
        (*static_cast<const std::function<void()> *>(argument))();
        return nullptr;
    };
    ASSERT_EQ(
        pthread_create(&thread, &attributes, body, const_cast<std::function<void()> *>(&work)), 0);
    // The thread only borrows work, which must stay alive until this join.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace corvus::test
