// Port-mapper version 3 and 4 records and universal addresses from anywhere. The first
// byte picks what the rest is read as: a binding, a list of bindings (also with the
// bounded decode), a transport address, a list of address entries, the statistics of the
// three versions, an indirect call's answer, or a universal address text. Each decoder
// accepts exactly what a walk of the RFC 1833 wire form accepts, encodes it back, and
// releases all it allocated; a text that reads as an address is written back in a form
// that reads as the same address.
#include <corvus/rpcb.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"
#include "lib/rpcb/rpcb_internal.h"

#include <cstring>
#include <memory>
#include <string>

namespace corvus::fuzz {
namespace {

// Strings: counted bytes of at most maximum. One with a NUL inside decodes, but encodes
// only up to the NUL, so such an input has no encoding to compare with.
struct StringWalk {
    std::shared_ptr<bool> saw_nul = std::make_shared<bool>(false);
    bool operator()(WireWalk &w, uint16_t maximum) const {
        if (!walk_counted_bytes(w, maximum))
            return false;
        if (std::memchr(w.last_bytes(), 0, w.last_length()))
            *saw_nul = true;
        return true;
    }
};

// A chain of optionals, each element walked by element.
template <typename Element>
bool walk_chain(WireWalk &w, Element element) {
    for (;;) {
        bool more;
        if (!w.flag(&more))
            return false;
        if (!more)
            return true;
        if (!element(w))
            return false;
    }
}

bool walk_binding(WireWalk &w, const StringWalk &text) {
    return w.unit() && w.unit() && text(w, RPCB_NETID_MAX) && text(w, RPCB_UADDR_MAX) &&
           text(w, RPCB_OWNER_MAX);
}

bool walk_entry(WireWalk &w, const StringWalk &text) {
    return text(w, RPCB_UADDR_MAX) && text(w, RPCB_NETID_MAX) && w.unit() &&
           text(w, RPCB_NETID_MAX) && text(w, RPCB_NETID_MAX);
}

bool walk_stat(WireWalk &w, const StringWalk &text) {
    for (int i = 0; i < RPCBSTAT_HIGHPROC + 2; ++i)
        if (!w.unit())
            return false;
    auto lookup = [&](WireWalk &v) {
        return v.unit() && v.unit() && v.unit() && v.unit() && text(v, RPCB_NETID_MAX);
    };
    auto call = [&](WireWalk &v) {
        return v.unit() && v.unit() && v.unit() && v.unit() && v.unit() && v.unit() &&
               text(v, RPCB_NETID_MAX);
    };
    return walk_chain(w, lookup) && walk_chain(w, call);
}

template <typename Record>
MemoryDecoder<Record> decoder_of(std::function<rpc_bool(xdr_stream *, Record &)> filter,
                                 std::function<bool(WireWalk &, const StringWalk &)> walk) {
    MemoryDecoder<Record> decoder;
    StringWalk text;
    decoder.filter = std::move(filter);
    decoder.walk = [walk, text](WireWalk &w) {
        *text.saw_nul = false;
        return walk(w, text);
    };
    decoder.encodes_back = [text](const WireWalk &) { return !*text.saw_nul; };
    return decoder;
}

// Bindings a list announces before its end (or before the input does).
uint32_t bindings_in(const uint8_t *data, size_t size) {
    WireWalk w(data, size);
    StringWalk text;
    uint32_t count = 0;
    bool more;
    while (w.flag(&more) && more && walk_binding(w, text))
        ++count;
    return count;
}

void fuzz_bindings(const uint8_t *data, size_t size) {
    check_memory_decoder(
        decoder_of<rpcb>([](xdr_stream *s, rpcb &b) { return xdr_rpcb(s, &b); }, walk_binding),
        data, size);
    auto list_walk = [](WireWalk &w, const StringWalk &text) {
        return walk_chain(w, [&](WireWalk &v) { return walk_binding(v, text); });
    };
    check_memory_decoder(
        decoder_of<rpcblist *>([](xdr_stream *s, rpcblist *&l) { return xdr_rpcblist(s, &l); },
                               list_walk),
        data, size);
    uint32_t bound = input_hash(data, size) % 8;
    auto bounded_walk = [bound, list_walk](WireWalk &w, const StringWalk &text) {
        if (bindings_in(w.data(), w.size()) > bound)
            return w.refuse();
        return list_walk(w, text);
    };
    check_memory_decoder(
        decoder_of<rpcblist *>(
            [bound](xdr_stream *s, rpcblist *&l) { return xdr_rpcblist_bounded(s, &l, bound); },
            bounded_walk),
        data, size);
}

void fuzz_netbuf(const uint8_t *data, size_t size) {
    check_memory_decoder(decoder_of<rpcb_netbuf>(
                             [](xdr_stream *s, rpcb_netbuf &n) { return xdr_rpcb_netbuf(s, &n); },
                             [](WireWalk &w, const StringWalk &) {
                                 return w.count() && walk_counted_bytes(w, RPCB_TADDR_MAX);
                             }),
                         data, size);
}

void fuzz_entries(const uint8_t *data, size_t size) {
    check_memory_decoder(
        decoder_of<rpcb_entry_list *>(
            [](xdr_stream *s, rpcb_entry_list *&l) { return xdr_rpcb_entry_list(s, &l); },
            [](WireWalk &w, const StringWalk &text) {
                return walk_chain(w, [&](WireWalk &v) { return walk_entry(v, text); });
            }),
        data, size);
}

struct Stats {
    rpcb_stat_byvers stats{};
};

void fuzz_stats(const uint8_t *data, size_t size) {
    check_memory_decoder(
        decoder_of<Stats>(
            [](xdr_stream *s, Stats &st) { return xdr_rpcb_stat_byvers(s, st.stats); },
            [](WireWalk &w, const StringWalk &text) {
                return walk_stat(w, text) && walk_stat(w, text) && walk_stat(w, text);
            }),
        data, size);
}

// The answer's results are counted bytes; their length unit is written anew from what
// the results filter wrote.
struct CallResult {
    rpcb_rmtcallres result{};
    CountedBytes results;
};

void fuzz_remote_call_result(const uint8_t *data, size_t size) {
    auto decoder = decoder_of<CallResult>(
        [](xdr_stream *s, CallResult &r) {
            r.result.result_object = &r.results;
            r.result.result_filter = XDR_FILTER(xdr_counted_results);
            return xdr_rpcb_rmtcallres(s, &r.result);
        },
        [](WireWalk &w, const StringWalk &text) {
            if (!text(w, RPCB_UADDR_MAX))
                return false;
            size_t length_at = w.canonical().size();
            if (!w.count() || !walk_counted_bytes(w, kResultsMaximum))
                return false;
            size_t written = w.canonical().size() - length_at - 4;
            w.rewrite_canonical(length_at, length_at + 4,
                                test::unit(static_cast<uint32_t>(written)));
            return true;
        });
    check_memory_decoder(decoder, data, size);
}

// Any text: refused, or read as an address that is written back as a text that reads as
// the same address.
void fuzz_universal_address(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    uint16_t length = sizeof address;
    if (!rpcb_uaddr2taddr(text.c_str(), AF_UNSPEC, reinterpret_cast<sockaddr *>(&address), &length))
        return;
    FUZZ_CHECK(length == sizeof(sockaddr_in) || length == sizeof(sockaddr_in6));
    FUZZ_CHECK(std::strlen(text.c_str()) < RPCB_INET_UADDR_SIZE);
    char written[RPCB_INET_UADDR_SIZE];
    FUZZ_CHECK(
        rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&address), length, written, sizeof written));
    sockaddr_storage again;
    std::memset(&again, 0, sizeof again);
    uint16_t again_length = sizeof again;
    FUZZ_CHECK(
        rpcb_uaddr2taddr(written, AF_UNSPEC, reinterpret_cast<sockaddr *>(&again), &again_length));
    FUZZ_CHECK_DETAIL(again_length == length && std::memcmp(&again, &address, length) == 0,
                      text + " -> " + written);
    char rewritten[RPCB_INET_UADDR_SIZE];
    FUZZ_CHECK(rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&again), again_length, rewritten,
                                sizeof rewritten));
    FUZZ_CHECK(std::strcmp(written, rewritten) == 0);
}

} // namespace

int fuzz_rpcb(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t *rest = data + 1;
    size_t rest_size = size - 1;
    switch (data[0] % 7) {
    case 0:
        fuzz_bindings(rest, rest_size);
        break;
    case 1:
        fuzz_netbuf(rest, rest_size);
        break;
    case 2:
        fuzz_entries(rest, rest_size);
        break;
    case 3:
        fuzz_stats(rest, rest_size);
        break;
    case 4:
        fuzz_remote_call_result(rest, rest_size);
        break;
    default:
        fuzz_universal_address(rest, rest_size);
        break;
    }
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_rpcb)
