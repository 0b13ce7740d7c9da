/*
 * Names macOS releases, makes random UUIDs, sleeps, and keeps a set of environment variables
 * beside the process's own. setEnvVar fills one map under a mutex, and getEnvVar and
 * childEnvironment read it under the same mutex. The real environment is read here but not
 * written, so a recorded value reaches a child process through the list childEnvironment builds.
 */
#include "Util_SysInfo.h"

#include "Util_String.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>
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
        // A major version missing from the table, such as 14, gives an empty name, and
        // formatMacOSFullname then falls back to the numbers: 14 and 2 become "macOS 14.2".
        return it != byMajor.end() ? it->second : "";
    }
    // The bound 16 is the length of tenByMinor and has to change with it.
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
    // 36 characters of UUID text and the terminating null.
    char text[37];
    uuid_unparse_upper(id, text); // same form as the machine identifier
    return text;
}

namespace {

// Values are never replaced or removed, so the pointers getEnvVar hands out stay valid.
struct Overlay {
    std::mutex lock;
    std::map<std::string, std::string> values;
};

Overlay& overlay() {
    static Overlay* value = new Overlay; // never destroyed: read by threads up to the end
    return *value;
}

} // namespace

bool setEnvVar(const char* name, const char* value) {
    if (!name || !value || !*name || std::strchr(name, '=')) return false;
    if (::getenv(name)) return true; // never replaces a value already set
    Overlay& env = overlay();
    std::lock_guard<std::mutex> guard(env.lock);
    // emplace leaves an existing entry alone, so a second call for a name returns true while the
    // first value stays.
    env.values.emplace(name, value);
    return true;
}

const char* getEnvVar(const char* name) {
    if (!name) return nullptr;
    {
        Overlay& env = overlay();
        std::lock_guard<std::mutex> guard(env.lock);
        const auto it = env.values.find(name);
        // Map nodes do not move when others are added, so the pointer outlives the guard.
        if (it != env.values.end()) return it->second.c_str();
    }
    return ::getenv(name);
}

std::vector<std::string> childEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    Overlay& env = overlay();
    std::lock_guard<std::mutex> guard(env.lock);
    for (const auto& [name, value] : env.values) entries.push_back(name + "=" + value);
    return entries;
}

void sleep(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace _Util
