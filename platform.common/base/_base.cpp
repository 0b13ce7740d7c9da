/*
 * Turns result codes, components, zones and file types into fixed names, and parses zone and file
 * type names back into values. An unknown value yields a fallback text or a default, not an error.
 * Parsing goes through one lower-casing helper, so it ignores case but not surrounding blanks. The
 * last two functions join strings and fill lazily computed ones; one process-wide lock serves
 * every such cache.
 */
#include "_base.h"

#include <array>
#include <cctype>
#include <mutex>

namespace Launcher {

namespace {

// Indexed by the numeric code, so the order must follow RESULT_CODE exactly. A new code needs its
// name at the matching position and a larger array size; a size raised without a name would make
// toString return a null pointer.
constexpr std::array<const char*, 55> kResultNames = {
    "SUCCESS",
    "USERCANCELED",
    "BLACKSWAN",
    "NOT_NEED_IMPLEMENT",
    "NOT_IMPLEMENT",
    "NOT_COMPLETE",
    "NOT_EXISTS_RUN_FILE",
    "NEED_RERUN",
    "RESTART",
    "RUNNING_GAME",
    "NOT_ENOUGH_DISK_FREE_SPACE",
    "INVALID_ITEM",
    "INVALID_PARAM",
    "INVALID_FORMAT",
    "INVALID_BRAND",
    "INVALID_ENVIRONMENT",
    "INVALID_FILE",
    "MISMATCH_VERSION_NAME",
    "FAIL_TO_INIT_STORAGE",
    "FAIL_TO_LOAD_URL_CONFIG",
    "FAIL_TO_REMOVE_DIRECTORY",
    "FAIL_TO_CREATE_DIRECTORY",
    "FAIL_TO_LOAD",
    "FAIL_TO_PARSE_JSON",
    "FAIL_TO_DOWNLOAD",
    "FAIL_TO_DOWNLOAD_CONFIG",
    "FAIL_TO_RESUME_DOWNLOAD",
    "FAIL_TO_RENAME_NOT_EXIST_SRC_FILE",
    "FAIL_TO_RENAME_INVALID_DST_PATH",
    "FAIL_TO_RENAME_DST",
    "FAIL_TO_REPLACE_FILE",
    "FAIL_TO_DEL_RESERVE",
    "FAIL_TO_DEL_RENAME",
    "FAIL_TO_OPEN_RTP_STREAM",
    "FAIL_TO_OPEN_RTP_CHANNEL",
    "FAIL_TO_OPEN_ZIP_FILE",
    "FAIL_TO_OPEN_FILE",
    "FAIL_TO_WRITE_FILE",
    "FAIL_TO_RENAME_FILE",
    "FAIL_TO_LOAD_REMOTE_VERSION",
    "FAIL_TO_GET_WRITE_FILE",
    "FAIL_TO_APPLY_RTP",
    "FAIL_TO_UNZIP",
    "FAIL_TO_OPEN_ZIP_ITEM",
    "FAIL_TO_READ_ZIP_ITEM",
    "FAIL_TO_KEEP_LAUNCHER_STORAGE",
    "FAIL_TO_RUN_PROCESS",
    "FAIL_TO_RUN_PROXYRUN",
    "FAIL_TO_FOREGROUND_GAME",
    "INVALID_SIGNATURE",
    "INVALID_SERIAL",
    "EXPIRED_DOCUMENT",
    "INVALID_LAUNCHER_BUNDLE",
    "INVALID_PUBLISHED_PACKAGE",
    "FOREIGN_DOCUMENT",
};

// Slot 0 only keeps the other names at their enum values; both Zone functions pass over it.
constexpr std::array<const char*, 4> kZoneNames = {"", "live", "uat", "test"};
constexpr std::array<const char*, 2> kFileTypeNames = {"rtp", "zip"};

// Lower-cases with the C library, byte by byte; no trimming.
std::string lowerCopy(const char* text) {
    std::string s(text);
    // tolower is undefined for negative values other than EOF, hence the detour through unsigned
    // char for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

bool isSuccess(RESULT_CODE code) { return code == SUCCESS; }
bool isCancel(RESULT_CODE code) { return code == USERCANCELED; }

bool isVisibleError(RESULT_CODE code) {
    const auto v = static_cast<uint32_t>(code);
    // As unsigned, a negative code becomes a huge number, so -1 counts as visible. The bound of 2
    // drops SUCCESS and USERCANCELED.
    return v >= 2 && v != RESTART && v != RUNNING_GAME;
}

const char* toString(RESULT_CODE code) {
    const auto v = static_cast<uint32_t>(code);
    return v < kResultNames.size() ? kResultNames[v] : "UnknownValue";
}

const char* toString(UPDATE type) {
    switch (type) {
    case UPDATE_LAUNCHER: return "launcher";
    case UPDATE_APP_LOADER: return "app_loader";
    case UPDATE_APP_GAME: return "app_game";
    default: return "UnknownType";
    }
}

bool isSkip(UPDATE) { return false; }

namespace Zone {
int toValue(const char* name) {
    if (!name) return NONE;
    const std::string lower = lowerCopy(name);
    for (size_t i = 1; i < kZoneNames.size(); ++i)
        if (lower == kZoneNames[i]) return static_cast<int>(i);
    return NONE;
}
const char* toString(int value) {
    return value >= 1 && value < static_cast<int>(kZoneNames.size()) ? kZoneNames[value] : "";
}
} // namespace Zone

namespace FileType {
int toValue(const char* name) {
    if (!name) return ZIP;
    const std::string lower = lowerCopy(name);
    for (size_t i = 0; i < kFileTypeNames.size(); ++i)
        if (lower == kFileTypeNames[i]) return static_cast<int>(i);
    // There is no "none" among file types: null, empty and unrecognised names all end up as ZIP.
    return ZIP;
}
const char* toString(int value) {
    return value >= 0 && value < static_cast<int>(kFileTypeNames.size()) ? kFileTypeNames[value] : "";
}
} // namespace FileType

std::string toString(const std::vector<std::string>& list, const std::string& separator) {
    std::string result;
    for (const auto& element : list) {
        // Tests the text, not the position: {"", "a", "", "b"} joined with "," gives "a,,b", the
        // leading empty element leaving no trace.
        if (!result.empty()) result += separator;
        result += element;
    }
    return result;
}

// The pointer stays good only while the caller's string lives and is not changed. `produce` runs
// with the lock held, so it must not wait for another thread that needs a cached value.
const char* getCachedValue(std::string& cache, const std::function<std::string()>& produce) {
    // Recursive: one cached path is often computed from another.
    static std::recursive_mutex lock;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (cache.empty()) cache = produce();
    // An empty cache may be refilled by another thread; never hand out its buffer.
    return cache.empty() ? "" : cache.c_str();
}

} // namespace Launcher
