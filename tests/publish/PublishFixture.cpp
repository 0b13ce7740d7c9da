/*
 * Builds file trees in a scratch folder, records them as snapshots that can be compared, and runs
 * hov-publish or another program as a child process. A test usually makes its input with the
 * writing helpers, runs a command, and then checks the RunResult or the difference between two
 * snapshots. Output is collected through a temporary file, or through a pseudo-terminal where the
 * program is to see one. The fixture's root is made before a test and removed after it, so paths
 * built from it are valid only in between.
 */
#include "PublishFixture.h"
#include "Scratch.h"
#include "TestFiles.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace publishtest {

Snapshot snapshot(const std::string& root, bool withTimes) {
    Snapshot out;
    // The iterator does not descend into links to folders by default, so a link is recorded as one
    // item and its target's contents are not listed under it.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string p = it->path().string();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        Seen s;
        // Zero on both sides makes the times compare equal when the caller leaves them out.
        s.mtime = withTimes ? static_cast<long long>(st.st_mtime) : 0;
        if (S_ISLNK(st.st_mode)) {
            // The mode stays 0 for a link, so its permission bits play no part in a comparison.
            s.type = 'l';
            s.content = fs::read_symlink(p).string();
        } else if (S_ISDIR(st.st_mode)) {
            s.type = 'd';
            s.mode = st.st_mode & 07777;
        } else {
            s.type = 'f';
            s.mode = st.st_mode & 07777;
            s.content = readFile(p);
        }
        out[it->path().lexically_relative(root).string()] = s;
    }
    return out;
}

std::string describeDiff(const Snapshot& expected, const Snapshot& actual) {
    std::ostringstream out;
    int shown = 0;
    // Prints the first ten lines and drops the rest, which keeps a failure readable when whole
    // trees differ.
    auto show = [&](const std::string& line) {
        if (shown++ < 10) out << line << "\n";
    };
    for (const auto& [name, e] : expected) {
        const auto it = actual.find(name);
        if (it == actual.end()) {
            show("missing " + name);
            continue;
        }
        const Seen& a = it->second;
        if (a.type != e.type) show(name + ": type " + a.type + ", expected " + e.type);
        if (a.mode != e.mode) show(name + ": mode " + std::to_string(a.mode) + ", expected " + std::to_string(e.mode));
        if (a.mtime != e.mtime)
            show(name + ": time " + std::to_string(a.mtime) + ", expected " + std::to_string(e.mtime));
        if (a.content != e.content) show(name + ": content differs");
    }
    for (const auto& [name, a] : actual)
        if (!expected.count(name)) show("unexpected " + name);
    return out.str();
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the mode changes and a new file can end up read-only, as with 0444.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Sets the mode explicitly, because the one given at creation depends on the umask.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string readFile(const std::string& path) { return hovtest::readFile(path); }

void makeDir(const std::string& path, unsigned mode) {
    fs::create_directories(path);
    // Applies to the last folder; parents created on the way keep their default mode.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

void makeLink(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(path).parent_path());
    // The target is stored as given and need not exist, so links can be made before the items they
    // name.
    fs::create_symlink(target, path);
}

void setTime(const std::string& path, long long sec) {
    const timespec times[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself rather than that of its target. A failed
    // assertion returns from this helper but does not stop the calling test by itself.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

std::string randomBytes(size_t n, unsigned seed) {
    // The standard fixes this generator's sequence, so the same seed gives the same bytes on each
    // run.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

RunResult runPublish(const std::vector<std::string>& args) {
    std::vector<std::string> all{HOV_PUBLISH_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return runCommand(all);
}

RunResult runPublishOnTerminal(const std::vector<std::string>& args) {
    RunResult result;
    std::vector<std::string> all{HOV_PUBLISH_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of the vector, which must stay unchanged until the
    // child has started.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    struct winsize size {};
    size.ws_col = 100;
    size.ws_row = 30;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
        ::close(master);
        ::close(slave);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    // Read until the program's end closes the terminal (EIO), then collect its status.
    char buf[4096];
    // Draining the terminal before waitpid matters: a child that fills its buffer would block, and
    // waiting first would then hang both. An interrupted read is retried, and a failed fork skips
    // the loop.
    for (ssize_t n; pid > 0 && ((n = ::read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));)
        if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    ::close(master);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Sends the output to a file instead of a pipe, so the parent can simply wait for the child
// without having to drain anything meanwhile.
RunResult runCommand(std::vector<std::string> all) {
    RunResult result;
    char outTemplate[] = "/tmp/hov-publish-out-XXXXXX";
    const int outFd = ::mkstemp(outTemplate);
    if (outFd < 0) return result;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    // Both streams share one open file and thus one offset, so neither overwrites the other and
    // their text stays in the order written.
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A program that could not be started or was ended by a signal leaves the status at -1.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    ::close(outFd);
    result.output = readFile(outTemplate);
    ::unlink(outTemplate);
    return result;
}

void PublishTest::SetUp() {
    std::string pattern = (fs::path(hovtest::scratchBase()) / "hov-publish-XXXXXX").string();
    // On failure this returns with root still empty, which TearDown takes as nothing to remove.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern + "/";
}

void PublishTest::TearDown() {
    std::error_code ec;
    if (root.empty()) return;
    // Gives the owner full access to each folder before the iterator enters it, since the entries
    // of a folder such as one with mode 0555 could not be deleted otherwise. Links are left out
    // because changing permissions would follow them to their target.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

} // namespace publishtest
