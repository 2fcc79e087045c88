/*
 * Puts counting functions in front of five slots of the host's platform table: each forwards to
 * the host and updates totals kept at file scope. Constructing a CountingPlatform installs the
 * table and remembers the one it replaced; destroying it puts that one back, so nested objects
 * must go in reverse order. The totals outlive the objects and are not reset by a new one, so a
 * test compares readings taken before and after its calls.
 */
#include "tests/support/counting_platform.h"

#include <chrono>
#include <cstring>

namespace corvus::test {
namespace {

long live_blocks = 0;
uint16_t largest_request = 0;
long datagrams = 0;
long longest_wait_ms = 0;
long waits_made = 0;

long long monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wait with a time limit is counted when the sockets were not ready at once: a look
// without waiting comes first, on a copy of the array, which select changes.
int16_t counted_select(int16_t *sockets, int16_t read_count, int16_t write_count,
                       int16_t except_count, int32_t timeout_ms) {
    int16_t total = static_cast<int16_t>(read_count + write_count + except_count);
    // These go to the host uncounted: a negative timeout, no sockets, or more than the 16 entries
    // that fit in the copy below.
    if (timeout_ms < 0 || total <= 0 || total > 16)
        return posix_platform().select(sockets, read_count, write_count, except_count, timeout_ms);
    int16_t copy[16];
    std::memcpy(copy, sockets, sizeof copy[0] * static_cast<size_t>(total));
    // Nonzero means ready sockets or a failure. The call is then repeated on the caller's array,
    // since only the copy has been changed so far.
    if (posix_platform().select(copy, read_count, write_count, except_count, 0) != 0)
        return posix_platform().select(sockets, read_count, write_count, except_count, 0);
    long long started = monotonic_ms();
    int16_t ready =
        posix_platform().select(sockets, read_count, write_count, except_count, timeout_ms);
    ++waits_made;
    // Both readings are cut to whole milliseconds, so a wait from 10.9 to 15.1 counts as 15 - 10 =
    // 5.
    long waited = static_cast<long>(monotonic_ms() - started);
    if (waited > longest_wait_ms)
        longest_wait_ms = waited;
    return ready;
}

void *counted_allocate(uint16_t size) {
    void *block = posix_platform().allocate(size);
    if (block)
        ++live_blocks;
    // The size is noted even when the allocation failed, while only a block really handed out
    // counts as live.
    if (size > largest_request)
        largest_request = size;
    return block;
}

void counted_release(void *block) {
    // Releasing null must not lower the count, as no allocation raised it.
    if (block)
        --live_blocks;
    posix_platform().release(block);
}

int16_t counted_sendto(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                       const sockaddr_in *to, int16_t to_length) {
    int16_t sent = posix_platform().sendto(s, buffer, length, flags, to, to_length);
    // An empty datagram returns 0 and still counts; a negative result sent nothing.
    if (sent >= 0)
        ++datagrams;
    return sent;
}

int16_t counted_sendto_from(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                            const sockaddr_in *to, int16_t to_length, uint32_t local_address) {
    int16_t sent =
        posix_platform().sendto_from(s, buffer, length, flags, to, to_length, local_address);
    if (sent >= 0)
        ++datagrams;
    return sent;
}

platform_ops counting_ops() {
    // Starting from the host's full table leaves the slots not replaced below working as before.
    platform_ops ops = posix_platform();
    ops.allocate = counted_allocate;
    ops.release = counted_release;
    ops.sendto = counted_sendto;
    ops.sendto_from = counted_sendto_from;
    ops.select = counted_select;
    return ops;
}

// Static storage keeps the installed pointer valid for as long as any CountingPlatform lives.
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
    // Reading resets the maximum: after requests of 100, 400 and 50 this gives 400, and 0 next
    // time if nothing was asked for between.
    uint16_t largest = largest_request;
    largest_request = 0;
    return largest;
}

long CountingPlatform::datagrams_sent() {
    return datagrams;
}

long CountingPlatform::longest_bounded_wait_ms() {
    return longest_wait_ms;
}

long CountingPlatform::bounded_waits() {
    return waits_made;
}

} // namespace corvus::test
