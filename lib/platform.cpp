// Selection of the platform table and the run time's formatted output.
#include "lib/platform.h"

namespace corvus {
namespace {
// Null stands for the POSIX table, so platform() answers even before the first install.
const platform_ops *installed = nullptr;
} // namespace

const platform_ops &platform() {
    return installed ? *installed : posix_platform();
}

const platform_ops *install_platform(const platform_ops *ops) {
    // Read before the overwrite and never null: passing the result back to install_platform later
    // restores the table that was in force, so installs can nest.
    const platform_ops *old = installed ? installed : &posix_platform();
    installed = ops;
    return old;
}

void print_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform().vprint_error(format, args);
    va_end(args);
}

void print_output(const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform().vprint_output(format, args);
    va_end(args);
}

void report_out_of_memory(const char *operation) {
    // Goes through the installed table, so a double captures this line too.
    print_error("%s: out of memory\n", operation);
}

} // namespace corvus
