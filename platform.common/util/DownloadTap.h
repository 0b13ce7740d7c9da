#pragma once
// A reader of a download's bytes as they arrive, beside the file and the checksum: the first
// install unpacks its package from here while it is still being fetched.
#include <cstddef>
#include <cstdint>

namespace _Util {

class DownloadTap {
public:
    virtual ~DownloadTap() = default;
    // The bytes at `offset` of the downloaded file, once they reached it; called on one
    // thread at a time, in the order they were written. An offset that does not follow the
    // last bytes means the file started again (a new mirror from zero, a resumed part): a
    // tap that cannot follow that gives up.
    virtual void take(uint64_t offset, const char* data, size_t size) = 0;
};

} // namespace _Util
