#pragma once
// Sets chosen items of a folder aside for the length of one operation and puts them back
// when it ends, whether or not the operation succeeded.
#include "NoUIToolkit.h"
#include "Util_File.h"

#include <set>
#include <string>
#include <sys/stat.h>

namespace Launcher {

template <class S>
class TAutoBackupPath {
public:
    // `path` is the protected folder, `backupPath` the folder that receives the items (both
    // ending with "/"); an empty `backupPath` makes the object do nothing.
    TAutoBackupPath(S path, S backupPath) : m_path(std::move(path)), m_backupPath(std::move(backupPath)) {}
    ~TAutoBackupPath() { rollBack(); }
    TAutoBackupPath(const TAutoBackupPath&) = delete;
    TAutoBackupPath& operator=(const TAutoBackupPath&) = delete;

    // Moves each item (a path relative to both folders) aside; returns how many went. An
    // item that is missing or cannot be moved stays where it is and is not counted; one that
    // is there but could not be moved is listed in failed(), so the caller can stop before
    // the work in between destroys it.
    size_t backup(const std::set<S>& items) {
        if (m_backupPath.empty()) return 0;
        _Util::forceDirectory(m_backupPath);
        size_t moved = 0;
        for (const S& item : items) {
            // A run killed while holding the item left it here: it goes home first, so
            // setting the folder's copy aside can never replace it.
            if (!_Util::exists(m_path + item) && _Util::exists(m_backupPath + item))
                _Util::replaceFile(m_backupPath + item, m_path + item);
            if (!_Util::replaceFile(m_path + item, m_backupPath + item)) {
                struct stat st {};
                if (::lstat((m_path + item).c_str(), &st) == 0) m_failed.insert(item);
                continue;
            }
            m_backed.insert(item);
            ++moved;
        }
        return moved;
    }

    // Moves every held item back, replacing whatever took its place meanwhile. true when
    // nothing is left in the backup; an item that cannot go back stays there.
    bool rollBack() {
        for (auto it = m_backed.begin(); it != m_backed.end();) {
            if (_Util::replaceFile(m_backupPath + *it, m_path + *it))
                it = m_backed.erase(it);
            else
                ++it;
        }
        return m_backed.empty();
    }

    const S& path() const { return m_path; }
    const S& backupPath() const { return m_backupPath; }
    const std::set<S>& backed() const { return m_backed; }
    const std::set<S>& failed() const { return m_failed; }

private:
    S m_path;
    S m_backupPath;
    std::set<S> m_backed;
    std::set<S> m_failed;
};

// The protected folder `path` with the launcher's default backup folder (the temp folder's
// "backup/").
TAutoBackupPath<std::string> _AutoBackupPath(const std::string& path);

// The player's items in the game's folder: an update sets them aside and puts them back,
// and a verify leaves them alone.
inline const std::set<std::string> kKeptGameItems = {"KX.Storage", "windows", ".rum"};

} // namespace Launcher
