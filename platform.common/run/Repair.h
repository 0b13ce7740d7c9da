#pragma once
// Verify and repair of an installed component: its folder is checked against the manifest
// of the installed version, and each missing or damaged file is fetched alone from the
// full package (its entry, by range requests) and put in place atomically. Folders and
// links are made again where they are missing or wrong. The player's kept items and
// anything the manifest does not list are left alone, and named.
#include "NoUIToolkit.h"
#include "UpdateInfo.h"
#include "VersionInfo.h"
#include "_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Launcher {

struct VerifyReport {
    UPDATE component = UPDATE_NONE;
    std::string version;
    uint64_t checked = 0;                // items of the manifest looked at
    std::vector<std::string> repaired;   // "path (why)": files fetched again, links and folders made
    std::vector<std::string> leftAlone;  // "path (why)": kept player items, items not in the release
    std::vector<std::string> failed;     // "path: why"
    std::string unverifiable;            // why the component could not be checked at all
    uint64_t fetchedBytes = 0;           // by range requests
    bool wholePackage = false;           // the servers ignore ranges: the package was downloaded

    bool whole() const { return unverifiable.empty() && failed.empty(); }
    // Lines for a person, one per item, then a summary line.
    std::string text() const;
};

namespace Repair {

// The manifest path of a package entry ("a/b/" -> "a/b"); "" for a name extraction refuses.
std::string entryPath(const std::string& entryName);

// Verifies the component installed at `install` (its record says which version) against
// the document's manifest, and repairs it from the document's full package. SUCCESS when
// the check ran (the report says whether the copy is whole), USERCANCELED, or the failure
// that kept the check from running at all (also written to the report).
RESULT_CODE verifyComponent(UPDATE type, const CUpdateINFO& remote, const CVersionInfo& record,
                            const std::string& install, VerifyReport& report);

} // namespace Repair

} // namespace Launcher
