#pragma once
// Sandbox folders, tree building and snapshots for the patch tests.
#include "Format.h"
#include "expapply.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace patchtest {

// What a user could see of a tree: every entry's type, permission bits, time, and
// content (a digest) or link target.
struct Seen {
    char type = '?';
    unsigned mode = 0;
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    std::string content;
    bool operator==(const Seen&) const = default;
};
using Snapshot = std::map<std::string, Seen>;
Snapshot snapshot(const std::string& root);  // "." is the root folder itself
std::string describeDiff(const Snapshot& a, const Snapshot& b);

// Deterministic pseudo-random bytes.
std::string randomBytes(size_t n, uint32_t seed);

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFile(const std::string& path);
void makeDir(const std::string& path, unsigned mode = 0755);
void makeLink(const std::string& path, const std::string& target);
void setTime(const std::string& path, long long sec, long nsec = 0);

// Applies through the library's C calls; `onProgress` sees every progress fraction
// and may answer EXAPATCH_CALLBACK_STOP.
struct ApplyResult {
    int code = -1;
    std::string message;
    std::vector<uint32_t> fractions;
};
ApplyResult applyPatch(const std::vector<std::string>& patchFiles, const std::string& dir,
                       std::function<int(uint32_t)> onProgress = {});

// Runs a program, returns its wait status; output goes to `output`.
int runProgram(const std::vector<std::string>& argv, std::string& output,
               const std::vector<std::string>& extraEnv = {});

class PatchTest : public ::testing::Test {
public:
    std::string path(const std::string& rel) const { return m_dir + "/" + rel; }

protected:
    void SetUp() override;
    void TearDown() override;
    // Builds with the library's builder (fast level); fails the test on error.
    void build(const std::string& oldDir, const std::string& newDir, const std::string& patch, int level = 3);
    // Writes a patch from a hand-made manifest (and data), as a hostile publisher could.
    void craft(const std::string& patch, hovpatch::Manifest m, const std::vector<std::string>& frameData = {});
    // Copies a tree with its modes and times.
    void copyTree(const std::string& from, const std::string& to);

    std::string m_dir;
};

} // namespace patchtest
