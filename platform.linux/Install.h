#pragma once
// The launcher's own installation in the player's home: where a self-contained launcher
// goes (~/Applications/<bundle name>, as desktop tools put such apps), installing it there
// from the one-file installer, and removing it with the game again.
#include <string>

namespace Launcher::Install {

// ~/Applications/<bundle folder name> for a bundle; empty when there is no home folder.
std::string userCopyPath(const std::string& bundle);

// Puts a copy of `from` at `to` through a staging folder beside it, so that a copy cut
// short is never taken for a whole one. An existing launcher at `to` is replaced, keeping
// its storage (the game loader, the launcher's settings). False with `why` set when
// nothing changed.
bool putBundle(const std::string& from, const std::string& to, std::string& why);

struct Outcome {
    int status = 0;         // 0 done, 1 nothing done (the reason is in text), 2 done in part
    std::string text;       // what the player reads
    std::string executable; // install: the installed launcher to start
};

// Installs the running launcher's bundle into userCopyPath() and writes its desktop entry.
// Refused, with nothing written, when another game's launcher is there, when that
// launcher is running, or when the space or the rights are missing.
Outcome install(const std::string& bundle);

// Removes the game's files (keeping the player's items), the launcher's temporary files,
// its desktop entry and the bundle itself. `gameFolder` may be empty when unknown.
Outcome uninstall(const std::string& bundle, const std::string& gameFolder, const std::string& tempFolder);

} // namespace Launcher::Install
