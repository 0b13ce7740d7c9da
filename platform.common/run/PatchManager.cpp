/*
 * Runs the update or the verify as a sequence of steps on the worker thread and returns one code
 * for the whole run. Both begin with _runLoadURLConfig(), which refreshes the server list and
 * starts the three document loaders that later steps depend on. A step signals failure, or the
 * need to rerun, by returning something other than SUCCESS, which ends the sequence. Once past the
 * hand-over, both finish with cancelAll() and clearInstances(), so no loader outlives its run.
 */
#include "PatchManager.h"

#include "Catalog.h"

#include "Logger.h"
#include "MainProcess.h"
#include "NetTrouble.h"
#include "PathResolver.h"
#include "Repair.h"
#include "RunStatus.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "Util_File.h"
#include "Util_SysInfo.h"

#include <cstdlib>
#include <functional>
#include <vector>

namespace Launcher {

using _Util::Logger;

RESULT_CODE PatchManager::_runLoadURLConfig() {
    MainProcess* main = MainProcess::getInstance();
    main->setLoading(true);
    const char* configFolder = PathResolver::LauncherConfigPath();
    if (!_Util::forceDirectory(configFolder)) {
        Logger::debug("fail to force directory %s", configFolder);
        return FAIL_TO_INIT_STORAGE;
    }
    const FileItem& item = FileItem::url_config();
    // Without a name there is no file to remove, so null and empty are both skipped.
    if (item.localName && *item.localName)
        _Util::removeFile(PathResolver::resourceInLauncherStorage(item.localName).c_str());

    // When no server answers, the configuration loaded at start stays in force.
    const std::string savePath = item.fullPath(PathResolver::LAUNCHER_CONFIG);
    // The result is dropped on purpose of the fallback above: only a missing configuration folder
    // makes this step fail.
    CUpdateInfoLoader::downloadText(
        URLConfig::Brine(), item.Remote().c_str(),
        [&savePath](const char* text, const char*) {
            URLConfig::loadJSON(text, savePath.c_str());
            return SUCCESS;
        },
        5);
    // Started only after the server list has been refreshed; the results are collected later
    // through wait().
    for (UPDATE type : {UPDATE_LAUNCHER, UPDATE_APP_LOADER, UPDATE_APP_GAME}) CUpdateInfoLoader::getInstance(type).start();
    main->setLoading(false);
    return SUCCESS;
}

namespace {

RESULT_CODE _runUpdateShown(UPDATE type) {
    Status::setPhase(Phase::CHECKING, type);
    return _runUpdate(type);
}

} // namespace

RESULT_CODE PatchManager::_runSelfUpdate() {
    const RESULT_CODE result = _runUpdateShown(UPDATE_LAUNCHER);
    // SUCCESS alone does not tell whether the launcher was replaced, so isUpdated() decides.
    // NEED_RERUN also stops run() before the game loader and game, leaving them to the relaunched
    // launcher.
    if (result == SUCCESS && MainProcess::getInstance()->isUpdated(UPDATE_LAUNCHER)) return NEED_RERUN;
    return result;
}

RESULT_CODE PatchManager::run() {
    MainProcess* main = MainProcess::getInstance();
    NetTrouble::reset();
    Status::setPhase(Phase::CHECKING, -1);
    if (main->isLaunchedFromLoader()) {
        main->waitForExitApp();
    } else {
        const RESULT_CODE foreground = main->tryToForegroundApp();
        // Returns before any loader has been started, so the clean-up at the end is not needed
        // here.
        if (foreground != SUCCESS) return foreground;
    }

    RESULT_CODE result = SUCCESS;
    {
        const std::vector<std::function<RESULT_CODE()>> steps = {
            _runLoadURLConfig,
            _runSelfUpdate,
            [] { return _runUpdateShown(UPDATE_APP_LOADER); },
            [] { return _runUpdateShown(UPDATE_APP_GAME); },
        };
        for (const auto& step : steps) {
            result = step();
            if (result != SUCCESS) break;
            // Checked after the last step too: a cancel during the game's update gives
            // USERCANCELED, and the game is not started.
            if (isCanceled()) {
                result = USERCANCELED;
                break;
            }
        }
    }
    if (result == SUCCESS) {
        // Only a complete run clears the temporary folder; after a failure or cancel it is left in
        // place.
        _Util::removeDirectory(PathResolver::QBTmpPath());
        main->onUpdateProgress(1.0f);
        main->onPatchCompleted();
    }
    // A run that stopped early may have loaders nobody waited for, so this happens whatever the
    // result.
    main->cancelAll();
    CUpdateInfoLoader::clearInstances();
    return result;
}

RESULT_CODE PatchManager::runVerify() {
    MainProcess* main = MainProcess::getInstance();
    NetTrouble::reset();
    Status::setPhase(Phase::CHECKING, -1);
    RESULT_CODE result = _runLoadURLConfig();
    // All three documents are refreshed and checked as in a normal run; the launcher's own
    // is not verified further (its bundle is replaced whole by an update).
    if (result == SUCCESS) CUpdateInfoLoader::getInstance(UPDATE_LAUNCHER).wait();
    std::string summary, broken;
    // With no document at all nothing was checked: that is the servers' failure, not the files'.
    bool checked = false;
    RESULT_CODE unreachable = SUCCESS;
    for (UPDATE type : {UPDATE_APP_LOADER, UPDATE_APP_GAME}) {
        if (result != SUCCESS) break;
        if (isSkip(type)) continue;
        if (isCanceled()) {
            result = USERCANCELED;
            break;
        }
        Status::setPhase(Phase::CHECKING, type);
        CUpdateInfoLoader& loader = CUpdateInfoLoader::getInstance(type);
        VerifyReport report;
        report.component = type;
        const RESULT_CODE loaded = loader.wait();
        if (loaded == USERCANCELED) {
            result = loaded;
            break;
        }
        if (loaded != SUCCESS) {
            // One missing document does not end the verify: the component is reported as
            // unverifiable and the loop goes on to the next.
            unreachable = loaded;
            report.unverifiable = _Util::Catalog::format(_("its update document cannot be obtained ({code})"),
                                                         {{"code", toString(loaded)}});
            if (!loader.info.refusal.empty()) report.unverifiable += ": " + loader.info.refusal;
        } else {
            Status::setPhase(Phase::VERIFYING, type);
            checked = true;
            result = Repair::verifyComponent(type, loader.info, CVersionInfo::getInstance(type),
                                             PathResolver::getUpdatePath(type), report);
            if (result != SUCCESS) break;
        }
        const std::string text = report.text();
        if (main) main->onVerifyReport(text, false);
        // The last line sums the component up.
        const size_t last = text.rfind('\n', text.size() - 2);
        // The search starts at size - 2 to step over the closing newline. For "a\nb\n" it starts
        // at index 2, finds the newline at 1 and keeps "b\n"; a single line is kept whole.
        const std::string line = last == std::string::npos ? text : text.substr(last + 1);
        summary += line;
        if (!report.whole()) broken += line;
    }
    // The download's own code is returned only if no component was checked. If both were skipped,
    // `unreachable` is still SUCCESS and so is the run.
    if (result == SUCCESS && !checked && unreachable != SUCCESS) {
        result = unreachable;
    } else if (result == SUCCESS && !broken.empty()) {
        // Drops the last newline; `broken` is not empty here, so the length cannot go below zero.
        if (main) main->setFailureDetail(broken.substr(0, broken.size() - 1));
        result = NOT_COMPLETE;
    }
    if (result == SUCCESS && main) main->onVerifyReport(summary, true);
    if (main) main->cancelAll();
    CUpdateInfoLoader::clearInstances();
    return result;
}

} // namespace Launcher
