/*
 * Decides whether an update document may be believed, by its signature, its serial and expiry, and
 * the game and environment it names. The release keys are loaded once by keyFile() and shared by
 * isEnabled(), keyFileProblem() and checkSignature(). Accepted serials and the marks for bound
 * documents live in one JSON file, which is read and rewritten under g_serialsLock. The check
 * functions only read that record; the caller stores an acceptance with rememberSerial() and
 * rememberBinding() after its checks have passed.
 */
#include "Trust.h"

#include "Config.h"
#include "Logger.h"
#include "Minisign.h"
#include "PathResolver.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_Json.h"
#include "Util_String.h"

#include <cctype>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace Launcher {
namespace Trust {

using _Util::Logger;

const char* const kKeyFileName = "release_keys.pub";
const char* const kSignatureSuffix = _Util::Minisign::kSignatureSuffix;

namespace {

// `present` and `problem` are kept apart on purpose: no file means documents are not
// authenticated, while a file with a problem means that no signature is accepted.
struct KeyFile {
    bool present = false;
    std::vector<_Util::Minisign::PublicKey> keys;
    std::string problem;
};

const KeyFile& keyFile() {
    // A function-local static is initialised once, even with several threads calling, so a changed
    // key file is seen only after a restart.
    static const KeyFile loaded = [] {
        KeyFile file;
        const std::string resources = PathResolver::LauncherResourcePath();
        const std::string path = resources.empty() ? resources : resources + kKeyFileName;
        // An unknown resource folder gives an empty path and counts as no key file.
        file.present = !path.empty() && _Util::exists(path.c_str());
        if (!file.present) {
            Logger::debug("No %s in the launcher: updates are not authenticated", kKeyFileName);
            return file;
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // `present` stays true on failure, so a broken key file does not switch signing off:
        // checkSignature() then refuses each document with this problem as the reason.
        if (!in || !_Util::Minisign::parsePublicKeys(text.str(), file.keys, file.problem)) {
            if (file.problem.empty()) file.problem = "cannot be read";
            file.problem = std::string(kKeyFileName) + ": " + file.problem;
            Logger::debug("%s; no update document can be believed", file.problem.c_str());
        } else {
            Logger::debug("Update documents must be signed by one of %zu release keys", file.keys.size());
        }
        return file;
    }();
    return loaded;
}

// Held over the whole read, change and write of the record, so that a serial and a binding stored
// at the same time do not overwrite each other. It is not recursive: acceptedSerial() must not be
// called while holding it.
std::mutex g_serialsLock;

std::string serialsPath() {
    const std::string storage = PathResolver::LauncherStoragePath();
    return storage.empty() ? storage : storage + "release_serials.json";
}

// Reads exactly `count` digits. A non-digit or the end of the text gives -1, which the callers'
// range checks turn away.
int digits(const std::string& text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

bool isEnabled() { return keyFile().present; }

const std::string& keyFileProblem() { return keyFile().problem; }

std::string signatureURL(const std::string& documentURL) {
    // The suffix belongs to the path, not the query: "update.json?v=2" is split before the "?" and
    // the suffix goes between the two parts.
    const size_t query = documentURL.find_first_of("?#");
    if (query == std::string::npos) return documentURL + kSignatureSuffix;
    return documentURL.substr(0, query) + kSignatureSuffix + documentURL.substr(query);
}

RESULT_CODE checkSignature(const std::string& document, const std::string& signature, std::string& why) {
    const KeyFile& file = keyFile();
    // Looked at before verifying, so that the reason names the key file and not the signature.
    if (!file.problem.empty()) {
        why = file.problem;
        return INVALID_SIGNATURE;
    }
    if (_Util::Minisign::verify(document, signature, file.keys, why) != _Util::Minisign::Verdict::Valid)
        return INVALID_SIGNATURE;
    return SUCCESS;
}

bool parseRFC3339(const std::string& text, int64_t& seconds) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return false;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return false;
    // The fixed part is 19 characters long. A fraction after it needs at least one digit and is
    // dropped, so the time is rounded down to the second.
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        size_t end = at + 1;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == at + 1) return false;
        at = end;
    }
    int offset = 0;
    // The zone must end the text exactly, one character for Z or six for an offset, so trailing
    // characters are refused.
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        offset = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const int h = digits(text, at + 1, 2), m = digits(text, at + 4, 2);
        if (h < 0 || h > 23 || m < 0 || m > 59) return false;
        // The offset is how far local time is ahead of UTC and is subtracted below: 12:00:00+02:00
        // gives 7200 and so 10:00:00 UTC.
        offset = (h * 60 + m) * 60 * (text[at] == '+' ? 1 : -1);
    } else {
        return false;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, whatever the machine's time zone, and writes the normalised
    // date back into `tm`, which the next test relies on.
    const time_t utc = ::timegm(&tm);
    // timegm normalises 31 February into March: such a date is no date.
    if (utc == static_cast<time_t>(-1) || tm.tm_mday != day) return false;
    seconds = static_cast<int64_t>(utc) - offset;
    return true;
}

RESULT_CODE checkFreshness(UPDATE type, int64_t serial, const std::string& expires, std::string& why) {
    if (serial < 0) {
        why = "the signed document names no serial";
        return INVALID_SERIAL;
    }
    const int64_t accepted = acceptedSerial(type);
    // An equal serial passes, so the current document can be loaded again on each run: with 7
    // accepted, 7 and 8 pass and 6 does not. With nothing recorded the limit is -1 and any serial
    // from 0 up passes.
    if (serial < accepted) {
        why = "serial " + std::to_string(serial) + " is older than " + std::to_string(accepted) +
              ", already accepted (a rollback)";
        return INVALID_SERIAL;
    }
    if (!expires.empty()) {
        int64_t until = 0;
        if (!parseRFC3339(expires, until)) {
            why = "unreadable expiry \"" + expires + "\"";
            return EXPIRED_DOCUMENT;
        }
        // Compared with this machine's clock; the moment of expiry itself already counts as
        // expired.
        if (static_cast<int64_t>(std::time(nullptr)) >= until) {
            why = "expired at " + expires;
            return EXPIRED_DOCUMENT;
        }
    }
    return SUCCESS;
}

RESULT_CODE checkBinding(UPDATE type, const std::string& game, const std::string& environment, std::string& why) {
    const Config& config = _Util::TSingletone<Config>::getInstance();
    const std::string& ownGame = config.pathId.empty() ? config.clientId : config.pathId;
    // Only a document naming neither counts as unbound. One that names just a game or just an
    // environment goes to the comparison below.
    if (game.empty() && environment.empty()) {
        if (!isEnabled()) return SUCCESS;
        std::lock_guard<std::mutex> guard(g_serialsLock);
        const std::string path = serialsPath();
        _Util::JsonDocument doc;
        const _Util::JsonValue* bound = nullptr;
        if (!path.empty() && _Util::parseFile(doc, path.c_str()) && doc.IsObject())
            bound = _Util::getMemberPtr(doc, "bound");
        // No storage, no readable record or no mark for this type all mean that no bound document
        // was accepted yet, so the unbound one passes.
        if (!bound || !bound->IsObject() || !_Util::getMemberBool(*bound, toString(type), false)) return SUCCESS;
        why = "the document names no game and environment, and a document made for this one was accepted before";
        return FOREIGN_DOCUMENT;
    }
    // The game must match exactly; the environment may differ in case.
    if (game == ownGame && _Util::stricmp(environment.c_str(), config.environment.c_str()) == 0) return SUCCESS;
    why = "the document was made for game \"" + game + "\" (" + (environment.empty() ? "no environment" : environment) +
          "), this launcher is game \"" + ownGame + "\" (" + config.environment + ")";
    return FOREIGN_DOCUMENT;
}

void rememberBinding(UPDATE type) {
    std::lock_guard<std::mutex> guard(g_serialsLock);
    const std::string path = serialsPath();
    if (path.empty()) return;
    _Util::JsonDocument doc;
    // A record that is missing or cannot be parsed starts as an empty object, so the first
    // acceptance creates it.
    if (!_Util::parseFile(doc, path.c_str()) || !doc.IsObject()) doc.SetObject();
    _Util::JsonValue& bound = _Util::getMemberObject(doc, "bound", doc.GetAllocator());
    _Util::JsonValue& member = _Util::getMember(bound, toString(type), doc.GetAllocator());
    // The mark is only ever set, not taken back; when it is already there the file is not written
    // again.
    if (member.IsBool() && member.GetBool()) return;
    member.SetBool(true);
    if (!_Util::writeFile(doc, path.c_str(), true))
        Logger::debug("Cannot record the binding of %s in %s", toString(type), path.c_str());
}

int64_t acceptedSerial(UPDATE type) {
    std::lock_guard<std::mutex> guard(g_serialsLock);
    const std::string path = serialsPath();
    _Util::JsonDocument doc;
    // -1 lies below each valid serial, so a missing record refuses nothing.
    if (path.empty() || !_Util::parseFile(doc, path.c_str()) || !doc.IsObject()) return -1;
    return _Util::getMemberInteger<int64_t>(doc, toString(type), -1);
}

void rememberSerial(UPDATE type, int64_t serial) {
    std::lock_guard<std::mutex> guard(g_serialsLock);
    const std::string path = serialsPath();
    if (path.empty()) return;
    _Util::JsonDocument doc;
    if (!_Util::parseFile(doc, path.c_str()) || !doc.IsObject()) doc.SetObject();
    _Util::JsonValue& member = _Util::getMember(doc, toString(type), doc.GetAllocator());
    // The stored serial only rises: an equal or lower one leaves the file untouched.
    if ((member.IsInt64() && member.GetInt64() >= serial)) return;
    member.SetInt64(serial);
    // A failed write is only logged; the document already accepted stays accepted.
    if (!_Util::writeFile(doc, path.c_str(), true))
        Logger::debug("Cannot record release serial %lld of %s in %s", static_cast<long long>(serial),
                      toString(type), path.c_str());
}

} // namespace Trust
} // namespace Launcher
