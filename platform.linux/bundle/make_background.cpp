// Writes the default background picture: a 24-bit BMP with a soft diagonal gradient.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {
// BMP fields are little-endian: 0x1234 is stored as 34 12.
void put16(std::vector<uint8_t>& b, uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
void put32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); }
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_background OUTPUT.bmp\n");
        return 2;
    }
    const int width = 640, height = 360;
    // Rows are padded to a multiple of 4 bytes: 640 pixels give 1920, already even, while 641
    // would give 1923, rounded to 1924.
    const int rowSize = (width * 3 + 3) & ~3;
    std::vector<uint8_t> bmp;
    bmp.reserve(54 + rowSize * height);
    bmp.push_back('B');
    bmp.push_back('M');
    put32(bmp, 54 + rowSize * height);
    put32(bmp, 0);
    // The pixels start after the 14-byte file header and the 40-byte info header.
    put32(bmp, 54);
    put32(bmp, 40);
    put32(bmp, width);
    put32(bmp, height);
    put16(bmp, 1);
    put16(bmp, 24);
    put32(bmp, 0);
    put32(bmp, rowSize * height);
    put32(bmp, 2835);
    put32(bmp, 2835);
    put32(bmp, 0);
    put32(bmp, 0);
    for (int y = 0; y < height; ++y) { // bottom-up rows, BGR
        for (int x = 0; x < width; ++x) {
            // Row 0 is the bottom one, so y is flipped: t runs from 0 at the top left, BGR 120,
            // 40, 60, to nearly 1 at the bottom right, BGR 219, 99, 30.
            const double t = (x / double(width) + (height - 1 - y) / double(height)) / 2.0;
            bmp.push_back(static_cast<uint8_t>(120 + 100 * t));
            bmp.push_back(static_cast<uint8_t>(40 + 60 * t));
            bmp.push_back(static_cast<uint8_t>(30 + 30 * (1 - t)));
        }
        for (int p = width * 3; p < rowSize; ++p) bmp.push_back(0);
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(bmp.data(), 1, bmp.size(), out) == bmp.size();
    // fclose comes first so that it runs even after a short write; it also reports errors from
    // flushing buffered data.
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
