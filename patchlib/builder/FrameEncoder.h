#pragma once
// Compresses the frames of every new file on a few threads and hands them back in
// order, so the patch is written sequentially with bounded memory.
#include "Frames.h"

#include <functional>
#include <string>
#include <vector>

namespace hovpatch {

struct EncodeJob {
    size_t entry = 0;       // index into the manifest's entries
    std::string newPath;    // the new file
    uint64_t newSize = 0;
    std::string basePath;   // its reference (empty: none)
    uint64_t baseSize = 0;
};

struct EncodeOptions {
    int level = 19;
    int threads = 0;
};

// Called in job and frame order with each compressed frame; false stops with `why`.
using FrameSink = std::function<bool(size_t job, const FramePlan& plan, const std::string& comp, std::string& why)>;

bool encodeAll(const std::vector<EncodeJob>& jobs, const EncodeOptions& options, const FrameSink& sink,
               const std::function<void(const std::string&)>& log, std::string& why);

} // namespace hovpatch
