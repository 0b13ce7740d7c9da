/*
 * Turns a step's result code into a cause, and the cause into the next action, with functions that
 * keep no state. A result goes through causeOf first; afterMirror then decides within a mirror
 * list, and afterItem once a patch or package was fetched and applied. The try count and the
 * verified flag are the caller's to supply.
 */
#include "Retry.h"

namespace Launcher::Retry {

Cause causeOf(RESULT_CODE result, bool verified) {
    switch (result) {
    case SUCCESS: return Cause::None;
    case USERCANCELED: return Cause::Stopped;
    case FAIL_TO_DOWNLOAD:
    case FAIL_TO_DOWNLOAD_CONFIG:
    case FAIL_TO_RESUME_DOWNLOAD: return Cause::Transfer;
    case INVALID_FILE: return Cause::Damaged;
    // Unpacking found the file bad: damaged in transit, unless it is the published file.
    case FAIL_TO_OPEN_ZIP_FILE:
    case FAIL_TO_UNZIP:
    case FAIL_TO_OPEN_ZIP_ITEM:
    case FAIL_TO_READ_ZIP_ITEM: return verified ? Cause::Unusable : Cause::Damaged;
    case NOT_ENOUGH_DISK_FREE_SPACE:
    case FAIL_TO_WRITE_FILE:
    case FAIL_TO_OPEN_FILE:
    case FAIL_TO_GET_WRITE_FILE:
    case FAIL_TO_REPLACE_FILE:
    case FAIL_TO_REMOVE_DIRECTORY:
    case FAIL_TO_CREATE_DIRECTORY:
    case FAIL_TO_RENAME_FILE:
    case FAIL_TO_RENAME_NOT_EXIST_SRC_FILE:
    case FAIL_TO_RENAME_INVALID_DST_PATH:
    case FAIL_TO_RENAME_DST:
    case FAIL_TO_DEL_RESERVE:
    case FAIL_TO_DEL_RENAME: return Cause::Local;
    // Unlisted codes count as unusable content: a package is not tried again and its file is not
    // kept. A new transfer or disk error therefore needs its own case above.
    default: return Cause::Unusable;
    }
}

Next afterMirror(Cause cause, bool cannotContinue) {
    switch (cause) {
    case Cause::None: return Next::Done;
    case Cause::Local:
    case Cause::Stopped: return Next::Stop; // no other server cures them
    case Cause::Transfer: return cannotContinue ? Next::SameMirror : Next::NextMirror;
    case Cause::Damaged:
    case Cause::Unusable: return Next::NextMirror; // another copy may be sound
    }
    return Next::Stop;
}

Next afterItem(Item item, Cause cause, int tries) {
    if (cause == Cause::None) return Next::Done;
    // Patches ignore tries. A Transfer, Local or Stopped cause says nothing against the patch's
    // bytes, so it ends the step rather than costing a full download.
    if (item == Item::Patch)
        return cause == Cause::Damaged || cause == Cause::Unusable ? Next::FullPackage : Next::Stop;
    // A package found Damaged with tries at 1 is fetched again; the same cause with tries at 2
    // stops.
    if (tries > 1) return Next::Stop;
    if (cause == Cause::Damaged) return Next::FetchAgain;
    if (cause == Cause::Transfer) return Next::Resume;
    return Next::Stop;
}

// Keeping the file after a Transfer failure leaves Next::Resume something to continue.
bool keepsFile(Cause cause) { return cause != Cause::Damaged && cause != Cause::Unusable; }

const char* toString(Cause cause) {
    switch (cause) {
    case Cause::None: return "none";
    case Cause::Transfer: return "transfer";
    case Cause::Damaged: return "damaged";
    case Cause::Unusable: return "unusable";
    case Cause::Local: return "local";
    case Cause::Stopped: return "stopped";
    }
    return "?";
}

const char* toString(Next next) {
    switch (next) {
    case Next::Done: return "done";
    case Next::SameMirror: return "same mirror";
    case Next::NextMirror: return "next mirror";
    case Next::FullPackage: return "full package";
    case Next::FetchAgain: return "fetch again";
    case Next::Resume: return "resume";
    case Next::Stop: return "stop";
    }
    return "?";
}

} // namespace Launcher::Retry
