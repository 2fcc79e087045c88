// Functions compiled like the library, which call the platform's exit and abort.
#ifndef CORVUS_TESTS_SUPPORT_NO_EXCEPTIONS_PROBE_H
#define CORVUS_TESTS_SUPPORT_NO_EXCEPTIONS_PROBE_H

#include <cstdint>

namespace corvus::test {

// Allocates 16 bytes into *held, then calls platform_exit(status); if that returns,
// frees them, clears *held and returns.
int16_t exit_from_library_frame(int16_t status, void **held);
int16_t abort_from_library_frame();

} // namespace corvus::test

#endif
