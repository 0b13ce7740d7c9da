#pragma once
// A scratch folder, tree building and snapshots, and hov-publish run as a process.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace publishtest {

// What a user sees of one item: type ('f', 'd', 'l'), permission bits, modification
// time (seconds), and content or link target.
struct Seen {
    char type = '?';
    unsigned mode = 0;
    long long mtime = 0;
    std::string content;
    bool operator==(const Seen&) const = default;
};
using Snapshot = std::map<std::string, Seen>;
// Every item below root by relative path; `withTimes` false leaves times out.
Snapshot snapshot(const std::string& root, bool withTimes = true);
// The first differences, readable; empty when equal.
std::string describeDiff(const Snapshot& expected, const Snapshot& actual);

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFile(const std::string& path);
void makeDir(const std::string& path, unsigned mode = 0755);
void makeLink(const std::string& path, const std::string& target);
void setTime(const std::string& path, long long sec);
std::string randomBytes(size_t n, unsigned seed);

struct RunResult {
    int status = -1;     // exit status; -1 when the program did not exit normally
    std::string output;  // standard output and error together
};
RunResult runPublish(const std::vector<std::string>& args);
// hov-publish with a terminal (a pseudo-terminal of 100 columns) as its standard
// input, output and error: what a publisher sees typing the command.
RunResult runPublishOnTerminal(const std::vector<std::string>& args);
// Any program (found in PATH), output collected the same way.
RunResult runCommand(std::vector<std::string> args);

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& rel) const { return root + rel; }

    std::string root;  // ends with "/"
};

} // namespace publishtest
