#pragma once
// Archive reading for minizip over a plain file descriptor. minizip seeks before every
// small read and alternates between the central directory at the end of the archive and
// the entry data at the front; through stdio that cost a seek and a 4 KiB read each time.
// Here seeks are free and reads come from two large windows, one per region.
#include "NoUIToolkit.h"

#include <ioapi.h>

namespace Launcher::PatchApply {

// Read-only file functions for unzOpen2_64.
void _fillReadFunctions(zlib_filefunc64_def& functions);

} // namespace Launcher::PatchApply
