/*
 * Gives a fuzz process its own temp home, a loaded configuration and a reproducible file tree, and
 * turns a detected fault into an abort. The set-up runs inside a function-local static, so the
 * first call does the work and later calls return the same folder. A refused configuration ends
 * the process at once. The tree writer expects an absent or empty folder, since it does not clear
 * what is already there.
 */
#include "FuzzCommon.h"

#include "Config.h"
#include "FsSnapshot.h"
#include "Util.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/time.h>

namespace hovfuzz {

const std::string& setUpProcess() {
    static const std::string root = [] {
        const std::string dir = makeTempDir("hov-fuzz");
        ::mkdir((dir + "/home").c_str(), 0700);
        ::setenv("HOME", (dir + "/home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/home/.local/share").c_str(), 1);
        const char* config = R"({"config":{"brandId":"hov","clientId":"fuzz","environment":"live","arch":"x86_64"}})";
        if (_Util::TSingletone<Launcher::Config>::getInstance().loadJSON(config) != Launcher::SUCCESS) fail("configuration");
        return dir;
    }();
    // Registered after root is built, so at exit the removal runs before root is destroyed and can
    // still read the path.
    static const bool cleanUp = [] {
        std::atexit([] { removeTree(root); });
        return true;
    }();
    (void)cleanUp;
    return root;
}

void writePatchBaseTree(const std::string& dir) {
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/bin").c_str(), 0755);
    ::mkdir((dir + "/data").c_str(), 0755);
    ::mkdir((dir + "/data/levels").c_str(), 0755);
    std::string level;
    // The row numbers come from arithmetic (0, 919, 838 and so on), so every run writes the same
    // text. It is longer than 3000 bytes, which gives two.txt a full 3000-byte prefix in common
    // with one.txt.
    for (int i = 0; i < 400; ++i) level += "level row " + std::to_string(i * 7919 % 1000) + "\n";
    const struct {
        const char* name;
        std::string content;
        unsigned mode;
    } files[] = {
        {"/bin/game", std::string(2048, '\x7f') + "ELF game binary", 0755},
        {"/data/levels/one.txt", level, 0644},
        {"/data/levels/two.txt", level.substr(0, 3000) + "changed tail\n", 0644},
        {"/readme.txt", "Read me first.\n", 0644},
        {"/empty", "", 0600},
    };
    for (const auto& f : files) {
        writeFile(dir + f.name, f.content, f.mode);
        ::chmod((dir + f.name).c_str(), f.mode);
    }
    ::symlink("data/levels/one.txt", (dir + "/current").c_str());
    // Fixed times, so that trees written apart are the same tree.
    const timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const char* name : {"/bin/game", "/data/levels/one.txt", "/data/levels/two.txt", "/readme.txt", "/empty"})
        ::utimes((dir + name).c_str(), times);
    ::lutimes((dir + "/current").c_str(), times);
}

void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace hovfuzz
