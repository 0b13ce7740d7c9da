#pragma once
// A component's update document: target version, full package, patches by start version.
#include "URLConfig.h"
#include "VersionInfo.h"

#include <cstdint>
#include <map>
#include <string>

namespace Launcher {

class CUpdateINFO : public CVersionInfo {
public:
    struct Item {
        std::string url;
        uint64_t size = 0;
        int type = FileType::ZIP;
        std::string checksum;

        void init(const rapidjson::Value& value, const std::string& base);
        void clear();
        bool isValid() const { return !url.empty(); }
        // The name the file gets in the temp folder; "" when the request path names none.
        std::string localName() const;
        // Brings the file to localPath, resuming its ".part" file when `resume` is set, and
        // verifies size and checksum when the document gives them.
        RESULT_CODE download(const std::string& localPath, bool resume) const;
        // Whether the file at `path` has the size and checksum the document names. With
        // `knownDigest` (the SHA-256 computed while the file arrived) the file is not read.
        bool verify(const std::string& path, const std::string& knownDigest = {}) const;
    };

    CUpdateINFO() = default;

    void clear() override;
    RESULT_CODE loadJSON(const rapidjson::Value& root) override;
    using CVersionInfo::loadJSON;

    RESULT_CODE loadRemote(URLConfig::URLs& urls, UPDATE type);
    RESULT_CODE loadRemoteJSON(UPDATE type, const char* content, const char* fullURL);
    void setJSONPath(const std::string& requestPath);

    const Item* getItem(const std::string& fromVersion) const;
    const Item* getFullVersion() const { return &full; }

    Item full;
    std::map<std::string, Item> items;
    std::string jsonPath;
};

} // namespace Launcher
