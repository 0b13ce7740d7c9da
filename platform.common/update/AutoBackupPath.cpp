#include "AutoBackupPath.h"

#include "PathResolver.h"

namespace Launcher {

TAutoBackupPath<std::string> _AutoBackupPath(const std::string& path) {
    // backup() creates the folder when it is first needed.
    static const std::string s_backupPath = PathResolver::QBTmpPath("backup", true);
    return TAutoBackupPath<std::string>(path, s_backupPath);
}

} // namespace Launcher
