// Packages as publishers make them: one tree packed by each tool a publisher could pick
// (Info-ZIP zip in its modes, Python's zipfile, 7-Zip, bsdtar, our own publisher), then
// unpacked by the launcher and compared with the tree, byte for byte, with the modes and
// links of every producer that records them.
#include "PatchApplyZIP.h"
#include "StreamUnzip.h"
#include "ZipFixture.h"

#include <algorithm>
#include <memory>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace Launcher;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

struct Producer {
    const char* name;
    std::string command; // run in the tree's folder; OUT is the archive to write
    bool folders;        // empty folders are recorded
    bool links;          // links are recorded as links (otherwise their target's bytes)
    bool modes;          // Unix permission bits are recorded
    bool streams = false; // every local header tells its entry's sizes (no data descriptors)
};

const std::string kUnicodeName = "d\xC3\xA9j\xC3\xA0 vu \xE5\x90\x8D\xE5\x89\x8D.txt"; // "déjà vu 名前.txt"

// Stores every folder, file and link of the tree through ZipInfo, as publishing scripts do.
const char kPythonScript[] = R"(
import os, sys, zipfile
method = {'deflated': zipfile.ZIP_DEFLATED, 'stored': zipfile.ZIP_STORED}[sys.argv[2]]
zip64 = len(sys.argv) > 3
with zipfile.ZipFile(sys.argv[1], 'w', method) as z:
    for top, dirs, files in os.walk('.'):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(top, name)[2:]
            st = os.lstat(path)
            if os.path.islink(path):
                info = zipfile.ZipInfo(path)
                info.create_system = 3
                info.external_attr = st.st_mode << 16
                z.writestr(info, os.readlink(path))
            elif os.path.isdir(path):
                z.write(path)
            else:
                info = zipfile.ZipInfo.from_file(path)
                info.compress_type = method
                with open(path, 'rb') as src, z.open(info, 'w', force_zip64=zip64) as dst:
                    dst.write(src.read())
)";

class UnzipProducers : public ZipTest {
protected:
    void SetUp() override {
        ZipTest::SetUp();
        tree = root + "tree/";
        writeFile(tree + "readme.txt", "A game.\n");
        std::string text;
        for (int i = 0; text.size() < 600000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the level\n";
        writeFile(tree + "data/levels/level1.txt", text);
        writeFile(tree + "data/levels/noise.bin", noise(300000, 11));
        writeFile(tree + "data/empty.dat", "");
        writeFile(tree + kUnicodeName, "named in UTF-8\n");
        writeFile(tree + "bin/start.sh", "#!/bin/sh\necho start\n");
        fs::create_directories(tree + "saves/slots");
        fs::create_directories(tree + "cache");
        fs::create_symlink("bin/start.sh", tree + "start");
        for (const auto& item : fs::recursive_directory_iterator(tree))
            if (!item.is_symlink()) ::chmod(item.path().c_str(), item.is_directory() ? 0755 : 0644);
        ::chmod((tree + "bin/start.sh").c_str(), 0755);
        writeFile(root + "pack.py", kPythonScript);
    }

    // Whether anything but folders lies below `folder`: without folder entries, only such
    // folders come back.
    static bool holdsFiles(const fs::path& folder) {
        for (const auto& item : fs::recursive_directory_iterator(folder))
            if (!item.is_directory() || item.is_symlink()) return true;
        return false;
    }

    // The tree unpacked from `producer`'s archive must equal the source tree.
    void expectSameTree(const Producer& p) {
        for (const auto& item : fs::recursive_directory_iterator(tree)) {
            const std::string rel = item.path().lexically_relative(fs::path(tree).parent_path()).string();
            const std::string got = dest + rel;
            struct stat want {}, have {};
            ASSERT_EQ(0, ::lstat(item.path().c_str(), &want));
            if (S_ISDIR(want.st_mode) && !p.folders && !holdsFiles(item.path())) continue;
            ASSERT_EQ(0, ::lstat(got.c_str(), &have)) << rel;
            if (S_ISLNK(want.st_mode) && p.links) {
                EXPECT_TRUE(S_ISLNK(have.st_mode)) << rel;
                EXPECT_EQ(fs::read_symlink(item.path()), fs::read_symlink(got)) << rel;
                continue;
            }
            if (S_ISDIR(want.st_mode)) {
                EXPECT_TRUE(S_ISDIR(have.st_mode)) << rel;
            } else {
                EXPECT_TRUE(S_ISREG(have.st_mode)) << rel;
                EXPECT_EQ(readFile(item.path().string()), readFile(got)) << rel;
            }
            if (p.modes && !S_ISLNK(want.st_mode)) {
                EXPECT_EQ(want.st_mode & 0777, have.st_mode & 0777) << rel;
            }
        }
        // And nothing more than the tree.
        std::set<std::string> expected = ziptest::tree(tree), actual = ziptest::tree(dest);
        if (!p.links) {
            std::set<std::string> followed;
            for (const auto& e : expected) followed.insert(e.back() == '@' ? e.substr(0, e.size() - 1) : e);
            expected = followed;
        }
        for (const auto& a : actual) EXPECT_TRUE(expected.count(a)) << a << " was not in the tree";
    }

    // Hands the archive to a stream as a download would, in uneven pieces.
    std::unique_ptr<PatchApply::StreamUnzip> stream() {
        auto s = std::make_unique<PatchApply::StreamUnzip>(PatchApply::StreamUnzip::stagingFor(dest), ~uint64_t{0});
        const std::string bytes = readFile(archive);
        const size_t sizes[] = {1, 29, 4096, 65537, size_t{1} << 20, 3};
        for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
            const size_t n = std::min(sizes[i % std::size(sizes)], bytes.size() - at);
            s->take(at, bytes.data() + at, n);
            at += n;
        }
        return s;
    }

    void pack(const Producer& p) {
        std::string command = p.command;
        command.replace(command.find("OUT"), 3, "'" + archive + "'");
        fs::remove(archive);
        ASSERT_EQ(0, std::system(("cd '" + tree + "' && LC_ALL=C.UTF-8 " + command).c_str())) << command;
    }

    std::string tree;
};

std::vector<Producer> producers(const std::string& root) {
    const std::string python = "python3 " + root + "pack.py OUT";
    const std::string publish = std::string(HOV_PUBLISH_EXE) + " package --quiet . OUT";
    return {
        {"zip -r -y", "zip -q -r -y OUT .", true, true, true, true},
        {"zip -0 (stored)", "zip -q -0 -r -y OUT .", true, true, true, true},
        {"zip -fz (ZIP64 fields)", "zip -q -fz -r -y OUT .", true, true, true, true},
        {"zip -D (no folder entries)", "zip -q -D -r -y OUT .", false, true, true, true},
        // Into a pipe zip cannot store a link (-y), so it follows them there.
        {"zip through a pipe (data descriptors)", "zip -q -r - . | cat > OUT", true, false, true},
        {"python zipfile deflated", python + " deflated", true, true, true, true},
        {"python zipfile stored", python + " stored", true, true, true, true},
        {"python zipfile force_zip64", python + " deflated zip64", true, true, true, true},
        {"7z a -tzip", "7z a -tzip -bd -bso0 -snl OUT . >/dev/null", true, true, true, true},
        {"bsdtar --format zip", "bsdtar -cf OUT --format zip .", true, true, true},
        {"bsdtar --format zip, stored", "bsdtar -cf OUT --format zip --options zip:compression=store .", true, true, true},
        {"hov-publish package", publish, true, true, true, true},
    };
}

TEST_F(UnzipProducers, everyPublishersToolGivesTheTreeBack) {
    for (const Producer& p : producers(root)) {
        SCOPED_TRACE(p.name);
        pack(p);
        ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));
        expectSameTree(p);

        fs::remove_all(dest);
        fs::create_directories(dest);
    }
}

// Streamed while it arrives, the same tree comes back, and nothing stays beside it. Archives
// whose local headers do not tell the sizes are left to the unpack of the whole file.
TEST_F(UnzipProducers, everyStreamablePackageIsStreamedToTheSameTree) {
    const std::string staging = PatchApply::StreamUnzip::stagingFor(dest);
    for (const Producer& p : producers(root)) {
        SCOPED_TRACE(p.name);
        pack(p);
        auto s = stream();
        EXPECT_EQ(p.streams, s->complete()) << s->gaveUp();
        std::string why;
        if (s->complete())
            ASSERT_EQ(SUCCESS, s->commit(archive.c_str(), dest.c_str(), why)) << why;
        else
            ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));
        expectSameTree(p);
        s.reset();
        EXPECT_FALSE(fs::exists(staging));

        fs::remove_all(dest);
        fs::create_directories(dest);
    }
}

// Modes and times, of files, links and folders, as the unpack of the whole file sets them.
TEST_F(UnzipProducers, streamedTreeHasTheUnpackedTreesModesAndTimes) {
    ::chmod((tree + "data/levels").c_str(), 0500);
    ::chmod((tree + "readme.txt").c_str(), 0600);
    pack({"zip", "zip -q -r -y OUT .", true, true, true});
    const std::string unpacked = root + "unpacked/";
    fs::create_directories(unpacked);
    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, unpacked));
    auto s = stream();
    std::string why;
    ASSERT_EQ(SUCCESS, s->commit(archive.c_str(), dest.c_str(), why)) << why;
    ASSERT_EQ(ziptest::tree(unpacked), ziptest::tree(dest));
    for (const auto& item : fs::recursive_directory_iterator(unpacked)) {
        const std::string rel = item.path().lexically_relative(unpacked).string();
        struct stat want {}, have {};
        ASSERT_EQ(0, ::lstat(item.path().c_str(), &want));
        ASSERT_EQ(0, ::lstat((dest + rel).c_str(), &have));
        EXPECT_EQ(want.st_mode, have.st_mode) << rel;
        EXPECT_EQ(want.st_mtim.tv_sec, have.st_mtim.tv_sec) << rel;
    }
    for (const std::string& folder : {unpacked, dest}) ::chmod((folder + "data/levels").c_str(), 0755);
    ::chmod((tree + "data/levels").c_str(), 0755);
}

} // namespace

namespace {

class UnzipManyEntries : public ZipTest {};

// More than 65,535 entries need the ZIP64 end records; Python's zipfile writes them.
TEST_F(UnzipManyEntries, moreThan65535EntriesAllComeBack) {
    const char script[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(70000):
        z.writestr('d%02d/f%05d' % (i // 1000, i), str(i))
)";
    writeFile(root + "many.py", script);
    ASSERT_EQ(0, std::system(("python3 '" + root + "many.py' '" + archive + "'").c_str()));

    ASSERT_EQ(SUCCESS, PatchApply::unzip(archive, dest));

    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(dest)) files += item.is_regular_file();
    EXPECT_EQ(70000u, files);
    EXPECT_EQ("69999", readFile(dest + "d69/f69999"));
}

// A directory that lies about itself is refused before anything is written.
TEST_F(UnzipProducers, damagedCentralDirectoryIsRefusedWhole) {
    ASSERT_EQ(0, std::system(("cd '" + tree + "' && zip -q -r -y '" + archive + "' .").c_str()));
    // The second central header's signature, broken.
    std::string bytes = readFile(archive);
    const size_t first = bytes.find("PK\x01\x02");
    const size_t second = bytes.find("PK\x01\x02", first + 4);
    ASSERT_NE(std::string::npos, second);
    bytes[second + 2] = 'X';
    writeFile(archive, bytes);

    EXPECT_EQ(FAIL_TO_UNZIP, PatchApply::unzip(archive, dest));
    EXPECT_TRUE(ziptest::tree(dest).empty());
}

} // namespace
