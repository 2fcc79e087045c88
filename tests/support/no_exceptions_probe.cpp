// Built like the library (-fno-exceptions -fno-rtti), so that the double's exit and
// abort are shown to unwind through frames of library code.
#include "tests/support/no_exceptions_probe.h"

#include "lib/platform/platform.h"

namespace corvus::test {

int16_t exit_from_library_frame(int16_t status, void **held) {
    *held = mem_alloc(16);
    platform_exit(status);
    mem_free(*held); // not reached with the double: its exit does not return
    *held = nullptr;
    return status;
}

int16_t abort_from_library_frame() {
    platform_abort();
    return 1;
}

} // namespace corvus::test
