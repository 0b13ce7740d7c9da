// HOV.launcher --verify against nginx: an installed game checked against its release's
// manifest, damaged and missing files fetched alone by range requests (or from the whole
// package where the server ignores ranges), the player's own items left where they are.
#include "E2EFixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

std::string noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

class Verify : public E2ETest {
protected:
    std::string game() const { return home + "/.local/share/path9/"; }
    std::string tree() const { return root + "game-v/"; }
    std::string package() const { return cdn + "/linux/app_game/1/app_game-1.zip"; }

    // Game 1: 4 MiB that never changes, a few small files, a link and an empty folder;
    // installed by a normal run.
    void publishAndInstall() {
        startServer();
        writeFile(tree() + "data/big.dat", noise(4 << 20, 7));
        writeFile(tree() + "data/a.txt", "first small file\n");
        writeFile(tree() + "data/b.txt", noise(3000, 8));
        writeFile(tree() + "readme.txt", "game v\n");
        writeFile(tree() + "bin/start.sh", "#!/bin/sh\necho start\n", 0755);
        fs::create_symlink("bin/start.sh", tree() + "start");
        fs::create_directories(tree() + "logs");
        publishVersionOneAndInstall("game-v");
        const LauncherRun run = runLauncher();
        ASSERT_EQ(0, run.status) << run.output;
        // The loader this run started writes its report in its own time: before a verify looks.
        ASSERT_NE("", waitForLoaderReport()) << run.output;
        ASSERT_EQ(readFile(tree() + "data/a.txt"), readFile(game() + "data/a.txt"));
        m_logMark = nginx->log().size();
    }

    LauncherRun verify() {
        fs::remove(root + "loader-report.txt");
        launcherArgs = {"--verify"};
        const LauncherRun run = runLauncher();
        launcherArgs.clear();
        EXPECT_FALSE(fs::exists(root + "loader-report.txt")) << "a verify starts nothing";
        return run;
    }

    // The CDN's log lines since the install, naming the game's package.
    std::vector<std::string> packageRequests() const {
        std::vector<std::string> lines;
        std::istringstream in(nginx->log().substr(m_logMark));
        for (std::string line; std::getline(in, line);)
            if (line.find("app_game-1.zip ") != std::string::npos) lines.push_back(line);
        return lines;
    }

    // Every item below the folder: kind, mode, content or target, modification time.
    static std::map<std::string, std::string> snapshot(const std::string& folder) {
        std::map<std::string, std::string> items;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            std::string seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + " ";
            if (S_ISLNK(st.st_mode)) seen += fs::read_symlink(it->path()).string();
            else if (S_ISREG(st.st_mode)) seen += readFile(it->path().string());
            items[it->path().lexically_relative(folder).string()] = seen;
        }
        return items;
    }

private:
    size_t m_logMark = 0;
};

// "GET /cdn/... 206 1234 "bytes=..."": the bytes sent.
uint64_t bytesSent(const std::string& line) {
    std::istringstream fields(line);
    std::string method, uri, status;
    uint64_t bytes = 0;
    fields >> method >> uri >> status >> bytes;
    return bytes;
}

TEST_F(Verify, repairsDamagedAndMissingFilesFetchingOnlyTheirEntries) {
    publishAndInstall();
    writeFile(game() + "data/a.txt", "FIRST small file\n");        // same size, other bytes
    writeFile(game() + "data/b.txt", "cut short");                  // other size
    fs::remove(game() + "readme.txt");                              // missing
    fs::remove(game() + "start");
    fs::create_symlink("data/a.txt", game() + "start");             // a link pointing elsewhere
    fs::remove(game() + "logs");                                    // a missing folder
    writeFile(game() + "KX.Storage/save.dat", "the player's save");  // kept player data
    writeFile(game() + "mods/extra.txt", "not ours");               // not in the release
    writeFile(root + "outside/start.sh", "outside");                // a folder swapped for a link
    fs::remove_all(game() + "bin");
    fs::create_symlink(root + "outside", game() + "bin");

    const LauncherRun run = verify();
    EXPECT_EQ(0, run.status) << run.output;
    for (const char* says : {"repaired: data/a.txt (damaged, fetched again)", "repaired: data/b.txt (damaged: 9 bytes",
                             "repaired: readme.txt (missing, fetched again)", "repaired: start (wrong link made again)",
                             "repaired: logs (missing folder made)", "left alone: KX.Storage (kept player data)",
                             "left alone: mods (not in the release)", "repaired: bin (folder made in place of another item)",
                             "repaired: bin/start.sh (missing, fetched again)", "The game 1: ", "7 repaired, 0 not repaired",
                             "- whole."})
        EXPECT_NE(run.output.find(says), std::string::npos) << says << "\n" << run.output;
    // A release's manifest is fetched as part of the check: the player sees a download only
    // where a repair fetches what the check found wrong, so not for the whole game loader.
    EXPECT_NE(run.output.find("Verifying the game loader"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Downloading the game loader"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Downloading the game"), std::string::npos) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("app_game_version.json")) << "the launcher's own record\n" << run.output;

    for (const char* rel : {"data/a.txt", "data/b.txt", "readme.txt", "data/big.dat", "bin/start.sh"})
        EXPECT_EQ(readFile(tree() + rel), readFile(game() + rel)) << rel;
    EXPECT_EQ("bin/start.sh", fs::read_symlink(game() + "start").string());
    EXPECT_TRUE(fs::is_directory(game() + "logs"));
    EXPECT_EQ("the player's save", readFile(game() + "KX.Storage/save.dat"));
    EXPECT_EQ("outside", readFile(root + "outside/start.sh")) << "written through the link";
    EXPECT_FALSE(fs::is_symlink(game() + "bin"));
    EXPECT_TRUE(fs::status(game() + "bin/start.sh").permissions() == static_cast<fs::perms>(0755));
    EXPECT_EQ("not ours", readFile(game() + "mods/extra.txt"));
    for (const auto& item : fs::directory_iterator(game() + "data"))
        EXPECT_EQ(std::string::npos, item.path().filename().string().find("hov-repair")) << item.path();

    // Only ranges of the package were asked for, and they came to under a tenth of it.
    const std::vector<std::string> requests = packageRequests();
    ASSERT_FALSE(requests.empty()) << nginx->log();
    uint64_t sent = 0;
    for (const std::string& line : requests) {
        EXPECT_NE(std::string::npos, line.find(" 206 ")) << line;
        EXPECT_NE(std::string::npos, line.find("\"bytes=")) << line;
        sent += bytesSent(line);
    }
    const uint64_t size = fs::file_size(package());
    EXPECT_LT(sent * 10, size) << sent << " of " << size << " bytes\n" << nginx->log();
    std::printf("verify fetched %llu of %llu bytes in %zu range requests\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(size), requests.size());
}

TEST_F(Verify, aWholeInstallIsLeftExactlyAsItWasAndAnOldReleaseCannotBeVerified) {
    publishAndInstall();
    const auto before = snapshot(game());
    LauncherRun run = verify();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(run.output.find("0 repaired, 0 not repaired, 0 left alone - whole."), std::string::npos) << run.output;
    EXPECT_TRUE(before == snapshot(game())) << "the verify changed the install";
    EXPECT_TRUE(packageRequests().empty()) << nginx->log();

    // A document published before manifests: the game cannot be verified, and says so.
    const std::string document = cdn + "/linux/app_game/update.json";
    std::string text = readFile(document);
    const size_t from = text.find("\"manifest\"");
    ASSERT_NE(from, std::string::npos) << text;
    text.erase(from, text.find("},", from) + 2 - from);
    writeFile(document, text);
    run = verify();
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(run.output.find("The game 1 cannot be verified: the server publishes no manifest"), std::string::npos)
        << run.output;
    EXPECT_TRUE(before == snapshot(game()));
}

// A folder the release makes read-only (0555) holds a damaged file: an ordinary player
// (uid 65534 here) gets it repaired, and the folder keeps its mode.
TEST_F(Verify, repairsInsideAReadOnlyFolderAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the launcher as another user needs root";
    writeFile(tree() + "ro/kept.txt", "in a read-only folder\n");
    fs::permissions(tree() + "ro", static_cast<fs::perms>(0555));
    publishAndInstall();
    ASSERT_TRUE(fs::status(game() + "ro").permissions() == static_cast<fs::perms>(0555));
    writeFile(game() + "ro/kept.txt", "IN A READ-ONLY FOLDER\n"); // same size, other bytes
    // Everything the launcher reads or writes belongs to that user, as in a player's home.
    ASSERT_EQ(0, shell("chown -R 65534:65534 '" + root + "' && chmod 0755 '" + root + "' '" + s_caDir + "'"));
    wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const LauncherRun run = verify();
    wrapper.clear();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("repaired: ro/kept.txt (damaged, fetched again)")) << run.output;
    EXPECT_EQ("in a read-only folder\n", readFile(game() + "ro/kept.txt"));
    EXPECT_TRUE(fs::status(game() + "ro").permissions() == static_cast<fs::perms>(0555));
}

// The package on the CDN with its central directory padded by a million entries that
// name nothing of the release (ZIP64 records), as a hostile mirror could serve one of the
// signed size: the genuine entries still read, and the launcher's memory stays small.
std::string withPaddedDirectory(const std::string& zip, uint32_t padding) {
    const auto le = [](const std::string& b, size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
        return v;
    };
    const auto put = [](std::string& out, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const size_t end = zip.size() - 22; // the end record, with no comment
    if (le(zip, end, 4) != 0x06054b50 || le(zip, end + 16, 4) == 0xFFFFFFFF) return {};
    const uint64_t count = le(zip, end + 10, 2), cdSize = le(zip, end + 12, 4), cdOffset = le(zip, end + 16, 4);
    std::string out = zip.substr(0, cdOffset + cdSize);
    char name[16];
    for (uint32_t i = 0; i < padding; ++i) {
        std::snprintf(name, sizeof name, "junk/%07u", i);
        put(out, 0x02014b50, 4), put(out, 0x031E, 2), put(out, 20, 2), put(out, 0, 4); // flags, method
        put(out, 0, 2), put(out, 0x21, 2), put(out, 0, 4), put(out, 0, 4), put(out, 0, 4); // time, date, crc, sizes
        put(out, 12, 2), put(out, 0, 4), put(out, 0, 4);                                    // name, extra, comment, disk
        put(out, uint64_t{0100644} << 16, 4), put(out, 0, 4);                               // mode, local header
        out.append(name, 12);
    }
    const uint64_t total = count + padding, directory = out.size() - cdOffset, record = out.size();
    put(out, 0x06064b50, 4), put(out, 44, 8), put(out, 0x031E, 2), put(out, 45, 2), put(out, 0, 8);
    put(out, total, 8), put(out, total, 8), put(out, directory, 8), put(out, cdOffset, 8);
    put(out, 0x07064b50, 4), put(out, 0, 4), put(out, record, 8), put(out, 1, 4);
    put(out, 0x06054b50, 4), put(out, 0, 4), put(out, 0xFFFF, 2), put(out, 0xFFFF, 2);
    put(out, 0xFFFFFFFF, 4), put(out, 0xFFFFFFFF, 4), put(out, 0, 2);
    return out;
}

TEST_F(Verify, aDirectoryOfAMillionEntriesCostsNoMemory) {
    publishAndInstall();
    const std::string genuine = readFile(package());
    const std::string padded = withPaddedDirectory(genuine, 1000000);
    ASSERT_FALSE(padded.empty()) << "not the classic end record this test expects";
    // The document names the padded package (unsigned here, so it is believed).
    const std::string document = cdn + "/linux/app_game/update.json";
    std::string text = readFile(document);
    const std::string oldSum = sha256Hex(package()), oldSize = std::to_string(genuine.size());
    writeFile(package(), padded);
    ASSERT_NE(std::string::npos, text.find(oldSum));
    text.replace(text.find(oldSum), oldSum.size(), sha256Hex(package()));
    ASSERT_NE(std::string::npos, text.find("\"size\": " + oldSize));
    text.replace(text.find("\"size\": " + oldSize), 8 + oldSize.size(), "\"size\": " + std::to_string(padded.size()));
    writeFile(document, text);
    writeFile(game() + "data/a.txt", "FIRST small file\n");

    wrapper = {"/usr/bin/time", "-f", "%M", "-o", root + "peak.txt"};
    const LauncherRun run = verify();
    wrapper.clear();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(readFile(tree() + "data/a.txt"), readFile(game() + "data/a.txt"));
    const long peakKiB = std::stol("0" + readFile(root + "peak.txt"));
    RecordProperty("launcher_peak_kib", std::to_string(peakKiB));
#ifndef __SANITIZE_ADDRESS__
    // Under the address sanitizer its shadow memory and quarantine count too.
    EXPECT_LT(peakKiB, 64 * 1024) << "peak memory of --verify, KiB";
#endif
}

TEST_F(Verify, takesTheWholePackageFromAServerThatIgnoresRanges) {
    cdnDirectives = "max_ranges 0;";
    publishAndInstall();
    writeFile(game() + "data/a.txt", "FIRST small file\n");
    fs::remove(game() + "readme.txt");

    const LauncherRun run = verify();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(run.output.find("the server ignores ranges, so the whole package was downloaded"), std::string::npos)
        << run.output;
    for (const char* rel : {"data/a.txt", "readme.txt"}) EXPECT_EQ(readFile(tree() + rel), readFile(game() + rel)) << rel;
    const std::vector<std::string> requests = packageRequests();
    const uint64_t size = fs::file_size(package());
    bool whole = false;
    for (const std::string& line : requests) whole = whole || (line.find(" 200 ") != std::string::npos && bytesSent(line) == size);
    EXPECT_TRUE(whole) << nginx->log();
    // The downloaded package is not left behind once the game is whole.
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
        EXPECT_EQ(std::string::npos, it->path().filename().string().find("app_game-1.zip")) << it->path();
}

} // namespace
