// hov-publish release: one version of one component into a CDN folder.
//
// CDN folder layout (DOC is the update document's path, by default OS/COMPONENT/update.json):
//   dirname(DOC)/VERSION/COMPONENT-VERSION.zip           the full package
//   dirname(DOC)/VERSION/COMPONENT-FROM-to-VERSION.rtp   a patch from an earlier version
//   dirname(DOC)/VERSION/COMPONENT-VERSION.manifest      every item of the tree, with its SHA-256
//   DOC                                                  written last, atomically
// Publisher state (never served, so never inside CDN; by default CDN.state/OS/COMPONENT/
// beside the CDN folder):
//   history.json            the published versions, oldest first
//   trees/VERSION/          an exact copy of each published tree, the base of later patches
#include "Command.h"
#include "Config.h"
#include "Manifest.h"
#include "PatchBuilder.h"
#include "PublishFiles.h"
#include "Signing.h"
#include "StatusLine.h"
#include "TreeCheck.h"
#include "ZipWriter.h"
#include "sysbase/TreeWalk.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace hovpublish {
namespace {

namespace fs = std::filesystem;

// Publishes one version in a fixed order: parseOptions settles and checks every option, then
// release builds the files, keeps the tree and writes the update document. The history and the
// kept trees link one release to the next, since patches are built from the trees of versions
// listed there. The package, manifest and patches go into a version folder first, and the document
// naming them is replaced near the end. A guard object removes the version folder on each return
// before that point. Only after the document is written does the version enter the history.
const char kUsageText[] =
    "usage: hov-publish release --component NAME --version VERSION --dir TREE --cdn CDN_DIR\n"
    "                           [--os OS] [--document PATH] [--keep-patches N] [--state DIR]\n"
    "                           [--level N] [--package-level N] [--sign-key FILE]\n"
    "                           [--expires-in DURATION]\n"
    "                           [--game ID --environment ENV | --launcher-config FILE] [--quiet]\n"
    "\n"
    "Publishes the folder TREE as VERSION of the component NAME (launcher, app_loader or\n"
    "app_game) into CDN_DIR: its full package, patches to it from the N most recent earlier\n"
    "versions published there, and the component's update document naming them with size\n"
    "and SHA-256 checksum. The document is written last and atomically, so a client never\n"
    "sees it name a file that is not there yet. Beside the package goes the version's\n"
    "manifest (each item's path, kind, mode, size, SHA-256, link target), named in the\n"
    "document as \"manifest\": launchers verify and repair an installed copy with it.\n"
    "\n"
    "  --os OS            the {{os}} of the document path (default linux)\n"
    "  --document PATH    the document's path inside CDN_DIR, as url_config.json names it\n"
    "                     under \"updates\" (default OS/NAME/update.json)\n"
    "  --keep-patches N   patches from at most N earlier versions (default 3; 0: package only)\n"
    "  --state DIR        where published trees are kept for later patches; it must be\n"
    "                     outside CDN_DIR, which is served to anyone (default CDN_DIR.state/\n"
    "                     OS/NAME, beside CDN_DIR)\n"
    "  --level N          zstd level of the patches, 1..22 (default 19, or 9 past 1 GiB\n"
    "                     of new content)\n"
    "  --package-level N  deflate level of the full package, 0..9 (default 6; 1 packs\n"
    "                     faster, for a larger download)\n"
    "  --sign-key FILE    sign the document with this minisign secret key (hov-publish keygen\n"
    "                     or minisign -G); the signature is written beside it as DOC.minisig.\n"
    "                     An encrypted key's password comes from HOV_SIGN_PASSWORD, else the\n"
    "                     terminal\n"
    "  --expires-in D     the document expires after D (seconds, or a number with s, m, h or\n"
    "                     d): a launcher refuses it afterwards, so a frozen mirror is noticed\n"
    "  --game ID          the game the document is made for: the pathId of the launchers'\n"
    "                     launcher_config.json (their clientId when they have no pathId)\n"
    "  --environment ENV  the environment it is made for: live, uat or test\n"
    "  --launcher-config FILE  both, from the launchers' launcher_config.json\n"
    "                     A signed document should name them: launchers refuse another\n"
    "                     game's or environment's document even when signed by a key they\n"
    "                     trust, and once they accepted a document naming them, one that\n"
    "                     names none\n"
    "  --quiet            no summary\n"
    "\n"
    "The document's \"serial\" is the release time in seconds (above the previous one), so\n"
    "a launcher that trusts signed releases refuses an older document served again.\n"
    "A launcher tree must be a launcher bundle (Contents/Info.plist naming a runnable\n"
    "executable, its configuration files) and a game-loader tree must hold its executable;\n"
    "other trees are refused, naming what is missing.\n"
    "\n"
    "Files of the version go to the document's folder + /VERSION/. VERSION may hold letters,\n"
    "digits and . _ - + (it names files and URL paths as it is). A version already\n"
    "published for the component is refused.\n"
    "\n"
    "Exit status: 0 done, 1 the release failed (the published document is unchanged),\n"
    "2 bad arguments.\n";

// Defaults here stand for options that were not given. parseOptions fills in document and state,
// and bindOptions can set game and environment, so release finds them final.
struct Options {
    std::string component, version, tree, cdn, os = "linux", document, state, signKey;
    std::string game, environment, launcherConfig; // what the document is made for
    int64_t expiresIn = 0;  // seconds; 0: the document does not expire
    int keepPatches = 3;
    // --level accepts 1 to 22, so 0 can only mean that the option was absent.
    int level = 0;  // the builder's choice
    int packageLevel = 6;
    bool quiet = false;
};

// "3600", "90s", "30m", "12h", "90d" as seconds; false when not one.
bool parseDuration(const std::string& text, int64_t& seconds) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // strtoll gives 0 when there are no digits, and a saturated value for one too large; the first
    // is refused here, the second by the limit below. What follows the digits is the unit.
    if (text.empty() || v <= 0 || end == text.c_str()) return false;
    const std::string unit = end;
    const int64_t scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400 : 0;
    // The limit is 100 years of 365 days. Dividing it by the scale, instead of multiplying v
    // first, keeps the product from overflowing: for days the bound is 36500, so "36500d" passes
    // and "36501d" does not.
    if (scale == 0 || v > 100LL * 365 * 86400 / scale) return false;
    seconds = v * scale;
    return true;
}

// Formats in UTC, whatever the local time zone: 86400 gives "1970-01-02T00:00:00Z". The result has
// 20 characters and fits the buffer.
std::string rfc3339(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// One file as the document lists it. file is relative to the version folder, checksum is the bare
// hex digest, and an empty type is left out of the document.
struct Published {
    std::string file, type;
    uint64_t size = 0;
    std::string checksum;
};

// Accepts a whole decimal number within low to high, both included. On false, value is left as it
// was, so the default in Options is not disturbed.
bool parseInt(const std::string& text, int low, int high, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

// The absolute path with links resolved as far as it exists, without a trailing "/".
std::string canonicalFolder(const std::string& path) {
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist yet, as with a state
    // folder before its first release. Resolving links matters because parseOptions compares the
    // results as text, and a link into the CDN folder must show its real place.
    std::string text = fs::weakly_canonical(fs::absolute(path), ec).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Fills game and environment from --launcher-config when given and checks them; warns when
// a signed document would name neither. Returns 0 when usable, else the status to end with.
int bindOptions(Options& o) {
    if (!o.launcherConfig.empty()) {
        // Even one of the two options beside --launcher-config is refused, so the file never
        // silently overrides a value typed by the user.
        if (!o.game.empty() || !o.environment.empty()) {
            printError("release", "--launcher-config names the game and environment: give it or --game and "
                                  "--environment, not both");
            return kUsage;
        }
        Launcher::Config config;
        const Launcher::RESULT_CODE loaded = config.loadFile(o.launcherConfig.c_str());
        if (loaded != Launcher::SUCCESS) {
            printError("release", "cannot read the launcher configuration " + o.launcherConfig + " (" +
                                      Launcher::toString(loaded) + ")");
            return kUsage;
        }
        // pathId wins when both identifiers are present; clientId is used only when pathId is
        // empty.
        o.game = config.pathId.empty() ? config.clientId : config.pathId;
        o.environment = config.environment;
        if (o.game.empty()) {
            printError("release", o.launcherConfig + " names neither a pathId nor a clientId");
            return kUsage;
        }
    }
    // Comparing the two empty tests finds the case where exactly one is set. It also covers a
    // configuration file that gave a game but no environment.
    if (o.game.empty() != o.environment.empty()) {
        printError("release", "--game and --environment go together");
        return kUsage;
    }
    if (!o.environment.empty()) {
        const int zone = Launcher::Zone::toValue(o.environment.c_str());
        if (zone == Launcher::Zone::NONE) {
            printError("release", "unknown environment " + o.environment + " (live, uat or test)");
            return kUsage;
        }
        // The text is replaced by the zone's own spelling, so the document carries what toString
        // gives and not what was typed.
        o.environment = Launcher::Zone::toString(zone);
    }
    // Refusing would break every signing script written before documents were bound.
    if (!o.signKey.empty() && o.game.empty())
        std::fprintf(stderr, "hov-publish release: warning: the signed document names no game and environment; "
                             "launchers of any game or environment trusting this key would accept it (add --game "
                             "ID --environment ENV, or --launcher-config FILE)\n");
    return 0;
}

// Returns 0 when the options are usable, else the status to end with.
int parseOptions(const std::vector<std::string>& args, Options& o) {
    // Only syntax and number ranges are handled in this loop. The checks that depend on several
    // options follow it, so the order of the arguments does not matter.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quiet" || a == "-q") {
            o.quiet = true;
            continue;
        }
        // Text options map to the field they fill. Null leaves the numeric options, which are
        // recognised separately because each has its own parser and range.
        std::string* text = a == "--component" ? &o.component : a == "--version" ? &o.version
                            : a == "--dir"     ? &o.tree      : a == "--cdn"     ? &o.cdn
                            : a == "--os"      ? &o.os        : a == "--document" ? &o.document
                            : a == "--state"   ? &o.state     : a == "--sign-key" ? &o.signKey
                            : a == "--game"    ? &o.game      : a == "--environment" ? &o.environment
                            : a == "--launcher-config" ? &o.launcherConfig : nullptr;
        const bool number = a == "--keep-patches" || a == "--level" || a == "--package-level" || a == "--expires-in";
        if (!text && !number) {
            printError("release", "unknown option or argument " + a + "\n\n" + kUsageText);
            return kUsage;
        }
        if (i + 1 >= args.size()) {
            printError("release", a + " needs a value");
            return kUsage;
        }
        const std::string& value = args[++i];
        if (text) {
            *text = value;
        } else if (!(a == "--expires-in" ? parseDuration(value, o.expiresIn)
                     : a == "--level"    ? parseInt(value, 1, 22, o.level)
                     : a == "--package-level" ? parseInt(value, 0, 9, o.packageLevel)
                                         : parseInt(value, 0, 1000, o.keepPatches))) {
            printError("release", "bad value for " + a + ": " + value);
            return kUsage;
        }
    }
    // The four options without a default. An option given with an empty value is reported as
    // missing too.
    for (const auto& [name, value] : {std::pair{"--component", &o.component}, {"--version", &o.version},
                                      {"--dir", &o.tree}, {"--cdn", &o.cdn}})
        if (value->empty()) {
            printError("release", std::string("missing ") + name + "\n\n" + kUsageText);
            return kUsage;
        }
    if (o.component != "launcher" && o.component != "app_loader" && o.component != "app_game") {
        printError("release", "unknown component " + o.component + " (launcher, app_loader or app_game)");
        return kUsage;
    }
    // The version becomes a folder name, part of file names and a URL segment, so it is checked
    // before a path is built from it. The same goes for the OS name below, which enters the
    // default document and state paths.
    if (!isSafeName(o.version)) {
        printError("release", "unusable version " + o.version + ": letters, digits and . _ - + only");
        return kUsage;
    }
    if (!isSafeName(o.os)) {
        printError("release", "unusable --os " + o.os);
        return kUsage;
    }
    if (o.document.empty()) o.document = o.os + "/" + o.component + "/update.json";
    // A document needs a folder because the version folders are created next to it, so plain
    // "update.json" is refused. Paths beginning with ".publish" are refused as well, the place
    // where older releases kept their state.
    if (!isSafeRelativePath(o.document) || o.document.find('/') == std::string::npos ||
        o.document.rfind(".publish", 0) == 0) {
        printError("release", "unusable --document " + o.document + ": a relative path with a folder inside CDN_DIR");
        return kUsage;
    }
    if (!fs::is_directory(o.tree)) {
        printError("release", "not a folder: " + o.tree);
        return kUsage;
    }
    // A tree that exists but lacks required parts ends with the failure status, unlike the
    // argument errors around it.
    if (const std::string lacks = whatTreeLacks(o.component, o.tree); !lacks.empty()) {
        printError("release", o.tree + " is not a " + o.component + " tree: " + lacks);
        return kFailed;
    }
    if (!o.signKey.empty() && !fs::is_regular_file(o.signKey)) {
        printError("release", "no secret key at " + o.signKey);
        return kUsage;
    }
    if (const int bound = bindOptions(o); bound != 0) return bound;
    if (!fs::is_directory(o.cdn)) {
        printError("release", "the CDN folder does not exist: " + o.cdn);
        return kUsage;
    }
    const std::string cdn = canonicalFolder(o.cdn);
    if (o.state.empty()) {
        // With the CDN folder /srv/cdn, OS linux and component app_game this gives
        // /srv/cdn.state/linux/app_game. Using the canonical path keeps a trailing slash from
        // putting ".state" inside the folder.
        o.state = cdn + ".state/" + o.os + "/" + o.component;
        // The state of older releases, kept inside the CDN folder: moving it is the publisher's
        // call, and starting afresh without it would forget every published version.
        const std::string old = o.cdn + "/.publish/" + o.os + "/" + o.component;
        // Applies only while the default location is in use and still missing; once the state has
        // been moved there, or --state is given, an old folder no longer stops the release.
        if (fs::is_directory(old) && !fs::exists(o.state)) {
            printError("release", "the publisher state is inside the CDN folder, where anyone can download it: "
                                  "move " + old + " to " + o.state + " (or name another place with --state)");
            return kUsage;
        }
    }
    const std::string state = canonicalFolder(o.state);
    // The added slash makes this a test for a real subfolder: /srv/cdn/x is inside /srv/cdn, but
    // the default /srv/cdn.state is not, although its text starts the same way.
    if (state == cdn || state.rfind(cdn + "/", 0) == 0) {
        printError("release", "the state folder " + o.state + " is inside the CDN folder " + o.cdn +
                                  ", which is served to anyone: keep it outside (by default it is " +
                                  cdn + ".state)");
        return kUsage;
    }
    return 0;
}

bool loadHistory(const std::string& path, std::vector<std::string>& versions, std::string& why) {
    versions.clear();
    // No history file means a first release and is no error; the list stays empty. A file that
    // cannot be read or parsed does fail, as treating it as empty would allow a published version
    // to be published again.
    if (!fs::exists(path)) return true;
    std::string text;
    if (!readText(path, text, why)) return false;
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("versions") || !doc["versions"].IsArray()) {
        why = "the publish history " + path + " is damaged";
        return false;
    }
    // The order of the file is kept, oldest first, since release takes the most recent versions
    // from the end. Entries that are not strings are skipped.
    for (const auto& v : doc["versions"].GetArray())
        if (v.IsString()) versions.emplace_back(v.GetString(), v.GetStringLength());
    return true;
}

// Rewrites the complete list each time, through writeFileAtomic, so an interrupted save leaves the
// earlier history in place.
bool saveHistory(const std::string& path, const std::vector<std::string>& versions, std::string& why) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("versions");
    w.StartArray();
    for (const auto& v : versions) w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
    w.EndArray();
    w.EndObject();
    return writeFileAtomic(path, std::string(buffer.GetString()) + "\n", why);
}

// Measures the finished file on disk, so the size and checksum in the document are those of the
// bytes to be served. It has to run after the file is completely written.
bool describe(const std::string& folder, const std::string& file, const char* type, Published& out,
              std::string& why) {
    const std::string path = folder + "/" + file;
    std::error_code ec;
    out.file = file;
    out.type = type;
    out.size = fs::file_size(path, ec);
    if (ec) {
        why = "cannot read " + path + ": " + ec.message();
        return false;
    }
    out.checksum = sha256File(path, why);
    // sha256File reports failure by an empty digest and has filled why in that case.
    return !out.checksum.empty();
}

void writeItem(rapidjson::PrettyWriter<rapidjson::StringBuffer>& w, const Published& item) {
    w.StartObject();
    w.Key("file");
    w.String(item.file.c_str());
    // The manifest is described with an empty type and so gets no "type" member; packages and
    // patches have one.
    if (!item.type.empty()) {
        w.Key("type");
        w.String(item.type.c_str());
    }
    w.Key("size");
    w.Uint64(item.size);
    w.Key("checksum");
    w.String(("sha256:" + item.checksum).c_str());
    w.EndObject();
}

// Builds the document as text without touching the disk, so the caller can sign and write the same
// bytes. serial and expiry are derived from one number, which keeps the two consistent.
std::string documentText(const Options& o, int64_t serial, const Published& full, const Published& manifest,
                         const std::vector<std::pair<std::string, Published>>& patches) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("update");
    w.StartObject();
    w.Key("name");
    w.String(o.component.c_str());
    w.Key("version");
    w.String(o.version.c_str());
    // bindOptions made sure that game and environment are set together, so testing one is enough
    // for both.
    if (!o.game.empty()) {
        w.Key("game");
        w.String(o.game.c_str());
        w.Key("environment");
        w.String(o.environment.c_str());
    }
    w.Key("serial");
    w.Int64(serial);
    if (o.expiresIn > 0) {
        w.Key("expires");
        // Counted from the serial and not from a second look at the clock: serial 1000 with
        // --expires-in 90 expires at second 1090.
        w.String(rfc3339(serial + o.expiresIn).c_str());
    }
    w.Key("path");
    // Written literally; the placeholders are not filled in by this command. The names in the
    // items below are relative to this path.
    w.String("{{currentPath}}/{{version}}");
    w.Key("full");
    writeItem(w, full);
    w.Key("manifest");
    writeItem(w, manifest);
    // Keyed by the version that a patch starts from. The object is written even when there are no
    // patches, and is then empty.
    w.Key("from");
    w.StartObject();
    for (const auto& [from, item] : patches) {
        w.Key(from.c_str());
        writeItem(w, item);
    }
    w.EndObject();
    w.EndObject();
    w.EndObject();
    return std::string(buffer.GetString()) + "\n";
}

// The serial of the document published before, -1 when there is none.
int64_t previousSerial(const std::string& docPath) {
    std::string text, why;
    // An unreadable document is treated like a missing one. The caller adds 1 to the result, so -1
    // becomes 0 and the clock decides the new serial.
    if (!fs::exists(docPath) || !readText(docPath, text, why)) return -1;
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("update") || !doc["update"].IsObject()) return -1;
    const auto& update = doc["update"];
    // Documents without a whole-number serial also give -1.
    return update.HasMember("serial") && update["serial"].IsInt64() ? update["serial"].GetInt64() : -1;
}

// Returns the exit status. The steps depend on each other: checks and the key first, then the
// version folder, the package and manifest, the patches, the kept tree, the document, and the
// history last.
int release(const Options& o) {
    std::string why;
    // Prints the message and yields the failure status, so that an error can be reported and
    // returned in one statement.
    auto fail = [&](const std::string& message) {
        printError("release", message);
        return kFailed;
    };
    std::error_code ec;
    const std::string historyPath = o.state + "/history.json";
    const std::string trees = o.state + "/trees";
    std::vector<std::string> history;
    if (!loadHistory(historyPath, history, why)) return fail(why);
    // This comes before the version folder is cleared further down; without it, a repeated release
    // would delete files that the live document may name.
    if (std::find(history.begin(), history.end(), o.version) != history.end())
        return fail("version " + o.version + " of " + o.component + " is already published");
    // The key is opened before any work, so a wrong password costs nothing.
    SecretKey key;
    if (!o.signKey.empty()) {
        std::string text, password;
        bool encrypted = false;
        if (!readText(o.signKey, text, why)) return fail(why);
        // The first try uses an empty password, so an unencrypted key loads without a question. If
        // it fails, encrypted tells a key that needs a password from a file that is unusable, and
        // only the former leads to the prompt.
        if (!loadSecretKey(text, "", key, encrypted, why)) {
            if (!encrypted) return fail(o.signKey + ": " + why);
            if (!readPassword("Password for the secret key", false, password, why) ||
                !loadSecretKey(text, password, key, encrypted, why))
                return fail(o.signKey + ": " + why);
        }
    }

    // The whole tree is checked (its links by the launcher's own rule) before anything is
    // written into the CDN folder.
    Launcher::Manifest manifest;
    // The manifest is taken from the source tree now and written out after the package is made, so
    // the tree must not change while the release runs.
    if (!manifest.scan(o.tree, why)) return fail(why);

    const std::string docPath = o.cdn + "/" + o.document;
    const std::string docFolder = fs::path(docPath).parent_path().string();
    // For the document linux/app_game/update.json and version 1.2.0 this is linux/app_game/1.2.0
    // below the CDN folder, the place that the document's "path" member stands for.
    const std::string folder = docFolder + "/" + o.version;
    // A folder left by a release that failed before its document is ours to redo.
    if (!removeTree(folder)) return fail("cannot clear " + folder);
    // Until the document names the version, a failure takes its folder away again.
    bool published = false;
    // Holds references, so its destructor sees the value that published has at the moment of
    // return. Both variables are declared before the guard and therefore outlive it.
    struct Unpublished {
        const std::string& folder;
        const bool& published;
        ~Unpublished() {
            if (!published) (void)removeTree(folder);
        }
    } unpublished{folder, published};
    fs::create_directories(folder, ec);
    fs::create_directories(trees, ec);
    if (ec) return fail("cannot create " + folder + " or " + trees + ": " + ec.message());

    // A game of tens of GB takes minutes to pack and patch: on a terminal, a status line
    // says which step runs, how far it is and the time left. Lines printed clear it first.
    StatusLine status(!o.quiet);
    uint64_t treeBytes = 0;
    // Counting the bytes means going through the whole tree, so it is done only when a status line
    // will show a total.
    if (status.shown()) treeBytes = sysbase::fileBytes(o.tree);
    // Clears the status line before printing, so the message does not run into it, and flushes so
    // that it appears before the next long step.
    auto say = [&](const char* format, auto... values) {
        status.clear();
        std::printf(format, values...);
        std::fflush(stdout);
    };

    const std::string zipName = o.component + "-" + o.version + ".zip";
    hovzip::PackageStats stats;
    const std::string packing = "packing " + zipName;
    const bool packed = hovzip::writePackage(o.tree, folder + "/" + zipName, o.packageLevel, stats, why, [&](uint64_t done) {
        status.update(packing, done, treeBytes);
    });
    // Cleared before the result is looked at, because the failure message goes to the terminal as
    // well.
    status.clear();
    if (!packed) return fail(why);
    Published full;
    if (!describe(folder, zipName, "zip", full, why)) return fail(why);
    const std::string manifestName = o.component + "-" + o.version + ".manifest";
    Published listed;
    if (!writeFileAtomic(folder + "/" + manifestName, manifest.text(), why) ||
        !describe(folder, manifestName, "", listed, why))
        return fail(why);
    if (!o.quiet)
        say("%s %s: package %s, %llu bytes (%llu files, %llu folders, %llu links)\n", o.component.c_str(),
                    o.version.c_str(), zipName.c_str(), static_cast<unsigned long long>(full.size),
                    static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.folders),
                    static_cast<unsigned long long>(stats.links));

    // Patches from the most recent earlier versions whose trees are still kept.
    std::vector<std::pair<std::string, Published>> patches;
    // Goes from the newest version backwards. The limit counts patches made, not versions looked
    // at, so one without a kept tree uses no place: with 1.0, 1.1, 1.2 and 1.3 in the history, 1.2
    // missing and a limit of 3, the patches start from 1.3, 1.1 and 1.0. A limit of 0 skips the
    // loop.
    for (auto it = history.rbegin(); it != history.rend() && static_cast<int>(patches.size()) < o.keepPatches; ++it) {
        const std::string oldTree = trees + "/" + *it;
        if (!fs::is_directory(oldTree)) continue;
        const std::string name = o.component + "-" + *it + "-to-" + o.version + ".rtp";
        hovpatch::BuildOptions build;
        build.level = o.level;
        const std::string from = "patch from " + *it + ": ";
        // Set only when the line is shown. The callback refers to from and status, which both live
        // longer than the build that uses it.
        if (status.shown())
            build.progress = [&](const hovpatch::BuildProgress& p) { status.update(from + p.phase, p.done, p.total); };
        hovpatch::BuildStats built;
        const bool made = hovpatch::buildPatch(oldTree, o.tree, folder + "/" + name, build, built, why);
        status.clear();
        // One failed patch ends the release; the guard then takes away the package and the patches
        // made so far.
        if (!made) return fail("patch from " + *it + ": " + why);
        Published item;
        if (!describe(folder, name, "rtp", item, why)) return fail(why);
        if (!o.quiet)
            say("%s %s: patch %s, %llu bytes\n", o.component.c_str(), o.version.c_str(), name.c_str(),
                        static_cast<unsigned long long>(item.size));
        // Added only after the patch was built and measured, so the document cannot list a patch
        // that has no size and checksum.
        patches.emplace_back(*it, item);
    }

    // The tree is kept before the document names the version, so that the next release
    // can always patch from what clients may have installed.
    const std::string keptTree = trees + "/" + o.version;
    // The copy gets a temporary name first, so a copy that breaks off is never taken for a
    // complete base by a later release. It sits beside the final name, which lets the rename below
    // move it in one step.
    const std::string stagedTree = keptTree + ".part-" + tempSuffix();
    // A tree can be left here by an attempt that failed later on, before the version entered the
    // history. It has to go, because a folder cannot be renamed onto one that still has contents.
    if (!removeTree(keptTree)) return fail("cannot clear " + keptTree);
    status.update("keeping the tree for the next release's patches", 0, 0);
    const bool kept = copyTree(o.tree, stagedTree, why);
    status.clear();
    if (!kept) {
        removeTree(stagedTree);
        return fail(why);
    }
    if (::rename(stagedTree.c_str(), keptTree.c_str()) != 0) {
        removeTree(stagedTree);
        return fail("cannot keep the tree as " + keptTree);
    }
    // The serial only grows, even for two releases within one second.
    const int64_t serial = std::max<int64_t>(static_cast<int64_t>(std::time(nullptr)), previousSerial(docPath) + 1);
    const std::string document = documentText(o, serial, full, listed, patches);
    if (!o.signKey.empty()) {
        const std::string comment = "timestamp:" + std::to_string(serial) + "\tfile:" +
                                    fs::path(docPath).filename().string() + "\thashed";
        // The signature covers exactly the string that is written as the document below; text
        // built a second time or changed in between would no longer verify.
        if (!writeFileAtomic(docPath + _Util::Minisign::kSignatureSuffix, sign(document, key, comment), why))
            return fail(why);
    }
    if (!writeFileAtomic(docPath, document, why)) return fail(why);
    // Set directly after the document is in place, so the guard keeps the version folder even if
    // saving the history fails. Removing it then would leave clients with a document naming
    // missing files.
    published = true;
    history.push_back(o.version);
    // The message says that the version was published, since the document is already live although
    // the command ends with the failure status.
    if (!saveHistory(historyPath, history, why)) return fail("published, but " + why);
    if (!o.quiet) std::printf("%s %s: published %s\n", o.component.c_str(), o.version.c_str(), o.document.c_str());
    return kOk;
}

int runRelease(const std::vector<std::string>& args) {
    Options o;
    // A non-zero status ends the command before release creates or clears anything.
    if (const int status = parseOptions(args, o)) return status;
    return release(o);
}

} // namespace

HOV_PUBLISH_COMMAND(g_release, "release", "publish a version of a component: package, patches, update document",
                    kUsageText, runRelease);

} // namespace hovpublish
