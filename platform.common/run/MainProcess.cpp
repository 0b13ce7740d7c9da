/*
 * Carries one launcher run from start-up to exit. init() takes the instance lock, loads the
 * configuration and URL lists and checks for CA certificates; runThread() then runs the update or
 * verify on a worker thread and hands its code to postResultToUIThread(). setPatchResult() acts on
 * a code: it starts the game or relaunches, then logs, shows and exits with the final code. The
 * cancel flag is atomic and the failure detail has its own lock, since worker and UI thread share
 * them. onLauncherExit() closes the run and joins the worker.
 */
#include "MainProcess.h"

#include "CaStore.h"
#include "Catalog.h"
#include "Config.h"
#include "Const.h"
#include "IDFactory.h"
#include "LauncherLog.h"
#include "LogBuilder.h"
#include "LogReporter.h"
#include "Logger.h"
#include "PatchManager.h"
#include "PathResolver.h"
#include "RequestURL.h"
#include "URLConfig.h"
#include "Util.h"
#include "Util_String.h"
#include "Util_SysInfo.h"
#include "VersionInfo.h"

#include <mutex>
#include <strings.h>

namespace Launcher {

namespace detail {
// Defined in MainInstance.cpp, where getInstance() reads it; the constructor and destructor here
// write it.
extern std::atomic<MainProcess*> s_pMainInstance;
} // namespace detail

using _Util::Logger;

// The store is unconditional, so the instance constructed last is the one getInstance() returns.
MainProcess::MainProcess() {
    detail::s_pMainInstance.store(this);
    RunContext::setCurrent(this);
    // Version records ask the main process whether the installed copy is whole.
    CVersionInfo::setValidator([](UPDATE type, CVersionInfo& record) {
        // The instance is looked up at each call instead of capturing `this`, so a call after the
        // object is gone finds null and accepts the record.
        MainProcess* main = MainProcess::getInstance();
        return main ? main->isValidate(type, record) : true;
    });
}

MainProcess::~MainProcess() {
    // Destroying a std::thread that is still joinable terminates the process, and the worker's
    // lambda holds `this`.
    if (m_thread.joinable()) m_thread.join(); // a host that skipped onLauncherExit
    RunContext::clearCurrent(this);
    // compare_exchange_strong() writes to its first argument on failure, so it needs a variable of
    // its own. The pointer and the validator are cleared only if this object is still the
    // registered one; a newer instance keeps both.
    MainProcess* self = this;
    if (detail::s_pMainInstance.compare_exchange_strong(self, nullptr)) CVersionInfo::setValidator(nullptr);
}

int MainProcess::init() {
    // The flag is set only at the very end, so a repeated call after success does nothing, while
    // one after a failure goes through all steps again.
    if (m_isInitialized) return 0;
    if (!lockMutex()) return 1;
    _initLogging();
    Logger::debug("launcher init : CI_BUILD_VERSION %s, LauncherPath : %s", _Const::CIBuildVersion,
                  PathResolver::LauncherPath());

    Config& config = _Util::TSingletone<Config>::getInstance();
    const RESULT_CODE loaded = loadConfig();
    if (loaded != SUCCESS) {
        // These two codes go to the text overload and are shown whatever isVisibleError() says;
        // the other codes pass through that filter.
        if (loaded == INVALID_ENVIRONMENT) showError(N_("Invalid environment"));
        else if (loaded == INVALID_BRAND) showError(N_("Invalid brand"));
        else showError(loaded);
        return 1;
    }
    _Util::setEnvVar("QB_ENV_LAUNCHER_PATH", PathResolver::LauncherPath());

    // Needs the zone from loadConfig(), and must come before _checkTrustStore(), which reads the
    // server lists loaded here.
    if (!URLConfig::load(FileItem::url_config().fullPath(PathResolver::CONFIG_OR_BUNDLE).c_str(), config.zone)) {
        showError(FAIL_TO_LOAD_URL_CONFIG);
        return 1;
    }
    if (!_checkTrustStore()) return 1;
    RUM::updateCommonValues({
        {"LogSource", "HOV.launcher"},
        {"GameCode", "KX"},
        {"OS", _Util::getOSName()},
        {"CIBuildVersion", _Const::CIBuildVersion},
        {"BrandID", config.brandId},
        {"ServerZone", config.environment},
    });
    CRequestURL::setDefaultUserAgent("HOV.Launcher", _Const::CIBuildVersion);
    _Util::TSingletone<RUM::LogReporter>::getInstance().init(
        [](std::string& url, std::string& key, int& revision) { return URLConfig::RUM().checkUpdated(url, key, revision); });

    RUM::LogFactory::track("launcher.start")
        .putValueString("RunFilePath", PathResolver::LauncherPath())
        .putValueString("OSFullName", _Util::getOSFullname())
        .putValueString("OSVersion", _Util::getOSVersion())
        .putValueString("Architecture", _Util::getArchitecture())
        .putValueString("LauncherVersion", CVersionInfo::getInstance(UPDATE_LAUNCHER).version)
        .enQueue(false);
    m_isInitialized = true;
    return 0;
}

bool MainProcess::runThread() {
    // A finished thread stays joinable until it is joined, so a second run is refused even after
    // the first has ended, up to the join in onLauncherExit().
    if (m_thread.joinable()) return false;
    // m_verifyRun is read on the worker, without a lock, which is why it must be set before this
    // call.
    m_thread = std::thread([this] { postResultToUIThread(m_verifyRun ? PatchManager::runVerify() : PatchManager::run()); });
    return true;
}

void MainProcess::setCancel() {
    m_isCanceled.store(true);
    tryToExitLauncher();
}

void MainProcess::setPatchResult(RESULT_CODE code) {
    Logger::debug("setPatchResult %s", toString(code));
    // The code that is logged and shown is the one after acting on the result: a SUCCESS whose
    // game fails to start is reported as that start failure.
    const RESULT_CODE final = onPatchResult(code);
    sendExitLog(final);
    showError(final);
    tryToExitLauncher();
}

RESULT_CODE MainProcess::onPatchResult(RESULT_CODE code) {
    if (m_verifyRun) return code; // nothing is started after a verify
    if (code == NEED_RERUN) {
        // The new launcher takes the same instance lock in its init(), so the lock must be
        // released before it is started. A relaunch that works turns NEED_RERUN into RESTART; one
        // that fails returns its own code.
        unlockMutex();
        const RESULT_CODE relaunched = runLauncher({"rerun"});
        return relaunched == SUCCESS ? RESTART : relaunched;
    }
    if (code == SUCCESS) return runApp();
    return code;
}

void MainProcess::showError(RESULT_CODE code) {
    if (!isVisibleError(code)) return;
    // Builds up to three parts, each on a new line: "Fatal error" with the code's name, the detail
    // if one was set, and the PID if there is one.
    std::string message = std::string("Fatal error ") + toString(code);
    if (const std::string detail = failureDetail(); !detail.empty()) message += "\n" + detail;
    const std::string puid = _Util::TSingletone<RUM::IDFactory>::getInstance().getPUID();
    if (!puid.empty()) message += "\nPID: " + puid;
    showError(message.c_str());
}

void MainProcess::setFailureDetail(const std::string& detail) {
    std::lock_guard<std::mutex> guard(m_detailLock);
    m_failureDetail = detail;
}

std::string MainProcess::failureDetail() {
    // Returns a copy made under the lock, so the caller can use it while another thread sets a new
    // detail.
    std::lock_guard<std::mutex> guard(m_detailLock);
    return m_failureDetail;
}

bool MainProcess::_checkTrustStore() {
    bool secure = false;
    for (auto* urls : {&URLConfig::Brine(), &URLConfig::CDN()})
        for (const std::string& url : urls->list()) secure = secure || strncasecmp(url.c_str(), "https://", 8) == 0;
    if (!secure || _Util::CaStore::system().found()) return true;
    // N_ only marks the text for translation, so the same template serves the log untranslated
    // and, through _(), the message box translated.
    const char* words = N_("No trusted certificates were found on this computer, so the update servers cannot be "
                           "checked and the launcher stops.\nInstall your distribution's CA certificates (the package "
                           "is usually called ca-certificates), or set SSL_CERT_FILE to a PEM bundle.\nLooked at: {places}");
    const std::vector<std::pair<const char*, std::string>> places = {{"places", _Util::CaStore::placesLookedAt()}};
    // No telemetry: its endpoint cannot be reached over TLS either. The log stays English.
    Logger::error("%s", _Util::Catalog::format(words, places).c_str());
    const std::string message = _Util::Catalog::format(_(words), places);
    showMessageBox(P_("title", "Error"), message.c_str());
    return false;
}

void MainProcess::showError(const char* message) { showMessageBox("Error", message); }

void MainProcess::sendExitLog(RESULT_CODE code) {
    // The first code wins: after setPatchResult() has logged the outcome, the call from
    // onLauncherExit() adds nothing.
    if (m_isExitLogSent) return;
    m_isExitLogSent = true;
    RUM::LogFactory::track("launcher.exit").putValueString("result", toString(code)).enQueue(true);
}

void MainProcess::onLauncherExit() {
    if (m_isExiting) return;
    m_isExiting = true;
    // Cancelling comes before the join, which waits for the worker to end. The reporter is told
    // last, when the worker can no longer queue events.
    cancelAll();
    sendExitLog(m_isCanceled.load() ? USERCANCELED : SUCCESS);
    if (m_thread.joinable()) m_thread.join();
    _Util::TSingletone<RUM::LogReporter>::getInstance().onExiting();
}

void MainProcess::onVerifyReport(const std::string& text, bool) { Logger::debug("verify : %s", text.c_str()); }

void MainProcess::onNotice(const std::string& line) { Logger::debug("notice : %s", line.c_str()); }

void MainProcess::setUpdated(UPDATE type) {
    // isUpdated() reads this set; PatchManager uses it to decide whether the launcher must be
    // rerun.
    m_updated.insert(type);
    onUpdated(type);
}

const std::vector<std::string>& MainProcess::CmdLineArgs() {
    // Parsed once, on the first call; the list is static, so a later instance gets the same
    // arguments.
    static const std::vector<std::string> args = parseCmdLineArgs();
    return args;
}

bool MainProcess::isLaunchedFromLoader() {
    const char* fromLoader = _Util::getEnvVar("CF_LAUNCH_FROM_LOADER");
    // Any non-empty value counts, even "0"; an unset or empty variable means no.
    return fromLoader && *fromLoader;
}

bool MainProcess::isValidate(UPDATE type, CVersionInfo& record) { return validateInstalledVersion(type, record); }

RESULT_CODE MainProcess::loadConfig() {
    return _Util::TSingletone<Config>::getInstance().loadFile(PathResolver::DefaultConfigPath());
}

RESULT_CODE MainProcess::saveConfig() {
    return _Util::TSingletone<Config>::getInstance().save(PathResolver::DefaultConfigPath());
}

RESULT_CODE MainProcess::runApp() {
    const Config& config = _Util::TSingletone<Config>::getInstance();
    const struct {
        const std::string& value;
        const char* format;
        const char* variable;
    } rows[] = {
        {config.environment, "env=\"%s\"", "QB_ENV_env"},
        {config.brandId, "brand=\"%s\"", "QB_ENV_brand"},
        {config.clientId, "clientId=\"%s\"", "QB_ENV_clientId"},
        {config.language, "lang=\"%s\"", "QB_ENV_lang"},
        {config.tag, "tags=\"%s\"", "QB_ENV_tags"},
        {config.siteId, "siteId=\"%s\"", "QB_ENV_siteId"},
        {config.pathId, "pathId=\"%s\"", "QB_ENV_pathId"},
        {config.arch, "arch=\"%s\"", "QB_ENV_arch"},
    };
    std::vector<std::string> args;
    for (const auto& row : rows) {
        // An empty value drops the argument, but its variable is still set, to an empty string. A
        // language of "en" gives the argument lang="en" and QB_ENV_lang=en.
        if (!row.value.empty()) args.push_back(_Util::formatString(row.format, row.value.c_str()));
        _Util::setEnvVar(row.variable, row.value.c_str());
    }
    Logger::debug("runApp %s", toString(args, " ").c_str());
    return runApp(args);
}

} // namespace Launcher
