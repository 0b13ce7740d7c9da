/*
 * Asks the system about free space and write access of /dev/shm on each call, and otherwise names
 * the temporary folder.
 */
#include "Scratch.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

namespace hovtest {

std::string scratchBase(uint64_t needBytes) {
    struct statvfs shm {};
    if (::statvfs("/dev/shm", &shm) == 0 && ::access("/dev/shm", W_OK) == 0 &&
        static_cast<uint64_t>(shm.f_bavail) * shm.f_frsize > needBytes + (uint64_t{1} << 30))
        return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
}

} // namespace hovtest
