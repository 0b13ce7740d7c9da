// Writes a game-like install tree for the benchmark: half of the bytes do not compress
// (like media), half are text (like scripts and data); a few large files hold half of
// the content, thousands of small ones in nested folders the other half. The same seed
// gives the same tree, so runs on different days measure the same thing.
//   bench_tree DIR MIB
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

void fillNoise(std::mt19937_64& gen, std::string& out, size_t size) {
    out.resize(size);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t v = gen();
        std::memcpy(&out[i], &v, 8);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(gen());
}

void fillText(std::mt19937_64& gen, std::string& out, size_t size) {
    static const char* const words[] = {"player", "level",  "texture", "shader", "config", "value", "enemy", "spawn",
                                        "vector", "float",  "string",  "return", "if",     "else",  "for",   "while",
                                        "mesh",   "sound",  "quest",   "item",   "{",      "}",     "=",     ";"};
    out.clear();
    out.reserve(size + 32);
    while (out.size() < size) {
        const uint64_t r = gen();
        out += words[r % (sizeof words / sizeof *words)];
        out += (r >> 8) % 9 == 0 ? '\n' : ' ';
        if ((r >> 16) % 5 == 0) out += std::to_string((r >> 24) % 100000);
    }
    out.resize(size);
}

bool writeFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_tree DIR MIB\n");
        return 2;
    }
    const fs::path dir = argv[1];
    const size_t total = std::strtoull(argv[2], nullptr, 10) << 20;
    std::mt19937_64 gen(42);
    std::string data;

    const size_t large = total / 8; // four large files make half the content
    for (int i = 0; i < 4; ++i) {
        (i % 2 ? fillText : fillNoise)(gen, data, large);
        char name[32];
        std::snprintf(name, sizeof name, "pak%d.bin", i);
        if (!writeFile(dir / "Data" / name, data)) return 1;
    }
    size_t small = 0;
    int count = 0;
    for (; small < total / 2; ++count) {
        const size_t size = 512 + gen() % (96 << 10);
        (count % 2 ? fillText : fillNoise)(gen, data, size);
        char name[64];
        std::snprintf(name, sizeof name, "Assets/d%d/s%d/f%d.%s", count % 37, count % 11, count, count % 2 ? "txt" : "dat");
        if (!writeFile(dir / name, data)) return 1;
        small += size;
    }
    std::printf("%d files, %zu MiB\n", count + 4, (large * 4 + small) >> 20);
    return 0;
}
