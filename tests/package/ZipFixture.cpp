/*
 * Builds zip archives entry by entry through minizip and gives each test a scratch folder to
 * unpack them in. A test describes its entries, writes the archive, may damage bytes found by a
 * marker, unpacks, and then compares the resulting tree, contents and times. SetUp makes the
 * folder and derives the other paths from it, so it must run before they are used; TearDown
 * removes everything below it.
 */
#include "ZipFixture.h"
#include "Scratch.h"
#include "TestFiles.h"

#include <zip.h>

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace ziptest {

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // A failed ASSERT leaves only this function; the calling test runs on, marked as failed.
    ASSERT_NE(zip, nullptr) << path;
    for (const auto& e : entries) {
        zip_fileinfo info {};
        // minizip wants seconds first and months from 0, so June (6) is passed as 5; the year is
        // given in full.
        info.tmz_date = {e.date.second, e.date.minute, e.date.hour, e.date.day, e.date.month - 1, e.date.year};
        info.external_fa = e.external;
        // The high byte names the host system, which tells a reader how to interpret the external
        // attributes; the low byte is zip version 2.0. For Unix: (3 << 8) | 20 = 788.
        const uLong madeBy = (static_cast<uLong>(e.host) << 8) | 20;
        const int method = e.store ? 0 : Z_DEFLATED;
        // Negative window bits select raw deflate without a zlib header, as the zip format
        // requires.
        ASSERT_EQ(ZIP_OK, zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                                  Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                                  Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, 0, 0))
            << e.name;
        if (!e.data.empty()) {
            ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())));
        }
        ASSERT_EQ(ZIP_OK, zipCloseFileInZip(zip));
    }
    ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));
}

std::string readFile(const std::string& path) { return hovtest::readFile(path); }

void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

size_t findInFile(const std::string& path, const std::string& marker) { return readFile(path).find(marker); }

void corruptFile(const std::string& path, size_t offset, size_t count) {
    std::string bytes = readFile(path);
    // Inverting changes every byte it touches and keeps the file size. The range is cut at the end
    // of the file, and an offset of npos changes nothing.
    for (size_t i = offset; i < offset + count && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> tree(const std::string& root) {
    std::set<std::string> items;
    fs::path base(root);
    // A root such as "dest/" ends in an empty path element; dropping it leaves a base that ends in
    // the folder's name.
    if (!base.has_filename()) base = base.parent_path();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: a link is named by its own path, never by its target's.
        const std::string rel = it->path().lexically_relative(base).string();
        // Tested first, because is_directory follows links and would list a link to a folder as a
        // folder.
        if (it->is_symlink())
            items.insert(rel + "@");
        else if (it->is_directory())
            items.insert(rel + "/");
        else
            items.insert(rel);
    }
    return items;
}

time_t localStamp(const ZipDate& d) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0: June 2021 becomes 121 and 5.
    t.tm_year = static_cast<int>(d.year) - 1900;
    t.tm_mon = static_cast<int>(d.month) - 1;
    t.tm_mday = static_cast<int>(d.day);
    t.tm_hour = static_cast<int>(d.hour);
    t.tm_min = static_cast<int>(d.minute);
    t.tm_sec = static_cast<int>(d.second);
    // Lets mktime work out whether daylight saving time applied on that date.
    t.tm_isdst = -1;
    return ::mktime(&t);
}

std::string noise(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

void ZipTest::SetUp() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string; it then
    // holds the real folder name.
    std::string pattern = (fs::path(hovtest::scratchBase()) / "hov-zip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern + "/";
    dest = root + "dest/";
    archive = root + "package.zip";
    fs::create_directories(dest);
}

void ZipTest::TearDown() {
    std::error_code ec;
    // root stays empty when SetUp could not create the folder, and then there is nothing to
    // remove.
    if (!root.empty()) {
        // Read-only folders left by a test must not keep the scratch folder alive.
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
}

} // namespace ziptest
