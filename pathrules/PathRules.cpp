/*
 * Decides by text alone, without touching the file system, whether a path or a link target stays
 * inside a tree. Paths and targets are both cut up by forEachComponent(), whose callback judges
 * each piece and can stop the walk. splitPath() holds the rules for names and pathFault() adds the
 * refusal of an empty result; linkTargetFault() has its own rules, since a target may begin with
 * "..".
 */
#include "PathRules.h"

namespace pathrules {

namespace {

bool isSeparator(char c, Style style) { return c == '/' || (style == Style::Archive && c == '\\'); }

// Calls `each` with every component of `text`, empty ones included; stops when it returns false.
template <class Each>
bool forEachComponent(std::string_view text, Style style, Each&& each) {
    // "a//b" yields "a", "" and "b"; an empty text yields one empty component.
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < text.size() && !isSeparator(text[end], style)) ++end;
        if (!each(text.substr(start, end - start))) return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

} // namespace

// The parts are views into `path`, so its text must outlive them. `why` is set only on failure.
bool splitPath(std::string_view path, Style style, std::vector<std::string_view>& parts, const char*& why) {
    parts.clear();
    if (path.find('\0') != std::string_view::npos) {
        why = "NUL byte in name";
        return false;
    }
    // Tested with Archive whatever the style, so a leading backslash counts as absolute for
    // Canonical paths too.
    if (!path.empty() && isSeparator(path.front(), Style::Archive)) {
        why = "absolute name";
        return false;
    }
    return forEachComponent(path, style, [&](std::string_view part) {
        if (part == "..") {
            why = "\"..\" component";
            return false;
        }
        if (style == Style::Canonical) {
            if (part.empty() || part == ".") {
                why = "empty or \".\" component";
                return false;
            }
            if (part.find('\\') != std::string_view::npos) {
                why = "backslash in name";
                return false;
            }
        } else if (part.empty() || part == ".") {
            return true;
        }
        parts.push_back(part);
        return true;
    });
}

const char* pathFault(std::string_view path, Style style) {
    std::vector<std::string_view> parts;
    const char* why = nullptr;
    if (!splitPath(path, style, parts, why)) return why;
    // Reached with no parts only for Archive, for example with "" or "./"; Canonical already fails
    // on the empty or "." component.
    return parts.empty() ? "empty name" : nullptr;
}

// Counts separators only, so the path has to be in Canonical form: "a//b" would give 2.
size_t depthOf(std::string_view path) {
    size_t depth = 0;
    for (char c : path) depth += c == '/';
    return depth;
}

const char* linkTargetFault(std::string_view target, size_t depth) {
    if (target.empty() || target.find('\0') != std::string_view::npos) return "has an empty or malformed target";
    if (isSeparator(target.front(), Style::Archive)) return "points outside the tree (an absolute target)";
    const char* fault = nullptr;
    // Set once a real name was seen; from then on a ".." is refused, however deep the link lies.
    bool named = false;
    size_t ups = 0;
    forEachComponent(target, Style::Archive, [&](std::string_view part) {
        if (part.empty() || part == ".") return true;
        if (part != "..") {
            named = true;
            return true;
        }
        if (named) {
            fault = "goes back up through a folder it names (\"..\" after a name; that folder could be a link)";
            return false;
        }
        // At depth 1, "../x" passes and "../../x" fails on its second "..".
        if (++ups > depth) {
            fault = "points outside the tree";
            return false;
        }
        return true;
    });
    return fault;
}

} // namespace pathrules
