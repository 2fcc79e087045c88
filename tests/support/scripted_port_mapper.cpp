#include "tests/support/scripted_port_mapper.h"

#include "tests/support/loopback_peer.h"
#include "tests/support/rpc_replies.h"

#include <chrono>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::test {

namespace {

constexpr uint16_t kPortMapperPort = 111;

int bound_to_loopback(int family, int type) {
    int fd = ::socket(family, type, 0);
    int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(kPortMapperPort);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(kPortMapperPort);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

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

scripted_port_mapper::scripted_port_mapper(int family, answer_routine answer)
    : family_(family), answer_(std::move(answer)) {
    udp_ = bound_to_loopback(family_, SOCK_DGRAM);
    tcp_ = bound_to_loopback(family_, SOCK_STREAM);
    if (ready())
        thread_ = std::thread([this] { serve(); });
}

scripted_port_mapper::~scripted_port_mapper() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : connections_)
        ::close(fd);
    for (int fd : {udp_, tcp_})
        if (fd >= 0)
            ::close(fd);
}

std::vector<received_call> scripted_port_mapper::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void scripted_port_mapper::answer_datagram() {
    uint8_t buffer[9000];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t got = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                             &from_length);
    if (got < 24)
        return;
    Bytes call(buffer, buffer + got);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({false, call});
    }
    Bytes reply = answer_(call);
    if (!reply.empty())
        ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                 from_length);
}

// False when the connection is over.
bool scripted_port_mapper::answer_record(int connection) {
    Bytes call;
    if (!receive_record(connection, &call, 1000) || call.size() < 24)
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({true, call});
    }
    Bytes reply = answer_(call);
    if (reply.empty())
        return true;
    return send_all(connection,
                    cat({unit(0x80000000u | static_cast<uint32_t>(reply.size())), reply}));
}

void scripted_port_mapper::serve() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        for (int c : connections_)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            answer_datagram();
        if (fds[1].revents & POLLIN) {
            int c = ::accept(tcp_, nullptr, nullptr);
            if (c >= 0)
                connections_.push_back(c);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (!answer_record(fds[i].fd)) {
                ::close(fds[i].fd);
                std::erase(connections_, fds[i].fd);
            }
        }
    }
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
    Bytes body = cat({unit(static_cast<uint32_t>(text.size())), raw(text)});
    body.resize((body.size() + 3) / 4 * 4, 0);
    return body;
}

Bytes xdr_chain_of(const std::vector<Bytes> &elements) {
    Bytes chain;
    for (const Bytes &e : elements) {
        Bytes more = unit(1);
        chain.insert(chain.end(), more.begin(), more.end());
        chain.insert(chain.end(), e.begin(), e.end());
    }
    Bytes end = unit(0);
    chain.insert(chain.end(), end.begin(), end.end());
    return chain;
}

} // namespace corvus::test
