// hov-publish bundle: a launcher application folder with its own configuration.
#include "Command.h"
#include "DebugInfo.h"
#include "Minisign.h"
#include "PublishFiles.h"
#include "sysbase/TreeWalk.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace hovpublish {
namespace {

namespace fs = std::filesystem;

const char kUsageText[] =
    "usage: hov-publish bundle --from BUILT_APP --out APP_DIR --launcher-config FILE\n"
    "                          --url-config FILE --version VERSION [--keys PUBLIC_KEY]...\n"
    "                          [--name NAME] [--id IDENTIFIER] [--background BMP] [--force]\n"
    "\n"
    "Makes the launcher application folder APP_DIR from the built one (BUILT_APP, e.g.\n"
    "build/HOV.launcher.app): Contents/Info.plist, Contents/MacOS/HOV.launcher,\n"
    "libexpapply.so and libhov-window.so (the window, where built), Contents/Resources/proxyrun,\n"
    "launcher.svg (the desktop icon, where built), Launcher_bg.bmp, the message catalogs\n"
    "(Contents/Resources/locale, compiled from po/*.po), the libraries it carries\n"
    "(Contents/Frameworks) and their list (Contents/Resources/libraries.txt) are copied; the given\n"
    "launcher_config.json and url_config.json are checked and put in Contents/Resources,\n"
    "and VERSION is recorded in launcher_version.json (what the launcher reports and\n"
    "compares with the update document) and in Info.plist (CFBundleShortVersionString and\n"
    "CFBundleVersion). The folder is ready to be published as\n"
    "the launcher component (hov-publish release --component launcher --dir APP_DIR ...).\n"
    "The programs are copied without their debug information, which is kept beside the\n"
    "folder in APP_DIR.debug/.build-id/ (named by build-id, where gdb and crash tools look;\n"
    "keep it for every release you ship). Needs objcopy (binutils).\n"
    "\n"
    "  --name NAME       the name players see in the menu and --version (CFBundleName),\n"
    "                    e.g. the game's: \"My Game\"; by default the configuration's \"name\"\n"
    "  --id IDENTIFIER   a reverse-DNS identifier of this game's launcher (CFBundleIdentifier),\n"
    "                    e.g. com.example.mygame: it names the desktop entry, so two games'\n"
    "                    launchers must have different ones; by default com.hov.launcher.\n"
    "                    followed by the configuration's pathId (else its clientId)\n"
    "  --keys FILE       a minisign public key (hov-publish keygen, minisign -G) the launcher\n"
    "                    trusts releases from, put in Contents/Resources/release_keys.pub;\n"
    "                    repeat it to trust several (while rotating keys). With keys the\n"
    "                    launcher believes only update documents signed by one of them;\n"
    "                    without, it believes any (and says updates are not authenticated)\n"
    "  --background BMP  another background picture\n"
    "  --force           replace an existing APP_DIR\n"
    "\n"
    "APP_DIR appears only once complete. Exit status: 0 done, 1 failed, 2 bad arguments.\n";

// An empty string means the option was not given; parseOptions and build both rely on this.
struct Options {
    std::string from, out, launcherConfig, urlConfig, version, background, name, id;
    std::vector<std::string> keys;
    bool force = false;
};

// The built files a launcher folder needs, relative to the application folder.
const char* const kBuiltFiles[] = {
    "Contents/Info.plist",
    "Contents/MacOS/HOV.launcher",
    "Contents/MacOS/libexpapply.so",
    "Contents/Resources/proxyrun",
    "Contents/Resources/Launcher_bg.bmp",
};
// The window, loaded at run time; a build without GTK has none and runs in the terminal.
const char* const kOptionalBuiltFiles[] = {"Contents/MacOS/libhov-window.so", "Contents/Resources/launcher.svg",
                                           "Contents/Resources/libraries.txt", "Contents/Frameworks",
                                           "Contents/Resources/locale"};
// The tests' pseudo language is no language of players.
const char kPseudoCatalog[] = "Contents/Resources/locale/qps";

// The name goes into Info.plist unescaped, so XML markup is refused here. The limit of 64 counts
// bytes, and a letter outside ASCII takes several in UTF-8. The cast matters for those: as a
// negative signed char, each such byte would count as a control character.
bool isDisplayName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.find_first_of("<>&\"/\\") != std::string::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// An empty id has no dot, so the test for one returns before front() and back() are reached; they
// must not be called on an empty string. "com.example.mygame" passes, while "mygame", ".com" and
// "com..x" fail.
bool isBundleIdentifier(const std::string& id) {
    if (id.size() > 128 || id.find('.') == std::string::npos || id.front() == '.' || id.back() == '.' ||
        id.find("..") != std::string::npos)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; });
}

// A missing member and one that is not a string both give an empty text. `members` must be a JSON
// object, which checkConfig has made sure of for the section passed here.
std::string memberText(const rapidjson::Value& members, const char* key) {
    return members.HasMember(key) && members[key].IsString() ? members[key].GetString() : "";
}

// com.hov.launcher.<the game's storage name>: the name the game's folder has on players'
// computers (its pathId, else its clientId and, outside the live environment, the
// environment), so that two games never share one. Empty when the configuration has none.
std::string defaultIdentifier(const rapidjson::Value& members) {
    // A pathId is used alone. Only a clientId gets the environment added: "My_Game" with "beta"
    // becomes "My_Game-beta" and in the end com.hov.launcher.my-game-beta.
    std::string game = memberText(members, "pathId");
    if (game.empty()) {
        game = memberText(members, "clientId");
        const std::string environment = memberText(members, "environment");
        if (!game.empty() && !environment.empty() && environment != "live") game += "-" + environment;
    }
    // Every byte that is not a letter or digit turns into "-", and those at the ends are dropped:
    // "My Game!" becomes "my-game-" and then "my-game". A name made only of such bytes ends up
    // empty and gives no identifier.
    std::string word;
    for (char c : game) {
        const unsigned char u = static_cast<unsigned char>(c);
        word += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
    }
    while (!word.empty() && word.front() == '-') word.erase(0, 1);
    while (!word.empty() && word.back() == '-') word.pop_back();
    return word.empty() ? std::string() : "com.hov.launcher." + word;
}

// Returns 0 to go on, or the exit status after printing the error. The arguments are read
// completely first; then come missing options, the form of the values, and last the file system.
int parseOptions(const std::vector<std::string>& args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--force") {
            o.force = true;
            continue;
        }
        // Handled apart from the other options because it may be repeated: each use adds a file,
        // whereas a repeated --name or --out replaces the earlier value.
        if (a == "--keys") {
            if (i + 1 >= args.size()) {
                printError("bundle", a + " needs a value");
                return kUsage;
            }
            o.keys.push_back(args[++i]);
            continue;
        }
        // Maps the option to the field its value goes to, so one piece of code below serves them
        // all. The next argument is taken as the value whatever it looks like, even if it starts
        // with "--".
        std::string* text = a == "--from" ? &o.from : a == "--out" ? &o.out
                            : a == "--launcher-config" ? &o.launcherConfig : a == "--url-config" ? &o.urlConfig
                            : a == "--version" ? &o.version : a == "--background" ? &o.background
                            : a == "--name" ? &o.name : a == "--id" ? &o.id : nullptr;
        if (!text) {
            printError("bundle", "unknown option or argument " + a + "\n\n" + kUsageText);
            return kUsage;
        }
        if (i + 1 >= args.size()) {
            printError("bundle", a + " needs a value");
            return kUsage;
        }
        *text = args[++i];
    }
    // The options a bundle cannot be made without. An argument given as an empty string counts as
    // missing too.
    for (const auto& [name, value] : {std::pair{"--from", &o.from}, {"--out", &o.out},
                                      {"--launcher-config", &o.launcherConfig}, {"--url-config", &o.urlConfig},
                                      {"--version", &o.version}})
        if (value->empty()) {
            printError("bundle", std::string("missing ") + name + "\n\n" + kUsageText);
            return kUsage;
        }
    // The version is written into Info.plist without escaping, so its characters are limited
    // before any file is touched.
    if (!isSafeName(o.version)) {
        printError("bundle", "unusable version " + o.version + ": letters, digits and . _ - + only");
        return kUsage;
    }
    if (!o.name.empty() && !isDisplayName(o.name)) {
        printError("bundle", "unusable name \"" + o.name + "\": 1 to 64 characters, none of < > & \" / or control characters");
        return kUsage;
    }
    if (!o.id.empty() && !isBundleIdentifier(o.id)) {
        printError("bundle", "unusable identifier " + o.id + ": reverse-DNS words of letters, digits and - joined by dots, e.g. com.example.mygame");
        return kUsage;
    }
    if (!fs::is_directory(o.from)) {
        printError("bundle", "not a folder: " + o.from);
        return kUsage;
    }
    // symlink_status looks at the link itself, so a link whose target is gone also counts as
    // existing and is not replaced without --force.
    if (fs::exists(fs::symlink_status(o.out)) && !o.force) {
        printError("bundle", o.out + " exists (use --force to replace it)");
        return kUsage;
    }
    return 0;
}

// Reads a JSON configuration and checks the member the launcher cannot start without.
bool checkConfig(const std::string& path, const char* section, const char* key, std::string& text,
                 std::string& why) {
    // `text` keeps the file exactly as read, and build later writes that text out, so the layout
    // and any unknown members of the configuration survive.
    if (!readText(path, text, why)) return false;
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        why = path + " is not valid JSON";
        return false;
    }
    // The order matters: rapidjson may not be asked for a member that is absent or of a value that
    // is not an object, so each step is tested before the next one uses it. The member may be a
    // string or a list with at least one entry.
    const bool ok = doc.IsObject() && doc.HasMember(section) && doc[section].IsObject() &&
                    doc[section].HasMember(key) &&
                    (doc[section][key].IsString() || (doc[section][key].IsArray() && !doc[section][key].Empty()));
    if (!ok) {
        why = path + " has no \"" + section + "\".\"" + key + "\"";
        return false;
    }
    // Document paths are appended to a CDN base as written: without its "/" every player's
    // request would name another folder.
    if (std::string(section) == "urls" && doc[section].HasMember("cdn")) {
        const rapidjson::Value& cdn = doc[section]["cdn"];
        auto endsInSlash = [](const rapidjson::Value& v) {
            return v.IsString() && v.GetStringLength() > 0 && v.GetString()[v.GetStringLength() - 1] == '/';
        };
        // "cdn" may be one address or a list of them; a single one is treated as a list of length
        // 1. A value that is not a string fails as well, and the message then names the member
        // instead of quoting the address.
        for (rapidjson::SizeType i = 0; cdn.IsArray() ? i < cdn.Size() : i < 1; ++i) {
            const rapidjson::Value& base = cdn.IsArray() ? cdn[i] : cdn;
            if (!endsInSlash(base)) {
                why = path + ": the CDN address " + (base.IsString() ? "\"" + std::string(base.GetString()) + "\"" : "in \"urls\".\"cdn\"") +
                      " must end with \"/\" (the launcher appends the documents' paths to it as written)";
                return false;
            }
        }
    }
    return true;
}

// For version 1.2.3 the document holds "update" with "name" set to "launcher" and "version" set to
// "1.2.3". The writer takes care of quoting.
std::string versionText(const std::string& version) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("update");
    w.StartObject();
    w.Key("name");
    w.String("launcher");
    w.Key("version");
    w.String(version.c_str());
    w.EndObject();
    w.EndObject();
    return std::string(buffer.GetString()) + "\n";
}

// Sets the <string> after <key>KEY</key> in the plist's top dictionary, adding the pair
// when the key is absent. The value holds no XML markup (checked with the options).
bool setPlistString(std::string& plist, const std::string& key, const std::string& value) {
    const std::string keyTag = "<key>" + key + "</key>";
    const size_t at = plist.find(keyTag);
    if (at == std::string::npos) {
        // The last </dict> closes the top dictionary, since nested ones end before it. Inserting
        // in front of it makes the new pair a member of the top level.
        const size_t end = plist.rfind("</dict>");
        if (end == std::string::npos) return false;
        plist.insert(end, "    " + keyTag + "\n    <string>" + value + "</string>\n");
        return true;
    }
    const size_t open = plist.find("<string>", at + keyTag.size());
    // When no <string> follows, `close` becomes npos as well, so the single test below covers both
    // missing tags.
    const size_t close = open == std::string::npos ? open : plist.find("</string>", open);
    // Only the string right after the key is its value.
    if (close == std::string::npos || plist.find_first_not_of(" \t\r\n", at + keyTag.size()) != open) return false;
    // 8 is the length of "<string>". With <string>1.0</string> at position 0, `close` is 11 and 11
    // - 0 - 8 = 3 characters are replaced.
    plist.replace(open + 8, close - open - 8, value);
    return true;
}

// `split`: how many programs had debug information to keep.
bool build(const Options& o, const std::string& staged, const std::string& debugRoot, int& split, std::string& why) {
    // Fills `staged` and stops at the first failure with the reason in `why`. What is half made is
    // left for runBundle to remove. Both configurations are checked before the first folder is
    // created, so a bad one costs no copying.
    std::string launcherConfig, urlConfig;
    if (!checkConfig(o.launcherConfig, "config", "brandId", launcherConfig, why)) return false;
    if (!checkConfig(o.urlConfig, "urls", "brine", urlConfig, why)) return false;
    std::error_code ec;
    fs::create_directories(staged + "/Contents/MacOS", ec);
    fs::create_directories(staged + "/Contents/Resources", ec);
    if (ec) {
        why = "cannot create " + staged + ": " + ec.message();
        return false;
    }
    for (const char* rel : kBuiltFiles) {
        std::string src = o.from + "/" + rel;
        // Another background changes only the source; the copy keeps the name Launcher_bg.bmp. The
        // built picture is then not needed at all.
        if (!o.background.empty() && fs::path(rel).filename() == "Launcher_bg.bmp") src = o.background;
        if (!fs::is_regular_file(src)) {
            why = "missing " + src + " (is the launcher built?)";
            return false;
        }
        if (!copyTree(src, staged + "/" + rel, why)) return false;
    }
    // An absent optional file is passed over, but one that exists and cannot be copied still fails
    // the build.
    for (const char* rel : kOptionalBuiltFiles)
        if (fs::exists(o.from + "/" + rel) && !copyTree(o.from + "/" + rel, staged + "/" + rel, why)) return false;
    // This has to come after the loop above, which copies the whole locale folder with the pseudo
    // language in it.
    removeTree(staged + "/" + kPseudoCatalog);
    // Debian's carried libraries come stripped already; only our programs are split.
    for (const char* rel : {"Contents/MacOS/HOV.launcher", "Contents/MacOS/libexpapply.so",
                            "Contents/MacOS/libhov-window.so", "Contents/Resources/proxyrun"}) {
        const std::string path = staged + "/" + rel;
        // A program stripped already has nothing to keep: two objcopy runs over it saved.
        if (!isElfFile(path) || !hasDebugInformation(path)) continue;
        // debugRoot lies beside the application and not inside `staged`, so removing `staged`
        // after a later failure does not touch it.
        if (!splitDebugInfo(path, debugRoot, why)) return false;
        ++split;
    }
    // Without --name, players see the configuration's own name of the game, where usable;
    // without --id, the identifier is made from the game's own ids.
    rapidjson::Document config;
    // Parsed again because checkConfig keeps only the text. That check has passed, so "config" is
    // known to be an object here. `members` refers into this document and is valid only as long as
    // it lives.
    config.Parse(launcherConfig.c_str(), launcherConfig.size());
    const rapidjson::Value& members = config["config"];
    std::string name = o.name;
    // A name in the configuration that could not be shown or written to the plist is ignored, not
    // reported; only a bad --name is an error. Info.plist then keeps the name it was built with.
    if (name.empty() && members.HasMember("name") && members["name"].IsString() && isDisplayName(members["name"].GetString()))
        name = members["name"].GetString();
    const std::string id = o.id.empty() ? defaultIdentifier(members) : o.id;
    std::string plist;
    const std::string plistPath = staged + "/Contents/Info.plist";
    // This is the copy in `staged`; the built application's own Info.plist is not changed.
    if (!readText(plistPath, plist, why)) return false;
    // The two version entries are always set. Name and identifier are set only when there is one,
    // so an empty value never overwrites what the built plist holds.
    if (!setPlistString(plist, "CFBundleShortVersionString", o.version) ||
        !setPlistString(plist, "CFBundleVersion", o.version) ||
        (!name.empty() && !setPlistString(plist, "CFBundleName", name)) ||
        (!id.empty() && !setPlistString(plist, "CFBundleIdentifier", id))) {
        why = o.from + "/Contents/Info.plist is not a property list with a <dict>";
        return false;
    }
    if (!writeFileAtomic(plistPath, plist, why)) return false;
    const std::string resources = staged + "/Contents/Resources/";
    if (!o.keys.empty()) {
        std::string keys;
        for (const std::string& path : o.keys) {
            std::string text;
            std::vector<_Util::Minisign::PublicKey> parsed;
            if (!readText(path, text, why)) return false;
            // Parsing serves only as a check, so that an unusable key file fails here and not on
            // players' computers. What gets written is the original text of the files, joined in
            // the order given.
            if (!_Util::Minisign::parsePublicKeys(text, parsed, why)) {
                why = path + ": " + why;
                return false;
            }
            // Without a line end, the last line of one key file would run into the first line of
            // the next.
            if (!text.empty() && text.back() != '\n') text += '\n';
            keys += text;
        }
        if (!writeFileAtomic(resources + "release_keys.pub", keys, why)) return false;
    }
    // The chain stops at the first write that fails, and `why` then belongs to that file.
    return writeFileAtomic(resources + "launcher_config.json", launcherConfig, why) &&
           writeFileAtomic(resources + "url_config.json", urlConfig, why) &&
           writeFileAtomic(resources + "launcher_version.json", versionText(o.version), why);
}

int runBundle(const std::vector<std::string>& args) {
    Options o;
    // Any status other than 0 has already been explained to the user by parseOptions.
    if (const int status = parseOptions(args, o)) return status;
    // Made absolute so that a bare name such as MyGame.app has a parent folder to check; its
    // relative parent path would be empty.
    const fs::path out = fs::absolute(o.out);
    std::error_code ec;
    if (!fs::is_directory(out.parent_path())) {
        printError("bundle", "the folder for the application does not exist: " + out.parent_path().string());
        return kUsage;
    }
    // Built next to its final place and therefore normally on the same file system, which the
    // rename below needs, as rename cannot move a folder from one file system to another.
    const std::string staged = out.string() + ".part-" + tempSuffix();
    std::string why;
    // Debug information of earlier releases stays: each file is named by its build-id.
    const std::string debugRoot = out.string() + ".debug";
    int split = 0;
    // Until this succeeds nothing at `out` has changed, so a failed build leaves an existing
    // application as it was.
    if (!build(o, staged, debugRoot, split, why)) {
        removeTree(staged);
        printError("bundle", why);
        return kFailed;
    }
    // An existing folder is moved aside first: a rename cannot replace a folder with content.
    const std::string old = out.string() + ".old-" + tempSuffix();
    const bool hadOld = fs::exists(fs::symlink_status(out));
    // If moving the old folder aside fails, the second rename is not tried. If only the second
    // fails, the old folder is moved back to its place; in the first case there is nothing under
    // the old name and that call has no effect.
    if ((hadOld && ::rename(out.c_str(), old.c_str()) != 0) || ::rename(staged.c_str(), out.c_str()) != 0) {
        if (hadOld) ::rename(old.c_str(), out.c_str());
        removeTree(staged);
        printError("bundle", "cannot put the application in place at " + out.string());
        return kFailed;
    }
    // The old folder is deleted only after the new one is in place, so one complete application
    // exists on disk at every moment.
    if (hadOld) removeTree(old);
    const uint64_t bytes = sysbase::fileBytes(out.string());
    // The size is in millions of bytes, not in units of 1024 x 1024. The joined text behind
    // c_str() is a temporary that lives until printf has returned.
    std::printf("%s: launcher %s, %.1f MB; %s\n", o.out.c_str(), o.version.c_str(), static_cast<double>(bytes) / 1e6,
                split ? ("debug information in " + debugRoot).c_str() : "its programs came without debug information");
    return kOk;
}

} // namespace

HOV_PUBLISH_COMMAND(g_bundle, "bundle", "make a launcher application folder with its configuration", kUsageText,
                    runBundle);

} // namespace hovpublish
