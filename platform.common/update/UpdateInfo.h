#pragma once
// A component's update document: target version, full package, patches by start version.
#include "DownloadTap.h"
#include "URLConfig.h"
#include "VersionInfo.h"

#include <cstdint>
#include <map>
#include <functional>
#include <string>

namespace Launcher {

class CUpdateINFO : public CVersionInfo {
public:
    struct Item {
        std::string url;
        uint64_t size = 0;
        int type = FileType::ZIP;
        std::string checksum;
        // The document's "size" is no size (negative, fractional or beyond kMaxSize).
        bool badSize = false;

        // Larger than any disk a player has (1 PiB): such a size is a publishing error.
        static constexpr uint64_t kMaxSize = uint64_t{1} << 50;

        void init(const rapidjson::Value& value, const std::string& base);
        void clear();
        bool isValid() const { return !url.empty() && !badSize; }
        // The document names the file's SHA-256, so a downloaded file is verified by it.
        bool hasChecksum() const;
        // The name the file gets in the temp folder; "" when the request path names none.
        std::string localName() const;
        // Brings the file to localPath, resuming its ".part" file when `resume` is set, and
        // verifies size and checksum when the document gives them. `checking(true)` is told
        // when a whole transfer is being checked, `checking(false)` when it was refused and
        // the next mirror's transfer starts, for the run to show which. `tap`, when given,
        // reads the bytes as they arrive (DownloadUtil::downloadFile).
        RESULT_CODE download(const std::string& localPath, bool resume,
                             const std::function<void(bool checking)>& checking = {},
                             _Util::DownloadTap* tap = nullptr) const;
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
    // The version's manifest ("update"."manifest", as "full"); no url in older documents.
    Item manifest;
    std::map<std::string, Item> items;
    std::string jsonPath;
    // Rollback and freeze protection of signed documents: "update"."serial" (-1 when not
    // an integer) and "update"."expires" (RFC 3339, "" when absent).
    int64_t serial = -1;
    std::string expires;
    // What the document was made for: "update"."game" and "update"."environment" ("" when
    // the document names none, as before documents were bound).
    std::string game;
    std::string environment;
    // Why the last mirror's document was not believed ("" when none was refused so).
    std::string refusal;

private:
    // Fetches the document's signature from the mirror it came from and checks it, then
    // (after loading) its serial and expiry.
    RESULT_CODE _checkSignature(UPDATE type, const char* content, const char* url);
    RESULT_CODE _checkFreshness(UPDATE type, const char* url);
    // Whether the document was made for this launcher's game and environment.
    RESULT_CODE _checkBinding(UPDATE type, const char* url);
    void _refuse(UPDATE type, RESULT_CODE code, const std::string& why, const char* url);
};

} // namespace Launcher
