// Load: many players updating from one server at once, and two launchers on one home.
#include "LoadFixture.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

using namespace e2e;
using namespace load;
namespace fs = std::filesystem;

namespace {

constexpr int kClients = 50;

// A small game: a few files of a few KiB, a folder, an executable and a link.
void writeSmallGame(const std::string& dir) {
    writeFile(dir + "/readme.txt", "small game\n");
    writeFile(dir + "/data/level.dat", std::string(24 * 1024, 'L') + "end\n");
    // The modes differ on purpose from file to file: the tree comparison includes permission bits,
    // so an install that loses them is noticed.
    writeFile(dir + "/data/sub/notes.txt", "notes\n", 0600);
    writeFile(dir + "/bin/run.sh", "#!/bin/sh\necho run\n", 0755);
    // The target is relative and is compared as text, so it must arrive exactly as "bin/run.sh".
    fs::create_symlink("bin/run.sh", dir + "/run");
}

TEST_F(LoadTest, fiftyPlayersInstallAtOnceEachFetchingEveryFileOnce) {
    writeSmallGame(root + "game-small");
    startPrefixedServer();
    publish("game-small");
    std::vector<Client> clients;
    // All homes are ready before the first start, so the launchers overlap instead of being spread
    // out by the copying.
    for (int i = 0; i < kClients; ++i) clients.push_back(makeClient(i));

    const auto began = std::chrono::steady_clock::now();
    for (auto& c : clients) {
        c.pid = start(c, c.output);
        ASSERT_GT(c.pid, 0) << c.home;
    }
    waitAll(clients, 150);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("%d launchers ended within %.1f s\n", kClients, seconds);

    for (int i = 0; i < kClients; ++i) {
        const Client& c = clients[static_cast<size_t>(i)];
        EXPECT_EQ(0, c.status) << "client " << i << "\n" << readFile(c.output);
        EXPECT_EQ("", installProblems(c, "game-small")) << "client " << i << "\n" << readFile(c.output);
    }

    // Per client: each update document and package exactly once, all answered 200.
    std::map<int, std::map<std::string, int>> fetched;
    for (const auto& f : cdnFetches()) {
        ++fetched[f.client][f.uri];
        EXPECT_EQ("200", f.status) << "client " << f.client << " " << f.uri;
    }
    // No launcher package is expected: the installed launcher is already the published 1.0.0, so
    // only its document is read.
    const std::vector<std::string> expected{"linux/launcher/update.json", "linux/app_loader/update.json",
                                            "linux/app_game/update.json", "linux/app_loader/1/app_loader-1.zip",
                                            "linux/app_game/1/app_game-1.zip"};
    for (int i = 0; i < kClients; ++i) {
        std::map<std::string, int> want;
        for (const auto& uri : expected) want[uri] = 1;
        // Comparing whole maps catches a missing, a repeated and an unexpected request alike. For
        // a client that fetched nothing, fetched[i] creates an empty map, which differs too.
        EXPECT_EQ(want, fetched[i]) << "client " << i;
    }
    EXPECT_EQ("", nginx->log("error.log"));
}

TEST_F(LoadTest, secondLauncherOnTheSameHomeLeavesWithOneLineWhileTheFirstFinishes) {
    // 4 MiB that do not compress, served at 1 MiB/s: the first run is mid-download for seconds.
    std::string big;
    for (int i = 0; i < 4; ++i) big += readFile(root + "game-1/data/big.dat");
    writeFile(root + "game-big/data/huge.dat", big);
    writeFile(root + "game-big/readme.txt", "big game\n");
    startPrefixedServer("1m");
    publish("game-big");
    Client first = makeClient(0);

    first.pid = start(first, first.output);
    ASSERT_GT(first.pid, 0);
    const std::string part = first.home + "/.local/share/.qbtmp/path9/app_game-1.zip.part";
    // Waits up to 1000 times 10 ms, about 10 s, for the first bytes, so that the second launcher
    // starts in the middle of the transfer.
    for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(part)) << "the first launcher never began the download\n" << readFile(first.output);

    // The copy shares the home and the installed launcher; only the output file and the pid become
    // its own.
    Client second = first;
    second.output = first.home + ".second.out";
    second.pid = start(second, second.output);
    // Only the second goes in, since waitAll would otherwise wait for the first as well and kill
    // it at the deadline. The vector holds a copy, so the status is read from both[0], not from
    // `second`.
    std::vector<Client> both{second};
    waitAll(both, 30);
    EXPECT_EQ(1, both[0].status);
    EXPECT_EQ("Already running: The launcher is already running; only one can run at a time.\n", readFile(second.output))
        << "the second launcher says why it leaves, in one line";
    // Signal 0 only tests that the process exists. A child that has ended but was not yet waited
    // for passes that test too, so the part file has to be there as well.
    EXPECT_TRUE(fs::exists(part) && first.pid > 0 && ::kill(first.pid, 0) == 0)
        << "the first launcher should still be downloading when the second has gone";

    std::vector<Client> one{first};
    waitAll(one, 60);
    EXPECT_EQ(0, one[0].status) << readFile(first.output);
    EXPECT_EQ("", installProblems(first, "game-big"));
    int packages = 0;
    // Each match adds 1. A total of 1 means that the second launcher did not fetch the package and
    // that the first did not start it over.
    for (const auto& f : cdnFetches()) packages += f.uri == "linux/app_game/1/app_game-1.zip";
    EXPECT_EQ(1, packages) << nginx->log();
}

} // namespace
