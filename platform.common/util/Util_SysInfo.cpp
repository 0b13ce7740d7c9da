#include "Util_SysInfo.h"

#include "Util_String.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <uuid/uuid.h>

namespace _Util {

std::string resolveMacOSName(int major, int minor) {
    static const std::map<int, const char*> byMajor = {{11, "Big Sur"}, {12, "Monterey"}, {13, "Ventura"}};
    static const char* const tenByMinor[] = {
        "Cheetah", "Puma", "Jaguar", "Pahther", "Tiger", "Leopard", "Snow Leopard", "Lion",
        "Mountain Lion", "Mavericks", "Yosemite", "El Capitan", "Sierra", "High Sierra", "Mojave", "Catalina",
    };
    if (major > 10) {
        const auto it = byMajor.find(major);
        return it != byMajor.end() ? it->second : "";
    }
    if (major == 10 && minor >= 0 && minor < 16) return tenByMinor[minor];
    return "";
}

std::string formatMacOSFullname(int major, int minor) {
    const char* product = (major == 10 && minor < 12) ? "OS X" : "macOS";
    const std::string name = resolveMacOSName(major, minor);
    return name.empty() ? formatString("%s %d.%d", product, major, minor) : formatString("%s %s", product, name.c_str());
}

std::string genUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text); // same form as the machine identifier
    return text;
}

bool setEnvVar(const char* name, const char* value) {
    if (!name || !value) return false;
    return ::setenv(name, value, 0) == 0; // never replaces a value already set
}

const char* getEnvVar(const char* name) { return name ? ::getenv(name) : nullptr; }

void sleep(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace _Util
