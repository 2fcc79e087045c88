/* The procedure a user writes for the greeting service. */
#include "greet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

rpc_bool greet_1_svc(who *args, greeting *result, svc_request *request) {
    size_t size = strlen(*args) + 8;
    (void)request;
    *result = malloc(size);
    if (*result == NULL)
        return 0;
    snprintf(*result, size, "hello, %s", *args);
    return 1;
}
