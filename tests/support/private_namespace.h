// Whether real network traffic may be sent: only inside the private network namespace
// that the test command makes, which shows as a machine whose every interface is a
// loopback one.
#ifndef CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H
#define CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H

namespace corvus::test {

bool in_private_namespace();

// Moves this test process into a network namespace of its own, with only loopback up, so
// that fixed ports (111 above all) are the test's alone while ctest runs other cases side
// by side. Only from inside the test command's namespace; false when that cannot be done.
bool own_network_namespace();

} // namespace corvus::test

#endif
