// The record-marking stream over a socket pair: 1 MiB per iteration in records of
// 1 KiB and of 32 KiB, written by one thread through xdr_opaque and
// xdrrec_endofrecord, read by the benchmark thread through xdrrec_skiprecord and
// xdr_opaque. The baseline moves the same bytes through write and read on the same
// kind of pair, one write per record. Both streams use the largest areas (8000 bytes);
// the writes/record and reads/record counters show how many write and read calls each
// record took.
#include "bench/bench.h"
#include "bench/net_support.h"

#include <corvus/corvus.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using corvus::bench::Needs;

// Has to be a multiple of each record size, because the read loops step by whole records: 1024
// records of 1 KiB or 32 records of 32 KiB.
constexpr uint32_t kBytesPerIteration = 1u << 20;
// A 32 KiB record is larger than this area, so the stream has to pass it on in several pieces.
constexpr uint16_t kAreaSize = 8000;

struct SocketPair {
    SocketPair() {
        // On failure both ends are -1, which ok() reports and the destructor skips.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            fds[0] = fds[1] = -1;
    }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return fds[0] >= 0; }
    int writer() const { return fds[0]; }
    int reader() const { return fds[1]; }
    int fds[2];
};

// The callbacks' handle: the descriptor and how often the stream wrote and read.
struct Channel {
    // Each channel is used by one thread while the stream runs. The writer's count is read only
    // after join.
    int fd;
    long writes = 0;
    long reads = 0;
};

// Counts one write per callback, even if send_all needs several sends to move the buffer. The
// int16_t result can express at most 32767 bytes, well above the area size.
int16_t channel_write(void *handle, char *buffer, uint16_t count) {
    Channel *channel = static_cast<Channel *>(handle);
    ++channel->writes;
    return corvus::bench::send_all(channel->fd, buffer, count) ? static_cast<int16_t>(count) : -1;
}

// Returns whatever has arrived instead of waiting for a full buffer. End of file becomes -1, so
// the stream sees a failure and not an empty read.
int16_t channel_read(void *handle, char *buffer, uint16_t count) {
    Channel *channel = static_cast<Channel *>(handle);
    ++channel->reads;
    ssize_t n;
    do
        n = ::read(channel->fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<int16_t>(n) : -1;
}

// Known before the timed loop begins, so the writer can be told how many records the reader will
// take: 100 iterations of 1 KiB records make 102400.
long records_in(benchmark::State &state, uint16_t record_size) {
    return static_cast<long>(state.max_iterations) *
           static_cast<long>(kBytesPerIteration / record_size);
}

void count_throughput(benchmark::State &state, long writes, long reads, long records) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerIteration);
    // A run without records gives 0 instead of a division by zero.
    auto per_record = [records](long calls) {
        return records ? static_cast<double>(calls) / static_cast<double>(records) : 0;
    };
    state.counters["writes/record"] = per_record(writes);
    state.counters["reads/record"] = per_record(reads);
}

void write_records(Channel *channel, long records, uint16_t record_size) {
    std::vector<char> data(record_size, 0x5A);
    xdr_stream s;
    xdrrec_create(&s, kAreaSize, kAreaSize, channel, channel_read, channel_write);
    // xdrrec_create takes no direction, so it is set here before the first transfer.
    s.direction = XDR_DIR_ENCODE;
    for (long i = 0; i < records; ++i)
        if (!xdr_opaque(&s, data.data(), record_size) || !xdrrec_endofrecord(&s, 1))
            break;
    // The stream is finished before the sending side is closed. After the shutdown a reader that
    // still expects data gets end of file instead of waiting.
    s.ops->destroy(&s);
    ::shutdown(channel->fd, SHUT_WR);
}

void record_stream(benchmark::State &state, uint16_t record_size) {
    SocketPair pair;
    if (!pair.ok()) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const long records = records_in(state, record_size);
    // The writer thread holds a pointer to this channel, so the channel has to outlive it; the
    // join below sees to that.
    Channel out{pair.writer()};
    std::thread writer(write_records, &out, records, record_size);

    Channel in{pair.reader()};
    xdr_stream s;
    xdrrec_create(&s, kAreaSize, kAreaSize, &in, channel_read, channel_write);
    s.direction = XDR_DIR_DECODE;
    std::vector<char> into(record_size);
    for (auto _ : state) {
        // xdrrec_skiprecord comes before each record, the first one included, to place the stream
        // at the start of the next.
        for (uint32_t done = 0; done < kBytesPerIteration; done += record_size)
            if (!xdrrec_skiprecord(&s) || !xdr_opaque(&s, into.data(), record_size)) {
                state.SkipWithError("reading a record failed");
                break;
            }
        benchmark::DoNotOptimize(into.data());
    }
    s.ops->destroy(&s);
    ::shutdown(pair.reader(), SHUT_RDWR);
    // The shutdown above makes a writer blocked on a full socket fail, so the join ends even if
    // reading stopped early. Only after it may out.writes be read and the pair be closed.
    writer.join();
    count_throughput(state, out.writes, in.reads, records);
}

void write_bare(int fd, long records, uint16_t record_size, long *writes) {
    std::vector<char> data(record_size, 0x5A);
    // The count goes up in the loop's step, which the break skips, so a record that failed is left
    // out. Each record counts as one write.
    for (long i = 0; i < records; ++i, ++*writes)
        if (!corvus::bench::send_all(fd, data.data(), record_size))
            break;
    ::shutdown(fd, SHUT_WR);
}

void bare_stream(benchmark::State &state, uint16_t record_size) {
    SocketPair pair;
    if (!pair.ok()) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const long records = records_in(state, record_size);
    long writes = 0, reads = 0;
    std::thread writer(write_bare, pair.writer(), records, record_size, &writes);
    std::vector<char> into(record_size);
    for (auto _ : state) {
        for (uint32_t done = 0; done < kBytesPerIteration; done += record_size)
            if (!corvus::bench::receive_all(pair.reader(), into.data(), record_size, &reads)) {
                state.SkipWithError("reading failed");
                break;
            }
        benchmark::DoNotOptimize(into.data());
    }
    ::shutdown(pair.reader(), SHUT_RDWR);
    // As in record_stream, the writer has to be finished before writes is read, as the thread
    // updates it through a pointer.
    writer.join();
    count_throughput(state, writes, reads, records);
}

void BM_RecordStream1K(benchmark::State &state) {
    record_stream(state, 1024);
}
void BM_RecordStream1K_Bare(benchmark::State &state) {
    bare_stream(state, 1024);
}
void BM_RecordStream32K(benchmark::State &state) {
    record_stream(state, 32768);
}
void BM_RecordStream32K_Bare(benchmark::State &state) {
    bare_stream(state, 32768);
}

// The work is split between two threads that wait for each other. CPU time of the benchmark thread
// alone would leave out the writer and the waiting.
void real_time(benchmark::internal::Benchmark *b) {
    b->UseRealTime();
}

CORVUS_BENCH(BM_RecordStream1K, Needs::nothing, real_time);
CORVUS_BENCH(BM_RecordStream1K_Bare, Needs::nothing, real_time);
CORVUS_BENCH(BM_RecordStream32K, Needs::nothing, real_time);
CORVUS_BENCH(BM_RecordStream32K_Bare, Needs::nothing, real_time);

} // namespace
