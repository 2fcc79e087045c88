// The library's identity queries share their names with the host C library's, which
// <unistd.h> (pulled in by gtest) declares with other types. The test reaches the
// library's definitions under other names bound, as <corvus/identity.h> binds its
// declarations, to the versions the library exports them under (name@CORVUS_1).
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int16_t corvus_gethostname(char *buffer,
                                      uint16_t name_length) __asm__("identity_test_gethostname");
extern "C" int16_t corvus_geteuid(void) __asm__("identity_test_geteuid");
extern "C" int16_t corvus_getegid(void) __asm__("identity_test_getegid");
extern "C" int16_t corvus_getgroups(int16_t capacity,
                                    int16_t *groups) __asm__("identity_test_getgroups");
__asm__(".symver identity_test_gethostname, gethostname@CORVUS_1");
__asm__(".symver identity_test_geteuid, geteuid@CORVUS_1");
__asm__(".symver identity_test_getegid, getegid@CORVUS_1");
__asm__(".symver identity_test_getgroups, getgroups@CORVUS_1");

using corvus::test::FakePlatform;

namespace {

constexpr const char *kUidSegment = "\\SHAREMEM\\uid\\00000000";
constexpr const char *kGidSegment = "\\SHAREMEM\\gid\\00000000";

} // namespace

// Values only the library's own queries can give: the host's would report the real
// ids and host name.
TEST(Identity, TheQueriesCalledAreTheLibrarys) {
    FakePlatform fake;
    EXPECT_EQ(corvus_geteuid(), -1);
    EXPECT_EQ(corvus_getegid(), -1);
    fake.set_env("UNIX.UID", "4321");
    fake.set_env("UNIX.GID", "1234");
    EXPECT_EQ(corvus_geteuid(), 4321);
    EXPECT_EQ(corvus_getegid(), 1234);
    fake.set_env("HOSTNAME", "corvus-test-host");
    char name[256];
    ASSERT_EQ(corvus_gethostname(name, 255), 0);
    EXPECT_STREQ(name, "corvus-test-host");
}

TEST(Identity, DefaultHostNameNeedsRoomForItsNul) {
    FakePlatform fake;
    char name[256];
    ASSERT_EQ(corvus_gethostname(name, 255), 0);
    EXPECT_STREQ(name, "localhost");

    const uint16_t length = static_cast<uint16_t>(std::strlen("localhost"));
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(corvus_gethostname(name, length), -1);
    EXPECT_EQ(name[0], 'x');
    ASSERT_EQ(corvus_gethostname(name, length + 1), 0);
    EXPECT_STREQ(name, "localhost");
}

// ---- gethostname: n is the longest name taken, and the buffer holds n + 1 bytes ----

struct HostNameCase {
    const char *name;
    std::optional<std::string> hostname; // nothing: HOSTNAME is not set
    uint16_t longest;                    // the name length passed
    int16_t result;
};

void PrintTo(const HostNameCase &c, std::ostream *os) {
    *os << c.name;
}

class HostName : public ::testing::TestWithParam<HostNameCase> {};

// The buffer is exactly n + 1 bytes on the heap, so that a byte written past it is seen
// (and reported by AddressSanitizer); a refusal leaves every byte as it was.
TEST_P(HostName, FillsABufferOfTheLongestNamePlusOne) {
    const HostNameCase &c = GetParam();
    FakePlatform fake;
    if (c.hostname)
        fake.set_env("HOSTNAME", *c.hostname);
    std::vector<char> buffer(size_t{c.longest} + 1, 'x');
    ASSERT_EQ(corvus_gethostname(buffer.data(), c.longest), c.result);
    if (c.result != 0) {
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), 'x'));
        return;
    }
    std::string expected = c.hostname.value_or("localhost");
    EXPECT_EQ(std::string(buffer.data()), expected);
    EXPECT_EQ(buffer[expected.size()], '\0');
    for (size_t i = expected.size() + 1; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 'x') << "byte " << i << " beyond the NUL";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostName,
    ::testing::Values(
        // authunix_create_default's call: 255 for its 256 bytes.
        HostNameCase{"Name255WithLongest255", std::string(255, 'h'), 255, 0},
        HostNameCase{"Name256WithLongest255", std::string(256, 'h'), 255, -1},
        HostNameCase{"Name255WithLongest254", std::string(255, 'h'), 254, -1},
        HostNameCase{"Name254WithLongest255", std::string(254, 'h'), 255, 0},
        HostNameCase{"NameOfOneWithLongest1", std::string("a"), 1, 0},
        HostNameCase{"NameOfOneWithLongest0", std::string("a"), 0, -1},
        HostNameCase{"EmptyNameWithLongest0", std::string(), 0, 0},
        HostNameCase{"EmptyNameWithLongest255", std::string(), 255, 0},
        HostNameCase{"Name255WithTheLargestLength", std::string(255, 'h'), 65535, 0},
        // HOSTNAME set to the built-in name's text is a name like any other.
        HostNameCase{"LocalhostSetWithLongest9", std::string("localhost"), 9, 0},
        // Not set: the built-in "localhost" and its NUL must fit within the length.
        HostNameCase{"DefaultWithLongest255", std::nullopt, 255, 0},
        HostNameCase{"DefaultWithLongest10", std::nullopt, 10, 0},
        HostNameCase{"DefaultWithLongest9", std::nullopt, 9, -1},
        HostNameCase{"DefaultWithLongest0", std::nullopt, 0, -1}),
    [](const ::testing::TestParamInfo<HostNameCase> &info) { return info.param.name; });

TEST(Identity, HostNameIntoNoBufferFails) {
    FakePlatform fake;
    fake.set_env("HOSTNAME", "h");
    EXPECT_EQ(corvus_gethostname(nullptr, 255), -1);
}

// ---- Ids from the environment: a value that does not fit 16 bits is nobody (-2) ----

struct EnvironmentIdCase {
    const char *name;
    const char *text;
    int16_t id;
};

void PrintTo(const EnvironmentIdCase &c, std::ostream *os) {
    *os << c.name;
}

class EnvironmentIds : public ::testing::TestWithParam<EnvironmentIdCase> {};

TEST_P(EnvironmentIds, GiveTheSixteenBitIdOrNobody) {
    const EnvironmentIdCase &c = GetParam();
    FakePlatform fake;
    fake.set_env("UNIX.UID", c.text);
    fake.set_env("UNIX.GID", c.text);
    EXPECT_EQ(corvus_geteuid(), c.id) << '"' << c.text << '"';
    EXPECT_EQ(corvus_getegid(), c.id) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Values, EnvironmentIds,
    ::testing::Values(
        EnvironmentIdCase{"Plain123", "123", 123}, EnvironmentIdCase{"Zero", "0", 0},
        EnvironmentIdCase{"MinusZero", "-0", 0}, EnvironmentIdCase{"BlankThenNegative", " -7", -7},
        EnvironmentIdCase{"TabPlusAndTrailingText", "\t +42x", 42},
        EnvironmentIdCase{"DigitsStopAtABlank", "  0012 34", 12},
        EnvironmentIdCase{"NoDigitsIsZero", "abc", 0},
        EnvironmentIdCase{"TextBeforeDigitsIsZero", "x42", 0},
        EnvironmentIdCase{"EmptyIsZero", "", 0}, EnvironmentIdCase{"SignAloneIsZero", "-", 0},
        EnvironmentIdCase{"TwoSignsIsZero", "--5", 0},
        // The 16-bit ids, signed or written unsigned.
        EnvironmentIdCase{"Largest16BitSigned32767", "32767", 32767},
        EnvironmentIdCase{"Unsigned32768IsMinus32768", "32768", -32768},
        EnvironmentIdCase{"Unsigned65534IsNobody", "65534", -2},
        EnvironmentIdCase{"Unsigned65535IsMinusOne", "65535", -1},
        EnvironmentIdCase{"MinusOne", "-1", -1}, EnvironmentIdCase{"Minus32768", "-32768", -32768},
        EnvironmentIdCase{"LeadingZerosDoNotWiden", "000000000065535", -1},
        // Beyond 16 bits: nobody, never the low 16 bits (65536 and 131072 read that way
        // were root).
        EnvironmentIdCase{"Uid65536IsNobodyNotRoot", "65536", -2},
        EnvironmentIdCase{"Uid131072IsNobodyNotRoot", "131072", -2},
        EnvironmentIdCase{"Uid100000IsNobody", "100000", -2},
        EnvironmentIdCase{"Uid70000IsNobody", "70000", -2},
        EnvironmentIdCase{"Minus32769IsNobody", "-32769", -2},
        EnvironmentIdCase{"Largest32BitSignedIsNobody", "2147483647", -2},
        EnvironmentIdCase{"Above32BitsIsNobody", "4295032833", -2},
        EnvironmentIdCase{"Minus65535IsNobody", "-65535", -2},
        EnvironmentIdCase{"TwentyDigitsAreNobody", "99999999999999999999", -2},
        EnvironmentIdCase{"TrailingTextAfterAWideValue", "65536abc", -2}),
    [](const ::testing::TestParamInfo<EnvironmentIdCase> &info) { return info.param.name; });

TEST(Identity, SegmentOverridesTheEnvironment) {
    FakePlatform fake;
    fake.set_shared_segment(kUidSegment, 500);
    EXPECT_EQ(corvus_geteuid(), 500);
    fake.set_env("UNIX.UID", "123");
    EXPECT_EQ(corvus_geteuid(), 500);
    EXPECT_EQ(corvus_getegid(), -1); // the uid segment is not the group's

    fake.set_shared_segment(kGidSegment, 0xFFF0);
    fake.set_env("UNIX.GID", "77");
    EXPECT_EQ(corvus_getegid(), -16);

    fake.remove_shared_segment(kUidSegment);
    EXPECT_EQ(corvus_geteuid(), 123);
}

TEST(Identity, GetgroupsReportsNoGroupsAndLeavesTheListAlone) {
    FakePlatform fake;
    int16_t groups[30];
    for (int16_t &g : groups)
        g = 0x5A5A;
    EXPECT_EQ(corvus_getgroups(30, groups), 0);
    for (int16_t g : groups)
        EXPECT_EQ(g, 0x5A5A);
    EXPECT_EQ(corvus_getgroups(0, nullptr), 0);
}

// ---- With the host's platform: real environment and real shared-memory objects. ----

namespace {

// A POSIX shared-memory object holding one 16-bit word, removed again on scope exit.
class SharedMemoryWord {
  public:
    SharedMemoryWord(const char *name, uint16_t word) : name_(name) {
        int fd = ::shm_open(name, O_CREAT | O_RDWR | O_TRUNC, 0600);
        ok_ = fd >= 0 && ::ftruncate(fd, 64) == 0 &&
              ::write(fd, &word, sizeof word) == static_cast<ssize_t>(sizeof word);
        if (fd >= 0)
            ::close(fd);
    }
    ~SharedMemoryWord() { ::shm_unlink(name_); }
    SharedMemoryWord(const SharedMemoryWord &) = delete;
    SharedMemoryWord &operator=(const SharedMemoryWord &) = delete;
    bool ok() const { return ok_; }

  private:
    const char *name_;
    bool ok_ = false;
};

class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
};

} // namespace

TEST(IdentityPosix, UidSegmentIsTheSharedMemoryObjectOfItsName) {
    ScopedEnv env("UNIX.UID", "123");
    EXPECT_EQ(corvus_geteuid(), 123);
    {
        SharedMemoryWord segment("/.SHAREMEM.uid.00000000", 500);
        ASSERT_TRUE(segment.ok());
        EXPECT_EQ(corvus_geteuid(), 500);
    }
    EXPECT_EQ(corvus_geteuid(), 123);
}

TEST(IdentityPosix, GidSegmentIsTheSharedMemoryObjectOfItsName) {
    ::unsetenv("UNIX.GID");
    SharedMemoryWord segment("/.SHAREMEM.gid.00000000", 0x8001);
    ASSERT_TRUE(segment.ok());
    EXPECT_EQ(corvus_getegid(), -32767);
}

TEST(IdentityPosix, HostNameComesFromTheProcessEnvironment) {
    ScopedEnv env("HOSTNAME", "posix-env-host");
    char name[256];
    ASSERT_EQ(corvus_gethostname(name, 255), 0);
    EXPECT_STREQ(name, "posix-env-host");
}
