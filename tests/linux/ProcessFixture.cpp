/*
 * Starts real child processes with a chosen environment and an empty signal mask, ends and reaps
 * them within a time limit, and reads back the key=value record the helper program leaves. SetUp
 * makes a fresh folder that the laid-out applications and records live in, and TearDown kills the
 * listed children before deleting it. Starting a process does not list it: a test that wants the
 * cleanup adds the returned pid to `children` itself.
 */
#include "ProcessFixture.h"
#include "Scratch.h"
#include "TestFiles.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace linuxtest {

std::string readFile(const std::string& path) { return hovtest::readFile(path); }

void writeFile(const std::string& path, const std::string& text, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the mode is set.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

void copyFile(const std::string& from, const std::string& to, unsigned mode) {
    fs::create_directories(fs::path(to).parent_path());
    // Without overwrite_existing an existing target would make copy_file throw.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

// Existence alone counts as complete, because the helper writes to a temporary name and renames
// the finished file. A record left by an earlier start under the same name is therefore returned
// at once.
std::optional<Record> waitForRecord(const std::string& folder, const std::string& name, std::chrono::milliseconds timeout) {
    const std::string path = folder + "/" + name + ".rec";
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Record record;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first '=' splits the line: "env=A=b=c" gives key "env" and value "A=b=c", which
        // the env branch splits again into "A" and "b=c". Keys without a branch, such as
        // stdin_tty, are skipped.
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid") record.pid = std::atoi(value.c_str());
        else if (key == "session_leader") record.sessionLeader = value == "1";
        else if (key == "sigblk") record.blockedSignals = value;
        else if (key == "arg") record.args.push_back(value);
        else if (key == "env") {
            const size_t at = value.find('=');
            record.env[value.substr(0, at)] = at == std::string::npos ? "" : value.substr(at + 1);
        }
    }
    return record;
}

// `path` is used as given, without a PATH search, and also becomes argv[0], from which the helper
// derives its record's name. A failed start fails the test and returns -1.
pid_t startProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& output) {
    std::map<std::string, std::string> merged;
    // The inherited environment goes in first, so an entry of `env` with the same name replaces it
    // instead of appearing twice.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t at = entry.find('=');
        merged[entry.substr(0, at)] = at == std::string::npos ? "" : entry.substr(at + 1);
    }
    for (const auto& [name, value] : env) {
        if (value == "\x01") merged.erase(name); // marks a variable to remove
        else merged[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    // Pointers are taken only once envText is complete, since a growing vector would move its
    // strings and leave them dangling. The same holds for argText below.
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {path};
    argText.insert(argText.end(), args.begin(), args.end());
    for (auto& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Duplicating descriptor 1, rather than opening the file twice, gives both streams one
        // shared offset, so neither overwrites the other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    // A child inherits the caller's blocked signals unless a mask is set, and the mask counts only
    // with the flag below.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << path;
    return error == 0 ? pid : -1;
}

Exit waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    Exit result;
    // waitpid would take 0 or -1 as a whole group of children and reap one that belongs to someone
    // else.
    if (pid <= 0) return result;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // Not our child, or already reaped: the result keeps its defaults, with neither exited nor
        // timedOut set.
        if (done < 0) return result;
        if (std::chrono::steady_clock::now() > until) {
            // The status is still decoded below, so a killed child normally reports timedOut
            // together with signal 9.
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

bool isAlive(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads "42 (name) S ...", and the name may itself contain ')' or spaces.
    // Searching from the end finds the real closing one, and the state letter stands two
    // characters after it.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

void SandboxTest::SetUp() {
    std::string pattern = hovtest::scratchBase() + "/hov-linux-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern + "/";
    records = root + "records";
    fs::create_directories(records);
}

void SandboxTest::TearDown() {
    for (pid_t pid : children) {
        // A start that failed left -1 here, and kill(-1) would end every process we may signal.
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// With "Foo.app" and no executable the helper becomes Contents/MacOS/Foo and no Info.plist is
// written; with "bar" the plist names bar and the helper is Contents/MacOS/bar. The returned path
// has no trailing slash.
std::string SandboxTest::makeHelperApp(const std::string& name, const std::string& executable, unsigned mode) {
    const std::string app = root + name;
    std::string file = executable;
    if (file.empty()) {
        file = name;
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".app") == 0) file.resize(file.size() - 4);
    } else {
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>CFBundleExecutable</key>\n"
                  "  <string>" + executable + "</string>\n</dict>\n</plist>\n");
    }
    copyFile(HOV_RECORD_HELPER, app + "/Contents/MacOS/" + file, mode);
    return app;
}

} // namespace linuxtest
