/*
 * Copies a launcher bundle into the player's Applications folder, or removes the bundle, its game
 * and its menu entry again. install() checks in turn the home folder, write access, the identity
 * of a launcher already there, its lock and the free space; only then does putBundle() copy to a
 * staging folder and swap it in by renames. uninstall() collects what was removed, kept and
 * failed, and builds its message from those lists. Both hand back an Outcome whose text is ready
 * to show.
 */
#include "Install.h"

#include "Catalog.h"

#include "AutoBackupPath.h"
#include "DesktopEntry.h"
#include "InstanceLock.h"
#include "Logger.h"
#include "ProxyRun.h"
#include "Util_File.h"
#include "Util_Plist.h"
#include "sysbase/TreeWalk.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Launcher::Install {

namespace fs = std::filesystem;
using _Util::Logger;

namespace {

constexpr const char* kUserApplications = "Applications";
// Room kept free beyond the copy itself, so that installing never fills the disk.
constexpr uintmax_t kSpareBytes = 16u << 20;

// A set, non-empty HOME wins over the password database. The result may be empty, which
// userCopyPath() passes on and install() refuses.
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    const struct passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Decimal megabytes, rounded up: 1,000,001 bytes read as 2 MB, and a single byte as 1 MB.
std::string megabytes(uintmax_t bytes) {
    return _Util::Catalog::format(_("{number} MB"), {{"number", std::to_string((bytes + 999999) / 1000000)}});
}

using _Util::Catalog::format;

// Every folder of the copy is the user's to write: its storage lives inside it.
void makeWritable(const fs::path& root, std::error_code& ec) {
    // The root comes first: without read and search rights on it, the walk could not list what
    // lies below.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    if (ec) return;
    sysbase::TreeWalk walk;
    walk.visit = [&ec](const sysbase::TreeItem& item) {
        if (!S_ISDIR(item.st.st_mode)) return sysbase::Step::Continue;
        // Adds the owner's rights and keeps the other bits, so a folder with mode 0555 becomes
        // 0755.
        if (::fchmodat(item.dirfd, item.name.c_str(), (item.st.st_mode & 07777) | S_IRWXU, 0) != 0)
            ec.assign(errno, std::generic_category());
        return ec ? sysbase::Step::Stop : sysbase::Step::Continue;
    };
    if (walk.run(root.string()) == sysbase::TreeWalk::Outcome::Failed)
        ec.assign(walk.faultError, std::generic_category());
}

// Status 1 stands for "nothing done", and the empty executable leaves the caller nothing to start.
Outcome refusedText(std::string text) {
    Logger::error("%s", text.c_str());
    return {1, std::move(text), {}};
}

Outcome notInstalled(const std::string& why) {
    return refusedText(format(_("The launcher could not be installed: {why}"), {{"why", why}}));
}

} // namespace

// With HOME=/home/u/, the bundle /tmp/Game.app/ gives /home/u/Applications/Game.app; slashes are
// trimmed so that none is doubled and the name is not empty.
std::string userCopyPath(const std::string& bundle) {
    const std::string home = homeFolder();
    const std::string name = _Util::getFileName(_Util::trimSlashes(bundle));
    if (home.empty() || name.empty()) return {};
    return _Util::trimSlashes(home) + "/" + kUserApplications + "/" + name;
}

bool putBundle(const std::string& from, const std::string& to, std::string& why) {
    const fs::path target(to);
    const std::string name = target.filename().string();
    // Staging and old copy sit beside the target, so the later renames stay in one folder and need
    // no second copy.
    const fs::path staging = target.parent_path() / ("." + name + ".partial");
    const fs::path old = target.parent_path() / ("." + name + ".old");
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::remove_all(staging, ec);
    fs::remove_all(old, ec);
    // Errors from the preparation are dropped here; a parent folder that could not be made shows
    // up again as a failed copy.
    ec.clear();
    // Links inside the bundle are copied as links, not as the files they point to.
    fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) makeWritable(staging, ec);
    if (ec) {
        why = format(_("cannot copy the launcher to {folder}: {error}"), {{"folder", staging.string()}, {"error", ec.message()}});
        fs::remove_all(staging, ec);
        return false;
    }
    // The installed launcher's storage (game loader, settings) moves into the new copy; the
    // copy's own, if it brought one, gives way.
    const bool replacing = fs::exists(fs::symlink_status(target));
    const fs::path storage = target / "storage";
    const bool keepStorage = replacing && fs::is_directory(fs::symlink_status(storage));
    if (keepStorage) {
        fs::remove_all(staging / "storage", ec);
        fs::rename(storage, staging / "storage", ec);
    }
    // The old copy has to step aside first, because a folder cannot be renamed onto one that has
    // contents. Each step runs only while `ec` is clear, so the first failure skips the rest.
    if (!ec && replacing) fs::rename(target, old, ec);
    if (!ec) fs::rename(staging, target, ec);
    if (ec) {
        why = format(_("cannot put the launcher in place at {folder}: {error}"), {{"folder", to}, {"error", ec.message()}});
        std::error_code undo;
        // Undone in reverse: the old launcher returns first, since the storage path lies inside
        // it. The existence checks tell which steps had happened, and staging is deleted last
        // because it may still hold the storage.
        if (replacing && !fs::exists(fs::symlink_status(target))) fs::rename(old, target, undo);
        if (keepStorage && !fs::exists(fs::symlink_status(storage))) fs::rename(staging / "storage", storage, undo);
        fs::remove_all(staging, undo);
        return false;
    }
    fs::remove_all(old, ec);
    return true;
}

Outcome install(const std::string& bundle) {
    const std::string target = userCopyPath(bundle);
    if (target.empty()) return notInstalled(_("there is no home folder."));
    const std::string name = _Util::bundleInfoString(bundle, "CFBundleName");
    // A bundle already at its target skips the checks and the copy; only its menu entry is written
    // anew.
    if (target != bundle) {
        const std::string folder = _Util::getParentPath(target);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || ::access(folder.c_str(), W_OK) != 0)
            return notInstalled(ec ? format(_("{folder} cannot be written ({error})."), {{"folder", folder}, {"error", ec.message()}})
                                   : format(_("{folder} cannot be written."), {{"folder", folder}}));
        // Declared outside the block below so that the lock lasts through putBundle(). The lock
        // belongs to the open file, so moving the storage folder by rename does not drop it.
        InstanceLock running;
        if (fs::exists(fs::symlink_status(target))) {
            const std::string ours = _Util::bundleInfoString(bundle, "CFBundleIdentifier");
            const std::string theirs = _Util::bundleInfoString(target, "CFBundleIdentifier");
            if (theirs != ours)
                return notInstalled(format(_("{folder} holds another launcher ({identifier}), which is left as it is."),
                                           {{"folder", target}, {"identifier", theirs.empty() ? std::string(_("unknown")) : theirs}}));
            // Held until the new copy is in place, so the launcher cannot start meanwhile.
            if (running.acquire(target + "/storage/.lock") == InstanceLock::State::BUSY)
                return refusedText(format(_("The launcher at {folder} is running. Close it, then run the installer again."),
                                          {{"folder", target}}));
        }
        struct statvfs disk {};
        // Counts a full second copy, because the old launcher stays on disk until the new one is
        // in place.
        const uintmax_t needed = sysbase::fileBytes(bundle) + kSpareBytes;
        // When the file system cannot be queried, the check is skipped and a full disk surfaces as
        // a copy error.
        if (::statvfs(folder.c_str(), &disk) == 0) {
            const uintmax_t available = static_cast<uintmax_t>(disk.f_bavail) * disk.f_frsize;
            if (available < needed)
                return notInstalled(format(_("{folder} has {free} free, and it needs {needed}. Free some space, then run "
                                             "the installer again."),
                                           {{"folder", folder}, {"free", megabytes(available)}, {"needed", megabytes(needed)}}));
        }
        std::string why;
        if (!putBundle(bundle, target, why)) return notInstalled(why + ".");
    }
    Outcome done;
    // A missing menu entry does not fail the installation: the status stays 0 and the hint follows
    // the success line.
    if (DesktopEntry::updateFor(target, true).empty())
        done.text = format(_("The menu entry could not be written; start the launcher from {folder}."), {{"folder", target}}) + "\n";
    done.executable = PROXYRUN::resolveExecutable(target.c_str());
    done.text = (name.empty() ? format(_("The launcher is installed in {folder}."), {{"folder", target}})
                              : format(_("{name} is installed in {folder}."), {{"name", name}, {"folder", target}})) +
                "\n" + done.text;
    return done;
}

Outcome uninstall(const std::string& bundle, const std::string& gameFolder, const std::string& tempFolder) {
    Outcome done;
    std::string removed, failed;
    // Looks at the path itself without following links, so a link is removed and its destination
    // stays. A path that does not exist appears in neither list.
    auto removeTree = [&](const fs::path& path) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return;
        fs::remove_all(path, ec);
        (ec ? failed : removed) += "  " + path.string() + "\n";
    };
    std::string kept;
    if (!gameFolder.empty() && fs::is_directory(fs::symlink_status(gameFolder))) {
        std::error_code ec;
        // The entries are gathered before any is deleted, because changing a folder during
        // iteration may upset the iterator.
        std::vector<fs::path> items;
        for (const auto& entry : fs::directory_iterator(gameFolder, ec)) items.push_back(entry.path());
        for (const fs::path& item : items) {
            if (kKeptGameItems.count(item.filename().string())) kept += "  " + item.string() + "\n";
            else removeTree(item);
        }
        if (kept.empty()) removeTree(gameFolder);
    }
    if (!tempFolder.empty()) removeTree(tempFolder);
    // The entry's path comes from the identifier inside the bundle, so this and removeFor() must
    // run before the bundle is deleted.
    const std::string entry = DesktopEntry::pathFor(bundle);
    const bool hadEntry = !entry.empty() && fs::exists(entry);
    if (!DesktopEntry::removeFor(bundle)) failed += "  " + entry + "\n";
    else if (hadEntry && !fs::exists(entry)) removed += "  " + entry + "\n";
    removeTree(bundle);
    if (!removed.empty()) done.text += std::string(_("Removed:")) + "\n" + removed;
    if (!kept.empty()) done.text += std::string(_("Your own items are kept:")) + "\n" + kept;
    if (!failed.empty()) {
        done.text += std::string(_("Could not be removed (remove them by hand):")) + "\n" + failed;
        // One failed path is enough for status 2, even if everything else went.
        done.status = 2;
    }
    if (done.text.empty()) done.text = std::string(_("Nothing was installed.")) + "\n";
    return done;
}

} // namespace Launcher::Install
