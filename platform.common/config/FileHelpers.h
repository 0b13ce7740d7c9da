#pragma once
// File operations of the launcher, reported as RESULT_CODE values.
#include "NoUIToolkit.h"
#include "_base.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace Launcher {

// Makes `path` disappear: deleted, or else renamed aside to path.delete00 .. path.delete09.
RESULT_CODE tryToDeleteFile(const char* path);
// Moves `src` to `dst`, first clearing whatever is at `dst`.
RESULT_CODE tryToRenameFile(const char* src, const char* dst);
// Creates the folder with its parents and checks that its volume has more than
// `requiredBytes` free.
RESULT_CODE checkDiskFreeSpace(const char* path, unsigned long long requiredBytes);

// The room an update takes on a disk, counted as the file system allocates it: each file
// rounded up to whole blocks, one block per folder or link.
// The sizes may be an archive's claim: the sum saturates instead of wrapping round.
struct Room {
    uint64_t block = 4096;
    uint64_t bytes = 0;
    void addFile(uint64_t size) { add(size >= kMax - block ? kMax : (size + block - 1) / block * block); }
    void addNode() { add(block); }
    void add(uint64_t more) { bytes = more > kMax - bytes ? kMax : bytes + more; }
    static constexpr uint64_t kMax = uint64_t{1} << 62;
};
// The block size of the file system holding `folder` (4096 when it cannot be read).
uint64_t fileSystemBlock(const std::string& folder);
// What the files below `folder` take on the disk now (what emptying it would free), leaving
// out the top-level names in `except`.
uint64_t allocatedBytes(const std::string& folder, const std::set<std::string>& except = {});
// Whether two existing paths are on the same file system.
bool sameFileSystem(const std::string& a, const std::string& b);
// Creates `folder` with its parents and checks that its disk has `needed` bytes free. When
// not, `why` says, in a player's words, which folder (`what`, e.g. "The game's folder")
// needs how much and how much is free there.
RESULT_CODE checkRoom(const std::string& folder, uint64_t needed, const std::string& what, std::string& why);

// Where the launcher is installed (without trailing separators), for telling a folder inside
// the launcher from the storage when it cannot be created. The launcher's own install folder
// by default; replaceable before other threads run (tests).
void setLauncherInstallPathProvider(std::function<std::string()> provider);

} // namespace Launcher
