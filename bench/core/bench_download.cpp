// The launcher's download path, as a component update takes it: one file from a CDN list
// into a part file, through DownloadUtil, with the SHA-256 computed as the bytes arrive
// (printed). Timed and measured from outside by bench/run.
//   bench_download BASE_URL PATH OUT_FILE [SIZE]
#include "DownloadUtil.h"
#include "URLConfig.h"
#include "Util_File.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: bench_download BASE_URL PATH OUT_FILE [SIZE]\n");
        return 2;
    }
    auto& cdn = Launcher::URLConfig::CDN();
    cdn.clear();
    cdn.add(argv[1]);
    const int64_t size = argc == 5 ? std::strtoll(argv[4], nullptr, 10) : 0;

    _Util::FilePtr file(_Util::fopen(argv[3], _Util::FMODE_APPEND_READ));
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", argv[3]);
        return 1;
    }
    _Util::Sha256Stream digest;
    const auto result = Launcher::DownloadUtil::downloadFile(argv[2], file, false, size, nullptr, &digest);
    if (!file.close() || result != Launcher::SUCCESS) {
        std::fprintf(stderr, "download failed: %s\n", Launcher::toString(result));
        return 1;
    }
    std::printf("%s\n", digest.hexDigest().c_str());
    return 0;
}
