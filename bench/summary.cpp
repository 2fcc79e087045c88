// The rows of the summary table and how each kind of figure is shown.
#include "bench/summary.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace corvus::bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

// A row's metric picks the counter that figure() reads, the text cell() prints and, through
// smaller_is_better(), the direction of the target. A new enumerator needs a case in both
// switches: without one, figure() yields 0, which leaves the ratio blank, and cell() prints
// nothing.
enum class Metric {
    time_per_op, // ns per iteration; ratio = library / baseline, aimed at "at most"
    bytes_rate,  // MiB/s; ratio = library / baseline, aimed at "at least"
    round_trip,  // calls/s, median and 99th percentile; ratio of the medians, "at most"
    calls_rate,  // calls/s; ratio = library / baseline, "at least"
    connections, // new connections/s, counted as calls/s are; ratio as for calls_rate
    allocations, // heap requests per call on the client and in the dispatcher; aimed at 0
};

// A non-null section opens a new group, and the rows after it with a null section belong to that
// group. The names library and baseline are keys into Results, so they must match the registered
// benchmark names exactly.
struct Row {
    const char *section;
    const char *path;
    const char *library;
    const char *baseline; // null: no baseline; kPaired: the library's run, under bare_
    Metric metric;
    double target; // 0: none
};

// The baseline was measured by the library's benchmark itself, turn about with it.
const char kPaired[] = "paired";

// The table is printed in this order. The first row must name a section, since write_summary takes
// it as a heading without testing for null. A row whose library benchmark did not run is left out,
// so a misspelt name makes the row vanish without an error.
const Row kRows[] = {
    {"XDR on a memory stream (time per message)", "xdr_long, encode", "BM_EncodeLong",
     "BM_EncodeLong_Bare", Metric::time_per_op, 0},
    {nullptr, "xdr_long, decode", "BM_DecodeLong", "BM_DecodeLong_Bare", Metric::time_per_op, 0},
    {nullptr, "generated filter, struct of ten longs, encode", "BM_EncodeTenLongStruct_Window",
     "BM_EncodeTenLongStruct_BareSwapCopy", Metric::time_per_op, 1.5},
    {nullptr, "generated filter, struct of ten longs, decode", "BM_DecodeTenLongStruct_Window",
     "BM_DecodeTenLongStruct_BareSwapCopy", Metric::time_per_op, 1.5},
    {nullptr, "generated filter, struct of an int and 64 longs, encode",
     "BM_EncodeSampledStruct_Window", "BM_EncodeSampledStruct_BareSwapCopy", Metric::time_per_op,
     0},
    {nullptr, "generated filter, struct of an int and 64 longs, decode",
     "BM_DecodeSampledStruct_Window", "BM_DecodeSampledStruct_BareSwapCopy", Metric::time_per_op,
     0},
    {nullptr, "xdr_bytes 1 KiB, encode", "BM_EncodeBytes1K", "BM_EncodeBytes1K_Bare",
     Metric::time_per_op, 0},
    {nullptr, "xdr_bytes 1 KiB, decode", "BM_DecodeBytes1K", "BM_DecodeBytes1K_Bare",
     Metric::time_per_op, 0},
    {nullptr, "xdr_string 64 chars, encode", "BM_EncodeString64", "BM_EncodeString64_Bare",
     Metric::time_per_op, 0},
    {nullptr, "xdr_string 64 chars, decode", "BM_DecodeString64", "BM_DecodeString64_Bare",
     Metric::time_per_op, 0},
    {nullptr, "xdr_callmsg, UNIX credential, encode", "BM_EncodeCallUnix", "BM_EncodeCallUnix_Bare",
     Metric::time_per_op, 2.0},
    {nullptr, "xdr_callmsg, UNIX credential, decode", "BM_DecodeCallUnix", "BM_DecodeCallUnix_Bare",
     Metric::time_per_op, 2.0},
    {nullptr, "xdr_callmsg, UNIX credential, decode without a window", "BM_DecodeCallUnix_NoWindow",
     "BM_DecodeCallUnix_Bare", Metric::time_per_op, 0},
    {nullptr, "xdr_replymsg, accepted, encode", "BM_EncodeReply", "BM_EncodeReply_Bare",
     Metric::time_per_op, 2.0},
    {nullptr, "xdr_replymsg, accepted, decode", "BM_DecodeReply", "BM_DecodeReply_Bare",
     Metric::time_per_op, 2.0},
    {nullptr, "xdr_replymsg, accepted, decode without a window", "BM_DecodeReply_NoWindow",
     "BM_DecodeReply_Bare", Metric::time_per_op, 0},

    {"Record-marking stream, 1 MiB through a socket pair", "1 KiB records", "BM_RecordStream1K",
     "BM_RecordStream1K_Bare", Metric::bytes_rate, 0.8},
    {nullptr, "32 KiB records", "BM_RecordStream32K", "BM_RecordStream32K_Bare", Metric::bytes_rate,
     0.8},

    {"Round trips on loopback (client and server in separate processes)", "UDP, null call",
     "BM_RoundTripUdpNull", kPaired, Metric::round_trip, 1.15},
    {nullptr, "UDP, 1 KiB call", "BM_RoundTripUdp1K", kPaired, Metric::round_trip, 1.25},
    {nullptr, "TCP, null call", "BM_RoundTripTcpNull", kPaired, Metric::round_trip, 1.2},
    {nullptr, "TCP, 1 KiB call", "BM_RoundTripTcp1K", kPaired, Metric::round_trip, 1.25},
    {nullptr, "in-process pair, null call", "BM_RoundTripRawNull", kPaired, Metric::round_trip, 0},
    {nullptr, "in-process pair, 1 KiB call", "BM_RoundTripRaw1K", kPaired, Metric::round_trip, 0},

    {"Server throughput, 8 client processes", "UDP, null call", "BM_ServerUdpNull", kPaired,
     Metric::calls_rate, 0.8},
    {nullptr, "UDP, 1 KiB call", "BM_ServerUdp1K", kPaired, Metric::calls_rate, 0.8},
    {nullptr, "TCP, null call", "BM_ServerTcpNull", kPaired, Metric::calls_rate, 0.8},
    {nullptr, "TCP, 1 KiB call", "BM_ServerTcp1K", kPaired, Metric::calls_rate, 0.8},

    {"TLS (RFC 9289), beside clear TCP to the same server (the library's both)",
     "round trip, null call", "BM_RoundTripTlsNull", kPaired, Metric::round_trip, 1.3},
    {nullptr, "round trip, 1 KiB call", "BM_RoundTripTls1K", kPaired, Metric::round_trip, 1.3},
    {nullptr, "server throughput, 8 client processes, null call", "BM_ServerTlsNull", kPaired,
     Metric::calls_rate, 0.7},
    {nullptr, "server throughput, 8 client processes, 1 KiB call", "BM_ServerTls1K", kPaired,
     Metric::calls_rate, 0.7},
    {nullptr, "new connections, each with one null call (TLS: the probe and the handshake)",
     "BM_TlsHandshakes", kPaired, Metric::connections, 0},

    {"Simulated network (corvus-testing), against a real UDP call on loopback",
     "key-value PUT/GET, 30% loss both ways", "BM_SimulatedKvLossy", "BM_RoundTripUdpNull",
     Metric::calls_rate, 0},
    {nullptr, "key-value PUT/GET, clean link", "BM_SimulatedKvClean", "BM_RoundTripUdpNull",
     Metric::calls_rate, 0},

    {"Heap requests per call (client / dispatcher)", "UDP, null call", "BM_RoundTripUdpNull",
     nullptr, Metric::allocations, 0},
    {nullptr, "UDP, 1 KiB call", "BM_RoundTripUdp1K", nullptr, Metric::allocations, 0},
    {nullptr, "TCP, null call", "BM_RoundTripTcpNull", nullptr, Metric::allocations, 0},
    {nullptr, "TCP, 1 KiB call", "BM_RoundTripTcp1K", nullptr, Metric::allocations, 0},
    {nullptr, "in-process pair, null call", "BM_RoundTripRawNull", nullptr, Metric::allocations, 0},
    {nullptr, "in-process pair, 1 KiB call", "BM_RoundTripRaw1K", nullptr, Metric::allocations, 0},
};

// The pattern and its arguments go straight to snprintf, so their types must agree: a std::string
// has to be passed as c_str().
template <typename... Args>
std::string format(const char *pattern, Args... args) {
    // Longer text is cut to 159 characters. That matters for benchmark names built here as well as
    // for cells, because a cut name would find no result.
    char text[160];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// A counter the benchmark did not set reads as 0, which ratio_cell then treats as "no baseline
// figure" instead of dividing by it.
double counter(const Run &run, const std::string &name) {
    auto found = run.counters.find(name);
    return found == run.counters.end() ? 0 : found->second.value;
}

// The library reports time in the unit each benchmark chose, so two runs can only be divided after
// both are brought to nanoseconds. A time of 2.5 in a run set to microseconds becomes 2500.
double nanoseconds(const Run &run) {
    double scale = 1;
    switch (run.time_unit) {
    case benchmark::kNanosecond:
        break;
    case benchmark::kMicrosecond:
        scale = 1e3;
        break;
    case benchmark::kMillisecond:
        scale = 1e6;
        break;
    case benchmark::kSecond:
        scale = 1e9;
        break;
    }
    // The adjusted time is already per iteration, so only the unit is left to convert.
    return run.GetAdjustedRealTime() * scale;
}

// The figure a row compares: smaller is better for times, larger for rates. prefix
// selects the baseline's counters of a paired run.
double figure(const Run &run, Metric metric, const std::string &prefix) {
    switch (metric) {
    case Metric::time_per_op:
        return nanoseconds(run);
    // The throughput counter is in bytes per second: 104857600 gives 100 MiB/s. The prefix plays
    // no part here or for time_per_op, so neither metric can be used in a paired row.
    case Metric::bytes_rate:
        return counter(run, "bytes_per_second") / (1024.0 * 1024.0);
    // Only the median is compared with the target; ratio_cell adds the 99th percentile for
    // information.
    case Metric::round_trip:
        return counter(run, prefix + "median_us");
    case Metric::calls_rate:
    case Metric::connections:
        return counter(run, prefix + "calls/s");
    // Allocation rows have no ratio; cell() reads their counters directly.
    case Metric::allocations:
        return 0;
    }
    return 0;
}

// A duration in microseconds, in ns below one microsecond.
std::string duration(double microseconds) {
    // For example, 0.25 is shown as "250 ns" and 12.34 as "12.3 us".
    if (microseconds < 1)
        return format("%.0f ns", microseconds * 1000);
    return format("%.1f us", microseconds);
}

// The prefix is empty for the library's own figures and "bare_" for the baseline half of a paired
// run. A failed run shows its message in place of figures, so the row still appears in the table.
std::string cell(const Run &run, Metric metric, const std::string &prefix) {
    if (run.error_occurred)
        return "error: " + run.error_message;
    switch (metric) {
    case Metric::time_per_op:
        return format("%.1f ns", nanoseconds(run));
    case Metric::bytes_rate:
        return format("%.0f MiB/s, %.2f writes and %.2f reads/record", figure(run, metric, prefix),
                      counter(run, "writes/record"), counter(run, "reads/record"));
    case Metric::round_trip:
        return format("%.0f calls/s, median ", counter(run, prefix + "calls/s")) +
               duration(counter(run, prefix + "median_us")) + ", p99 " +
               duration(counter(run, prefix + "p99_us"));
    case Metric::calls_rate:
        return format("%.0f calls/s", counter(run, prefix + "calls/s"));
    case Metric::connections:
        return format("%.0f connections/s", counter(run, prefix + "calls/s"));
    case Metric::allocations:
        // A run that counts both sides as one sets this counter alone, so its presence, not its
        // value, selects the wording. A count of 0 is still reported as a joint figure.
        if (run.counters.count("pair_allocs/call"))
            return format("%.2f for client and dispatcher together",
                          counter(run, "pair_allocs/call"));
        return format("%.2f / %.2f", counter(run, "client_allocs/call"),
                      counter(run, "dispatcher_allocs/call"));
    }
    return "";
}

// This decides both the comparison and the sign printed in target_cell, so the two cannot
// disagree. A new metric counts as "larger is better" unless it is added here.
bool smaller_is_better(Metric metric) {
    return metric == Metric::time_per_op || metric == Metric::round_trip;
}

// The ratio must come from a successful ratio_cell call; write_row makes sure of that before
// asking for a verdict.
std::string target_cell(const Row &row, double ratio) {
    if (row.metric == Metric::allocations)
        return "0 / 0";
    if (row.target == 0)
        return "";
    // The unrounded ratio is compared, so 1.154 against a target of 1.15 prints as 1.15x and is
    // still missed. For a rate with target 0.8, 90000 calls/s against 100000 gives 0.90 and the
    // text ">= 0.80x: met".
    bool met = smaller_is_better(row.metric) ? ratio <= row.target : ratio >= row.target;
    return format("%s %.2fx: %s", smaller_is_better(row.metric) ? "<=" : ">=", row.target,
                  met ? "met" : "missed");
}

// In a paired row library and baseline are the same run, and only the prefix tells their counters
// apart. *ratio is written only when the returned text is not empty.
std::string ratio_cell(const Run &library, const Run &baseline, const std::string &prefix,
                       Metric metric, double *ratio) {
    double base = figure(baseline, metric, prefix);
    // A baseline of 0 means its counter is missing, and dividing by it would give no usable ratio.
    if (base <= 0 || library.error_occurred || baseline.error_occurred)
        return "";
    *ratio = figure(library, metric, "") / base;
    if (metric == Metric::round_trip) {
        double p99 = counter(baseline, prefix + "p99_us");
        return format("%.2fx (p99 %.2fx)", *ratio,
                      p99 > 0 ? counter(library, "p99_us") / p99 : 0.0);
    }
    return format("%.2fx", *ratio);
}

// Rows are looked up by the library's name first; a missing baseline only empties the baseline,
// ratio and target cells.
void write_row(std::ostream &out, const Row &row, const Results &results) {
    auto library = results.find(row.library);
    if (library == results.end())
        return;
    std::string baseline_text, ratio_text;
    double ratio = 0;
    if (row.baseline) {
        // The pointer is compared, not the text, so a row must use kPaired itself. Any other
        // string, even one reading "paired", is looked up as a benchmark name, and that run's
        // counters are read without a prefix.
        bool paired = row.baseline == kPaired;
        auto baseline = paired ? library : results.find(row.baseline);
        std::string prefix = paired ? "bare_" : "";
        if (baseline != results.end()) {
            baseline_text = cell(baseline->second, row.metric, prefix);
            ratio_text = ratio_cell(library->second, baseline->second, prefix, row.metric, &ratio);
        }
    }
    // Without a ratio the value is still 0, which would pass every "at most" target, so the
    // verdict is withheld. Allocation rows are the exception, because their target is a fixed
    // text.
    std::string target = ratio_text.empty() && row.metric != Metric::allocations
                             ? std::string()
                             : target_cell(row, ratio);
    out << "| " << row.path << " | " << cell(library->second, row.metric, "") << " | "
        << baseline_text << " | " << ratio_text << " | " << target << " |\n";
}

// ---- Arrays: every path beside memcpy and the byte-swapping copy ----

struct ArrayKind {
    const char *type; // as in the benchmark names: BM_Array<type><Encode|Decode>_<path>
    const char *filter;
    double target; // at 1000 elements, through the window, against memcpy
};
constexpr ArrayKind kArrayKinds[] = {{"Long", "xdr_long", 1.5}, {"Int", "xdr_int", 2.0}};
// These counts are also the suffix of the benchmark names, as in BM_ArrayLongEncode_Window/1000.
// Keep 1000 in the list, as the target is judged only there.
constexpr int kArrayCounts[] = {8, 64, 1000, 8000};
// The order must match the column headings written in write_array_table.
constexpr const char *kArrayPaths[] = {"PerElement", "Window", "c", "ssse3", "avx2", "avx512"};

// A failed run counts as absent, so its time never enters a ratio. The pointer refers into the map
// and is valid only while results keeps that entry.
const Run *find_run(const Results &results, const std::string &name) {
    auto found = results.find(name);
    return found == results.end() || found->second.error_occurred ? nullptr : &found->second;
}

std::string ratio_to(const Results &results, const std::string &name, const Run &baseline) {
    const Run *run = find_run(results, name);
    if (run == nullptr)
        return "";
    return format("%.2fx", nanoseconds(*run) / nanoseconds(baseline));
}

// The baseline is a benchmark name without its count, while baseline_text is what the headings
// show.
void write_array_table(std::ostream &out, const Results &results, const char *baseline,
                       const char *baseline_text) {
    out << "\n| array, ratio to " << baseline_text << " | elements | " << baseline_text
        << " | element by element | window | c | ssse3 | avx2 | avx512 | xdr_vector, window | "
           "target (window) |\n|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const ArrayKind &kind : kArrayKinds)
        for (const char *direction : {"Encode", "Decode"})
            for (int count : kArrayCounts) {
                // The baseline name carries neither type nor direction, so for one count the same
                // run serves xdr_long and xdr_int, encode and decode. If it is absent, the whole
                // row is dropped.
                const Run *base = find_run(results, format("%s/%d", baseline, count));
                if (base == nullptr)
                    continue;
                out << "| " << kind.filter << ", " << (direction[0] == 'E' ? "encode" : "decode")
                    << " | " << count << " | " << format("%.1f ns", nanoseconds(*base));
                // A path that was not run leaves its cell empty, which keeps the later columns in
                // place.
                for (const char *path : kArrayPaths)
                    out << " | "
                        << ratio_to(results,
                                    format("BM_Array%s%s_%s/%d", kind.type, direction, path, count),
                                    *base);
                out << " | "
                    << ratio_to(results,
                                format("BM_Vector%s%s_Window/%d", kind.type, direction, count),
                                *base)
                    << " | ";
                const Run *window = find_run(
                    results, format("BM_Array%s%s_Window/%d", kind.type, direction, count));
                // Targets are set against memcpy, so the swap copy table leaves this column empty.
                // At 1000 elements, a window time of 280 ns against 200 ns gives 1.4, which meets
                // 1.5 for xdr_long.
                if (count == 1000 && window && std::strcmp(baseline, "BM_ArrayMemcpy") == 0) {
                    double ratio = nanoseconds(*window) / nanoseconds(*base);
                    out << format("<= %.1fx: %s", kind.target,
                                  ratio <= kind.target ? "met" : "missed");
                }
                out << " |\n";
            }
}

} // namespace

void write_array_summary(std::ostream &out, const Results &results) {
    // The smallest memcpy run stands for the whole array group: without it neither table is
    // written, even if other array benchmarks ran.
    if (!results.count("BM_ArrayMemcpy/8"))
        return;
    write_array_table(out, results, "BM_ArrayMemcpy", "memcpy");
    write_array_table(out, results, "BM_ArraySwapCopy", "swap copy");
}

void write_summary(std::ostream &out, const Results &results) {
    out << "| path | CORVUS | baseline | ratio | target |\n"
        << "|---|---|---|---|---|\n";
    const Row *end = kRows + sizeof kRows / sizeof kRows[0];
    // Each pass handles one group: next stops at the following row that names a section, or at the
    // end of the table.
    for (const Row *section = kRows; section != end;) {
        const Row *next = section + 1;
        while (next != end && !next->section)
            ++next;
        // The heading is printed only if at least one library benchmark of the group has a result,
        // so a filtered run shows no empty sections. A failed run counts too, which keeps its
        // error message visible.
        bool any = false;
        for (const Row *row = section; row != next; ++row)
            any = any || results.count(row->library);
        if (any) {
            out << "| **" << section->section << "** | | | | |\n";
            for (const Row *row = section; row != next; ++row)
                write_row(out, *row, results);
        }
        section = next;
    }
    write_array_summary(out, results);
}

} // namespace corvus::bench
