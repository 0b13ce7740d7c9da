/*
 * Swaps the "{{...}}" tokens of a text for values from Config, the launcher's version record and
 * the system; the copying overload runs the in-place one on its copy.
 */
#include "Placeholders.h"

#include "Config.h"
#include "Const.h"
#include "Util.h"
#include "Util_String.h"
#include "Util_SysInfo.h"
#include "VersionInfo.h"

namespace Launcher {

void adjustReserveString(std::string& text) {
    // Returns before the table is built, so plain text does not trigger the creation of the
    // launcher's version record.
    if (text.find("{{") == std::string::npos) return;
    const Config& config = _Util::TSingletone<Config>::getInstance();
    const std::pair<const char*, std::string> values[] = {
        {"{{clientId}}", config.clientId},
        {"{{brandId}}", config.brandId},
        {"{{brandName}}", config.name},
        {"{{pathId}}", config.pathId},
        {"{{siteId}}", config.siteId},
        {"{{language}}", config.language},
        {"{{environment}}", config.environment},
        {"{{architecture}}", config.arch},
        {"{{launcherVersion}}", CVersionInfo::getInstance(UPDATE_LAUNCHER).version},
        {"{{ciBuildVersion}}", _Const::CIBuildVersion},
        {"{{os}}", _Util::toLowerCase(_Util::getOSName())},
    };
    // Runs in table order on the text as changed so far; a token not in the table stays as
    // written.
    for (const auto& [placeholder, value] : values) _Util::replaceString(text, placeholder, value.c_str());
}

std::string adjustReserveString(const char* text) {
    if (!text) return {};
    std::string copy(text);
    adjustReserveString(copy);
    return copy;
}

} // namespace Launcher
