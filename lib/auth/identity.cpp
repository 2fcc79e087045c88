// Local identity: the host name, user and group ids that UNIX credentials carry,
// taken from the environment and from two named shared segments that another program
// of the system may have made.
#include <corvus/identity.h>

#include "lib/auth/auth_internal.h"
#include "lib/platform/platform.h"
#include "lib/xdr/xdr_internal.h"

#include <cstring>

namespace corvus {
namespace {

constexpr int16_t kUnknownId = -1;
// The values an id given as decimal text may have: a 16-bit signed id, or the same bits
// written unsigned (65535 is -1). Anything else is not a 16-bit id.
constexpr int32_t kLowestId = -32768;
constexpr int32_t kHighestId = 65535;
// Digits beyond this magnitude cannot bring a value back within the ids, so the
// accumulation stops there and any number of digits is safe.
constexpr int32_t kBeyondEveryId = 100000;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Decimal text: blanks and tabs skipped, an optional sign, then digits up to the first
// other character; text without digits is 0. A value that does not fit 16 bits is
// "nobody", never its low 16 bits: read that way 65536 would be root and 100000 another
// user altogether.
int16_t parse_decimal_id(const char *text) {
    while (is_blank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int32_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (magnitude < kBeyondEveryId)
            magnitude = magnitude * 10 + (*text - '0');
    int32_t value = negative ? -magnitude : magnitude;
    if (value < kLowestId || value > kHighestId)
        return kNobodyId;
    return static_cast<int16_t>(static_cast<uint16_t>(value));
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

// name_length is the longest name taken, not the buffer's size: HOSTNAME of exactly
// name_length characters is copied with its NUL, so the buffer holds name_length + 1
// bytes (authunix_create_default passes MACHINE_NAME_MAX for its 256 bytes). The
// built-in name asks for more: it and its NUL within name_length.
int16_t local_host_name(char *buffer, uint16_t name_length) {
    if (buffer == nullptr)
        return -1;
    if (const char *name = platform_getenv("HOSTNAME")) {
        if (std::strlen(name) > name_length)
            return -1;
        return copy_name(buffer, name);
    }
    if (name_length < std::strlen(DEFAULT_HOST_NAME) + 1)
        return -1;
    return copy_name(buffer, DEFAULT_HOST_NAME);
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
