// Patch reading and applying through the library's six calls: any file applied to a
// small fixed tree either fails with the tree exactly as it was, or succeeds; nothing
// outside the tree is touched, and no staging remains.
#include "FsSnapshot.h"
#include "FuzzCommon.h"
#include "expapply.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Sandbox {
    std::string root;   // holds the tree and the canaries
    std::string tree;   // root + "/tree", the folder patched
    std::string patch;  // beside the sandbox
    std::wstring patchW, treeW;
    hovfuzz::Listing treeBefore;
    hovfuzz::Listing around;
};

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

Sandbox& sandbox() {
    static Sandbox box = [] {
        Sandbox b;
        const std::string& top = hovfuzz::setUpProcess();
        b.root = top + "/patch";
        b.tree = b.root + "/tree";
        b.patch = top + "/input.patch";
        b.patchW = wide(b.patch);
        b.treeW = wide(b.tree);
        ::mkdir(b.root.c_str(), 0755);
        ::mkdir((b.root + "/outside").c_str(), 0755);
        hovfuzz::writeFile(b.root + "/outside/canary.txt", "outside canary\n");
        hovfuzz::writeFile(b.root + "/canary.txt", "sibling canary\n");
        hovfuzz::writePatchBaseTree(b.tree);
        b.treeBefore = hovfuzz::listTree(b.tree);
        b.around = hovfuzz::listTree(b.root, "tree");
        return b;
    }();
    return box;
}

// Owns the stream and the channel, closed in the library's order.
struct Apply {
    ExaPatchStream* stream = nullptr;
    uint64_t channel = 0;
    ~Apply() {
        if (channel) ExaPatchApplyClose(channel);
        if (stream) ExaPatchApplyCloseStream(stream);
    }
};

int noteProgress(uint32_t id, void* data, void*) {
    if (id == EXAPATCH_CALLBACK_PROGRESS && static_cast<ExaPatchProgress*>(data)->fraction > 32768)
        hovfuzz::fail("progress beyond the whole");
    return EXAPATCH_CALLBACK_CONTINUE;
}

int applyOnce(const Sandbox& box) {
    Apply a;
    const wchar_t* files[] = {box.patchW.c_str()};
    const int opened = ExaPatchApplyOpenFileArrayAsStreamW(&a.stream, files, 1, 1, 0);
    if (opened != EXAPATCH_SUCCESS) return opened;
    if (!(a.channel = ExaPatchApplyOpen())) hovfuzz::fail("no channel");
    ExaPatchApplySetBuffering(a.channel, 0x4000, 0);
    return ExaPatchApplyDoEntireFile(a.channel, a.stream, box.treeW.c_str(), 0, 0, 0, 0,
                                     EXAPATCH_APPLY_REPORT_PROGRESS, noteProgress, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sandbox& box = sandbox();
    if (!hovfuzz::writeFile(box.patch, std::string(reinterpret_cast<const char*>(data), size)))
        hovfuzz::fail("cannot write the input");

    const int code = applyOnce(box);

    const hovfuzz::Listing after = hovfuzz::listTree(box.tree);
    if (after.count(".hovpatch-stage")) hovfuzz::fail("staging left behind", std::to_string(code));
    if (code != EXAPATCH_SUCCESS && !(after == box.treeBefore))
        hovfuzz::fail(("failed apply changed the tree, code " + std::to_string(code)).c_str(),
                      hovfuzz::describeDiff(box.treeBefore, after));
    const std::string around = hovfuzz::describeDiff(box.around, hovfuzz::listTree(box.root, "tree"));
    if (!around.empty()) hovfuzz::fail("apply changed the files around the tree", around);
    if (code == EXAPATCH_SUCCESS) {
        // A patch made for this tree: the next input starts from the fixed tree again.
        hovfuzz::removeTree(box.tree);
        hovfuzz::writePatchBaseTree(box.tree);
        if (!(hovfuzz::listTree(box.tree) == box.treeBefore)) hovfuzz::fail("fixed tree not reproducible");
    }
    return 0;
}
