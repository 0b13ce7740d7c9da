// Opens the launcher window on a given picture and plays the host's part: a worker thread
// posts progress, the close button cancels and the "run" then closes the window, or an
// alert is shown the way a failed start shows one and the program ends with status 1.
//
// window_probe PICTURE|- [--progress F] [--alert TITLE MESSAGE] [--offer TITLE MESSAGE ACTION] [--status]
// --status shows a download's status line in the language of the environment (LANGUAGE...)
// and prints "status clipped yes|no" once it is drawn.
// Prints "shown W H bar X Y W H button X Y W H" once the window is on screen.
#include "Catalog.h"
#include "LauncherWindow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv) || argc < 2) {
        std::fprintf(stderr, "usage: window_probe PICTURE|- [--progress F] [--alert TITLE MESSAGE] [--offer TITLE MESSAGE ACTION]\n");
        return 2;
    }
    float progress = 0.0f;
    const char* alertTitle = nullptr;
    const char* alertMessage = nullptr;
    const char* offerAction = nullptr;
    bool showsStatus = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--progress") && i + 1 < argc) {
            progress = std::strtof(argv[++i], nullptr);
        } else if (!std::strcmp(argv[i], "--alert") && i + 2 < argc) {
            alertTitle = argv[++i];
            alertMessage = argv[++i];
        } else if (!std::strcmp(argv[i], "--status")) {
            showsStatus = true;
        } else if (!std::strcmp(argv[i], "--offer") && i + 3 < argc) {
            alertTitle = argv[++i];
            alertMessage = argv[++i];
            offerAction = argv[++i];
        }
    }

    _Util::Catalog::select(HOV_LOCALE_DIR, _Util::Catalog::preferredLanguages(""));
    const std::string picturePath = argv[1];
    Launcher::Gtk::LauncherWindow window(picturePath == "-" ? nullptr : Launcher::Gtk::loadPicture(picturePath));
    int status = 0;
    std::thread worker;
    std::thread canceller;

    auto onShown = [&] {
        const auto size = window.windowSize();
        const auto bar = window.progressBarFrame();
        const auto button = window.closeButtonFrame();
        std::printf("shown %d %d bar %d %d %d %d button %d %d %d %d\n", size.width, size.height, bar.x, bar.y, bar.width,
                    bar.height, button.x, button.y, button.width, button.height);
        std::fflush(stdout);
        if (showsStatus) {
            Launcher::RunStatus shown;
            shown.phase = Launcher::Phase::DOWNLOADING;
            shown.component = Launcher::UPDATE_APP_GAME;
            shown.done = int64_t{1288490189};
            shown.total = int64_t{21474836480};
            shown.bytesPerSecond = 12.3 * 1048576;
            shown.secondsLeft = 17 * 60;
            shown.progress = 0.06f;
            window.showStatus(shown);
            g_timeout_add(500, [](gpointer data) {
                auto* shownWindow = static_cast<Launcher::Gtk::LauncherWindow*>(data);
                std::printf("status %s\nstatus clipped %s\n", shownWindow->statusText().c_str(),
                            shownWindow->statusClipped() ? "yes" : "no");
                std::fflush(stdout);
                return G_SOURCE_REMOVE;
            }, &window);
            return;
        }
        if (offerAction) {
            std::printf("offer %s\n", window.offer(alertTitle, alertMessage, offerAction) ? "taken" : "declined");
            window.close();
            return;
        }
        if (alertTitle) {
            window.alert(alertTitle, alertMessage);
            std::printf("alert dismissed\n");
            status = 1;
            window.close();
            return;
        }
        worker = std::thread([&window, progress] { window.post([&window, progress] { window.showProgress(progress); }); });
    };
    auto onCloseRequested = [&] {
        std::printf("close requested\n");
        std::fflush(stdout);
        // The run notices the cancel on its own thread and then asks the window to close.
        if (!canceller.joinable()) canceller = std::thread([&window] { window.post([&window] { window.close(); }); });
    };
    window.run(onShown, onCloseRequested);
    if (worker.joinable()) worker.join();
    if (canceller.joinable()) canceller.join();
    std::printf("closed progress %.1f\n", window.progressValue());
    return status;
}
