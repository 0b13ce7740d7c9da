#include "FsUtil.h"

#include <unistd.h>

namespace hovpatch {

// One syncfs instead of an fsync per staged file: the whole stage is flushed at once.
bool syncFileSystem(int fd) { return ::syncfs(fd) == 0; }

} // namespace hovpatch
