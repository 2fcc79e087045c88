// The UNIX credential record on the wire.
#include "lib/xdr/xdr_internal.h"

using namespace corvus;

// The ids are identities, not plain values: a uid, gid or group id that no 16-bit id
// widens to is nobody (-2), never its low 16 bits (uid 65536 is not root).
extern "C" rpc_bool xdr_authunix_parms(xdr_stream *s, authunix_parms *parms) {
    return xdr_u_long(s, &parms->stamp) && xdr_string(s, &parms->machinename, MACHINE_NAME_MAX) &&
           xdr_identity(s, &parms->uid) && xdr_identity(s, &parms->gid) &&
           xdr_array(s, reinterpret_cast<char **>(&parms->gids), &parms->gid_count, UNIX_GROUPS_MAX,
                     sizeof(int16_t), as_filter(&xdr_identity));
}
