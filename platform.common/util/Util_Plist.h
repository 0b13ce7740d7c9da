#pragma once
// Reading one string of an application folder's Contents/Info.plist (a property list in
// XML): enough for the bundle's name, identifier and executable.
#include "NoUIToolkit.h"

#include <string>

namespace _Util {

// The <string> that follows <key>`key`</key> in the plist text, with XML's character
// entities decoded; empty when there is none.
std::string plistString(const std::string& plistText, const std::string& key);

// The same, read from `bundleFolder` + "/Contents/Info.plist" (at most 1 MiB of it).
std::string bundleInfoString(const std::string& bundleFolder, const std::string& key);

} // namespace _Util
