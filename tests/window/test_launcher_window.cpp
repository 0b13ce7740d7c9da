// The built launcher in its window on a private X server: where the window appears, what
// it shows, the close button during a download, and the alert of a start that fails.
#include "LauncherFixture.h"
#include "Sha256.h"
#include "LayoutPrint.h"
#include "XSession.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace linuxtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace L = Launcher::Layout;
using hovtest::Rgb;
using hovtest::XSession;

namespace {

// The pictures written with this colour are uniform, so one pixel tells whether the picture or
// something drawn over it is on screen.
constexpr Rgb kFill{40, 150, 90};
// Passed to L::windowFrame to compute where the window should be. It must be the size of the X
// server's screen, or the expected frames would be for another desktop.
constexpr L::Rect kScreen{0, 0, XSession::kScreenWidth, XSession::kScreenHeight};

// The first `part` of the body at once, then nothing until the client hangs up.
hovtest::Handler stallAfter(std::string body, double part) {
    // The body is captured by value because the handler outlives this call. The head announces the
    // whole length, so the client keeps expecting the rest, and the open connection makes this a
    // stall instead of a cut-off transfer. With part 0.4 a body of 1000 bytes sends 400.
    return [body, part](hovtest::Exchange& exchange) {
        exchange.sendHead(200, static_cast<int64_t>(body.size()));
        exchange.send(std::string_view(body).substr(0, static_cast<size_t>(body.size() * part)));
        exchange.waitUntilClosed();
    };
}

// A slow download: the first 64 KiB at once, then a byte every few milliseconds.
hovtest::Handler slowAfterAStart(std::string body) {
    return [body](hovtest::Exchange& exchange) {
        exchange.sendHead(200, static_cast<int64_t>(body.size()));
        // substr clamps, so a body of 64 KiB or less goes out whole here and the loop below does
        // not run.
        if (!exchange.send(std::string_view(body).substr(0, 65536))) return;
        // One byte per 5 ms: the 1 MiB of padding in publishSlowGame leaves at least 983,040
        // bytes, about 82 minutes, so the download is still running whenever a test acts on it. A
        // false from pause or send ends the handler.
        for (size_t at = 65536; at < body.size(); ++at)
            if (!exchange.pause(5ms) || !exchange.send(std::string_view(body).substr(at, 1))) return;
    };
}

// Gives each test its own X server beside the bundle, folders and HTTP server of LauncherTest.
// Tests publish packages first, start the launcher with startInWindow, then find its window by
// process or title and act on it through x.
class LauncherWindowTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        x = std::make_unique<XSession>();
    }
    void TearDown() override {
        LauncherTest::TearDown();  // the launchers end before their display
        x.reset();
    }

    // Starts the launcher with its window interface on the private display. GDK_BACKEND keeps GTK
    // on X11 even when the tests run inside a Wayland session, and GDK_SCALE=1 makes window units
    // equal screen pixels, which the geometry and pixel comparisons rely on. NO_AT_BRIDGE leaves
    // out the accessibility bridge, and the LSAN_OPTIONS entry hands the leak checker a
    // suppression file for GTK.
    pid_t startInWindow() {
        return startLauncher({}, {{"HOV_LAUNCHER_UI", "window"},
                                  {"DISPLAY", x->display()},
                                  {"GDK_BACKEND", "x11"},
                                  {"GDK_SCALE", "1"},
                                  {"NO_AT_BRIDGE", "1"},
                                  {"LSAN_OPTIONS", "suppressions=" HOV_LSAN_GTK_SUPP ":print_suppressions=0"}});
    }
    std::string resources() const { return bundle + "Contents/Resources/"; }
    // Everything published; the game's package stalls at 40 %, or keeps trickling.
    void publishSlowGame(bool trickle = false) {
        // The padding after the archive makes the package large enough to be caught mid-download.
        // Tests that use it finish before the package has arrived in full, so it is there to be
        // downloaded, not installed.
        const std::string package = makeZip(root + "game.zip", {{"data/level1.txt", "level one"}}) + std::string(1 << 20, 'x');
        publish("launcher", "1.0.0", "");
        publish("app_loader", "1", loaderPackage());
        // Trickling keeps data arriving throughout the test; stalling sends 40 % and then leaves
        // the connection silent. Both hold the launcher in its download with the window open.
        publish("app_game", "g1", package, trickle ? slowAfterAStart(package) : stallAfter(package, 0.4));
    }
    bool waitForPartFile() {
        // A non-empty part file shows that body bytes have reached the disk, so what follows
        // happens during the download and not before it. Polls 600 times at 50 ms, about 30
        // seconds, then gives up with false.
        const std::string part = tmpFolder + "full.zip.part";
        for (int i = 0; i < 600; ++i) {
            std::error_code ignored;
            if (fs::exists(part) && fs::file_size(part, ignored) > 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Held by pointer so that SetUp and TearDown decide when the display starts and ends relative
    // to the base fixture.
    std::unique_ptr<XSession> x;
};

TEST_F(LauncherWindowTest, closeButtonDuringASlowDownloadCancelsTheRunAndEndsWithStatusZero) {
    const L::Size size{640, 360};
    // A markSize of 0 leaves no mark square: the picture is kFill throughout, and any other colour
    // inside the window comes from a control.
    hovtest::writeBmp(resources() + "Launcher_bg.bmp", size.width, size.height, kFill, kFill, 0);
    publishSlowGame(true);
    const pid_t launcher = startInWindow();

    const auto window = x->waitForWindowOfPid(launcher, 20s);
    ASSERT_NE(window, 0u) << output(1);
    const hovtest::Geometry win = x->geometry(window);
    // The window takes its size from the picture, so the expected frame follows from the 640 x 360
    // written above.
    const L::Rect frame = L::windowFrame(size, kScreen);
    EXPECT_EQ((L::Rect{win.x, win.y, win.width, win.height}), frame);

    // After flipping, the rectangles count y downward from the window's top edge. Adding win.x and
    // win.y then gives positions in the screen grab.
    const L::Rect button = L::flipped(L::closeButtonFrame(size, L::kCloseButtonSize), size.height);
    const L::Rect bar = L::flipped(L::progressBarFrame(size, L::kProgressBarHeight), size.height);
    // Mapped comes before painted: wait for the picture and the button on screen.
    std::vector<Rgb> screen;
    // Tries for at least 10 seconds. The window's centre must show the picture and a pixel just
    // inside the button's left edge must not; either test alone could pass on a half-painted
    // window.
    for (int i = 0; i < 200; ++i) {
        screen = x->grabScreen();
        if (!screen.empty() && XSession::at(screen, win.x + win.width / 2, win.y + win.height / 2) == kFill &&
            XSession::at(screen, win.x + button.x + 1, win.y + button.y + button.height / 2) != kFill)
            break;
        std::this_thread::sleep_for(50ms);
    }
    // XSession::at indexes without a bounds check, so the test has to stop here when no grab
    // succeeded.
    ASSERT_FALSE(screen.empty());
    // The controls cover their frames and nothing beside them.
    for (const L::Rect& r : {button, bar}) {
        // The probes leave one pixel of tolerance on either side of an edge. For x = 100 and width
        // = 20 the control covers 100 to 119: 101 and 118 must differ from the picture, 98 and 121
        // must match it. Above and below, the outside alone is probed, at the control's middle
        // column.
        const int ym = win.y + r.y + r.height / 2, xm = win.x + r.x + r.width / 2;
        EXPECT_NE(XSession::at(screen, win.x + r.x + 1, ym), kFill) << r.x;
        EXPECT_NE(XSession::at(screen, win.x + r.x + r.width - 2, ym), kFill) << r.x;
        EXPECT_EQ(XSession::at(screen, win.x + r.x - 2, ym), kFill) << r.x;
        EXPECT_EQ(XSession::at(screen, win.x + r.x + r.width + 1, ym), kFill) << r.x;
        EXPECT_EQ(XSession::at(screen, xm, win.y + r.y - 2), kFill) << r.x;
        EXPECT_EQ(XSession::at(screen, xm, win.y + r.y + r.height + 1), kFill) << r.x;
    }

    // Clicking before any data had arrived would test a cancel during start-up instead of one
    // during the download.
    ASSERT_TRUE(waitForPartFile()) << output(1);
    // The pointer is moved in root window coordinates, hence the window's position plus the
    // button's centre. A failed xdotool stops the test here, before the 30 second wait for an exit
    // that nothing asked for.
    ASSERT_EQ(x->xdotool({"mousemove", std::to_string(win.x + button.x + button.width / 2),
                          std::to_string(win.y + button.y + button.height / 2), "click", "1"}), 0);
    const Exit exit = waitForExit(launcher, 30s);
    ASSERT_TRUE(exit.exited) << output(1);
    EXPECT_EQ(exit.status, 0) << output(1);
    // The process status is 0 for a cancel as for a normal run, so the exit record is what tells
    // the two apart.
    EXPECT_EQ(exitRecordResult(), "USERCANCELED");
    EXPECT_EQ(output(1).find("Error"), std::string::npos) << output(1);
}

TEST_F(LauncherWindowTest, closingTheWindowFromTheDesktopDuringADownloadCancelsTheRunAndEndsWithStatusZero) {
    hovtest::writeBmp(resources() + "Launcher_bg.bmp", 640, 360, kFill, kFill, 0);
    publishSlowGame(true);
    const pid_t launcher = startInWindow();
    const auto window = x->waitForWindowOfPid(launcher, 20s);
    ASSERT_NE(window, 0u) << output(1);
    ASSERT_TRUE(waitForPartFile()) << output(1);

    // Takes the window manager's path to the cancel instead of the launcher's own button; the
    // result must be the same as for a click.
    x->requestClose(window);
    const Exit exit = waitForExit(launcher, 30s);
    ASSERT_TRUE(exit.exited) << output(1);
    EXPECT_EQ(exit.status, 0) << output(1);
    EXPECT_EQ(exitRecordResult(), "USERCANCELED");
}

TEST_F(LauncherWindowTest, configurationWithoutBrandShowsTheInvalidBrandAlertThenEndsWithStatusOne) {
    // The configuration has a client and an environment but no brand. Nothing is published,
    // because the run must end before its first request, which the request count at the end
    // confirms.
    writeLauncherConfig(R"("clientId": "hovtest", "environment": "live")");
    const pid_t launcher = startInWindow();
    ASSERT_NE(x->waitForWindowOfPid(launcher, 20s), 0u) << output(1);
    // Looked up by title, since a search by process could return the launcher's main window
    // instead of the alert.
    const auto dialog = x->waitForWindowNamed("Error", 20s);
    ASSERT_NE(dialog, 0u) << output(1);
    // Gives a launcher that shows the alert without waiting for an answer the time to exit, so
    // that the check below would catch it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(isAlive(launcher)) << "the alert waits for the user";
    EXPECT_NE(output(1).find("Error: Invalid brand"), std::string::npos) << output(1);

    // --sync holds xdotool back until the focus has moved. The key goes to whichever window has
    // the focus, so sending it earlier could miss the alert.
    ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Return"}), 0);
    const Exit exit = waitForExit(launcher, 30s);
    ASSERT_TRUE(exit.exited) << output(1);
    EXPECT_EQ(exit.status, 1) << output(1);
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(LauncherWindowTest, withTheServersOutOfReachTheWindowOffersToPlayTheInstalledGame) {
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", makeZip(root + "game.zip", {{"data/level1.txt", "level one"}}));
    // A complete run without a window installs the game while the server still answers; the
    // offline offer needs an installed game to start.
    ASSERT_EQ(waitForExit(startLauncher(), 60s).status, 0) << output(1);
    ASSERT_TRUE(waitForRecord(records, "DAZav").has_value());
    // The record left by the first run has to go, or the later checks could not tell whether the
    // game was started again.
    fs::remove(records + "/DAZav.rec");
    // The server stays up but answers 503 for all three update documents, which stands for servers
    // out of reach. The packages are still published, but no run gets a document that leads to
    // them.
    for (const char* component : {"launcher", "app_loader", "app_game"})
        server->on(std::string("/cdn/linux/") + component + "/update.json", hovtest::respond::status(503));

    // Closing the offer ends the run, with nothing more to read.
    pid_t launcher = startInWindow();
    auto dialog = x->waitForWindowNamed("Play offline", 30s);
    ASSERT_NE(dialog, 0u) << output(2);
    ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Escape"}), 0);
    EXPECT_EQ(waitForExit(launcher, 30s).status, 0) << output(2);
    // The launcher has already exited, so a short wait is enough to show that declining the offer
    // did not start the game.
    EXPECT_FALSE(waitForRecord(records, "DAZav", 200ms).has_value());
    EXPECT_EQ(output(2).find("Error:"), std::string::npos) << output(2);

    // Taking it starts the installed game.
    launcher = startInWindow();
    // This is the third launcher of the test, after the installing run and the declined offer,
    // hence output(3).
    dialog = x->waitForWindowNamed("Play offline", 30s);
    ASSERT_NE(dialog, 0u) << output(3);
    ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Return"}), 0);
    EXPECT_EQ(waitForExit(launcher, 30s).status, 0) << output(3);
    EXPECT_TRUE(waitForRecord(records, "DAZav").has_value()) << output(3);
}

// With HOV_TEST_SCREENSHOT_DIR set, the screen is kept as offline-LANG.png.
TEST_F(LauncherWindowTest, inGermanAndJapaneseTheWindowAndItsAlertSpeakThePlayersLanguage) {
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    publish("app_game", "g1", makeZip(root + "game.zip", {{"data/level1.txt", "level one"}}));
    ASSERT_EQ(waitForExit(startLauncher(), 60s).status, 0) << output(1);
    // Failing the update documents brings up the offline offer, which serves here as the alert
    // whose language is checked.
    for (const char* component : {"launcher", "app_loader", "app_game"})
        server->on(std::string("/cdn/linux/") + component + "/update.json", hovtest::respond::status(503));
    // The title finds the dialog on screen, while the words are looked for in the launcher's
    // output. The window's text itself is not read back.
    const struct {
        const char* language;
        const char* title;
        const char* words;
    } cases[] = {{"de", "Offline spielen", "installiert"}, {"ja", "オフラインでプレイ", "インストール"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // Spelled out because startInWindow takes no extra variables; the rest of the environment
        // is the same, with LANGUAGE added for this one child.
        const pid_t launcher = startLauncher({}, {{"HOV_LAUNCHER_UI", "window"},
                                                 {"DISPLAY", x->display()},
                                                 {"GDK_BACKEND", "x11"},
                                                 {"GDK_SCALE", "1"},
                                                 {"NO_AT_BRIDGE", "1"},
                                                 {"LANGUAGE", c.language},
                                                 {"LSAN_OPTIONS", "suppressions=" HOV_LSAN_GTK_SUPP ":print_suppressions=0"}});
        const auto dialog = x->waitForWindowNamed(c.title, 30s);
        // The index follows the launcher just started: the installing run was the first, so German
        // reads output 2 and Japanese output 3.
        ASSERT_NE(dialog, 0u) << output(runs);
        EXPECT_NE(output(runs).find(c.words), std::string::npos) << output(runs);
        // A mapped dialog may not be painted yet; the pause lets the screenshot show its contents.
        std::this_thread::sleep_for(300ms);
        if (const char* keep = std::getenv("HOV_TEST_SCREENSHOT_DIR"))
            XSession::savePng(x->grabScreen(), {0, 0, XSession::kScreenWidth, XSession::kScreenHeight},
                              std::string(keep) + "/offline-" + c.language + ".png");
        // Declining the offer ends this launcher before the next language starts, so two dialogs
        // are not open together.
        ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Escape"}), 0);
        EXPECT_EQ(waitForExit(launcher, 30s).status, 0) << output(runs);
    }
}

TEST_F(LauncherWindowTest, theWindowIsNamedAfterTheBundleAndComesToTheFront) {
    hovtest::writeBmp(resources() + "Launcher_bg.bmp", 640, 360, kFill, kFill, 0);
    // The name holds an escaped ampersand, so the title matches only if the launcher decodes XML
    // entities: "Quest &amp; Tests" must become "Quest & Tests".
    writeFile(bundle + "Contents/Info.plist",
              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleName</key>\n"
              "<string>Quest &amp; Tests</string>\n<key>CFBundleExecutable</key>\n<string>HOV.launcher</string>\n"
              "</dict></plist>\n");
    // The trickling download keeps the window open while its title and focus are read. The
    // launcher is still running when the test body ends and is left to TearDown.
    publishSlowGame(true);
    const pid_t launcher = startInWindow();
    const auto window = x->waitForWindowOfPid(launcher, 20s);
    ASSERT_NE(window, 0u) << output(1);
    EXPECT_EQ(x->title(window), "Quest & Tests");
    EXPECT_TRUE(x->waitForFocusIn(window, 5s)) << "the window did not come to the front";
}

TEST_F(LauncherWindowTest, aPictureInTheStoragesWindowsFolderWinsOverTheBundlesAndAnUnreadableOneIsPassedBy) {
    hovtest::writeBmp(resources() + "Launcher_bg.bmp", 640, 360, kFill, kFill, 0);
    publishSlowGame();
    fs::create_directories(gameFolder + "windows");
    struct Case {
        std::string stored;  // empty: no file
        L::Size expected;
    };
    // The order matters, as both cases write the same file: the second replaces the valid picture
    // with text. The two pictures differ in size, so the window's frame alone tells which one was
    // used: 500 x 280 for the stored one, 640 x 360 for the bundle's.
    const Case cases[] = {{"picture", {500, 280}}, {"not a picture", {640, 360}}};
    for (const auto& c : cases) {
        const std::string stored = gameFolder + "windows/Launcher_bg.bmp";
        if (c.stored == "picture") hovtest::writeBmp(stored, c.expected.width, c.expected.height, kFill, kFill, 0);
        else writeFile(stored, c.stored);
        const pid_t launcher = startInWindow();
        const auto window = x->waitForWindowOfPid(launcher, 20s);
        ASSERT_NE(window, 0u) << output(runs);
        const hovtest::Geometry win = x->geometry(window);
        EXPECT_EQ((L::Rect{win.x, win.y, win.width, win.height}), L::windowFrame(c.expected, kScreen)) << c.stored;
        ::kill(launcher, SIGKILL);
        // The launcher was killed, so its status says nothing and is not checked. Waiting keeps
        // two launchers from working on the same folders and lets the old window disappear before
        // the next case.
        waitForExit(launcher, 10s);
        x->waitUntilGone(window, 5s);
    }
}

// The desktop entry's "Verify game files": the window checks the installed game against the
// manifests its documents name, repairs a damaged file and shows what it did.
TEST_F(LauncherWindowTest, verifyRepairsTheGameAndShowsItsSummary) {
    const std::string level = "level one";
    const std::string plist = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleExecutable</key>\n"
                              "<string>DAZav</string>\n</dict></plist>\n";
    // The manifest below lists installed files by size and hash. This text and the property list
    // above must therefore equal, byte for byte, what loaderPackage() installs, or verification
    // would find differences the test did not make.
    const std::string helper = readFile(HOV_RECORD_HELPER);
    const std::string loader = loaderPackage(), game = makeZip(root + "game.zip", {{"data/level1.txt", level}});
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loader);
    publish("app_game", "g1", game);
    ASSERT_EQ(waitForExit(startLauncher(), 60s).status, 0) << output(1);
    // Confirms the starting state, so that the same comparison after the repair means something.
    ASSERT_EQ(readFile(gameFolder + "data/level1.txt"), level);

    auto sha = [](const std::string& text) {
        _Util::Sha256Stream digest;
        digest.update(text.data(), text.size());
        return digest.hexDigest();
    };
    // Builds one manifest line of tab-separated fields: kind, mode, size, hash, path. For "level
    // one" it reads file, 0644, 9, the SHA-256 in hex, data/level1.txt. The size and hash come
    // from the text itself and cannot drift from it.
    auto file = [&](const std::string& path, const std::string& text, const char* mode) {
        return std::string("file\t") + mode + "\t" + std::to_string(text.size()) + "\t" + sha(text) + "\t" + path + "\n";
    };
    // Puts a manifest beside the published package and replaces the component's update document
    // with one that names it. The version stays the installed one, and the document carries the
    // manifest's own size and checksum, so a changed manifest text needs no other edit. The
    // package size is picked for app_game or the loader, the two components served here.
    auto serve = [&](const std::string& component, const std::string& version, const std::string& manifest) {
        const std::string folder = "linux/" + component + "/" + version;
        server->on("/cdn/" + folder + "/files.manifest", hovtest::respond::status(200, manifest));
        server->on("/cdn/linux/" + component + "/update.json",
                   hovtest::respond::status(200, R"({"update": {"name": ")" + component + R"(", "version": ")" + version +
                                                     R"(", "path": ")" + folder + R"(", "full": {"file": "full.zip", "type": "zip", "size": )" +
                                                     std::to_string((component == "app_game" ? game : loader).size()) +
                                                     R"(}, "manifest": {"file": "files.manifest", "size": )" +
                                                     std::to_string(manifest.size()) + R"(, "checksum": "sha256:)" + sha(manifest) + "\"}}}"));
    };
    // Directory lines carry 0 and a dash where file lines have size and hash, and a folder is
    // listed before its contents.
    serve("app_loader", "1", "hov-manifest 1\ndir\t0755\t0\t-\tContents\n" + file("Contents/Info.plist", plist, "0644") +
                                 "dir\t0755\t0\t-\tContents/MacOS\n" + file("Contents/MacOS/DAZav", helper, "0755"));
    serve("app_game", "g1", "hov-manifest 1\ndir\t0755\t0\t-\tdata\n" + file("data/level1.txt", level, "0644"));
    // The damaged text has the same 9 bytes in length as the original, so a size check would pass
    // it and the hash has to reveal it.
    writeFile(gameFolder + "data/level1.txt", "LEVEL ONE");

    const pid_t launcher = startLauncher({"--verify"}, {{"HOV_LAUNCHER_UI", "window"},
                                                        {"DISPLAY", x->display()},
                                                        {"GDK_BACKEND", "x11"},
                                                        {"NO_AT_BRIDGE", "1"},
                                                        {"LSAN_OPTIONS", "suppressions=" HOV_LSAN_GTK_SUPP ":print_suppressions=0"}});
    ASSERT_NE(x->waitForWindowOfPid(launcher, 20s), 0u) << output(2);
    const auto dialog = x->waitForWindowNamed("Verify game files", 30s);
    ASSERT_NE(dialog, 0u) << output(2);
    // Read while the summary is still open, which proves that the repair does not wait for the
    // user's answer.
    EXPECT_EQ(readFile(gameFolder + "data/level1.txt"), level) << "repaired before the summary";
    ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Return"}), 0);
    const Exit exit = waitForExit(launcher, 30s);
    ASSERT_TRUE(exit.exited) << output(2);
    EXPECT_EQ(exit.status, 0) << output(2);
}

// Also the README's picture: run with HOV_TEST_SCREENSHOT_DIR set to keep it.
TEST_F(LauncherWindowTest, theDefaultPictureIsShownWithTheDownloadsProgressAndStatusLine) {
    const std::string picture = std::string(HOV_APP_DIR) + "/Contents/Resources/Launcher_bg.bmp";
    copyFile(picture, resources() + "Launcher_bg.bmp", 0644);
    // 24 MiB at about 1.6 MiB/s: a download long enough to be looked at.
    const std::string package = makeZip(root + "game.zip", {{"data/level1.txt", "level one"}}) + std::string(24 << 20, 'x');
    publish("launcher", "1.0.0", "");
    publish("app_loader", "1", loaderPackage());
    // Sends 64 KiB, then waits 40 ms. The padding alone makes 384 such steps, about 15 seconds, so
    // the bar and the status line can be sampled while the download is under way. substr shortens
    // the last piece, and a false from send or pause ends the handler.
    publish("app_game", "g1", package, [package](hovtest::Exchange& exchange) {
        exchange.sendHead(200, static_cast<int64_t>(package.size()));
        for (size_t at = 0; at < package.size(); at += 65536)
            if (!exchange.send(std::string_view(package).substr(at, 65536)) || !exchange.pause(40ms)) return;
    });
    const pid_t launcher = startInWindow();
    const auto window = x->waitForWindowOfPid(launcher, 20s);
    ASSERT_NE(window, 0u) << output(1);
    ASSERT_TRUE(waitForPartFile()) << output(1);

    GError* error = nullptr;
    // Loaded separately from the launcher as the reference for size and pixels. The smart pointer
    // drops the reference on every way out, including a failed assertion.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> expected(gdk_pixbuf_new_from_file(picture.c_str(), &error),
                                                                   g_object_unref);
    // Freed before the assertion, which would leave the test with the error still allocated.
    if (error) g_error_free(error);
    ASSERT_TRUE(expected);
    const int width = gdk_pixbuf_get_width(expected.get()), height = gdk_pixbuf_get_height(expected.get());
    const hovtest::Geometry win = x->geometry(window);
    EXPECT_EQ((L::Rect{win.x, win.y, win.width, win.height}), L::windowFrame({width, height}, kScreen));

    const L::Rect bar = L::flipped(L::progressBarFrame({width, height}, L::kProgressBarHeight), height);
    const int barY = win.y + bar.y + bar.height / 2;
    // Samples the bar's middle row at a fraction of its width: for a width of 200, 0.02 is 4
    // pixels in and 0.98 is 196.
    auto barAt = [&](const std::vector<Rgb>& s, double part) { return XSession::at(s, win.x + bar.x + int(bar.width * part), barY); };
    std::vector<Rgb> screen;
    for (int i = 0; i < 200; ++i) {  // until the download's progress has reached the bar
        screen = x->grabScreen();
        // The ends differ while the filled part has passed 2 % and not yet reached 98 %. An empty
        // and a full bar look alike to this test, so it has to run during the download.
        if (!screen.empty() && barAt(screen, 0.02) != barAt(screen, 0.98)) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(barAt(screen, 0.02), barAt(screen, 0.98)) << output(1);

    // The status line sits on a dark band above the bar, its text light: readable on any
    // picture. Wait until it tells the speed and the time left.
    const guchar* pixels = gdk_pixbuf_get_pixels(expected.get());
    // Rows can be padded at the end, so they are stepped by the stride and not by width times
    // channels. A fourth channel, if there is one, is skipped over and not compared.
    const int stride = gdk_pixbuf_get_rowstride(expected.get()), channels = gdk_pixbuf_get_n_channels(expected.get());
    auto pictureAt = [&](int px, int py) {
        const guchar* p = pixels + py * stride + px * channels;
        return Rgb{p[0], p[1], p[2]};
    };
    const L::Rect line = L::flipped(L::statusLineFrame({width, height}, L::kProgressBarHeight), height);
    auto brightness = [](Rgb c) { return (int(c.r) + int(c.g) + int(c.b)) / 3; };
    // Compares the first 160 columns of the line with the same place in the picture. More than 40
    // light pixels stand for the text, and more than 800 darkened ones, five full rows' worth, for
    // the band.
    auto lineShown = [&](const std::vector<Rgb>& s) {
        int light = 0, darkened = 0;
        for (int px = line.x; px < line.x + 160; ++px)
            for (int py = line.y; py < line.y + line.height; ++py) {
                const Rgb shown = XSession::at(s, win.x + px, win.y + py);
                if (brightness(shown) > 200) ++light;
                // The margin of 20 ignores small differences: where the picture has brightness
                // 120, a shown 99 counts as darkened and 100 does not.
                if (brightness(shown) + 20 < brightness(pictureAt(px, py))) ++darkened;
            }
        return light > 40 && darkened > 800;
    };
    // Starts with the grab left by the progress loop and takes a new one after each miss, for 10
    // seconds or more.
    for (int i = 0; i < 200 && !lineShown(screen); ++i) {
        std::this_thread::sleep_for(50ms);
        screen = x->grabScreen();
    }
    EXPECT_TRUE(lineShown(screen)) << output(1);
    std::this_thread::sleep_for(2s);  // the speed and the time left are measured by now
    // A fresh grab after the pause; the picture comparison and the saved screenshot both use it.
    screen = x->grabScreen();

    // Away from the controls, the screen shows the picture's own pixels.
    for (auto [px, py] : {std::pair{10, 10}, {width / 2, height / 2}, {width - 60, 60}, {30, height - 60}})
        EXPECT_EQ(XSession::at(screen, win.x + px, win.y + py), pictureAt(px, py)) << px << "," << py;
    // Cut to the window's frame, so the saved picture holds the launcher without the empty desktop
    // around it.
    if (const char* keep = std::getenv("HOV_TEST_SCREENSHOT_DIR"))
        XSession::savePng(screen, win, std::string(keep) + "/window.png");
}

} // namespace
