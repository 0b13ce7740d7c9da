#pragma once
// Set-up shared by the fuzz targets and their seed generator.
#include <cstdint>
#include <cstdlib>
#include <string>

namespace hovfuzz {

// Gives the process a home of its own below a fresh temp folder and loads a launcher
// configuration, so placeholders in inputs have values and nothing lands in the real home.
// Returns that temp folder; later calls return the same one.
const std::string& setUpProcess();

// The small tree the patch target applies every input to, and the seeds patch from.
void writePatchBaseTree(const std::string& dir);

// A fault the target exists to find: print it and abort, so libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, const std::string& detail = "");

} // namespace hovfuzz

// libFuzzer's entry points (the replay driver supplies main in the plain build).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
