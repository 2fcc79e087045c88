// UDP calls of eight client hosts to one server over simulated links that lose, copy,
// hold back and delay datagrams, on the virtual clock of corvus/testing.h. The server is
// the load program's on the library's own UDP transport, served while each client waits.
// Every call must come back with its own results, through the client's retransmission
// alone: where datagrams are only lost, each call takes exactly one retry wait for each
// exchange lost and one round trip, and every lost datagram costs exactly one
// retransmission; where copies and late datagrams arrive too, the replies to calls
// already answered are passed over. The seed of each case is fixed (CORVUS_SIM_SEED
// repeats another), so every figure is the same from run to run.
#include "tests/support/host_heaps.h"
#include "tests/support/load_server.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace corvus::test;
using corvus::testing::Simulation;

namespace {

constexpr int kClients = 8;
constexpr timeval kTotalTimeout = {30, 0};
constexpr int64_t kTotalTimeoutUs = kTotalTimeout.tv_sec * 1000000LL;
// load_client's retry wait.
constexpr int64_t kRetryWaitUs = 1000000;
constexpr int32_t kDelayMs = 10;
constexpr int32_t kHoldMs = 1500;
// Longer than any datagram is under way.
constexpr int32_t kSettleMs = 2 * (kHoldMs + 100);

struct LossCase {
    const char *name;
    uint16_t loss_permille;
    // Copies, datagrams held back past the retry wait, and jitter besides the loss: the
    // server answers a call more than once, and replies come late.
    bool copies_and_late;
    int calls_per_client;
    uint32_t seed;
};

void PrintTo(const LossCase &loss, std::ostream *out) {
    *out << loss.name;
}

corvus_sim_faults faults_of(const LossCase &loss) {
    corvus_sim_faults f{};
    f.loss_permille = loss.loss_permille;
    f.delay_ms = kDelayMs;
    if (loss.copies_and_late) {
        f.duplicate_permille = 100;
        f.reorder_permille = 100;
        f.reorder_hold_ms = kHoldMs;
        f.jitter_ms = 40;
    }
    return f;
}

// What one client's calls took.
struct ClientCalls {
    corvus_sim_host host = 0;
    rpc_client *client = nullptr;
    std::mt19937 sizes;
    int right = 0;
    // Per call: the datagrams it sent and its virtual time.
    std::vector<uint32_t> tries;
    std::vector<int64_t> took_us;
};

class SimulatedLossyNetwork : public ::testing::TestWithParam<LossCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        heaps_.watch(sim.get());
        server_ = sim.add_host("server");
        for (int i = 0; i < kClients; ++i) {
            ClientCalls &c = clients_[i];
            c.host = sim.add_host(("client-" + std::to_string(i)).c_str());
            c.sizes.seed(static_cast<unsigned>(i));
            sim.set_faults_both(server_, c.host, faults_of(GetParam()));
        }
        sim.enter(server_);
        udp_ = svcudp_create(ANY_SOCKET);
        ASSERT_TRUE(udp_);
        ASSERT_TRUE(svc_register(udp_, kLoadProgram, kLoadVersion, load_service, 0));
        registered_at_start_ = noregistered;
        server_heap_at_start_ = heaps_.live(server_);
        for (ClientCalls &c : clients_) {
            sim.enter(c.host);
            int16_t socket = ANY_SOCKET;
            c.client = load_client(false, sim.address(server_, udp_->port), &socket);
            ASSERT_TRUE(c.client);
        }
    }
    void TearDown() override {
        if (udp_)
            udp_->ops->destroy(udp_);
        svc_unregister(kLoadProgram, kLoadVersion);
        heaps_.watch(nullptr);
    }

    int index_of(const ClientCalls &c) const { return static_cast<int>(&c - clients_); }

    // One echo call of the client, timed and counted.
    void call_once(ClientCalls &c, int call) {
        auto tag = static_cast<uint32_t>(index_of(c) << 16 | call);
        std::vector<char> data = tagged_data(tag, c.sizes() % (kLargestUdpEcho + 1));
        sim.enter(c.host);
        uint32_t sent_before = sim.link(c.host, server_).datagrams;
        int64_t started_us = sim.elapsed_us();
        if (echo_is_right(c.client, tag, data, kTotalTimeout))
            ++c.right;
        else
            ADD_FAILURE() << "client " << index_of(c) << " call " << call;
        c.tries.push_back(sim.link(c.host, server_).datagrams - sent_before);
        c.took_us.push_back(sim.elapsed_us() - started_us);
    }

    // Each client host's heap is empty again, and the server's heap and socket table are
    // where they were before the clients were made.
    void destroy_clients_and_expect_everything_back() {
        for (ClientCalls &c : clients_) {
            c.client->ops->destroy(c.client); // its socket goes with the world
            c.client = nullptr;
            EXPECT_EQ(heaps_.live(c.host), 0) << "client " << index_of(c);
        }
        EXPECT_EQ(heaps_.live(server_), server_heap_at_start_);
        EXPECT_EQ(noregistered, registered_at_start_);
    }

    HostHeaps heaps_; // beneath the simulation, which keeps the heap of the table before it
    Simulation sim{corvus_sim_seed_from_env(GetParam().seed)};
    corvus_sim_host server_ = 0;
    svc_transport *udp_ = nullptr;
    ClientCalls clients_[kClients];
    int16_t registered_at_start_ = 0;
    long server_heap_at_start_ = 0;
};

TEST_P(SimulatedLossyNetwork, EveryCallCompletesWithItsOwnResults) {
    const LossCase loss = GetParam();
    SCOPED_TRACE(sim.seed_text());
    int64_t started_us = sim.elapsed_us();
    // The clients take turns, a call each: a reply that comes late for one call of a
    // client is waiting on its socket at its next call.
    for (int call = 0; call < loss.calls_per_client; ++call)
        for (ClientCalls &c : clients_)
            call_once(c, call);
    int64_t elapsed_us = sim.elapsed_us() - started_us;
    // What is still on its way (copies, calls held back) arrives and is answered.
    sim.run_for(kSettleMs);

    int64_t calls_took_us = 0;
    uint32_t retransmissions = 0, lost = 0, passed_over = 0, most_tries = 0;
    for (int i = 0; i < kClients; ++i) {
        const ClientCalls &c = clients_[i];
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(c.right, loss.calls_per_client);
        corvus_sim_link_stats out = sim.link(c.host, server_), back = sim.link(server_, c.host);
        // Each call's first datagram, then its retransmissions, and nothing else.
        EXPECT_EQ(out.datagrams, out.calls);
        EXPECT_EQ(out.datagrams,
                  static_cast<uint32_t>(loss.calls_per_client) + out.retransmissions);
        // Every call that reached the server was answered, and only those.
        EXPECT_EQ(back.replies, out.delivered);
        EXPECT_EQ(back.datagrams, back.replies);
        for (size_t k = 0; k < c.tries.size(); ++k) {
            EXPECT_LE(c.took_us[k], kTotalTimeoutUs) << "call " << k;
            if (!loss.copies_and_late) { // one retry wait per exchange lost, one round trip
                EXPECT_EQ(c.took_us[k],
                          (int64_t{c.tries[k]} - 1) * kRetryWaitUs + 2 * kDelayMs * 1000)
                    << "call " << k << " sent " << c.tries[k] << " datagrams";
            }
            calls_took_us += c.took_us[k];
            most_tries = std::max(most_tries, c.tries[k]);
        }
        if (!loss.copies_and_late) { // an exchange fails only where one datagram is lost
            EXPECT_EQ(out.retransmissions, out.lost + back.lost);
        }
        retransmissions += out.retransmissions;
        lost += out.lost + back.lost;
        passed_over += back.delivered - static_cast<uint32_t>(loss.calls_per_client);
    }
    // Nothing but the calls took time: the server answers within the clients' waits.
    EXPECT_EQ(elapsed_us, calls_took_us);
    // The faults happened: calls and replies were lost, and where copies and late
    // replies came, some reached a client after its call was answered.
    EXPECT_GT(retransmissions, 0u);
    EXPECT_GT(lost, 0u);
    if (loss.copies_and_late) {
        EXPECT_GT(sim.totals().duplicated, 0u);
        EXPECT_GT(passed_over, 0u);
    }
    destroy_clients_and_expect_everything_back();
    std::printf("simulated %s: %d UDP calls with %u retransmissions (%u datagrams lost, at most "
                "%u tries a call), %u late or copied replies passed over, in %lld virtual ms\n",
                loss.name, kClients * loss.calls_per_client, retransmissions, lost, most_tries,
                passed_over, static_cast<long long>(elapsed_us / 1000));
}

INSTANTIATE_TEST_SUITE_P(BothWays, SimulatedLossyNetwork,
                         ::testing::Values(LossCase{"Drops10Percent", 100, false, 50, 10},
                                           LossCase{"Drops30Percent", 300, false, 25, 30},
                                           LossCase{"Drops30PercentCopiesAndLate", 300, true, 25,
                                                    31}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
