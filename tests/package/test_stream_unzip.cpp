// A package unpacked while it arrives: what it moves into the folder, and what makes it give
// way to the unpack of the whole file, which then decides as it always did.
#include "PatchApplyZIP.h"
#include "StreamUnzip.h"
#include "ZipFixture.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

using namespace Launcher;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

class StreamUnzip : public ZipTest {
protected:
    std::string staging() const { return PatchApply::StreamUnzip::stagingFor(dest); }

    // Hands `bytes` to a new stream as a download would, in pieces of `piece` bytes.
    std::unique_ptr<PatchApply::StreamUnzip> stream(const std::string& bytes, uint64_t budget = ~uint64_t{0},
                                                    size_t piece = 1000) {
        auto s = std::make_unique<PatchApply::StreamUnzip>(staging(), budget);
        for (size_t at = 0; at < bytes.size(); at += piece)
            s->take(at, bytes.data() + at, std::min(piece, bytes.size() - at));
        return s;
    }

    const std::vector<ZipEntry> kGame = {ZipEntry::folder("bin/"), ZipEntry::file("bin/run.sh", "#!/bin/sh\n", 0755),
                                         ZipEntry::file("data/a.dat", noise(50000, 3)),
                                         ZipEntry::link("run", "bin/run.sh"), ZipEntry::file("readme.txt", "hello\n")};
};

// The local header says one thing, the central directory another: nothing is moved in, and
// the unpack of the file installs what the central directory lists.
TEST_F(StreamUnzip, localHeadersThatDisagreeWithTheDirectoryGiveWayToTheUnpack) {
    struct Case {
        const char* what;
        size_t offset; // from the local header of "readme.txt"
        char value;
        bool moved; // the central directory's times are the ones set, as the unpack sets them
    };
    const std::vector<Case> cases = {
        {"another name", 30 + 6, 'X', false}, // "readmeXtxt"
        {"another CRC-32", 14, '\x5a', false}, // the stream finds the CRC wrong and gives up
        {"another modification time", 10, '\x21', true},
    };
    writeZip(archive, kGame);
    const std::string original = readFile(archive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = original;
        const size_t local = bytes.rfind("PK\x03\x04", bytes.find("readme.txt"));
        ASSERT_NE(std::string::npos, local);
        bytes[local + c.offset] = c.value;
        writeFile(archive, bytes);

        auto s = stream(bytes);
        std::string why;
        const RESULT_CODE moved = s->commit(archive.c_str(), dest.c_str(), why);
        EXPECT_EQ(c.moved ? SUCCESS : FAIL_TO_UNZIP, moved) << why;
        if (moved != SUCCESS) {
            EXPECT_TRUE(tree(dest).empty()) << why;
            ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));
        }
        EXPECT_EQ((std::set<std::string>{"bin/", "bin/run.sh", "data/", "data/a.dat", "run@", "readme.txt"}), tree(dest));
        EXPECT_EQ("hello\n", readFile(dest + "readme.txt"));
        s.reset();
        EXPECT_FALSE(fs::exists(staging()));
        fs::remove_all(dest);
        fs::create_directories(dest);
    }
}

// Whatever the stream cannot follow, it gives up at once and gives its room back.
TEST_F(StreamUnzip, givesUpAndEmptiesItsStagingOnWhatItCannotFollow) {
    writeZip(archive, kGame);
    const std::string bytes = readFile(archive);
    std::string descriptor = bytes;
    descriptor[descriptor.find("PK\x03\x04") + 6] |= 0x08; // the first entry's sizes follow its data
    struct Case {
        const char* what;
        std::function<std::unique_ptr<PatchApply::StreamUnzip>()> run;
    };
    const std::vector<Case> cases = {
        {"the download starts again from zero",
         [&] {
             auto s = stream(bytes.substr(0, bytes.size() / 2));
             s->take(0, bytes.data(), bytes.size());
             return s;
         }},
        {"a part resumed from the middle",
         [&] {
             auto s = std::make_unique<PatchApply::StreamUnzip>(staging(), ~uint64_t{0});
             s->take(100, bytes.data() + 100, bytes.size() - 100);
             return s;
         }},
        {"no room beside the download", [&] { return stream(bytes, 40000); }},
        {"a data descriptor", [&] { return stream(descriptor); }},
        {"not an archive", [&] { return stream("MZ" + bytes); }},
        {"the download ends before the directory", [&] { return stream(bytes.substr(0, bytes.find("PK\x01\x02") - 10)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = c.run();
        EXPECT_FALSE(s->complete());
        std::string why;
        EXPECT_EQ(FAIL_TO_UNZIP, s->commit(archive.c_str(), dest.c_str(), why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(tree(dest).empty());
        // A stream that gave up keeps no room the download needs; one cut short waits for more.
        if (!s->gaveUp().empty()) {
            EXPECT_TRUE(tree(staging()).empty());
        }
        s.reset();
        EXPECT_FALSE(fs::exists(staging()));
    }
}

// What the unpack refuses, the stream refuses before moving anything, or stops where the
// unpack stops: the folder ends as the unpack alone leaves it, and nothing lands outside.
TEST_F(StreamUnzip, refusesWhatTheUnpackRefusesAndEndsWhereItEnds) {
    const std::vector<std::pair<const char*, std::vector<ZipEntry>>> cases = {
        {"parent component", {ZipEntry::file("../escape.txt", "x")}},
        {"absolute name", {ZipEntry::file(root + "outside/abs.txt", "x")}},
        {"link climbing out", {ZipEntry::link("sub/out", "../../outside")}},
        {"entry written through a link from the archive", {ZipEntry::link("here", "."), ZipEntry::file("here/pwn.txt", "x")}},
        {"entry listed twice", {ZipEntry::file("ok.txt", "again")}},
    };
    const std::string alone = root + "alone/";
    fs::create_directories(root + "outside");
    for (const auto& [what, hostile] : cases) {
        SCOPED_TRACE(what);
        std::vector<ZipEntry> entries{ZipEntry::file("ok.txt", "ok")};
        entries.insert(entries.end(), hostile.begin(), hostile.end());
        entries.push_back(ZipEntry::file("after.txt", "never"));
        writeZip(archive, entries);
        fs::create_directories(alone);
        const RESULT_CODE expected = PatchApply::unzip(archive, alone);
        ASSERT_NE(SUCCESS, expected);

        auto s = stream(readFile(archive));
        std::string why;
        EXPECT_NE(SUCCESS, s->commit(archive.c_str(), dest.c_str(), why));
        EXPECT_EQ(expected, PatchApply::unzip(archive, dest));
        EXPECT_EQ(tree(alone), tree(dest));
        EXPECT_FALSE(fs::exists(root + "escape.txt"));
        EXPECT_TRUE(tree(root + "outside").empty());
        s.reset();
        for (const std::string& folder : {alone, dest}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }
}

} // namespace
