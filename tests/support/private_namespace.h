// Whether real network traffic may be sent: only inside the private network namespace
// that the test command makes, which shows as a machine whose every interface is a
// loopback one.
#ifndef CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H
#define CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H

namespace corvus::test {

bool in_private_namespace();

} // namespace corvus::test

#endif
