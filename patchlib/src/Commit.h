#pragma once
// The commit of a staged patch: a journal that makes it restartable, and the renames
// that move staged content into the tree. Every step can run again after a crash and
// gives the same result, so an interrupted commit is simply run again.
#include "Format.h"

#include <atomic>
#include <string>

namespace hovpatch {

// Counts commit steps and staged files for the crash tests: the environment variable
// HOV_EXPAPPLY_TEST_KILL="commit:N" or "stage:N" makes the process kill itself
// (SIGKILL) after the Nth such step. Unset in normal use.
class KillSwitch {
public:
    KillSwitch();
    void step(bool commit);

private:
    bool m_commit = false;
    long m_after = -1;
    std::atomic<long> m_count{0};  // staging steps come from more than one thread
};

// The staged file for entry `index`, and the name its old file takes in the staging
// folder when the commit moves it out of the tree.
std::string stagedName(size_t index);
std::string oldName(size_t index);

// Writes the journal (the manifest) durably into the staging folder.
bool writeJournal(int stageFd, const std::string& manifestBytes, uint64_t dataSize, const Hash& patchId);

enum class JournalState { Absent, Valid, Damaged };
JournalState readJournal(int stageFd, Manifest& m, Hash& patchId, std::string& why);

// Runs (or, with `resumed`, finishes an interrupted) commit of `m` from the staging
// folder into `root`, then removes the staging folder. 0 or an EXAPATCH code with `why`
// set.
int runCommit(int root, const Manifest& m, KillSwitch& kill, std::string& why, bool resumed = false);

} // namespace hovpatch
