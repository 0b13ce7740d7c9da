#pragma once
// A sandbox folder removed after each test, helpers to lay out application folders holding
// the recording helper, to read its records, and to start and reap real processes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace linuxtest {

// What the helper recorded about one start of it.
struct Record {
    int pid = 0;
    bool sessionLeader = false;
    std::string blockedSignals; // SigBlk of /proc/PID/status, hex
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644);
void copyFile(const std::string& from, const std::string& to, unsigned mode = 0755);

// Reads the record the helper started as `name` wrote into `folder`, waiting up to `timeout`.
std::optional<Record> waitForRecord(const std::string& folder, const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts `path` with `args` and extra environment entries; stdout/stderr go to `output`
// when given. Returns the pid.
pid_t startProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}, const std::string& output = {});

struct Exit {
    bool exited = false;   // ended by exit (status valid)
    int status = -1;       // exit status
    int signal = 0;        // the signal that ended it
    bool timedOut = false; // still running at the limit (then killed)
};
// Waits for a child; kills it when it outlives `timeout`.
Exit waitForExit(pid_t pid, std::chrono::milliseconds timeout);

// Whether a process with this pid exists and is not a zombie.
bool isAlive(pid_t pid);

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An application folder `name` under the sandbox whose executable is the helper, found
    // through Info.plist (`executable` given) or by the folder's own name.
    std::string makeHelperApp(const std::string& name, const std::string& executable, unsigned mode = 0755);

    std::string root;    // the sandbox, ends with "/"
    std::string records; // root + "records"
    std::vector<pid_t> children; // killed and reaped at the end
};

} // namespace linuxtest
