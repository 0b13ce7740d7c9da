#pragma once
// Builds a tree patch that turns the folder OLD into the folder NEW.
#include <cstdint>
#include <functional>
#include <string>

namespace hovpatch {

// How far a build is: its phases in order, each with bytes done of a total.
struct BuildProgress {
    const char* phase = "";  // "comparing files", "locating moved content", "encoding"
    uint64_t done = 0, total = 0;
};

struct BuildOptions {
    // zstd level of every frame; 0: 19, or 9 where the new content passes 1 GiB: 19
    // encodes about a MB a second per core, 9 some fifteen times as fast for frames
    // about a quarter larger (a game's changed textures, measured), which a multi-GiB
    // release cannot wait for.
    int level = 0;
    int threads = 0;   // compression threads; 0: one per core
    std::function<void(const std::string&)> log;  // optional progress lines
    // Optional; called often, one call at a time, from any thread.
    std::function<void(const BuildProgress&)> progress;
};

struct BuildStats {
    uint64_t unchanged = 0, added = 0, changed = 0, removed = 0, copied = 0, metadataOnly = 0;
    uint64_t newBytes = 0;   // content bytes the patch writes
    uint64_t patchSize = 0;
};

bool buildPatch(const std::string& oldDir, const std::string& newDir, const std::string& patchFile,
                const BuildOptions& options, BuildStats& stats, std::string& why);

} // namespace hovpatch
