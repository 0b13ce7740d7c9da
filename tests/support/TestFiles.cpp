/*
 * Reads a file into a string with one sized read, then a stream copy for the rest.
 */
#include "TestFiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hovtest {

std::string readFile(const std::string& path) {
    namespace fs = std::filesystem;
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const uintmax_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    std::string bytes(ec ? 0 : size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    // Reading zero bytes leaves the stream good, so a file without a size gets here too.
    if (in && in.peek() != std::ifstream::traits_type::eof()) {
        std::ostringstream rest;
        rest << in.rdbuf();
        bytes += rest.str();
    }
    return bytes;
}

} // namespace hovtest
