// Package extraction: any archive is unpacked or refused, and nothing appears, changes
// or goes away outside the destination folder.
#include "FsSnapshot.h"
#include "FuzzCommon.h"
#include "PatchApplyZIP.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Sandbox {
    std::string root;     // holds the destination, the input and the canaries
    std::string dest;     // root + "/dest/"
    std::string archive;  // beside the sandbox, so rewriting it is not a change
    hovfuzz::Listing around;
};

// The sandbox: destination folder with sibling canaries, one of them a folder that a
// link escaping the destination would most likely name ("../outside").
Sandbox& sandbox() {
    static Sandbox box = [] {
        Sandbox b;
        b.root = hovfuzz::setUpProcess() + "/unzip";
        b.dest = b.root + "/dest/";
        b.archive = hovfuzz::setUpProcess() + "/input.zip"; // outside the listed sandbox
        ::mkdir(b.root.c_str(), 0755);
        ::mkdir((b.root + "/outside").c_str(), 0755);
        hovfuzz::writeFile(b.root + "/outside/canary.txt", "outside canary\n");
        hovfuzz::writeFile(b.root + "/canary.txt", "sibling canary\n");
        ::symlink("outside/canary.txt", (b.root + "/canary.link").c_str());
        return b;
    }();
    return box;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sandbox& box = sandbox();
    hovfuzz::removeTree(box.dest);
    ::mkdir(box.dest.c_str(), 0755);
    if (!hovfuzz::writeFile(box.archive, std::string(reinterpret_cast<const char*>(data), size)))
        hovfuzz::fail("cannot write the input");
    if (box.around.empty()) box.around = hovfuzz::listTree(box.root, "dest");

    Launcher::PatchApply::unzip(box.archive, box.dest);

    const std::string diff = hovfuzz::describeDiff(box.around, hovfuzz::listTree(box.root, "dest"));
    if (!diff.empty()) hovfuzz::fail("extraction changed the files around the destination", diff);
    return 0;
}
