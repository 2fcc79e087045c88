/* Encodes a small record with XDR, prints its bytes, and decodes it back. */
#include <corvus/corvus.h>

#include <stdio.h>
#include <string.h>

typedef struct employee {
    int32_t id;
    char *name;
    int16_t grade;
    double salary;
} employee;

/* One filter serves both directions, since the stream decides whether a field is written or read.
   The order of the calls is the wire order, and && stops at the first field that fails. */
static rpc_bool xdr_employee(xdr_stream *stream, employee *e) {
    return xdr_long(stream, &e->id) && xdr_string(stream, &e->name, 64) &&
           xdr_int(stream, &e->grade) && xdr_double(stream, &e->salary);
}

int main(void) {
    char buffer[128];
    employee out = {42, "Ada Lovelace", -3, 1843.5};
    /* The null name makes the decoder allocate the string, which is why xdr_free is called on it
       at the end. */
    employee in = {0, NULL, 0, 0.0};
    xdr_stream stream;
    uint16_t used;
    uint16_t i;

    xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
    if (!xdr_employee(&stream, &out)) {
        fputs("encoding failed\n", stderr);
        return 1;
    }
    /* Here 32: 4 for the id, 4 + 12 for the name, 4 for the grade widened to FF FF FF FD, 8 for
       the salary. */
    used = stream.ops->get_position(&stream);
    printf("encoded %u bytes:\n", (unsigned)used);
    for (i = 0; i < used; ++i)
        printf("%02X%s", (unsigned char)buffer[i], (i % 16 == 15 || i + 1 == used) ? "\n" : " ");

    xdrmem_create(&stream, buffer, used, XDR_DIR_DECODE);
    if (!xdr_employee(&stream, &in)) {
        fputs("decoding failed\n", stderr);
        return 1;
    }
    printf("decoded: id %ld, name \"%s\", grade %d, salary %.1f\n", (long)in.id, in.name,
           (int)in.grade, in.salary);
    xdr_free(XDR_FILTER(xdr_wrapstring), &in.name);
    return strcmp(in.name ? in.name : "", "") == 0 ? 0 : 1;
}
