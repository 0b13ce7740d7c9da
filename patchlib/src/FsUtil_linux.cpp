#include "FsUtil.h"

#include <fcntl.h>
#include <unistd.h>

namespace hovpatch {

// Not syncfs: that would also wait for whatever else is being written to the disk.
// After the writeback started, the first fsync waits for the data and commits the file
// system's journal; the others find their part already committed.
bool flushToDisk(int fd) { return ::fsync(fd) == 0; }

void startWriteback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

} // namespace hovpatch
