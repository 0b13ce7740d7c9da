/*
 * Sets up and drives one end-to-end case around a single folder, root, which holds the home, the
 * CDN tree, the sample components, nginx's folder and the logs. The suite's certificates are made
 * first, then SetUp lays out the trees. startServer must come next, because it fixes base and
 * writes the two configuration files that bundleLauncher passes to the publisher. Published
 * components land in cdn, a bundle is copied into the home, and the launcher started there leaves
 * an output file and a loader report that the waiting methods read back.
 */
#include "E2EFixture.h"
#include "Scratch.h"

#include "sysbase/Fd.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

// One folder for the whole suite, set in SetUpTestSuite and read by startServer and by the static
// spawnLauncher, which has no case object to ask.
std::string E2ETest::s_caDir;

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Set after the write and in full, so the process's umask plays no part. The stream above is a
    // temporary that closes at the end of its statement, so the content is on file by now.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

// OpenSSL's digest, not the launcher's own code, so the two check each other; in this
// process, as the large case hashes gigabytes that sha256sum takes four times as long for.
std::string sha256Hex(const std::string& path) {
    const sysbase::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // An empty string means failure. It can't be mistaken for the digest of an empty file, which
    // is 64 hex digits like any other.
    if (fd.empty() || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    // One megabyte per thread, kept between calls, so hashing many files doesn't allocate a buffer
    // each time.
    static thread_local std::vector<unsigned char> buffer(1 << 20);
    for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) != 0;) {
        // A signal that interrupts the read is no error; the same read is tried again. Other
        // failures give the empty result below.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // High half of the byte first: 0xAF gives 10 and 15, so "af". The 32 bytes of SHA-256 become
    // 64 characters.
    for (unsigned i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return hex;
}

namespace {

// Runs the publisher through the shell and returns its exit status, or -1 when it did not exit
// normally. Each argument is put in single quotes, so spaces survive, but an argument must not
// hold a single quote itself.
int runPublish(std::vector<std::string> args, std::string& output) {
    std::string cmd = HOV_PUBLISH_EXE;
    for (const auto& a : args) cmd += " '" + a + "'";
    // The process id in the name keeps test programs running side by side from writing into each
    // other's log.
    const std::string log = fs::temp_directory_path() / ("hov-e2e-publish-" + std::to_string(::getpid()) + ".log");
    const int status = shell(cmd + " >'" + log + "' 2>&1");
    output = readFile(log);
    fs::remove(log);
    return status;
}

// The same seed gives the same bytes in every run, so a failure can be repeated. Such bytes hardly
// compress, which keeps a package about as large as its content.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Nginx::start fills in port and dir, startServer the other placeholders; the log formats cdn and
// rum come from the http block written there. The telemetry location proxies to a sink on the same
// server because nginx has $request_body for the log only once a handler such as proxy_pass has
// read the body into memory. The buffer is as large as the largest body allowed, so no body goes
// to a temporary file and drops out of the log.
const char kServer[] = R"(
server {
  listen 127.0.0.1:{{port}} ssl;
  ssl_certificate {{ca}}/server.pem;
  ssl_certificate_key {{ca}}/server.key;
  access_log {{dir}}/access.log cdn;
  location /cdn/ { alias {{cdn}}/; limit_rate {{rate}}; {{cdnDirectives}} }
  location = /api/v1.1/hov/launcher { default_type application/json; alias {{api}}; }
  location = /rum {
    access_log {{dir}}/rum.log rum;
    client_body_buffer_size 1m;
    client_max_body_size 1m;
    proxy_pass https://127.0.0.1:{{port}}/rum-sink;
  }
  location = /rum-sink { access_log off; return 204; }
}
)";

} // namespace

void E2ETest::SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "hov-e2e-ca-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp has replaced the X's in place, so pattern is now the real name. It is stored before
    // the certificates are written, so that TearDownTestSuite removes the folder even when that
    // fails.
    s_caDir = pattern;
    std::string why;
    ASSERT_TRUE(makeTestCA(s_caDir, why)) << why;
}

void E2ETest::TearDownTestSuite() {
    std::error_code ec;
    if (!s_caDir.empty()) fs::remove_all(s_caDir, ec);
    s_caDir.clear();
}

std::string E2ETest::scratchBase() const { return hovtest::scratchBase(); }

void E2ETest::SetUp() {
    std::string pattern = (fs::path(scratchBase()) / "hov-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The closing slash matters: paths are built everywhere as root + "name".
    root = pattern + "/";
    home = root + "home";
    cdn = root + "cdn";
    fs::create_directories(home + "/Applications");
    fs::create_directories(cdn);
    fs::create_directories(root + "nginx");

    // Game 1 and 2: a changed large file, a new file, a link; loader 1.
    const std::string big = randomBytes(1 << 20, 3);
    writeFile(root + "game-1/readme.txt", "game 1\n");
    writeFile(root + "game-1/data/big.dat", big);
    writeFile(root + "game-1/bin/start.sh", "#!/bin/sh\n", 0755);
    // The target is relative, so the link also holds inside copies of the tree.
    fs::create_symlink("bin/start.sh", root + "game-1/start");
    // copy_symlinks keeps the link a link; without it the copy would hold a second regular file.
    fs::copy(root + "game-1", root + "game-2", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    writeFile(root + "game-2/readme.txt", "game 2\n");
    std::string big2 = big;
    // Eight bytes replace eight, so the file keeps its size of 1048576 bytes and differs only at
    // offsets 5000 to 5007.
    big2.replace(5000, 8, "PATCHED!");
    writeFile(root + "game-2/data/big.dat", big2);
    writeFile(root + "game-2/data/new.dat", "new in 2\n");

    fs::create_directories(root + "loader-1/Contents/MacOS");
    fs::copy_file(HOV_SAMPLE_LOADER, root + "loader-1/Contents/MacOS/DAZav");
    // CFBundleExecutable must name the program copied just above.
    writeFile(root + "loader-1/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>DAZav</string></dict></plist>\n");
}

void E2ETest::TearDown() {
    // nginx goes first, as it still has its logs open in the folder removed below.
    if (nginx) nginx->stop();
    std::error_code ec;
    // The folder stays after a failure, or when HOV_KEEP is set to any value, even an empty one.
    if (!root.empty() && !HasFailure() && !std::getenv("HOV_KEEP")) fs::remove_all(root, ec);
    else if (!root.empty()) std::fprintf(stderr, "kept for inspection: %s\n", root.c_str());
}

// Needs base, so the server must be running. Mirrors are joined as JSON strings: a and b give "a",
// "b", and an empty list gives []. Nothing is escaped, so a mirror must hold no quote or
// backslash. {{os}} is written out as it stands, since this text does not pass through the nginx
// template.
std::string E2ETest::url_config(const std::vector<std::string>& cdnMirrors) const {
    std::string mirrors;
    for (const auto& m : cdnMirrors) mirrors += (mirrors.empty() ? "\"" : ", \"") + m + "\"";
    return "{\n  \"urls\": {\"brine\": [\"" + base + "/api\"], \"cdn\": [" + mirrors + "]},\n"
           "  \"rum\": {\"is_enable\": true, \"url\": \"" + base + "/rum\", \"key\": \"e2e-key\"},\n"
           "  \"updates\": {\"launcher\": \"{{os}}/launcher/update.json\", \"app_loader\": "
           "\"{{os}}/app_loader/update.json\", \"app_game\": \"{{os}}/app_game/update.json\"}\n}\n";
}

void E2ETest::startServer(const std::vector<std::string>& extraMirrorsFirst, const std::string& rate) {
    nginx = std::make_unique<Nginx>(root + "nginx");
    std::string why;
    ASSERT_TRUE(nginx->start(kServer, {{"ca", s_caDir}, {"cdn", cdn}, {"rate", rate}, {"api", root + "api/url_config.json"},
                              {"cdnDirectives", cdnDirectives}}, why))
        << why;
    // The port is known only once nginx is up, so everything that holds the address is written
    // after the start. nginx opens the aliased file at each request, so url_config.json may appear
    // later than the server.
    base = "https://127.0.0.1:" + std::to_string(nginx->port());
    std::vector<std::string> mirrors = extraMirrorsFirst;
    // The real CDN comes last, behind the mirrors a case wants listed before it.
    mirrors.push_back(base + "/cdn/");
    writeFile(root + "api/url_config.json", url_config(mirrors));
    writeFile(root + "launcher_config.json",
              R"({"config": {"brandId": "e2e", "clientId": "client7", "environment": "uat", "language": "fr",
                 "tag": "two words", "siteId": "site3", "pathId": "path9", "arch": "x86_64"}})");
}

// All components share the CDN folder, but each has a state folder of its own under root. `extra`
// goes at the end of the command line.
void E2ETest::release(const std::string& component, const std::string& version, const std::string& tree,
                      std::vector<std::string> extra) {
    // Deflate level 1: the cases republish the launcher's programs all the time, and what
    // they check does not hang on how small its package is.
    std::vector<std::string> args{"release", "--quiet", "--component", component, "--version", version,
                                  "--dir",   tree,      "--cdn",       cdn,       "--state",   root + "state/" + component,
                                  "--package-level", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string output;
    // A failed ASSERT leaves only this function: the test counts as failed, yet the caller runs on
    // unless it checks for that.
    ASSERT_EQ(0, runPublish(args, output)) << output;
}

// The launcher bundle has to exist before it can be released or installed, and bundling needs the
// files startServer writes.
void E2ETest::publishVersionOneAndInstall(const std::string& game) {
    fs::create_directories(root + "bundles");
    bundleLauncher(root + "bundles/HOV.launcher.app", "1.0.0");
    release("launcher", "1.0.0", root + "bundles/HOV.launcher.app");
    release("app_loader", "1", root + "loader-1");
    release("app_game", "1", root + game);
    installLauncher();
}

void E2ETest::installLauncher() {
    installedApp = home + "/Applications/HOV.launcher.app";
    // Without an overwrite option fs::copy throws on a file that already exists, so this is for a
    // home with no launcher in it yet.
    fs::copy(root + "bundles/HOV.launcher.app", installedApp, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void E2ETest::bundleLauncher(const std::string& out, const std::string& version, const std::vector<std::string>& extra) {
    std::string output;
    std::vector<std::string> args{"bundle", "--from", HOV_APP_DIR, "--out", out, "--launcher-config",
                                  root + "launcher_config.json", "--url-config", root + "api/url_config.json",
                                  "--version", version, "--force"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(0, runPublish(args, output)) << output;
}

LauncherRun E2ETest::runLauncher(int timeoutSeconds) { return waitLauncher(startLauncher(), timeoutSeconds); }

// waitLauncher and waitForLoaderReport build these two file names again; they must stay the same
// in all three places.
pid_t E2ETest::startLauncher() {
    return spawnLauncher(installedApp + "/Contents/MacOS/HOV.launcher", home, root + "loader-report.txt",
                         root + "launcher-output.txt", wrapper, extraEnv, launcherArgs);
}

pid_t E2ETest::spawnLauncher(const std::string& exe, const std::string& home, const std::string& report,
                             const std::string& output, const std::vector<std::string>& wrapper,
                             const std::vector<std::string>& extraEnv, const std::vector<std::string>& launcherArgs) {
    // Compares beginnings. With the "=" only that very name matches, so HOME= leaves HOMEPAGE=x
    // alone, while QB_ENV_ drops every variable that starts with it.
    auto dropped = [](const std::string& v) {
        for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "DISPLAY=", "WAYLAND_DISPLAY=", "HOV_LAUNCHER_UI=",
                                 "CURL_CA_BUNDLE=", "SSL_CERT_FILE=", "HOV_LOADER_REPORT=", "QB_ENV_",
                                 "QB_RUM_CONFIG_JSON=", "CF_LAUNCH_FROM_LOADER=", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=",
                                 "HOV_SLOW_WINDOW="})
            if (v.rfind(drop, 0) == 0) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!dropped(*e)) env.push_back(*e);
    env.push_back("HOME=" + home);
    env.push_back("HOV_LAUNCHER_UI=terminal");
    // The game's configuration asks for French; the player's desktop here asks for English,
    // which wins (the tests read the English texts).
    env.push_back("LANGUAGE=en");
    env.push_back("CURL_CA_BUNDLE=" + s_caDir + "/ca.pem");
    env.push_back("HOV_LOADER_REPORT=" + report);
    // Appended, not merged: a name already set above would be there twice, and which one counts is
    // up to the program reading it.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These pointers lead into the strings of env, so env must not change from here until the
    // spawn. The same holds for args and argv.
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // With a wrapper, its first word becomes argv[0] and the launcher is merely one of its
    // arguments.
    std::vector<std::string> args = wrapper;
    args.push_back(exe);
    args.insert(args.end(), launcherArgs.begin(), launcherArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Copied from descriptor 1 after that was opened, so both streams share one file position and
    // don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // The p variant looks up a wrapper given without a slash in PATH. It returns an error number
    // rather than setting errno.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

LauncherRun E2ETest::waitLauncher(pid_t pid, int timeoutSeconds) {
    LauncherRun run;
    // -1 must not get further: waitpid would take it as any child, nginx included, and kill as
    // every process it may signal.
    if (pid <= 0) {
        run.output = "the launcher could not be started";
        return run;
    }
    const std::string log = root + "launcher-output.txt";
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // waitpid has no time limit of its own, so it is polled without blocking, every 20 ms.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // status stays -1 and the note stands before whatever the launcher had written by
            // then.
            run.output = "(timed out)\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.output += readFile(log);
    return run;
}

// Looks every 20 ms, so the default 5000 ms makes 250 tries. A report already there from an
// earlier run in the same case is returned at once.
std::string E2ETest::waitForLoaderReport(int timeoutMs) {
    const std::string path = root + "loader-report.txt";
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (fs::exists(path)) return readFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// In the cdn log format a space follows the URI, so ".zip " matches only at its end: GET
// /cdn/a.zip 206 ... is kept, /cdn/a.zip.json is not. nginx logs a request when it finishes, so
// the order is that of completion. The server must have been started.
std::vector<std::string> E2ETest::fileRequests() const {
    std::vector<std::string> lines;
    std::istringstream in(nginx->log());
    for (std::string line; std::getline(in, line);)
        if (line.find(".zip ") != std::string::npos || line.find(".rtp ") != std::string::npos) lines.push_back(line);
    return lines;
}

} // namespace e2e
