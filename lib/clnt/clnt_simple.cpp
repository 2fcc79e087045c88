// One call by host name, through a UDP client kept for the next call to the same host,
// program and version.
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"

#include <cstring>

#include <netdb.h>

namespace corvus {
namespace {

constexpr uint16_t kHostNameSize = 256;
constexpr timeval kRetryWait = {5, 0};
constexpr timeval kTotalTimeout = {25, 0};

// Per process; the client and its socket stay until the process ends.
struct callrpc_cache {
    uint32_t program;
    uint32_t version;
    char *host_name;
    int16_t socket;
    int32_t valid;
    rpc_client *client;
};

callrpc_cache cache = {0, 0, nullptr, ANY_SOCKET, 0, nullptr};

bool cache_serves(const char *host, uint32_t program, uint32_t version) {
    return cache.valid && cache.program == program && cache.version == version &&
           std::strcmp(cache.host_name, host) == 0;
}

void drop_cached_client() {
    cache.valid = 0;
    if (cache.socket >= 0)
        platform_soclose(cache.socket);
    cache.socket = ANY_SOCKET;
    if (cache.client != nullptr)
        cache.client->ops->destroy(cache.client);
    cache.client = nullptr;
}

// The server's address with port 0, from the host's first address. Only an IPv4 address
// of four bytes fits the record; a name that the buffer cannot keep is not looked up.
bool resolve(const char *host, sockaddr_in *address) {
    if (std::strlen(host) >= kHostNameSize)
        return false;
    const hostent *entry = platform_gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
        return false;
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    std::memcpy(&address->sin_addr, entry->h_addr_list[0], 4);
    return true;
}

// The cached client for the host, program and version, made anew when the cache holds
// another one or none; null with the reason in *status.
rpc_client *client_for(const char *host, uint32_t program, uint32_t version, rpc_status *status) {
    if (cache_serves(host, program, version))
        return cache.client;
    drop_cached_client();
    sockaddr_in address;
    if (!resolve(host, &address)) {
        *status = RPC_UNKNOWNHOST;
        return nullptr;
    }
    cache.client = clntudp_create(&address, program, version, kRetryWait, &cache.socket);
    if (cache.client == nullptr) {
        *status = rpc_cerr.status;
        return nullptr;
    }
    cache.valid = 1;
    cache.program = program;
    cache.version = version;
    std::strcpy(cache.host_name, host);
    return cache.client;
}

} // namespace

int16_t callrpc_cached_socket() {
    return cache.socket;
}

void forget_callrpc_cache() {
    drop_cached_client();
    mem_free(cache.host_name);
    cache = {0, 0, nullptr, ANY_SOCKET, 0, nullptr};
}

} // namespace corvus

using namespace corvus;

extern "C" int16_t callrpc(const char *host, uint32_t program, uint32_t version, uint32_t procedure,
                           xdr_filter encode_args, void *args, xdr_filter decode_results,
                           void *results) {
    // Without the buffer nothing can be cached; the next call tries again.
    if (cache.host_name == nullptr) {
        cache.host_name = static_cast<char *>(mem_alloc(kHostNameSize));
        if (cache.host_name == nullptr) {
            report_out_of_memory("callrpc");
            return RPC_SYSTEM_ERROR;
        }
        cache.host_name[0] = '\0';
    }
    rpc_status status = RPC_SUCCESS;
    rpc_client *client = client_for(host, program, version, &status);
    if (client == nullptr)
        return status;
    status = client->ops->call(client, procedure, encode_args, args, decode_results, results,
                               kTotalTimeout);
    if (status != RPC_SUCCESS)
        cache.valid = 0;
    return status;
}
