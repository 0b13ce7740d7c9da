#include "URLConfig.h"

#include "Logger.h"
#include "Placeholders.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_Json.h"
#include "Util_SysInfo.h"

#include <cstring>
#include <string_view>

namespace Launcher {

namespace {

// Replaces `list` with the member `name` of `urls`: a string, or a non-empty array whose
// string elements are taken in order. Returns whether the member was of such a shape;
// otherwise the list is left as it was.
bool _updateList(URLConfig::URLs& list, const rapidjson::Value& urls, const char* name) {
    const rapidjson::Value* member = _Util::getMemberPtr(urls, name);
    if (!member) return false;
    if (member->IsString()) {
        list.clear();
        list.add(member->GetString());
        return true;
    }
    if (!member->IsArray() || member->Empty()) return false;
    list.clear();
    for (const auto& element : member->GetArray()) {
        if (element.IsString()) list.add(element.GetString());
    }
    return true;
}

// Applies a parsed document. `ownBrine` tells whether the API list came from this document
// rather than being kept from before.
bool _apply(const rapidjson::Value& root, bool& ownBrine) {
    URLConfig::URLs& brine = URLConfig::Brine();
    URLConfig::URLs& cdn = URLConfig::CDN();
    ownBrine = false;

    bool result = false;
    const rapidjson::Value* urls = root.IsObject() ? _Util::getMemberPtr(root, "urls") : nullptr;
    if (urls && urls->IsObject()) {
        ownBrine = _updateList(brine, *urls, "brine");
        _updateList(cdn, *urls, "cdn");
        result = !brine.empty();
    }

    const rapidjson::Value* rum = root.IsObject() ? _Util::getMemberPtr(root, "rum") : nullptr;
    if (rum && rum->IsObject()) {
        // Never replaces: the game started later inherits the first endpoint of the run, or
        // the one this launcher inherited itself.
        _Util::setEnvVar("QB_RUM_CONFIG_JSON", _Util::stringifyA(*rum, false).c_str());
        URLConfig::API& endpoint = URLConfig::RUM();
        endpoint.setEnable(_Util::getMemberBool(*rum, "is_enable", false));
        endpoint.update(_Util::getMemberString(*rum, "url", nullptr), _Util::getMemberString(*rum, "key", ""));
    }

    _Util::TSingletone<URLConfig::UpdateJSONs>::getInstance().loadJSON(root);
    return result;
}

} // namespace

// ---- URLs ----

URLConfig::URLs& URLConfig::URLs::add(const std::string& value, bool makeCurrent) {
    std::string address = value;
    adjustReserveString(address);
    TFallbacks<std::string>::add(address, makeCurrent);
    return *this;
}

std::string URLConfig::URLs::resolve(const std::string& path) {
    if (m_current.empty()) setNext();
    if (m_current.empty()) return {};
    return m_current + path;
}

// ---- API ----

bool URLConfig::API::update(const char* url, const char* key) {
    if (!url) return false;
    if (!key) key = "";
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_url == url && m_key == key) return false;
    m_url = url;
    m_key = key;
    ++m_revision;
    return true;
}

bool URLConfig::API::checkUpdated(std::string& url, std::string& key, int& revision) const {
    if (!isEnabled()) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (revision == m_revision) return false;
    url = m_url;
    key = m_key;
    revision = m_revision;
    return true;
}

bool URLConfig::API::empty() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_url.empty();
}

// ---- UpdateJSONs ----

URLConfig::UpdateJSONs::UpdateJSONs() {
    regist(launcher, "updates", "launcher");
    regist(app_loader, "updates", "app_loader");
    regist(app_game, "updates", "app_game");
}

RESULT_CODE URLConfig::UpdateJSONs::load(const Resolver& resolver) {
    const RESULT_CODE loaded = CJsonMapper::load(resolver);
    if (loaded != SUCCESS) return loaded;
    adjustReserveString(launcher);
    adjustReserveString(app_loader);
    adjustReserveString(app_game);
    return SUCCESS;
}

// ---- URLConfig ----

URLConfig::URLs& URLConfig::Brine() {
    static URLs brine;
    return brine;
}

URLConfig::URLs& URLConfig::CDN() {
    static URLs cdn;
    return cdn;
}

URLConfig::API& URLConfig::RUM() {
    static API rum;
    return rum;
}

bool URLConfig::load(const char* path, int /*zone*/) {
    _Util::JsonDocument document;
    // A file that did not parse holds nothing to apply; the paths loaded before stay usable.
    if (!_Util::parseFile(document, path)) {
        _Util::Logger::debug("fail to load url config %s", path ? path : "(null)");
        return false;
    }
    return loadJSON(document);
}

bool URLConfig::loadJSON(const rapidjson::Value& root) {
    bool ownBrine = false;
    return _apply(root, ownBrine);
}

bool URLConfig::loadJSON(const char* text, const char* savePath) {
    _Util::JsonDocument document;
    if (!text || !_Util::parse(document, text)) {
        _Util::Logger::debug("fail to parse url config");
        return false;
    }
    bool ownBrine = false;
    const bool result = _apply(document, ownBrine);
    // The stored copy is preferred at the next start and must load on its own: a text that
    // only kept the API list of an earlier one would fail there, so it is not stored.
    // An up-to-date run mostly gets what it stored last time; storing that again would
    // only wait for a flush to the disk.
    if (result && ownBrine && savePath && *savePath) {
        const size_t length = std::strlen(text);
        if (_Util::readFileUpTo(savePath, length + 1) == std::string_view(text, length)) return result;
        if (!_Util::writeFile(text, savePath)) _Util::Logger::debug("fail to save url config %s", savePath);
    }
    return result;
}

const char* URLConfig::resolveUpdateJSON(UPDATE type) {
    const UpdateJSONs& paths = _Util::TSingletone<UpdateJSONs>::getInstance();
    switch (type) {
    case UPDATE_LAUNCHER: return paths.launcher.c_str();
    case UPDATE_APP_LOADER: return paths.app_loader.c_str();
    case UPDATE_APP_GAME: return paths.app_game.c_str();
    default: return "";
    }
}

} // namespace Launcher
