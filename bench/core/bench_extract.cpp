// The launcher's package extraction (PatchApply::unzip), timed and measured from outside
// by bench/run.
//   bench_extract ZIP_FILE DEST_DIR/
#include "PatchApplyZIP.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_extract ZIP_FILE DEST_DIR/\n");
        return 2;
    }
    const auto result = Launcher::PatchApply::unzip(argv[1], argv[2]);
    if (result != Launcher::SUCCESS) {
        std::fprintf(stderr, "extraction failed: %s\n", Launcher::toString(result));
        return 1;
    }
    return 0;
}
