/* The umbrella header alone, in strict C11 with no feature macros at all. */
#include <corvus/corvus.h>

int plain_c11_memory_stream(void);

int plain_c11_memory_stream(void) {
    char buffer[8] = {0};
    xdr_stream stream;
    unsigned char byte = 0xFF;
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
    return xdr_u_char(&stream, &byte) && stream.ops->get_position(&stream) == 4;
}
