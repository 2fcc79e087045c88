// corvus-info's command line and its table of registrations.
#include "arguments.h"
#include "listing.h"

#include <gtest/gtest.h>

namespace info {
namespace {

// One refused command line. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. The error has to match in full, the usage text only at its start.
struct usage_case {
    const char *name;
    std::vector<std::string> args;
    const char *error;
    const char *usage_start;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const usage_case &c, std::ostream *os) {
    *os << c.name;
}

class UsageError : public ::testing::TestWithParam<usage_case> {};

TEST_P(UsageError, SaysWhatIsWrongAndGivesTheUsageLine) {
    parse_result r = parse_command(GetParam().args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, GetParam().error);
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the text.
    EXPECT_EQ(r.usage.rfind(GetParam().usage_start, 0), 0u) << r.usage;
}

// The cases also pin down how arguments are sorted before they are judged. An unknown "-t" is an
// option error, while "-2" in the version's place is a bad number. "--tls-probe" does not count as
// an operand, so ping with tcp, h and the option still lacks a program. For broadcast the operand
// count decides: with two, "100000" and "2x" are program and version; with three, the first is
// read as a netid, so "ip" is refused as one. 4294967296 and 0x100000000 are both 2^32, the first
// value too large for 32 bits.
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
                   "'sctp' is not a netid (udp, tcp, udp6 or tcp6)",
                   "usage: corvus-info ping"},
        usage_case{"ProgramNotANumber",
                   {"ping", "udp", "h", "nfs"},
                   "'nfs' is not a program number (0 to 4294967295, decimal or 0x hexadecimal)",
                   "usage: corvus-info ping"},
        usage_case{"NegativeVersion",
                   {"ping", "tcp", "h", "100000", "-2"},
                   "'-2' is not a version number (0 to 4294967295, decimal or 0x hexadecimal)",
                   "usage: corvus-info ping"},
        usage_case{
            "ProgramTooLarge",
            {"ping", "udp", "h", "4294967296"},
            "'4294967296' is not a program number (0 to 4294967295, decimal or 0x hexadecimal)",
            "usage: corvus-info ping"},
        usage_case{"HexWithoutDigits",
                   {"ping", "udp", "h", "0x"},
                   "'0x' is not a program number (0 to 4294967295, decimal or 0x hexadecimal)",
                   "usage: corvus-info ping"},
        usage_case{"HexTooLarge",
                   {"ping", "udp", "h", "0x100000000"},
                   "'0x100000000' is not a program number (0 to 4294967295, decimal or 0x "
                   "hexadecimal)",
                   "usage: corvus-info ping"},
        usage_case{"ListWithAnUnknownOption",
                   {"list", "--bogus"},
                   "unknown option '--bogus'",
                   "usage: corvus-info list [host]"},
        usage_case{"PingWithAnUnknownOption",
                   {"ping", "-t", "udp", "h", "1"},
                   "unknown option '-t'",
                   "usage: corvus-info ping"},
        usage_case{"BroadcastWithAnUnknownOption",
                   {"broadcast", "1", "2", "--all"},
                   "unknown option '--all'",
                   "usage: corvus-info broadcast"},
        usage_case{"BroadcastWithoutVersion",
                   {"broadcast", "100000"},
                   "missing arguments",
                   "usage: corvus-info broadcast"},
        usage_case{"TlsProbeOverUdp",
                   {"ping", "--tls-probe", "udp", "h", "1"},
                   "--tls-probe needs tcp or tcp6: TLS is offered on TCP connections only",
                   "usage: corvus-info ping [--tls-probe]"},
        usage_case{"TlsProbeOnList",
                   {"list", "--tls-probe"},
                   "unknown option '--tls-probe'",
                   "usage: corvus-info list [host]"},
        usage_case{"TlsProbeOnBroadcast",
                   {"broadcast", "--tls-probe", "1", "2"},
                   "unknown option '--tls-probe'",
                   "usage: corvus-info broadcast"},
        usage_case{"TlsProbeWithoutProgram",
                   {"ping", "tcp", "h", "--tls-probe"},
                   "missing arguments",
                   "usage: corvus-info ping"},
        usage_case{"StatWithTwoHosts",
                   {"stat", "a", "b"},
                   "too many arguments",
                   "usage: corvus-info stat [host]"},
        usage_case{"BroadcastOverTcp",
                   {"broadcast", "tcp", "100000", "2"},
                   "no broadcast over tcp (a connection reaches one host): a broadcast goes "
                   "over udp",
                   "usage: corvus-info broadcast [udp] program version"},
        usage_case{"BroadcastOverUdp6",
                   {"broadcast", "udp6", "100000", "2"},
                   "no broadcast over udp6 (IPv6 has no broadcast address): a broadcast goes "
                   "over udp",
                   "usage: corvus-info broadcast"},
        usage_case{"BroadcastOverNoNetid",
                   {"broadcast", "ip", "100000", "2"},
                   "'ip' is not a netid (udp, tcp, udp6 or tcp6)",
                   "usage: corvus-info broadcast"},
        usage_case{"BroadcastWithTooMuch",
                   {"broadcast", "udp", "1", "2", "3"},
                   "too many arguments",
                   "usage: corvus-info broadcast"},
        usage_case{"BroadcastVersionWithJunk",
                   {"broadcast", "100000", "2x"},
                   "'2x' is not a version number (0 to 4294967295, decimal or 0x hexadecimal)",
                   "usage: corvus-info broadcast"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Arguments, ListDefaultsToThisMachine) {
    parse_result r = parse_command({"list"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cmd.kind, command_kind::list);
    // The default is the literal IPv4 loopback address, not a host name that would need looking
    // up.
    EXPECT_EQ(r.cmd.host, "127.0.0.1");
    EXPECT_EQ(parse_command({"list", "server.example"}).cmd.host, "server.example");
}

TEST(Arguments, PingTakesPathHostProgramAndAnOptionalVersion) {
    // 4294967295 is the largest 32-bit value, so this also shows that the program number is not
    // held in a signed or narrower type.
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
    // A missing version is told by has_version, not by a special number, since 0 is itself a
    // version that can be asked for.
    EXPECT_FALSE(without.cmd.tcp);
    EXPECT_FALSE(without.cmd.has_version);
    EXPECT_FALSE(without.cmd.tls_probe);
}

// --tls-probe stands anywhere among ping's arguments and takes none of its own.
TEST(Arguments, PingTakesTheTlsProbeAnywhere) {
    // The option is placed before, between and after the operands. Host, program and version must
    // come out the same each time, which shows that it is taken out before the operands are
    // assigned by position.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"ping", "--tls-probe", "tcp", "h", "1", "2"},
          std::vector<std::string>{"ping", "tcp", "h", "--tls-probe", "1", "2"},
          std::vector<std::string>{"ping", "tcp", "h", "1", "2", "--tls-probe"}}) {
        // The error text is printed on failure because it tells which of the three orders was
        // refused and why.
        parse_result r = parse_command(args);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.cmd.tls_probe);
        EXPECT_TRUE(r.cmd.tcp);
        EXPECT_EQ(r.cmd.host, "h");
        EXPECT_EQ(r.cmd.program, 1u);
        EXPECT_EQ(r.cmd.version, 2u);
    }
}

// Every netid is a path of its own; tcp and tcp6 are the stream ones.
TEST(Arguments, PingTakesEachNetid) {
    for (const char *netid : {"udp", "tcp", "udp6", "tcp6"}) {
        // The same IPv6 host goes with all four netids, udp and tcp included: parsing does not
        // check that the host's address family fits the netid.
        parse_result r = parse_command({"ping", netid, "::1", "100000"});
        ASSERT_TRUE(r.ok) << netid;
        EXPECT_EQ(r.cmd.netid, netid);
        // Among these four names the first letter is enough to tell the stream ones: tcp and tcp6
        // begin with t, udp and udp6 do not.
        EXPECT_EQ(r.cmd.tcp, netid[0] == 't') << netid;
    }
}

TEST(Arguments, BroadcastTakesUdpOrNoNetidAndStatAHost) {
    // This is the form with the netid written out. The form without it is checked with a
    // hexadecimal program in PingAndBroadcastTakeTheProgramInHex.
    parse_result with = parse_command({"broadcast", "udp", "100000", "2"});
    ASSERT_TRUE(with.ok);
    EXPECT_EQ(with.cmd.kind, command_kind::broadcast);
    EXPECT_EQ(with.cmd.program, 100000u);
    EXPECT_EQ(with.cmd.version, 2u);
    // stat shares list's default host, and like list it takes an IPv6 address as it stands.
    parse_result stat = parse_command({"stat"});
    ASSERT_TRUE(stat.ok);
    EXPECT_EQ(stat.cmd.kind, command_kind::stat);
    EXPECT_EQ(stat.cmd.host, "127.0.0.1");
    EXPECT_EQ(parse_command({"stat", "::1"}).cmd.host, "::1");
}

TEST(Arguments, EveryHelpFormGivesItsText) {
    // General help has an empty topic, which sets it apart from the help of one subcommand in the
    // next loop.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        parse_result r = parse_command(args);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.cmd.kind, command_kind::help);
        EXPECT_EQ(r.cmd.topic, "");
    }
    // Both orders must lead to the same topic: "ping --help" and "--help ping". The help text has
    // to open with that subcommand's own usage line, not the general one.
    for (const char *topic : {"list", "ping", "broadcast", "stat"}) {
        parse_result r = parse_command({topic, "--help"});
        ASSERT_TRUE(r.ok) << topic;
        EXPECT_EQ(r.cmd.kind, command_kind::help);
        EXPECT_EQ(r.cmd.topic, topic);
        EXPECT_EQ(help_text(topic).rfind(std::string("usage: corvus-info ") + topic, 0), 0u);
        EXPECT_EQ(parse_command({"--help", topic}).cmd.topic, topic);
    }
    // With only "udp" given, ping would otherwise be refused for missing arguments, so the request
    // for help must be seen before the operands are counted.
    EXPECT_TRUE(parse_command({"ping", "udp", "--help"}).ok) << "help wins over missing arguments";
}

// Each accepted text is paired with its value. "0000000100" must give 100, as a leading zero does
// not mean octal (which would give 64), and both 0x and 0X are taken as prefixes.
TEST(Arguments, NumbersAreDecimalOrHexadecimal) {
    struct {
        const char *text;
        uint32_t value;
    } const good[] = {{"0", 0},
                      {"0000000100", 100},
                      {"4294967295", 4294967295u},
                      {"0x20000777", 0x20000777u},
                      {"0X20000777", 0x20000777u},
                      {"0xffffffff", 0xffffffffu},
                      {"0xABCDEF", 0xabcdefu},
                      {"0x0", 0},
                      {"0x00000000ff", 255}};
    for (const auto &g : good) {
        // 99 is none of the expected values, so a parser that returned true without storing a
        // result would be caught.
        uint32_t value = 99;
        EXPECT_TRUE(parse_number(g.text, value)) << g.text;
        EXPECT_EQ(value, g.value) << g.text;
    }
    uint32_t value = 99;
    // The refused texts cover signs, blanks, a prefix without digits, foreign notations and
    // overflow. 12345678901 would become 3755744309 if it wrapped at 32 bits, so the parser has to
    // notice the overflow and not just keep the low bits. "0a" holds a hexadecimal digit without
    // the prefix.
    for (const char *bad : {"", "+1", " 1", "1 ", "0x", "0x-1", "0x1g", "x10", "0b1", "1e3",
                            "12345678901", "99999999999", "0x100000000", "0xfffffffff", "0a"})
        EXPECT_FALSE(parse_number(bad, value)) << bad;
    // One variable serves all the refused texts, so a store by any of them would show here unless
    // it happened to be 99.
    EXPECT_EQ(value, 99u) << "a refused number leaves the value alone";
}

TEST(Arguments, PingAndBroadcastTakeTheProgramInHex) {
    parse_result ping = parse_command({"ping", "udp", "h", "0x20000777", "0x1"});
    ASSERT_TRUE(ping.ok);
    EXPECT_EQ(ping.cmd.program, 0x20000777u);
    EXPECT_EQ(ping.cmd.version, 1u);
    // 0x186a0 is 65536 + 32768 + 1536 + 160 = 100000. With two operands broadcast reads them as
    // program and version, with no netid.
    parse_result broadcast = parse_command({"broadcast", "0x186a0", "2"});
    ASSERT_TRUE(broadcast.ok);
    EXPECT_EQ(broadcast.cmd.program, 100000u);
}

TEST(Arguments, VersionIsACommandOfItsOwn) {
    // Although it starts with dashes, this is recognised in the subcommand's place and not refused
    // as an unknown option.
    parse_result r = parse_command({"--version"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cmd.kind, command_kind::version);
}

TEST(Listing, AlignsEveryColumnUnderItsHeader) {
    // The list is built from its end, because each node needs the address of the one after it. The
    // nodes live on the stack and are never freed.
    pmaplist third{{300019, 1, 6, 32771}, nullptr};
    pmaplist second{{100000, 2, 6, 111}, &third};
    pmaplist first{{100000, 2, 17, 111}, &second};
    // Protocol numbers 17 and 6 are shown as udp and tcp. Columns are right-aligned and as wide as
    // their widest entry: 32771 has five digits, so the four-letter header "port" gets one more
    // blank in front.
    EXPECT_EQ(format_listing(&first), "program  version  protocol   port\n"
                                      " 100000        2       udp    111\n"
                                      " 100000        2       tcp    111\n"
                                      " 300019        1       tcp  32771\n");
}

TEST(Listing, WideNumbersWidenTheirColumnAndUnknownProtocolsShowTheirNumber) {
    // Ten digits are wider than the seven-letter headers "program" and "version", so both columns
    // grow to ten. Protocol 99 has no name here and fits within the eight letters of its header.
    pmaplist only{{4294967295u, 4294967295u, 99, 1}, nullptr};
    EXPECT_EQ(format_listing(&only), "   program     version  protocol  port\n"
                                     "4294967295  4294967295        99     1\n");
}

TEST(Listing, AnEmptyListIsTheHeaderAlone) {
    // A null list is a valid, empty one. With no rows the widths are those of the header words.
    EXPECT_EQ(format_listing(nullptr), "program  version  protocol  port\n");
}

// Makes one list node from literals. The casts only satisfy the char pointer members: the texts
// must not be written to, nor the node released with a freeing filter. next has to outlive the
// node.
rpcblist binding(uint32_t prog, uint32_t vers, const char *netid, const char *addr,
                 const char *owner, rpcblist *next = nullptr) {
    return rpcblist{{prog, vers, const_cast<char *>(netid), const_cast<char *>(addr),
                     const_cast<char *>(owner)},
                    next};
}

// Numbers to the right, texts to the left, and no line ends in blanks.
TEST(Bindings, NumbersAlignRightAndTextsLeft) {
    // The last two numbers of such an address are the port's high and low byte: 0.111 is port 111,
    // and 8.1 is 8 * 256 + 1 = 2049. The table shows the address unsplit.
    rpcblist third = binding(536872823, 1, "tcp6", "::1.8.1", "65534");
    rpcblist second = binding(100000, 4, "udp6", "fd00::1.0.111", "0", &third);
    rpcblist first = binding(100000, 4, "udp", "127.0.0.1.0.111", "0", &second);
    // The address column is 15 wide, from 127.0.0.1.0.111, and shorter ones are filled up with
    // blanks. The owner comes last and is not filled up, so a line with the owner 0 ends right
    // after it.
    EXPECT_EQ(format_bindings(&first), "  program  version  netid  address          owner\n"
                                       "   100000        4  udp    127.0.0.1.0.111  0\n"
                                       "   100000        4  udp6   fd00::1.0.111    0\n"
                                       "536872823        1  tcp6   ::1.8.1          65534\n");
    EXPECT_EQ(format_bindings(nullptr), "program  version  netid  address  owner\n");
}

// A version-2 listing converted by the library is shown in version 2's own columns, byte
// for byte as format_listing shows the original, an unknown protocol number included.
TEST(Bindings, AConvertedVersion2ListingKeepsTheOldColumns) {
    // The address ends in 128.3, which is 128 * 256 + 3 = 32771, the port that m3 holds below.
    // Protocol 99 has no netid, so its number stands there as text.
    rpcblist third = binding(300019, 1, "99", "10.0.0.2.128.3", "");
    rpcblist second = binding(100000, 2, "tcp", "10.0.0.2.0.111", "", &third);
    rpcblist first = binding(100000, 2, "udp", "10.0.0.2.0.111", "", &second);
    pmaplist m3{{300019, 1, 99, 32771}, nullptr};
    pmaplist m2{{100000, 2, 6, 111}, &m3};
    pmaplist m1{{100000, 2, 17, 111}, &m2};
    EXPECT_EQ(format_version2_bindings(&first), format_listing(&m1));
    // The comparison above would still pass if both functions changed in the same way. The literal
    // text fixes the format itself.
    EXPECT_EQ(format_version2_bindings(&first), "program  version  protocol   port\n"
                                                " 100000        2       udp    111\n"
                                                " 100000        2       tcp    111\n"
                                                " 300019        1        99  32771\n");
}

TEST(Statistics, ShowCallsByProcedureNameMappingsLookupsAndIndirectCalls) {
    // The empty braces zero the counters and null the lists, so the non-zero figures expected
    // below come from the assignments that follow.
    rpcb_stat_byvers stats{};
    // Counters are indexed by protocol version and then by procedure number. A number's name
    // depends on the version: 5 is CALLIT in version 3 and BCAST in version 4, which is why both
    // are set.
    stats[RPCBVERS_2_STAT].info[PMAPPROC_GETPORT] = 3;
    stats[RPCBVERS_2_STAT].setinfo = 1;
    stats[RPCBVERS_3_STAT].info[RPCBPROC_CALLIT] = 1;
    stats[RPCBVERS_4_STAT].info[RPCBPROC_BCAST] = 2;
    stats[RPCBVERS_4_STAT].info[RPCBPROC_GETSTAT] = 1;
    stats[RPCBVERS_4_STAT].unsetinfo = 4;
    // Two look-ups that found an address and one that did not, in that order. The node is on the
    // stack and merely linked into stats, so it must live until the formatting is done.
    rpcbs_addrlist lookup{536872823, 1, 2, 1, const_cast<char *>("udp6"), nullptr};
    stats[RPCBVERS_4_STAT].addrinfo = &lookup;
    // After program and version come procedure 7, then 1 forwarded, 0 failed and 1 indirect. The
    // last three are separate columns in the table, so a mix-up with the zero would show.
    rpcbs_rmtcalllist remote{536872823, 1, 7, 1, 0, 1, const_cast<char *>("udp"), nullptr};
    stats[RPCBVERS_4_STAT].rmtinfo = &remote;
    // Procedures with a zero count are left out of the calls, whereas the mappings have a row for
    // all three versions, even version 3 with nothing but zeros.
    EXPECT_EQ(format_stat(stats),
              "calls\n"
              "version  procedure  calls\n"
              "      2  GETPORT        3\n"
              "      3  CALLIT         1\n"
              "      4  BCAST          2\n"
              "      4  GETSTAT        1\n"
              "\n"
              "mappings\n"
              "version  set  unset\n"
              "      2    1      0\n"
              "      3    0      0\n"
              "      4    0      4\n"
              "\n"
              "look-ups\n"
              "version    program  vers  netid  found  not found\n"
              "      4  536872823     1  udp6       2          1\n"
              "\n"
              "indirect calls\n"
              "version    program  vers  proc  netid  forwarded  failed  indirect\n"
              "      4  536872823     1     7  udp            1       0         1\n");
    // With no look-ups and no indirect calls these sections say "none" in place of a bare header.
    // Only that part of the text is compared.
    rpcb_stat_byvers quiet{};
    EXPECT_NE(format_stat(quiet).find("look-ups\n  none\n\nindirect calls\n  none\n"),
              std::string::npos);
}

} // namespace
} // namespace info
