// Printing of call outcomes and of client-creation failures.
#include <corvus/corvus.h>

extern "C" {
// Zero at load: no creation has failed yet (status RPC_SUCCESS).
rpc_create_error rpc_cerr = {};
}
