/* Compiles as strict C11 beside <unistd.h> and links against libcorvus.so. */
#include <unistd.h>

#include <corvus/corvus.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    char buffer[16];
    xdr_stream stream;
    int32_t value = 1;
    rpc_msg msg;

    memset(&msg, 0, sizeof msg);
    msg.rbody.areply.mismatch_info.low = 1; /* the dotted member paths exist */
    msg.cbody.prog = 100000;

    xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
    if (!xdr_long(&stream, &value))
        return 1;
    if (memcmp(buffer, "\0\0\0\1", 4) != 0)
        return 2;
    if (rpc_cerr.status != RPC_SUCCESS)
        return 3;
    puts("c interface ok");
    return 0;
}
