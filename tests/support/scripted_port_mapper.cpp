#include "tests/support/scripted_port_mapper.h"

#include "tests/support/loopback_peer.h"
#include "tests/support/rpc_replies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace corvus::test {
namespace {

constexpr uint32_t kGetport = 3; // and GETADDR of versions 3 and 4

// A socket of the address's family bound to it and the port (IPv6 alone for IPv6);
// listening for TCP. -1 when any step fails.
int bound_socket(const std::string &address, bool ipv6, int type, uint16_t port) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, type, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage at{};
    socklen_t length = 0;
    bool parsed = false;
    if (ipv6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto *a = reinterpret_cast<sockaddr_in6 *>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        parsed = ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) == 1;
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&at);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        parsed = ::inet_pton(AF_INET, address.c_str(), &a->sin_addr) == 1;
        length = sizeof *a;
    }
    if (!parsed || ::bind(fd, reinterpret_cast<sockaddr *>(&at), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length);
    return at.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&at)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&at)->sin_port);
}

Bytes text_result(const std::string &text) {
    Bytes body = cat({unit(static_cast<uint32_t>(text.size())), raw(text)});
    body.resize((body.size() + 3) / 4 * 4, 0);
    return body;
}

} // namespace

scripted_port_mapper::scripted_port_mapper(const scripted_addresses &at, uint32_t program,
                                           uint32_t low, uint32_t high, bool forge)
    : at_(at), program_(program), low_(low), high_(high), forge_(forge) {
    bool opened =
        (at.ipv4.empty() || open(at.ipv4, false)) && (at.ipv6.empty() || open(at.ipv6, true));
    ready_ = opened && !port_mappers_.empty() && (!forge_ || forger_ >= 0);
    if (ready_)
        thread_ = std::thread([this] { serve(); });
}

scripted_port_mapper::scripted_port_mapper(const scripted_addresses &at, answer_routine answer)
    : at_(at), program_(0), low_(0), high_(0), forge_(false), answer_(std::move(answer)) {
    bool opened = (at.ipv4.empty() || open_answered(at.ipv4, false)) &&
                  (at.ipv6.empty() || open_answered(at.ipv6, true));
    ready_ = opened && !port_mappers_.empty();
    if (ready_)
        thread_ = std::thread([this] { serve(); });
}

scripted_port_mapper::~scripted_port_mapper() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : port_mapper_listeners_)
        ::close(fd);
    for (int fd : port_mapper_connections_)
        ::close(fd);
    for (int fd : port_mappers_)
        ::close(fd);
    for (const endpoint &e : services_)
        ::close(e.fd);
    for (int fd : {forger_, connection_})
        if (fd >= 0)
            ::close(fd);
}

bool scripted_port_mapper::open(const std::string &address, bool ipv6) {
    int port_mapper = bound_socket(address, ipv6, SOCK_DGRAM, 111);
    int udp = bound_socket(address, ipv6, SOCK_DGRAM, 0);
    int tcp = bound_socket(address, ipv6, SOCK_STREAM, 0);
    for (int fd : {port_mapper, udp, tcp})
        if (fd < 0) {
            for (int made : {port_mapper, udp, tcp})
                if (made >= 0)
                    ::close(made);
            return false;
        }
    port_mappers_.push_back(port_mapper);
    services_.push_back({udp, ipv6 ? "udp6" : "udp"});
    services_.push_back({tcp, ipv6 ? "tcp6" : "tcp"});
    if (forge_ && ipv6)
        forger_ = bound_socket(address, ipv6, SOCK_DGRAM, 0);
    return true;
}

bool scripted_port_mapper::open_answered(const std::string &address, bool ipv6) {
    int udp = bound_socket(address, ipv6, SOCK_DGRAM, 111);
    int tcp = bound_socket(address, ipv6, SOCK_STREAM, 111);
    if (udp < 0 || tcp < 0) {
        for (int made : {udp, tcp})
            if (made >= 0)
                ::close(made);
        return false;
    }
    port_mappers_.push_back(udp);
    port_mapper_listeners_.push_back(tcp);
    return true;
}

std::vector<received_call> scripted_port_mapper::calls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return calls_;
}

// False when the connection is over.
bool scripted_port_mapper::answer_routine_record(int connection) {
    Bytes call;
    if (!receive_record(connection, &call, 1000) || call.size() < 24)
        return false;
    {
        std::lock_guard<std::mutex> lock(calls_mutex_);
        calls_.push_back({true, call});
    }
    Bytes reply = answer_(call);
    return reply.empty() ||
           send_all(connection,
                    cat({unit(0x80000000u | static_cast<uint32_t>(reply.size())), reply}));
}

uint16_t scripted_port_mapper::port_of_netid(const std::string &netid) const {
    for (const endpoint &e : services_)
        if (e.netid == netid)
            return local_port(e.fd);
    return 0;
}

std::string scripted_port_mapper::uaddr_of(const std::string &netid) const {
    uint16_t port = port_of_netid(netid);
    if (port == 0)
        return "";
    const std::string &address = netid.back() == '6' ? at_.ipv6 : at_.ipv4;
    return address + "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

Bytes scripted_port_mapper::port_mapper_answer(const Bytes &call) {
    ++queries_;
    uint32_t version = unit_at(call, 16);
    if (version < low_ || version > high_)
        return accepted_reply(call, 2, cat({unit(low_), unit(high_)}));
    if (unit_at(call, 20) != kGetport)
        return accepted_reply(call, 3, {}); // PROC_UNAVAIL
    uint32_t program = unit_at(call, kNullCallArguments);
    if (version == 2) {
        // GETPORT's mapping: prog, vers, prot, port.
        uint32_t protocol = unit_at(call, kNullCallArguments + 8);
        uint16_t port = program != program_       ? 0
                        : protocol == IPPROTO_UDP ? port_of_netid("udp")
                        : protocol == IPPROTO_TCP ? port_of_netid("tcp")
                                                  : 0;
        return success_reply(call, unit(port));
    }
    // GETADDR's binding: prog, vers, then the netid.
    uint32_t netid_length = unit_at(call, kNullCallArguments + 8);
    if (call.size() < kNullCallArguments + 12 + netid_length)
        return accepted_reply(call, 4, {}); // GARBAGE_ARGS
    std::string netid(call.begin() + kNullCallArguments + 12,
                      call.begin() + kNullCallArguments + 12 + netid_length);
    return success_reply(call, text_result(program == program_ ? uaddr_of(netid) : ""));
}

void scripted_port_mapper::answer_datagram(int fd, bool port_mapper) {
    uint8_t buffer[2048];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t got =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    // The routine sees every call, a NULL call's 40 bytes too; the script's own answers
    // need arguments.
    if (got < (answer_ ? 24 : 44))
        return;
    Bytes call(buffer, buffer + got);
    auto *to = reinterpret_cast<sockaddr *>(&from);
    if (port_mapper && answer_) {
        {
            std::lock_guard<std::mutex> lock(calls_mutex_);
            calls_.push_back({false, call});
        }
        ++queries_;
        Bytes reply = answer_(call);
        if (!reply.empty())
            ::sendto(fd, reply.data(), reply.size(), 0, to, from_length);
        return;
    }
    if (port_mapper) {
        Bytes reply = port_mapper_answer(call);
        ::sendto(fd, reply.data(), reply.size(), 0, to, from_length);
        return;
    }
    if (forge_ && forger_ >= 0 && from.ss_family == AF_INET6) {
        // The same xid, from the same host but another port: first to arrive.
        Bytes fake = success_reply(call, unit(unit_at(call, kNullCallArguments) + 665));
        ::sendto(forger_, fake.data(), fake.size(), 0, to, from_length);
        ++forged_;
    }
    Bytes reply = success_reply(call, unit(unit_at(call, kNullCallArguments) + 1));
    ::sendto(fd, reply.data(), reply.size(), 0, to, from_length);
}

// One call per record, in one fragment, as the client writes a small one.
void scripted_port_mapper::answer_record() {
    uint8_t buffer[2048];
    ssize_t got = ::recv(connection_, buffer, sizeof buffer, 0);
    if (got <= 4) {
        ::close(connection_);
        connection_ = -1;
        return;
    }
    Bytes call(buffer + 4, buffer + got);
    Bytes reply = success_reply(call, unit(unit_at(call, kNullCallArguments) + 1));
    Bytes record = cat({unit(0x80000000u | static_cast<uint32_t>(reply.size())), reply});
    ::send(connection_, record.data(), record.size(), MSG_NOSIGNAL);
}

// The answer routine's mode: datagrams on port 111, connections to its listeners, and
// the records of those connections.
void scripted_port_mapper::serve_answered() {
    std::vector<pollfd> fds;
    for (int fd : port_mappers_)
        fds.push_back({fd, POLLIN, 0});
    for (int fd : port_mapper_listeners_)
        fds.push_back({fd, POLLIN, 0});
    for (int fd : port_mapper_connections_)
        fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0)
        return;
    std::size_t i = 0;
    for (; i < port_mappers_.size(); ++i)
        if (fds[i].revents & POLLIN)
            answer_datagram(fds[i].fd, true);
    for (std::size_t n = 0; n < port_mapper_listeners_.size(); ++n, ++i)
        if (fds[i].revents & POLLIN) {
            int c = ::accept(fds[i].fd, nullptr, nullptr);
            if (c >= 0)
                port_mapper_connections_.push_back(c);
        }
    for (; i < fds.size(); ++i)
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !answer_routine_record(fds[i].fd)) {
            ::close(fds[i].fd);
            std::erase(port_mapper_connections_, fds[i].fd);
        }
}

void scripted_port_mapper::serve() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer_ && !stop_ && std::chrono::steady_clock::now() < until)
        serve_answered();
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds;
        for (int fd : port_mappers_)
            fds.push_back({fd, POLLIN, 0});
        for (const endpoint &e : services_)
            fds.push_back({e.fd, POLLIN, 0});
        if (connection_ >= 0)
            fds.push_back({connection_, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        std::size_t i = 0;
        for (; i < port_mappers_.size(); ++i)
            if (fds[i].revents & POLLIN)
                answer_datagram(fds[i].fd, true);
        for (const endpoint &e : services_) {
            bool readable = (fds[i++].revents & POLLIN) != 0;
            if (!readable)
                continue;
            if (e.netid[0] == 'u')
                answer_datagram(e.fd, false);
            else if (connection_ < 0)
                connection_ = ::accept(e.fd, nullptr, nullptr);
        }
        if (connection_ >= 0 && i < fds.size() && (fds[i].revents & (POLLIN | POLLHUP)))
            answer_record();
    }
}

scripted_addresses loopback_of(int family) {
    return family == AF_INET6 ? scripted_addresses{"", "::1"} : scripted_addresses{"127.0.0.1", ""};
}

uint32_t received_call::version() const {
    return unit_at(bytes, 16);
}

uint32_t received_call::procedure() const {
    return unit_at(bytes, 20);
}

Bytes received_call::arguments() const {
    return bytes.size() < kNullCallArguments
               ? Bytes{}
               : Bytes(bytes.begin() + kNullCallArguments, bytes.end());
}

answer_routine versions_only(uint32_t low, uint32_t high, answer_routine answer) {
    return [low, high, answer](const Bytes &call) {
        uint32_t version = unit_at(call, 16);
        if (version < low || version > high)
            return accepted_reply(call, 2, cat({unit(low), unit(high)})); // PROG_MISMATCH
        return answer(call);
    };
}

Bytes xdr_text(const std::string &text) {
    return text_result(text);
}

Bytes xdr_chain_of(const std::vector<Bytes> &elements) {
    Bytes chain;
    for (const Bytes &e : elements)
        chain = cat({chain, unit(1), e});
    return cat({chain, unit(0)});
}

} // namespace corvus::test
