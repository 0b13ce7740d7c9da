#pragma once
// Applies one patch to one folder: check the patch, finish any interrupted commit,
// verify the old tree, stage the new content, commit.
#include "Commit.h"
#include "Format.h"
#include "FsUtil.h"
#include "PatchStream.h"
#include "expapply.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace hovpatch {

// A new file or link is written into the staging folder first (a file whose content
// stays is not).
inline bool isStaged(const Entry& e) {
    return e.newType == NodeType::Link || (e.newType == NodeType::File && e.source != Source::Keep);
}

inline int writeError() { return errno == ENOSPC || errno == EDQUOT ? EXAPATCH_DISK_FULL : EXAPATCH_WRITE_FAILED; }

struct ApplyOptions {
    size_t bufferSize = 1 << 20;
    bool reportProgress = false;
    ExaPatchApplyCallback callback = nullptr;
    void* userData = nullptr;
};

class Applier {
public:
    Applier(const PatchStream& patch, ApplyOptions options) : m_patch(patch), m_opt(options) {}
    // Applies to the folder `dir`; 0 or an EXAPATCH code, with message() saying why.
    int run(const std::string& dir);
    const std::string& message() const { return m_why; }

private:
    int load();
    int recover();
    int verify();
    int verifyTree();
    bool holdsNewTree();
    int checkOnlyKnownInside(const std::string& dir);
    bool becomesFolder(const std::string& path) const;
    int stage();
    int stageLinks(int stageFd);
    // Stages the content stream and the copies while the old files the patch reads are
    // verified: five threads, described with what each owns in ApplyStream.cpp.
    int stageContent(int stageFd);
    int flushStage(int stageFd);
    int commit();

    int fail(int code, std::string why);
    int failErrno(int code, const std::string& what, const std::string& path);
    // Adds work done and tells the callback; false when it asked to stop.
    bool progress(uint64_t units);
    void discardStage();

    const PatchStream& m_patch;
    ApplyOptions m_opt;
    Fd m_root;
    Header m_header;
    std::string m_manifestBytes;
    Manifest m_manifest;
    KillSwitch m_kill;
    std::map<std::string, const Entry*, std::less<>> m_byPath;
    std::string m_why;
    uint64_t m_done = 0;
    uint64_t m_total = 0;
    uint32_t m_lastFraction = ~0u;
    bool m_committing = false;
    std::vector<uint8_t> m_buf;
    uint64_t m_staged = 0;  // bytes of new content the stage will hold
};

} // namespace hovpatch
