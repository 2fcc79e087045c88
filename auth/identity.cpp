// Local identity: the host name, user and group ids that UNIX credentials carry,
// taken from the environment and from two named shared segments that another program
// of the system may have made.
#include <corvus/identity.h>

#include "auth/auth_internal.h"
#include "lib/platform.h"

#include <cstring>

namespace corvus {
namespace {

constexpr int16_t kUnknownId = -1;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Decimal text: blanks and tabs skipped, an optional sign, then digits up to the first
// other character. The id is the low 16 bits of the value, so the arithmetic is done
// modulo 2^16 and any number of digits is safe.
int16_t parse_decimal_id(const char *text) {
    while (is_blank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint16_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = static_cast<uint16_t>(value * 10u + static_cast<uint16_t>(*text - '0'));
    if (negative)
        value = static_cast<uint16_t>(0u - value);
    return static_cast<int16_t>(value);
}

// The environment gives a first answer; a segment, when it exists, overrides it.
int16_t query_id(const char *variable, const char *segment) {
    int16_t id = kUnknownId;
    if (const char *text = platform_getenv(variable))
        id = parse_decimal_id(text);
    uint16_t word;
    if (platform_shared_segment_word(segment, &word) == 0)
        id = static_cast<int16_t>(word);
    return id;
}

int16_t copy_name(char *buffer, const char *name) {
    std::memcpy(buffer, name, std::strlen(name) + 1);
    return 0;
}

} // namespace

// name_length is the room the buffer has: the name and its NUL must fit in it, so
// nothing is ever written past it. HOSTNAME and the built-in name are held to the same.
int16_t local_host_name(char *buffer, uint16_t name_length) {
    if (buffer == nullptr)
        return -1;
    const char *name = platform_getenv("HOSTNAME");
    if (name == nullptr)
        name = DEFAULT_HOST_NAME;
    if (std::strlen(name) >= name_length)
        return -1;
    return copy_name(buffer, name);
}

int16_t local_user_id() {
    return query_id("UNIX.UID", "\\SHAREMEM\\uid\\00000000");
}

int16_t local_group_id() {
    return query_id("UNIX.GID", "\\SHAREMEM\\gid\\00000000");
}

int16_t local_groups(int16_t, int16_t *) {
    return 0;
}

} // namespace corvus

using namespace corvus;

// <corvus/identity.h> gives these their symbol names and their version (name@CORVUS_1).
extern "C" {

int16_t gethostname(char *buffer, uint16_t name_length) {
    return local_host_name(buffer, name_length);
}

int16_t geteuid(void) {
    return local_user_id();
}

int16_t getegid(void) {
    return local_group_id();
}

int16_t getgroups(int16_t capacity, int16_t *groups) {
    return local_groups(capacity, groups);
}

} // extern "C"
