#pragma once
// Sole owner of one file descriptor, closed when the holder ends: the shared one.
#include "sysbase/Fd.h"

namespace Launcher {

using UniqueFd = sysbase::Fd;

} // namespace Launcher
