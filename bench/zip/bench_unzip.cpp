// Package extraction speed: builds a mixed archive, or unpacks one with the launcher's
// extractor and prints the wall time, so that compare.sh can set it beside other tools.
//   bench_unzip make ARCHIVE MIB   archive of about MIB MiB of content
//   bench_unzip run ARCHIVE DEST   unpack, print "seconds bytes"
#include "PatchApplyZIP.h"

#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Half the content does not compress (like media), half is text (like scripts and data).
void fillNoise(std::mt19937_64& gen, std::string& out, size_t size) {
    out.resize(size);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = gen();
        std::memcpy(&out[i], &v, 8);
    }
}

void fillText(std::mt19937_64& gen, std::string& out, size_t size) {
    static const char* words[] = {"player", "level", "texture", "shader", "config", "value", "enemy",
                                  "spawn",  "vector", "float",  "string", "return", "if",    "else",
                                  "for",    "while",  "mesh",   "sound",  "quest",  "item",  "{",   "}", "=", ";"};
    out.clear();
    out.reserve(size);
    while (out.size() < size) {
        out += words[gen() % (sizeof words / sizeof *words)];
        out += (gen() % 9 == 0) ? '\n' : ' ';
        if (gen() % 5 == 0) out += std::to_string(gen() % 100000);
    }
    // The loop can end up to one token past size, so the surplus is cut off, which may split the
    // last word or number.
    out.resize(size);
}

bool addEntry(zipFile zip, const std::string& name, const std::string& data, int level) {
    zip_fileinfo info {};
    // A fixed date, noon on 1 January 2024, keeps the entry headers the same each time the archive
    // is built.
    info.tmz_date = {0, 0, 12, 1, 0, 2024};
    // Unix modes sit in the upper 16 bits, here a regular file with rw-r--r--. The version-made-by
    // argument below has host 3 (Unix) in its high byte, which tells a reader to take these bits
    // as a Unix mode.
    info.external_fa = 0100644u << 16;
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, (3 << 8) | 20, 0,
                                data.size() >= 0xffffffffu) != ZIP_OK)
        return false;
    // The write call takes an unsigned length, so content goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls, and empty data none.
    for (size_t at = 0; at < data.size(); at += 1u << 30) {
        const size_t n = std::min<size_t>(data.size() - at, 1u << 30);
        if (zipWriteInFileInZip(zip, data.data() + at, static_cast<unsigned>(n)) != ZIP_OK) return false;
    }
    return zipCloseFileInZip(zip) == ZIP_OK;
}

int make(const char* archive, size_t mib) {
    zipFile zip = zipOpen64(archive, APPEND_STATUS_CREATE);
    if (!zip) return 1;
    std::mt19937_64 gen(42);
    std::string data;
    // With MIB 64 each large file is 8 MiB, and the four together hold 32 MiB.
    const size_t total = mib << 20, large = total / 8; // four large files make half the content
    for (int i = 0; i < 4; ++i) {
        (i % 2 ? fillText : fillNoise)(gen, data, large);
        if (!addEntry(zip, "Data/pak" + std::to_string(i) + ".bin", data, Z_DEFAULT_COMPRESSION)) return 1;
    }
    size_t small = 0;
    // Adds files of 512 to 98815 bytes until they hold the other half, so the content passes the
    // requested total by less than one file.
    for (int i = 0; small < total / 2; ++i) {
        const size_t size = 512 + gen() % (96 << 10);
        (i % 2 ? fillText : fillNoise)(gen, data, size);
        // 37 and 11 share no factor, so the numbers run through 407 different folders before one
        // repeats. File 38 becomes Assets/d1/s5/f38.dat.
        const std::string name = "Assets/d" + std::to_string(i % 37) + "/s" + std::to_string(i % 11) + "/f" + std::to_string(i) +
                                 (i % 2 ? ".txt" : ".dat");
        if (!addEntry(zip, name, data, Z_DEFAULT_COMPRESSION)) return 1;
        small += size;
    }
    return zipClose(zip, nullptr) == ZIP_OK ? 0 : 1;
}

int run(const char* archive, const char* dest) {
    // Only the unzip call lies between the two clock readings, and changes to the system time do
    // not move a steady clock.
    const auto start = std::chrono::steady_clock::now();
    const auto result = Launcher::PatchApply::unzip(archive, dest);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != Launcher::SUCCESS) {
        std::fprintf(stderr, "unzip failed: %s\n", Launcher::toString(result));
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // strtoul gives 0 for text that is not a number, and make then writes just the four large
    // entries, all empty.
    if (argc == 4 && std::strcmp(argv[1], "make") == 0) return make(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_unzip make ARCHIVE MIB | run ARCHIVE DEST\n");
    return 2;
}
