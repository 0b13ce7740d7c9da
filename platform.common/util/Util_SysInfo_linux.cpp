/*
 * Reads the Linux facts behind the system-information interface from uname, the os-release files
 * and the machine-id files. Where there are two candidate files, they are tried in order and the
 * first usable value wins. Failures are not reported as errors: the caller gets an empty string
 * or, for the full name, plain "Linux".
 */
#include "Util_SysInfo.h"

#include "Util_String.h"

#include <cctype>
#include <fstream>
#include <sys/utsname.h>

namespace _Util {

namespace {

// The value of KEY in an os-release style file, with its quotes removed.
std::string osReleaseValue(const char* path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Comparing with the "=" included keeps a longer key that merely starts with this one from
        // matching.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // The length check keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// A 32-hex-digit machine id as 8-4-4-4-12 upper-case text; empty when malformed.
std::string formatMachineId(const std::string& raw) {
    std::string hex;
    for (char c : raw) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (!std::isspace(static_cast<unsigned char>(c))) return {};
    }
    // Whitespace was skipped above and any other non-hex character has already ended the function,
    // so just the digit count is left to check.
    if (hex.size() != 32) return {};
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

} // namespace

const char* getOSName() { return "LINUX"; }

std::string getOSVersion() {
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.release) : std::string();
}

std::string getOSFullname() {
    std::string name = osReleaseValue("/etc/os-release", "PRETTY_NAME");
    if (name.empty()) name = osReleaseValue("/usr/lib/os-release", "PRETTY_NAME");
    return name.empty() ? std::string("Linux") : name;
}

const char* getArchitecture() {
#if defined(__x86_64__)
    return "X86_64";
#elif defined(__aarch64__)
    return "ARM64";
#else
    return "UNKNOWN";
#endif
}

std::string getOSUUID() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string raw;
        if (in && std::getline(in, raw)) {
            std::string id = formatMachineId(raw);
            // A malformed id in the first file does not end the search; the second is still tried.
            if (!id.empty()) return id;
        }
    }
    return {};
}

} // namespace _Util
