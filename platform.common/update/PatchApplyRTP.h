#pragma once
// Applying a downloaded tree patch to an install folder through the patch apply library.
#include "_base.h"

#include <string>

namespace Launcher {

namespace PatchApply {
// Applies `patchFile` to the folder `dest` (ending with "/").
RESULT_CODE applyRTP(const char* patchFile, const char* dest);
} // namespace PatchApply

namespace RTPatchError {
// The library result's name; "[n]" for codes outside the table.
std::string toString(int code);
} // namespace RTPatchError

} // namespace Launcher
