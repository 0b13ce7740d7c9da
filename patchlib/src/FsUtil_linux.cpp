#include "FsUtil.h"

#include <fcntl.h>
#include <unistd.h>

namespace hovpatch {

// One syncfs instead of an fsync per staged file: the whole stage is flushed at once.
bool syncFileSystem(int fd) { return ::syncfs(fd) == 0; }

void startWriteback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

} // namespace hovpatch
