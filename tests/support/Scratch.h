#pragma once
// Where a case makes its scratch folder.
#include <cstdint>
#include <string>

namespace hovtest {

// /dev/shm when it exists, may be written and has `needBytes` free beyond 1 GiB; else the
// system's temporary folder. The launcher flushes what it installs, and on a disk every
// flush waits for the device; the cases kill processes, never the machine, so what they
// check reads the same from memory.
std::string scratchBase(uint64_t needBytes = 0);

} // namespace hovtest
