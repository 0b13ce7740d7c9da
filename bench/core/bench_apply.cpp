// The launcher's patch apply, timed and measured from outside by bench/run: the apply
// library through its six calls, made as the launcher makes them (16 KiB buffering,
// progress reported to a callback). Only the library is linked, so the process costs
// what the apply costs; the launcher's own start-up is measured by its whole runs.
//   bench_apply PATCH_FILE DIR
#include <expapply.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring widen(const char* s) {
    std::wstring out(std::mbstowcs(nullptr, s, 0) + 1, L'\0');
    out.resize(std::mbstowcs(out.data(), s, out.size()));
    return out;
}

int onFeedback(uint32_t id, void* data, void*) {
    if (id == EXAPATCH_CALLBACK_ERROR_TEXT && data) std::fprintf(stderr, "%s\n", static_cast<const char*>(data));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_apply PATCH_FILE DIR\n");
        return 2;
    }
    std::setlocale(LC_CTYPE, "");
    if (std::mbstowcs(nullptr, argv[1], 0) == static_cast<size_t>(-1) ||
        std::mbstowcs(nullptr, argv[2], 0) == static_cast<size_t>(-1)) {
        std::fprintf(stderr, "bench_apply: a path is not valid in this locale\n");
        return 2;
    }
    const std::wstring patch = widen(argv[1]), dir = widen(argv[2]);
    ExaPatchStream* stream = nullptr;
    const wchar_t* files[] = {patch.c_str()};
    int rc = ExaPatchApplyOpenFileArrayAsStreamW(&stream, files, 1, 1, 0);
    if (rc == EXAPATCH_SUCCESS) {
        const uint64_t channel = ExaPatchApplyOpen();
        ExaPatchApplySetBuffering(channel, 0x4000, 0);
        rc = ExaPatchApplyDoEntireFile(channel, stream, dir.c_str(), 0, 0, 0, 0, EXAPATCH_APPLY_REPORT_PROGRESS,
                                       onFeedback, nullptr);
        ExaPatchApplyClose(channel);
        ExaPatchApplyCloseStream(stream);
    }
    if (rc != EXAPATCH_SUCCESS) {
        std::fprintf(stderr, "apply failed: %d\n", rc);
        return 1;
    }
    return 0;
}
