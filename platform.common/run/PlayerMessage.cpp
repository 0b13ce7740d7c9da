#include "PlayerMessage.h"

namespace Launcher {

namespace {

constexpr const char* kNetworkHint =
    "Check your internet connection (and any proxy or firewall), then start the launcher again. "
    "If it keeps failing, the update servers may be busy: try again later.";
constexpr const char* kDiskHint =
    "Make sure the disk holding your home folder has room and that you can write to it, then start the launcher "
    "again.";
constexpr const char* kDamagedHint =
    "Start the launcher again: it fetches the files anew. If it keeps failing, the update on the server may be "
    "broken: try again later.";
constexpr const char* kReinstallHint =
    "Download the launcher again from the game's website and start the new copy.";

} // namespace

PlayerMessage playerMessage(RESULT_CODE code) {
    switch (code) {
    case NOT_ENOUGH_DISK_FREE_SPACE:
        return {"There is not enough free disk space for the update.",
                "Free some space on the disk holding your home folder, then start the launcher again."};
    case FAIL_TO_DOWNLOAD:
    case FAIL_TO_DOWNLOAD_CONFIG:
    case FAIL_TO_LOAD_REMOTE_VERSION:
    case FAIL_TO_RESUME_DOWNLOAD:
        return {"The update could not be downloaded: no update server answered as expected.", kNetworkHint};
    case INVALID_FILE:
    case INVALID_ITEM:
    case INVALID_FORMAT:
    case FAIL_TO_PARSE_JSON:
    case MISMATCH_VERSION_NAME:
    case FAIL_TO_APPLY_RTP:
    case FAIL_TO_OPEN_ZIP_FILE:
    case FAIL_TO_UNZIP:
    case FAIL_TO_OPEN_ZIP_ITEM:
    case FAIL_TO_READ_ZIP_ITEM:
    case FAIL_TO_OPEN_RTP_STREAM:
    case FAIL_TO_OPEN_RTP_CHANNEL:
        return {"A downloaded update was damaged or could not be installed.", kDamagedHint};
    case FAIL_TO_INIT_STORAGE:
    case FAIL_TO_KEEP_LAUNCHER_STORAGE:
        return {"The launcher cannot write its own files next to itself.",
                "Move the launcher to a folder you can write to (for example your home folder), or check that "
                "the disk is not full or read-only, then start it again."};
    case FAIL_TO_REMOVE_DIRECTORY:
    case FAIL_TO_CREATE_DIRECTORY:
    case FAIL_TO_OPEN_FILE:
    case FAIL_TO_WRITE_FILE:
    case FAIL_TO_GET_WRITE_FILE:
    case FAIL_TO_RENAME_FILE:
    case FAIL_TO_RENAME_NOT_EXIST_SRC_FILE:
    case FAIL_TO_RENAME_INVALID_DST_PATH:
    case FAIL_TO_RENAME_DST:
    case FAIL_TO_REPLACE_FILE:
    case FAIL_TO_DEL_RESERVE:
    case FAIL_TO_DEL_RENAME:
        return {"The update could not write the game's files to the disk.", kDiskHint};
    case FAIL_TO_LOAD_URL_CONFIG:
    case INVALID_BRAND:
    case INVALID_ENVIRONMENT:
    case FAIL_TO_LOAD:
    case NOT_EXISTS_RUN_FILE:
        return {"The launcher's own files are missing or damaged.", kReinstallHint};
    case FAIL_TO_RUN_PROCESS:
        return {"The game could not be started.",
                "Start the launcher again; if the game still does not start, restart your computer and try once "
                "more."};
    case FAIL_TO_RUN_PROXYRUN:
        return {"The launcher updated itself but could not start its new version.",
                "Start the launcher again by hand."};
    case FAIL_TO_FOREGROUND_GAME:
        return {"The game is already running, but its window could not be brought to the front.",
                "Switch to the game's window yourself, or close the game and start the launcher again."};
    case INVALID_SIGNATURE:
    case INVALID_SERIAL:
    case EXPIRED_DOCUMENT:
    case FOREIGN_DOCUMENT:
        return {"No update server offered an update signed by the game's publisher, so nothing was installed.",
                "Start the launcher again later. If it keeps failing, something between you and the update "
                "servers may be altering them: try another network."};
    case NOT_COMPLETE:
        return {"Some of the game's files could not be verified or repaired.",
                "Check your internet connection and the free disk space, then verify the game files again. "
                "If the game is not installed or out of date, start the launcher normally first."};
    case INVALID_PUBLISHED_PACKAGE:
        return {"The update on the server is broken: its package arrived intact but cannot be unpacked, so nothing "
                "was changed.",
                "Start the launcher again later, once the publisher has fixed the release."};
    case INVALID_LAUNCHER_BUNDLE:
        return {"The new version of the launcher is broken, so the installed one was kept.",
                "Start the launcher again later, once the publisher has fixed the release."};
    default:
        return {"The update stopped because of an unexpected error.", "Start the launcher again."};
    }
}

std::string fatalErrorText(RESULT_CODE code, const std::string& detail, const std::string& puid,
                           const std::string& logFile, bool logging) {
    const PlayerMessage words = playerMessage(code);
    std::string text = std::string(words.what) + "\n" + words.hint + "\n\nFatal error " + toString(code);
    if (!detail.empty()) text += "\n" + detail;
    if (!puid.empty()) text += "\nPID: " + puid;
    if (!logFile.empty()) {
        text += logging ? "\nLog: " + logFile
                        : "\nFor a log of the next run, start the launcher with --log (it is written to " + logFile + ").";
    }
    return text;
}

} // namespace Launcher
