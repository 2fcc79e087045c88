/* A C program that encodes four longs with xdr_vector on a memory stream whose window
 * operation counts its calls, and prints how many windows were asked for and the bytes.
 * Built with -DOWN_XDR_LONG it defines an xdr_long of its own, which writes each value
 * plus 0x100: the library must then call it, not take the elements for its own filter's. */
#include <corvus/corvus.h>

#include <stdio.h>

static const xdr_stream_ops *memory_ops;
static int windows;

static void *counting_window(xdr_stream *stream, int16_t length) {
    ++windows;
    return memory_ops->inline_window(stream, length);
}

#ifdef OWN_XDR_LONG
rpc_bool xdr_long(xdr_stream *stream, int32_t *value) {
    int32_t marked = *value + 0x100;
    if (stream->direction != XDR_DIR_ENCODE)
        return 0;
    return stream->ops->put_long(stream, &marked);
}
#endif

int main(void) {
    unsigned char buffer[16];
    int32_t values[4] = {1, 2, 3, 4};
    xdr_stream stream;
    xdr_stream_ops ops;
    int i;
    xdrmem_create(&stream, (char *)buffer, sizeof buffer, XDR_DIR_ENCODE);
    memory_ops = stream.ops;
    ops = *stream.ops;
    ops.inline_window = counting_window;
    stream.ops = &ops;
    if (!xdr_vector(&stream, (char *)values, 4, 4, XDR_FILTER(xdr_long))) {
        printf("failed\n");
        return 1;
    }
    printf("windows %d bytes", windows);
    for (i = 0; i < 16; ++i)
        printf("%s%02X", i % 4 ? "" : " ", buffer[i]);
    printf("\n");
    return 0;
}
