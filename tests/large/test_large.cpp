// A real game's size: a package over 4 GiB, installed end to end from nginx.
#include "E2EFixture.h"
#include "Scratch.h"

#include <filesystem>
#include <fstream>
#include <regex>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHugeSize = 4400000000ULL; // past 4 GiB, so sizes and offsets need ZIP64

class Large : public E2ETest {
protected:
    // The package, the download and the install (13 GB written, then deleted) go to memory
    // where it has room for them with some to spare, and to the disk otherwise.
    std::string scratchBase() const override { return hovtest::scratchBase(3 * kHugeSize + (uint64_t{3} << 30)); }

    void TearDown() override {
        // Whatever the outcome, the gigabytes go; the rest stays for inspection on failure.
        std::error_code ec;
        for (const char* big : {"game-big/data/huge.bin", "big.zip", "home/.local/share/path9/data/huge.bin"})
            fs::remove(root + big, ec);
        for (auto& item : fs::recursive_directory_iterator(cdn, ec))
            if (item.is_regular_file() && item.file_size() > (1ull << 30)) fs::remove(item.path(), ec);
        E2ETest::TearDown();
    }

    // Bytes at a few places of the otherwise sparse file, so that a misplaced block shows.
    void writeHugeFile(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        for (const uint64_t at : {uint64_t(0), uint64_t(1) << 32, (uint64_t(1) << 32) - 3, kHugeSize - 20}) {
            out.seekp(static_cast<std::streamoff>(at));
            out << "marker@" << at;
        }
        out.close();
        fs::resize_file(path, kHugeSize);
    }
};

TEST_F(Large, packageOver4GiBInstallsByteIdenticalInBoundedMemory) {
    startServer();
    // The game's document comes from the publisher for a small tree; its package is then
    // replaced by the big one and the document's size and checksum with the big one's.
    publishVersionOneAndInstall();

    const std::string tree = root + "game-big/";
    writeFile(tree + "readme.txt", "a big game\n");
    writeFile(tree + "bin/start.sh", "#!/bin/sh\n", 0755);
    writeFile(tree + "data/levels/one.txt", std::string(100000, 'l'));
    writeHugeFile(tree + "data/huge.bin");
    fs::create_symlink("bin/start.sh", tree + "start");
    ASSERT_EQ(0, shell("cd '" + tree + "' && zip -q -0 -r -y ../big.zip ."));

    std::string package, document;
    for (const auto& item : fs::recursive_directory_iterator(cdn)) {
        const std::string p = item.path().string();
        if (p.find("app_game") == std::string::npos) continue;
        if (item.path().extension() == ".zip") package = p;
        if (item.path().filename() == "update.json") document = p;
    }
    ASSERT_FALSE(package.empty());
    ASSERT_FALSE(document.empty());
    const std::string oldSize = std::to_string(fs::file_size(package)), oldSum = sha256Hex(package);
    fs::remove(package);
    fs::rename(root + "big.zip", package);
    std::string text = readFile(document);
    text = std::regex_replace(text, std::regex("\"size\"\\s*:\\s*" + oldSize), "\"size\": " + std::to_string(fs::file_size(package)));
    const size_t at = text.find(oldSum);
    ASSERT_NE(std::string::npos, at) << text;
    text.replace(at, oldSum.size(), sha256Hex(package));
    ASSERT_NE(std::string::npos, text.find(std::to_string(fs::file_size(package)))) << text;
    writeFile(document, text);

    // Peak memory of the launcher process, in KiB, as the kernel counts it.
    wrapper = {"/usr/bin/time", "-f", "%M", "-o", root + "peak.txt"};
    const LauncherRun run = runLauncher(1500);
    ASSERT_EQ(0, run.status) << run.output;
    ASSERT_EQ(std::string::npos, run.output.find("Fatal error")) << run.output;

    const std::string game = home + "/.local/share/path9/";
    EXPECT_EQ(0, shell("cmp '" + tree + "data/huge.bin' '" + game + "data/huge.bin'"));
    EXPECT_EQ(0, shell("diff -r --no-dereference '" + tree + "' '" + game + "' -x huge.bin -x app_game_version.json >&2"));
    EXPECT_EQ("bin/start.sh", fs::read_symlink(game + "start").string());
    EXPECT_EQ(fs::perms::owner_exec, fs::status(game + "bin/start.sh").permissions() & fs::perms::owner_exec);

    const long peakKiB = std::stol(readFile(root + "peak.txt"));
    RecordProperty("launcher_peak_kib", std::to_string(peakKiB));
    EXPECT_LT(peakKiB, 64 * 1024) << "launcher peak memory";
}

} // namespace
