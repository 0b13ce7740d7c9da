#pragma once
// What a component's tree must hold before it is published, so that no release can leave
// an installed launcher or game loader unable to start.
#include <string>

namespace hovpublish {

// "" when `tree` can be published as `component`; otherwise what it lacks, in words.
// launcher: a launcher bundle (Contents/Info.plist naming a runnable Contents/MacOS
// executable, the relaunch tool Contents/Resources/proxyrun when present runnable, and the
// configuration files the launcher starts from); app_loader: its runnable executable.
std::string whatTreeLacks(const std::string& component, const std::string& tree);

} // namespace hovpublish
