// The port mapper's answers on the wire, as RFC 1057 and RFC 1833 encode them: calls with
// xid 0x2a and null credentials, and the whole answer to each, as XDR units in
// hexadecimal. The simulated port mapper's tests ask them of a host at 198.18.0.1 over
// IPv4; the daemon's IPv6 tests ask the same of a daemon over udp6 and tcp6.
#ifndef CORVUS_TESTS_SUPPORT_RPCB_WIRE_CASES_H
#define CORVUS_TESTS_SUPPORT_RPCB_WIRE_CASES_H

#include <ostream>

// A call with xid 0x2a to program 100000 version 2 with null credentials, up to the
// procedure; the procedure, the credential and verifier and the arguments follow.
#define CALL_HEAD "0000002a 00000000 00000002 000186a0 00000002 "
#define NULL_AUTH " 00000000 00000000 00000000 00000000 "
// An accepted reply to xid 0x2a with the null verifier, up to its status.
#define REPLY_HEAD "0000002a 00000001 00000000 00000000 00000000 "

namespace corvus::test {

// One call from another host and the port mapper's whole answer ("" for none).
struct WireCase {
    const char *name;
    const char *call;
    const char *answer;
    const char *udp_answer = nullptr; // when a datagram from b gets another answer
};

inline void PrintTo(const WireCase &c, std::ostream *out) {
    *out << c.name;
}

// Calls with xid 0x2a to program 100000 version 3 or 4 with null credentials, up to the
// procedure.
#define V3_HEAD "0000002a 00000000 00000002 000186a0 00000003 "
#define V4_HEAD "0000002a 00000000 00000002 000186a0 00000004 "
// Strings: "udp", "tcp", "inet", "0", the empty string.
#define S_UDP "00000003 75647000 "
#define S_TCP "00000003 74637000 "
#define S_INET "00000004 696e6574 "
// "udp6", "tcp6", "inet6".
#define S_UDP6 "00000004 75647036 "
#define S_TCP6 "00000004 74637036 "
#define S_INET6 "00000005 696e6574 36000000 "
#define S_ZERO "00000001 30000000 "
#define S_EMPTY "00000000 "
// The universal address of port 111 at 198.18.0.1 (host a): a mapping held at the
// wildcard address (as version 2 makes them) is answered at the address the call reached.
#define S_A_111 "00000010 3139382e 31382e30 2e312e30 2e313131 "
// Port 111 at the IPv6 wildcard address ("::.0.111"), as its IPv6 mappings are held, and
// answered to a caller over IPv4.
#define S_ANY6_111 "00000008 3a3a2e30 2e313131 "
// A binding of program 100000 (version v) on netid "udp" or "tcp", no address or owner.
#define SELF_BINDING(v, netid) "000186a0 0000000" #v " " netid S_EMPTY S_EMPTY
// One element of a DUMP listing: itself, version v on netid, owned by uid 0, at host a's
// address.
#define OWN_ELEMENT_AT_A(v, netid) "00000001 000186a0 0000000" #v " " netid S_A_111 S_ZERO
// Its IPv6 mappings of version v, on udp6 and tcp6, as held.
#define OWN_ELEMENTS6(v)                                                                           \
    "00000001 000186a0 0000000" #v " " S_UDP6 S_ANY6_111 S_ZERO "00000001 000186a0 0000000" #v     \
    " " S_TCP6 S_ANY6_111 S_ZERO
#define ALL_OWN_ELEMENTS6 OWN_ELEMENTS6(2) OWN_ELEMENTS6(3) OWN_ELEMENTS6(4)

inline const WireCase kRpcbCases[] = {
    {"v3_null", V3_HEAD "00000000" NULL_AUTH, REPLY_HEAD "00000000"},
    {"v4_null", V4_HEAD "00000000" NULL_AUTH, REPLY_HEAD "00000000"},
    // GETADDR of itself: the wildcard address it holds is answered as the address the
    // call reached, a datagram's destination or a connection's local end.
    {"v3_getaddr_of_itself_on_udp", V3_HEAD "00000003" NULL_AUTH SELF_BINDING(3, S_UDP),
     REPLY_HEAD "00000000 " S_A_111},
    // An empty netid asks about the netid the call came on.
    {"v3_getaddr_with_empty_netid", V3_HEAD "00000003" NULL_AUTH SELF_BINDING(2, S_EMPTY),
     REPLY_HEAD "00000000 " S_A_111},
    {"v3_getaddr_of_an_unmapped_program",
     V3_HEAD "00000003" NULL_AUTH "20000999 00000001 " S_UDP S_EMPTY S_EMPTY,
     REPLY_HEAD "00000000 00000000"},
    {"v3_getaddr_with_arguments_cut_short", V3_HEAD "00000003" NULL_AUTH "000186a0 00000003",
     REPLY_HEAD "00000004"},
    // No leniency about the version: version 7 of program 100000 is not mapped.
    {"v4_getaddr_of_a_version_not_mapped", V4_HEAD "00000003" NULL_AUTH SELF_BINDING(7, S_UDP),
     REPLY_HEAD "00000000 00000000"},
    {"v4_getversaddr_of_itself_on_tcp", V4_HEAD "00000009" NULL_AUTH SELF_BINDING(4, S_TCP),
     REPLY_HEAD "00000000 " S_A_111},
    {"v4_getversaddr_of_a_version_not_mapped", V4_HEAD "00000009" NULL_AUTH SELF_BINDING(7, S_UDP),
     REPLY_HEAD "00000000 00000000"},
    {"v3_set_from_another_host",
     V3_HEAD "00000001" NULL_AUTH "20000999 00000001 " S_UDP
             "0000000e 3139382e 31382e30 2e322e38 2e310000 00000001 78000000",
     REPLY_HEAD "00000000 00000000"},
    {"v4_unset_from_another_host",
     V4_HEAD "00000002" NULL_AUTH "20000999 00000001 " S_EMPTY S_EMPTY S_EMPTY,
     REPLY_HEAD "00000000 00000000"},
    // The listing of every netid goes over UDP only to its own host. Its own mappings are
    // listed on all four netids.
    {"v3_dump", V3_HEAD "00000004" NULL_AUTH,
     REPLY_HEAD "00000000 " OWN_ELEMENT_AT_A(2, S_UDP) OWN_ELEMENT_AT_A(2, S_TCP)
         OWN_ELEMENT_AT_A(3, S_UDP) OWN_ELEMENT_AT_A(3, S_TCP) OWN_ELEMENT_AT_A(4, S_UDP)
             OWN_ELEMENT_AT_A(4, S_TCP) ALL_OWN_ELEMENTS6 "00000000",
     ""},
    // A universal address to the bytes of this host's IPv4 socket address (family 2 in
    // the host's order, port 2049, 198.18.0.1) and back; a malformed one to nothing.
    {"v3_uaddr2taddr", V3_HEAD "00000007" NULL_AUTH "0000000e 3139382e 31382e30 2e312e38 2e310000",
     REPLY_HEAD "00000000 00000010 00000010 02000801 c6120001 00000000 00000000"},
    {"v4_uaddr2taddr_of_five_parts",
     V4_HEAD "00000007" NULL_AUTH "00000009 312e322e 332e342e 35000000",
     REPLY_HEAD "00000000 00000000 00000000"},
    {"v3_taddr2uaddr",
     V3_HEAD "00000008" NULL_AUTH "00000010 00000010 02000801 c6120001 00000000 00000000",
     REPLY_HEAD "00000000 0000000e 3139382e 31382e30 2e312e38 2e310000"},
    {"v4_taddr2uaddr_of_four_bytes", V4_HEAD "00000008" NULL_AUTH "00000010 00000004 02000801",
     REPLY_HEAD "00000000 00000000"},
    // CALLIT and BCAST stay silent where INDIRECT answers an error.
    {"v3_callit_of_an_unmapped_program",
     V3_HEAD "00000005" NULL_AUTH "20000999 00000001 00000001 00000004 0000002a", ""},
    {"v4_bcast_of_an_unmapped_program",
     V4_HEAD "00000005" NULL_AUTH "20000999 00000001 00000001 00000004 0000002a", ""},
    {"v4_indirect_of_an_unmapped_program",
     V4_HEAD "0000000a" NULL_AUTH "20000999 00000001 00000001 00000004 0000002a",
     REPLY_HEAD "00000001"},
    {"v4_indirect_of_the_port_mapper_itself",
     V4_HEAD "0000000a" NULL_AUTH "000186a0 00000002 00000000 00000000", REPLY_HEAD "00000005"},
    {"v4_indirect_with_arguments_cut_short",
     V4_HEAD "0000000a" NULL_AUTH "000186a0 00000002 00000000 00000008 00000000",
     REPLY_HEAD "00000004"},
    // Every address of the pair: a listing larger than twice the call, so not sent by
    // UDP to another host.
    {"v4_getaddrlist_of_itself", V4_HEAD "0000000b" NULL_AUTH SELF_BINDING(2, S_EMPTY),
     REPLY_HEAD "00000000 00000001 " S_A_111 S_UDP "00000001 " S_INET S_UDP
                "00000001 " S_A_111 S_TCP "00000003 " S_INET S_TCP "00000001 " S_ANY6_111 S_UDP6
                "00000001 " S_INET6 S_UDP "00000001 " S_ANY6_111 S_TCP6 "00000003 " S_INET6 S_TCP
                "00000000",
     ""},
    {"v3_unknown_procedure_9", V3_HEAD "00000009" NULL_AUTH, REPLY_HEAD "00000003"},
    {"v4_unknown_procedure_13", V4_HEAD "0000000d" NULL_AUTH, REPLY_HEAD "00000003"},
};

} // namespace corvus::test

#endif
