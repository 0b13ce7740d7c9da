#pragma once
// Where the pieces of the new content lie in the old content, and the frames that
// follow from it. Releases of a game move most of their bytes rather than change them:
// entries of a stored archive reordered, renamed or carried over as they were, lumps of
// a WAD shuffled, files grown at the end. Each frame then needs as reference only the
// old bytes its own content came from, which makes it cheap to encode and lets content
// that moved far still be found.
#include "FrameEncoder.h"

#include <functional>
#include <string>
#include <vector>

namespace hovpatch {

struct SourcePlanOptions {
    unsigned threads = 1;
    // Where each old file starts in the reference space, in order (referenceLayout).
    std::vector<uint64_t> baseStarts;
    // Called as the old and new bytes are read: bytes read so far (old and new together).
    std::function<void(uint64_t)> progress;
};

// Frames over the content stream `files` (in stream order), each at most kFrameSize
// bytes, with a reference slice of `space` that covers the old bytes its content was
// found in (none when nothing was). A frame ends early where its content's origin jumps
// further than one slice may reach. False with `why` when a file cannot be read.
bool planFramesBySource(const std::vector<StreamFile>& files, const RefSpace& space,
                        const SourcePlanOptions& options, std::vector<FramePlan>& plan, std::string& why);

} // namespace hovpatch
