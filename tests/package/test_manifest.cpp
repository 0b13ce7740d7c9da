// The manifest of a published version: written from a real tree, read back exactly, and
// refused line by line where a server could use it to reach outside the install folder.
#include "Manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace Launcher;
namespace fs = std::filesystem;

namespace {

// Round brackets matter: they give 64 letters, the length and lower-case form parse() wants of a
// SHA-256, where braces would give the two characters "@a". parse() sees text alone, so no file
// has to match.
const std::string kSha(64, 'a');

std::string manifestOf(const std::string& lines) { return std::string(Manifest::kHeader) + "\n" + lines; }

} // namespace

TEST(Manifest, ScansATreeAndReadsItsTextBackExactly) {
    // The process id keeps test programs that run at once out of each other's folder.
    const fs::path root = fs::temp_directory_path() / ("hov-manifest-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "start.sh") << "#!/bin/sh\n";
    ::chmod((root / "bin" / "start.sh").c_str(), 0750);
    // A tab separates fields and a percent sign starts an escape, so written raw this name would
    // break its line.
    std::ofstream(root / "odd\tname%.txt") << "x";
    fs::create_symlink("bin/start.sh", root / "start");

    Manifest written;
    std::string why;
    ASSERT_TRUE(written.scan(root.string(), why)) << why;
    Manifest read;
    why = "left over from an earlier step";
    ASSERT_TRUE(read.parse(written.text(), why)) << why << "\n" << written.text();
    // The folder bin, its script, the odd name and the link; the root itself has no entry.
    ASSERT_EQ(read.entries().size(), 4u);
    EXPECT_EQ(read.text(), written.text());

    const ManifestEntry* script = read.find("bin/start.sh");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->type, ManifestEntry::FILE);
    EXPECT_EQ(script->mode, 0750u);
    EXPECT_EQ(script->size, 10u);
    EXPECT_EQ(script->sha256, "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf"); // sha256sum of the file
    ASSERT_NE(read.find("odd\tname%.txt"), nullptr);
    // Tab is byte 0x09 and the percent sign 0x25. The lookup above used the decoded name, so both
    // directions are checked.
    EXPECT_NE(written.text().find("odd%09name%25.txt"), std::string::npos);
    const ManifestEntry* link = read.find("start");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->type, ManifestEntry::LINK);
    EXPECT_EQ(link->target, "bin/start.sh");
    EXPECT_EQ(read.find("bin")->type, ManifestEntry::DIR);
    EXPECT_EQ(read.find("nothing"), nullptr);

    // A link out of the tree is never published: a launcher would refuse it.
    fs::create_symlink("../../etc/passwd", root / "bin" / "out");
    // From bin, the first ".." reaches root and the second leaves it.
    EXPECT_FALSE(written.scan(root.string(), why));
    EXPECT_NE(why.find("bin/out"), std::string::npos) << why;
    fs::remove_all(root);
}

TEST(Manifest, RefusesLinesThatAreMalformedOrReachOutside) {
    // A line holds kind, mode, size, digest, name and, for a link, its target. Folders and links
    // put "-" for the digest, and a link's size is its target's length. Some rows turn on one
    // character: 0648 has a digit that is not octal, twenty nines exceed 64 bits, and %2E%2E
    // becomes ".." once decoded, so names must be checked after decoding.
    const struct {
        const char* name;
        std::string text;
        const char* why; // a part of the message
    } cases[] = {
        {"no header", "file\t0644\t1\t" + kSha + "\ta\n", "not a manifest"},
        {"empty", "", "empty manifest"},
        {"unknown kind", manifestOf("fifo\t0644\t0\t-\ta\n"), "line 2: unknown kind"},
        {"too few fields", manifestOf("file\t0644\t1\n"), "too few fields"},
        {"link without target", manifestOf("link\t0777\t1\t-\ta\n"), "wrong number of fields"},
        {"bad mode", manifestOf("file\t0648\t1\t" + kSha + "\ta\n"), "bad mode"},
        {"set-user-ID", manifestOf("file\t4755\t1\t" + kSha + "\ta\n"), "bad mode"},
        {"negative size", manifestOf("file\t0644\t-1\t" + kSha + "\ta\n"), "bad size"},
        {"huge size", manifestOf("file\t0644\t99999999999999999999\t" + kSha + "\ta\n"), "bad size"},
        {"short digest", manifestOf("file\t0644\t1\tabc\ta\n"), "bad SHA-256"},
        {"upper-case digest", manifestOf("file\t0644\t1\t" + std::string(64, 'A') + "\ta\n"), "bad SHA-256"},
        {"absolute path", manifestOf("file\t0644\t1\t" + kSha + "\t/etc/passwd\n"), "absolute name"},
        {"dot-dot path", manifestOf("file\t0644\t1\t" + kSha + "\ta/../../b\n"), "\"..\" component"},
        {"escaped dot-dot", manifestOf("file\t0644\t1\t" + kSha + "\t%2E%2E/b\n"), "\"..\" component"},
        {"escaped NUL", manifestOf("file\t0644\t1\t" + kSha + "\ta%00b\n"), "NUL"},
        {"backslash", manifestOf("file\t0644\t1\t" + kSha + "\ta\\b\n"), "plain form"},
        {"dot component", manifestOf("file\t0644\t1\t" + kSha + "\t./a\n"), "plain form"},
        {"bad escape", manifestOf("file\t0644\t1\t" + kSha + "\ta%zz\n"), "bad escape"},
        {"absolute link", manifestOf("link\t0777\t4\t-\tl\t/etc\n"), "an absolute target"},
        {"link climbing out", manifestOf("link\t0777\t5\t-\tl\t../up\n"), "l -> ../up"},
        {"link size", manifestOf("link\t0777\t9\t-\tl\ta\n"), "target's length"},
        {"folder with size", manifestOf("dir\t0755\t3\t-\td\n"), "no size"},
        {"twice", manifestOf("dir\t0755\t0\t-\td\ndir\t0755\t0\t-\td\n"), "listed twice"},
        {"unsorted", manifestOf("dir\t0755\t0\t-\tz\ndir\t0755\t0\t-\ta\n"), "not sorted"},
        {"through a link", manifestOf("link\t0777\t1\t-\td\te\nfile\t0644\t1\t" + kSha + "\td/x\n"),
         "inside the link d"},
        {"through a file", manifestOf("file\t0644\t1\t" + kSha + "\td\nfile\t0644\t1\t" + kSha + "\td/x\n"),
         "inside the file d"},
        {"last line unended", manifestOf("dir\t0755\t0\t-\td"), "has no end"},
    };
    for (const auto& c : cases) {
        Manifest manifest;
        std::string why;
        EXPECT_FALSE(manifest.parse(c.text, why)) << c.name;
        // Matching a part of the message shows that the intended check refused the text, not some
        // other one.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        // A refusal must also drop the good lines read before the bad one, such as the first "d"
        // in "twice".
        EXPECT_TRUE(manifest.entries().empty()) << c.name;
    }
}

TEST(Manifest, AcceptsLinksThatStayInsideAndItemsBelowListedFolders) {
    Manifest manifest;
    std::string why;
    // Seen from folder a, "../b" is b at the top, still inside, and its 4 characters match the
    // size field. The link comes before b, so a target may be listed later.
    ASSERT_TRUE(manifest.parse(manifestOf("dir\t0755\t0\t-\ta\n"
                                          "file\t0600\t1\t" + kSha + "\ta/f\n"
                                          "link\t0777\t4\t-\ta/l\t../b\n"
                                          "file\t0644\t0\t" + kSha + "\tb\n"),
                               why))
        << why;
    EXPECT_EQ(manifest.entries().size(), 4u);
    EXPECT_EQ(manifest.find("a/f")->mode, 0600u);
}
