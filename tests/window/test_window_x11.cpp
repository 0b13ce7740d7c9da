// The GTK window on a private X server, read back through X11: where it appears, what it
// draws where, and how it answers the mouse and the keyboard.
#include "LayoutPrint.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace hovtest;
namespace L = Launcher::Layout;

namespace {

constexpr Rgb kFill{40, 150, 90};
constexpr Rgb kMark{220, 30, 30};
constexpr int kMarkSize = 12;
// The expected frames are computed for the same screen size the private X server has.
constexpr L::Rect kScreen{0, 0, XSession::kScreenWidth, XSession::kScreenHeight};

class WindowOnX : public ::testing::Test {
protected:
    // Each test gets an X server session of its own, so a search by window title cannot find a
    // dialog left by another test.
    void SetUp() override { x = std::make_unique<XSession>(); }

    // Runs the probe with the session's environment. Entries in `extra` replace the session's
    // values of the same name, but LSAN_OPTIONS is set last and so cannot be replaced by them. The
    // probe's output goes to the file output() names, which the tests read back for their checks
    // and their failure messages.
    std::unique_ptr<Child> startProbe(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> argv{HOV_WINDOW_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = x->environment();
        for (const auto& [name, value] : extra) env[name] = value;
        env["LSAN_OPTIONS"] = "suppressions=" HOV_LSAN_GTK_SUPP ":print_suppressions=0";
        return std::make_unique<Child>(argv, env, output());
    }
    std::string output() const { return dir.file("probe.out"); }
    // Writes a kFill picture with a kMark square in its top-left corner, by which a test can tell
    // position and scale. The path is the same on each call, so a second picture in one test
    // replaces the first.
    std::string picture(int width, int height) const {
        const std::string path = dir.file("Launcher_bg.bmp");
        writeBmp(path, width, height, kFill, kMark, kMarkSize);
        return path;
    }

    // Screen grabs until `ready` holds for one, at most a few seconds; the last grab.
    template <typename Ready>
    std::vector<Rgb> grabWhen(Ready ready) {
        std::vector<Rgb> screen;
        // At most 100 rounds with 50 ms between them, about 5 s plus the time of the grabs. An
        // empty grab is never handed to `ready`, which reads pixels from it. When the time runs
        // out the last grab is returned all the same, and the caller's own checks report what is
        // wrong with it.
        for (int i = 0; i < 100; ++i) {
            screen = x->grabScreen();
            if (!screen.empty() && ready(screen)) break;
            std::this_thread::sleep_for(50ms);
        }
        return screen;
    }

    // A control occupies exactly its frame: just inside each edge it differs from the
    // picture, two pixels outside it is the picture again.
    void expectControlAt(const std::vector<Rgb>& screen, const Geometry& win, const L::Rect& r, const char* what) {
        // x1 and y1 are the last pixels inside the frame, hence the - 1. A frame {24, 341, 592,
        // 12} in a window at 0,0 spans x 24 to 615 and y 341 to 352.
        const int x0 = win.x + r.x, y0 = win.y + r.y, x1 = x0 + r.width - 1, y1 = y0 + r.height - 1;
        const int xm = (x0 + x1) / 2, ym = (y0 + y1) / 2;
        // One pixel in from the middle of each edge, so the outermost pixel itself is not judged.
        // For the frame above, the rows tested inside are 342 and 351, and those outside are 339
        // and 354. A control that is shifted or has the wrong size by more than this slack fails
        // on at least one side.
        const std::pair<int, int> inside[] = {{x0 + 1, ym}, {x1 - 1, ym}, {xm, y0 + 1}, {xm, y1 - 1}};
        const std::pair<int, int> outside[] = {{x0 - 2, ym}, {x1 + 2, ym}, {xm, y0 - 2}, {xm, y1 + 2}};
        for (auto [px, py] : inside) EXPECT_FALSE(XSession::at(screen, px, py) == kFill) << what << " inside at " << px << "," << py;
        for (auto [px, py] : outside) EXPECT_TRUE(XSession::at(screen, px, py) == kFill) << what << " outside at " << px << "," << py;
    }

    // Members are destroyed in reverse order, so the X session ends before the folder with the
    // probe's files goes.
    TempDir dir;
    std::unique_ptr<XSession> x;
};

TEST_F(WindowOnX, windowTakesThePictureSizeCentredWithBarAndButtonWhereTheLayoutSays) {
    const L::Size size{640, 360};
    // The probe posts the 0.5 from a worker thread after the window is shown, so the first grabs
    // may still show an empty bar.
    auto probe = startProbe({picture(size.width, size.height), "--progress", "0.5"});
    const auto window = x->waitForWindowOfPid(probe->pid(), 10s);
    ASSERT_NE(window, 0u) << readFile(output());

    const Geometry win = x->geometry(window);
    const L::Rect frame = L::windowFrame(size, kScreen);
    EXPECT_EQ(win.x, frame.x);
    EXPECT_EQ(win.y, frame.y);
    EXPECT_EQ(win.width, size.width);
    EXPECT_EQ(win.height, size.height);

    // The layout counts y from the bottom and X11 from the top, so both frames are flipped before
    // they are compared with the screen.
    const L::Rect bar = L::flipped(L::progressBarFrame(size, L::kProgressBarHeight), size.height);
    const L::Rect button = L::flipped(L::closeButtonFrame(size, L::kCloseButtonSize), size.height);
    const int barY = win.y + bar.y + bar.height / 2;
    // The bar's colour at a fraction of its width, on its middle row: for a width of 592, 0.25 is
    // 148 pixels from its left end.
    auto barAt = [&](const std::vector<Rgb>& s, double part) { return XSession::at(s, win.x + bar.x + int(bar.width * part), barY); };
    // Half way: the filled part and the empty trough look different.
    const auto screen = grabWhen([&](const auto& s) { return !(barAt(s, 0.25) == barAt(s, 0.75)) && !(barAt(s, 0.75) == kFill); });
    ASSERT_FALSE(screen.empty());
    ASSERT_TRUE(XSession::savePng(screen, win, dir.file("window.png")));
    // With HOV_TEST_SCREENSHOT_DIR set, a copy is kept outside the temporary folder for someone to
    // look at.
    if (const char* keep = std::getenv("HOV_TEST_SCREENSHOT_DIR")) XSession::savePng(screen, win, std::string(keep) + "/window_probe.png");

    // The picture, unscaled, from the window's top-left corner.
    EXPECT_EQ(XSession::at(screen, win.x + 2, win.y + 2), kMark);
    // The last pixel of the mark and, on the next line, the first one past it. A picture scaled or
    // shifted by even one pixel would move this border.
    EXPECT_EQ(XSession::at(screen, win.x + kMarkSize - 1, win.y + kMarkSize - 1), kMark);
    EXPECT_EQ(XSession::at(screen, win.x + kMarkSize, win.y + 2), kFill);
    EXPECT_EQ(XSession::at(screen, win.x + size.width / 2, win.y + size.height / 2), kFill);

    expectControlAt(screen, win, bar, "progress bar");
    expectControlAt(screen, win, button, "close button");
    // Samples are compared with each other and not with fixed colours, so the test does not depend
    // on the GTK theme. They stay clear of 0.5, where the two parts meet.
    EXPECT_EQ(barAt(screen, 0.10), barAt(screen, 0.45)) << "filled up to a half";
    EXPECT_EQ(barAt(screen, 0.55), barAt(screen, 0.90)) << "empty from a half";
    EXPECT_NE(barAt(screen, 0.45), barAt(screen, 0.55));

    // The close button asks the host to cancel; the host's close then ends the loop.
    ASSERT_EQ(x->xdotool({"mousemove", std::to_string(win.x + button.x + button.width / 2),
                          std::to_string(win.y + button.y + button.height / 2), "click", "1"}), 0);
    // The click only makes the probe print its request; a second thread then posts the close that
    // ends the loop. Status 0 shows that this whole path ran to its end.
    EXPECT_EQ(probe->waitExit(10s), std::optional<int>(0));
    // The two lines must follow each other directly, and 50.0 is the posted 0.5 on the bar's scale
    // of 0 to 100.
    EXPECT_NE(readFile(output()).find("close requested\nclosed progress 50.0"), std::string::npos) << readFile(output());
}

TEST_F(WindowOnX, withoutALoadablePictureTheWindowKeepsItsDefaultSizeCentred) {
    // The stream that writes this file is a temporary, destroyed at the end of its statement, so
    // the text is on disk before the probe opens it.
    const std::string notAPicture = dir.file("text.bmp");
    { std::ofstream(notAPicture) << "not a picture"; }
    // Three ways to have no picture: none asked for ("-" makes the probe pass a null picture), a
    // path that does not exist, and a file that exists but does not decode.
    const std::string cases[] = {"-", dir.file("missing.bmp"), notAPicture};
    for (const auto& path : cases) {
        auto probe = startProbe({path});
        const auto window = x->waitForWindowOfPid(probe->pid(), 10s);
        ASSERT_NE(window, 0u) << path << ": " << readFile(output());
        const Geometry win = x->geometry(window);
        const L::Rect frame = L::windowFrame(L::kDefaultPictureSize, kScreen);
        EXPECT_EQ(win.x, frame.x) << path;
        EXPECT_EQ(win.y, frame.y) << path;
        EXPECT_EQ(win.width, L::kDefaultPictureSize.width) << path;
        EXPECT_EQ(win.height, L::kDefaultPictureSize.height) << path;
    }
}

TEST_F(WindowOnX, draggingThePictureMovesTheWindow) {
    auto probe = startProbe({picture(480, 300)});
    const auto window = x->waitForWindowOfPid(probe->pid(), 10s);
    ASSERT_NE(window, 0u) << readFile(output());
    const Geometry before = x->geometry(window);

    // A point on the bare picture: in a 480 x 300 window, 200,150 is far from the button in the
    // top-right corner and the bar along the bottom, either of which would take the press itself.
    const int sx = before.x + 200, sy = before.y + 150;
    // The pointer moves in two steps with pauses, so the window gets motion while the button is
    // held and not one jump next to the release.
    ASSERT_EQ(x->xdotool({"mousemove", std::to_string(sx), std::to_string(sy), "mousedown", "1", "sleep", "0.2",
                          "mousemove", std::to_string(sx + 30), std::to_string(sy + 20), "sleep", "0.2",
                          "mousemove", std::to_string(sx + 60), std::to_string(sy + 40), "sleep", "0.3", "mouseup", "1"}), 0);
    Geometry after{};
    // The move reaches the X server some time after the mouse does, so the position is polled for
    // up to 40 x 50 ms = 2 s. If it never arrives, the checks below show where the window stopped.
    for (int i = 0; i < 40; ++i) {
        after = x->geometry(window);
        if (after.x == before.x + 60 && after.y == before.y + 40) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after.x, before.x + 60);
    EXPECT_EQ(after.y, before.y + 40);
    EXPECT_TRUE(probe->running()) << "a drag is not a close";
}

TEST_F(WindowOnX, anAlertIsAModalDialogWithItsTitleThatReturnDismisses) {
    auto probe = startProbe({picture(640, 360), "--alert", "Error", "Invalid brand"});
    ASSERT_NE(x->waitForWindowOfPid(probe->pid(), 10s), 0u) << readFile(output());
    const auto dialog = x->waitForWindowNamed("Error", 10s);
    ASSERT_NE(dialog, 0u) << readFile(output());
    // Without the pause, a probe that did not wait for an answer could still be found running just
    // before it exits.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(probe->running()) << "waits for the user";

    // Keys go to the focused window, so the dialog is given the focus first, and --sync waits
    // until it has it.
    ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Return"}), 0);
    // The probe sets status 1 only after alert() has returned, so this tells a dismissed alert
    // from an ordinary close.
    EXPECT_EQ(probe->waitExit(10s), std::optional<int>(1));
    EXPECT_NE(readFile(output()).find("alert dismissed"), std::string::npos) << readFile(output());
}

TEST_F(WindowOnX, anAlertReadsAsADialogTheTitleAndThePlayersWordsFirstWithMargins) {
    const std::string message =
        "The update could not be downloaded: no update server answered.\nCheck your internet connection, then start "
        "the launcher again.\n\nFatal error FAIL_TO_DOWNLOAD_CONFIG\nPID: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"
        "The next start writes a log for support to /home/player/Applications/MyGame.app/storage/Output.launcher.log.";
    auto probe = startProbe({picture(640, 360), "--alert", "Error", message});
    ASSERT_NE(x->waitForWindowOfPid(probe->pid(), 10s), 0u) << readFile(output());
    const auto dialog = x->waitForWindowNamed("Error", 10s);
    ASSERT_NE(dialog, 0u) << readFile(output());
    // The dialog is found as soon as its window exists; the pause gives it time to draw before the
    // single grab below.
    std::this_thread::sleep_for(500ms);
    const auto frame = x->geometry(dialog);
    const auto screen = x->grabScreen();
    if (const char* keep = std::getenv("HOV_TEST_SCREENSHOT_DIR")) XSession::savePng(screen, frame, std::string(keep) + "/alert.png");
    // A margin all round: the edge rows and columns are the dialog's background only.
    const Rgb background = XSession::at(screen, frame.x + 2, frame.y + 2);
    // The top 12 rows, then the left 12 columns, are compared with one background pixel. Along the
    // edge every third pixel is enough to meet a line of text. ASSERT stops at the first
    // difference, where EXPECT would report hundreds.
    for (int d = 0; d < 12; ++d)
        for (int i = 0; i < frame.width; i += 3) {
            ASSERT_EQ(XSession::at(screen, frame.x + i, frame.y + d), background) << "text at the top edge, row " << d;
        }
    for (int j = 0; j < frame.height; j += 3)
        for (int d = 0; d < 12; ++d) ASSERT_EQ(XSession::at(screen, frame.x + d, frame.y + j), background) << "left edge";
    // The long path wraps inside a dialog of a reasonable width instead of stretching it.
    EXPECT_LT(frame.width, 800);
    ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Return"}), 0);
    EXPECT_EQ(probe->waitExit(10s), std::optional<int>(1));
}

TEST_F(WindowOnX, anOfferIsTakenWithReturnAndDeclinedWithEscape) {
    // Both answers end the probe with status 0, so only the printed line tells them apart.
    for (const auto& [key, answer] : {std::pair{"Return", "offer taken"}, {"Escape", "offer declined"}}) {
        auto probe = startProbe({picture(640, 360), "--offer", "Play offline", "The game is installed.", "Play offline"});
        // The offer's title doubles as the window name searched for here.
        const auto dialog = x->waitForWindowNamed("Play offline", 10s);
        ASSERT_NE(dialog, 0u) << readFile(output());
        ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", key}), 0);
        EXPECT_EQ(probe->waitExit(10s), std::optional<int>(0));
        EXPECT_NE(readFile(output()).find(answer), std::string::npos) << readFile(output());
    }
}

TEST_F(WindowOnX, theStatusLineAndAnAlertInGermanAndJapaneseFitTheWindow) {
    for (const char* language : {"de", "ja"}) {
        SCOPED_TRACE(language);
        // The launcher's own default picture: 640 x 360.
        auto probe = startProbe({picture(640, 360), "--status"}, {{"LANGUAGE", language}});
        const auto window = x->waitForWindowOfPid(probe->pid(), 10s);
        ASSERT_NE(window, 0u) << readFile(output());
        std::string said;
        // The probe prints its status lines from a timer 500 ms after showing the status, so the
        // output is read again and again for up to about 5 s. The loop waits for either answer,
        // and the check after it demands "no".
        for (int i = 0; i < 100 && said.find("status clipped") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            said = readFile(output());
        }
        EXPECT_NE(said.find("status clipped no"), std::string::npos) << said;
        // Translated, with the language's numbers.
        EXPECT_NE(said.find(std::string(language) == "de" ? "1,2" : "1.2"), std::string::npos) << said;
        // The English word must be gone. The number alone would not prove a translation, since
        // Japanese writes 1.2 just as English does. The figure is 1288490189 bytes, which is 1.2 x
        // 1024^3.
        EXPECT_EQ(said.find("Downloading"), std::string::npos) << said;
        if (const char* keep = std::getenv("HOV_TEST_SCREENSHOT_DIR"))
            XSession::savePng(x->grabScreen(), x->geometry(window), std::string(keep) + "/status-" + language + ".png");
        // The first probe is closed and waited for before the second starts, as both write to the
        // same output file.
        x->requestClose(window);
        probe->waitExit(10s);

        // The longest alert there is: the player's part wraps, the dialog stays on the screen.
        auto alert = startProbe({"-", "--alert", "Error", "The update servers could not be trusted: their certificate could "
                                 "not be verified, so nothing was downloaded.\nCheck that your computer's date and time are "
                                 "right.\n\nFatal error FAIL_TO_DOWNLOAD"}, {{"LANGUAGE", language}});
        const auto dialog = x->waitForWindowNamed("Error", 10s);
        ASSERT_NE(dialog, 0u) << readFile(output());
        const auto frame = x->geometry(dialog);
        // Only the size is checked against the screen; how the text wraps is left to each
        // language.
        EXPECT_LE(frame.width, XSession::kScreenWidth);
        EXPECT_LE(frame.height, XSession::kScreenHeight);
        ASSERT_EQ(x->xdotool({"windowfocus", "--sync", std::to_string(dialog), "key", "Return"}), 0);
        alert->waitExit(10s);
    }
}

} // namespace
