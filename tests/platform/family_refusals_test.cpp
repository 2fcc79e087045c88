// Addresses the host refuses, refused alike by the simulation and by the platform double:
// a record shorter than the socket's family needs (EINVAL), an address of the other
// family or of a family that is none (EAFNOSUPPORT). Each case runs on the host's table
// (in the test's private namespace), on a simulated host, and on the double's own sockets,
// and must fail with the same errno on all three.
#include "lib/platform/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/private_namespace.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace corvus {
namespace {

constexpr int16_t kNoFamily = 12345;

enum class Table { host, simulation, double_own };

const char *table_name(Table t) {
    return t == Table::host ? "host" : t == Table::simulation ? "simulation" : "double";
}

void PrintTo(Table t, std::ostream *out) {
    *out << table_name(t);
}

// An address record of the family given (any bytes of the family's own record), the
// port 2049 and the loopback address of that family.
sockaddr_storage record(int16_t family) {
    sockaddr_storage any{};
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&any);
        a->sin_family = AF_INET;
        a->sin_port = htons(2049);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&any);
        a->sin6_family = static_cast<sa_family_t>(family);
        a->sin6_port = htons(2049);
        a->sin6_addr = in6addr_loopback;
    }
    return any;
}

const sockaddr *as_any(const sockaddr_storage &a) {
    return reinterpret_cast<const sockaddr *>(&a);
}

struct RefusalCase {
    const char *name;
    int16_t socket_family; // of the socket the call is made on
    int16_t socket_type;
    // The call on that socket: its result.
    std::function<int16_t(int16_t s)> call;
    int expected_errno;
};

void PrintTo(const RefusalCase &c, std::ostream *out) {
    *out << c.name;
}

const RefusalCase kCases[] = {
    {"ipv6_bind_of_a_record_too_short", AF_INET6, SOCK_DGRAM,
     [](int16_t s) { return platform_bind_any(s, as_any(record(AF_INET6)), 16); }, EINVAL},
    {"ipv6_bind_of_a_family_that_is_none", AF_INET6, SOCK_DGRAM,
     [](int16_t s) { return platform_bind_any(s, as_any(record(kNoFamily)), 28); }, EAFNOSUPPORT},
    {"ipv4_bind_of_an_ipv6_address", AF_INET, SOCK_DGRAM,
     [](int16_t s) { return platform_bind_any(s, as_any(record(AF_INET6)), 28); }, EAFNOSUPPORT},
    {"ipv4_sendto_an_ipv6_address", AF_INET, SOCK_DGRAM,
     [](int16_t s) { return platform_sendto_any(s, "x", 1, 0, as_any(record(AF_INET6)), 28); },
     EAFNOSUPPORT},
    {"ipv6_sendto_a_record_too_short", AF_INET6, SOCK_DGRAM,
     [](int16_t s) { return platform_sendto_any(s, "x", 1, 0, as_any(record(AF_INET6)), 16); },
     EINVAL},
    {"ipv6_connect_of_a_record_too_short", AF_INET6, SOCK_DGRAM,
     [](int16_t s) { return platform_connect_any(s, as_any(record(AF_INET6)), 16); }, EINVAL},
    {"ipv4_tcp_connect_to_an_ipv6_address", AF_INET, SOCK_STREAM,
     [](int16_t s) { return platform_connect_any(s, as_any(record(AF_INET6)), 28); }, EAFNOSUPPORT},
    {"ipv6_tcp_connect_to_a_family_that_is_none", AF_INET6, SOCK_STREAM,
     [](int16_t s) { return platform_connect_any(s, as_any(record(kNoFamily)), 28); },
     EAFNOSUPPORT},
};

class FamilyRefusals : public ::testing::TestWithParam<std::tuple<Table, RefusalCase>> {
  protected:
    void SetUp() override {
        switch (std::get<0>(GetParam())) {
        case Table::host:
            if (!test::in_private_namespace())
                GTEST_SKIP() << "the host's sockets are opened only in a private namespace";
            break;
        case Table::simulation:
            sim_ = std::make_unique<testing::Simulation>(1);
            ASSERT_TRUE(*sim_);
            sim_->add_host("only");
            break;
        case Table::double_own:
            fake_ = std::make_unique<test::FakePlatform>();
            break;
        }
    }

    std::unique_ptr<test::FakePlatform> fake_;
    std::unique_ptr<testing::Simulation> sim_;
};

TEST_P(FamilyRefusals, FailsWithTheHostsErrno) {
    const RefusalCase &c = std::get<1>(GetParam());
    int16_t s = platform_socket(c.socket_family, c.socket_type, 0);
    ASSERT_GE(s, 0) << "errno " << errno;
    errno = 0;
    EXPECT_EQ(c.call(s), -1);
    EXPECT_EQ(errno, c.expected_errno) << std::strerror(errno);
    platform_soclose(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, FamilyRefusals,
                         ::testing::Combine(::testing::Values(Table::host, Table::simulation,
                                                              Table::double_own),
                                            ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Table, RefusalCase>> &info) {
                             return std::string(table_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A socket of a family that is none is refused everywhere; so is a lookup of one by the
// simulation and the double (the host's resolver says it has no such name).
TEST(FamilyRefusalsOfTheDoubles, SocketsAndLookupsOfAFamilyThatIsNone) {
    if (test::in_private_namespace()) {
        errno = 0;
        EXPECT_EQ(platform_socket(kNoFamily, SOCK_DGRAM, 0), -1);
        EXPECT_EQ(errno, EAFNOSUPPORT);
    }
    sockaddr_storage found[2];
    int16_t count = 2;
    {
        testing::Simulation sim(1);
        sim.add_host("only");
        errno = 0;
        EXPECT_EQ(platform_socket(kNoFamily, SOCK_DGRAM, 0), -1);
        EXPECT_EQ(errno, EAFNOSUPPORT);
        EXPECT_EQ(platform_lookup_host("only", kNoFamily, found, &count), -1);
        EXPECT_EQ(errno, EAFNOSUPPORT);
    }
    test::FakePlatform fake;
    errno = 0;
    EXPECT_EQ(platform_socket(kNoFamily, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    count = 2;
    EXPECT_EQ(platform_lookup_host("localhost", kNoFamily, found, &count), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_TRUE(fake.sent().empty());
}

} // namespace
} // namespace corvus
