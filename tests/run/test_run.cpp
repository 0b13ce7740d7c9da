/*
 * Drives whole launcher runs against packages published on a test server, then compares what the
 * run answered, which requests the server saw and what lies on disk. A test sets up its packages
 * and configuration before it runs the launcher; publishing a higher version between two runs
 * plays an update. Installed folders and request counts carry over from run to run inside one
 * test, so later expectations build on earlier runs.
 */
#include "RunFixture.h"

using namespace runtest;

TEST_F(Run, FirstInstallBringsAllThreeComponentsAndStartsTheLoader) {
    publishVersionOne();
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "SUCCESS");
    EXPECT_EQ(a.count("alert"), 0u) << a.get("alert");
    EXPECT_EQ(readTree(loaderFolder()), readTree(trees / "app_loader/1"));
    Tree game = readTree(gameFolder());
    // The version record lies in the game folder but is no part of the package, so it is taken out
    // before the trees are compared.
    game.erase("app_game_version.json");
    EXPECT_EQ(game, readTree(trees / "app_game/1"));
    EXPECT_NE(readText(gameFolder() / "app_game_version.json").find("\"version\": \"1\""), std::string::npos);
    EXPECT_NE(readText(bundle / "storage/app_loader_version.json").find("\"version\": \"1\""), std::string::npos);
    EXPECT_EQ(a.get("appStart"), "env=\"live\" brand=\"HOV\" clientId=\"c1\" lang=\"en\"");
    EXPECT_EQ(a.get("lastProgress"), "1.000000");
    EXPECT_FALSE(fs::exists(home / ".local/share/.qbtmp/c1")); // the temp folder is gone after success

    // Up to date: nothing downloaded, no record written.
    const auto before = server.requestCount();
    const auto stamp = fs::last_write_time(gameFolder() / "app_game_version.json");
    const Answer again = runLauncher();
    EXPECT_EQ(again.get("run"), "SUCCESS");
    // Counted since the test began: the loader and game packages of the first run, and none from
    // the second.
    EXPECT_EQ(fetched(".zip"), 2u);
    EXPECT_EQ(server.requestCount() - before, 4u); // configuration and three documents
    EXPECT_EQ(fs::last_write_time(gameFolder() / "app_game_version.json"), stamp);
}

TEST_F(Run, PatchUpdatesAndFailedPatchFallsBackKeepingPlayerData) {
    publishVersionOne();
    ASSERT_EQ(runLauncher().get("run"), "SUCCESS");
    // This file and the next two belong to no package. The patch must not touch them, and the full
    // install further down must carry them over the emptying of the folder.
    writeText(gameFolder() / "KX.Storage/save.dat", "progress");
    writeText(gameFolder() / "windows/Launcher_bg.bmp", "picture");
    writeText(gameFolder() / ".rum/queue", "records");
    writeText(gameFolder() / "stale.tmp", "left by the old version");

    Tree v2 = {{"data/level1.bin", ziptest::noise(200000, 1) + "more"}, {"game.cfg", "v2"}, {"data/level2.bin", "new"}};
    // The last argument is the version the patch starts from, so the installed version 1 can be
    // brought to 2 with from.rtp alone.
    publish("app_game", "2", v2, "1");
    EXPECT_EQ(runLauncher().get("run"), "SUCCESS");
    EXPECT_EQ(fetched("/2/from.rtp"), 1u);
    EXPECT_EQ(fetched("/2/full.zip"), 0u);
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v2");
    EXPECT_TRUE(fs::exists(gameFolder() / "stale.tmp")); // a patch leaves unknown files alone

    // A patch that no longer applies gives way to the full package.
    Tree v3 = {{"game.cfg", "v3"}};
    publish("app_game", "3", v3, "2", /*corruptPatch=*/true);
    EXPECT_EQ(runLauncher().get("run"), "SUCCESS");
    EXPECT_EQ(fetched("/3/full.zip"), 1u);
    Tree game = readTree(gameFolder());
    EXPECT_EQ(game["game.cfg"], "v3");
    // Version 3 holds game.cfg only, so a level1.bin still present would come from version 2.
    EXPECT_EQ(game.count("data/level1.bin"), 0u); // the folder was emptied first
    EXPECT_EQ(game.count("stale.tmp"), 0u);
    EXPECT_EQ(game["KX.Storage/save.dat"], "progress");
    EXPECT_EQ(game["windows/Launcher_bg.bmp"], "picture");
    EXPECT_EQ(game[".rum/queue"], "records");
    EXPECT_NE(game["app_game_version.json"].find("\"version\": \"3\""), std::string::npos);
}

TEST_F(Run, PatchDownloadFailureEndsTheRunWithoutTheFullPackage) {
    publishVersionOne();
    ASSERT_EQ(runLauncher().get("run"), "SUCCESS");
    publish("app_game", "2", {{"game.cfg", "v2"}}, "1");
    // Comes after publish, because the last handler set for a path is the one that answers.
    server.on("/cdn/linux/app_game/2/from.rtp", respond::status(404, "gone"));
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "FAIL_TO_DOWNLOAD");
    // Unlike a patch that arrives but does not apply, one that cannot be fetched ends the run with
    // no second choice.
    EXPECT_EQ(fetched("/2/full.zip"), 0u);
    // rfind with position 0 tests only the beginning: the process id that follows differs from run
    // to run.
    EXPECT_EQ(a.get("alert").rfind("Error: Fatal error FAIL_TO_DOWNLOAD|PID: ", 0), 0u);
    EXPECT_EQ(a.count("appStart"), 0u);
    EXPECT_EQ(readText(gameFolder() / "game.cfg"), "v1");
}

TEST_F(Run, LauncherSelfUpdateAsksForARelaunchKeepingConfigsAndTool) {
    publishVersionOne();
    // Full: the new package has no relaunch tool; the installed one is kept. The new
    // launcher must pass its self-check before it replaces the running one.
    const std::string newLauncher = readText(HOV_RUN_PROBE);
    publish("launcher", "2", {{"Contents/Resources/launcher_version.json", R"({"update":{"version":"2"}})"},
                              {"Contents/Info.plist", kPlist},
                              {"Contents/Resources/launcher_config.json", R"({"config":{"brandId":"hov","clientId":"c1"}})"},
                              {"Contents/Resources/url_config.json", urlConfig(server.baseURL() + "/cdn/")},
                              {"Contents/MacOS/HOV.launcher", newLauncher}});
    // This document offers a full item and no "from" entry, so there is no patch to choose.
    server.on("/cdn/linux/launcher/update.json",
              respond::status(200, R"({"update":{"name":"launcher","version":"2","path":"{{currentPath}}/2","full":)" +
                                       item(root / "cdn/launcher/2/full.zip", "zip") + "}}"));
    writeText(bundle / "storage/.config/url_config.json", urlConfig(server.baseURL() + "/cdn/"));
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "NEED_RERUN");
    EXPECT_EQ(a.get("launcherStart"), "rerun");
    EXPECT_EQ(a.get("unlocks"), "1");
    EXPECT_EQ(a.count("alert"), 0u);
    EXPECT_EQ(a.count("appStart"), 0u);
    EXPECT_EQ(readText(bundle / "Contents/MacOS/HOV.launcher"), newLauncher);
    EXPECT_EQ(readText(bundle / "Contents/Resources/proxyrun"), kTool);
    // The package has no configs folder, so this text can only come from the installed launcher.
    EXPECT_EQ(readText(bundle / "Contents/Resources/configs/user.cfg"), "kept");
    EXPECT_FALSE(fs::exists(home / ".local/share/.qbtmp/c1/replace.launcher.tmp"));
    EXPECT_FALSE(fs::exists(loaderFolder())); // the loader waits for the new launcher
}

TEST_F(Run, LauncherPatchAlsoEndsWithARelaunch) {
    publishVersionOne();
    // With "1" as the starting version the installed launcher can take the patch, and the single
    // file listed here is enough to show the new version.
    publish("launcher", "2", {{"Contents/Resources/launcher_version.json", R"({"update":{"version":"2"}})"}}, "1");
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "NEED_RERUN");
    EXPECT_EQ(fetched("/launcher/2/from.rtp"), 1u);
    EXPECT_NE(readText(bundle / "Contents/Resources/launcher_version.json").find("\"2\""), std::string::npos);
    EXPECT_EQ(readText(bundle / "Contents/Resources/configs/user.cfg"), "kept");
}

TEST_F(Run, CancelDuringADownloadKeepsThePartFileAndShowsNothing) {
    publishVersionOne();
    // With the loader already at version 1, the game package is what is left to download when the
    // cancel comes.
    preinstall("app_loader", "1", loaderFolder(), bundle / "storage/app_loader_version.json");
    // One byte a millisecond keeps the transfer open long enough for the cancel to fall inside it.
    server.on("/cdn/linux/app_game/1/full.zip", respond::drip(readText(root / "cdn/app_game/1/full.zip"),
                                                              std::chrono::milliseconds(1)));
    const Answer a = runLauncher({"cancel-at=0.01"});
    EXPECT_EQ(a.get("run"), "USERCANCELED");
    EXPECT_EQ(a.count("alert"), 0u);
    EXPECT_EQ(a.count("appStart"), 0u);
    EXPECT_TRUE(fs::exists(home / ".local/share/.qbtmp/c1/full.zip.part"));
    EXPECT_GT(fs::file_size(home / ".local/share/.qbtmp/c1/full.zip.part"), 0u);
}

TEST_F(Run, UnreachableConfigurationServiceStillUpdatesFromTheStoredConfiguration) {
    publishVersionOne();
    serveApi(false);
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "SUCCESS");
    // The one request shows that the service was asked and its failure passed over, not that the
    // call was skipped.
    EXPECT_EQ(fetched("/api/v1.1/hov/launcher"), 1u);
    EXPECT_TRUE(fs::exists(gameFolder() / "game.cfg"));
}

TEST_F(Run, StorageThatCannotBeCreatedFailsTheRun) {
    publishVersionOne();
    // A plain file in the folder's place makes creating it fail for root too, which missing
    // permissions would not.
    writeText(bundle / "storage", "a file where the storage folder belongs");
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "FAIL_TO_INIT_STORAGE");
    EXPECT_EQ(a.get("alert").rfind("Error: Fatal error FAIL_TO_INIT_STORAGE", 0), 0u);
}

TEST_F(Run, GameWithoutStorageNameFailsBeforeWritingAnything) {
    setConfig(R"({"config":{"brandId":"hov"}})"); // no client, no path: no game folder
    publishVersionOne();
    const Answer a = runLauncher();
    EXPECT_EQ(a.get("run"), "INVALID_PARAM");
    EXPECT_EQ(fetched("/app_game/1/full.zip"), 0u);
    // Looks beside the launcher program, to show that the package was not unpacked there for want
    // of a folder name.
    EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS/game.cfg"));
}

TEST_F(Run, GameGetsTheIdentityAsArgumentsAndEnvironment) {
    publishVersionOne();
    // A brand and the storage only (a brand alone names no game folder).
    setConfig(R"({"config":{"brandId":"ab","pathId":"c1"}})");
    Answer a = runLauncher();
    // The configuration gives neither environment nor language, so "live" and "en" are defaults.
    // The brand "ab" comes out in capitals, and the missing client and tag are left out instead of
    // being passed empty.
    EXPECT_EQ(a.get("appStart"), "env=\"live\" brand=\"AB\" lang=\"en\" pathId=\"c1\"");
    EXPECT_EQ(a.get("QB_ENV_clientId"), "");
    EXPECT_EQ(a.get("QB_ENV_tags"), "");
    EXPECT_EQ(a.get("QB_ENV_brand"), "AB");

    setConfig(R"({"config":{"brandId":"ab","name":"N","clientId":"c1","environment":"UAT","language":"de",)"
              R"("tag":"two words","siteId":"s\"q","pathId":"c1","arch":"x86_64"}})");
    a = runLauncher();
    // "UAT" is passed in lower case, "tag" goes out as "tags", and "name" does not appear among
    // the arguments.
    EXPECT_EQ(a.get("appStart"), "env=\"uat\" brand=\"AB\" clientId=\"c1\" lang=\"de\" tags=\"two words\" "
                                 "siteId=\"s\"q\" pathId=\"c1\" arch=\"x86_64\"");
    // The environment carries the bare value, without the quotes that surround it in the argument
    // line.
    EXPECT_EQ(a.get("QB_ENV_siteId"), "s\"q");
    EXPECT_EQ(a.get("QB_ENV_env"), "uat");
}
