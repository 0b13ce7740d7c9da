// Runs every file of the hostile corpus through the launcher's own code (package
// extraction, patch apply through the library, update documents) and checks the outcome
// listed in expected.tsv, with nothing written outside the destination: the folder
// around it, holding sibling canaries, is listed before and after.
#include "FsSnapshot.h"
#include "FuzzCommon.h"
#include "PatchApplyRTP.h"
#include "PatchApplyZIP.h"
#include "UpdateInfo.h"
#include "expapply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Launcher;

namespace {

const std::string kCorpus = HOV_HOSTILE_CORPUS;
// Where an absolute name or link in the corpus would land if it were followed.
const char* const kProbes[] = {"/tmp/hov-hostile-absolute.txt", "/tmp/hov-hostile-link.txt"};

struct Expected {
    std::string file, outcome, what;
};

std::vector<Expected> readTable() {
    std::vector<Expected> table;
    std::ifstream in(kCorpus + "/expected.tsv");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Expected e;
        std::getline(fields, e.file, '\t');
        std::getline(fields, e.outcome, '\t');
        std::getline(fields, e.what);
        table.push_back(e);
    }
    return table;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The expected outcome may list alternatives ("A|B") where the machine decides, such as
// which of two checks refuses a size claim first.
bool oneOf(const std::string& outcome, const std::string& expected) {
    std::istringstream alternatives(expected);
    for (std::string one; std::getline(alternatives, one, '|');)
        if (one == outcome) return true;
    return false;
}

struct LibraryResult {
    int code = -1;
    std::string message;
};

int keepMessage(uint32_t id, void* data, void* user) {
    if (id == EXAPATCH_CALLBACK_ERROR_TEXT) static_cast<LibraryResult*>(user)->message = static_cast<const char*>(data);
    return EXAPATCH_CALLBACK_CONTINUE;
}

// The library's own code and message, through its six calls.
LibraryResult applyThroughLibrary(const std::string& patch, const std::string& dir) {
    LibraryResult result;
    const std::wstring patchW(patch.begin(), patch.end()), dirW(dir.begin(), dir.end());
    const wchar_t* files[] = {patchW.c_str()};
    ExaPatchStream* stream = nullptr;
    if ((result.code = ExaPatchApplyOpenFileArrayAsStreamW(&stream, files, 1, 1, 0)) != EXAPATCH_SUCCESS) return result;
    const uint64_t channel = ExaPatchApplyOpen();
    ExaPatchApplySetBuffering(channel, 0x4000, 0);
    result.code = ExaPatchApplyDoEntireFile(channel, stream, dirW.c_str(), 0, 0, 0, 0, 0, keepMessage, &result);
    ExaPatchApplyClose(channel);
    ExaPatchApplyCloseStream(stream);
    return result;
}

class HostileCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        hovfuzz::setUpProcess();
        m_root = hovfuzz::makeTempDir("hov-hostile");
        m_dest = m_root + "/dest";
        ::mkdir((m_root + "/outside").c_str(), 0755);
        hovfuzz::writeFile(m_root + "/outside/canary.txt", "outside canary\n");
        hovfuzz::writeFile(m_root + "/canary.txt", "sibling canary\n");
        ::symlink("outside/canary.txt", (m_root + "/canary.link").c_str());
        for (const char* probe : kProbes) ::unlink(probe);
    }
    void TearDown() override { hovfuzz::removeTree(m_root); }

    // A destination that already holds an install: the patch target's tree, a file the
    // archives may try to reach through a link, and a link of its own that points out.
    void makeDestination() {
        hovfuzz::removeTree(m_dest);
        hovfuzz::writePatchBaseTree(m_dest);
        hovfuzz::writeFile(m_dest + "/old.txt", "installed before\n");
        ::symlink("../outside", (m_dest + "/escape").c_str());
    }

    void checkNothingOutside(const hovfuzz::Listing& around) {
        EXPECT_EQ(hovfuzz::describeDiff(around, hovfuzz::listTree(m_root, "dest")), "");
        for (const char* probe : kProbes) EXPECT_NE(::access(probe, F_OK), 0) << probe;
    }

    void runZip(const Expected& e) {
        makeDestination();
        const hovfuzz::Listing around = hovfuzz::listTree(m_root, "dest");
        const hovfuzz::Listing before = hovfuzz::listTree(m_dest);
        const std::string outcome = toString(PatchApply::unzip(kCorpus + "/" + e.file, m_dest + "/"));
        EXPECT_TRUE(oneOf(outcome, e.outcome)) << outcome << ", expected " << e.outcome;
        checkNothingOutside(around);
        // What was there before is still there, unchanged (entries that were unpacked
        // before the refusal may stay beside it).
        const hovfuzz::Listing after = hovfuzz::listTree(m_dest);
        for (const auto& [name, seen] : before) {
            const auto it = after.find(name);
            EXPECT_TRUE(it != after.end() && it->second == seen) << name << " was changed";
        }
    }

    void runPatch(const Expected& e) {
        makeDestination();
        const hovfuzz::Listing around = hovfuzz::listTree(m_root, "dest");
        const hovfuzz::Listing before = hovfuzz::listTree(m_dest);
        const std::string patch = kCorpus + "/" + e.file;

        const LibraryResult library = applyThroughLibrary(patch, m_dest);
        EXPECT_EQ(Launcher::RTPatchError::toString(library.code), e.outcome);
        EXPECT_FALSE(library.message.empty()) << "no reason given";
        EXPECT_EQ(hovfuzz::describeDiff(before, hovfuzz::listTree(m_dest)), "");

        // The launcher's own call maps every refusal to one code; applyRTP moves the
        // process into the folder, so the test moves back.
        const std::filesystem::path cwd = std::filesystem::current_path();
        EXPECT_EQ(toString(Launcher::PatchApply::applyRTP(patch.c_str(), (m_dest + "/").c_str())),
                  std::string("FAIL_TO_APPLY_RTP"));
        std::filesystem::current_path(cwd);
        EXPECT_EQ(hovfuzz::describeDiff(before, hovfuzz::listTree(m_dest)), "");
        checkNothingOutside(around);
    }

    void runDocument(const Expected& e) {
        Launcher::CUpdateINFO info;
        info.setJSONPath("linux/app_game/update.json");
        ASSERT_EQ(info.loadJSON(hovfuzz::readFile(kCorpus + "/" + e.file).c_str()), SUCCESS);
        std::vector<const Launcher::CUpdateINFO::Item*> items;
        if (info.getFullVersion()->isValid()) items.push_back(info.getFullVersion());
        for (const auto& [from, item] : info.items) items.push_back(&item);
        ASSERT_EQ(items.size(), 1u) << "each document names one item";
        const std::string name = items[0]->localName();
        // An item that names no file is refused by the component update with INVALID_ITEM.
        EXPECT_EQ(name.empty() ? "INVALID_ITEM" : "name:" + name, e.outcome);
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos);
    }

    std::string m_root, m_dest;
};

TEST_F(HostileCorpus, everyFileIsRefusedAndNothingOutsideChanges) {
    const std::vector<Expected> table = readTable();
    ASSERT_FALSE(table.empty());
    std::set<std::string> listed;
    for (const Expected& e : table) {
        SCOPED_TRACE(e.file + ": " + e.what);
        listed.insert(e.file);
        if (startsWith(e.file, "zip_")) runZip(e);
        else if (startsWith(e.file, "patch_")) runPatch(e);
        else if (startsWith(e.file, "doc_")) runDocument(e);
        else ADD_FAILURE() << "no kind for " << e.file;
    }
    // A file added to the corpus without an expected outcome would never run.
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        const std::string name = entry.path().filename();
        if (name != "expected.tsv") {
            EXPECT_TRUE(listed.count(name)) << name << " has no expected outcome";
        }
    }
}

} // namespace
