/*
 * Picks single strings out of a property list by plain text search, without an XML parser.
 * bundleInfoString loads the file, plistString finds the key and cuts out its value, and
 * decodeEntities restores escaped characters last, so a decoded "<" cannot be taken for the start
 * of a tag.
 */
#include "Util_Plist.h"

#include "Util_File.h"

namespace _Util {

namespace {

// A single pass that never rescans its output: "&amp;lt;" gives "&lt;" and not "<".
std::string decodeEntities(const std::string& text) {
    static const struct {
        const char* entity;
        char value;
    } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '&') {
            for (const auto& e : entities) {
                const std::string name = e.entity;
                if (text.compare(at, name.size(), name) == 0) {
                    out += e.value;
                    at += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

} // namespace

std::string plistString(const std::string& text, const std::string& key) {
    const std::string tag = "<key>" + key + "</key>";
    size_t at = text.find(tag);
    if (at == std::string::npos) return {};
    at = text.find_first_not_of(" \t\r\n", at + tag.size());
    const std::string open = "<string>";
    // The value must follow its key directly, with only whitespace between; one of another type
    // gives an empty result.
    if (at == std::string::npos || text.compare(at, open.size(), open) != 0) return {};
    at += open.size();
    const size_t end = text.find("</string>", at);
    if (end == std::string::npos) return {};
    return decodeEntities(text.substr(at, end - at));
}

std::string bundleInfoString(const std::string& bundleFolder, const std::string& key) {
    return plistString(readFileUpTo(bundleFolder + "/Contents/Info.plist", 1 << 20), key);
}

} // namespace _Util
