// The daemon's traffic as an independent decoder reads it: the packets of a run of the
// port mapper's versions 2 to 4 over udp, tcp, udp6 and tcp6 in the test's own namespace
// are captured on its loopback interface (a packet socket, written out as a pcap file)
// and read by the distribution's packet decoder (its command-line program). Not one
// captured packet may decode as malformed (a frame made malformed on purpose, added after
// them, shows that the check sees one), and the decoder must have found the port
// mapper's calls of each version on each netid. Skipped where the decoder is not
// installed.
#include "tests/support/hex.h"
#include "tests/support/private_namespace.h"
#include "tests/tools/daemon_fixture.h"

#include "kv.h" // the key-value example, written by corvus-idl

#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvus::tools_test {
namespace {

constexpr uint32_t kProgram = 0x20000555u;

// Every frame that arrives on loopback, once: a packet socket sees each frame leave and
// arrive, and keeps only the arrivals.
class loopback_capture {
  public:
    loopback_capture() : fd_(::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))) {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // Room for the whole run between drains: each frame is held twice (leaving and
        // arriving), at the kernel's cost per buffer.
        int room = 8 << 20;
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    ~loopback_capture() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ready() const { return fd_ >= 0; }

    // Takes what has arrived, waiting up to quiet_ms for each next frame.
    void drain(int quiet_ms) {
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, quiet_ms) != 1)
                return;
            frame f;
            f.bytes.resize(65536);
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, f.bytes.data(), f.bytes.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0)
                return;
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;
            f.bytes.resize(static_cast<std::size_t>(n));
            ::gettimeofday(&f.at, nullptr);
            frames_.push_back(std::move(f));
        }
    }

    // The frames as a pcap file (link type 1: loopback frames carry an Ethernet header).
    bool write(const std::string &path) const {
        std::ofstream out(path, std::ios::binary);
        auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
        auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
        put32(0xa1b2c3d4u);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(65536);
        put32(1);
        for (const frame &f : frames_) {
            put32(static_cast<uint32_t>(f.at.tv_sec));
            put32(static_cast<uint32_t>(f.at.tv_usec));
            put32(static_cast<uint32_t>(f.bytes.size()));
            put32(static_cast<uint32_t>(f.bytes.size()));
            out.write(reinterpret_cast<const char *>(f.bytes.data()),
                      static_cast<std::streamsize>(f.bytes.size()));
        }
        return static_cast<bool>(out);
    }
    std::size_t size() const { return frames_.size(); }
    // A frame made by hand, after those captured.
    void add(std::vector<unsigned char> bytes) {
        frame f;
        f.bytes = std::move(bytes);
        ::gettimeofday(&f.at, nullptr);
        frames_.push_back(std::move(f));
    }

  private:
    struct frame {
        timeval at{};
        std::vector<unsigned char> bytes;
    };
    int fd_;
    std::vector<frame> frames_;
};

// A frame the decoder must find malformed, so that the check is known to see one: a
// version-4 GETADDR to port 111 over IPv4 whose binding's netid claims 256 bytes and has
// four (loopback frame, IPv4 and UDP headers with lengths that hold, no checksums).
std::vector<unsigned char> malformed_getaddr_frame() {
    std::vector<unsigned char> payload = test::hex("0000002a 00000000 00000002 000186a0 00000004 "
                                                   "00000003 00000000 00000000 00000000 00000000 "
                                                   "20000555 00000001 00000100 75647036");
    std::size_t udp_length = 8 + payload.size(), ip_length = 20 + udp_length;
    std::vector<unsigned char> f(14, 0);
    f[12] = 0x08; // IPv4
    const unsigned char ip[] = {0x45,
                                0,
                                static_cast<unsigned char>(ip_length >> 8),
                                static_cast<unsigned char>(ip_length),
                                0,
                                0,
                                0x40,
                                0,
                                64,
                                17,
                                0,
                                0,
                                127,
                                0,
                                0,
                                1,
                                127,
                                0,
                                0,
                                1};
    f.insert(f.end(), std::begin(ip), std::end(ip));
    const unsigned char udp[] = {0x9c,
                                 0x40,
                                 0,
                                 111,
                                 static_cast<unsigned char>(udp_length >> 8),
                                 static_cast<unsigned char>(udp_length),
                                 0,
                                 0};
    f.insert(f.end(), std::begin(udp), std::end(udp));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// What a command prints on its standard output (its errors discarded).
std::string output_of(const std::string &command) {
    std::string text;
    FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    ::pclose(pipe);
    return text;
}

bool decoder_installed() {
    return test::run_quietly("command -v tshark");
}

// Version 2's CALLIT arguments with no arguments for the program.
struct callit_args {
    uint32_t prog, vers, proc;
};

rpc_bool xdr_callit_args(xdr_stream *s, callit_args *a) {
    uint32_t none = 0;
    return xdr_u_long(s, &a->prog) && xdr_u_long(s, &a->vers) && xdr_u_long(s, &a->proc) &&
           xdr_u_long(s, &none);
}

// A client of the port mapper's own version on the netid, found through its own mapping.
rpc_client *port_mapper_client(const char *host, const char *netid, uint32_t version,
                               int16_t *socket) {
    *socket = ANY_SOCKET;
    return clnt_netid_create(host, PMAP_PROG, version, netid, {1, 0}, socket);
}

// The calls of one version the run makes on one netid: every procedure with arguments
// a peer of the RFCs would send, and what they answer decoded and let go.
void run_version(rpc_client *client, uint32_t version, const char *netid, uint16_t kv_port) {
    auto call = [&](uint32_t procedure, xdr_filter encode, void *args, xdr_filter decode,
                    void *results) {
        EXPECT_EQ(client->ops->call(client, procedure, encode, args, decode, results, {3, 0}),
                  RPC_SUCCESS)
            << "version " << version << " procedure " << procedure << " over " << netid;
    };
    call(0, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void), nullptr);
    if (version == PMAP_VERS) {
        pmap mapping{kProgram, 1, IPPROTO_UDP, 0x801};
        rpc_bool done = 0;
        uint32_t port = 0;
        call(PMAPPROC_SET, XDR_FILTER(xdr_pmap), &mapping, XDR_FILTER(xdr_bool), &done);
        call(PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &mapping, XDR_FILTER(xdr_u_long), &port);
        pmaplist *list = nullptr;
        call(PMAPPROC_DUMP, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_pmaplist), &list);
        xdr_free(XDR_FILTER(xdr_pmaplist), &list);
        call(PMAPPROC_UNSET, XDR_FILTER(xdr_pmap), &mapping, XDR_FILTER(xdr_bool), &done);
        // CALLIT of the example's NULL procedure: its port and no results.
        callit_args args{KV_PROGRAM, KV_VERSION, 0};
        indirect_result answer;
        call(PMAPPROC_CALLIT, XDR_FILTER(xdr_callit_args), &args, XDR_FILTER(xdr_indirect_result),
             &answer);
        EXPECT_EQ(answer.port, kv_port);
        return;
    }
    std::string uaddr = std::string(netid).back() == '6' ? "::1.8.3" : "127.0.0.1.8.3";
    rpcb binding{kProgram, version, const_cast<char *>(netid), uaddr.data(),
                 const_cast<char *>("0")};
    rpc_bool done = 0;
    call(RPCBPROC_SET, XDR_FILTER(xdr_rpcb), &binding, XDR_FILTER(xdr_bool), &done);
    char *text = nullptr;
    call(RPCBPROC_GETADDR, XDR_FILTER(xdr_rpcb), &binding, XDR_FILTER(xdr_wrapstring), &text);
    xdr_free(XDR_FILTER(xdr_wrapstring), &text);
    rpcblist *list = nullptr;
    call(RPCBPROC_DUMP, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_rpcblist), &list);
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    uint32_t seconds = 0;
    call(RPCBPROC_GETTIME, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_u_long), &seconds);
    char *universal = uaddr.data();
    rpcb_netbuf buffer{};
    call(RPCBPROC_UADDR2TADDR, XDR_FILTER(xdr_wrapstring), &universal, XDR_FILTER(xdr_rpcb_netbuf),
         &buffer);
    call(RPCBPROC_TADDR2UADDR, XDR_FILTER(xdr_rpcb_netbuf), &buffer, XDR_FILTER(xdr_wrapstring),
         &text);
    xdr_free(XDR_FILTER(xdr_rpcb_netbuf), &buffer);
    xdr_free(XDR_FILTER(xdr_wrapstring), &text);
    // The same arguments as version 2's (xdr_rpcb_rmtcallargs encodes only on a stream
    // that can move back, not on a connection's).
    callit_args args{KV_PROGRAM, KV_VERSION, 0};
    rpcb_rmtcallres result{nullptr, 0, nullptr, XDR_FILTER(xdr_void)};
    call(version == RPCB_VERS4 ? RPCBPROC_INDIRECT : RPCBPROC_CALLIT, XDR_FILTER(xdr_callit_args),
         &args, XDR_FILTER(xdr_rpcb_rmtcallres), &result);
    xdr_free(XDR_FILTER(xdr_rpcb_rmtcallres), &result);
    if (version == RPCB_VERS4) {
        call(RPCBPROC_GETVERSADDR, XDR_FILTER(xdr_rpcb), &binding, XDR_FILTER(xdr_wrapstring),
             &text);
        xdr_free(XDR_FILTER(xdr_wrapstring), &text);
        rpcb_entry_list *entries = nullptr;
        call(RPCBPROC_GETADDRLIST, XDR_FILTER(xdr_rpcb), &binding, XDR_FILTER(xdr_rpcb_entry_list),
             &entries);
        xdr_free(XDR_FILTER(xdr_rpcb_entry_list), &entries);
        rpcb_stat stats[RPCBVERS_STAT]{};
        call(RPCBPROC_GETSTAT, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_rpcb_stat_byvers),
             stats);
        xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);
    }
    call(RPCBPROC_UNSET, XDR_FILTER(xdr_rpcb), &binding, XDR_FILTER(xdr_bool), &done);
}

class PortmapperCapture : public DaemonFixture {};

TEST_F(PortmapperCapture, TheDecoderFindsNoMalformedPacketInARunOfEveryVersionAndNetid) {
    if (!decoder_installed())
        GTEST_SKIP() << "the packet decoder is not installed (scripts/setup.sh installs it)";
    start_daemon();
    uint16_t kv_port = start_kv_server();
    loopback_capture capture;
    if (!capture.ready())
        GTEST_SKIP() << "no packet socket in this namespace";
    struct netid_host {
        const char *netid;
        const char *host;
    };
    for (const netid_host &n : {netid_host{"udp", "127.0.0.1"}, netid_host{"tcp", "127.0.0.1"},
                                netid_host{"udp6", "::1"}, netid_host{"tcp6", "::1"}}) {
        for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4}) {
            int16_t socket = ANY_SOCKET;
            rpc_client *client = port_mapper_client(n.host, n.netid, version, &socket);
            ASSERT_NE(client, nullptr) << n.netid << " version " << version;
            run_version(client, version, n.netid, kv_port);
            client->ops->destroy(client);
            ::close(socket);
            capture.drain(0);
        }
    }
    capture.drain(100);
    ASSERT_GT(capture.size(), 200u);
    std::size_t captured = capture.size();
    capture.add(malformed_getaddr_frame());
    std::string path = "/tmp/corvus-portmapper-capture-" + std::to_string(::getpid()) + ".pcap";
    ASSERT_TRUE(capture.write(path));
    // The forwarded calls go to the example's port, which only the run knows for RPC.
    std::string read =
        "tshark -n -r '" + path + "' -d udp.port==" + std::to_string(kv_port) + ",rpc";
    std::string malformed = output_of(read + " -Y _ws.malformed -T fields -e frame.number");
    // Each call of the port mapper's program the decoder saw: its version, and whether it
    // came over IPv6 and over TCP (fields left empty otherwise).
    std::string calls =
        output_of(read + " -Y 'rpc.msgtyp == 0 && rpc.program == 100000'"
                         " -T fields -e rpc.programversion -e ipv6.src -e tcp.srcport");
    std::remove(path.c_str());
    EXPECT_EQ(malformed, std::to_string(captured + 1) + "\n")
        << "the frames the decoder calls malformed: only the one made so";
    std::map<std::string, int> per_kind;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> field;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '\t');)
            field.push_back(part);
        field.resize(3);
        field[0] = field[0].substr(0, field[0].find(',')); // RPC's and the port mapper's
        std::string netid =
            std::string(field[2].empty() ? "udp" : "tcp") + (field[1].empty() ? "" : "6");
        ++per_kind["version " + field[0] + " over " + netid];
    }
    for (const char *netid : {"udp", "tcp", "udp6", "tcp6"})
        for (const char *version : {"2", "3", "4"})
            EXPECT_GE(per_kind[std::string("version ") + version + " over " + netid], 5)
                << "calls the decoder found of version " << version << " over " << netid;
}

} // namespace
} // namespace corvus::tools_test
