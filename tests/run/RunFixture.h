/*
 * Builds a temporary application folder for each test, serves packages, patches and update
 * documents from a local HTTP server, spawns the probe there and turns its output into an Answer.
 * SetUp() points both the bundled URL file and the API's answer at that server. A test then
 * publishes versions, may preinstall one, runs the launcher and checks the Answer, the files on
 * disk and the requests the server saw. publish() keeps the plain files of each version under
 * trees, where later patches and preinstall() read them, so the older version has to be published
 * first.
 */
#pragma once
// Whole launcher runs in a process of their own (the run probe as the launcher of an
// application folder), against a loopback CDN serving real documents, packages and patches.
#include "../package/ZipFixture.h"
#include "PatchBuilder.h"
#include "Sha256.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Util_Json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace runtest {

namespace fs = std::filesystem;
using namespace hovtest;

using Tree = std::map<std::string, std::string>; // relative path -> content

inline const std::string kTool = "#!/bin/sh\n# tool v1\n";
inline const std::string kPlist = "<plist><dict><key>CFBundleExecutable</key><string>HOV.launcher</string></dict></plist>";

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the next line can already read
    // or measure the file.
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const fs::path& path) { return hovtest::readFile(path.string()); }

// Every regular file below root with its content.
inline Tree readTree(const fs::path& root) {
    Tree tree;
    // A missing root counts as an empty tree; the iterator would throw on it.
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) tree[entry.path().lexically_relative(root).string()] = readText(entry.path());
    return tree;
}

// What one run printed, plus its exit code under "status". It is a multimap because the probe
// repeats a key such as alert or appStart once per event.
struct Answer {
    std::multimap<std::string, std::string> values;
    std::string get(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? "<none>" : it->second;
    }
    size_t count(const std::string& key) const { return values.count(key); }
};

// A home, an application folder running the probe as its launcher, and a CDN.
class Run : public ::testing::Test {
protected:
    fs::path root, home, bundle, trees;
    TestServer server;

    void SetUp() override {
        // mkdtemp() writes the final name over the X's, so this has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/hov-run-XXXXXX";
        root = mkdtemp(pattern);
        home = root / "home";
        bundle = root / "apps/HOV.launcher.app";
        trees = root / "trees";
        fs::create_directories(home);
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(HOV_RUN_PROBE, bundle / "Contents/MacOS/HOV.launcher");
        writeText(bundle / "Contents/Resources/launcher_version.json", R"({"update":{"version":"1"}})");
        writeText(bundle / "Contents/Resources/proxyrun", kTool);
        // A stream creates files without execute permission, so the mode is set afterwards.
        fs::permissions(bundle / "Contents/Resources/proxyrun", fs::perms(0755));
        writeText(bundle / "Contents/Resources/configs/user.cfg", "kept");
        setConfig(R"({"config":{"brandId":"hov","clientId":"c1"}})");
        // The trailing slash matters: "/cdn/" plus "linux/launcher/update.json" gives the route
        // that publish() registers.
        setUrlConfig(server.baseURL() + "/cdn/");
        serveApi(true);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path loaderFolder() const { return bundle / "storage/HOV.launcher.app"; }
    // "c1" is the clientId SetUp() writes, and home reaches the child as HOME, so a test that sets
    // another clientId cannot rely on this path.
    fs::path gameFolder() const { return home / ".local/share/c1"; }

    void setConfig(const std::string& json) { writeText(bundle / "Contents/Resources/launcher_config.json", json); }
    // Telemetry goes to this server's "/rum" once a test sets it (before writing the configuration).
    bool withRum = false;

    // The same text serves as the bundled file and as the API's answer. withRum is read when this
    // is called, and SetUp() has already called it for both, so a test that turns telemetry on
    // must call setUrlConfig() or serveApi() again.
    std::string urlConfig(const std::string& cdn) const {
        // The comma sits inside the optional part, so the JSON stays valid with and without it.
        const std::string rum =
            withRum ? R"("rum":{"is_enable":true,"url":")" + server.baseURL() + R"(/rum","key":"k"},)" : "";
        return "{" + rum + R"("urls":{"brine":")" + server.baseURL() + R"(/api","cdn":[")" + cdn +
               R"("]},"updates":{"launcher":"linux/launcher/update.json","app_loader":"linux/app_loader/update.json",)"
               R"("app_game":"linux/app_game/update.json"}})";
    }
    void setUrlConfig(const std::string& cdn) { writeText(bundle / "Contents/Resources/url_config.json", urlConfig(cdn)); }
    void serveApi(bool up) {
        server.on("/api/v1.1/hov/launcher", up ? respond::status(200, urlConfig(server.baseURL() + "/cdn/"))
                                                : respond::status(503));
    }

    // Publishes `version` of a component: its full package, and a patch from `from` when given.
    // `extra` entries (folders with their modes, say) follow the files in the package.
    void publish(const std::string& component, const std::string& version, const Tree& files,
                 const std::string& from = "", bool corruptPatch = false,
                 const std::vector<ziptest::ZipEntry>& extra = {}) {
        const fs::path tree = trees / component / version;
        std::vector<ziptest::ZipEntry> entries;
        for (const auto& [name, content] : files) {
            writeText(tree / name, content);
            // Starts-with test: "Contents/MacOS/DAZav" is packed as 0755, "Contents/Info.plist" as
            // 0644. The mode goes only into the zip entry, not onto the copy under trees.
            const bool program = name.rfind("Contents/MacOS/", 0) == 0;
            entries.push_back(ziptest::ZipEntry::file(name, content, program ? 0755 : 0644));
        }
        entries.insert(entries.end(), extra.begin(), extra.end());
        const fs::path out = root / "cdn" / component / version;
        fs::create_directories(out);
        // The zip has to be on disk before item() below asks for its size.
        ziptest::writeZip((out / "full.zip").string(), entries);
        // Both outer objects stay open here, so that "from" can still be added; the "}}" further
        // down closes them. The {{...}} placeholders are sent as literal text.
        std::string doc = R"({"update":{"name":")" + component + R"(","version":")" + version +
                          R"(","path":"{{currentPath}}/{{version}}","full":)" + item(out / "full.zip", "zip");
        if (!from.empty()) {
            hovpatch::BuildOptions options;
            options.threads = 1;
            hovpatch::BuildStats stats;
            std::string why;
            // The older tree must come from an earlier publish() of the same component. A failed
            // ASSERT leaves only this function, before any route for the version is registered,
            // and the test body goes on.
            ASSERT_TRUE(hovpatch::buildPatch((trees / component / from).string(), tree.string(),
                                             (out / "from.rtp").string(), options, stats, why))
                << why;
            doc += R"(,"from":{")" + from + R"(":)" + item(out / "from.rtp", "rtp") + "}";
            if (corruptPatch) {
                // The document names the patch's size but no checksum: the damage is found
                // only when the patch is applied.
                std::string bytes = readText(out / "from.rtp");
                // XOR with a nonzero value is sure to change the byte (0x00 becomes 0x55) and
                // keeps the length, so the size already written into the document still fits.
                bytes[bytes.size() / 2] ^= 0x55;
                writeText(out / "from.rtp", bytes);
            }
        }
        doc += "}}";
        const std::string base = "/cdn/linux/" + component + "/";
        // One update.json path per component, shared by its versions, while packages and patches
        // lie under their version.
        server.on(base + "update.json", respond::status(200, doc));
        server.on(base + version + "/full.zip", respond::ranged(readText(out / "full.zip")));
        // Read back from disk after any damage was done, so the damaged bytes are the ones served.
        if (!from.empty()) server.on(base + version + "/from.rtp", respond::ranged(readText(out / "from.rtp")));
    }
    static std::string item(const fs::path& file, const char* type) {
        return R"({"file":")" + file.filename().string() + R"(","type":")" + type + R"(","size":)" +
               std::to_string(fs::file_size(file)) + "}";
    }

    // Installs a version directly, as an earlier run would have left it.
    void preinstall(const std::string& component, const std::string& version, const fs::path& folder,
                    const fs::path& record) {
        // The version must have been published: for an unknown one readTree() is empty, and just
        // an empty folder and the record would result.
        fs::create_directories(folder);
        for (const auto& [name, content] : readTree(trees / component / version)) writeText(folder / name, content);
        // The record holds only the last part of the folder, "HOV.launcher.app" for
        // loaderFolder(). A folder given with a trailing slash would yield an empty name.
        writeText(record, R"({"update":{"version":")" + version + R"(","path":")" + folder.filename().string() + "\"}}");
    }

    // As `asUser` ("UID:GID") when given, through setpriv.
    Answer runLauncher(const std::vector<std::string>& options = {}, const std::string& asUser = {}) {
        std::string exe = (bundle / "Contents/MacOS/HOV.launcher").string();
        std::vector<std::string> args = {exe};
        if (!asUser.empty()) {
            const auto colon = asUser.find(':');
            // "1000:1000" becomes --reuid=1000 --regid=1000, which the test process needs the
            // privilege to do. setpriv replaces itself with the launcher, so the pid and exit
            // status below are still the launcher's.
            args = {"/usr/bin/setpriv", "--reuid=" + asUser.substr(0, colon), "--regid=" + asUser.substr(colon + 1),
                    "--clear-groups", exe};
            exe = args[0];
        }
        args.insert(args.end(), options.begin(), options.end());
        // argv points into the strings of args, so args must be complete by now and stay unchanged
        // until the spawn. The same holds for env and envp.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets just these two variables, so nothing set in the test's own environment
        // can influence a run.
        std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps both pipe ends out of the launched program; the copy made on
        // descriptor 1 does not inherit the flag and stays open.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end must go before the loop, or read() would never see the end of the
        // output.
        close(out[1]);
        std::string text;
        char buffer[4096];
        // Drained before waitpid(), since a child blocked on a full pipe would never exit. The
        // loop lasts until every holder of the write end has closed it, including processes that
        // inherited it from the launcher.
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        Answer answer;
        // A run ended by a signal reads as -1, which no normal exit gives.
        answer.values.emplace("status", std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Splits at the first "=", so a value may contain more of them: "alert=T: a=b" gives
            // "alert" and "T: a=b". Lines without one are dropped.
            const auto eq = line.find('=');
            if (eq != std::string::npos) answer.values.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return answer;
    }

    // The names of the telemetry records that reached "/rum", in arrival order ("name=result"
    // for a record with a result).
    std::vector<std::string> rumRecords() const {
        std::vector<std::string> names;
        for (const auto& r : server.requests()) {
            // Each POST body is a batch that may carry several records. A malformed one fails the
            // test, but the remaining batches are still read.
            if (r.method != "POST" || r.path != "/rum") continue;
            _Util::JsonDocument batch;
            if (!_Util::parse(batch, r.body.c_str()) || !batch.IsArray()) {
                ADD_FAILURE() << "not a JSON array: " << r.body;
                continue;
            }
            for (const auto& record : batch.GetArray()) {
                std::string name = _Util::getMemberString(record, "LogName", "");
                // The outcome travels with the exit record.
                const auto* payload = _Util::getMemberPtr(record, "~");
                if (payload && payload->IsObject() && payload->HasMember("s@result"))
                    name = name + "=" + _Util::getMemberString(*payload, "s@result", "");
                names.push_back(name);
            }
        }
        return names;
    }

    // Counts requests and not files, so a package fetched in two ranges counts twice. "/full.zip"
    // matches the packages of all components, "app_game/1/full.zip" just one. The length check
    // comes first because the subtraction would wrap for a shorter path.
    size_t fetched(const std::string& suffix) const {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
        return n;
    }

    // Three components at version 1 on the CDN, installed or not.
    void publishVersionOne() {
        // The same version SetUp() writes into the application folder, so the launcher itself has
        // nothing newer to fetch.
        publish("launcher", "1", {{"Contents/Resources/launcher_version.json", R"({"update":{"version":"1"}})"}});
        publish("app_loader", "1", {{"Contents/MacOS/DAZav", "loader v1"}, {"Contents/Info.plist", "plist"}});
        publish("app_game", "1", {{"data/level1.bin", ziptest::noise(200000, 1)}, {"game.cfg", "v1"}});
    }
};

} // namespace runtest
