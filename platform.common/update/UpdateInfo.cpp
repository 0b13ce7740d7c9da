/*
 * Obtains an update document, checks it, and downloads the package files it names. loadRemote()
 * passes each mirror's text through the signature check, the parser, the binding check and the
 * freshness check, stopping at the first that fails; the signature and freshness checks run only
 * when release keys are present. loadJSON() turns the document into items whose URLs are built on
 * its base path, so setJSONPath() has to run before it. Item::download() later fetches such an
 * item into a part file, verifies it and renames it into place.
 */
#include "UpdateInfo.h"

#include "DownloadUtil.h"
#include "FileHelpers.h"
#include "LogBuilder.h"
#include "Logger.h"
#include "NetTrouble.h"
#include "Placeholders.h"
#include "RequestURL.h"
#include "RunContext.h"
#include "Sha256.h"
#include "Trust.h"
#include "Util_File.h"
#include "Util_Json.h"
#include "Util_String.h"

#include <cstdio>

namespace Launcher {

using _Util::Logger;

void CUpdateINFO::Item::init(const rapidjson::Value& value, const std::string& base) {
    url = base + _Util::getMemberString(value, "file", "");
    // Another type counts as no size; a number must be a whole count of bytes.
    const rapidjson::Value* sizeValue = _Util::getMemberPtr(value, "size");
    // Reset first, since an item may be initialised again over older values.
    size = 0;
    badSize = false;
    if (sizeValue && sizeValue->IsNumber()) {
        // A negative, fractional or too large number marks the item as bad and leaves size at 0. A
        // size of -1 or 1.5 does so, while the text "12" is no number and merely counts as no
        // size.
        badSize = !sizeValue->IsUint64() || sizeValue->GetUint64() > kMaxSize;
        if (badSize)
            Logger::debug("Update item %s has an invalid size", url.c_str());
        else
            size = sizeValue->GetUint64();
    }
    checksum = _Util::getMemberString(value, "checksum", "");
    type = FileType::toValue(_Util::getMemberString(value, "type", nullptr));
}

void CUpdateINFO::Item::clear() {
    url.clear();
    size = 0;
    badSize = false;
    type = FileType::ZIP;
    checksum.clear();
}

// Takes what follows the last slash of either kind, so "base/1.2/pkg.zip" gives "pkg.zip". A URL
// ending in a slash gives an empty name, which RemotePackage::open() refuses as an invalid item.
std::string CUpdateINFO::Item::localName() const {
    const size_t slash = url.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // The server names the file, never where it goes.
    if (name.empty() || name == "." || name == "..") return {};
    return name;
}

// True only for a checksum that verify() can really compare, not for just any text in the field.
bool CUpdateINFO::Item::hasChecksum() const {
    std::string digest;
    return !checksum.empty() && _Util::parseSha256Checksum(checksum, digest);
}

// Compares the size first, which is cheap, and the digest after it. A size of 0 or a checksum that
// does not parse skips its own test. An empty `knownDigest` makes the file be read and hashed
// here.
bool CUpdateINFO::Item::verify(const std::string& path, const std::string& knownDigest) const {
    if (size != 0 && _Util::fileSize(path.c_str()) != size) {
        Logger::debug("Downloaded file has %llu bytes, the document names %llu : %s",
                      static_cast<unsigned long long>(_Util::fileSize(path.c_str())),
                      static_cast<unsigned long long>(size), path.c_str());
        return false;
    }
    std::string expected;
    if (!checksum.empty() && _Util::parseSha256Checksum(checksum, expected)) {
        const std::string actual = knownDigest.empty() ? _Util::sha256File(path.c_str()) : knownDigest;
        if (actual != expected) {
            Logger::debug("Downloaded file checksum %s differs from %s : %s", actual.c_str(), expected.c_str(), path.c_str());
            return false;
        }
    }
    return true;
}

namespace {

// Beside a part file: the mirror its bytes came from and that mirror's validator for them,
// one a line, so that a later run continues the part only if the mirror's copy is the same.
std::string originPath(const std::string& partPath) { return partPath + ".origin"; }

// Reads back what keepOrigin() wrote: the mirror up to the first newline, the validator after it.
// Without a newline the origin stays empty, as if nothing had been recorded.
DownloadUtil::PartOrigin readOrigin(const std::string& partPath) {
    DownloadUtil::PartOrigin origin;
    const std::string text = _Util::readFileUpTo(originPath(partPath), 4096);
    const size_t line = text.find('\n');
    if (line == std::string::npos) return origin;
    origin.mirror = text.substr(0, line);
    origin.validator = text.substr(line + 1);
    _Util::trimR(origin.validator, '\n');
    return origin;
}

void keepOrigin(const std::string& partPath, const DownloadUtil::PartOrigin& origin) {
    // An empty part or an unknown mirror leaves nothing to continue from, so an older note is
    // removed and cannot be taken for this part's origin.
    if (_Util::fileSize(partPath.c_str()) == 0 || origin.mirror.empty()) {
        _Util::removeFile(originPath(partPath).c_str());
        return;
    }
    _Util::writeFile(origin.mirror + "\n" + origin.validator + "\n", originPath(partPath));
}

} // namespace

// Tries the cheapest source first: a finished file, then a complete part, then the network. New
// bytes go into the ".part" file, and `localPath` gets its name only after they were verified.
RESULT_CODE CUpdateINFO::Item::download(const std::string& localPath, bool resume,
                                         const std::function<void(bool checking)>& checking,
                                         _Util::DownloadTap* tap) const {
    // With no size in the document any non-empty file is a candidate, and verify() decides.
    if (resume && _Util::fileSize(localPath.c_str()) != 0 &&
        (size == 0 || _Util::fileSize(localPath.c_str()) == size)) {
        if (verify(localPath)) return SUCCESS;
        _Util::removeFile(localPath.c_str()); // a damaged earlier download is fetched again
    }
    const std::string partPath = localPath + ".part";
    // A run killed between the last byte and the rename left the whole file as a part: no
    // range can add to it, and it must not cost the download again.
    if (resume && size != 0 && _Util::fileSize(partPath.c_str()) == size) {
        if (verify(partPath)) {
            _Util::removeFile(originPath(partPath).c_str());
            return tryToRenameFile(partPath.c_str(), localPath.c_str());
        }
        _Util::removeFile(partPath.c_str());
    }
    RESULT_CODE result;
    // Without `resume` the origin starts empty, so an old note beside the part is not used.
    DownloadUtil::PartOrigin origin = resume ? readOrigin(partPath) : DownloadUtil::PartOrigin{};
    {
        // The file lives in this inner block, so it is closed before the part is removed or
        // renamed below.
        _Util::FilePtr file(_Util::fopen(partPath.c_str(), _Util::FMODE_APPEND_READ));
        if (!file) return FAIL_TO_OPEN_FILE;
        const int64_t expected = static_cast<int64_t>(size);
        // The SHA-256 is computed while the bytes arrive, so the package is not read again.
        _Util::Sha256Stream digest;
        // The running digest counts only if it covers the whole file. If it saw 300 bytes of a
        // 1000-byte part, the empty string returned makes verify() hash the file from disk.
        const auto known = [&] {
            return digest.valid() && digest.bytes() == file.size() ? digest.hexDigest() : std::string();
        };
        // Checked after each mirror's transfer, so bad bytes from one mirror fall back to the next.
        const auto verified = [&] {
            // The caller hears true when checking starts and false only when the bytes were bad
            // and the transfer may go on elsewhere.
            if (checking) checking(true);
            // verify() opens the file by its path, so bytes still in the stdio buffer must be
            // written out first, or the size would look too small.
            const bool sound = std::fflush(file.get()) == 0 && verify(partPath, known());
            if (!sound && checking) checking(false);
            return sound;
        };
        result = DownloadUtil::downloadFile(url.c_str(), file, resume, expected, verified, &digest, &origin, tap);
    }
    // The bytes themselves were wrong, so the part must not be resumed. Other failures keep it,
    // with its origin, for the next run.
    if (result == INVALID_FILE) {
        _Util::removeFile(partPath.c_str());
        _Util::removeFile(originPath(partPath).c_str());
        return INVALID_FILE;
    }
    if (result != SUCCESS) {
        keepOrigin(partPath, origin); // the part file stays for a later resume
        return result;
    }
    // The note describes the part only; it goes before the rename so that it does not stay behind
    // without one.
    _Util::removeFile(originPath(partPath).c_str());
    return tryToRenameFile(partPath.c_str(), localPath.c_str());
}

void CUpdateINFO::clear() {
    CVersionInfo::clear();
    full.clear();
    manifest.clear();
    items.clear();
    jsonPath.clear();
    // -1 stands for no serial, which Trust::checkFreshness() refuses.
    serial = -1;
    expires.clear();
    game.clear();
    environment.clear();
}

// Keeps the folder of the request: "live/app/update.json" gives "live/app", and a path without a
// slash gives an empty string.
void CUpdateINFO::setJSONPath(const std::string& requestPath) {
    const size_t pos = requestPath.find_last_of("/\\");
    jsonPath = pos == std::string::npos ? std::string() : requestPath.substr(0, pos);
    _Util::trimR(jsonPath, '/');
}

RESULT_CODE CUpdateINFO::loadJSON(const rapidjson::Value& root) {
    // Comes before the base path is built, which uses the mapped fields `path` and `version`.
    CJsonMapper::load(jsonResolver(root));
    const rapidjson::Value* update = _Util::getMemberPtr(root, "update");
    if (!update || !update->IsObject()) return INVALID_FORMAT;

    std::string base = adjustReserveString(path.c_str());
    // With a jsonPath of "live/app" and version "1.2", a path of "{{currentPath}}/{{version}}"
    // becomes "live/app/1.2". Item::init() puts file names straight after this base, so it has to
    // end with a slash.
    _Util::replaceString(base, "{{currentPath}}", jsonPath.c_str());
    _Util::replaceString(base, "{{version}}", version.c_str());
    _Util::fixTrail(base, '/');

    serial = _Util::getMemberInteger<int64_t>(*update, "serial", -1);
    expires = _Util::getMemberString(*update, "expires", "");
    game = _Util::getMemberString(*update, "game", "");
    environment = _Util::getMemberString(*update, "environment", "");

    const rapidjson::Value* fullValue = _Util::getMemberPtr(*update, "full");
    // Each part is optional: one that is missing or not an object leaves its item as clear() made
    // it.
    if (fullValue && fullValue->IsObject()) full.init(*fullValue, base);
    const rapidjson::Value* manifestValue = _Util::getMemberPtr(*update, "manifest");
    if (manifestValue && manifestValue->IsObject()) manifest.init(*manifestValue, base);
    const rapidjson::Value* from = _Util::getMemberPtr(*update, "from");
    if (from && from->IsObject()) {
        // The member names are the versions an update starts from. A version named twice
        // initialises the same item again, so the last one counts.
        for (auto it = from->MemberBegin(); it != from->MemberEnd(); ++it)
            if (it->value.IsObject()) items[it->name.GetString()].init(it->value, base);
    }
    return SUCCESS;
}

// The pointer leads into `items` and is valid only until the document is cleared or loaded again.
// An empty or unlisted version gives nullptr.
const CUpdateINFO::Item* CUpdateINFO::getItem(const std::string& fromVersion) const {
    if (fromVersion.empty()) return nullptr;
    const auto it = items.find(fromVersion);
    return it == items.end() ? nullptr : &it->second;
}

RESULT_CODE CUpdateINFO::loadRemoteJSON(UPDATE type, const char* content, const char* fullURL) {
    const RESULT_CODE loaded = loadJSON(content);
    if (loaded != SUCCESS) {
        RUM::LogFactory::error("loadRemote.parseError")
            .putValueString("update_type", toString(type))
            .putValueString("ret", toString(loaded))
            .putValueString("content", content)
            .putValueString("fullURL", fullURL)
            .enQueue(false);
        return loaded;
    }
    // A well-formed document of another update type would otherwise be taken for this one; case
    // does not matter.
    if (_Util::stricmp(name.c_str(), toString(type)) != 0) {
        RUM::LogFactory::error("loadRemote.version_name_mismatch")
            .putValueString("update_type", toString(type))
            .putValueString("update_type.remote", name)
            .putValueString("fullURL", fullURL)
            .enQueue(false);
        return MISMATCH_VERSION_NAME;
    }
    return SUCCESS;
}

// Only records and reports the refusal; the caller still has to return the code. `refusal` keeps
// the text after the document is cleared.
void CUpdateINFO::_refuse(UPDATE type, RESULT_CODE code, const std::string& why, const char* url) {
    refusal = std::string(toString(code)) + ": " + why;
    Logger::debug("Update document of %s refused (%s) - %s", toString(type), refusal.c_str(), url);
    RUM::LogFactory::error("loadRemote.untrusted")
        .putValueString("update_type", toString(type))
        .putValueString("ret", toString(code))
        .putValueString("reason", why)
        .putValueString("fullURL", url)
        .enQueue(false);
}

RESULT_CODE CUpdateINFO::_checkSignature(UPDATE type, const char* content, const char* url) {
    const std::string signatureURL = Trust::signatureURL(url);
    std::string signature;
    int result = 0, status = 0;
    bool ok = false;
    {
        CRequestURL request(RunContext::current());
        // Checked against the document as decoded, whichever coding either arrived in.
        request.acceptContentCoding();
        request.setTimeOut(30).setURL(signatureURL).setOutput(signature);
        request.setMaxBytes(64 * 1024); // a signature is four short lines
        result = request.perform();
        status = request.getHttpStatusCode();
        ok = request.isSuccess(result);
    }
    std::string why;
    RESULT_CODE checked = INVALID_SIGNATURE;
    if (!ok) {
        // A request stopped by the user is not a missing signature, so it returns before _refuse()
        // reports an untrusted document.
        if (isCanceled()) return USERCANCELED;
        NetTrouble::note(result, status, signatureURL);
        why = "no signature at " + signatureURL + " (" + std::to_string(result) + ", HTTP " + std::to_string(status) + ")";
    } else {
        // Verifies the same text that loadRemoteJSON() parses afterwards.
        checked = Trust::checkSignature(content, signature, why);
    }
    if (checked != SUCCESS) _refuse(type, checked, why, url);
    return checked;
}

// Must run last of the checks, because on success it changes the stored record: from then on older
// documents of this type are refused.
RESULT_CODE CUpdateINFO::_checkFreshness(UPDATE type, const char* url) {
    std::string why;
    const RESULT_CODE fresh = Trust::checkFreshness(type, serial, expires, why);
    if (fresh != SUCCESS) {
        _refuse(type, fresh, why, url);
        return fresh;
    }
    // Stored before any package is fetched. An equal serial still passes, so a run whose download
    // fails can load the same document again.
    Trust::rememberSerial(type, serial);
    // The binding check has already matched this game to the launcher. From here on, unbound
    // documents of this type are refused.
    if (!game.empty()) Trust::rememberBinding(type);
    return SUCCESS;
}

RESULT_CODE CUpdateINFO::_checkBinding(UPDATE type, const char* url) {
    std::string why;
    const RESULT_CODE bound = Trust::checkBinding(type, game, environment, why);
    if (bound != SUCCESS) _refuse(type, bound, why, url);
    return bound;
}

RESULT_CODE CUpdateINFO::loadRemote(URLConfig::URLs& urls, UPDATE type) {
    clear();
    // clear() leaves `refusal` alone, so it is emptied here, once for each load and not for each
    // mirror.
    refusal.clear();
    const std::string requestPath = URLConfig::resolveUpdateJSON(type);
    setJSONPath(requestPath);
    const bool signedOnly = Trust::isEnabled();
    RESULT_CODE distrust = SUCCESS;
    RESULT_CODE result = DownloadUtil::downloadText(
        urls, requestPath.c_str(),
        [this, type, signedOnly, &distrust](const char* content, const char* url) {
            // Each mirror's text starts from a clean document.
            const std::string keptPath = jsonPath;
            // clear() also wipes jsonPath, which loadJSON() needs for the base path, so it is
            // saved and put back.
            clear();
            jsonPath = keptPath;
            // Nothing of an unsigned text is believed, not even its name.
            RESULT_CODE loaded = signedOnly ? _checkSignature(type, content, url) : SUCCESS;
            if (loaded == SUCCESS) loaded = loadRemoteJSON(type, content, url);
            // Before the serial is looked at: another game's document must not move it.
            if (loaded == SUCCESS) loaded = _checkBinding(type, url);
            if (loaded == SUCCESS && signedOnly) loaded = _checkFreshness(type, url);
            if (loaded == INVALID_SIGNATURE || loaded == INVALID_SERIAL || loaded == EXPIRED_DOCUMENT ||
                loaded == FOREIGN_DOCUMENT) {
                // Remembered outside the callback because a later mirror may fail for another
                // reason. If one mirror serves an expired document and the next cannot be reached,
                // the result is EXPIRED_DOCUMENT.
                distrust = loaded;
                // Nothing of a refused document is left in the fields for a caller to use.
                clear();
                jsonPath = keptPath;
            }
            return loaded;
        },
        30);
    // A mirror that served a document we refused says more than one that was unreachable.
    if (result != SUCCESS && result != USERCANCELED && distrust != SUCCESS) result = distrust;
    // Operators hear of every document that could not be obtained, except on cancel.
    if (result != SUCCESS && result != USERCANCELED) {
        RUM::LogFactory::error("loadRemote.fail")
            .putValueString("type", toString(type))
            .putValueString("updateJSON", requestPath)
            .enQueue(false);
    }
    // A later mirror gave a good document, so the reason an earlier one was refused no longer
    // applies.
    if (result == SUCCESS) refusal.clear();
    return result;
}

} // namespace Launcher
