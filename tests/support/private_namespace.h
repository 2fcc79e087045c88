// Whether real network traffic may be sent: only inside the private network namespace
// that the test command makes, which shows as a machine whose every interface is a
// loopback one.
#ifndef CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H
#define CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H

#include <functional>
#include <string>

#include <sys/types.h>

namespace corvus::test {

bool in_private_namespace();

// Moves this test process into a network namespace of its own, with only loopback up, so
// that fixed ports (111 above all) are the test's alone while ctest runs other cases side
// by side. Only from inside the test command's namespace; false when that cannot be done.
bool own_network_namespace();

// A new network namespace for a test host, held by the handle returned (closing it lets
// the namespace go once nothing else is in it). A short-lived child makes it and stays in
// it while while_held(child's process id) runs, so that links can be moved in by process
// id. -1 when no namespace can be made, -2 when while_held returned false.
int make_network_namespace(const std::function<bool(pid_t holder)> &while_held);

// Runs a shell command (an ip command, say) with its output discarded; true when it
// ended with status 0.
bool run_quietly(const std::string &command);

} // namespace corvus::test

#endif
