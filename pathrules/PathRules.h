#pragma once
// Where a path inside a tree, and a symbolic link stored in it, may point, and which names
// are refused: the one rule of the launcher's extraction and manifests, the patch format
// (its builder and its reader), the publisher's ZIP writer and its tree checks, so that a
// tree one of them accepts is never refused by another. No dependencies: the patch apply
// library links it too.
#include <cstddef>
#include <string_view>
#include <vector>

namespace pathrules {

// How a path is read.
enum class Style {
    // Written by this system (patches, documents, the publisher's trees): "/" alone separates,
    // and every component is a real name: none empty, ".", ".." or holding a backslash.
    Canonical,
    // Written by any ZIP tool: "/" and "\" both separate, and empty and "." components are
    // dropped; ".." is still refused.
    Archive,
};

// Why `path` cannot name an item inside a tree; null when it can. Always refused: an empty
// path, an absolute one, a ".." component and a NUL byte.
const char* pathFault(std::string_view path, Style style);

// The components of `path` read as `style` (empty and "." dropped for Archive, so that ""
// gives none); false, with the reason in `why`, where pathFault refuses it.
bool splitPath(std::string_view path, Style style, std::vector<std::string_view>& parts, const char*& why);

// The folders above the item at `path` below the root ("a/b/l": 2).
size_t depthOf(std::string_view path);

// Why a link `depth` folders below the root, pointing at `target`, could lead out of the
// tree; null when it cannot. A target is relative; its ".." components come before any name,
// at most `depth` of them. "d/../f" is refused although it reads as "f": the kernel resolves
// it through whatever `d` is, and `d` may itself be a link (to ".", say, which turns
// "d/.." into the folder above). Both "/" and "\" separate, so that a target reads the same
// to every tool whatever it takes for a separator.
const char* linkTargetFault(std::string_view target, size_t depth);

} // namespace pathrules
