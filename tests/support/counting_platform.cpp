#include "tests/support/counting_platform.h"

namespace corvus::test {
namespace {

long live_blocks = 0;
uint16_t largest_request = 0;
long datagrams = 0;

void *counted_allocate(uint16_t size) {
    void *block = posix_platform().allocate(size);
    if (block)
        ++live_blocks;
    if (size > largest_request)
        largest_request = size;
    return block;
}

void counted_release(void *block) {
    if (block)
        --live_blocks;
    posix_platform().release(block);
}

int16_t counted_sendto(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                       const sockaddr_in *to, int16_t to_length) {
    int16_t sent = posix_platform().sendto(s, buffer, length, flags, to, to_length);
    if (sent >= 0)
        ++datagrams;
    return sent;
}

platform_ops counting_ops() {
    platform_ops ops = posix_platform();
    ops.allocate = counted_allocate;
    ops.release = counted_release;
    ops.sendto = counted_sendto;
    return ops;
}

const platform_ops counting_table = counting_ops();

} // namespace

CountingPlatform::CountingPlatform() : previous_(install_platform(&counting_table)) {}

CountingPlatform::~CountingPlatform() {
    install_platform(previous_);
}

long CountingPlatform::live_allocations() {
    return live_blocks;
}

uint16_t CountingPlatform::take_largest_allocation() {
    uint16_t largest = largest_request;
    largest_request = 0;
    return largest;
}

long CountingPlatform::datagrams_sent() {
    return datagrams;
}

} // namespace corvus::test
