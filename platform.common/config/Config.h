#pragma once
// The identity of this launcher installation, read from launcher_config.json.
#include "CJsonMapper.h"

#include <string>

namespace Launcher {

class Config : public CJsonMapper {
public:
    Config();

    // Validates and normalises the "config" section, then derives zone and storage name.
    RESULT_CODE load(const Resolver& resolver) override;
    using CJsonMapper::loadFile;
    using CJsonMapper::loadJSON;

    bool isLive() const { return zone == Zone::LIVE; }

    int zone = Zone::NONE;
    std::string brandId;
    std::string name;
    std::string environment;
    std::string language;
    std::string tag;
    std::string siteId;
    std::string pathId;
    std::string clientId;
    std::string arch;
    std::string storageName;
};

} // namespace Launcher
