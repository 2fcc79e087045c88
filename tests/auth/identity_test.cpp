// The library's identity queries share their names with the host C library's, which
// <unistd.h> (pulled in by gtest) declares with other types. The test reaches the
// library's definitions under other names bound, as <corvus/identity.h> binds its
// declarations, to the versions the library exports them under (name@CORVUS_1).
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// The length given is the buffer's room: a name that fills it leaves no byte for the
// NUL and is refused, so nothing is written past it.
TEST(Identity, HostNameAndItsNulMustFitTheLengthGiven) {
    FakePlatform fake;
    char name[258];
    std::memset(name, 'x', sizeof name);
    fake.set_env("HOSTNAME", std::string(255, 'h'));
    ASSERT_EQ(corvus_gethostname(name, 256), 0);
    EXPECT_EQ(std::string(name), std::string(255, 'h'));
    EXPECT_EQ(name[256], 'x'); // nothing beyond the NUL

    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(corvus_gethostname(name, 255), -1);
    EXPECT_EQ(name[0], 'x');
    fake.set_env("HOSTNAME", std::string(256, 'h'));
    EXPECT_EQ(corvus_gethostname(name, 256), -1);
    EXPECT_EQ(name[0], 'x');

    fake.set_env("HOSTNAME", "");
    ASSERT_EQ(corvus_gethostname(name, 255), 0);
    EXPECT_STREQ(name, "");
}

TEST(Identity, EnvironmentIdsAreDecimalKeptToSixteenBits) {
    struct Case {
        const char *text;
        int16_t id;
    };
    const Case cases[] = {
        {"123", 123},      {" -7", -7},        {"abc", 0},        {"70000", 4464},
        {"\t +42x", 42},   {"x42", 0},         {"", 0},           {"-", 0},
        {"65535", -1},     {"-32768", -32768}, {"32768", -32768}, {"4295032833", 1},
        {"  0012 34", 12}, {"--5", 0},
    };
    FakePlatform fake;
    for (const Case &c : cases) {
        fake.set_env("UNIX.UID", c.text);
        fake.set_env("UNIX.GID", c.text);
        EXPECT_EQ(corvus_geteuid(), c.id) << '"' << c.text << '"';
        EXPECT_EQ(corvus_getegid(), c.id) << '"' << c.text << '"';
    }
}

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
