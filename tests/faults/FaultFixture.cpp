/*
 * Drives a launcher through install, crash and recovery trials and turns the folders it leaves
 * into text maps that compare exactly. Releases go to the test server first, and the bundle built
 * for launcher 1.0.0 is then copied into the home as the installed one. A trial saves that home,
 * runs the launcher, compares a snapshot with the published tree and puts the home back. So
 * publishing comes before saving, and saving before restoring.
 */
#include "FaultFixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using e2e::readFile;

namespace faults {

Tree snapshot(const std::string& dir, const std::vector<std::string>& skip) {
    Tree tree;
    std::error_code ec;
    // Relative by text: fs::relative would follow a link to the file it names.
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // With the error code, a missing folder gives an empty tree instead of an exception, and an
    // error on the way ends the walk with what was gathered so far.
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().string().substr(base.size());
        bool skipped = false;
        // The added slash keeps the match to whole names: skipping "KX.Storage" drops
        // "KX.Storage/save.dat" but keeps "KX.Storage2".
        for (const auto& s : skip)
            if (rel == s || rel.rfind(s + "/", 0) == 0) skipped = true;
        if (skipped) {
            // is_directory follows links, hence the second test: a link is not descended into
            // anyway.
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // An item that vanished since it was listed is left out.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // The mask drops the file type bits. The number is written in decimal, so 0755 reads as
        // "493".
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode))
            tree[rel] = "l " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode))
            tree[rel] = "d " + mode;
        else if (st.st_size <= 4096)
            tree[rel] = "f " + mode + " " + readFile(it->path());
        else  // the launcher's programs, read after every crash: their digest, not a copy
            tree[rel] = "f " + mode + " " + std::to_string(st.st_size) + " bytes, SHA-256 " + e2e::sha256Hex(it->path());
    }
    return tree;
}

std::string difference(const Tree& expected, const Tree& actual) {
    // A value can hold up to 4 KiB of file content, so messages show its first 40 characters.
    auto brief = [](const std::string& v) { return v.size() > 40 ? v.substr(0, 40) + "..." : v; };
    std::string out;
    for (const auto& [path, value] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) out += "missing " + path + "\n";
        else if (it->second != value) out += "differs " + path + " (" + brief(it->second) + ")\n";
    }
    for (const auto& [path, value] : actual)
        if (!expected.count(path)) out += "extra " + path + " (" + brief(value) + ")\n";
    return out;
}

bool straceWorks() {
    // Being static, the probe runs once per test process and later calls reuse its answer.
    static const bool works = e2e::shell("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
    return works;
}

std::string recordedVersion(const std::string& path) {
    // The quote before the key keeps names such as "min_version" from matching; the first match in
    // the text wins.
    static const std::regex version("\"version\"\\s*:\\s*\"([^\"]*)\"");
    const std::string text = readFile(path);
    std::smatch m;
    return std::regex_search(text, m, version) ? m[1].str() : std::string();
}

void FaultTest::SetUp() {
    E2ETest::SetUp();
    installedApp = home + "/Applications/HOV.launcher.app";
}

void FaultTest::publishAndInstall(bool patches, const std::string& rate) {
    startServer({}, rate);
    releaseLauncher("1.0.0");
    release("app_loader", "1", root + "loader-1");
    releaseGame("1", patches);
    // The copy makes the bundle folder but not its parent, which must exist by now. Links inside
    // are copied as links.
    fs::copy(root + "bundles/1.0.0/HOV.launcher.app", installedApp,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void FaultTest::releaseGame(const std::string& version, bool patch) {
    release("app_game", version, root + "game-" + version,
            patch ? std::vector<std::string>{} : std::vector<std::string>{"--keep-patches", "0"});
}

void FaultTest::releaseLauncher(const std::string& version, bool patch) {
    const std::string bundle = root + "bundles/" + version + "/HOV.launcher.app";
    fs::create_directories(fs::path(bundle).parent_path());
    bundleLauncher(bundle, version);
    release("launcher", version, bundle,
            patch ? std::vector<std::string>{} : std::vector<std::string>{"--keep-patches", "0"});
}

void FaultTest::runToTheEnd(const std::string& when) {
    // A report left by an earlier run would satisfy the wait below at once.
    fs::remove(root + "loader-report.txt");
    const e2e::LauncherRun run = runLauncher(120);
    ASSERT_EQ(0, run.status) << when << "\n" << run.output;
    ASSERT_NE("", waitForLoaderReport(30000)) << when << ": the loader did not start\n" << run.output;
    EXPECT_TRUE(waitForHomeProcesses()) << when << ": a program from the home did not end";
}

bool FaultTest::waitForHomeProcesses(int timeoutMs) {
    auto running = [this] {
        std::vector<pid_t> pids;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            // Process folders in /proc have purely numeric names.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // The link cannot be read for a process that has ended or belongs to another user;
            // such entries are passed over. The slash after the home keeps "home.saved" from
            // counting as "home".
            const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
            if (!ec && exe.rfind(home + "/", 0) == 0) pids.push_back(std::stoi(name));
        }
        return pids;
    };
    // Counts the sleeps, not the scans: 30000 allows 1500 rounds, and 0 goes straight to the kill.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (running().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : running()) ::kill(pid, SIGKILL);
    return false;
}

void FaultTest::saveHome() {
    // Copying onto an older save would fail on files already there.
    fs::remove_all(root + "home.saved");
    fs::copy(home, root + "home.saved", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void FaultTest::restoreHome() {
    // A program still running could write into the home while it is emptied and refilled.
    waitForHomeProcesses();
    // True for a mount point and for each folder above it: with "/h/a/b" mounted, "/h/a" matches
    // and "/h/a/bc" does not.
    const auto holdsMount = [this](const fs::path& p) {
        for (const auto& m : mountPoints)
            if ((m + "/").rfind(p.string() + "/", 0) == 0) return true;
        return false;
    };
    // A mounted folder cannot be removed, so this goes down through the folders leading to it and
    // clears what lies beside and inside.
    const std::function<void(const fs::path&)> empty = [&](const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_symlink() && entry.is_directory() && holdsMount(entry.path())) empty(entry.path());
            else fs::remove_all(entry.path());
        }
    };
    if (holdsMount(home)) empty(home);
    else fs::remove_all(home);
    fs::copy(root + "home.saved", home,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
}

std::map<std::string, uintmax_t> FaultTest::publishedFiles() const {
    std::map<std::string, uintmax_t> files;
    // Keyed by bare file name, so two files of the same name in different folders would share one
    // entry.
    for (const auto& entry : fs::recursive_directory_iterator(cdn + "/linux"))
        if (entry.is_regular_file() && entry.path().extension() != ".json")
            files[entry.path().filename().string()] = entry.file_size();
    return files;
}

std::map<std::string, uintmax_t> FaultTest::heldDownloads(const std::map<std::string, uintmax_t>& published) const {
    std::map<std::string, uintmax_t> held;
    for (const auto& [name, size] : published) {
        std::error_code ec;
        // The finished file takes precedence and counts with its published size, unmeasured. With
        // 1000 bytes published and a 300-byte part file, the entry is 300.
        if (fs::exists(tmpFolder() + name)) held[name] = size;
        else if (const auto part = fs::file_size(tmpFolder() + name + ".part", ec); !ec) held[name] = part;
    }
    return held;
}

// Right after a crash the record may have a half-written sibling; the next write takes it over.
Tree FaultTest::installedGame() const {
    return snapshot(gameFolder(), {"app_game_version.json", "app_game_version.json.hovtmp", "KX.Storage"});
}

Tree FaultTest::publishedLauncher(const std::string& version) const {
    return snapshot(root + "bundles/" + version + "/HOV.launcher.app/Contents");
}

} // namespace faults
