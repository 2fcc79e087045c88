/*
 * CORVUS local identity: the host name, user and group ids that UNIX credentials
 * carry. These share their names with the host C library's functions, so they are
 * declared here and not in the umbrella header; include this header instead of
 * <unistd.h>'s declarations where CORVUS's answers are wanted.
 */
#ifndef CORVUS_IDENTITY_H
#define CORVUS_IDENTITY_H

#include <corvus/corvus.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host name used when HOSTNAME is not set. */
#define DEFAULT_HOST_NAME "localhost"

/* HOSTNAME, else DEFAULT_HOST_NAME, copied with its NUL into the name_length bytes of
 * buffer: 0, or -1 (buffer untouched) when the name and its NUL do not fit. */
CORVUS_API int16_t gethostname(char *buffer, uint16_t name_length);
/* UNIX.UID / UNIX.GID, overridden by the shared segments; -1 when neither exists. */
CORVUS_API int16_t geteuid(void);
CORVUS_API int16_t getegid(void);
/* Always 0: no supplementary groups are known. */
CORVUS_API int16_t getgroups(int16_t capacity, int16_t *groups);

#ifdef __cplusplus
}
#endif

#endif /* CORVUS_IDENTITY_H */
