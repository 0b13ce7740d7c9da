/*
 * Builds, inspects and patches folder trees on disk for the patch tests. A recursive walk turns a
 * tree into a map from relative path to metadata, and two such maps are compared as text, where an
 * empty string means equal. Patches are applied in this process through the library's C calls,
 * with a callback that gathers progress and error text into the result, while other programs run
 * as children whose raw wait status is returned. Each test works in its own temporary folder, made
 * in SetUp and removed in TearDown.
 */
#include "TreeFixture.h"
#include "TestFiles.h"

#include "PatchBuilder.h"
#include "PatchWriter.h"
#include "sysbase/Sha256.h"
#include "WideText.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace patchtest {
namespace fs = std::filesystem;

namespace {

// Uses lstat so that a link is recorded as itself and never followed. An entry that cannot be
// examined is left out, so a missing root gives an empty snapshot.
void walk(const std::string& root, const std::string& rel, Snapshot& out) {
    std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return;
    Seen s;
    s.mode = st.st_mode & 07777;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
        s.type = 'f';
        std::string data = readFile(full);
        s.content = hovpatch::toHex(hovpatch::Sha256::of(data.data(), data.size()));
    } else if (S_ISLNK(st.st_mode)) {
        s.type = 'l';
        s.mode = 0;  // not meaningful for links
        char buf[4096];
        ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
        // readlink adds no terminating null, so the length must come from its return value; a
        // failure leaves the content empty.
        s.content.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
        s.type = 'd';
    }
    out[rel.empty() ? "." : rel] = s;
    if (!S_ISDIR(st.st_mode)) return;
    // A folder that cannot be opened is still recorded, just without children; unique_ptr does not
    // call closedir on null.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(full.c_str()), ::closedir);
    std::vector<std::string> names;
    while (dirent* e = d ? ::readdir(d.get()) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    for (const auto& n : names) walk(root, rel.empty() ? n : rel + "/" + n, out);
}

} // namespace

Snapshot snapshot(const std::string& root) {
    Snapshot s;
    walk(root, "", s);
    return s;
}

// The first pass finds missing and changed entries, the second those only b has. A changed mode
// reads like "differs: x (f 644 100.5 vs f 600 100.5)"; nanoseconds are not padded, so 100.5 means
// 100 s and 5 ns.
std::string describeDiff(const Snapshot& a, const Snapshot& b) {
    std::ostringstream o;
    for (const auto& [p, s] : a) {
        auto it = b.find(p);
        if (it == b.end()) o << "only in first: " << p << "\n";
        else if (!(it->second == s))
            o << "differs: " << p << " (" << s.type << " " << std::oct << s.mode << std::dec << " " << s.mtimeSec
              << "." << s.mtimeNsec << " vs " << it->second.type << " " << std::oct << it->second.mode << std::dec
              << " " << it->second.mtimeSec << "." << it->second.mtimeNsec
              << (s.content == it->second.content ? "" : ", content") << ")\n";
    }
    for (const auto& [p, s] : b)
        if (!a.count(p)) o << "only in second: " << p << "\n";
    return o.str();
}

std::string randomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // A xorshift state of zero would stay zero forever, so the added 1 makes seed 0 usable: its
    // state starts at 1 and the first byte comes out as 0x41.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the mode is set. The explicit chmod makes the mode independent of the umask and of a
    // file that already existed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) { return hovtest::readFile(path); }

// Only the last folder gets the mode, even if it already existed; parents created on the way keep
// the default.
void makeDir(const std::string& path, unsigned mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

void makeLink(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void setTime(const std::string& path, long long sec, long nsec) {
    // Sets access and modification time alike, and on a link changes the link itself rather than
    // its target.
    timespec t[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

namespace {
struct CallbackState {
    std::function<int(uint32_t)> onProgress;
    // Points at applyPatch's local result, so it is valid only while that call runs.
    ApplyResult* result;
};

// The return value goes back to the library, which is how onProgress can stop an apply; without a
// handler the answer is 0.
int callback(uint32_t id, void* data, void* user) {
    auto* st = static_cast<CallbackState*>(user);
    if (id == EXAPATCH_CALLBACK_ERROR_TEXT) {
        st->result->message = static_cast<const char*>(data);
        return 0;
    }
    if (id != EXAPATCH_CALLBACK_PROGRESS) return 0;
    // Read the fraction the way the launcher does: 32 bits at byte offset 4.
    uint32_t fraction;
    // memcpy reads the value without assuming that the data is aligned for a uint32_t.
    std::memcpy(&fraction, static_cast<const char*>(data) + 4, sizeof fraction);
    st->result->fractions.push_back(fraction);
    return st->onProgress ? st->onProgress(fraction) : 0;
}
} // namespace

ApplyResult applyPatch(const std::vector<std::string>& patchFiles, const std::string& dir,
                       std::function<int(uint32_t)> onProgress) {
    ApplyResult r;
    // Sized up front because ptrs keeps pointers into these strings; growing the vector could move
    // short strings and leave the pointers dangling.
    std::vector<std::wstring> wide(patchFiles.size());
    std::vector<const wchar_t*> ptrs;
    for (size_t i = 0; i < patchFiles.size(); ++i) {
        hovpatch::utf8ToWide(patchFiles[i], wide[i]);
        ptrs.push_back(wide[i].c_str());
    }
    std::wstring wdir;
    hovpatch::utf8ToWide(dir, wdir);
    ExaPatchStream* stream = nullptr;
    r.code = ExaPatchApplyOpenFileArrayAsStreamW(&stream, ptrs.data(), static_cast<uint32_t>(ptrs.size()), 1, 0);
    if (r.code != EXAPATCH_SUCCESS) return r;
    uint64_t channel = ExaPatchApplyOpen();
    EXPECT_NE(channel, 0u);
    EXPECT_EQ(ExaPatchApplySetBuffering(channel, 0x4000, 0), EXAPATCH_SUCCESS);
    CallbackState st{std::move(onProgress), &r};
    r.code = ExaPatchApplyDoEntireFile(channel, stream, wdir.c_str(), 0, 0, 0, 0, EXAPATCH_APPLY_REPORT_PROGRESS,
                                       callback, &st);
    // EXPECT does not return early, so the stream below is closed even if this check fails.
    EXPECT_EQ(ExaPatchApplyClose(channel), EXAPATCH_SUCCESS);
    EXPECT_EQ(ExaPatchApplyCloseStream(stream), EXAPATCH_SUCCESS);
    return r;
}

// The program must be given as a path, since posix_spawn does not search PATH. The result is a
// wait status, not an exit code: 0 is a clean exit, others need WIFEXITED and the like. If the
// spawn fails, it is -1 and output is left as it was.
int runProgram(const std::vector<std::string>& argv, std::string& output, const std::vector<std::string>& extraEnv) {
    std::string outFile = fs::temp_directory_path() / ("patchtest-out-" + std::to_string(::getpid()));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open: stderr then shares stdout's file offset, so the two streams do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays only borrow the characters of argv and env, which must stay unchanged until the
    // spawn.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after the child has ended, so that its output is complete.
    output = readFile(outFile);
    ::unlink(outFile.c_str());
    return status;
}

void PatchTest::SetUp() {
    std::string tmpl = (fs::temp_directory_path() / "patchtest-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
}

void PatchTest::TearDown() {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(m_dir, ec);
}

void PatchTest::build(const std::string& oldDir, const std::string& newDir, const std::string& patch, int level) {
    hovpatch::BuildOptions opt;
    opt.level = level;
    hovpatch::BuildStats stats;
    std::string why;
    // A failed ASSERT leaves only this helper; the calling test runs on unless it checks for fatal
    // failures.
    ASSERT_TRUE(hovpatch::buildPatch(oldDir, newDir, patch, opt, stats, why)) << why;
}

// The offsets that appendData returns are dropped, so the manifest must already say where its data
// lies.
void PatchTest::craft(const std::string& patch, hovpatch::Manifest m, const std::vector<std::string>& frameData) {
    hovpatch::PatchWriter w;
    std::string why;
    ASSERT_TRUE(w.open(patch, why)) << why;
    for (const std::string& d : frameData) {
        uint64_t off;
        ASSERT_TRUE(w.appendData(d.data(), d.size(), off, why)) << why;
    }
    ASSERT_TRUE(w.finish(m, why)) << why;
}

void PatchTest::copyTree(const std::string& from, const std::string& to) {
    std::string out;
    // The target must not exist yet, or cp would put the tree inside it instead of making it the
    // copy.
    ASSERT_EQ(runProgram({"/bin/cp", "-a", from, to}, out), 0) << out;
}

} // namespace patchtest
