#pragma once
// Outcome codes and the launcher's small shared enumerations.
#include "NoUIToolkit.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Launcher {

enum RESULT_CODE : int32_t {
    SUCCESS = 0,
    USERCANCELED = 1,
    BLACKSWAN = 2,
    NOT_NEED_IMPLEMENT = 3,
    NOT_IMPLEMENT = 4,
    NOT_COMPLETE = 5,
    NOT_EXISTS_RUN_FILE = 6,
    NEED_RERUN = 7,
    RESTART = 8,
    RUNNING_GAME = 9,
    NOT_ENOUGH_DISK_FREE_SPACE = 10,
    INVALID_ITEM = 11,
    INVALID_PARAM = 12,
    INVALID_FORMAT = 13,
    INVALID_BRAND = 14,
    INVALID_ENVIRONMENT = 15,
    INVALID_FILE = 16,
    MISMATCH_VERSION_NAME = 17,
    FAIL_TO_INIT_STORAGE = 18,
    FAIL_TO_LOAD_URL_CONFIG = 19,
    FAIL_TO_REMOVE_DIRECTORY = 20,
    FAIL_TO_CREATE_DIRECTORY = 21,
    FAIL_TO_LOAD = 22,
    FAIL_TO_PARSE_JSON = 23,
    FAIL_TO_DOWNLOAD = 24,
    FAIL_TO_DOWNLOAD_CONFIG = 25,
    FAIL_TO_RESUME_DOWNLOAD = 26,
    FAIL_TO_RENAME_NOT_EXIST_SRC_FILE = 27,
    FAIL_TO_RENAME_INVALID_DST_PATH = 28,
    FAIL_TO_RENAME_DST = 29,
    FAIL_TO_REPLACE_FILE = 30,
    FAIL_TO_DEL_RESERVE = 31,
    FAIL_TO_DEL_RENAME = 32,
    FAIL_TO_OPEN_RTP_STREAM = 33,
    FAIL_TO_OPEN_RTP_CHANNEL = 34,
    FAIL_TO_OPEN_ZIP_FILE = 35,
    FAIL_TO_OPEN_FILE = 36,
    FAIL_TO_WRITE_FILE = 37,
    FAIL_TO_RENAME_FILE = 38,
    FAIL_TO_LOAD_REMOTE_VERSION = 39,
    FAIL_TO_GET_WRITE_FILE = 40,
    FAIL_TO_APPLY_RTP = 41,
    FAIL_TO_UNZIP = 42,
    FAIL_TO_OPEN_ZIP_ITEM = 43,
    FAIL_TO_READ_ZIP_ITEM = 44,
    FAIL_TO_KEEP_LAUNCHER_STORAGE = 45,
    FAIL_TO_RUN_PROCESS = 46,
    FAIL_TO_RUN_PROXYRUN = 47,
    FAIL_TO_FOREGROUND_GAME = 48,
    // Signed releases: an update document refused by the release keys, older than one
    // already accepted, or past its expiry; a launcher package that is no launcher.
    INVALID_SIGNATURE = 49,
    INVALID_SERIAL = 50,
    EXPIRED_DOCUMENT = 51,
    INVALID_LAUNCHER_BUNDLE = 52,
    // A package that arrived with its published size and checksum does not unpack: the
    // release is broken, and fetching it again cannot help.
    INVALID_PUBLISHED_PACKAGE = 53,
    // A signed document made for another game or environment than this launcher's.
    FOREIGN_DOCUMENT = 54,
};

// The updatable components; 0 is "none" and the default key of per-component tables.
enum UPDATE : int32_t {
    UPDATE_NONE = 0,
    UPDATE_LAUNCHER = 1,
    UPDATE_APP_LOADER = 2,
    UPDATE_APP_GAME = 3,
};

bool isSuccess(RESULT_CODE code);
bool isCancel(RESULT_CODE code);
// Every failure a user should hear about: not success, cancel, restart or running game.
bool isVisibleError(RESULT_CODE code);

const char* toString(RESULT_CODE code);
const char* toString(UPDATE type);
bool isSkip(UPDATE type);

namespace Zone {
enum Value : int { NONE = 0, LIVE = 1, UAT = 2, TEST = 3 };
int toValue(const char* name);
const char* toString(int value);
} // namespace Zone

namespace FileType {
enum Value : int { RTP = 0, ZIP = 1 };
int toValue(const char* name);
const char* toString(int value);
} // namespace FileType

// Joins the texts with the separator, which goes before an element only once the
// result built so far is non-empty.
std::string toString(const std::vector<std::string>& list, const std::string& separator);

// Returns the cache's text, filling it from `produce` while it is empty. An empty result
// is produced again on the next call. Safe when several threads ask at once.
const char* getCachedValue(std::string& cache, const std::function<std::string()>& produce);

} // namespace Launcher
