// Server-side checking of UNIX credentials, decoded into the dispatcher's area.
//
// The usual path reads the body in place, unit by unit, with the bounds checked before
// each stretch is read; when the stream cannot lend the body as one window, the
// credential filter does the same work. Both accept exactly the same bodies: at least
// the stamp, name, uid, gid, count and groups they announce, with trailing bytes
// ignored, a name of at most MACHINE_NAME_MAX and at most UNIX_GROUPS_MAX groups, the
// name length and group count within 16 bits. An id that is not the widening of a 16-bit
// id is read as nobody (-2), so that it never becomes another user, least of all root.
#include "lib/auth/auth_internal.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <cstring>

namespace corvus {
namespace {

// Stamp and name length.
constexpr uint16_t kHeadBytes = 2 * kXdrUnit;
// uid, gid and group count, after the name.
constexpr uint16_t kIdBytes = 3 * kXdrUnit;

void point_area_at_buffers(authunix_area *area) {
    area->parms.machinename = area->machinename_buffer;
    area->parms.gids = area->gids_buffer;
}

// An id unit read into a 16-bit id: the id it widens, else nobody.
int16_t take_id(const char *at) {
    return id_of_unit(load_unit(at));
}

} // namespace

auth_stat svcauth_unix_direct(const char *body, uint16_t length, authunix_area *area) {
    point_area_at_buffers(area);
    authunix_parms &parms = area->parms;
    if (length < kHeadBytes)
        return AUTH_BOGUS_CREDENTIAL;
    parms.stamp = load_unit(body);
    // Lengths and counts are compared whole, so a high half cannot hide a large one.
    uint32_t name_unit = load_unit(body + kXdrUnit);
    if (name_unit > MACHINE_NAME_MAX)
        return AUTH_BOGUS_CREDENTIAL;
    auto name_length = static_cast<uint16_t>(name_unit);
    uint16_t name_span = static_cast<uint16_t>(round4(name_length));
    // A body that ends before the group count is refused without the length line:
    // there is no group count to report.
    if (length < kHeadBytes + name_span + kIdBytes)
        return AUTH_BOGUS_CREDENTIAL;
    std::memcpy(area->machinename_buffer, body + kHeadBytes, name_length);
    area->machinename_buffer[name_length] = '\0';
    const char *ids = body + kHeadBytes + name_span;
    parms.uid = take_id(ids);
    parms.gid = take_id(ids + kXdrUnit);
    uint32_t count_unit = load_unit(ids + 2 * kXdrUnit);
    if (count_unit > UNIX_GROUPS_MAX)
        return AUTH_BOGUS_CREDENTIAL;
    auto group_count = static_cast<uint16_t>(count_unit);
    if ((5u + group_count) * kXdrUnit + name_span > length) {
        print_output("bad auth_len gid %d str %d auth %d\n", group_count, name_span, length);
        return AUTH_BOGUS_CREDENTIAL;
    }
    parms.gid_count = group_count;
    const char *groups = ids + kIdBytes;
    for (uint16_t i = 0; i < group_count; ++i)
        area->gids_buffer[i] = take_id(groups + i * kXdrUnit);
    return AUTH_OK;
}

auth_stat svcauth_unix_filtered(xdr_stream *stream, authunix_area *area) {
    point_area_at_buffers(area);
    return xdr_authunix_parms(stream, &area->parms) ? AUTH_OK : AUTH_BOGUS_CREDENTIAL;
}

} // namespace corvus

using namespace corvus;

extern "C" auth_stat _svcauth_unix(svc_request *request, rpc_msg *msg) {
    const opaque_auth &cred = msg->cbody.cred;
    // No body to read from at all.
    if (cred.body == nullptr)
        return AUTH_BOGUS_CREDENTIAL;
    auto *area = static_cast<authunix_area *>(request->decoded_credential);
    xdr_stream stream;
    xdrmem_create(&stream, cred.body, cred.length, XDR_DIR_DECODE);
    const char *window = cred.length <= INT16_MAX
                             ? xdr_inline_window(&stream, static_cast<int16_t>(cred.length))
                             : nullptr;
    auth_stat result = window != nullptr ? svcauth_unix_direct(window, cred.length, area)
                                         : svcauth_unix_filtered(&stream, area);
    if (result == AUTH_OK) {
        request->transport->verifier.flavor = AUTH_NULL;
        request->transport->verifier.length = 0;
    }
    xdr_destroy(&stream);
    return result;
}
