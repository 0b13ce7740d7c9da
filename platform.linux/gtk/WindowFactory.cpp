// The core's headers refuse to follow a toolkit header, so they come first.
#include "Config.h"
#include "PathResolver.h"
#include "Util.h"
#include "Util_File.h"
#include "Util_Plist.h"

#include "LauncherWindow.h"

// The entry of libhov-window.so, which the launcher loads with dlopen when it shows the
// window (WindowFrontEnd_module.cpp); null when no display is reachable.
extern "C" __attribute__((visibility("default"))) Launcher::LoopFrontEnd* hov_window_front_end(int* argc, char*** argv) {
    using namespace Launcher;
    if (!gtk_init_check(argc, argv)) return nullptr;
    // The storage's windows/ folder first, then the bundle; the first file that loads wins.
    // The storage folder is named by the configuration, which the run has not read yet;
    // reading it here is harmless (init reads it again and reports any fault itself).
    _Util::TSingletone<Config>::getInstance().loadFile(PathResolver::DefaultConfigPath());
    Gtk::GObjectPtr<GdkPixbuf> picture;
    PathResolver::BGImage([&picture](const std::string& path) {
        picture = Gtk::loadPicture(path);
        return picture != nullptr;
    });
    // The desktop knows the window by the bundle's name.
    std::string title = _Util::bundleInfoString(_Util::trimSlashes(PathResolver::LauncherPath()), "CFBundleName");
    if (title.empty()) title = "HOV launcher";
    g_set_application_name(title.c_str());
    return new Gtk::LauncherWindow(std::move(picture), std::move(title));
}
