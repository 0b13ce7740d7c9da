/*
 * Applies one patch file to an install folder through the patch library and turns the library's
 * result codes into RESULT_CODE values. applyRTP() opens the patch as a stream, opens a channel
 * and runs the whole patch in one call, during which _feedBack() answers the library about
 * cancellation and progress. Open failures and results without a case of their own go through
 * _reportRTPError(), which logs them and hands the same code back to be returned.
 */
#include "PatchApplyRTP.h"

#include "LogBuilder.h"
#include "Logger.h"
#include "RunContext.h"
#include "RunStatus.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_String.h"

#include <expapply.h>
#include <expapply_names.h>

#include <cmath>
#include <cstring>

namespace Launcher {

using _Util::Logger;

std::string RTPatchError::toString(int code) {
    const char* name = ExaPatchResultName(code);
    return name ? name : _Util::formatString("[%d]", code);
}

namespace {

int _feedBack(uint32_t id, void* data, void*) {
    // Cancellation is looked at before the id, so a canceled run answers 1 to whichever callback
    // comes next.
    if (isCanceled()) return 1;
    if (id == 16 || id == 17) return 2;
    if (id == EXAPATCH_CALLBACK_PROGRESS && data) {
        // The fraction lies 4 bytes into the data and counts to 32768; memcpy reads it whatever
        // its alignment. It is cut down to whole percents: 10000 gives 30.5, then 30, and 0.30 is
        // shown.
        uint32_t fraction = 0;
        std::memcpy(&fraction, static_cast<const char*>(data) + 4, sizeof fraction);
        UpdateMainProgress(static_cast<float>(std::floor(fraction * 100.0 / 32768.0) / 100.0));
    }
    return 0;
}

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
    // The guard takes the stream before the open result is looked at, so the early return below
    // releases it too.
    _Util::_TSmartPtrEX<ExaPatchStream*, int (*)(ExaPatchStream*)> stream(rawStream, ExaPatchApplyCloseStream);
    if (opened != EXAPATCH_SUCCESS) return _reportRTPError(FAIL_TO_OPEN_RTP_STREAM, patchFile, opened);

    int code;
    {
        // Declared after the stream, so the channel is closed first on each way out.
        _Util::_TSmartPtrEX<uint64_t, int (*)(uint64_t)> channel(ExaPatchApplyOpen(), ExaPatchApplyClose);
        if (channel.empty()) return _reportRTPError(FAIL_TO_OPEN_RTP_CHANNEL, patchFile, 0);
        ExaPatchApplySetBuffering(channel, 0x4000, 0);
        code = ExaPatchApplyDoEntireFile(channel, stream, wideDest.c_str(), 0, 0, 0, 0, EXAPATCH_APPLY_REPORT_PROGRESS,
                                         _feedBack, nullptr);
    } // the channel is released before the result is examined

    switch (code) {
    case EXAPATCH_SUCCESS: return SUCCESS;
    case EXAPATCH_DISK_FULL:
    case EXAPATCH_INSUFFICIENT_DISK_SPACE:
        // A full disk skips _reportRTPError(): only the debug log gets it, with the free space
        // left at that moment.
        Logger::debug("[EXAPATCH_DISK_FULL] freespace : %llu : %s",
                      static_cast<unsigned long long>(_Util::getDiskFreeSpace(dest)), dest);
        return NOT_ENOUGH_DISK_FREE_SPACE;
    case EXAPATCH_USER_CANCEL: return USERCANCELED;
    default: return _reportRTPError(FAIL_TO_APPLY_RTP, patchFile, code);
    }
}

} // namespace Launcher
