// Bringing one component from its recorded version to the version of its update document:
// by patch when one starts from the installed version, else by the full package.
#include "AutoBackupPath.h"
#include "Catalog.h"
#include "FileHelpers.h"
#include "LauncherCheck.h"
#include "LogBuilder.h"
#include "Logger.h"
#include "MainProcess.h"
#include "PatchApplyRTP.h"
#include "PatchApplyZIP.h"
#include "PatchManager.h"
#include "PathResolver.h"
#include "Retry.h"
#include "RunStatus.h"
#include "StreamUnzip.h"
#include "UpdateInfoLoader.h"
#include "Util_File.h"
#include "VersionInfo.h"

#include <filesystem>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <set>

namespace Launcher {

using _Util::Logger;
using Item = CUpdateINFO::Item;
// Prepares the destination before a full package is unpacked; anything but SUCCESS stops
// the install before a file is unpacked.
using Hook = std::function<RESULT_CODE(const std::string& destination)>;

namespace {

std::string stagingFolder() { return PathResolver::QBTmpPath("replace.launcher.tmp", true); }

std::string downloadPath(const Item* item) {
    const std::string name = item ? item->localName() : std::string();
    return name.empty() ? name : PathResolver::QBTmpPath(name.c_str(), false);
}

// Bytes of the item the temp folder holds already (a finished file or a part to resume).
uint64_t _heldBytes(const std::string& path) {
    uint64_t held = 0;
    for (const std::string& file : {path, path + ".part"}) held = std::max<uint64_t>(held, _Util::fileSize(file.c_str()));
    return held;
}

const char* _folderWords(UPDATE type) {
    switch (type) {
    case UPDATE_APP_GAME: return _("The game's folder");
    case UPDATE_APP_LOADER: return _("The game loader's folder");
    default: return _("The launcher's folder");
    }
}

RESULT_CODE _refuseRoom(RESULT_CODE result, const std::string& why) {
    if (result == NOT_ENOUGH_DISK_FREE_SPACE && !why.empty()) {
        Logger::debug("%s", why.c_str());
        if (MainProcess* main = MainProcess::getInstance()) main->setFailureDetail(why);
    }
    return result;
}

// Before anything is fetched: the rest of the file in the temp folder and, for a full
// package, at least its own size again in the install folder once emptying it freed what
// the old version takes (the exact need is known from the package's central directory
// once it is here, see _checkRoomToUnpack). Where both folders share a disk, the sum.
RESULT_CODE _checkRoomToDownload(UPDATE type, const Item* item, const std::string& path, const std::string& destination,
                                 bool fullInstall) {
    const std::string temp = PathResolver::QBTmpPath();
    Room download;
    download.block = fileSystemBlock(temp);
    const uint64_t held = _heldBytes(path);
    download.addFile(item->size > held ? item->size - held : 0);
    download.add(PatchApply::kSpareBytes);
    uint64_t unpack = 0;
    if (fullInstall && item->type == FileType::ZIP && !destination.empty()) {
        _Util::forceDirectory(destination.c_str());
        const uint64_t freed = allocatedBytes(destination, type == UPDATE_APP_GAME ? kKeptGameItems : std::set<std::string>{});
        unpack = item->size > freed ? item->size - freed : 0;
    }
    std::string why;
    if (unpack > 0 && sameFileSystem(temp, destination)) {
        download.add(unpack);
        return _refuseRoom(checkRoom(temp, download.bytes, _("The disk of the download folder"), why), why);
    }
    RESULT_CODE room = checkRoom(temp, download.bytes, _("The download folder"), why);
    if (room == SUCCESS && unpack > 0) room = checkRoom(destination, unpack + PatchApply::kSpareBytes, _folderWords(type), why);
    return _refuseRoom(room, why);
}

// Once the package is here and before the install folder is emptied: what its entries take
// on that disk, less what the old version frees.
RESULT_CODE _checkRoomToUnpack(UPDATE type, const std::string& package, const std::string& destination) {
    uint64_t needed = 0;
    if (!PatchApply::roomToUnpack(package, fileSystemBlock(destination), needed)) return SUCCESS; // unzip says why
    const uint64_t freed = allocatedBytes(destination, type == UPDATE_APP_GAME ? kKeptGameItems : std::set<std::string>{});
    std::string why;
    const uint64_t wanted = needed > freed ? needed - freed : 0;
    return _refuseRoom(checkRoom(destination, wanted + PatchApply::kSpareBytes, _folderWords(type), why), why);
}

// Nothing of a version is installed in `folder`: missing, or holding only what every
// version keeps (the player's data, which the full install sets aside anyway).
bool _nothingInstalled(const std::string& folder, const std::set<std::string>& kept) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) return true;
    if (!fs::is_directory(status)) return false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!kept.count(it->path().filename().string())) return false;
    return !ec;
}

// A first install of a game or loader package, fetched from its first byte, is unpacked
// into a staging folder while it arrives (StreamUnzip); null when this one is not, or the
// staging cannot be on the destination's disk. The staging takes what its disk has left
// once the rest of the download (when on the same disk) and the spare are set aside.
std::unique_ptr<PatchApply::StreamUnzip> _streamFirstInstall(UPDATE type, const Item* item, const std::string& path,
                                                             const std::string& destination, bool resume) {
    if (type == UPDATE_LAUNCHER || item->type != FileType::ZIP || destination.empty()) return nullptr;
    if (resume && _heldBytes(path) != 0) return nullptr;
    if (!_nothingInstalled(destination, type == UPDATE_APP_GAME ? kKeptGameItems : std::set<std::string>{})) return nullptr;
    _Util::forceDirectory(destination.c_str());
    const std::string staging = PatchApply::StreamUnzip::stagingFor(destination);
    const std::string temp = PathResolver::QBTmpPath();
    uint64_t budget = _Util::getDiskFreeSpace(destination.c_str());
    Room keep;
    keep.block = fileSystemBlock(destination);
    if (sameFileSystem(temp, destination)) keep.addFile(item->size);
    keep.add(PatchApply::kSpareBytes);
    budget = budget > keep.bytes ? budget - keep.bytes : 0;
    auto tap = std::make_unique<PatchApply::StreamUnzip>(staging, budget);
    if (!tap->gaveUp().empty()) {
        Logger::debug("The package is not unpacked while it arrives : %s", tap->gaveUp().c_str());
        return nullptr;
    }
    if (!sameFileSystem(staging, destination)) {
        Logger::debug("The package is not unpacked while it arrives : %s is on another disk", staging.c_str());
        return nullptr;
    }
    return tap;
}

// Fetches the item and applies it to the destination: a patch in place, a full package
// after `hook` prepared the destination. What happens after a failure is Retry's to say.
// On success the downloaded file stays: the caller removes it once the new version is
// recorded, so a crash in between never costs the download again.
RESULT_CODE _runUpdateWithItem(UPDATE type, Retry::Item role, const Item* item, const std::string& destination,
                               const Hook& hook) {
    if (!item || !item->isValid()) return INVALID_ITEM;
    const std::string path = downloadPath(item);
    if (path.empty()) {
        Logger::debug("Update item names no file : %s", item->url.c_str());
        return INVALID_ITEM;
    }
    const bool package = role == Retry::Item::Package;
    // The launcher's package is unpacked into a staging folder that is emptied anyway.
    const RESULT_CODE space = _checkRoomToDownload(type, item, path, destination, package && type != UPDATE_LAUNCHER);
    if (space != SUCCESS) return space;

    // What a run killed while streaming left never reaches the destination.
    if (package && type != UPDATE_LAUNCHER && !destination.empty())
        _Util::removeDirectory(PatchApply::StreamUnzip::stagingFor(destination));

    bool verified = false; // the bytes here matched the document's checksum
    auto attempt = [&](bool resume) {
        Status::setPhase(Phase::DOWNLOADING);
        // Only a package checked by its checksum may be moved in as it was streamed.
        std::unique_ptr<PatchApply::StreamUnzip> stream =
            package && item->hasChecksum() ? _streamFirstInstall(type, item, path, destination, resume) : nullptr;
        RESULT_CODE result = item->download(path, resume, [](bool checking) {
            Status::setPhase(checking ? Phase::VERIFYING : Phase::DOWNLOADING);
        }, stream.get());
        if (result != SUCCESS) return result;
        verified = item->hasChecksum();
        if (stream && !stream->complete()) {
            Logger::debug("The package was not unpacked while it arrived : %s", stream->gaveUp().c_str());
            stream.reset();
        }
        // A streamed package is already on the destination's disk: moving it in takes no room.
        if (package && item->type == FileType::ZIP && !stream) {
            result = _checkRoomToUnpack(type, path, destination);
            if (result != SUCCESS) return result;
        }
        if (hook) {
            result = hook(destination);
            if (result != SUCCESS) return result;
        }
        Logger::debug("_applyPatch %s : %s -> %s", FileType::toString(item->type), path.c_str(), destination.c_str());
        _Util::forceDirectory(destination.c_str());
        if (item->type == FileType::ZIP) {
            Status::setPhase(Phase::UNPACKING);
            if (stream) {
                std::string why;
                const RESULT_CODE moved = stream->commit(path.c_str(), destination.c_str(), why);
                if (moved == SUCCESS) Logger::debug("The package was unpacked while it arrived : %s", path.c_str());
                if (moved == SUCCESS || moved == USERCANCELED) return moved;
                Logger::debug("The streamed package is not moved in, unpacking the file instead : %s", why.c_str());
                RUM::LogFactory::error("update.stream_fallback").putValueString("reason", why).enQueue(false);
                stream.reset(); // its room goes back before the unpack checks its own
            }
            return PatchApply::unzip(path.c_str(), destination.c_str());
        }
        if (item->type == FileType::RTP) {
            Status::setPhase(Phase::PATCHING);
            return PatchApply::applyRTP(path.c_str(), destination.c_str());
        }
        return NOT_IMPLEMENT;
    };
    RESULT_CODE result = attempt(true);
    for (int tries = 1;; ++tries) {
        const Retry::Cause cause = Retry::causeOf(result, verified);
        const Retry::Next next = Retry::afterItem(role, cause, tries);
        Logger::debug("%s %s : %s (%s), next: %s", package ? "package" : "patch", item->url.c_str(), toString(result),
                      Retry::toString(cause), Retry::toString(next));
        if (next == Retry::Next::FetchAgain) {
            if (MainProcess* main = MainProcess::getInstance())
                main->onNotice(_("The downloaded package was damaged: downloading it again from the start."));
            _Util::removeFile(path.c_str());
            verified = false;
            result = attempt(false);
            continue;
        }
        if (next == Retry::Next::Resume) {
            result = attempt(true);
            continue;
        }
        // The published bytes themselves do not unpack: the release is broken, and fetching
        // them again would only cost the download.
        if (package && cause == Retry::Cause::Unusable && Retry::causeOf(result, false) == Retry::Cause::Damaged) {
            Logger::debug("The package %s matches its checksum but does not unpack (%s)", item->url.c_str(),
                          toString(result));
            RUM::LogFactory::error("update.package_broken")
                .putValueString("url", item->url)
                .putValueString("ret", toString(result))
                .enQueue(false);
            result = INVALID_PUBLISHED_PACKAGE;
        }
        if (!Retry::keepsFile(cause)) _Util::removeFile(path.c_str());
        return result;
    }
}

// Puts a copy of what the installed bundle keeps across versions into the new one.
bool keepInNewBundle(const std::string& install, const std::string& staging, const std::string& rel) {
    namespace fs = std::filesystem;
    const std::string from = PathResolver::concatPath(install.c_str(), rel.c_str());
    const std::string to = PathResolver::concatPath(staging.c_str(), rel.c_str());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) return true;
    fs::remove_all(to, ec);
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) Logger::debug("cannot keep %s in the new launcher : %s", rel.c_str(), ec.message().c_str());
    return !ec;
}

// A staged launcher that cannot start would relaunch into nothing and stay broken: it is
// refused, with its cause shown and reported, and the installed bundle is not touched.
RESULT_CODE _refuseStagedLauncher(const std::string& why) {
    Logger::debug("The new launcher is refused, the installed one stays : %s", why.c_str());
    RUM::LogFactory::error("update.launcher_refused").putValueString("reason", why).enQueue(false);
    if (MainProcess* main = MainProcess::getInstance()) main->setFailureDetail(_Util::Catalog::format(_("The new launcher is refused: {why}"), {{"why", why}}));
    return INVALID_LAUNCHER_BUNDLE;
}

// Unpacks the launcher's package beside the running bundle, checks it (and starts it once
// with "--self-check"), then swaps its "Contents". What the old bundle keeps is copied in
// before the swap, so a crash at any moment leaves one whole bundle or the other.
RESULT_CODE _replaceLauncher(const Item* item, const Hook& hook) {
    const std::string staging = stagingFolder();
    const std::string install = PathResolver::getUpdatePath(UPDATE_LAUNCHER);
    // Whatever an interrupted run left there must not mix into the new bundle.
    _Util::removeDirectory(staging.c_str());
    RESULT_CODE result = _runUpdateWithItem(UPDATE_LAUNCHER, Retry::Item::Package, item, staging, hook);
    if (result == SUCCESS && !_Util::existsDirectory(PathResolver::concatPath(staging.c_str(), "Contents")))
        result = _refuseStagedLauncher("the package has no top-level Contents folder");
    if (result == SUCCESS) {
        const std::string tool = "Contents/Resources/proxyrun";
        bool kept = true;
        if (!_Util::exists(PathResolver::concatPath(staging.c_str(), tool.c_str()).c_str()))
            kept = keepInNewBundle(install, staging, tool);
        kept = keepInNewBundle(install, staging, "Contents/Resources/configs") && kept;
        std::string why;
        if (kept && checkLauncherBundle(staging, 10, why) != SUCCESS) {
            result = _refuseStagedLauncher(why);
        } else {
            const std::string from = PathResolver::concatPath(staging.c_str(), "Contents");
            const std::string to = PathResolver::concatPath(install.c_str(), "Contents");
            if (kept && _Util::replaceFile(from.c_str(), to.c_str()))
                _Util::removeFile(FileItem::url_config().fullPath(PathResolver::LAUNCHER_CONFIG).c_str());
            else
                result = FAIL_TO_REPLACE_FILE;
        }
    }
    // A refused package is never unpacked again: the next release brings another.
    if (result == INVALID_LAUNCHER_BUNDLE) _Util::removeFile(downloadPath(item).c_str());
    _Util::removeDirectory(staging.c_str());
    return result;
}

} // namespace

RESULT_CODE _runUpdate(UPDATE type) {
    if (isSkip(type)) return SUCCESS;
    CVersionInfo& record = CVersionInfo::getInstance(type);
    CUpdateInfoLoader& loader = CUpdateInfoLoader::getInstance(type);
    const RESULT_CODE loaded = loader.wait();
    if (loaded != SUCCESS) {
        MainProcess* main = MainProcess::getInstance();
        if (main && !loader.info.refusal.empty())
            main->setFailureDetail(_Util::Catalog::format(_("The {component} update document was refused: {why}"),
                                                          {{"component", toString(type)}, {"why", loader.info.refusal}}));
        return loaded;
    }
    const CUpdateINFO& remote = loader.info;

    if (remote.version == record.version) {
        Logger::debug("Update(%s) Not need update : current version(%s)", toString(type), record.version.c_str());
        return SUCCESS;
    }
    Logger::debug("Update(%s) try to update to %s from %s", toString(type), remote.version.c_str(), record.version.c_str());
    MainProcess* main = MainProcess::getInstance();
    if (main && !main->canUpdateFile()) return NEED_RERUN;

    // Never patch or unpack relative to the current folder.
    const std::string install = PathResolver::getUpdatePath(type);
    if (install.empty()) {
        Logger::debug("Update(%s) has no install folder; the configuration names no storage", toString(type));
        return INVALID_PARAM;
    }

    const auto inPlace = [type, &install](Retry::Item role, const Item* item, const Hook& hook) {
        return _runUpdateWithItem(type, role, item, install, hook);
    };
    const Hook cleanDestination = [type, &record](const std::string& destination) -> RESULT_CODE {
        if (type == UPDATE_LAUNCHER) return SUCCESS;
        Logger::debug("clean dest %s", destination.c_str());
        auto keep = _AutoBackupPath(destination);
        if (type == UPDATE_APP_GAME) keep.backup(kKeptGameItems);
        // Player data that cannot be set aside must not be emptied with the folder.
        if (!keep.failed().empty()) {
            Logger::debug("Update(%s) cannot set %s aside in %s; the folder is left as it is", toString(type),
                          keep.failed().begin()->c_str(), keep.backupPath().c_str());
            return FAIL_TO_REPLACE_FILE;
        }
        // An interrupted full install must never be patched later as the old version.
        if (!record.version.empty()) {
            record.version.clear();
            record.update();
        }
        if (!_Util::cleanDirectory(destination.c_str())) {
            // Unpacking over what is left would mix two versions, or fail on every run.
            Logger::debug("Update(%s) cannot empty %s", toString(type), destination.c_str());
            return FAIL_TO_REMOVE_DIRECTORY;
        }
        return SUCCESS;
    };

    const Item* patch = remote.getItem(record.version);
    RESULT_CODE result = inPlace(Retry::Item::Patch, patch, nullptr);
    // The patch gives way to the full package when there is none, or its bytes cannot serve.
    if (Retry::afterItem(Retry::Item::Patch, Retry::causeOf(result, false), 1) == Retry::Next::FullPackage) {
        Logger::debug("Update(%s) try to full update", toString(type));
        result = type == UPDATE_LAUNCHER ? _replaceLauncher(remote.getFullVersion(), cleanDestination)
                                         : inPlace(Retry::Item::Package, remote.getFullVersion(), cleanDestination);
    }
    if (result == SUCCESS) {
        if (main) main->setUpdated(type);
        if (type != UPDATE_LAUNCHER) record.update(remote, install.c_str());
        // Recorded (the launcher's record travels inside its bundle): the downloads can go.
        for (const Item* done : {patch, remote.getFullVersion()}) {
            const std::string path = downloadPath(done);
            if (!path.empty()) _Util::removeFile(path.c_str());
        }
    }
    return result;
}

} // namespace Launcher
