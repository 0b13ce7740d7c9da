#pragma once
// The local record of a component's installed version.
#include "CJsonMapper.h"

#include <functional>
#include <string>

namespace Launcher {

class CVersionInfo : public CJsonMapper {
public:
    // Decides whether the installed copy matches the record; the main process installs one.
    using Validator = std::function<bool(UPDATE, CVersionInfo&)>;

    explicit CVersionInfo(UPDATE type);
    CVersionInfo() { registFields(); } // a record without a file (the remote side of an update)

    // The process-wide record of a component, created (and validated) on first use.
    static CVersionInfo& getInstance(UPDATE type);
    // Where the record of a component lives; empty for no component.
    static std::string versionFilePath(UPDATE type);

    static void setValidator(Validator validator);

    RESULT_CODE loadFile(const char* path) override;
    using CJsonMapper::loadJSON;

    // Takes the remote version and the install folder's name, then saves.
    bool update(const CVersionInfo& remote, const char* installPath);
    bool update();

    std::string filePath;
    std::string name;
    std::string version;
    std::string path;

protected:
    void registFields();
};

// Whether the installed copy of a component matches its record: the version is known and
// the install folder exists. A game loader installed under an older bundle name is moved
// to the current install folder first and the record rewritten.
bool validateInstalledVersion(UPDATE type, CVersionInfo& record);

} // namespace Launcher
