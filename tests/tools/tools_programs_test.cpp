// The programs as a user runs them: corvus-info's output and exit statuses, the
// daemon's command line and signals, the example client and server, and the demo.
#include "tests/support/child_process.h"
#include "tests/support/private_namespace.h"
#include "tests/support/rpc_replies.h"
#include "tests/support/scripted_port_mapper.h"
#include "tests/tools/daemon_fixture.h"

#include "listing.h"

#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::run_program;
using test::run_result;

// Runs the built programs as child processes and compares their exit status and printed text with
// what a user should see. What answers at port 111 decides the kind of test: the real daemon
// started through the fixture, a scripted port mapper that also records the calls it gets, or
// nothing. Whichever peer a test uses must be up before the program runs, so those tests begin
// with start_daemon() or an assertion on ready(). Where a listing or a look-up matters, the test
// also asks the library directly or reads the recorded calls, so that output and protocol are both
// held fixed. The demo script's tests at the end do without the fixture.
constexpr uint32_t kProgram = 0x20000777u; // 536872823

// Puts the program's path before the arguments, so a test writes just what a user types after
// corvus-info. An empty list runs it with no subcommand, which the NoSubcommand case relies on.
run_result info(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program_path("corvus-info")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// rfind with position 0 can match at the very start and nowhere else, so the rest of the text is
// not searched. A text shorter than the start gives false.
bool starts_with(const std::string &text, const std::string &start) {
    return text.rfind(start, 0) == 0;
}

// Adds nothing to the fixture; it gives these tests their own suite name and a base that InfoUsage
// can share.
class ToolPrograms : public DaemonFixture {};

// The listing is the daemon's version-4 DUMP: a mapping made with version 4's SET shows
// its netid, its address as set, and the owner the kernel names (the uid, whatever owner
// the call claimed); the whole output is the library's listing laid out.
TEST_F(ToolPrograms, InfoListShowsNetidAddressAndOwnerFromTheVersion4Dump) {
    start_daemon();
    // The fields are plain char pointers, hence the casts; encoding just reads the strings. The
    // last two numbers of the address are the port's high and low byte: 2 * 256 + 188 = 700. The
    // owner is a false claim on purpose.
    rpcb mapping = {kProgram, 1, const_cast<char *>("udp"), const_cast<char *>("127.0.0.1.2.188"),
                    const_cast<char *>("someone else")};
    rpc_bool set = 0;
    // Two answers are checked apart: RPC_SUCCESS says that the call came back, while set holds the
    // daemon's own yes or no. A refused mapping would still be a successful call.
    ASSERT_EQ(udp_call(ipv4("127.0.0.1", 111), RPCB_PROG, RPCB_VERS4, RPCBPROC_SET,
                       XDR_FILTER(xdr_rpcb), &mapping, XDR_FILTER(xdr_bool), &set),
              RPC_SUCCESS);
    ASSERT_TRUE(set);
    run_result r = info({"list"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The two leading spaces are part of the check: columns are fitted to their contents, and the
    // nine digits of 536872823 push the seven-letter heading right. In a listing of program 100000
    // alone the heading starts at the margin.
    EXPECT_TRUE(starts_with(r.output, "  program  version  netid  address")) << r.output;
    // This process made the SET call itself, so its own effective uid is the one the kernel
    // reports to the daemon.
    std::string owner = std::to_string(::geteuid());
    // Stops short of the owner, because the spaces after the address depend on the longest address
    // in the whole listing.
    std::string row = "536872823        1  udp    127.0.0.1.2.188";
    // The newline in front ties the match to the start of a line, so at is the newline's index and
    // the row begins at at + 1.
    std::size_t at = r.output.find("\n" + row);
    ASSERT_NE(at, std::string::npos) << r.output;
    std::size_t end = r.output.find('\n', at + 1);
    // The length end - at - 1 leaves out the newline at either end of the row.
    std::string line = r.output.substr(at + 1, end - at - 1);
    // Compares the row's tail with two spaces and the uid. For uid 1000 that is the last six
    // characters, "  1000"; the spaces keep a longer number such as 11000 from passing.
    EXPECT_EQ(line.substr(line.size() - owner.size() - 2), "  " + owner) << line;
    EXPECT_EQ(line.find("someone else"), std::string::npos);

    sockaddr_in host = ipv4("127.0.0.1", 0);
    uint32_t version = 0;
    rpcblist *listed = rpcb_getmaps(reinterpret_cast<sockaddr *>(&host), sizeof host, &version);
    EXPECT_EQ(version, 4u);
    // Nothing changes the mappings between the two fetches, so the texts must agree byte for byte,
    // the order of rows included.
    EXPECT_EQ(r.output, info::format_bindings(listed));
    // The filter takes the address of the list pointer and frees the whole chain, so this has to
    // follow the last use of listed.
    xdr_free(XDR_FILTER(xdr_rpcblist), &listed);
    EXPECT_EQ(info({"list", "127.0.0.1"}).output, r.output);
}

// Over IPv6 the daemon lists its own entries on udp6 and tcp6 at the address called, and
// answers a ping on either IPv6 netid.
TEST_F(ToolPrograms, InfoListsAndPingsTheDaemonOverIpv6) {
    start_daemon();
    run_result r = info({"list", "::1"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The braces zero the port, flow and scope fields, leaving just family and address to fill in.
    sockaddr_in6 host{};
    host.sin6_family = AF_INET6;
    host.sin6_addr = in6addr_loopback;
    uint32_t version = 0;
    rpcblist *listed = rpcb_getmaps(reinterpret_cast<sockaddr *>(&host), sizeof host, &version);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(r.output, info::format_bindings(listed));
    // Two flags, since the entries may come in any order and among others. Rows of version 4 at
    // ::1.0.111 count, that is port 0 * 256 + 111 = 111.
    bool udp6 = false, tcp6 = false;
    for (const rpcblist *p = listed; p; p = p->rpcb_next)
        if (p->rpcb_map.r_prog == PMAP_PROG && p->rpcb_map.r_vers == 4 &&
            std::string(p->rpcb_map.r_addr) == "::1.0.111") {
            udp6 = udp6 || std::string(p->rpcb_map.r_netid) == "udp6";
            tcp6 = tcp6 || std::string(p->rpcb_map.r_netid) == "tcp6";
        }
    EXPECT_TRUE(udp6 && tcp6) << r.output;
    // The loop above walks pointers into this list, so it is freed only after it.
    xdr_free(XDR_FILTER(xdr_rpcblist), &listed);
    for (const char *netid : {"udp6", "tcp6"}) {
        run_result ping = info({"ping", netid, "::1", "100000", "4"});
        EXPECT_EQ(ping.status, 0) << ping.output;
        // The first letter of the netid picks the transport's name. The measured time follows the
        // bracket and differs from run to run, so the comparison ends there.
        EXPECT_TRUE(starts_with(ping.output, std::string("program 100000 version 4 answers over ") +
                                                 (netid[0] == 'u' ? "UDP" : "TCP") + "/IPv6 ("))
            << ping.output;
    }
}

// A port mapper of version 2 alone is listed in version 2's columns, byte for byte as
// before versions 3 and 4.
TEST_F(ToolPrograms, InfoListOfAVersion2PortMapperKeepsTheOldColumns) {
    test::scripted_port_mapper pm(
        test::loopback_of(AF_INET), test::versions_only(2, 2, [](const test::Bytes &call) {
            // A row is four XDR units: program, version, protocol, port. In the last one 0x11 is
            // 17, UDP, and 0x2bc is 700, which gives the line "536872823        1       udp   700"
            // below.
            return test::success_reply(
                call, test::xdr_chain_of({test::hex("000186a0 00000002 00000011 0000006f"),
                                          test::hex("000186a0 00000002 00000006 0000006f"),
                                          test::hex("20000777 00000001 00000011 000002bc")}));
        }));
    // Asserted, not expected: without the scripted peer on its port, the checks below would be
    // about some other answer.
    ASSERT_TRUE(pm.ready());
    run_result r = info({"list"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "  program  version  protocol  port\n"
                        "   100000        2       udp   111\n"
                        "   100000        2       tcp   111\n"
                        "536872823        1       udp   700\n");
    std::vector<test::received_call> calls = pm.calls();
    // Exactly two calls: version 4 is tried first, and once it is refused the program goes
    // straight to version 2 without trying version 3.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].version(), 4u);
    EXPECT_EQ(calls[1].version(), 2u);
}

// The port mapper the suite plays on [::1]:111 (version 4): it lists program 100000 on
// udp6 (versions 3 and 4) and tcp6 (version 4), answers GETADDR with its own address and
// NULL with nothing, so that a ping of program 100000 reaches it.
test::Bytes ipv6_port_mapper_answer(const test::Bytes &call) {
    // Encodes one entry in the order the protocol has it: program, version, netid, address, owner.
    auto binding = [](uint32_t vers, const char *netid) {
        return test::cat({test::unit(100000), test::unit(vers), test::xdr_text(netid),
                          test::xdr_text("::1.0.111"), test::xdr_text("0")});
    };
    // Byte 20 of an RPC call is the procedure number, after five four-byte units: transaction id,
    // message type, RPC version, program and program version.
    switch (test::unit_at(call, 20)) {
    case RPCBPROC_NULL:
        // This is the ping itself coming back: GETADDR below sends the caller to this same port,
        // where the NULL call needs a success reply without results.
        return test::success_reply(call, {});
    case RPCBPROC_GETADDR:
        // The arguments are not looked at, so any program, version or netid is found here.
        return test::success_reply(call, test::xdr_text("::1.0.111"));
    case RPCBPROC_DUMP:
        // Version 4 stands before version 3 for udp6, so that a ping without a version can be seen
        // to follow the listing's order and not to sort.
        return test::success_reply(
            call, test::xdr_chain_of({binding(4, "udp6"), binding(3, "udp6"), binding(4, "tcp6")}));
    default:
        return {};
    }
}

TEST_F(ToolPrograms, InfoListsAndPingsOverIpv6) {
    // No daemon is started in this test, since the scripted port mapper takes its place on the
    // IPv6 loopback.
    test::scripted_port_mapper pm(test::loopback_of(AF_INET6),
                                  test::versions_only(2, 4, ipv6_port_mapper_answer));
    ASSERT_TRUE(pm.ready());
    run_result list = info({"list", "::1"});
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_EQ(list.output, "program  version  netid  address    owner\n"
                           " 100000        4  udp6   ::1.0.111  0\n"
                           " 100000        3  udp6   ::1.0.111  0\n"
                           " 100000        4  tcp6   ::1.0.111  0\n");
    for (const char *netid : {"udp6", "tcp6"}) {
        run_result r = info({"ping", netid, "::1", "100000", "4"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(starts_with(r.output, std::string("program 100000 version 4 answers over ") +
                                              (netid[0] == 'u' ? "UDP" : "TCP") + "/IPv6 ("))
            << r.output;
    }
    // Without a version: every version listed for the netid, in the listing's order.
    run_result every = info({"ping", "udp6", "::1", "100000"});
    EXPECT_EQ(every.status, 0) << every.output;
    EXPECT_TRUE(starts_with(every.output, "program 100000 version 4 answers over UDP/IPv6"));
    EXPECT_NE(every.output.find("\nprogram 100000 version 3 answers over UDP/IPv6"),
              std::string::npos)
        << every.output;
    // The look-up of an IPv6 netid asks version 4's GETADDR for that netid.
    bool asked_udp6 = false;
    // The first 16 bytes of the arguments are program 100000, version 4, the string length 4 and
    // the letters "udp6". One such call is enough: the list and tcp6 runs put other calls in the
    // record.
    for (const test::received_call &c : pm.calls())
        asked_udp6 = asked_udp6 || (c.version() == 4 && c.procedure() == RPCBPROC_GETADDR &&
                                    test::to_hex_units(c.arguments().data(), 16) ==
                                        "000186a0 00000004 00000004 75647036");
    EXPECT_TRUE(asked_udp6);
}

// Version 2 names no IPv6 address: a port mapper of version 2 alone asked at ::1 lists
// nothing, and says which versions it has.
TEST_F(ToolPrograms, InfoListOfAVersion2PortMapperOverIpv6SaysWhy) {
    // The handler's answer does not matter here, because the test expects no version 2 call to
    // reach it.
    test::scripted_port_mapper pm(
        test::loopback_of(AF_INET6),
        test::versions_only(2, 2, [](const test::Bytes &) { return test::Bytes{}; }));
    ASSERT_TRUE(pm.ready());
    run_result r = info({"list", "::1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("\ncorvus-info: the port mapper on ::1 has versions 2 to 2 only:"
                            " version 2 lists IPv4 mappings, asked at an IPv4 address\n"),
              std::string::npos)
        << r.output;
    // A single call: the refusal of version 4 already names the range 2 to 2, and version 2 is not
    // asked for a listing it could not give for IPv6.
    EXPECT_EQ(pm.calls().size(), 1u);
}

// Nothing listens at port 111 in this test. That the output is the unknown host line alone shows
// that the address family is checked against the netid before any port mapper is asked, in both
// directions.
TEST_F(ToolPrograms, InfoPingOfAnIpv6NetidNeedsAnIpv6Host) {
    run_result r = info({"ping", "udp6", "127.0.0.1", "100000", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "corvus-info: unknown host '127.0.0.1'\n");
    run_result v4 = info({"ping", "tcp", "::1", "100000", "4"});
    EXPECT_EQ(v4.status, 1);
    EXPECT_EQ(v4.output, "corvus-info: unknown host '::1'\n");
}

// The daemon's statistics: the GETSTAT itself is counted, a version-4 SET is a mapping
// made, and a version-4 look-up is listed by program and netid.
TEST_F(ToolPrograms, InfoStatShowsWhatTheDaemonCounted) {
    start_daemon();
    // The address stands for port 8 * 256 + 1 = 2049.
    rpcb mapping = {kProgram, 1, const_cast<char *>("tcp"), const_cast<char *>("127.0.0.1.8.1"),
                    const_cast<char *>("")};
    rpc_bool set = 0;
    ASSERT_EQ(udp_call(ipv4("127.0.0.1", 111), RPCB_PROG, RPCB_VERS4, RPCBPROC_SET,
                       XDR_FILTER(xdr_rpcb), &mapping, XDR_FILTER(xdr_bool), &set),
              RPC_SUCCESS);
    // The ping fails because nothing listens on port 2049, yet its look-up succeeded. That is why
    // the table below shows one found and none not found. Giving the version keeps it to a single
    // GETADDR.
    ASSERT_EQ(info({"ping", "tcp", "127.0.0.1", "536872823", "1"}).status, 1); // nothing there
    run_result r = info({"stat"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Rows are matched with the newline on both sides, so a count of 1 cannot pass as the start of
    // 10. The one SET under version 4 also shows that the entries the daemon lists for itself are
    // not counted as mappings made.
    for (const char *line : {"calls\nversion  procedure  calls\n", "\n      4  SET            1\n",
                             "\n      4  GETADDR        1\n", "\n      4  GETSTAT        1\n",
                             "\nmappings\nversion  set  unset\n      2    0      0\n"
                             "      3    0      0\n      4    1      0\n",
                             "\nlook-ups\nversion    program  vers  netid  found  not found\n"
                             "      4  536872823     1  tcp        1          0\n",
                             "\nindirect calls\n  none\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// A listing can fall back to an older version, statistics cannot, so here the refusal ends the
// command: first the library's status, then the range of versions in plain words.
TEST_F(ToolPrograms, InfoStatOfAPortMapperWithoutVersion4SaysSo) {
    test::scripted_port_mapper pm(
        test::loopback_of(AF_INET),
        test::versions_only(2, 3, [](const test::Bytes &) { return test::Bytes{}; }));
    ASSERT_TRUE(pm.ready());
    run_result r = info({"stat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.output, "corvus-info: RPC_PMAP_FAILURE")) << r.output;
    EXPECT_NE(r.output.find("\ncorvus-info: the port mapper on 127.0.0.1 has versions 2 to 3"
                            " only: statistics come with version 4\n"),
              std::string::npos)
        << r.output;
}

// The example client asks for its netid's port with version 4's GETADDR, over IPv6 at ::1
// when no host is given; nothing mapped is said in the library's words.
TEST_F(ToolPrograms, ExampleClientFindsItsServerByNetidOnIpv6Loopback) {
    test::scripted_port_mapper pm(test::loopback_of(AF_INET6),
                                  test::versions_only(2, 4, [](const test::Bytes &call) {
                                      return test::success_reply(call, test::xdr_text(""));
                                  }));
    ASSERT_TRUE(pm.ready());
    for (const char *netid : {"udp6", "tcp6"}) {
        run_result r = run_program({program_path("kv_client"), netid});
        EXPECT_EQ(r.status, 1) << netid;
        EXPECT_EQ(r.output, "kv_client: RPC_PROG_NOT_REGISTERED\n");
    }
    std::vector<test::received_call> calls = pm.calls();
    // One look-up for each run: the client does not try again or turn to another version once it
    // is told that nothing is mapped.
    ASSERT_EQ(calls.size(), 2u);
    // KV_PROGRAM 536871169, version 1, then the netid: "udp6", "tcp6".
    EXPECT_EQ(test::to_hex_units(calls[0].arguments().data(), 20),
              "20000101 00000001 00000004 75647036 00000000");
    // Five units are compared: program, version, the netid's length 4, its letters, and the length
    // word of the address, which is zero.
    EXPECT_EQ(test::to_hex_units(calls[1].arguments().data(), 20),
              "20000101 00000001 00000004 74637036 00000000");
}

// Without a port mapper every command says so in plain words after the library's own,
// with the path it tried and why it failed; a ping without a version does not go on to
// say that the program has no version.
TEST_F(ToolPrograms, WithoutAPortMapperEveryCommandSaysNoneAnswers) {
    struct expectation {
        std::vector<std::string> args;
        const char *library_words;
        const char *plain_words;
    };
    // The transport named is that of the call to the port mapper, not the netid being pinged.
    // Listing, statistics and a ping without a version, which needs the listing first, go over
    // TCP.
    const char *over_tcp =
        "corvus-info: no port mapper answers on 127.0.0.1 (TCP port 111: Connection refused);"
        " is one running?\n";
    // A ping with a version needs just a look-up, and that goes over UDP even when the ping is for
    // tcp.
    const char *over_udp =
        "corvus-info: no port mapper answers on 127.0.0.1 (UDP port 111: Connection refused);"
        " is one running?\n";
    for (const expectation &e : std::vector<expectation>{
             {{"list"}, "corvus-info: RPC_SYSTEM_ERROR - RPC_SYSTEMERROR\n", over_tcp},
             {{"stat"}, "corvus-info: RPC_SYSTEM_ERROR - RPC_SYSTEMERROR\n", over_tcp},
             {{"ping", "udp", "127.0.0.1", "100000"},
              "corvus-info: RPC_SYSTEM_ERROR - RPC_SYSTEMERROR\n",
              over_tcp},
             {{"ping", "tcp", "127.0.0.1", "100000"},
              "corvus-info: RPC_SYSTEM_ERROR - RPC_SYSTEMERROR\n",
              over_tcp},
             {{"ping", "udp", "127.0.0.1", "100000", "2"},
              "corvus-info: program 100000 version 2: RPC_PMAP_FAILURE - RPC_CANT_RECV\n",
              over_udp},
             {{"ping", "tcp", "127.0.0.1", "100000", "2"},
              "corvus-info: program 100000 version 2: RPC_PMAP_FAILURE - RPC_CANT_RECV\n",
              over_udp},
         }) {
        run_result r = info(e.args);
        EXPECT_EQ(r.status, 1) << e.args[0];
        // Compared whole, so a further line after the two expected ones, such as one saying that
        // the program has no version, would fail the test.
        EXPECT_EQ(r.output, std::string(e.library_words) + e.plain_words);
    }
}

TEST_F(ToolPrograms, InfoPingReportsTheRoundTrip) {
    start_daemon();
    for (const char *path : {"udp", "tcp"}) {
        run_result r = info({"ping", path, "127.0.0.1", "100000", "2"});
        EXPECT_EQ(r.status, 0) << r.output;
        std::string expected = std::string("program 100000 version 2 answers over ") +
                               (path[0] == 'u' ? "UDP" : "TCP") + " (";
        // The time in between varies, so the line is checked by its start here and by its " ms)"
        // ending next.
        EXPECT_TRUE(starts_with(r.output, expected)) << r.output;
        EXPECT_NE(r.output.find(" ms)\n"), std::string::npos) << r.output;
    }
    run_result every = info({"ping", "udp", "127.0.0.1", "100000"});
    EXPECT_EQ(every.status, 0);
    // Without a version the program pings those listed, and the daemon's listing gives version 2
    // first.
    EXPECT_TRUE(starts_with(every.output, "program 100000 version 2 answers over UDP"));
}

TEST_F(ToolPrograms, InfoPingFailuresUseTheLibrarysWords) {
    start_daemon();
    // With a version the look-up itself fails, and the message carries the library's status.
    // Without one, as in the next run, the listing is fetched and holds no match, so the program
    // uses its own words.
    run_result r = info({"ping", "udp", "127.0.0.1", "536872823", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "corvus-info: program 536872823 version 1: RPC_PROG_NOT_REGISTERED\n");
    run_result none = info({"ping", "tcp", "127.0.0.1", "536872823"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, "corvus-info: the port mapper on 127.0.0.1 lists program 536872823"
                           " for no TCP version\n");
}

// A TCP ping connects on its own, within the ping's time: a mapping whose port nothing
// listens on is said plainly, with the port, and not as a library status.
TEST_F(ToolPrograms, InfoTcpPingSaysWhenNothingListensOnTheMappedPort) {
    start_daemon();
    // pmap_set talks to the local port mapper, so the daemon has to be running. It records port
    // 2049 though nobody listens there, which is the state under test.
    ASSERT_TRUE(pmap_set(kProgram, 1, IPPROTO_TCP, 2049));
    run_result r = info({"ping", "tcp", "127.0.0.1", "536872823", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "corvus-info: program 536872823 on 127.0.0.1: no TCP connection to port"
                        " 2049: Connection refused\n");
    // Also a TCP ping, now for a version never mapped. The mapping of version 1 does not stand in
    // for version 2, so the run ends at the look-up and no connection is tried.
    run_result udp = info({"ping", "tcp", "127.0.0.1", "536872823", "2"});
    EXPECT_EQ(udp.output, "corvus-info: program 536872823 version 2: RPC_PROG_NOT_REGISTERED\n");
}

TEST_F(ToolPrograms, InfoUnknownHostIsAClearMessage) {
    // The top-level name "invalid" is reserved and never resolves, so the result does not depend
    // on the network. The name fails before any port mapper is needed.
    run_result r = info({"list", "no.such.host.invalid"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "corvus-info: unknown host 'no.such.host.invalid'\n");
}

// The name becomes part of the test's name, so it must be unique among the cases and made of
// letters, digits and underscores. The arguments are those after the program's path.
struct usage_case {
    const char *name;
    std::vector<std::string> args;
    const char *usage;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const usage_case &c, std::ostream *os) {
    *os << c.name;
}

// Joins the shared fixture with a parameter, so the cases below run through the same set-up as the
// other tests.
class InfoUsage : public ToolPrograms, public ::testing::WithParamInterface<usage_case> {};

TEST_P(InfoUsage, ErrorsPrintAUsageLineAndExitTwo) {
    run_result r = info(GetParam().args);
    // Status 2 marks a wrong command line, where a command that ran and failed gives 1.
    EXPECT_EQ(r.status, 2);
    // The newline in front means that a line saying what is wrong must come before the usage line.
    EXPECT_NE(r.output.find(std::string("\n") + GetParam().usage + "\n"), std::string::npos)
        << r.output;
}

// In BadProgram the host "h" is no real one, but "x" is not a number, so the arguments are turned
// down before the host is looked up: status 2, not the 1 of an unknown host.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoUsage,
    ::testing::Values(
        usage_case{"NoSubcommand",
                   {},
                   "usage: corvus-info list|ping|broadcast|stat ... (corvus-info --help)"},
        usage_case{"UnknownSubcommand",
                   {"frob"},
                   "usage: corvus-info list|ping|broadcast|stat ... (corvus-info --help)"},
        usage_case{
            "BadProgram",
            {"ping", "udp", "h", "x"},
            "usage: corvus-info ping [--tls-probe] udp|tcp|udp6|tcp6 host program [version]"},
        usage_case{"MissingVersion",
                   {"broadcast", "100000"},
                   "usage: corvus-info broadcast [udp] program version"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolPrograms, InfoHelpForItselfAndEachSubcommand) {
    run_result overview = info({"--help"});
    EXPECT_EQ(overview.status, 0);
    EXPECT_NE(overview.output.find(
                  "corvus-info ping [--tls-probe] udp|tcp|udp6|tcp6 host program [version]"),
              std::string::npos);
    // A subcommand's help replaces its work: no port mapper is running here, and still the status
    // is 0.
    for (const char *sub : {"list", "ping", "broadcast", "stat"}) {
        run_result r = info({sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(starts_with(r.output, std::string("usage: corvus-info ") + sub)) << r.output;
    }
}

TEST_F(ToolPrograms, PortmapperHelpAndUnknownOptions) {
    // Neither of these runs gets as far as serving: both end by themselves with a status.
    run_result help = run_program({program_path("corvus-portmapper"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(starts_with(help.output, "usage: corvus-portmapper [--verbose] [--no-indirect]"));
    EXPECT_NE(help.output.find("--no-indirect"), std::string::npos);
    run_result bad = run_program({program_path("corvus-portmapper"), "--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.output,
              "corvus-portmapper: unknown option '--bogus'\n"
              "usage: corvus-portmapper [--verbose] [--no-indirect] [--help] [--version]\n");
}

// Every program prints its name and the one version of the build, which is the
// header's, and exits 0; help exits 0 too and starts with the usage line.
TEST_F(ToolPrograms, EveryToolPrintsTheVersionAndHelp) {
    std::string version = std::to_string(CORVUS_VERSION_MAJOR) + "." +
                          std::to_string(CORVUS_VERSION_MINOR) + "." +
                          std::to_string(CORVUS_VERSION_PATCH);
    EXPECT_EQ(version, CORVUS_PROJECT_VERSION) << "the build's version is the header's";
    for (const char *tool : {"corvus-portmapper", "corvus-info", "corvus-idl"}) {
        // The IDL compiler's path comes from a macro of its own; the other two are found by
        // program_path.
        std::string path =
            std::string(tool) == "corvus-idl" ? CORVUS_IDL_PROGRAM : program_path(tool);
        run_result v = run_program({path, "--version"});
        EXPECT_EQ(v.status, 0) << tool;
        EXPECT_EQ(v.output, std::string(tool) + " " + version + "\n");
        run_result h = run_program({path, "--help"});
        EXPECT_EQ(h.status, 0) << tool;
        EXPECT_TRUE(starts_with(h.output, std::string("usage: ") + tool + " ")) << h.output;
    }
}

TEST_F(ToolPrograms, InfoPingTakesTheProgramInHex) {
    start_daemon();
    // 0x186a0 is 100000. Numbers may be typed in hex, but the answer prints them in decimal.
    run_result r = info({"ping", "udp", "127.0.0.1", "0x186a0", "0x2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(starts_with(r.output, "program 100000 version 2 answers over UDP")) << r.output;
}

TEST_F(ToolPrograms, InfoListWithAnOptionIsAUsageError) {
    // A word starting with dashes is not taken for a host name, which would have given "unknown
    // host" and status 1.
    run_result r = info({"list", "--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "corvus-info: unknown option '--bogus'\nusage: corvus-info list [host]\n");
}

TEST_F(ToolPrograms, PortmapperStartsOnceOnAPortAndStopsOnSigint) {
    start_daemon();
    // The first daemon still holds the port, so the second one fails at its UDP bind and exits
    // without disturbing the first, which is then stopped by the signal below.
    run_result second = run_program({program_path("corvus-portmapper")});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output,
              "corvus-portmapper: cannot start: bind (UDP): Address already in use\n");
    daemon().signal(SIGINT);
    // Waiting comes before reading the output, so that the line printed on the way out is there.
    // SIGINT counts as an orderly end, with status 0.
    EXPECT_EQ(daemon().wait(3000), 0);
    EXPECT_NE(daemon().output().find("corvus-portmapper: stopped\n"), std::string::npos);
    // The daemon has already ended and been waited for, so the fixture lets go of it here.
    drop_daemon();
}

TEST_F(ToolPrograms, ExampleClientOverUdpAndTcpWithCredentialsTheServerShows) {
    start_daemon();
    // The server comes after the daemon because it registers its port there, and the client finds
    // it through that mapping.
    start_kv_server();
    for (const char *path : {"udp", "tcp"}) {
        run_result r = run_program(
            {"/usr/bin/env", "UNIX.UID=1234", "UNIX.GID=56", program_path("kv_client"), path});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("  GET colour   -> \"ultramarine\", tags: demo paint, expires in"
                                " 600 s\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("  GET missing  -> absent\n"), std::string::npos);
        EXPECT_NE(r.output.find("  KEYS       -> colour shape\n"), std::string::npos);
    }
    // The ids are those from the environment, not the uid of the process, which shows that the
    // client sent them and the server read them from the call.
    EXPECT_NE(kv_output().find("kv_server: PUT \"colour\" from uid 1234 gid 56 on"),
              std::string::npos)
        << kv_output();
}

// kv_client reaches kv_server on each netid, at the default host of its family and at
// one given: 127.0.0.1 for udp and tcp, ::1 for udp6 and tcp6.
TEST_F(ToolPrograms, ExampleClientReachesTheServerOnEachNetid) {
    start_daemon();
    start_kv_server();
    struct path {
        const char *netid, *host, *words;
    };
    for (const path &p : {path{"udp", "127.0.0.1", "UDP"}, path{"tcp", "127.0.0.1", "TCP"},
                          path{"udp6", "::1", "UDP/IPv6"}, path{"tcp6", "::1", "TCP/IPv6"}}) {
        // Each netid runs twice, without a host and with one, eight runs in all against one server
        // that keeps running. The keys must therefore read the same after every run.
        for (bool given : {false, true}) {
            std::vector<std::string> argv = {program_path("kv_client"), p.netid};
            if (given)
                argv.push_back(p.host);
            run_result r = run_program(argv);
            EXPECT_EQ(r.status, 0) << p.netid << "\n" << r.output;
            // The colon and newline close the match, so "UDP" cannot pass for "UDP/IPv6".
            EXPECT_TRUE(starts_with(r.output, std::string("kv_client over ") + p.words + ":\n"))
                << r.output;
            EXPECT_NE(r.output.find("  KEYS       -> colour shape\n"), std::string::npos)
                << r.output;
        }
    }
}

TEST_F(ToolPrograms, ExampleClientWithoutItsServerFailsInTheLibrarysWords) {
    start_daemon();
    // Here the daemon is up but the server is not, so the look-up finds no mapping and the client
    // stops before it connects anywhere.
    run_result r = run_program({program_path("kv_client"), "tcp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "kv_client: RPC_PROG_NOT_REGISTERED\n");
}

TEST(Demo, TheReadmeCommandRunsTheWholeDemoAndStopsWhatItStarted) {
    // The demo starts its own port mapper on port 111, which must not touch the host's network.
    // This test has no fixture, so it checks for the namespace itself.
    if (!test::in_private_namespace())
        GTEST_SKIP() << "runs only inside a private network namespace";
    run_result r = run_program({"/bin/bash", std::string(CORVUS_SOURCE_DIR) + "/scripts/demo.sh",
                                "--no-build", CORVUS_BUILD_DIR},
                               60000);
    EXPECT_EQ(r.status, 0) << r.output;
    // The texts are looked for one by one, so their order is not checked. The uid 65536 is 2^16,
    // one more than 16 bits can hold, and the server sees -2 in its place.
    for (const char *line :
         {"corvus-portmapper: serving program 100000 versions 2 to 4 on udp, tcp, udp6 and tcp6 "
          "port 111",
          "kv_client over UDP:", "kv_client over TCP:", "  KEYS       -> colour shape",
          "== kv_client udp with UNIX.UID=65536, an id beyond 16 bits",
          "the server saw: kv_server: KEYS from uid -2 gid ",
          "program 536871169 version 1 answers over UDP", "corvus-portmapper: stopped",
          "kv_server: stopped", "== demo done",
          // The round over TLS, with the certificates it made and removed.
          "kv_server: TLS on TCP and TCP/IPv6, optional: callers in clear are served too; client "
          "certificates of ",
          "program 536871169 version 1 answers over TCP (", ") and offers TLS (STARTTLS)\n",
          "kv_client: with 127.0.0.1, TLS is on: TLSv1.3", "kv_client over TCP with TLS:\n",
          ", certificate \"CN=demo client\"\n", "== certificates removed"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    std::size_t made = r.output.find("made in ");
    ASSERT_NE(made, std::string::npos) << r.output;
    // The folder's name lies between "made in ", eight characters, and the next colon. With the
    // phrase at 100 and the colon at 114, it starts at 108 and is 6 characters long, as in
    // "/tmp/x".
    std::string folder = r.output.substr(made + 8, r.output.find(':', made) - made - 8);
    // access gives 0 for a path that exists, so anything else means that the script removed its
    // certificates' folder.
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << folder << " is left behind";
    // The IPv6 call, where the host has IPv6 (the test command's namespaces have ::1).
    if (r.output.find("== no IPv6 on this host") == std::string::npos) {
        for (const char *line : {"== kv_client udp6 (::1)", "kv_client over UDP/IPv6:"})
            EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    }
}

// The script's own command line: help is a usage text, a --no-build without its folder or
// an unknown argument is a usage error, and none of them starts anything.
TEST(Demo, HelpAndUsageErrorsRunNothing) {
    std::string script = std::string(CORVUS_SOURCE_DIR) + "/scripts/demo.sh";
    run_result help = run_program({"/bin/bash", script, "--help"}, 10000);
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_TRUE(starts_with(help.output, "usage: scripts/demo.sh [--no-build DIR] [--help]\n"))
        << help.output;
    // The script heads its steps with "==", as in "== demo done", so a text without it shows that
    // no step began.
    EXPECT_EQ(help.output.find("=="), std::string::npos) << help.output;
    // In turn: the folder left out, a folder that does not exist, one argument too many, and an
    // unknown option.
    const std::vector<std::vector<std::string>> wrong = {
        {"--no-build"}, {"--no-build", "/nonexistent"}, {"--no-build", "a", "b"}, {"--bogus"}};
    for (const auto &args : wrong) {
        std::vector<std::string> argv = {"/bin/bash", script};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_program(argv, 10000);
        EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.output;
        EXPECT_NE(r.output.find("usage: scripts/demo.sh"), std::string::npos) << r.output;
        // This is what bash says when a script run with unset variables forbidden reads a missing
        // argument. The lone --no-build must be caught by the script's own check instead.
        EXPECT_EQ(r.output.find("unbound variable"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("=="), std::string::npos) << r.output;
    }
}

} // namespace
} // namespace corvus::tools_test
