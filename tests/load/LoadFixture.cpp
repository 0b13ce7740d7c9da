/*
 * Sets up one nginx for many launchers and checks what each of them installed. startPrefixedServer
 * has to come before makeClient, which writes `base` into the client's configuration, and so does
 * publish, which builds the bundle that makeClient links from. The test then stores the result of
 * start in each client's pid, and waitAll turns those pids into exit statuses. After that
 * installProblems judges a client by its files on disk, and cdnFetches by the requests in the
 * access log.
 */
#include "LoadFixture.h"

#include "InstalledTree.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>


namespace fs = std::filesystem;
using namespace e2e;

namespace load {

namespace {

// The alias drops the client number: /c7/cdn/x and /c8/cdn/x both read {{cdn}}/x, yet are logged
// under different paths. The api location keeps the number, so client 7 gets c7.json.
const char kServer[] = R"(
server {
  listen 127.0.0.1:{{port}} ssl;
  ssl_certificate {{ca}}/server.pem;
  ssl_certificate_key {{ca}}/server.key;
  access_log {{dir}}/access.log cdn;
  location ~ ^/c(\d+)/cdn/(.*)$ { alias {{cdn}}/$2; limit_rate {{rate}}; }
  location ~ ^/c(\d+)/api/v1\.1/hov/launcher$ { default_type application/json; alias {{api}}/c$1.json; }
  location = /rum { access_log off; return 204; }
}
)";

// For index 7 the URLs begin with base + "/c7". {{os}} is not filled in here but goes into the
// file as it stands.
std::string urlConfig(const std::string& base, int index) {
    const std::string prefix = base + "/c" + std::to_string(index);
    return "{\n  \"urls\": {\"brine\": [\"" + prefix + "/api\"], \"cdn\": [\"" + prefix + "/cdn/\"]},\n"
           "  \"rum\": {\"is_enable\": true, \"url\": \"" + base + "/rum\", \"key\": \"load-key\"},\n"
           "  \"updates\": {\"launcher\": \"{{os}}/launcher/update.json\", \"app_loader\": "
           "\"{{os}}/app_loader/update.json\", \"app_game\": \"{{os}}/app_game/update.json\"}\n}\n";
}

} // namespace

void LoadTest::startPrefixedServer(const std::string& rate) {
    nginx = std::make_unique<Nginx>(root + "nginx");
    std::string why;
    ASSERT_TRUE(nginx->start(kServer, {{"ca", s_caDir}, {"cdn", cdn}, {"rate", rate}, {"api", root + "api"}}, why)) << why;
    base = "https://127.0.0.1:" + std::to_string(nginx->port());
    writeFile(root + "api/url_config.json", urlConfig(base, 0));
    writeFile(root + "launcher_config.json",
              R"({"config": {"brandId": "load", "clientId": "client7", "environment": "uat", "language": "fr",
                 "tag": "load", "siteId": "site3", "pathId": "path9", "arch": "x86_64"}})");
}

void LoadTest::publish(const std::string& gameTree) {
    fs::create_directories(root + "bundles");
    bundle = root + "bundles/HOV.launcher.app";
    bundleLauncher(bundle, "1.0.0");
    release("launcher", "1.0.0", bundle);
    release("app_loader", "1", root + "loader-1");
    release("app_game", "1", root + gameTree);
}

Client LoadTest::makeClient(int index) {
    Client c;
    c.home = root + "homes/c" + std::to_string(index);
    c.app = c.home + "/Applications/HOV.launcher.app";
    c.output = c.home + ".out";
    fs::create_directories(c.home + "/Applications");
    // Links, not copies: 50 launchers of 15 MB each; nothing writes into the bundle's files.
    fs::copy(bundle, c.app, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    const std::string resources = c.app + "/Contents/Resources/url_config.json";
    // The copied file is a hard link to the bundle's own. Writing into it in place would change
    // the configuration of the bundle and of every other client linked to it.
    fs::remove(resources);
    writeFile(resources, urlConfig(base, index));
    // The answer for /c<index>/api/ names the same prefix, so a launcher that takes its URLs from
    // there stays within its own log entries.
    writeFile(root + "api/c" + std::to_string(index) + ".json", urlConfig(base, index));
    return c;
}

pid_t LoadTest::start(const Client& client, const std::string& output) {
    return spawnLauncher(client.app + "/Contents/MacOS/HOV.launcher", client.home, client.home + "/loader-report.txt",
                         output);
}

// Polls instead of blocking on one child, so clients are collected in whatever order they end. A
// pid of -1 marks one as collected, and it is never waited for again.
void LoadTest::waitAll(std::vector<Client>& clients, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        bool running = false;
        for (auto& c : clients) {
            if (c.pid <= 0) continue;
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs. An end by signal has no exit
            // code and is recorded as -1.
            if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                c.pid = -1;
            } else {
                running = true;
            }
        }
        if (!running) return;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL cannot be caught, so the blocking wait is short and leaves no zombie. The status
    // stays as it was, -1 for a fresh client.
    for (auto& c : clients) {
        if (c.pid <= 0) continue;
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, nullptr, 0);
        c.pid = -1;
    }
}

std::string LoadTest::installProblems(const Client& client, const std::string& gameTree, int loaderWaitMs) const {
    std::string problems;
    const std::string game = client.home + "/.local/share/path9/";
    // The record is not part of the published tree and would be reported as extra, so it is left
    // out here and checked by its content below.
    problems += mirrors::treeDifference(root + gameTree, game, {"app_game_version.json"});
    problems += mirrors::treeDifference(root + "loader-1", client.app + "/storage/HOV.launcher.app/");
    if (readFile(game + "app_game_version.json").find("\"version\": \"1\"") == std::string::npos)
        problems += "the game's record does not name version 1\n";
    // Nothing left half-written: the temp folder goes after a successful run.
    const std::string temp = client.home + "/.local/share/.qbtmp/path9";
    if (fs::exists(temp)) {
        for (const auto& e : fs::recursive_directory_iterator(temp)) problems += "left behind " + e.path().string() + "\n";
    }
    // The loader is started detached: its report may come a moment after the launcher ends.
    const std::string report = client.home + "/loader-report.txt";
    for (int waited = 0; !fs::exists(report) && waited < loaderWaitMs; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(report)) problems += "the loader did not start\n";
    return problems;
}

std::vector<LoadTest::Fetch> LoadTest::cdnFetches() const {
    std::vector<Fetch> fetches;
    // "GET /c7/cdn/linux/launcher/update.json 200 " gives client 7, that path without the prefix,
    // and "200". Requests below /api/ do not match.
    static const std::regex line(R"(^GET /c(\d+)/cdn/(\S+) (\d+) )");
    std::istringstream in(nginx->log());
    std::smatch m;
    for (std::string text; std::getline(in, text);)
        if (std::regex_search(text, m, line)) fetches.push_back({std::stoi(m[1]), m[2], m[3]});
    return fetches;
}

} // namespace load
