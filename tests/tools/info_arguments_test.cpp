// corvus-info's command line and its table of registrations.
#include "arguments.h"
#include "listing.h"

#include <gtest/gtest.h>

namespace info {
namespace {

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    const char *error;
    const char *usage_start;
};

class UsageError : public ::testing::TestWithParam<usage_case> {};

TEST_P(UsageError, SaysWhatIsWrongAndGivesTheUsageLine) {
    parse_result r = parse_command(GetParam().args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, GetParam().error);
    EXPECT_EQ(r.usage.rfind(GetParam().usage_start, 0), 0u) << r.usage;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    ::testing::Values(
        usage_case{"Nothing", {}, "no subcommand", "usage: corvus-info list|ping|broadcast"},
        usage_case{
            "UnknownSubcommand", {"lsit"}, "unknown subcommand 'lsit'", "usage: corvus-info"},
        usage_case{
            "HelpOfNoSubcommand", {"--help", "nope"}, "no subcommand 'nope'", "usage: corvus-info"},
        usage_case{"ListWithTwoHosts",
                   {"list", "a", "b"},
                   "too many arguments",
                   "usage: corvus-info list [host]"},
        usage_case{"PingWithoutProgram",
                   {"ping", "udp", "host"},
                   "missing arguments",
                   "usage: corvus-info ping"},
        usage_case{"PingWithTooMuch",
                   {"ping", "udp", "h", "1", "2", "3"},
                   "too many arguments",
                   "usage: corvus-info ping"},
        usage_case{"PingOverSomethingElse",
                   {"ping", "sctp", "h", "1"},
                   "'sctp' is not udp or tcp",
                   "usage: corvus-info ping"},
        usage_case{"ProgramNotANumber",
                   {"ping", "udp", "h", "nfs"},
                   "'nfs' is not a program number (0 to 4294967295)",
                   "usage: corvus-info ping"},
        usage_case{"NegativeVersion",
                   {"ping", "tcp", "h", "100000", "-2"},
                   "'-2' is not a version number (0 to 4294967295)",
                   "usage: corvus-info ping"},
        usage_case{"ProgramTooLarge",
                   {"ping", "udp", "h", "4294967296"},
                   "'4294967296' is not a program number (0 to 4294967295)",
                   "usage: corvus-info ping"},
        usage_case{"BroadcastWithoutVersion",
                   {"broadcast", "100000"},
                   "missing arguments",
                   "usage: corvus-info broadcast"},
        usage_case{"BroadcastVersionWithJunk",
                   {"broadcast", "100000", "2x"},
                   "'2x' is not a version number (0 to 4294967295)",
                   "usage: corvus-info broadcast"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Arguments, ListDefaultsToThisMachine) {
    parse_result r = parse_command({"list"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cmd.kind, command_kind::list);
    EXPECT_EQ(r.cmd.host, "127.0.0.1");
    EXPECT_EQ(parse_command({"list", "server.example"}).cmd.host, "server.example");
}

TEST(Arguments, PingTakesPathHostProgramAndAnOptionalVersion) {
    parse_result r = parse_command({"ping", "tcp", "h", "4294967295", "7"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cmd.kind, command_kind::ping);
    EXPECT_TRUE(r.cmd.tcp);
    EXPECT_EQ(r.cmd.host, "h");
    EXPECT_EQ(r.cmd.program, 4294967295u);
    EXPECT_TRUE(r.cmd.has_version);
    EXPECT_EQ(r.cmd.version, 7u);
    parse_result without = parse_command({"ping", "udp", "h", "100000"});
    ASSERT_TRUE(without.ok);
    EXPECT_FALSE(without.cmd.tcp);
    EXPECT_FALSE(without.cmd.has_version);
}

TEST(Arguments, EveryHelpFormGivesItsText) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        parse_result r = parse_command(args);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.cmd.kind, command_kind::help);
        EXPECT_EQ(r.cmd.topic, "");
    }
    for (const char *topic : {"list", "ping", "broadcast"}) {
        parse_result r = parse_command({topic, "--help"});
        ASSERT_TRUE(r.ok) << topic;
        EXPECT_EQ(r.cmd.kind, command_kind::help);
        EXPECT_EQ(r.cmd.topic, topic);
        EXPECT_EQ(help_text(topic).rfind(std::string("usage: corvus-info ") + topic, 0), 0u);
        EXPECT_EQ(parse_command({"--help", topic}).cmd.topic, topic);
    }
    EXPECT_TRUE(parse_command({"ping", "udp", "--help"}).ok) << "help wins over missing arguments";
}

TEST(Arguments, NumbersAreDecimalDigitsOnly) {
    uint32_t value = 99;
    EXPECT_TRUE(parse_number("0", value));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(parse_number("0000000100", value));
    EXPECT_EQ(value, 100u);
    for (const char *bad : {"", "+1", " 1", "1 ", "0x10", "1e3", "12345678901", "99999999999"})
        EXPECT_FALSE(parse_number(bad, value)) << bad;
}

TEST(Listing, AlignsEveryColumnUnderItsHeader) {
    pmaplist third{{300019, 1, 6, 32771}, nullptr};
    pmaplist second{{100000, 2, 6, 111}, &third};
    pmaplist first{{100000, 2, 17, 111}, &second};
    EXPECT_EQ(format_listing(&first), "program  version  protocol   port\n"
                                      " 100000        2       udp    111\n"
                                      " 100000        2       tcp    111\n"
                                      " 300019        1       tcp  32771\n");
}

TEST(Listing, WideNumbersWidenTheirColumnAndUnknownProtocolsShowTheirNumber) {
    pmaplist only{{4294967295u, 4294967295u, 99, 1}, nullptr};
    EXPECT_EQ(format_listing(&only), "   program     version  protocol  port\n"
                                     "4294967295  4294967295        99     1\n");
}

TEST(Listing, AnEmptyListIsTheHeaderAlone) {
    EXPECT_EQ(format_listing(nullptr), "program  version  protocol  port\n");
}

} // namespace
} // namespace info
