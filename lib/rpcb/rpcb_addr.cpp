// Universal addresses of IPv4 and IPv6 (RFC 1833 section 2, RFC 5665) both ways, and the
// netids of the internet transports.
//
// The texts are read and written here rather than by the host's conversions, so that
// what is refused does not depend on the host: every decimal part 0 to 255 without a
// leading zero, the IPv6 text form of RFC 4291 with no scope, and the canonical form of
// RFC 5952 on output.
#include <corvus/rpcb.h>

#include "lib/platform/platform.h"

#include <cstring>

namespace {

// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255.255.255": nothing longer can be one.
constexpr size_t kLongestText = RPCB_INET_UADDR_SIZE - 1;

struct span {
    const char *begin;
    const char *end;
    size_t size() const { return static_cast<size_t>(end - begin); }
};

const char *find_last(span s, char c) {
    for (const char *p = s.end; p != s.begin; --p)
        if (p[-1] == c)
            return p - 1;
    return nullptr;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A decimal part of 0 to 255: one to three digits, no sign, no leading zero (a leading
// zero reads as octal to some readers, so such a text has no one meaning).
bool parse_byte(span s, uint8_t *value) {
    if (s.size() == 0 || s.size() > 3 || (s.size() > 1 && *s.begin == '0'))
        return false;
    unsigned number = 0;
    for (const char *p = s.begin; p != s.end; ++p) {
        if (!is_digit(*p))
            return false;
        number = number * 10 + static_cast<unsigned>(*p - '0');
    }
    if (number > 255)
        return false;
    *value = static_cast<uint8_t>(number);
    return true;
}

// Exactly count decimal parts separated by single dots.
bool parse_dotted(span s, uint8_t *bytes, int count) {
    const char *part = s.begin;
    for (int i = 0; i < count; ++i) {
        const char *dot = static_cast<const char *>(std::memchr(part, '.', s.end - part));
        bool last = i == count - 1;
        if (last != (dot == nullptr))
            return false;
        if (!parse_byte({part, last ? s.end : dot}, &bytes[i]))
            return false;
        part = last ? s.end : dot + 1;
    }
    return true;
}

// The port: the last two parts. The rest, the address, is what comes before them.
bool split_port(span text, span *address, uint16_t *port) {
    const char *last = find_last(text, '.');
    if (!last)
        return false;
    const char *second = find_last({text.begin, last}, '.');
    if (!second)
        return false;
    uint8_t high = 0, low = 0;
    if (!parse_byte({second + 1, last}, &high) || !parse_byte({last + 1, text.end}, &low))
        return false;
    *address = {text.begin, second};
    *port = static_cast<uint16_t>(high << 8 | low);
    return true;
}

// A group of one to four hexadecimal digits; *end is where it stops.
bool parse_group(span s, uint16_t *group, const char **end) {
    const char *p = s.begin;
    unsigned value = 0;
    while (p != s.end && hex_value(*p) >= 0 && p - s.begin < 5) {
        value = value << 4 | static_cast<unsigned>(hex_value(*p));
        ++p;
    }
    size_t digits = static_cast<size_t>(p - s.begin);
    if (digits == 0 || digits > 4)
        return false;
    *group = static_cast<uint16_t>(value);
    *end = p;
    return true;
}

// Whether the hexadecimal digits from p run into a dot: an embedded IPv4 address.
bool starts_ipv4(span s) {
    const char *p = s.begin;
    while (p != s.end && hex_value(*p) >= 0)
        ++p;
    return p != s.end && *p == '.';
}

// The RFC 4291 text form: eight groups, or fewer around one "::" standing for one or more
// zero groups; the last two groups may be written as an IPv4 address.
bool parse_ipv6(span s, uint8_t address[16]) {
    uint16_t groups[8] = {};
    int count = 0;
    int gap = -1; // the group index where "::" stands
    const char *p = s.begin;
    if (p != s.end && *p == ':') {
        if (s.end - p < 2 || p[1] != ':')
            return false;
        gap = 0;
        p += 2;
    }
    while (p != s.end) {
        if (starts_ipv4({p, s.end})) {
            uint8_t v4[4];
            if (count > 6 || !parse_dotted({p, s.end}, v4, 4))
                return false;
            groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
            break;
        }
        if (count == 8 || !parse_group({p, s.end}, &groups[count], &p))
            return false;
        ++count;
        if (p == s.end)
            break;
        if (*p != ':' || ++p == s.end)
            return false; // not a separator, or a colon at the end
        if (*p == ':') {
            if (gap >= 0)
                return false; // a second "::"
            gap = count;
            if (++p != s.end && *p == ':')
                return false; // ":::"
        }
    }
    if (gap < 0 ? count != 8 : count > 7)
        return false;
    uint16_t expanded[8] = {};
    int tail = gap < 0 ? 0 : count - gap;
    for (int i = 0; i < count - tail; ++i)
        expanded[i] = groups[i];
    for (int i = 0; i < tail; ++i)
        expanded[8 - tail + i] = groups[gap + i];
    for (int i = 0; i < 8; ++i) {
        address[2 * i] = static_cast<uint8_t>(expanded[i] >> 8);
        address[2 * i + 1] = static_cast<uint8_t>(expanded[i]);
    }
    return true;
}

// ---- Writing ----

struct writer {
    char *at;
    char *end; // one past the last byte that may hold text (room for the zero kept)
    bool ok = true;
    void put(char c) {
        if (at == end)
            ok = false;
        else
            *at++ = c;
    }
    void put_decimal(unsigned value) {
        char digits[3];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            put(digits[--n]);
    }
    void put_hex(unsigned group) {
        static const char kDigits[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (group >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                put(kDigits[digit]);
                started = true;
            }
        }
    }
};

void put_ipv4(writer &w, const uint8_t *bytes) {
    for (int i = 0; i < 4; ++i) {
        if (i)
            w.put('.');
        w.put_decimal(bytes[i]);
    }
}

bool is_mapped_ipv4(const uint16_t *groups) {
    return groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
           groups[5] == 0xFFFF;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::"; an IPv4-mapped address in its mixed form.
void put_ipv6(writer &w, const uint8_t *bytes) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    if (is_mapped_ipv4(groups)) {
        for (const char *p = "::ffff:"; *p; ++p)
            w.put(*p);
        put_ipv4(w, bytes + 12);
        return;
    }
    int run_start = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > run_length && j - i >= 2) {
            run_start = i;
            run_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            w.put(':');
            w.put(':');
            i += run_length - 1;
            continue;
        }
        if (i != 0 && i != run_start + run_length)
            w.put(':');
        w.put_hex(groups[i]);
    }
}

void put_port(writer &w, uint16_t network_port) {
    uint16_t port = corvus::bswap(network_port);
    w.put('.');
    w.put_decimal(port >> 8);
    w.put('.');
    w.put_decimal(port & 0xFF);
}

// ---- Netids ----

constexpr rpcb_transport kTransports[] = {
    {"udp", AF_INET, SOCK_DGRAM, IPPROTO_UDP, RPCB_NC_TPI_CLTS, "inet", "udp"},
    {"tcp", AF_INET, SOCK_STREAM, IPPROTO_TCP, RPCB_NC_TPI_COTS_ORD, "inet", "tcp"},
    {"udp6", AF_INET6, SOCK_DGRAM, IPPROTO_UDP, RPCB_NC_TPI_CLTS, "inet6", "udp"},
    {"tcp6", AF_INET6, SOCK_STREAM, IPPROTO_TCP, RPCB_NC_TPI_COTS_ORD, "inet6", "tcp"},
};

} // namespace

extern "C" {

rpc_bool rpcb_taddr2uaddr(const sockaddr *address, uint16_t length, char *text, uint16_t size) {
    if (!address || !text || size == 0)
        return 0;
    char written[RPCB_INET_UADDR_SIZE];
    writer w{written, written + kLongestText};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        put_ipv4(w, reinterpret_cast<const uint8_t *>(&in.sin_addr));
        put_port(w, in.sin_port);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        put_ipv6(w, in6.sin6_addr.s6_addr);
        put_port(w, in6.sin6_port);
    } else {
        return 0;
    }
    size_t used = static_cast<size_t>(w.at - written);
    if (!w.ok || used + 1 > size)
        return 0;
    std::memcpy(text, written, used);
    text[used] = '\0';
    return 1;
}

rpc_bool rpcb_uaddr2taddr(const char *text, int16_t family, sockaddr *address, uint16_t *length) {
    if (!text || !address || !length)
        return 0;
    size_t size = strnlen(text, kLongestText + 1);
    if (size > kLongestText)
        return 0;
    span whole{text, text + size};
    if (family == AF_UNSPEC)
        family = std::memchr(text, ':', size) ? AF_INET6 : AF_INET;
    span host{};
    uint16_t port = 0;
    if (!split_port(whole, &host, &port))
        return 0;
    if (family == AF_INET) {
        sockaddr_in in{};
        if (*length < sizeof in ||
            !parse_dotted(host, reinterpret_cast<uint8_t *>(&in.sin_addr), 4))
            return 0;
        in.sin_family = AF_INET;
        in.sin_port = corvus::bswap(port);
        std::memcpy(address, &in, sizeof in);
        *length = sizeof in;
        return 1;
    }
    if (family == AF_INET6) {
        sockaddr_in6 in6{};
        if (*length < sizeof in6 || !parse_ipv6(host, in6.sin6_addr.s6_addr))
            return 0;
        in6.sin6_family = AF_INET6;
        in6.sin6_port = corvus::bswap(port);
        std::memcpy(address, &in6, sizeof in6);
        *length = sizeof in6;
        return 1;
    }
    return 0;
}

const rpcb_transport *rpcb_transport_of_netid(const char *netid) {
    if (!netid)
        return nullptr;
    for (const rpcb_transport &t : kTransports)
        if (std::strcmp(t.netid, netid) == 0)
            return &t;
    return nullptr;
}

const rpcb_transport *rpcb_transport_of(int16_t family, int16_t protocol) {
    for (const rpcb_transport &t : kTransports)
        if (t.family == family && t.protocol == protocol)
            return &t;
    return nullptr;
}

} // extern "C"
