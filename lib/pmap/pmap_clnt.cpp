// The local port mapper: the machine's own address, and registering and withdrawing
// mappings there.
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/pmap/pmap_internal.h"

#include <cstring>

namespace corvus {
namespace {

constexpr int16_t kConfigurationBufferSize = 512;
constexpr int16_t kConfigurationRequestLength = 6;
constexpr int16_t kInterfaceRecordLength = 32;

// Nothing sensible can be done without the interface list: the process ends.
void fail_interface_request(const char *text) {
    platform_perror(text);
    platform_exit(1);
}

bool interface_is_up(int16_t socket, const ifreq_record &record) {
    ifreq_record copy = record;
    if (platform_ioctl(socket, kSIOCGIFFLAGS, &copy, kInterfaceRecordLength) < 0) {
        fail_interface_request("get_myaddress: ioctl");
        return false;
    }
    return (copy.flags & kIFF_UP) != 0;
}

// Takes the first interface that is up with an IPv4 address; the caller's record stays
// as it was when there is none.
void take_first_usable_address(int16_t socket, const ifreq_record *records, int16_t length,
                               sockaddr_in *address) {
    int16_t usable = length < kConfigurationBufferSize ? length : kConfigurationBufferSize;
    for (int16_t i = 0; (i + 1) * kInterfaceRecordLength <= usable; ++i) {
        if (!interface_is_up(socket, records[i]) || records[i].address.sin_family != AF_INET)
            continue;
        std::memcpy(address, &records[i].address, sizeof *address);
        address->sin_port = bswap(PMAP_PORT);
        return;
    }
}

// One call to the port mapper of this machine over a client of its own; the client is
// destroyed and its socket closed before returning. complaint: printed with the call's
// outcome when it fails (null: nothing printed).
rpc_bool call_local_port_mapper(uint32_t procedure, pmap *mapping, const char *complaint) {
    int16_t socket = ANY_SOCKET;
    sockaddr_in local{};
    get_myaddress(&local);
    // Without an IPv4 address of our own there is nowhere to send to.
    if (local.sin_family != AF_INET)
        return 0;
    rpc_client *client = port_mapper_client(&local, &socket);
    if (client == nullptr)
        return 0;
    rpc_bool answer = 0;
    rpc_status status = client->ops->call(client, procedure, XDR_FILTER(xdr_pmap), mapping,
                                          XDR_FILTER(xdr_bool), &answer, kPmapTotalTimeout);
    if (status != RPC_SUCCESS) {
        if (complaint != nullptr)
            clnt_perror(client, complaint);
        answer = 0;
    }
    client->ops->destroy(client);
    platform_soclose(socket);
    return answer;
}

} // namespace
} // namespace corvus

using namespace corvus;

extern "C" {

void get_myaddress(sockaddr_in *address) {
    int16_t socket = platform_socket(AF_INET, SOCK_DGRAM, 0);
    if (socket < 0) {
        fail_interface_request("get_myaddress: socket");
        return;
    }
    ifreq_record records[kConfigurationBufferSize / kInterfaceRecordLength];
    ifconf_record configuration = {kConfigurationBufferSize, records};
    if (platform_ioctl(socket, kSIOCGIFCONF, &configuration, kConfigurationRequestLength) < 0) {
        fail_interface_request("get_myaddress: ioctl (get interface configuration)");
        return;
    }
    take_first_usable_address(socket, records, configuration.length, address);
    platform_soclose(socket);
}

rpc_bool pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port) {
    pmap mapping = {program, version, protocol, port};
    return call_local_port_mapper(PMAPPROC_SET, &mapping, "Cannot register service");
}

rpc_bool pmap_unset(uint32_t program, uint32_t version) {
    pmap mapping = {program, version, 0, 0};
    return call_local_port_mapper(PMAPPROC_UNSET, &mapping, nullptr);
}

} // extern "C"
