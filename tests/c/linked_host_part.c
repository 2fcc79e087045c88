/* The part of a program that knows nothing of CORVUS's identity queries: it includes
 * <unistd.h> and calls the C library's geteuid, getegid, gethostname and getgroups,
 * whose answers must be the system's whatever CORVUS the program links, shared or
 * static. The kernel's own answers stand beside them. The program's other part
 * (linked_library_part.c) calls CORVUS's queries by the same names. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

int library_part(void);

static int host_answers_are_the_systems(void) {
    struct utsname system;
    char name[256];
    if (uname(&system) != 0 || gethostname(name, sizeof name) != 0)
        return 0;
    return geteuid() == (uid_t)syscall(SYS_geteuid) && getegid() == (gid_t)syscall(SYS_getegid) &&
           strcmp(name, system.nodename) == 0 &&
           getgroups(0, NULL) == syscall(SYS_getgroups, 0, NULL);
}

int main(void) {
    if (!host_answers_are_the_systems()) {
        puts("C library: the identity functions are not the system's");
        return 1;
    }
    puts("C library: the identity functions are the system's");
    return library_part();
}
