// Runs a piece of work on a thread whose stack is far too small for one frame per
// element of a long list, to show that a filter walks the list without recursion.
#ifndef CORVUS_TESTS_SUPPORT_SMALL_STACK_H
#define CORVUS_TESTS_SUPPORT_SMALL_STACK_H

#include <functional>

namespace corvus::test {

// Runs work on a thread with a 64 KiB stack and waits for it.
void run_on_small_stack(const std::function<void()> &work);

} // namespace corvus::test

#endif
