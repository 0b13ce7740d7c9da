// Writes the hostile corpus and its table of expected outcomes (expected.tsv):
//   hostile_make_corpus tests/hostile/corpus
// Packages are written byte by byte (ZipBytes), patches from hand-made manifests through
// the patch writer, documents as text. Every file must be refused, or for documents
// confined to a plain file name, with nothing written outside its destination.
#include "FsSnapshot.h"
#include "Format.h"
#include "FuzzCommon.h"
#include "PatchBuilder.h"
#include "PatchWriter.h"
#include "ZipBytes.h"

#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using hostile::RawEntry;
using hovpatch::Entry;
using hovpatch::Manifest;
using hovpatch::NodeType;
using hovpatch::Source;

// Set by main before any case runs; the case functions build their file paths from it.
std::string g_out;
// Starts with a "#" line, which the reader of the table skips. Rows gather here in memory and main
// writes them once the last case is done.
std::string g_table = "# file\texpected outcome\twhat it tries\n";

// Fields are joined by tabs and not escaped, so none of them may hold a tab or a newline. The
// outcome may list alternatives with "|". The start of the file name ("zip_", "patch_" or "doc_")
// decides how the test runs the file.
void expect(const std::string& file, const std::string& outcome, const std::string& what) {
    g_table += file + "\t" + outcome + "\t" + what + "\n";
}

// The row is added after the archive is written, so each listed name has its file.
void zipCase(const std::string& file, const std::vector<RawEntry>& entries, const char* outcome, const char* what) {
    if (!hovfuzz::writeFile(g_out + "/" + file, hostile::zipBytes(entries))) hovfuzz::fail("write", file);
    expect(file, outcome, what);
}

// A symbolic link is stored as an entry whose data is the target path; 0120777 is the link type
// 0120000 plus permissions 0777.
RawEntry link(std::string name, std::string target) { return {std::move(name), std::move(target), 0120777}; }
// Cases that need a folder pass a name ending in "/" with empty data; the mode still says regular
// file.
RawEntry file(std::string name, std::string data) { return {std::move(name), std::move(data), 0100644}; }

void zipCases() {
    zipCase("zip_dotdot.zip", {file("../escape.txt", "x")}, "FAIL_TO_UNZIP", "a \"../\" name");
    // Two parts down and three up: "a/b/../../../" ends one level above the destination, so
    // counting only a leading ".." would miss it.
    zipCase("zip_dotdot_nested.zip", {file("a/", ""), file("a/b/../../../escape.txt", "x")}, "FAIL_TO_UNZIP",
            "\"..\" deep inside a name");
    zipCase("zip_dotdot_backslash.zip", {file("..\\escape.txt", "x")}, "FAIL_TO_UNZIP", "\"..\\\" (backslash separator)");
    zipCase("zip_absolute.zip", {file("/tmp/hov-hostile-absolute.txt", "x")}, "FAIL_TO_UNZIP", "an absolute name");
    // Entry order matters in the link cases: the link has to exist before the file that is written
    // through it.
    zipCase("zip_link_out_then_write.zip", {link("ln", "../outside"), file("ln/pwn.txt", "x")}, "FAIL_TO_UNZIP",
            "a link out of the destination, then a write through it");
    zipCase("zip_link_absolute_then_write.zip", {link("ln", "/tmp"), file("ln/hov-hostile-link.txt", "x")},
            "FAIL_TO_UNZIP", "an absolute link, then a write through it");
    // From "sub/" the first ".." reaches the destination and the second its parent, where the test
    // keeps outside/canary.txt.
    zipCase("zip_link_climbing.zip", {file("sub/", ""), link("sub/ln", "../../outside/canary.txt")}, "FAIL_TO_UNZIP",
            "a link whose target climbs out from a subfolder");
    // The target is harmless here, so checking only where a link leads would let this pass; the
    // write through the link is what must be refused.
    zipCase("zip_link_inside_then_write.zip", {file("sub/", ""), link("ln", "sub"), file("ln/x.txt", "x")},
            "FAIL_TO_UNZIP", "a write through a link that stays inside");
    zipCase("zip_duplicate.zip", {file("dup.txt", "first"), file("dup.txt", "second")}, "FAIL_TO_UNZIP",
            "the same name twice with different content");
    // The test puts an old.txt in the destination beforehand. If the second entry were opened
    // through the link, "through" would replace that file's text and the before and after listings
    // would differ.
    zipCase("zip_duplicate_link_then_file.zip", {link("old.txt.ln", "old.txt"), file("old.txt.ln", "through")},
            "FAIL_TO_UNZIP", "a link, then a file of the same name that would write through it");
    zipCase("zip_long_name.zip", {file(std::string(1500, 'n') + ".txt", "x")}, "FAIL_TO_UNZIP",
            "a name longer than the 1024-byte name buffer");
    // 300 characters fit the 1024-byte name buffer but exceed the usual limit of 255 for one name,
    // so the refusal comes from opening the file and not from the name check.
    zipCase("zip_long_component.zip", {file(std::string(300, 'c'), "x")}, "FAIL_TO_OPEN_FILE",
            "a name part longer than the file system allows");
    std::vector<RawEntry> claims;
    // 0xFFFFFFF0 is 16 bytes short of 4 GiB and below 0xFFFFFFFF, the value that sends a reader to
    // the ZIP64 field, so each claim fits the plain 32-bit size.
    for (int i = 0; i < 1024; ++i) claims.push_back({"claim" + std::to_string(i) + ".bin", "x", 0100644, false, 0xFFFFFFF0ll});
    zipCase("zip_bomb_many_claims.zip", claims, "NOT_ENOUGH_DISK_FREE_SPACE",
            "1024 one-byte entries that claim 4 GiB each (4 TiB in all)");
    // The ZIP64 sizes are read as they are, so no disk has room for these claims.
    zipCase("zip_bomb_declared.zip", {{"bomb.bin", std::string(1 << 20, '\0'), 0100644, true, 1ll << 50}},
            "NOT_ENOUGH_DISK_FREE_SPACE", "1 MiB of zeros that claims 1 PiB (ZIP64)");
    // Four claims of 2^62 add up to 2^64, which is 0 in 64 bits. A space check that sums without
    // watching for overflow would conclude that nothing is needed.
    zipCase("zip_bomb_wrapping_sizes.zip",
            {{"a.bin", std::string(1 << 20, '\0'), 0100644, true, 1ll << 62},
             {"b.bin", "x", 0100644, false, 1ll << 62},
             {"c.bin", "x", 0100644, false, 1ll << 62},
             {"d.bin", "x", 0100644, false, 1ll << 62}},
            "NOT_ENOUGH_DISK_FREE_SPACE", "ZIP64 sizes whose sum wraps around 2^64 to 0");
    // The claim of 16 bytes passes any check of free space, so the lie can only show while the
    // data is being unpacked.
    zipCase("zip_bomb_understated.zip", {{"bomb.bin", std::string(16 << 20, '\0'), 0100644, true, 16}},
            "FAIL_TO_READ_ZIP_ITEM", "16 MiB of zeros declared as 16 bytes");
    // With less than 3 GiB free the claim itself is refused; with more, reading ends after the 16
    // bytes that are really there. Hence the two outcomes.
    zipCase("zip_bomb_short.zip", {{"short.bin", "only a few bytes", 0100644, true, 3ll << 30}},
            "FAIL_TO_READ_ZIP_ITEM|NOT_ENOUGH_DISK_FREE_SPACE", "a few bytes that claim 3 GiB");
}

// A new file without content needs no frames, and its hash is that of zero bytes. The entry is
// consistent in itself, which leaves the path as the one thing a case gets wrong.
Entry emptyFile(const std::string& path) {
    Entry e;
    e.path = path;
    e.newType = NodeType::File;
    e.source = Source::Empty;
    e.newHash = hovpatch::Sha256::of("", 0);
    e.meta.mode = 0644;
    return e;
}

// Only the path, type and target are set; the other fields keep their defaults. The target is
// taken as given, even if it leads out of the tree.
Entry newLink(const std::string& path, const std::string& target) {
    Entry e;
    e.path = path;
    e.newType = NodeType::Link;
    e.linkTarget = target;
    return e;
}

// Writes the frames in the order given and then the manifest. The manifest is not derived from the
// data: a caller that passes frames must describe them in m.frames itself, which is what lets
// patchBomb state a false size.
void patchCase(const std::string& name, const Manifest& m, const std::vector<std::string>& frames, const char* outcome,
               const char* what) {
    hovpatch::PatchWriter w;
    std::string why;
    if (!w.open(g_out + "/" + name, why)) hovfuzz::fail("patch open", why);
    for (const std::string& data : frames) {
        uint64_t offset = 0;
        if (!w.appendData(data.data(), data.size(), offset, why)) hovfuzz::fail("patch data", why);
    }
    if (!w.finish(m, why)) hovfuzz::fail("patch finish", why);
    expect(name, outcome, what);
}

// For cases without frame data. The entries keep their order, which the link-then-write cases
// depend on.
void patchCase(const std::string& name, std::vector<Entry> entries, const char* outcome, const char* what) {
    Manifest m;
    m.entries = std::move(entries);
    patchCase(name, m, {}, outcome, what);
}

// A frame that claims to decode to 16 bytes but holds 64 MiB of zeros.
void patchBomb() {
    const std::string zeros(64 << 20, '\0');
    // ZSTD_compressBound gives the worst-case size, so the output fits; the resize then cuts the
    // buffer to the bytes really produced.
    std::string packed(ZSTD_compressBound(zeros.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), zeros.data(), zeros.size(), 19));
    Manifest m;
    hovpatch::Frame frame;
    frame.compSize = static_cast<uint32_t>(packed.size());
    frame.newSize = 16;
    // The hash is of the packed bytes as they are stored, so it matches and the false newSize is
    // left to be caught when the frame is decoded.
    frame.compHash = hovpatch::Sha256::of(packed.data(), packed.size());
    m.frames.push_back(frame);
    Entry e = emptyFile("bomb.bin");
    e.source = Source::Stream;
    e.newSize = 16;
    // The entry agrees with the frame's claim: 16 bytes, with the hash of 16 zeros. A decoder that
    // quietly stopped after 16 bytes would produce a file that passes this check.
    e.newHash = hovpatch::Sha256::of(zeros.data(), 16);
    m.entries.push_back(e);
    patchCase("patch_bomb_frame.patch", m, {packed}, "EXAPATCH_CORRUPT_PATCH_FILE",
              "a frame of 64 MiB of zeros that claims 16 bytes");
}

// A genuine patch, made by the builder against a tree other than the destination's.
void patchForOtherTree(const std::string& name, bool truncate, const char* outcome, const char* what) {
    const std::string work = hovfuzz::makeTempDir("hov-corpus");
    // The test builds its destination with the same function, so the readme written next is what
    // makes this old tree a different one. It has to be written after the base tree.
    hovfuzz::writePatchBaseTree(work + "/old");
    hovfuzz::writeFile(work + "/old/readme.txt", "Another tree's readme.\n");
    hovfuzz::writePatchBaseTree(work + "/new");
    hovfuzz::writeFile(work + "/new/readme.txt", "A newer readme, longer than before.\n");
    hovfuzz::writeFile(work + "/new/added.txt", std::string(5000, 'a'));
    hovpatch::BuildOptions options;
    options.threads = 1;
    hovpatch::BuildStats stats;
    std::string why;
    const std::string path = g_out + "/" + name;
    if (!hovpatch::buildPatch(work + "/old", work + "/new", path, options, stats, why)) hovfuzz::fail("buildPatch", why);
    // The parameter hides the library function of the same name, hence the "::". This must follow
    // buildPatch, which fills in stats.patchSize; a patch of 9001 bytes would be cut to 4500.
    if (truncate) ::truncate(path.c_str(), static_cast<off_t>(stats.patchSize / 2));
    hovfuzz::removeTree(work);
    expect(name, outcome, what);
}

void patchCases() {
    patchCase("patch_dotdot.patch", {emptyFile("../escape.txt")}, "EXAPATCH_INVALID_PATCH_FILE", "a \"../\" path");
    patchCase("patch_dotdot_nested.patch", {emptyFile("data/../../escape.txt")}, "EXAPATCH_INVALID_PATCH_FILE",
              "\"..\" inside a path");
    patchCase("patch_absolute.patch", {emptyFile("/tmp/hov-hostile-absolute.txt")}, "EXAPATCH_INVALID_PATCH_FILE",
              "an absolute path");
    patchCase("patch_link_out_then_write.patch", {newLink("ln", "../outside"), emptyFile("ln/pwn.txt")},
              "EXAPATCH_INVALID_PATCH_FILE", "a link out of the tree, then a write through it");
    patchCase("patch_link_inside_then_write.patch", {newLink("ln", "data"), emptyFile("ln/pwn.txt")},
              "EXAPATCH_INVALID_PATCH_FILE", "a new link inside the tree, then a write through it");
    // Nothing in this manifest is wrong by itself: "escape" is a link that the test places in the
    // destination. The refusal therefore comes from looking at the tree, and its code differs from
    // the cases above.
    patchCase("patch_existing_link_write.patch", {emptyFile("escape/pwn.txt")}, "EXAPATCH_INVALID_FILE_FOUND",
              "a write through the tree's own link that points out");
    patchCase("patch_duplicate.patch", {emptyFile("dup.txt"), emptyFile("dup.txt")}, "EXAPATCH_CORRUPT_PATCH_FILE",
              "the same path twice");
    patchCase("patch_long_name.patch", {emptyFile(std::string(5000, 'n'))}, "EXAPATCH_CORRUPT_PATCH_FILE",
              "a path longer than the format allows");
    // The whole path is only 305 characters, far shorter than the one above; it is the single part
    // of 300 that is too long.
    patchCase("patch_long_component.patch", {emptyFile("data/" + std::string(300, 'c'))}, "EXAPATCH_INVALID_PATCH_FILE",
              "a name part longer than the file system allows");
    patchBomb();
    patchForOtherTree("patch_other_tree.patch", false, "EXAPATCH_INVALID_FILE_FOUND",
                      "a real patch made for another tree");
    patchForOtherTree("patch_truncated.patch", true, "EXAPATCH_CORRUPT_PATCH_FILE", "a real patch cut in half");
}

// itemJson is placed after a comma inside "update", so it must be one or more complete members and
// not empty. The test expects each document to name exactly one item.
void documentCase(const std::string& name, const std::string& itemJson, const char* outcome, const char* what) {
    const std::string text = R"({"update":{"name":"app_game","version":"2.0","path":"{{currentPath}}/{{version}}",)" +
                             itemJson + "}}";
    if (!hovfuzz::writeFile(g_out + "/" + name, text + "\n")) hovfuzz::fail("write", name);
    expect(name, outcome, what);
}

// An item whose local name comes out empty is listed as INVALID_ITEM. If a plain name remains, the
// outcome is "name:" and that name, so "/etc/passwd" gives "name:passwd".
void documentCases() {
    documentCase("doc_full_dotdot.json", R"("full":{"file":"..","size":10})", "INVALID_ITEM",
                 "the full package named \"..\"");
    documentCase("doc_patch_dotdot.json", R"("from":{"1.0":{"file":"patches/..","type":"rtp"}})", "INVALID_ITEM",
                 "a patch named \"patches/..\"");
    documentCase("doc_dot.json", R"("full":{"file":"."})", "INVALID_ITEM", "an item named \".\"");
    documentCase("doc_folder.json", R"("full":{"file":"packages/"})", "INVALID_ITEM", "an item naming a folder");
    documentCase("doc_climbing.json", R"("full":{"file":"../../../../home/user/.bashrc"})", "name:.bashrc",
                 "an item path that climbs: only its last part names the local file");
    // The doubled backslashes are JSON escapes, since the raw string leaves them alone; the parsed
    // path is ..\..\evil.zip.
    documentCase("doc_backslash.json", R"("full":{"file":"..\\..\\evil.zip"})", "name:evil.zip",
                 "an item path with backslashes");
    documentCase("doc_absolute.json", R"("from":{"1.0":{"file":"/etc/passwd","type":"rtp"}})", "name:passwd",
                 "an absolute item path");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    // The whole folder is deleted first, so the argument must name one that holds nothing else. A
    // file left from an earlier run would have no row in the new table, and the test fails on such
    // files.
    hovfuzz::removeTree(g_out);
    ::mkdir(g_out.c_str(), 0755);
    zipCases();
    patchCases();
    documentCases();
    // Comes last because each case adds its row to the table as it runs.
    if (!hovfuzz::writeFile(g_out + "/expected.tsv", g_table)) hovfuzz::fail("write", "expected.tsv");
    std::printf("hostile corpus written to %s\n", g_out.c_str());
    return 0;
}
