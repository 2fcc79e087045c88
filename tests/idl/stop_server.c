/* The procedures of the test server of stop_server.x; its main is generated. */
#include "stop_server.h"

rpc_bool twice_1_svc(int16_t *args, int16_t *result, svc_request *request) {
    (void)request;
    *result = (int16_t)(*args * 2);
    return 1;
}

rpc_bool twice_2_svc(int16_t *args, int16_t *result, svc_request *request) {
    (void)request;
    *result = (int16_t)(*args * 4);
    return 1;
}
