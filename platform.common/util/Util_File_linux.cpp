#include "Util_File.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace _Util {

std::string getModuleName() {
    Dl_info info {};
    link_map* image = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&getModuleName), &info, reinterpret_cast<void**>(&image), RTLD_DL_LINKMAP) == 0)
        return {};
    std::string file;
    if (image && !image->l_prev) {
        // The main program: the loader knows it only by the name it was started with,
        // which may be relative, so ask the kernel.
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        if (n > 0) file.assign(buffer, static_cast<size_t>(n));
    } else if (info.dli_fname) {
        file = info.dli_fname;
    }
    return getParentPath(file);
}

namespace _fs {

int renameNoReplace(const char* src, const char* dst) {
    if (::renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // File systems without the flag: check, then rename (not atomic, but the best there is).
    struct stat st {};
    if (::lstat(dst, &st) == 0) return EEXIST;
    return ::rename(src, dst) == 0 ? 0 : errno;
}

int renameExchange(const char* a, const char* b) {
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

} // namespace _fs

} // namespace _Util
