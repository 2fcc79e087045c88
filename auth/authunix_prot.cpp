// The UNIX credential record on the wire.
#include "xdr/xdr_internal.h"

using namespace corvus;

// The && chain stops at the first filter that fails, so the order of the fields on the wire is the
// order of these calls.
extern "C" rpc_bool xdr_authunix_parms(xdr_stream *s, authunix_parms *parms) {
    return xdr_u_long(s, &parms->stamp) && xdr_string(s, &parms->machinename, MACHINE_NAME_MAX) &&
           xdr_int(s, &parms->uid) && xdr_int(s, &parms->gid) &&
           xdr_array(s, reinterpret_cast<char **>(&parms->gids), &parms->gid_count, UNIX_GROUPS_MAX,
                     sizeof(int16_t), as_filter(&xdr_int));
}
