// Failure paths: each leaves the tree exactly as it was (contents, modes, times).
#include "TreeFixture.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

namespace patchtest {
namespace {

class Failures : public PatchTest {
protected:
    void SetUp() override {
        PatchTest::SetUp();
        const std::string big = randomBytes(1 << 20, 7);
        std::string edited = big;
        edited.replace(1000, 4, "EDIT");
        writeFile(path("old/base.bin"), big);
        writeFile(path("new/base.bin"), edited);
        writeFile(path("old/replaced.txt"), "old text\n");
        writeFile(path("new/replaced.txt"), "new text, longer\n");
        writeFile(path("old/removed.txt"), "bye\n");
        for (int i = 0; i < 8; ++i) writeFile(path("new/added/" + std::to_string(i)), randomBytes(256 << 10, 10 + i));
        makeLink(path("new/link"), "base.bin");
        build(path("old"), path("new"), path("p.patch"));
        copyTree(path("old"), path("work"));
    }

    // Applies `patch` to work/ and checks the code and that nothing changed.
    void expectUnchanged(const std::string& patch, int expected, std::function<int(uint32_t)> onProgress = {}) {
        Snapshot before = snapshot(path("work"));
        ApplyResult r = applyPatch({patch}, path("work"), std::move(onProgress));
        EXPECT_EQ(r.code, expected) << r.message;
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(describeDiff(snapshot(path("work")), before), "");
    }

    // p.patch's compressed data and manifest, to craft altered patches from.
    void readPatch(std::string& data, hovpatch::Manifest& m) {
        const std::string bytes = readFile(path("p.patch"));
        hovpatch::Header h;
        ASSERT_EQ(hovpatch::decodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()), h), 0);
        data = bytes.substr(hovpatch::kHeaderSize, h.dataSize);
        std::string why;
        ASSERT_EQ(hovpatch::decodeManifest(std::string_view(bytes).substr(hovpatch::kHeaderSize + h.dataSize), h.dataSize, m, why), 0)
            << why;
    }
};

TEST_F(Failures, wrongBaseTreeIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::function<void(Failures&)> damage;
    } cases[] = {
        {"delta base edited, same size",
         [](Failures& t) {
             std::string s = readFile(t.path("work/base.bin"));
             s[5] ^= 1;
             writeFile(t.path("work/base.bin"), s);
         }},
        {"replaced file of another size", [](Failures& t) { writeFile(t.path("work/replaced.txt"), "x"); }},
        {"file missing", [](Failures& t) { std::filesystem::remove(t.path("work/removed.txt")); }},
        {"something already where a link goes", [](Failures& t) { writeFile(t.path("work/link"), "x"); }},
        {"folder replaced by a link", [](Failures& t) { makeLink(t.path("work/added"), "/tmp"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("work"));
        copyTree(path("old"), path("work"));
        c.damage(*this);
        expectUnchanged(path("p.patch"), EXAPATCH_INVALID_FILE_FOUND);
    }
}

// A folder that the new tree makes a file may hold only what the patch removes: anything
// else in it, at any depth, is refused before a change; without it the patch applies.
TEST_F(Failures, folderBecomingAFileMayHoldOnlyWhatThePatchKnows) {
    writeFile(path("o2/shelf/a"), "a\n");
    writeFile(path("o2/shelf/deep/b"), "b\n");
    writeFile(path("n2/shelf"), "now a file\n");
    build(path("o2"), path("n2"), path("fold.patch"));
    for (const char* stray : {"shelf/stray", "shelf/deep/stray"}) {
        SCOPED_TRACE(stray);
        std::filesystem::remove_all(path("work"));
        copyTree(path("o2"), path("work"));
        writeFile(path("work/") + stray, "not the patch's\n");
        Snapshot before = snapshot(path("work"));
        ApplyResult r = applyPatch({path("fold.patch")}, path("work"));
        EXPECT_EQ(r.code, EXAPATCH_INVALID_FILE_FOUND) << r.message;
        EXPECT_NE(r.message.find(stray), std::string::npos) << r.message;
        EXPECT_EQ(describeDiff(snapshot(path("work")), before), "");
    }
    std::filesystem::remove_all(path("work"));
    copyTree(path("o2"), path("work"));
    ApplyResult r = applyPatch({path("fold.patch")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("n2"))), "");
}

// The content stream decodes cleanly but a file comes out other than its hash says (a
// faulty builder): refused whichever file of the stream it is, first, middle or last.
TEST_F(Failures, newFileThatDecodesToOtherBytesIsRefused) {
    std::string data;
    hovpatch::Manifest m;
    ASSERT_NO_FATAL_FAILURE(readPatch(data, m));
    std::vector<size_t> stream;
    for (size_t i = 0; i < m.entries.size(); ++i)
        if (m.entries[i].source == hovpatch::Source::Stream) stream.push_back(i);
    ASSERT_GE(stream.size(), 3u);
    for (size_t which : {stream.front(), stream[stream.size() / 2], stream.back()}) {
        SCOPED_TRACE(m.entries[which].path);
        hovpatch::Manifest bad = m;
        bad.entries[which].newHash[0] ^= 1;
        craft(path("bad.patch"), bad, {data});
        expectUnchanged(path("bad.patch"), EXAPATCH_INVALID_FILE_FOUND);
    }
}

// Every old file the patch reads is checked, whichever of the verifier's two lanes takes
// it: a patch whose listed hash of one base differs from the file (which decodes cleanly
// all the same) is refused, for each base in turn.
TEST_F(Failures, everyBaseIsCheckedAgainstItsListedHash) {
    std::string data;
    hovpatch::Manifest m;
    ASSERT_NO_FATAL_FAILURE(readPatch(data, m));
    ASSERT_GE(m.bases.size(), 3u);
    for (size_t which = 0; which < m.bases.size(); ++which) {
        SCOPED_TRACE(m.bases[which].path);
        hovpatch::Manifest bad = m;
        bad.bases[which].hash[0] ^= 1;
        craft(path("bad.patch"), bad, {data});
        expectUnchanged(path("bad.patch"), EXAPATCH_INVALID_FILE_FOUND);
    }
}

// A caller killed after the apply finished but before it recorded so applies again: the
// tree already is the new one, which counts as done. Anything short of it is still refused.
TEST_F(Failures, secondApplyToTheNewTreeSucceedsWithoutChangesButANearMissIsRefused) {
    ApplyResult first = applyPatch({path("p.patch")}, path("work"));
    ASSERT_EQ(first.code, EXAPATCH_SUCCESS) << first.message;
    Snapshot done = snapshot(path("work"));
    ApplyResult again = applyPatch({path("p.patch")}, path("work"));
    EXPECT_EQ(again.code, EXAPATCH_SUCCESS) << again.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), done), "");

    std::string s = readFile(path("work/added/3"));
    s[100] ^= 1;
    writeFile(path("work/added/3"), s);
    expectUnchanged(path("p.patch"), EXAPATCH_INVALID_FILE_FOUND);
}

TEST_F(Failures, truncatedPatchIsCorrupt) {
    const std::string whole = readFile(path("p.patch"));
    for (size_t keep : {size_t(0), size_t(20), size_t(95), size_t(96), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(keep);
        writeFile(path("cut.patch"), whole.substr(0, keep));
        expectUnchanged(path("cut.patch"), keep < 8 ? EXAPATCH_INVALID_PATCH_FILE : EXAPATCH_CORRUPT_PATCH_FILE);
    }
}

TEST_F(Failures, flippedByteAnywhereIsCorrupt) {
    const std::string whole = readFile(path("p.patch"));
    // Header fields and checksum, the data of several files, the manifest.
    for (size_t at : {size_t(9), size_t(30), size_t(70), size_t(100), whole.size() / 3, whole.size() / 2,
                      whole.size() - 200, whole.size() - 1}) {
        SCOPED_TRACE(at);
        std::string bad = whole;
        bad[at] ^= 0x10;
        writeFile(path("bad.patch"), bad);
        expectUnchanged(path("bad.patch"), EXAPATCH_CORRUPT_PATCH_FILE);
    }
    writeFile(path("bad.patch"), "not a patch at all, just some text that is long enough to have a header "
                                 "of the right size but the wrong magic");
    expectUnchanged(path("bad.patch"), EXAPATCH_INVALID_PATCH_FILE);
}

TEST_F(Failures, cancelHalfWayLeavesTreeAsItWas) {
    uint32_t seen = 0;
    expectUnchanged(path("p.patch"), EXAPATCH_USER_CANCEL, [&](uint32_t fraction) {
        seen = fraction;
        return fraction >= 16384 ? EXAPATCH_CALLBACK_STOP : EXAPATCH_CALLBACK_CONTINUE;
    });
    EXPECT_GE(seen, 16384u);
    EXPECT_LT(seen, 32768u);
    // And the same patch still applies afterwards.
    ApplyResult r = applyPatch({path("p.patch")}, path("work"));
    ASSERT_EQ(r.code, EXAPATCH_SUCCESS) << r.message;
    EXPECT_EQ(describeDiff(snapshot(path("work")), snapshot(path("new"))), "");
}

TEST_F(Failures, tooLittleDiskSpaceIsRefusedUpFront) {
    const std::string mnt = path("small");
    makeDir(mnt);
    // Room for the old tree (about 1 MiB) but not for the 3 MiB the patch stages.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
    copyTree(path("old"), mnt + "/work");
    Snapshot before = snapshot(mnt + "/work");
    ApplyResult r = applyPatch({path("p.patch")}, mnt + "/work");
    Snapshot after = snapshot(mnt + "/work");
    ::umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(r.code, EXAPATCH_INSUFFICIENT_DISK_SPACE) << r.message;
    EXPECT_EQ(describeDiff(after, before), "");
}

TEST_F(Failures, callsRefuseBadArguments) {
    std::wstring missing = L"/nonexistent/patch.file";
    const wchar_t* files[] = {missing.c_str()};
    ExaPatchStream* s = nullptr;
    EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, files, 1, 1, 0), EXAPATCH_FILE_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, files, 0, 1, 0), EXAPATCH_INVALID_PARAMETER);
    EXPECT_EQ(ExaPatchApplySetBuffering(987654321, 4096, 0), EXAPATCH_INVALID_HANDLE);
    EXPECT_EQ(ExaPatchApplyClose(987654321), EXAPATCH_INVALID_HANDLE);
    EXPECT_EQ(ExaPatchApplyDoEntireFile(987654321, nullptr, L".", 0, 0, 0, 0, 0, nullptr, nullptr),
              EXAPATCH_INVALID_HANDLE);
    uint64_t ch = ExaPatchApplyOpen();
    ASSERT_NE(ch, 0u);
    EXPECT_EQ(ExaPatchApplyDoEntireFile(ch, nullptr, L".", 0, 0, 0, 0, 0, nullptr, nullptr), EXAPATCH_INVALID_HANDLE);
    EXPECT_EQ(ExaPatchApplyClose(ch), EXAPATCH_SUCCESS);
    EXPECT_EQ(ExaPatchApplyClose(ch), EXAPATCH_INVALID_HANDLE);
    // A folder that does not exist.
    ApplyResult r = applyPatch({path("p.patch")}, path("nowhere"));
    EXPECT_EQ(r.code, EXAPATCH_FILE_NOT_FOUND);
}

} // namespace
} // namespace patchtest
