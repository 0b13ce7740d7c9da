#include "FsUtil.h"

#include <fcntl.h>
#include <unistd.h>

namespace hovpatch {

// Not syncfs: that would also wait for whatever else is being written to the disk.
// After the writeback started, the first fsync waits for the data and commits the file
// system's journal; the others find their part already committed.
bool flushToDisk(int fd) { return ::fsync(fd) == 0; }

bool syncFileSystem(int fd) { return ::syncfs(fd) == 0; }

void startWriteback(int fd, uint64_t offset, uint64_t length) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

} // namespace hovpatch
