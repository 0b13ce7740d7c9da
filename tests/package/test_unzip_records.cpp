// The telemetry a failed extraction leaves, as a loopback receiver sees it.
#include "PatchApplyZIP.h"
#include "TestServer.h"
#include "ZipFixture.h"

#include "LogReporter.h"
#include "Util.h"

#include <rapidjson/document.h>

#include <filesystem>

using namespace Launcher;
using namespace ziptest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Record {
    std::string name;
    std::map<std::string, std::string> values; // payload members, numbers as text
};

// Flattens the bodies of all received requests into one list, in the order the server holds them.
// A body that is not a JSON array fails the test, but the loop goes on so that the remaining
// records can still be compared.
std::vector<Record> recordsIn(const hovtest::TestServer& server) {
    std::vector<Record> out;
    for (const auto& request : server.requests()) {
        rapidjson::Document doc;
        doc.Parse(request.body.c_str());
        if (!doc.IsArray()) {
            ADD_FAILURE() << request.body;
            continue;
        }
        for (const auto& r : doc.GetArray()) {
            Record record {r["LogName"].GetString(), {}};
            EXPECT_STREQ("error", r["LogClass"].GetString());
            // The payload is optional; without it values stays empty. Any member that is not a
            // string is read as an unsigned 64-bit number, so 21 becomes "21".
            if (r.HasMember("~"))
                for (const auto& m : r["~"].GetObject())
                    record.values[m.name.GetString()] = m.value.IsString() ? m.value.GetString() : std::to_string(m.value.GetUint64());
            out.push_back(std::move(record));
        }
    }
    return out;
}

class UnzipRecords : public ZipTest {};

TEST_F(UnzipRecords, eachFailureSendsItsRecordAndRefusalsNameTheEntry) {
    hovtest::TestServer server;
    server.on("/rum", hovtest::respond::status(200, "{}"));
    auto& reporter = _Util::TSingletone<RUM::LogReporter>::getInstance();
    // Hands the settings over once: a caller already at revision 1 gets false and keeps what it
    // has.
    reporter.init([url = server.url("/rum")](std::string& u, std::string& key, int& revision) {
        if (revision == 1) return false;
        u = url;
        key = "k";
        revision = 1;
        return true;
    });

    // The text is 21 bytes long, which is the l@fnSize expected below.
    writeFile(root + "broken.zip", "not an archive at all");
    EXPECT_EQ(FAIL_TO_OPEN_ZIP_FILE, PatchApply::unzip(root + "broken.zip", dest));

    writeZip(archive, {ZipEntry::file("../up.txt", "x")});
    EXPECT_EQ(FAIL_TO_UNZIP, PatchApply::unzip(archive, dest));

    // Stored content has no compressed stream to upset, so a damaged byte can only show up in the
    // entry's checksum.
    auto body = ZipEntry::file("data.bin", noise(1 << 20, 5));
    body.store = true;
    writeZip(archive, {body});
    // The content follows the name in a ZIP entry, so skipping the 8 characters of the name and
    // 5000 more lands well inside the 1 MiB of noise.
    corruptFile(archive, findInFile(archive, "data.bin") + 8 + 5000, 1);
    EXPECT_EQ(FAIL_TO_READ_ZIP_ITEM, PatchApply::unzip(archive, dest));

    writeFile(dest + "busy/inside", "kept"); // no record: the log line says it all
    // The archive has a file where dest has a folder with something in it.
    writeZip(archive, {ZipEntry::file("busy", "x")});
    EXPECT_EQ(FAIL_TO_REMOVE_DIRECTORY, PatchApply::unzip(archive, dest));

    reporter.onExiting(); // sends what is queued
    const auto records = recordsIn(server);
    // Four extractions failed but only three records may arrive, in the order of the calls. Each
    // payload is compared as a whole map, so an extra member fails as well as a missing one.
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("unzip.openfail", records[0].name);
    EXPECT_EQ((std::map<std::string, std::string> {{"s@fn", root + "broken.zip"}, {"l@fnSize", "21"}}), records[0].values);
    EXPECT_EQ("unzipError", records[1].name);
    EXPECT_EQ((std::map<std::string, std::string> {{"s@result", "FAIL_TO_UNZIP"}, {"s@api", "_checkEntryName"}, {"s@fn", "../up.txt"}}),
              records[1].values);
    EXPECT_EQ("unzipError", records[2].name);
    EXPECT_EQ((std::map<std::string, std::string> {
                  {"s@result", "FAIL_TO_READ_ZIP_ITEM"}, {"s@api", "_unZipCurrentFile"}, {"s@fn", "data.bin"}}),
              records[2].values);
}

} // namespace
