/* arc4random for the shipped programs, which need at most glibc 2.34: the static
 * libstdc++ of the build machine's compiler was configured against glibc 2.36 and calls
 * it (std::random_device), so each shipped program brings its own, from getrandom(2)
 * (glibc 2.25), as glibc's own does. Hidden, so it never stands in for the system's
 * one for anything else in the process. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
    uint32_t value = 0;
    unsigned char* at = (unsigned char*)&value;
    size_t left = sizeof value;
    while (left > 0) {
        const ssize_t n = getrandom(at, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            abort(); /* no entropy source at all: glibc's own gives up the same way */
        }
        at += n;
        left -= (size_t)n;
    }
    return value;
}
