// Who may change which mapping: the owner rules as plain functions of the table, the
// caller's uid, the request and what the kernel says of the mappings' ports. Each case
// gives the table before, the call, the ports that nothing serves any more, and the
// answer, the log's note and the table after.
#include "owner_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace portmapper {
namespace {

// Calls apply_set and apply_unset directly on a mapping_table, with no daemon and no real port. A
// rule_case seeds the table, run() makes the one call with a port_probe that points at the case's
// kernel_view, and ask() answers the rules' questions about ports from that view. The outcome's
// answer, the text describe() gives for it and the table's whole contents are then compared with
// the case. Two tests outside the table of cases make several calls on one table: one counts the
// questions asked, the other fills a table of two places.
constexpr uint32_t kRoot = 0;
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kNobody = 65534;
constexpr uint32_t kProgram = 200000;

// A table entry reduced to what the cases compare, the mapping and its owner's uid. The cases
// write the tables before and after with it, and contents() turns a real table into the same form.
struct held {
    pmap map;
    uint32_t owner;
};

// EXPECT_EQ on two vectors of held needs this. All four numbers of the mapping and the owner
// count, so a mapping that kept its port but changed hands is a difference.
bool operator==(const held &a, const held &b) {
    return a.map.prog == b.map.prog && a.map.vers == b.map.vers && a.map.prot == b.map.prot &&
           a.map.port == b.map.port && a.owner == b.owner;
}

// Used by the test library when two tables differ. The protocol is printed as its number, between
// version and port.
std::ostream &operator<<(std::ostream &os, const held &h) {
    return os << h.map.prog << "/" << h.map.vers << "/" << h.map.prot << "/" << h.map.port
              << " of uid " << h.owner;
}

// The version defaults to 1, the one kSet5000, kSet6000 and kPair name, so udp(5000, kAlice) meets
// those requests while udp(5000, kAlice, 2) belongs to another pair.
held udp(uint32_t port, uint32_t owner, uint32_t version = 1) {
    return held{pmap{kProgram, version, kProtocolUdp, port}, owner};
}
// Same program and default version as udp(), so a tcp() and a udp() entry are two protocols of one
// pair and fall under the same ownership.
held tcp(uint32_t port, uint32_t owner, uint32_t version = 1) {
    return held{pmap{kProgram, version, kProtocolTcp, port}, owner};
}

// Chooses in run() between the two functions under test.
enum class call { set, unset };

// What the kernel says of ports: the listed ones are served by nothing, the rest are
// served; or nothing can be told at all.
struct kernel_view {
    // An empty list means that each port is served, which is what a case with {} for its kernel
    // says. {{5000}} is a list holding the one port 5000.
    std::vector<uint32_t> free_ports;
    // Outranks the list: with {{5000}, true} even port 5000 is answered as unknown, and the case
    // expects the mapping to be treated as live.
    bool unreadable = false;
    // Mutable because ask() gets the view through a const pointer and the cases themselves are
    // const. The parameterised test does not look at it; OwnerRulesAsk does.
    mutable int asked = 0;
};

// The function behind each port_probe here. The context must point at a kernel_view, since the
// cast from void cannot check it. The unnamed number before the port is ignored, so the port alone
// decides the answer; cases that need different answers for a pair's two mappings give them
// different ports, such as 5000 and 5001.
port_state ask(const void *context, uint32_t, uint32_t port) {
    const kernel_view &view = *static_cast<const kernel_view *>(context);
    // Counted before the look at unreadable, so a question that gets no definite answer counts
    // too.
    ++view.asked;
    if (view.unreadable)
        return port_state::unknown;
    // A port absent from the list is served, so a case has to name each port that it wants dead.
    bool free =
        std::find(view.free_ports.begin(), view.free_ports.end(), port) != view.free_ports.end();
    return free ? port_state::free : port_state::served;
}

// One row of the tables below, filled by position, so the order of the fields matters to each row.
// The name becomes part of the test's name: it may hold only letters, digits and underscores and
// must be unique within its suite, though Set and Unset may both use it.
struct rule_case {
    const char *name;
    std::vector<held> before;
    // Empty when the caller's uid is not known. That is kept apart from uid 0, so an unknown
    // caller can never pass for root.
    std::optional<uint32_t> caller;
    call what;
    pmap request; // UNSET takes its program and version
    kernel_view kernel;
    bool answer;
    // The exact text expected from describe(). It is empty where the answer is yes and there is
    // nothing to add.
    const char *note;
    // Compared element by element, so the order must be that of entries(): a mapping added by the
    // call comes after the ones already there, as in {tcp(5000, kAlice), udp(6000, kAlice)}.
    std::vector<held> after;
};

// Without this the test library would print a case as raw bytes, having no other way to show the
// struct.
void PrintTo(const rule_case &c, std::ostream *os) {
    *os << c.name;
}

// Keeps the table's own order and drops nothing, so a stray or a missing entry fails the
// comparison as surely as a wrong one.
std::vector<held> contents(const mapping_table &table) {
    std::vector<held> out;
    for (const mapping_entry &e : table.entries())
        out.push_back(held{e.map, e.owner});
    return out;
}

// The probe holds the address of the case's kernel_view, so the case must outlive the call. For
// UNSET only program and version are passed on; the request's protocol and port never reach the
// rules.
change_outcome run(mapping_table &table, const rule_case &c) {
    const port_probe probe{ask, &c.kernel};
    return c.what == call::set
               ? apply_set(table, c.caller, c.request, probe)
               : apply_unset(table, c.caller, c.request.prog, c.request.vers, probe);
}

// The parameter is the whole case; the fixture keeps no state, and each case builds a table of its
// own.
class OwnerRules : public ::testing::TestWithParam<rule_case> {};

// Checks answer, note and table together, because a refusal that still altered the table, or a
// change reported with the wrong reason, would pass a check of the answer alone.
TEST_P(OwnerRules, AnswerNoteAndTableAfter) {
    const rule_case &c = GetParam();
    // Filled through table.set and not apply_set, which would apply the very rules under test. A
    // case can so start from an entry that no SET may create, such as one for PMAP_PROG. A refused
    // entry stops the test, as the call would then meet the wrong table.
    mapping_table table;
    for (const held &h : c.before)
        ASSERT_TRUE(table.set(h.map, h.owner));
    change_outcome outcome = run(table, c);
    EXPECT_EQ(outcome.changed, c.answer);
    // Handed to describe() and kept until the comparison of the returned text is done.
    char note[80];
    EXPECT_STREQ(describe(outcome, note), c.note);
    EXPECT_EQ(contents(table), c.after);
}

// This and kSet6000 differ only in the port. A SET of one while the other is mapped therefore
// meets the same program, version and protocol.
const pmap kSet5000{kProgram, 1, kProtocolUdp, 5000};
const pmap kSet6000{kProgram, 1, kProtocolUdp, 6000};
// Names a program and version for UNSET. The zeros are place holders that run() does not pass on.
const pmap kPair{kProgram, 1, 0, 0};

// The kernel's list concerns the port already mapped, not the one requested. Root's udp 5000 with
// 5000 in the list gives way to nobody's 6000, and the table ends with the new mapping alone. If
// the dead mapping is of the other protocol it stays in the table, and the new one is added beside
// it with no note. The owner's second SET is refused even with its old port dead, so moving a
// mapping takes an UNSET first. The boundary is tried from both sides: 1023 is refused to nobody,
// 1024 is allowed.
INSTANTIATE_TEST_SUITE_P(
    Set, OwnerRules,
    ::testing::Values(rule_case{"ANewMappingIsTheCallers",
                                {},
                                kAlice,
                                call::set,
                                kSet5000,
                                {},
                                true,
                                "",
                                {udp(5000, kAlice)}},
                      rule_case{"TheSameOwnerAgainIsAlreadyMappedEvenWithItsPortFree",
                                {udp(5000, kAlice)},
                                kAlice,
                                call::set,
                                kSet6000,
                                {{5000}},
                                false,
                                "already mapped",
                                {udp(5000, kAlice)}},
                      rule_case{"AnotherOwnersLiveMappingStays",
                                {udp(5000, kRoot)},
                                kNobody,
                                call::set,
                                kSet6000,
                                {},
                                false,
                                "owned by uid 0",
                                {udp(5000, kRoot)}},
                      rule_case{"RootToo",
                                {udp(5000, kNobody)},
                                kRoot,
                                call::set,
                                kSet6000,
                                {},
                                false,
                                "owned by uid 65534",
                                {udp(5000, kNobody)}},
                      rule_case{"AnotherProtocolOfALivePairIsNotForAnyoneElse",
                                {tcp(5000, kRoot)},
                                kNobody,
                                call::set,
                                kSet6000,
                                {},
                                false,
                                "owned by uid 0",
                                {tcp(5000, kRoot)}},
                      rule_case{"TheCallersOwnOtherProtocolIsFine",
                                {tcp(5000, kAlice)},
                                kAlice,
                                call::set,
                                kSet6000,
                                {},
                                true,
                                "",
                                {tcp(5000, kAlice), udp(6000, kAlice)}},
                      rule_case{"AnotherVersionIsAnotherPair",
                                {udp(5000, kRoot)},
                                kNobody,
                                call::set,
                                pmap{kProgram, 2, kProtocolUdp, 6000},
                                {},
                                true,
                                "",
                                {udp(5000, kRoot), udp(6000, kNobody, 2)}},
                      rule_case{"AMappingWhosePortNothingServesIsReplacedByAnyone",
                                {udp(5000, kRoot)},
                                kNobody,
                                call::set,
                                kSet6000,
                                {{5000}},
                                true,
                                "replaced uid 0's, its port served by nothing",
                                {udp(6000, kNobody)}},
                      rule_case{"AnUnservedOtherProtocolDoesNotBlockThePair",
                                {tcp(5000, kRoot)},
                                kNobody,
                                call::set,
                                kSet6000,
                                {{5000}},
                                true,
                                "",
                                {tcp(5000, kRoot), udp(6000, kNobody)}},
                      rule_case{"WhatCannotBeToldCountsAsServed",
                                {udp(5000, kRoot)},
                                kNobody,
                                call::set,
                                kSet6000,
                                {{}, true},
                                false,
                                "owned by uid 0",
                                {udp(5000, kRoot)}},
                      rule_case{"APortBelow1024NeedsRoot",
                                {},
                                kNobody,
                                call::set,
                                pmap{kProgram, 1, kProtocolUdp, 1023},
                                {},
                                false,
                                "a port below 1024 needs root",
                                {}},
                      rule_case{"Port1024IsAnyones",
                                {},
                                kNobody,
                                call::set,
                                pmap{kProgram, 1, kProtocolTcp, 1024},
                                {},
                                true,
                                "",
                                {tcp(1024, kNobody)}},
                      rule_case{"RootMapsBelow1024",
                                {},
                                kRoot,
                                call::set,
                                pmap{kProgram, 1, kProtocolUdp, 700},
                                {},
                                true,
                                "",
                                {udp(700, kRoot)}},
                      rule_case{"ACallerOfUnknownUidSetsNothing",
                                {},
                                std::nullopt,
                                call::set,
                                kSet5000,
                                {},
                                false,
                                "the caller's uid cannot be learnt",
                                {}},
                      rule_case{"NorTakesAnUnservedMapping",
                                {udp(5000, kRoot)},
                                std::nullopt,
                                call::set,
                                kSet6000,
                                {{5000}},
                                false,
                                "the caller's uid cannot be learnt",
                                {udp(5000, kRoot)}},
                      rule_case{"ThePortMappersOwnProgram",
                                {},
                                kRoot,
                                call::set,
                                pmap{PMAP_PROG, 3, kProtocolUdp, 5000},
                                {},
                                false,
                                "the port mapper's own",
                                {}},
                      rule_case{"NeitherTcpNorUdp",
                                {},
                                kRoot,
                                call::set,
                                pmap{kProgram, 1, 1, 5000},
                                {},
                                false,
                                "not a TCP or UDP port",
                                {}},
                      rule_case{"PortZero",
                                {},
                                kRoot,
                                call::set,
                                pmap{kProgram, 1, kProtocolUdp, 0},
                                {},
                                false,
                                "not a TCP or UDP port",
                                {}}),
    [](const auto &info) { return std::string(info.param.name); });

// UNSET judges each mapping of the pair by itself and answers yes if at least one went. With
// root's udp 5000 dead and tcp 5001 live, a caller of unknown uid removes the first, and the note
// counts the one kept. Where nothing goes the answer is no and the note gives the reason. The last
// case has everything in the caller's favour, root asking about its own mapping with port 111
// served by nothing, and is still refused because of the program.
INSTANTIATE_TEST_SUITE_P(
    Unset, OwnerRules,
    ::testing::Values(rule_case{"TheOwnerRemovesEveryProtocol",
                                {udp(5000, kAlice), tcp(5001, kAlice)},
                                kAlice,
                                call::unset,
                                kPair,
                                {},
                                true,
                                "",
                                {}},
                      rule_case{"RootRemovesAnyones",
                                {udp(5000, kNobody), tcp(5001, kAlice)},
                                kRoot,
                                call::unset,
                                kPair,
                                {},
                                true,
                                "",
                                {}},
                      rule_case{"AnotherOwnersLiveMappingStays",
                                {udp(5000, kRoot)},
                                kNobody,
                                call::unset,
                                kPair,
                                {},
                                false,
                                "owned by uid 0",
                                {udp(5000, kRoot)}},
                      rule_case{"OnlyTheCallersPartGoes",
                                {udp(6000, kNobody), tcp(5000, kRoot)},
                                kNobody,
                                call::unset,
                                kPair,
                                {},
                                true,
                                "1 kept, owned by uid 0",
                                {tcp(5000, kRoot)}},
                      rule_case{"AMappingWhosePortNothingServesIsRemovedByAnyone",
                                {udp(5000, kRoot)},
                                kNobody,
                                call::unset,
                                kPair,
                                {{5000}},
                                true,
                                "uid 0's, its port served by nothing",
                                {}},
                      rule_case{"ACallerOfUnknownUidRemovesOnlyWhatNothingServes",
                                {udp(5000, kRoot), tcp(5001, kRoot)},
                                std::nullopt,
                                call::unset,
                                kPair,
                                {{5000}},
                                true,
                                "1 kept, owned by uid 0",
                                {tcp(5001, kRoot)}},
                      rule_case{"AndNothingServed",
                                {udp(5000, kRoot)},
                                std::nullopt,
                                call::unset,
                                kPair,
                                {},
                                false,
                                "the caller's uid cannot be learnt",
                                {udp(5000, kRoot)}},
                      rule_case{"WhatCannotBeToldCountsAsServed",
                                {udp(5000, kRoot)},
                                kNobody,
                                call::unset,
                                kPair,
                                {{5000}, true},
                                false,
                                "owned by uid 0",
                                {udp(5000, kRoot)}},
                      rule_case{"NothingMapped",
                                {udp(5000, kAlice, 2)},
                                kAlice,
                                call::unset,
                                kPair,
                                {},
                                false,
                                "not mapped",
                                {udp(5000, kAlice, 2)}},
                      rule_case{"OtherVersionsStay",
                                {udp(5000, kAlice), udp(5001, kAlice, 2)},
                                kAlice,
                                call::unset,
                                kPair,
                                {},
                                true,
                                "",
                                {udp(5001, kAlice, 2)}},
                      rule_case{"ThePortMappersOwnProgram",
                                {held{pmap{PMAP_PROG, PMAP_VERS, kProtocolUdp, 111}, kRoot}},
                                kRoot,
                                call::unset,
                                pmap{PMAP_PROG, PMAP_VERS, 0, 0},
                                {{111}},
                                false,
                                "the port mapper's own",
                                {held{pmap{PMAP_PROG, PMAP_VERS, kProtocolUdp, 111}, kRoot}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each question about a port is a look at the kernel's lists: it is asked only where the
// caller's right does not already decide.
TEST(OwnerRulesAsk, NothingAboutPortsWhenOwnershipDecides) {
    // Nothing is listed as free, so if a question were asked the answer would be served.
    kernel_view kernel;
    // One probe for all the calls, so the count adds up over the whole sequence.
    const port_probe probe{ask, &kernel};
    mapping_table table;
    // Each step relies on the table the one before it left, hence the ASSERTs. Alice maps the
    // pair, is refused a second SET and removes it; nobody maps the then empty pair, and root
    // removes that. Each is settled by the uid and the owner.
    ASSERT_TRUE(apply_set(table, kAlice, kSet5000, probe).changed);
    ASSERT_FALSE(apply_set(table, kAlice, kSet6000, probe).changed);
    ASSERT_TRUE(apply_unset(table, kAlice, kProgram, 1, probe).changed);
    ASSERT_TRUE(apply_set(table, kNobody, kSet5000, probe).changed);
    ASSERT_TRUE(apply_unset(table, kRoot, kProgram, 1, probe).changed);
    EXPECT_EQ(kernel.asked, 0);
    // Maps the pair again, still without a question, so that the next call meets a live mapping of
    // someone else.
    ASSERT_TRUE(apply_set(table, kAlice, kSet5000, probe).changed);
    // Neither owner nor root, so only a dead port could give nobody the right. The one question
    // about port 5000 is answered with served, and the mapping stays.
    EXPECT_FALSE(apply_unset(table, kNobody, kProgram, 1, probe).changed);
    EXPECT_EQ(kernel.asked, 1) << "another owner's mapping: is its port served?";
}

// Refusing for lack of room must depend on whether the call adds an entry, not merely on the
// number of entries.
TEST(OwnerRulesFullTable, ANewMappingIsRefusedAndAReplacementStillTakesItsPlace) {
    // Port 5000 is dead and 5001 is served, so only the first of the two mappings may be taken by
    // nobody.
    kernel_view kernel{{5000}};
    const port_probe probe{ask, &kernel};
    // Room for two entries, which the two calls below use up.
    mapping_table table(2);
    ASSERT_TRUE(table.set(pmap{kProgram, 1, kProtocolUdp, 5000}, kRoot));
    ASSERT_TRUE(table.set(pmap{kProgram + 1, 1, kProtocolUdp, 5001}, kRoot));
    char note[80];
    // A third program has no entry to replace. The dead mapping on port 5000 is not thrown out to
    // make room for it, although nobody could replace it with a SET of its own pair.
    change_outcome full =
        apply_set(table, kNobody, pmap{kProgram + 2, 1, kProtocolUdp, 6000}, probe);
    EXPECT_FALSE(full.changed);
    EXPECT_STREQ(describe(full, note), "the table is full");
    // The same caller succeeds here because kSet6000 has the program, version and protocol of the
    // dead mapping. The count of entries stays at two, so the full table is no obstacle.
    EXPECT_TRUE(apply_set(table, kNobody, kSet6000, probe).changed);
    EXPECT_EQ(table.port_of(kProgram, 1, kProtocolUdp), 6000u);
    // One entry was exchanged for another; the mapping on port 5001 is still there.
    EXPECT_EQ(table.entries().size(), 2u);
}

} // namespace
} // namespace portmapper
