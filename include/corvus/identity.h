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

/* The library exports each query only as the version name@CORVUS_1, which is not the
 * default version of the name, and the declarations below bind to that version. The
 * link editor binds a reference to a non-default version only when the reference
 * names it, so a program, or a part of one, that does not include this header keeps
 * the C library's functions of the same names, linked shared or static. */
#if defined(__GNUC__)
#define CORVUS_IDENTITY_LABEL(name) __asm__("corvus_identity_" #name)
#define CORVUS_IDENTITY_VERSION(name)                                                              \
    __asm__(".symver corvus_identity_" #name ", " #name "@CORVUS_1");
#else
#define CORVUS_IDENTITY_LABEL(name)
#define CORVUS_IDENTITY_VERSION(name)
#endif

/* HOSTNAME, else DEFAULT_HOST_NAME, copied with its NUL into the name_length bytes of
 * buffer: 0, or -1 (buffer untouched) when the name and its NUL do not fit. */
CORVUS_API int16_t gethostname(char *buffer, uint16_t name_length)
    CORVUS_IDENTITY_LABEL(gethostname);
/* UNIX.UID / UNIX.GID, overridden by the shared segments; -1 when neither exists. */
CORVUS_API int16_t geteuid(void) CORVUS_IDENTITY_LABEL(geteuid);
CORVUS_API int16_t getegid(void) CORVUS_IDENTITY_LABEL(getegid);
/* Always 0: no supplementary groups are known. */
CORVUS_API int16_t getgroups(int16_t capacity, int16_t *groups) CORVUS_IDENTITY_LABEL(getgroups);

CORVUS_IDENTITY_VERSION(gethostname)
CORVUS_IDENTITY_VERSION(geteuid)
CORVUS_IDENTITY_VERSION(getegid)
CORVUS_IDENTITY_VERSION(getgroups)

#ifdef __cplusplus
}
#endif

#endif /* CORVUS_IDENTITY_H */
