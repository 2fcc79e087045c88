// Tests that send traffic over real sockets run only inside the private network
// namespace that the test command makes (scripts/in_netns.sh), where every interface
// is a loopback one; elsewhere they skip.
#ifndef CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H
#define CORVUS_TESTS_SUPPORT_PRIVATE_NAMESPACE_H

namespace corvus::test {

bool in_private_namespace();

} // namespace corvus::test

#endif
