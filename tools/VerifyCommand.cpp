// hov-publish verify: a published CDN folder checked the way a launcher will meet it,
// with the launcher's own document reader, checksum check and patch applier.
#include "Command.h"
#include "Manifest.h"
#include "Minisign.h"
#include "PatchApplyRTP.h"
#include "PublishFiles.h"
#include "Repair.h"
#include "Trust.h"
#include "UpdateInfo.h"
#include "Sha256.h"
#include "ZipArchive.h"
#include "ZipEntryReader.h"
#include "ZipHost.h"
#include "sysbase/TreeWalk.h"

#include <rapidjson/document.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

namespace hovpublish {
namespace {

namespace fs = std::filesystem;

const char kUsageText[] =
    "usage: hov-publish verify CDN_DIR [--key PUBLIC_KEY]... [--state DIR] [--document PATH]...\n"
    "                          [--quiet]\n"
    "\n"
    "Checks what CDN_DIR serves as a launcher will meet it: every update document parses,\n"
    "every file it names (full package, manifest and patches) is there with the size and\n"
    "SHA-256 checksum it gives, and it has not expired; the manifest is one a launcher\n"
    "accepts and lists exactly what the full package holds (kind, size, SHA-256, link\n"
    "target). Each fault is named on its own line.\n"
    "\n"
    "  --key FILE       a minisign public key the launchers trust (repeat for several): each\n"
    "                   document must then carry a valid signature DOC.minisig by one of\n"
    "                   them and a serial, as a launcher with keys demands\n"
    "  --state DIR      the publisher state (as given to release --state, or the folder\n"
    "                   holding the states of several components, such as CDN_DIR.state):\n"
    "                   every patch is also applied to a copy of the tree it starts from and\n"
    "                   must give the tree of the document's version\n"
    "  --document PATH  check only this document (a path inside CDN_DIR; repeatable). By\n"
    "                   default every update.json and every other .json file holding an\n"
    "                   \"update\" with a \"full\" item\n"
    "  --quiet          name the faults only\n"
    "\n"
    "Exit status: 0 no fault, 1 faults found (each named on standard error), 2 bad arguments.\n";

struct Options {
    std::string cdn, state;
    std::vector<std::string> keys, documents;
    bool quiet = false;
};

// Tallies for the whole run, shared by the checks. checkDocument() and checkManifest() also
// compare the fault count before and after a step to learn whether it found something, so a fault
// must be counted through fault().
struct Report {
    int faults = 0;
    int files = 0;
    int patchesApplied = 0;
    void fault(const std::string& text) {
        ++faults;
        printError("verify", text);
    }
};

// Returns 0 when the options can be used, or kUsage once the reason is printed. The folders are
// tested here, before any key or document is read.
int parseOptions(const std::vector<std::string>& args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quiet" || a == "-q") {
            o.quiet = true;
            continue;
        }
        if (a == "--key" || a == "--state" || a == "--document") {
            if (i + 1 >= args.size()) {
                printError("verify", a + " needs a value");
                return kUsage;
            }
            // The next argument is taken as the value whatever it looks like, so "--key --quiet"
            // names a key file called --quiet. Keys and documents add up, while a second --state
            // replaces the first.
            const std::string& value = args[++i];
            if (a == "--key") o.keys.push_back(value);
            else if (a == "--document") o.documents.push_back(value);
            else o.state = value;
            continue;
        }
        if (a.rfind("-", 0) == 0 || !o.cdn.empty()) {
            printError("verify", "unknown option or argument " + a + "\n\n" + kUsageText);
            return kUsage;
        }
        o.cdn = a;
    }
    if (o.cdn.empty()) {
        printError("verify", std::string("missing CDN_DIR\n\n") + kUsageText);
        return kUsage;
    }
    if (!fs::is_directory(o.cdn)) {
        printError("verify", "not a folder: " + o.cdn);
        return kUsage;
    }
    if (!o.state.empty() && !fs::is_directory(o.state)) {
        printError("verify", "the state folder does not exist: " + o.state);
        return kUsage;
    }
    // These paths are joined to CDN_DIR later, so one that could lead out of it is refused up
    // front.
    for (const std::string& d : o.documents)
        if (!isSafeRelativePath(d)) {
            printError("verify", "unusable --document " + d + ": a relative path inside CDN_DIR");
            return kUsage;
        }
    return 0;
}

// The first difference between two trees as a user sees them (kind, permission bits,
// content, link target); "" when they are the same.
std::string firstDifference(const fs::path& want, const fs::path& got) {
    std::map<std::string, std::string> a, b;
    // Maps each path to one string holding everything that is compared, so two items are equal
    // when their strings are. A plain file of mode 0644 gives "33188:" and its SHA-256; a link
    // gives its mode and target, a folder its mode alone.
    auto collect = [](const fs::path& root, std::map<std::string, std::string>& out) {
        sysbase::TreeWalk walk;
        walk.visit = [&](const sysbase::TreeItem& item) {
            const struct stat& st = item.st;
            // The mask keeps the file type and the rwx bits and drops set-user-ID, set-group-ID
            // and sticky. Owner and times are not compared either.
            std::string seen = std::to_string(st.st_mode & 0170777) + ":";
            std::string why;
            std::error_code ec;
            if (S_ISLNK(st.st_mode)) seen += fs::read_symlink(root / item.path, ec).string();
            else if (S_ISREG(st.st_mode)) seen += sha256File((root / item.path).string(), why);
            out[item.path] = seen;
            if (ec) return sysbase::Step::Stop;
            return sysbase::Step::Continue;
        };
        walk.fault = [](sysbase::WalkFault kind, const std::string&, int) {
            return kind == sysbase::WalkFault::Read ? sysbase::Step::Continue : sysbase::Step::Stop;
        };
        walk.run(root.string());
    };
    collect(want, a);
    collect(got, b);
    // The maps are sorted, so the answer does not depend on the order of the walk: it is the first
    // path in byte order that is missing or differs. Extra paths are looked for only when there is
    // none.
    for (const auto& [path, seen] : a) {
        const auto other = b.find(path);
        if (other == b.end()) return path + " is missing";
        if (other->second != seen) return path + " differs";
    }
    for (const auto& [path, seen] : b)
        if (!a.count(path)) return path + " is extra";
    return "";
}

// Where the kept trees of the document's component are: DIR/trees (the state of one
// component), else DIR/<document folder>/trees or DIR/<component>/trees.
std::string treesFor(const std::string& state, const std::string& document, const std::string& component) {
    // For state S, document game/update.json and component launcher the order is S/trees,
    // S/game/trees, S/launcher/trees. A document at the top of the CDN folder has no parent path,
    // so its second candidate is S/trees again.
    for (const std::string& candidate : {state + "/trees", state + "/" + fs::path(document).parent_path().string() +
                                                                 "/trees", state + "/" + component + "/trees"})
        if (fs::is_directory(candidate)) return candidate;
    return "";
}

// Applies the patch to a scratch copy of the kept tree of version from, then compares the result
// with the kept tree of the document's version. Each step runs only if the one before it worked,
// so one patch adds at most one fault here.
void checkPatch(const Options& o, const std::string& document, const Launcher::CUpdateINFO& doc,
                const std::string& from, const std::string& patchPath, Report& report) {
    const std::string trees = treesFor(o.state, document, doc.name);
    const std::string base = trees + "/" + from, target = trees + "/" + doc.version;
    // With no trees folder, base would be an absolute path such as /1.0, so trees.empty() has to
    // be tested first.
    if (trees.empty() || !fs::is_directory(base)) {
        report.fault(document + ": the patch from " + from + " cannot be checked: no tree of " + from +
                     " in the state folder " + o.state);
        return;
    }
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/hov-verify-XXXXXX";
    if (!::mkdtemp(pattern)) {
        report.fault("cannot make a scratch folder in /tmp");
        return;
    }
    const std::string work = std::string(pattern) + "/tree";
    std::string why;
    if (!copyTree(base, work, why)) {
        report.fault(why);
    } else if (const Launcher::RESULT_CODE code = Launcher::PatchApply::applyRTP(patchPath.c_str(), work.c_str());
               code != Launcher::SUCCESS) {
        report.fault(document + ": the patch from " + from + " (" + patchPath + ") does not apply to " + from +
                     " as kept in " + base + ": " + Launcher::toString(code));
    } else if (!fs::is_directory(target)) {
        report.fault(document + ": no tree of " + doc.version + " in the state folder to compare the patch with");
    } else if (const std::string diff = firstDifference(target, work); !diff.empty()) {
        report.fault(document + ": the patch from " + from + " does not give version " + doc.version + ": " + diff);
    } else {
        ++report.patchesApplied;
    }
    // Runs after success and fault alike, which is why the branches above do not return.
    removeTree(pattern);
}

// Checks one file that a document names, in the order path, presence, size, checksum and, for a
// patch, a trial run. from is the version a patch starts at and is empty for the manifest and the
// full package.
void checkItem(const Options& o, const std::string& document, const Launcher::CUpdateINFO& doc,
               const std::string& from, const Launcher::CUpdateINFO::Item& item, Report& report) {
    // The manifest is recognised by its address, so the caller must pass doc.manifest itself; a
    // copy would be called the full package in the messages.
    const std::string what = !from.empty()                    ? "the patch from " + from
                             : &item == &doc.manifest ? std::string("the manifest")
                                                      : std::string("the full package");
    if (!isSafeRelativePath(item.url)) {
        report.fault(document + ": " + what + " is named by a path outside the CDN folder: " + item.url);
        return;
    }
    const std::string path = o.cdn + "/" + item.url;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        report.fault(document + ": names " + item.url + " (" + what + "), which is missing");
        return;
    }
    ++report.files;
    const uint64_t size = fs::file_size(path, ec);
    // A size of 0 in the document skips this test. A wrong size ends the check here, without
    // hashing a file already known to be different.
    if (item.size && size != item.size) {
        report.fault(item.url + ": " + std::to_string(size) + " bytes, but " + document + " says " +
                     std::to_string(item.size) + " (damaged or replaced)");
        return;
    }
    if (item.checksum.empty()) report.fault(document + ": " + what + " has no checksum");
    else if (!item.verify(path))
        report.fault(item.url + ": its checksum is not the " + item.checksum + " that " + document + " names (damaged or replaced)");
    if (!from.empty() && !o.state.empty() && item.type == Launcher::FileType::RTP)
        checkPatch(o, document, doc, from, path, report);
}

// The manifest against the full package, entry by entry, as a launcher's repair will use them.
void checkManifest(const Options& o, const std::string& document, const Launcher::CUpdateINFO& doc,
                   bool packageSound, Report& report) {
    using namespace Launcher;
    // A document without a manifest gets a notice, not a fault, so this does not change the exit
    // status.
    if (doc.manifest.url.empty()) {
        if (!o.quiet)
            std::printf("%s: no manifest (published before manifests existed): launchers cannot verify this version\n",
                        document.c_str());
        return;
    }
    // checkItem() returns nothing, so the count tells whether it found the manifest faulty; such a
    // file is not parsed.
    const int faults = report.faults;
    checkItem(o, document, doc, "", doc.manifest, report);
    if (report.faults != faults) return;
    std::string text, why;
    Manifest manifest;
    if (!readText(o.cdn + "/" + doc.manifest.url, text, why) || !manifest.parse(text, why)) {
        report.fault(doc.manifest.url + ": a launcher refuses this manifest: " + why);
        return;
    }
    // A package found faulty is named already; comparing with it would only repeat that.
    PatchApply::ZipArchive archive;
    if (!packageSound || archive.open((o.cdn + "/" + doc.full.url).c_str()) != PatchApply::ZipArchive::OK) return;
    // Holds pointers to the archive's own entries, so archive must outlive it. Entries that
    // entryPath() turns into an empty path are left out of the comparison.
    std::map<std::string, const PatchApply::ZipEntryInfo*> inPackage;
    for (const auto& e : archive.entries())
        if (const std::string path = Repair::entryPath(e.name); !path.empty()) inPackage.emplace(path, &e);
    PatchApply::ZipEntryReader reader;
    auto fault = [&](const std::string& path, const std::string& what) {
        report.fault(doc.manifest.url + ": " + path + " " + what + " in " + doc.full.url);
    };
    // Each match is removed from inPackage, so what is left after the loop is what the manifest
    // does not list. A path listed twice in the manifest is reported missing the second time.
    for (const ManifestEntry& m : manifest.entries()) {
        const auto found = inPackage.find(m.path);
        if (found == inPackage.end()) {
            fault(m.path, "is missing");
            continue;
        }
        const PatchApply::ZipEntryInfo& e = *found->second;
        inPackage.erase(found);
        // What the external attributes mean depends on the system that wrote the entry, so its
        // host has to be asked. A name ending in a slash also marks a folder, but an entry already
        // found to be a link stays a link.
        const PatchApply::ZipHost& host = PatchApply::getZipHost(e.host());
        const bool isLink = host.isSymlink(e.external);
        const bool isDir = !isLink && (host.isDirectory(e.external) || e.name.back() == '/');
        const ManifestEntry::Type type = isLink ? ManifestEntry::LINK : isDir ? ManifestEntry::DIR : ManifestEntry::FILE;
        if (type != m.type) {
            fault(m.path, std::string("is no ") + m.typeName());
            continue;
        }
        if (type == ManifestEntry::DIR) continue;
        _Util::Sha256Stream digest;
        std::string target;
        // Content arrives in pieces, so the hash and the link target are built up as it is read. A
        // link's target is its content in the archive.
        const RESULT_CODE read = reader.read(archive, e, [&](const unsigned char* data, size_t size) {
            digest.update(data, size);
            if (type == ManifestEntry::LINK) target.append(reinterpret_cast<const char*>(data), size);
            return SUCCESS;
        });
        // At most one fault per entry: digest and target mean nothing after a failed read, and a
        // wrong size already implies other content.
        if (read != SUCCESS) fault(m.path, std::string("cannot be read (") + toString(read) + ")");
        else if (e.size != m.size) fault(m.path, "has " + std::to_string(e.size) + " bytes, not " + std::to_string(m.size));
        else if (type == ManifestEntry::FILE && digest.hexDigest() != m.sha256) fault(m.path, "has another SHA-256");
        else if (type == ManifestEntry::LINK && target != m.target) fault(m.path, "points elsewhere");
    }
    // The wording completes the text of the fault lambda: "PATH is not in the manifest but in
    // PACKAGE".
    for (const auto& [path, entry] : inPackage) fault(path, "is not in the manifest but");
}

// Verifies the text that checkDocument() read and parsed, not a second reading of the file, so the
// signature and the parsed document concern the same bytes.
void checkSignature(const Options& o, const std::vector<_Util::Minisign::PublicKey>& keys,
                    const std::string& document, const std::string& text, Report& report) {
    const std::string sigPath = o.cdn + "/" + document + _Util::Minisign::kSignatureSuffix;
    std::string signature, why;
    if (!fs::is_regular_file(sigPath)) {
        report.fault(document + ": no signature " + document + _Util::Minisign::kSignatureSuffix +
                     " (launchers with keys refuse it)");
        return;
    }
    if (!readText(sigPath, signature, why)) {
        report.fault(why);
        return;
    }
    if (_Util::Minisign::verify(text, signature, keys, why) != _Util::Minisign::Verdict::Valid)
        report.fault(document + ": bad signature: " + why);
}

// Reading and parsing must succeed, as everything after them works on doc. From there on each
// check adds its faults and the next one still runs, so one run can name several.
void checkDocument(const Options& o, const std::vector<_Util::Minisign::PublicKey>& keys,
                   const std::string& document, Report& report) {
    const std::string path = o.cdn + "/" + document;
    std::string text, why;
    if (!readText(path, text, why)) {
        report.fault(document + ": " + why);
        return;
    }
    Launcher::CUpdateINFO doc;
    doc.setJSONPath(document);
    if (const Launcher::RESULT_CODE code = doc.loadJSON(text.c_str()); code != Launcher::SUCCESS) {
        report.fault(document + ": not an update document a launcher can read (" + Launcher::toString(code) + ")");
        return;
    }
    if (!keys.empty()) {
        checkSignature(o, keys, document, text, report);
        // A negative serial stands for a document without one; it matters only when keys are
        // given.
        if (doc.serial < 0) report.fault(document + ": no \"serial\" (launchers with keys refuse it)");
    }
    // A document without an expiry passes this step. A time equal to the current second already
    // counts as expired.
    if (!doc.expires.empty()) {
        int64_t expires = 0;
        if (!Launcher::Trust::parseRFC3339(doc.expires, expires))
            report.fault(document + ": unreadable \"expires\" " + doc.expires);
        else if (expires <= static_cast<int64_t>(std::time(nullptr)))
            report.fault(document + ": expired at " + doc.expires + " (launchers refuse it: release again)");
    }
    // If checkItem() leaves this count unchanged, the full package is sound, and only then does
    // checkManifest() open it.
    const int faults = report.faults;
    checkItem(o, document, doc, "", doc.full, report);
    checkManifest(o, document, doc, report.faults == faults, report);
    for (const auto& [from, item] : doc.items) checkItem(o, document, doc, from, item, report);
    if (!o.quiet)
        std::printf("%s: %s %s, %zu patch%s\n", document.c_str(), doc.name.c_str(), doc.version.c_str(),
                    doc.items.size(), doc.items.size() == 1 ? "" : "es");
}

// Prepares what the documents share, then checks them in turn. Unusable arguments or key files end
// the run before the first document; from then on faults are counted and the run goes on.
int runVerify(const std::vector<std::string>& args) {
    Options o;
    if (const int status = parseOptions(args, o)) return status;
    std::vector<_Util::Minisign::PublicKey> keys;
    for (const std::string& path : o.keys) {
        std::string text, why;
        std::vector<_Util::Minisign::PublicKey> parsed;
        if (!readText(path, text, why)) {
            printError("verify", why);
            return kUsage;
        }
        if (!_Util::Minisign::parsePublicKeys(text, parsed, why)) {
            printError("verify", path + ": " + why);
            return kUsage;
        }
        keys.insert(keys.end(), parsed.begin(), parsed.end());
    }
    // libsodium is needed only for signatures, so it is set up once before the first document and
    // only when there are keys.
    if (!keys.empty() && !_Util::Minisign::initialise()) {
        printError("verify", "cannot initialise libsodium");
        return kFailed;
    }
    Report report;
    std::vector<std::string> documents = o.documents.empty() ? findDocuments(o.cdn) : o.documents;
    // Without this, a folder holding no documents would pass with no fault.
    if (documents.empty()) report.fault(o.cdn + ": no update document found");
    for (const std::string& document : documents) checkDocument(o, keys, document, report);
    // With --quiet the summary still appears when there are faults.
    if (!o.quiet || report.faults)
        std::printf("%zu document%s, %d file%s checked, %d patch%s applied: %d fault%s\n", documents.size(),
                    documents.size() == 1 ? "" : "s", report.files, report.files == 1 ? "" : "s",
                    report.patchesApplied, report.patchesApplied == 1 ? "" : "es", report.faults,
                    report.faults == 1 ? "" : "s");
    return report.faults ? kFailed : kOk;
}

} // namespace

HOV_PUBLISH_COMMAND(g_verify, "verify", "check a published CDN folder as a launcher will meet it", kUsageText,
                    runVerify);

} // namespace hovpublish
