#pragma once
// Executables shipped without their debug information, which stays with the publisher
// under the build-id layout debuggers look in (.build-id/ab/cdef….debug), so a crash
// report from a player's machine can still be read.
#include <string>

namespace hovpublish {

// The GNU build-id of an ELF file as lower-case hex; empty when the file is not an ELF
// file or carries none.
std::string elfBuildId(const std::string& path);

// True when the file starts with the ELF magic.
bool isElfFile(const std::string& path);

// True when `elf` holds debug information or a symbol table that stripping would take
// out; also when it cannot tell (an unreadable or unusual file is left to objcopy).
bool hasDebugInformation(const std::string& elf);

// Moves the debug information of `elf` into `debugRoot`/.build-id/xx/rest.debug and
// strips `elf` in place (objcopy from binutils). False with `why` set on failure; the
// file is left as it was then.
bool splitDebugInfo(const std::string& elf, const std::string& debugRoot, std::string& why);

} // namespace hovpublish
