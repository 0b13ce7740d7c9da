#pragma once
// Reads a folder tree as the patch format sees it: files, links and folders with
// their permission bits and modification times. Links are not followed.
#include "Format.h"

#include <map>
#include <string>

namespace hovpatch {

struct Node {
    NodeType type = NodeType::None;
    Meta meta;
    uint64_t size = 0;
    std::string linkTarget;
};

struct Tree {
    std::string root;  // the folder, as given
    Meta rootMeta;
    std::map<std::string, Node> nodes;  // by relative path
};

// False with `why` for unreadable folders, special files, names the format refuses,
// and links that point outside the tree.
bool scanTree(const std::string& root, Tree& tree, std::string& why);

} // namespace hovpatch
