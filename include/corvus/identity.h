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

/* The host name, copied with its NUL into buffer; 0, or -1 with the buffer untouched.
 * name_length is the LONGEST NAME taken, NOT the buffer's size as in POSIX: HOSTNAME of
 * up to name_length characters is copied, so the buffer must hold name_length + 1 bytes
 * (pass 255 for a 256-byte buffer; 256 characters then give -1). When HOSTNAME is not
 * set, DEFAULT_HOST_NAME is copied if it and its NUL fit within name_length. */
CORVUS_API int16_t gethostname(char *buffer, uint16_t name_length)
    CORVUS_IDENTITY_LABEL(gethostname);
/* UNIX.UID / UNIX.GID, overridden by the shared segments; -1 when neither exists. The
 * variable is decimal text; a value from -32768 to 65535 is the 16-bit id it spells
 * (65535 is -1), any other is -2 (65534, "nobody"), never its low 16 bits. */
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
