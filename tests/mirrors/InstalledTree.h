#pragma once
// What a user would find in an installed folder: every entry with its kind, permission
// bits and content (file bytes' SHA-256 or link target), so that two trees can be compared
// as a whole and a difference named by path.
#include <map>
#include <set>
#include <string>

namespace mirrors {

// Relative path -> "file 0755 <sha256>", "dir 0755" or "link <target>"; links are not followed.
// Entries named in `skip` (relative paths) are left out with everything below them.
std::map<std::string, std::string> describeTree(const std::string& dir, const std::set<std::string>& skip = {});

// "" when both trees hold the same entries; otherwise one line per difference.
std::string treeDifference(const std::string& expected, const std::string& actual,
                           const std::set<std::string>& skipInActual = {});

} // namespace mirrors
