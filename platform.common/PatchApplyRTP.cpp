/*
 * Applies one patch file to a destination folder through the ExaPatch library. applyRTP() opens
 * the file as a stream, opens a channel and runs the whole apply in one blocking call. During that
 * call the library calls _feedBack(), which passes progress to the main instance and carries a
 * cancel back. The library's code is then mapped to a RESULT_CODE, and failures other than a full
 * disk or a cancel are recorded by _reportRTPError().
 */
#include "PatchApplyRTP.h"

#include "MainProcess.h"
#include "Logger.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_String.h"
#include "rum/LogBuilder.h"

#include <expapply.h>

#include <array>
#include <cmath>
#include <cstring>

namespace Launcher {

using _Util::Logger;

std::string RTPatchError::toString(int code) {
    // The position in the table is the code itself, so the order must follow the library's
    // numbering.
    static constexpr std::array<const char*, 46> names = {
        "EXAPATCH_SUCCESS", "EXAPATCH_UNSPECIFIED_ERROR", "EXAPATCH_OUT_OF_MEMORY", "EXAPATCH_READ_FAILED",
        "EXAPATCH_WRITE_FAILED", "EXAPATCH_DISK_FULL", "EXAPATCH_SEEK_FAILED", "EXAPATCH_OPEN_FAILED",
        "EXAPATCH_INVALID_PARAMETER", "EXAPATCH_INTERNAL_ERROR", "EXAPATCH_SET_ATTRIB_FAILED",
        "EXAPATCH_GET_ATTRIB_FAILED", "EXAPATCH_INVALID_HANDLE", "EXAPATCH_BUSY", "EXAPATCH_RESOURCES_UNAVAILABLE",
        "EXAPATCH_INVALID_PASSWORD", "EXAPATCH_UNEXPECTED_EOF", "EXAPATCH_USER_CANCEL", "EXAPATCH_CHARSET_ERROR",
        "EXAPATCH_INVALID_FILE_LIST", "EXAPATCH_CORRUPT_PATCH_FILE", "EXAPATCH_INVALID_PATCH_FILE",
        "EXAPATCH_ENTRY_NOT_FOUND", "EXAPATCH_ENCRYPTION_FAILURE", "EXAPATCH_NOT_HANDLED_BY_USER",
        "EXAPATCH_FILE_NOT_FOUND", "EXAPATCH_SPAWN_FAILED", "EXAPATCH_CANT_BUILD_TEMPFILE", "EXAPATCH_DELETE_FAILED",
        "EXAPATCH_RENAME_FAILED", "EXAPATCH_ALREADY_PATCHED", "EXAPATCH_INVALID_FILE_FOUND",
        "EXAPATCH_FILE_MANIPULATION_FAILED", "EXAPATCH_NOT_SUPPORTED", "EXAPATCH_DEVICE_MAPPING_FAILED",
        "EXAPATCH_MANDATORY_EH_NOT_HANDLED", "EXAPATCH_INSUFFICIENT_DISK_SPACE", "EXAPATCH_UNABLE_TO_CREATE_DIRECTORY",
        "EXAPATCH_UNABLE_TO_REMOVE_DIRECTORY", "EXAPATCH_NO_ENTRY_WRITTEN", "EXAPATCH_POST_PATCH_VERIFY_FAILED",
        "EXAPATCH_MULTITHREADING_ERROR", "EXAPATCH_ADS_ERROR", "EXAPATCH_EA_ERROR", "EXAPATCH_HOOK_ABORT",
        "EXAPATCH_REGSCRIPT_ERROR",
    };
    // A negative code turns into a large index and misses the table, so -1 prints as "[-1]", just
    // as 46 prints as "[46]".
    const auto index = static_cast<uint32_t>(code);
    return index < names.size() ? names[index] : _Util::formatString("[%d]", code);
}

namespace {

int _feedBack(uint32_t id, void* data, void*) {
    // Asked first, whatever the callback is about: applyRTP() is blocked in the library meanwhile,
    // so this is where a cancel gets noticed.
    if (isCanceled()) return 1;
    if (id == 16 || id == 17) return 2;
    if (id == EXAPATCH_CALLBACK_PROGRESS && data) {
        uint32_t fraction = 0;
        // The value lies 4 bytes into the data; copying it avoids any assumption about alignment.
        std::memcpy(&fraction, static_cast<const char*>(data) + 4, sizeof fraction);
        // 32768 stands for the whole. Progress is cut down to full hundredths: 12345 is 37.67
        // percent and is passed on as 0.37, and 1.0 appears only once the fraction reaches 32768.
        UpdateMainProgress(static_cast<float>(std::floor(fraction * 100.0 / 32768.0) / 100.0));
    }
    return 0;
}

// Hands `result` back unchanged, so that a caller can record a failure and return it in one
// statement. `code` is the library's own code and serves only the record and the log.
RESULT_CODE _reportRTPError(RESULT_CODE result, const char* patchPath, int code) {
    if (result == SUCCESS || result == USERCANCELED) return result;
    RUM::LogFactory::error("RTPatch.Error")
        .putValueString("api", "ExaPatchApplyDoEntireFile")
        .putValueString("fn", patchPath)
        .putValueLong("fnSize", static_cast<unsigned long>(_Util::fileSize(patchPath)))
        .putValueString("result", RTPatchError::toString(code))
        .enQueue(false);
    Logger::debug("RTPatch.Error (%s) %d : %s", "ExaPatchApplyDoEntireFile", code, patchPath);
    return result;
}

} // namespace

// Blocks until the patch is applied, has failed or was canceled. An empty `dest` is refused up
// front, so the library is never given an empty folder name.
RESULT_CODE PatchApply::applyRTP(const char* patchFile, const char* dest) {
    if (!patchFile || !dest || !*dest) return INVALID_PARAM;
    Logger::debug("applyRTP %s size : %d", patchFile, static_cast<int>(_Util::fileSize(patchFile)));
    // The folder is named to the library directly: a process-wide change of the current
    // folder that silently failed would patch whatever folder the process was in.
    const std::wstring widePatch = _Util::convertString(patchFile);
    const std::wstring wideDest = _Util::convertString(dest);

    ExaPatchStream* rawStream = nullptr;
    const wchar_t* files[] = {widePatch.c_str()};
    const int opened = ExaPatchApplyOpenFileArrayAsStreamW(&rawStream, files, 1, 1, 0);
    // Declared outside the channel's block, so the stream is still open while the channel uses it
    // and is closed after it, on the early returns as well.
    _Util::_TSmartPtrEX<ExaPatchStream*, int (*)(ExaPatchStream*)> stream(rawStream, ExaPatchApplyCloseStream);
    if (opened != EXAPATCH_SUCCESS) return _reportRTPError(FAIL_TO_OPEN_RTP_STREAM, patchFile, opened);

    int code;
    {
        _Util::_TSmartPtrEX<uint64_t, int (*)(uint64_t)> channel(ExaPatchApplyOpen(), ExaPatchApplyClose);
        if (channel.empty()) return _reportRTPError(FAIL_TO_OPEN_RTP_CHANNEL, patchFile, 0);
        ExaPatchApplySetBuffering(channel, 0x4000, 0);
        // The two handles and the folder go in together; _feedBack() needs no context pointer
        // because it reaches the main instance through free functions.
        code = ExaPatchApplyDoEntireFile(channel, stream, wideDest.c_str(), 0, 0, 0, 0, EXAPATCH_APPLY_REPORT_PROGRESS,
                                         _feedBack, nullptr);
    } // the channel is released before the result is examined

    switch (code) {
    case EXAPATCH_SUCCESS: return SUCCESS;
    // Both codes mean the same to the caller. The free space is logged, but no error record is
    // sent.
    case EXAPATCH_DISK_FULL:
    case EXAPATCH_INSUFFICIENT_DISK_SPACE:
        Logger::debug("[EXAPATCH_DISK_FULL] freespace : %llu : %s",
                      static_cast<unsigned long long>(_Util::getDiskFreeSpace(dest)), dest);
        return NOT_ENOUGH_DISK_FREE_SPACE;
    // A cancel is the user's choice, so it is returned without a record.
    case EXAPATCH_USER_CANCEL: return USERCANCELED;
    default: return _reportRTPError(FAIL_TO_APPLY_RTP, patchFile, code);
    }
}

} // namespace Launcher
