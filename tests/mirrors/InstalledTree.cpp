/*
 * Turns a folder into a map from relative path to one line of text, and compares two such maps.
 * Because kind, mode and content are all in that text, a single string comparison finds a change
 * in any of them. Files are read through to be hashed, so the cost grows with the size of both
 * trees.
 */
#include "InstalledTree.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace mirrors {

namespace {

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string sha256Of(const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    char buf[65536];
    // The last, short block makes read fail although it delivered bytes, hence the gcount test. A
    // file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &length);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

std::string modeOf(const fs::file_status& st) {
    char text[8];
    // The mask keeps setuid, setgid and sticky beside the nine permission bits.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.permissions()) & 07777u);
    return text;
}

} // namespace

std::map<std::string, std::string> describeTree(const std::string& dir, const std::set<std::string>& skip) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return entries;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        if (skip.count(rel)) {
            // Without this the iterator would still descend into the skipped folder and list its
            // contents.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Looks at the link itself; a status that followed it would report a link to a file as
        // that file.
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st))
            entries[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            entries[rel] = "dir " + modeOf(st);
        else if (fs::is_regular_file(st))
            entries[rel] = "file " + modeOf(st) + " " + sha256Of(it->path());
        else
            entries[rel] = "other";
    }
    return entries;
}

std::string treeDifference(const std::string& expected, const std::string& actual,
                           const std::set<std::string>& skipInActual) {
    // describeTree returns an empty map for a missing folder, which would pass as equal to an
    // empty expected tree.
    if (!fs::is_directory(actual)) return "no folder " + actual + "\n";
    const auto want = describeTree(expected);
    const auto have = describeTree(actual, skipInActual);
    std::string out;
    for (const auto& [rel, what] : want) {
        const auto it = have.find(rel);
        if (it == have.end())
            out += "missing " + rel + " (" + what + ")\n";
        else if (it->second != what)
            out += "differs " + rel + ": " + it->second + " instead of " + what + "\n";
    }
    for (const auto& [rel, what] : have)
        if (!want.count(rel)) out += "extra " + rel + " (" + what + ")\n";
    return out;
}

} // namespace mirrors
