#pragma once
// Archives written entry by entry with minizip's writer (host byte, attributes, date and
// method chosen per entry), and a scratch folder to unpack them in.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ziptest {

constexpr unsigned HOST_DOS = 0;
constexpr unsigned HOST_UNIX = 3;

struct ZipDate {
    unsigned year = 2021, month = 6, day = 15, hour = 13, minute = 45, second = 30;
};

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned host = HOST_UNIX;
    uint32_t external = 0100644u << 16;
    bool store = false; // stored instead of deflated
    ZipDate date {};

    static ZipEntry file(std::string name, std::string data, uint32_t mode = 0644) {
        return {std::move(name), std::move(data), HOST_UNIX, (0100000u | mode) << 16};
    }
    static ZipEntry folder(std::string name, uint32_t mode = 0755) {
        return {std::move(name), "", HOST_UNIX, (0040000u | mode) << 16};
    }
    static ZipEntry link(std::string name, std::string target) {
        return {std::move(name), std::move(target), HOST_UNIX, 0120777u << 16};
    }
    static ZipEntry dos(std::string name, std::string data, uint32_t attributes) {
        return {std::move(name), std::move(data), HOST_DOS, attributes};
    }
};

// Writes the archive; fails the test when minizip refuses.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Offset of the first occurrence of `marker` in the file, or std::string::npos.
size_t findInFile(const std::string& path, const std::string& marker);
// Flips the bits of `count` bytes at `offset`.
void corruptFile(const std::string& path, size_t offset, size_t count);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Every item below `root` as a relative path ("a/", "a/b", "link@" for links), not
// following links.
std::set<std::string> tree(const std::string& root);
// Local time of the broken-down date, as mktime gives it.
time_t localStamp(const ZipDate& date);
// Text that does not compress: a reproducible pseudo-random byte string.
std::string noise(size_t size, unsigned seed);

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string root;    // holds everything the test makes
    std::string dest;    // root + "dest/", the folder unpacked into
    std::string archive; // root + "package.zip"
};

} // namespace ziptest
