/*
 * Builds a launcher install inside a sandbox, with a local HTTP server in the role of the API, the
 * CDN and the metrics endpoint, and runs the real launcher against it. SetUp has to come first: it
 * sets the paths, starts the server and writes the server's addresses into the launcher's
 * configuration. A test then packs files with makeZip, offers them through publish and starts the
 * launcher, which gets an environment pointing at the sandbox home. The results are read from the
 * requests that the server recorded. TearDown stops the processes before the server goes away.
 */
#include "LauncherFixture.h"

#include <filesystem>
#include <thread>
#include <minizip/zip.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace linuxtest {

// The archive is built on disk at scratchPath, read back and deleted, so any file already there is
// lost. If it can't be created, the test is marked as failed and the result is empty.
std::string makeZip(const std::string& scratchPath, const std::vector<ZipItem>& items) {
    zipFile zip = zipOpen64(scratchPath.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    if (!zip) return {};
    for (const auto& item : items) {
        zip_fileinfo info {};
        // A fixed time, noon on 1 January 2024 (months count from 0), so the entry dates don't
        // depend on when the test runs.
        info.tmz_date = {0, 0, 12, 1, 0, 2024};
        // Unix keeps the file mode in the upper 16 bits. 0100000 marks a regular file, so a mode
        // of 0755 is stored as 0100755 shifted left by 16.
        info.external_fa = (0100000u | item.mode) << 16;
        // The 3 in the high byte of (3 << 8) | 20 says the entry was made on Unix, which tells
        // readers to take the upper attribute bits as a mode. The negative window size gives raw
        // deflate data without a zlib header, as ZIP requires.
        const int opened = zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                                   Z_DEFLATED, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                                   nullptr, 0, (3 << 8) | 20, 0, 0);
        EXPECT_EQ(opened, ZIP_OK) << item.name;
        zipWriteInFileInZip(zip, item.data.data(), static_cast<unsigned>(item.data.size()));
        zipCloseFileInZip(zip);
    }
    // Closing writes the central directory, so the file is not a complete archive until this is
    // done.
    zipClose(zip, nullptr);
    const std::string bytes = readFile(scratchPath);
    fs::remove(scratchPath);
    return bytes;
}

void LauncherTest::SetUp() {
    SandboxTest::SetUp();
    bundle = root + "Launcher.app/";
    home = root + "home/";
    // Ends in the same Contents/MacOS/DAZav that loaderPackage puts in its archive; the two must
    // change together.
    loaderExe = bundle + "storage/Launcher.app/Contents/MacOS/DAZav";
    gameFolder = home + ".local/share/hovtest/";
    tmpFolder = home + ".local/share/.qbtmp/hovtest/";
    fs::create_directories(home);
    // Must exist before url_config.json is written below, because that file holds the server's own
    // addresses.
    server = std::make_unique<hovtest::TestServer>();
    server->on("/rum", hovtest::respond::status(200, "{}"));

    const std::string built = std::string(HOV_TEST_APP_DIR) + "/Contents/";
    copyFile(built + "Info.plist", bundle + "Contents/Info.plist", 0644);
    copyFile(built + "MacOS/HOV.launcher", bundle + "Contents/MacOS/HOV.launcher");
    copyFile(built + "MacOS/libexpapply.so", bundle + "Contents/MacOS/libexpapply.so");
    // The window library, the frameworks and the translations are copied only if the build made
    // them; the other files are required.
    if (fs::exists(built + "MacOS/libhov-window.so"))
        copyFile(built + "MacOS/libhov-window.so", bundle + "Contents/MacOS/libhov-window.so");
    copyFile(built + "Resources/proxyrun", bundle + "Contents/Resources/proxyrun");
    if (fs::exists(built + "Frameworks"))
        fs::copy(built + "Frameworks", bundle + "Contents/Frameworks", fs::copy_options::recursive);
    if (fs::exists(built + "Resources/locale"))
        fs::copy(built + "Resources/locale", bundle + "Contents/Resources/locale", fs::copy_options::recursive);
    writeFile(bundle + "Contents/Resources/launcher_version.json",
              R"({"update": {"name": "launcher", "version": "1.0.0"}})");
    // The update paths are relative to the "cdn" address. publish serves its documents under
    // /cdn/linux/, so "{{os}}" has to come out as "linux" for the launcher to find them.
    writeFile(bundle + "Contents/Resources/url_config.json",
              R"({"urls": {"brine": [")" + server->url("/api") + R"("], "cdn": [")" + server->url("/cdn/") +
                  R"("]}, "rum": {"is_enable": true, "url": ")" + server->url("/rum") +
                  R"(", "key": "test-key"}, "updates": {"launcher": "{{os}}/launcher/update.json",)"
                  R"( "app_loader": "{{os}}/app_loader/update.json", "app_game": "{{os}}/app_game/update.json"}})");
    writeLauncherConfig(R"("brandId": "hovtest", "clientId": "hovtest", "environment": "live", "language": "en",)"
                        R"( "siteId": "7", "arch": "x86_64", "tag": "two words")");
}

void LauncherTest::TearDown() {
    SandboxTest::TearDown(); // ends the launchers before their server goes
    server.reset();
}

// Replaces the whole configuration, so a test that calls this after SetUp must pass every member
// it still needs. The text goes between the braces unchecked and must be valid JSON members.
void LauncherTest::writeLauncherConfig(const std::string& members) {
    writeFile(bundle + "Contents/Resources/launcher_config.json", "{\"config\": {" + members + "}}");
}

// For "app_game" and "2.0" the package is served at /cdn/linux/app_game/2.0/full.zip and the
// document at /cdn/linux/app_game/update.json. An empty zip gives a document with a version but no
// package. A packageHandler changes how the package is sent, while the document still states the
// size of zip.
void LauncherTest::publish(const std::string& component, const std::string& version, const std::string& zip,
                           hovtest::Handler packageHandler) {
    const std::string folder = "linux/" + component + "/" + version;
    std::string document = R"({"update": {"name": ")" + component + R"(", "version": ")" + version + R"(", "path": ")" +
                           folder + "\"";
    if (!zip.empty()) {
        document += R"(, "full": {"file": "full.zip", "type": "zip", "size": )" + std::to_string(zip.size()) + "}";
        server->on("/cdn/" + folder + "/full.zip", packageHandler ? packageHandler : hovtest::respond::ranged(zip));
    }
    document += "}}";
    // Registered after the package, so a launcher that is already running can't read the document
    // before its package is available.
    server->on("/cdn/linux/" + component + "/update.json", hovtest::respond::status(200, document));
}

// The helper program stands in for the loader. Its entry name must match CFBundleExecutable in the
// property list, which names the program to run.
std::string LauncherTest::loaderPackage() {
    return makeZip(root + "loader.zip",
                   {{"Contents/Info.plist",
                     "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleExecutable</key>\n"
                     "<string>DAZav</string>\n</dict></plist>\n"},
                    {"Contents/MacOS/DAZav", readFile(HOV_RECORD_HELPER), 0755}});
}

// Packs the files now in the bundle, so it carries the configuration as last written and differs
// only in the version. The window library, frameworks and translations are left out.
std::string LauncherTest::launcherPackage(const std::string& version) {
    const std::string c = bundle + "Contents/";
    return makeZip(root + "launcher.zip",
                   {{"Contents/Info.plist", readFile(c + "Info.plist")},
                    {"Contents/MacOS/HOV.launcher", readFile(c + "MacOS/HOV.launcher"), 0755},
                    {"Contents/MacOS/libexpapply.so", readFile(c + "MacOS/libexpapply.so"), 0755},
                    {"Contents/Resources/proxyrun", readFile(c + "Resources/proxyrun"), 0755},
                    {"Contents/Resources/launcher_config.json", readFile(c + "Resources/launcher_config.json")},
                    {"Contents/Resources/url_config.json", readFile(c + "Resources/url_config.json")},
                    {"Contents/Resources/launcher_version.json",
                     R"({"update": {"name": "launcher", "version": ")" + version + "\"}}"}});
}

pid_t LauncherTest::startLauncher(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    return startLauncherBehind({}, args, env);
}

// script runs the launcher on a pseudo-terminal and, with -e, passes on its exit status. The
// returned process is script and not the launcher. Arguments are put in single quotes, so they may
// hold spaces but no single quote.
pid_t LauncherTest::startLauncherInTerminal(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env) {
    std::string command = "exec '" + bundle + "Contents/MacOS/HOV.launcher'";
    for (const auto& arg : args) command += " '" + arg + "'";
    return _start({"/usr/bin/script", "-qefc", command, "/dev/null"}, env);
}

// The wrapper's words come first and the launcher becomes their argument, so the returned process
// is the wrapper. With an empty wrapper it is the launcher itself.
pid_t LauncherTest::startLauncherBehind(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env) {
    std::vector<std::string> line = wrapper;
    line.push_back(bundle + "Contents/MacOS/HOV.launcher");
    line.insert(line.end(), args.begin(), args.end());
    return _start(line, env);
}

pid_t LauncherTest::_start(std::vector<std::string> line, const std::map<std::string, std::string>& env) {
    // A marker for variables that should be absent, kept distinct from an empty value, which a
    // variable may really have.
    const std::string removed = "\x01";
    std::map<std::string, std::string> all = {
        {"HOME", home},
        {"XDG_DATA_HOME", removed},
        {"XDG_CONFIG_HOME", removed},
        {"DISPLAY", removed},
        {"WAYLAND_DISPLAY", removed},
        {"CF_LAUNCH_FROM_LOADER", removed},
        {"QB_ENV_RERUN_FOR_STORAGE", removed},
        {"HOV_LAUNCHER_UI", "terminal"},
        {"HOV_HELPER_RECORD", records},
        {"CURL_CA_BUNDLE", removed},
        // The texts the tests read are English, whatever language this machine is set to.
        {"LANGUAGE", removed},
        {"LC_ALL", removed},
        {"LC_MESSAGES", removed},
        {"LANG", "C.UTF-8"},
    };
    // The caller's values go in last and win over the defaults; passing DISPLAY, for example,
    // replaces its marker.
    for (const auto& [name, value] : env) all[name] = value;
    const std::string program = line.front();
    line.erase(line.begin());
    // The counter gives each start its own output file, out1.txt, out2.txt and so on, so a second
    // run doesn't overwrite the first one's text.
    const pid_t pid = startProcess(program, line, all, root + "out" + std::to_string(++runs) + ".txt");
    children.push_back(pid);
    return pid;
}

// Polls the recorded /rum requests and returns the result from the first one that holds an exit
// record. An empty string means none came in time. The body is looked at at least once, even with
// a timeout of zero.
std::string LauncherTest::exitRecordResult(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto& request : server->requests()) {
            if (request.path != "/rum") continue;
            const size_t record = request.body.find("\"launcher.exit\"");
            if (record == std::string::npos) continue;
            const std::string key = "\"s@result\":\"";
            // The search starts at the exit record, so a result that belongs to an earlier record
            // in the same body is passed over.
            const size_t at = request.body.find(key, record);
            if (at == std::string::npos) continue;
            const size_t from = at + key.size();
            return request.body.substr(from, request.body.find('"', from) - from);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return {};
}

// Counts requests and not distinct files: a package fetched in two ranged requests counts twice,
// and "full.zip" matches the packages of all components.
size_t LauncherTest::requestsFor(const std::string& pathPart) const {
    size_t count = 0;
    for (const auto& request : server->requests())
        if (request.path.find(pathPart) != std::string::npos) ++count;
    return count;
}

std::string gamePackage(const std::string& root) {
    return makeZip(root + "game.zip", {{"data/level1.txt", "level one"}, {"data/readme.txt", "hello"}});
}

// Announces the full length, sends the first 64 KiB and then holds the connection open until it is
// closed, which keeps a download unfinished. The body must be longer than 65536 bytes, or all of
// it is sent. It is captured by value because the handler runs after this function has returned.
hovtest::Handler stallingPackage(std::string body) {
    return [body](hovtest::Exchange& exchange) {
        exchange.sendHead(200, static_cast<int64_t>(body.size()));
        exchange.send(std::string_view(body).substr(0, 65536));
        exchange.waitUntilClosed();
    };
}

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of zero, and it gets one more test after the last sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace linuxtest
