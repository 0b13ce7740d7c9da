/*
 * Unpacks archives whose names or links lead out of the destination folder, or whose names are too
 * long, and expects a refusal. One loop runs a table of cases, packing each between a harmless
 * first entry and a last one that must not appear. It records the trees of outside and dest before
 * the unpack and compares them afterwards, allowing for ok.txt and for links and parent folders
 * made on the way. Every round ends by clearing both folders, so cases do not affect each other.
 */
#include "PatchApplyZIP.h"
#include "ZipFixture.h"

#include <filesystem>

using namespace Launcher;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

class HostileUnzip : public ZipTest {};

// prepare is a plain function pointer, so its lambdas cannot capture and get both paths as
// arguments.
struct HostileCase {
    const char* what;
    std::vector<ZipEntry> entries; // after a harmless first entry "ok.txt"
    // Set up inside dest before unpacking (old items an attacker could aim at).
    void (*prepare)(const std::string& root, const std::string& dest) = nullptr;
};

// Each archive must end with FAIL_TO_UNZIP, leave everything outside dest as it was, and
// write nothing for the hostile entry or any entry after it.
TEST_F(HostileUnzip, entriesThatWouldLandOutsideAreRefused) {
    const std::string absolute = root + "outside/abs.txt";
    // "a/b/../../../escape.txt" goes two folders down and three up, ending beside dest.
    // "a/b/up/../../outside" reads like a/outside, but up already leads back to dest, so the rest
    // climbs two levels above it: links must be followed, not just read as text.
    const std::vector<HostileCase> cases = {
        {"parent component", {ZipEntry::file("../escape.txt", "x")}},
        {"parent component deeper in", {ZipEntry::file("a/b/../../../escape.txt", "x")}},
        {"backslash parent component", {ZipEntry::file("..\\escape.txt", "x")}},
        {"parent component in a folder", {ZipEntry::folder("../escaped/")}},
        {"absolute name", {ZipEntry::file(absolute, "x")}},
        {"absolute backslash name", {ZipEntry::file("\\escape.txt", "x")}},
        {"link with an absolute target", {ZipEntry::link("out", root + "outside"), ZipEntry::file("out/pwn.txt", "x")}},
        {"link climbing out", {ZipEntry::link("sub/out", "../../outside"), ZipEntry::file("sub/out/pwn.txt", "x")}},
        {"link climbing out after a name", {ZipEntry::link("x", "sub/../../outside")}},
        {"link climbing out through another link",
         {ZipEntry::link("a/b/up", "../.."), ZipEntry::link("c", "a/b/up/../../outside")}},
        {"entry written through a link from the archive",
         {ZipEntry::link("here", "."), ZipEntry::file("here/pwn.txt", "x")}},
        {"entry written through an old link",
         {ZipEntry::file("old/pwn.txt", "x")},
         [](const std::string& r, const std::string& d) { fs::create_symlink(r + "outside", d + "old"); }},
        {"folder made through an old link",
         {ZipEntry::folder("old/made/")},
         [](const std::string& r, const std::string& d) { fs::create_symlink(r + "outside", d + "old"); }},
        {"name longer than 1024 bytes", {ZipEntry::file(std::string(600, 'n') + "/" + std::string(600, 'm'), "x")}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(root + "outside/keep.txt", "keep");
        // Must run before the trees are recorded, so that the old link counts as already there.
        if (c.prepare) c.prepare(root, dest);
        std::vector<ZipEntry> entries {ZipEntry::file("ok.txt", "ok")};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        entries.push_back(ZipEntry::file("after.txt", "never"));
        writeZip(archive, entries);
        const std::set<std::string> outsideBefore = tree(root + "outside");
        std::set<std::string> destBefore = tree(dest);

        EXPECT_EQ(FAIL_TO_UNZIP, PatchApply::unzip(archive, dest));

        destBefore.insert("ok.txt");
        EXPECT_EQ(outsideBefore, tree(root + "outside"));
        EXPECT_EQ("keep", readFile(root + "outside/keep.txt"));
        // Links that passed the checks may stay, pointing inside; nothing else may appear.
        std::set<std::string> destAfter = tree(dest);
        // Resolves links in the path of dest itself, so that it can be compared with the resolved
        // targets below.
        const fs::path inside = fs::canonical(dest);
        for (const auto& item : destAfter) {
            if (item.back() != '@' || destBefore.count(item)) continue;
            const fs::path target = fs::weakly_canonical(dest + item.substr(0, item.size() - 1));
            // rfind from position 0 returns 0 exactly when the target begins with the path of
            // dest.
            EXPECT_EQ(0, target.string().rfind(inside.string(), 0)) << item << " -> " << target;
        }
        for (auto it = destAfter.begin(); it != destAfter.end();)
            it = (it->back() == '@' && !destBefore.count(*it)) ? destAfter.erase(it) : std::next(it);
        // Parent folders that may be made for a/b/up and sub/out; erasing a name that is absent
        // does nothing.
        for (const auto& d : std::set<std::string> {"a/", "a/b/", "sub/"}) destAfter.erase(d);
        EXPECT_EQ(destBefore, destAfter);
        // "../escape.txt" would land here, in the folder that holds dest, where neither recorded
        // tree would show it.
        EXPECT_EQ((std::set<std::string> {"dest/", "outside/", "package.zip"}), [&] {
            std::set<std::string> top;
            for (const auto& e : fs::directory_iterator(root))
                top.insert(e.path().filename().string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
            return top;
        }()) << "nothing written beside dest";

        fs::remove_all(dest);
        fs::remove_all(root + "outside");
        fs::create_directories(dest);
    }
}

} // namespace
