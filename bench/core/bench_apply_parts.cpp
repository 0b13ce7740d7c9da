// Where an apply's processor time goes, step by step on one thread: the SHA-256 of the
// old files the patch reads (through one mapping, as the apply reads them), the decoding
// of every frame into a frame buffer, and the SHA-256 of the new content. Each step runs
// twice: first on memory the process has never touched, as the apply meets it, then
// again on the same, now mapped, memory. The second figure is the work itself; the
// difference is what mapping memory costs on this machine.
//   bench_apply_parts PATCH_FILE OLD_DIR
// prints "name milliseconds" lines (and the byte counts) for bench/run.
#include "Format.h"
#include "Frames.h"
#include "FsUtil.h"
#include "RefSpace.h"
#include "sysbase/Sha256.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace hovpatch;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_apply_parts: %s\n", why.c_str());
    std::exit(1);
}

template <typename F>
double millis(F&& step) {
    const auto t0 = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Into the page cache without mapping it, so that the first pass times the mapping, not
// the disk.
void warmCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_apply_parts PATCH_FILE OLD_DIR\n");
        return 2;
    }
    const Fd patch(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!patch) die(std::string("cannot open ") + argv[1]);
    uint8_t head[kHeaderSize];
    Header header;
    if (!preadFull(patch.get(), head, sizeof head, 0) || decodeHeader(head, header)) die("not a patch");
    std::string bytes(header.manifestSize, '\0');
    Manifest m;
    std::string why;
    if (!preadFull(patch.get(), bytes.data(), bytes.size(), kHeaderSize + header.dataSize) ||
        decodeManifest(bytes, header.dataSize, m, why))
        die("bad manifest: " + why);

    const std::string dir = argv[2];
    RefSpace space;
    if (!m.bases.empty() && !space.reserve(m.bases)) die("cannot reserve the reference space");
    for (size_t i = 0; i < m.bases.size(); ++i) {
        const std::string path = dir + "/" + m.bases[i].path;
        warmCache(path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !space.place(i, fd)) die("cannot map " + path);
        ::close(fd);
    }

    uint64_t oldBytes = 0, newBytes = 0;
    for (const Base& b : m.bases) oldBytes += b.size;
    size_t largest = 0;
    for (const Frame& f : m.frames) {
        newBytes += f.newSize;
        largest = std::max<size_t>(largest, f.newSize);
    }
    // The apply's frame buffer takes huge pages where the system gives them; so does this.
    constexpr size_t kHuge = 2u << 20;
    const size_t bufferSize = (std::max<size_t>(largest, 1) + kHuge - 1) / kHuge * kHuge;
    auto* out = static_cast<uint8_t*>(std::aligned_alloc(kHuge, bufferSize));
    if (!out) die("out of memory");
    ::madvise(out, bufferSize, MADV_HUGEPAGE);

    std::vector<std::vector<uint8_t>> comp(m.frames.size());
    for (size_t k = 0; k < m.frames.size(); ++k) {
        comp[k].resize(m.frames[k].compSize);
        if (!preadFull(patch.get(), comp[k].data(), comp[k].size(), kHeaderSize + m.frames[k].dataOffset))
            die("cannot read the patch");
    }

    Sha256 hash;
    auto hashOld = [&] {
        for (size_t i = 0; i < m.bases.size(); ++i) {
            hash.update(space.data() + space.offsetOf(i), m.bases[i].size);
            if (hash.finish() != m.bases[i].hash) die(m.bases[i].path + " is not the version the patch was made for");
        }
    };
    FrameDecoder decoder;
    auto decode = [&] {
        for (size_t k = 0; k < m.frames.size(); ++k) {
            const Frame& f = m.frames[k];
            if (!decoder.decode(f, comp[k].data(), f.refSize ? space.data() + f.refOffset : nullptr, out))
                die("a frame does not decode");
        }
    };
    // The new content's hash, frame by frame as the apply's hasher sees it (the last
    // frame's bytes stay in the buffer; the time is the same for every frame's).
    auto hashFrames = [&] {
        for (const Frame& f : m.frames) hash.update(out, f.newSize);
        hash.finish();
    };

    std::printf("old_bytes %llu\nnew_bytes %llu\n", static_cast<unsigned long long>(oldBytes),
                static_cast<unsigned long long>(newBytes));
    std::printf("hash_old_first %.1f\n", millis(hashOld));
    std::printf("hash_old_again %.1f\n", millis(hashOld));
    std::printf("decode_first %.1f\n", millis(decode));
    std::printf("decode_again %.1f\n", millis(decode));
    std::printf("hash_new %.1f\n", millis(hashFrames));
    std::free(out);
    return 0;
}
