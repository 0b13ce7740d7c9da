/*
 * Binds the identity fields to the "config" section and completes them after each load. A failed
 * check returns early, with the bound fields already overwritten.
 */
#include "Config.h"

#include "Util_String.h"

namespace Launcher {

Config::Config() {
    regist(brandId, "config", "brandId");
    regist(tag, "config", "tag");
    regist(clientId, "config", "clientId");
    regist(siteId, "config", "siteId");
    regist(pathId, "config", "pathId");
    regist(arch, "config", "arch");
    regist(environment, "config", "environment");
    regist(name, "config", "name");
    regist(language, "config", "language");
}

RESULT_CODE Config::load(const Resolver& resolver) {
    const RESULT_CODE loaded = CJsonMapper::load(resolver);
    if (loaded != SUCCESS) return loaded;
    if (brandId.empty()) return INVALID_BRAND;

    if (!environment.empty()) {
        zone = Zone::toValue(environment.c_str());
        if (zone == Zone::NONE) return INVALID_ENVIRONMENT;
    } else {
        zone = Zone::LIVE;
    }
    // Replaces the user's spelling with the canonical one, which the suffix below relies on.
    environment = Zone::toString(zone);
    brandId = _Util::toUpperCase(brandId);
    if (name.empty()) name = brandId;
    if (language.empty()) language = "en";

    // With clientId "abc", environment "Uat" gives "abc_UAT" and live gives "abc"; a pathId is
    // taken as it is, without suffix.
    const std::string suffix = isLive() ? std::string() : "_" + _Util::toUpperCase(environment);
    storageName = !pathId.empty() ? pathId : clientId + suffix;
    return SUCCESS;
}

} // namespace Launcher
