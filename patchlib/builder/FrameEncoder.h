#pragma once
// Compresses the content stream (the new files' bytes one after the other) in frames
// on a few threads, each frame against a slice of the reference space, and hands the
// frames back in order so the patch is written sequentially with bounded memory.
#include "Frames.h"
#include "RefSpace.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hovpatch {

struct StreamFile {
    std::string path;  // full path of the new file
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct EncodeOptions {
    int level = 19;
    int threads = 0;
};

// Called in stream order with each compressed frame; false stops with `why`.
using FrameSink = std::function<bool(const FramePlan& plan, std::string_view comp, std::string& why)>;

// Encodes the frames of `plan`, which cover the stream in order.
bool encodeStream(const std::vector<StreamFile>& files, const std::vector<FramePlan>& plan, const RefSpace& space,
                  const EncodeOptions& options, const FrameSink& sink, std::string& why);

// Reads stream bytes [offset, offset + out.size()) from the files that hold them.
bool readStream(const std::vector<StreamFile>& files, uint64_t offset, std::string& out, std::string& why);

} // namespace hovpatch
