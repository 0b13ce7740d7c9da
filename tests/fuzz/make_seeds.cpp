// Writes the seed corpus of the fuzz targets: real configurations and documents, small
// packages written with minizip's writer, and patches made by the patch builder against
// the fixed tree the patch target uses.
//   fuzz_make_seeds tests/fuzz/corpus
#include "FsSnapshot.h"
#include "FuzzCommon.h"
#include "PatchBuilder.h"

#include <zip.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The corpus folder. main sets it before any seed function runs, because they all build their
// output paths from it.
std::string g_out;

// Writes one seed as target/name below the corpus folder. The mkdir result is ignored because the
// folder exists from the second seed on; a folder that really could not be made shows up as a
// failed write. Writing a name again replaces the earlier seed's place in the corpus, so names
// must differ within a target.
void put(const std::string& target, const std::string& name, const std::string& data) {
    ::mkdir((g_out + "/" + target).c_str(), 0755);
    if (!hovfuzz::writeFile(g_out + "/" + target + "/" + name, data)) hovfuzz::fail("cannot write seed", name);
}

void configSeeds() {
    put("config", "full.json", R"({
    "config": {
        "brandId": "hov",
        "name": "HOV Demo",
        "clientId": "hovdemo",
        "environment": "live",
        "language": "en",
        "siteId": "1",
        "arch": "x86_64",
        "tag": "demo"
    }
})");
    // Only the brand is given, which leads the target to its check that name and language are
    // filled in when the text omits them.
    put("config", "brand_only.json", R"({"config":{"brandId":"ab"}})");
    // The environment is in upper case here and in mixed case in the next seed. The target demands
    // exactly live, uat or test after a successful load, so both exercise the normalising.
    put("config", "uat_client.json", R"({"config":{"brandId":"hov","environment":"UAT","clientId":"c1"}})");
    put("config", "test_path.json", R"({"config":{"brandId":"hov","environment":"Test","pathId":"p9","language":"ko"}})");
    put("config", "bad_environment.json", R"({"config":{"brandId":"hov","environment":"prod"}})");
    // Valid JSON with the wrong types: a number for the brand and an array for the name.
    put("config", "number_brand.json", R"({"config":{"brandId":7,"name":["x"]},"other":{}})");
}

void urlSeeds() {
    put("url_config", "bundle.json", R"({
    "urls": {
        "brine": ["http://127.0.0.1:18480/api"],
        "cdn": ["http://127.0.0.1:18480/cdn/"]
    },
    "rum": {
        "is_enable": true,
        "url": "http://127.0.0.1:18480/rum",
        "key": "demo-key"
    },
    "updates": {
        "launcher": "{{os}}/launcher/update.json",
        "app_loader": "{{os}}/app_loader/update.json",
        "app_game": "{{os}}/app_game/update.json"
    }
})");
    // The API list is a bare string instead of an array, and the CDN list holds a number and a
    // repeated address. The target fails if an address appears twice in a loaded list.
    put("url_config", "placeholders.json",
        R"({"urls":{"brine":"https://api.example.invalid/{{brandId}}/{{clientId}}","cdn":["https://a.example.invalid/{{environment}}/","https://b.example.invalid/{{language}}/{{architecture}}/",7,"https://a.example.invalid/{{environment}}/"]},"updates":{"app_game":"{{pathId}}/{{siteId}}/{{launcherVersion}}/{{ciBuildVersion}}/u.json"}})");
    put("url_config", "rum_only.json", R"({"rum":{"is_enable":false,"url":"https://rum.example.invalid/v1"},"urls":{"brine":[]}})");
    // Repeats an address with another between the two, so comparing neighbours alone would not
    // find the duplicate. The other two sections have types unlike those in the bundle seed.
    put("url_config", "rum_string.json", R"({"urls":{"brine":["a","b","a"]},"rum":"off","updates":[1]})");
}

void documentSeeds() {
    put("update_document", "game.json", R"({
  "update": {
    "name": "app_game",
    "version": "1.2.0",
    "path": "{{currentPath}}/{{version}}",
    "full": {"file": "game-1.2.0.zip", "size": 1048576, "type": "zip",
             "checksum": "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
    "from": {
      "1.1.0": {"file": "game-1.1.0-1.2.0.rtp", "size": 4096, "type": "rtp"},
      "1.0.0": {"file": "game-1.0.0-1.2.0.rtp", "type": "RTP"}
    }
  }
})");
    // Has no "from" section, and its full item gives neither size nor type, so the loader meets a
    // document with those members absent.
    put("update_document", "launcher.json",
        R"({"update":{"name":"launcher","version":"7","path":"https://cdn.example.invalid/{{clientId}}/","full":{"file":"launcher.zip"}}})");
    // These names aim at the target's rule that a local name holds no slash or backslash and is
    // not a dot name: one ends in a slash, one is the parent folder, and one decodes to a\b.rtp.
    // The item under "3" is a number, not an object, and one version key is empty.
    put("update_document", "odd_items.json",
        R"({"update":{"name":"app_loader","version":"2","full":{"file":"x/"},"from":{"1":{"file":".."},"":{"file":"a\\b.rtp"},"3":5}}})");
    put("update_document", "not_object.json", R"({"update":"text"})");
}

// One archive entry: name, content, Unix mode with its type bits, or a DOS attribute byte.
struct ZipItem {
    std::string name;
    std::string data;
    uint32_t mode;
    // Chooses how mode is read: false takes it as a Unix mode, true as a DOS attribute byte.
    bool dos = false;
};

// Packs the items in order into one archive below the unzip folder. It makes that folder itself,
// because minizip opens the file directly and put is not involved.
void writeZip(const std::string& name, const std::vector<ZipItem>& items) {
    const std::string path = g_out + "/unzip/" + name;
    ::mkdir((g_out + "/unzip").c_str(), 0755);
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) hovfuzz::fail("zipOpen64", path);
    for (const ZipItem& item : items) {
        zip_fileinfo info {};
        // The fields run from seconds to year and the month counts from 0, so this is 13:45:30 on
        // 15 June 2021. A fixed time keeps the clock out of the archive bytes.
        info.tmz_date = {30, 45, 13, 15, 5, 2021};
        // ZIP keeps Unix modes in the upper 16 bits of the external attributes and DOS attributes
        // in the low byte. For example, 0100644 becomes 0x81A40000, while the DOS value 0x20 stays
        // as it is.
        info.external_fa = item.dos ? item.mode : item.mode << 16;
        // The high byte names the host system, 3 for Unix and 0 for DOS, and tells a reader how to
        // interpret the attributes above. The low byte 20 means ZIP version 2.0, so a Unix entry
        // gets 0x0314.
        const uLong versionMadeBy = (item.dos ? 0u : 3u) << 8 | 20u;
        // Short items are stored and longer ones deflated, so the seeds cover both methods: "read
        // me" is stored, the 303-byte bin/game is deflated.
        const int method = item.data.size() > 64 ? Z_DEFLATED : 0;
        // The calls must run in this order for each entry, and the || chain stops at the first one
        // that fails.
        if (zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                    0, versionMadeBy, 0, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, item.data.data(), static_cast<unsigned>(item.data.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK)
            hovfuzz::fail("zip entry", item.name);
    }
    // Closing writes the central directory, so the archive is unreadable until this succeeds.
    if (zipClose(zip, nullptr) != ZIP_OK) hovfuzz::fail("zipClose", path);
}

void zipSeeds() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the game data\n";
    // The octal type bits select the kind of entry: 04 a folder, 010 a file, 012 a symbolic link
    // whose content is its target. The folder data/levels has no entry of its own.
    writeZip("tree.zip", {{"bin/", "", 040755},
                          {"bin/game", std::string(300, '\x7f') + "ELF", 0100755},
                          {"data/levels/one.txt", text, 0100644},
                          {"data/current", "levels/one.txt", 0120777},
                          {"empty", "", 0100600}});
    // Backslashes separate the folders here, and 0x10 is the DOS attribute that marks a folder.
    writeZip("dos.zip", {{"Game\\Readme.txt", "read me", 0x01, true}, {"Game\\Saves\\", "", 0x10, true},
                         {"Game\\data.bin", text, 0x20, true}});
    writeZip("one_file.zip", {{"a.txt", "a", 0100644}});
    writeZip("folder_then_file.zip", {{"x/", "", 040700}, {"x/y/z.txt", text.substr(0, 100), 0100640}});
}

// Builds one patch per variant, each from the untouched base to a changed copy of it. The fixed
// file times in both trees keep unchanged files from differing by when they were written.
void patchSeeds() {
    const std::string work = hovfuzz::makeTempDir("hov-seeds");
    const std::string base = work + "/base";
    hovfuzz::writePatchBaseTree(base);
    struct Variant {
        const char* name;
        void (*change)(const std::string& dir);
    } variants[] = {
        {"same.patch", [](const std::string&) {}},
        {"edit.patch",
         [](const std::string& d) {
             std::string level = hovfuzz::readFile(d + "/data/levels/one.txt");
             // Replaces ten bytes with ten, so the file keeps its length and everything after the
             // edit keeps its offset. The readme below grows instead.
             level.replace(100, 10, "EDITED ROW");
             hovfuzz::writeFile(d + "/data/levels/one.txt", level);
             hovfuzz::writeFile(d + "/readme.txt", "Read me first, then play.\n");
         }},
        {"reshape.patch",
         [](const std::string& d) {
             ::rename((d + "/data/levels/two.txt").c_str(), (d + "/data/two.txt").c_str());
             ::unlink((d + "/empty").c_str());
             ::unlink((d + "/current").c_str());
             ::symlink("data/two.txt", (d + "/current").c_str());
             ::mkdir((d + "/saves").c_str(), 0700);
             ::chmod((d + "/bin/game").c_str(), 0700);
         }},
        {"remove_all.patch",
         [](const std::string& d) {
             // Leaves an empty folder rather than none, so the patch describes deleting the
             // contents while the root remains.
             hovfuzz::removeTree(d);
             ::mkdir(d.c_str(), 0755);
         }},
    };
    for (const Variant& v : variants) {
        const std::string next = work + "/next";
        // Without this, changes made by the previous variant would carry over, since
        // writePatchBaseTree only adds and overwrites.
        hovfuzz::removeTree(next);
        hovfuzz::writePatchBaseTree(next);
        v.change(next);
        hovpatch::BuildOptions options;
        options.level = 19;
        options.threads = 1;
        hovpatch::BuildStats stats;
        std::string why;
        ::mkdir((g_out + "/patch").c_str(), 0755);
        if (!hovpatch::buildPatch(base, next, g_out + "/patch/" + v.name, options, stats, why))
            hovfuzz::fail("buildPatch", why);
    }
    hovfuzz::removeTree(work);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    // Must come before the seed functions. The mkdir below makes a single level, so the parent of
    // the given folder has to exist.
    g_out = argv[1];
    ::mkdir(g_out.c_str(), 0755);
    configSeeds();
    urlSeeds();
    documentSeeds();
    zipSeeds();
    patchSeeds();
    std::printf("seeds written to %s\n", g_out.c_str());
    return 0;
}
