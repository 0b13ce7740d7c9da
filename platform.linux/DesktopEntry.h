#pragma once
// The launcher's entry in the desktop's application menus: a freedesktop desktop entry in
// $XDG_DATA_HOME/applications, written on the first run and again whenever the bundle has
// moved (the entry records the bundle it was written for). Its "Verify game files" action
// starts the launcher with --verify, its "Uninstall" action with --uninstall.
#include <string>

namespace Launcher::DesktopEntry {

struct Fields {
    std::string name;       // CFBundleName
    std::string executable; // absolute path
    std::string icon;       // absolute path, or empty
    std::string bundle;     // the application folder, without trailing "/"
    std::string locale;     // the folder of the message catalogs: the entry's texts in each language
};

// The entry's text.
std::string text(const Fields& fields);

// Exec's value for one program path: quoted, with the characters the Desktop Entry format
// reserves escaped, then escaped again as a desktop-entry string.
std::string execValue(const std::string& executable);

// Writes `folder` + `fileName` when it is missing, names another bundle or lacks an action
// (always with `force`); true when the entry is up to date afterwards.
bool update(const std::string& folder, const std::string& fileName, const Fields& fields, bool force = false);

// The entry of a launcher bundle: $XDG_DATA_HOME/applications/<CFBundleIdentifier>.desktop.
std::string pathFor(const std::string& bundle);

// For a launcher bundle (a folder without trailing "/"): its name, icon and executable.
// Returns the entry's path when it is up to date, empty otherwise.
std::string updateFor(const std::string& bundle, bool force);
// The same for the running launcher.
std::string updateForThisLauncher();

// Removes the bundle's entry when it was written for that bundle; true when none is left.
bool removeFor(const std::string& bundle);

} // namespace Launcher::DesktopEntry
