#pragma once
// What a failed step says about the bytes it fetched, and what the run does next. The mirror
// loop, the file download and the component update all ask here, so they cannot disagree
// about when bytes are fetched again.
#include "_base.h"

namespace Launcher::Retry {

enum class Cause {
    None,     // it worked
    Transfer, // the transfer broke off, stalled or was refused: what arrived is good
    Damaged,  // the bytes are not the published ones (size, checksum, or an unchecked
              // package that does not unpack)
    Unusable, // bytes that cannot be used as they are: a document refused, a patch that
              // does not apply, a package that matched its checksum and does not unpack
    Local,    // this machine failed (disk full, a write, a folder in the way): the bytes are fine
    Stopped,  // the player stopped the run
};

// `verified`: the bytes matched the checksum their document names, so they are the
// published ones whatever happens to them afterwards.
Cause causeOf(RESULT_CODE result, bool verified);

enum class Next {
    Done,        // nothing more to do
    SameMirror,  // the same mirror again, from the first byte: it cannot continue the part
    NextMirror,  // the next mirror of the list
    FullPackage, // the patch is given up for the full package
    FetchAgain,  // the same file once more, from its first byte
    Resume,      // the same file once more, continuing what arrived
    Stop,        // the step ends with its result
};

// After one mirror's transfer of a file or document. `cannotContinue`: the mirror answered
// that the part kept is longer than its copy.
Next afterMirror(Cause cause, bool cannotContinue);

enum class Item { Patch, Package };

// After a component's patch or full package was fetched and applied, `tries` times so far
// (1 after the first). A package is fetched at most twice in a run, and only bytes found bad
// are fetched from the first byte again.
Next afterItem(Item item, Cause cause, int tries);

// Whether the downloaded file, or the part of it, stays for a later try or run.
bool keepsFile(Cause cause);

const char* toString(Cause cause);
const char* toString(Next next);

} // namespace Launcher::Retry
