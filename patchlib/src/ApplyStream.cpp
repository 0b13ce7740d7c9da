// Staging of the new content, four things at once: a decoder thread turns the patch's
// frames into bytes a piece at a time, the calling thread writes them file by file as
// they come (each new file written once, in its staged place), a hasher thread checks
// each new file's bytes against its hash from the same buffer, and a verifier thread
// checks every old file the patch reads, two at a time, writing the copies of moved
// files from the same read. Nothing is committed until all four have finished without
// fault.
// A fifth thread flushes the staged files to the disk while they are written: a flush
// takes time in proportion to what the disk has not yet made stable, so the flush
// before the journal then finds little left.
#include "Applier.h"
#include "Frames.h"
#include "RefSpace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace hovpatch {
namespace {

// Old content up to this size is checked through the mapping the decoder reads from,
// so each page is read and mapped once; more is read in pieces, so that memory stays
// bounded.
constexpr uint64_t kMaxMappedCheck = 256ull << 20;
// Compressed bytes fed to the decoder at a time: small enough that the writer starts
// early and little memory is held, large enough for few calls.
constexpr size_t kDecodeChunk = 256u << 10;
constexpr size_t kMinPiece = 1u << 20;
constexpr uint64_t kWritebackStep = 4u << 20;

// The decoded frame, filled front to back. Large ones take huge pages where the system
// gives them: a page fault every 4 KiB is a large part of the decoding time otherwise.
class FrameBuffer {
public:
    FrameBuffer() = default;
    ~FrameBuffer() {
        if (m_data) ::munmap(m_data, m_size);
    }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    bool allocate(size_t size) {
        size = (std::max<size_t>(size, 1) + kPage - 1) & ~(kPage - 1);
        if (size < kHuge) return map(size);
        // Starting on a huge page boundary, so that all but the tail can take huge pages;
        // the tail takes small ones and memory holds no more than the frame.
        if (!map(size + kHuge)) return false;
        const auto at = reinterpret_cast<uintptr_t>(m_data);
        const uintptr_t aligned = (at + kHuge - 1) & ~(kHuge - 1);
        if (aligned > at) ::munmap(m_data, aligned - at);
        if (const size_t tail = at + m_size - (aligned + size)) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
        m_data = reinterpret_cast<uint8_t*>(aligned);
        m_size = size;
        ::madvise(m_data, m_size, MADV_HUGEPAGE);
        return true;
    }
    uint8_t* get() const { return m_data; }

private:
    static constexpr size_t kPage = 4096, kHuge = 2u << 20;

    bool map(size_t length) {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        m_data = static_cast<uint8_t*>(p);
        m_size = length;
        return true;
    }

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

struct Failure {
    int code = EXAPATCH_SUCCESS;
    std::string why;
};

Failure errnoFailure(int code, const std::string& what, const std::string& path) {
    return Failure{code, what + " \"" + path + "\": " + std::strerror(errno)};
}

} // namespace

// What the threads share; every field under `lock`, and every change announced on `cv`.
// Who writes each field (the writer is the calling thread):
//
//   field                      written by                     read by
//   frame, decoded, frameEnd   decoder                        writer, hasher
//   used                       writer                         decoder
//   hashed                     hasher                         decoder
//   checked                    verifier (adds),               writer
//                              writer (takes, back to 0)
//   verifierDone, verifier     verifier, once, at its end     writer, the caller after the join
//   decoderDone, decoder       decoder, once, at its end      writer, the caller after the join
//   hasherDone, hasher         hasher, once, at its end       writer, the caller after the join
//   toFlush                    writer (sets), flusher (takes) flusher
//   writerDone                 writer                         flusher
//   stopAll                    verifier (a failed check), writer (a cancel),
//                              the caller (leaving)           all
//   stopStream                 decoder, hasher, writer        decoder, hasher, writer
//
// The frame buffer is not under the lock: the decoder alone writes it, at and past
// `decoded` of the current frame; the writer and the hasher read it below `decoded`; the
// decoder starts the next frame in it only once `used` and `hashed` both passed this one.
// Each thread's other state is its own: the verifier's lanes (old files, their hashes, the
// copies made from them), the decoder's stream state and patch reads, the hasher's running
// hash, the writer's open file and counters, the flusher's descriptor.
struct Applier::Pipeline {
    std::mutex lock;
    std::condition_variable cv;
    // Decoder to writer: bytes [0, decoded) of frame `frame` are final in the frame
    // buffer; `frameEnd` once the frame is whole and its checksum matched.
    size_t frame = 0;
    uint64_t decoded = 0;
    bool frameEnd = false;
    // Writer and hasher to decoder: every frame before both is written and hashed, its
    // buffer free again.
    size_t used = 0, hashed = 0;
    // Verifier to writer: old bytes checked (and copy bytes written) not yet reported.
    uint64_t checked = 0;
    bool verifierDone = false;
    bool decoderDone = false;
    bool hasherDone = false;
    // Writer to flusher: a file with new data to make stable, and the end of the writing.
    Fd toFlush;
    bool writerDone = false;
    bool stopAll = false;     // cancelled, or an old file is not what the patch expects
    bool stopStream = false;  // the stream failed; the old files are still checked
    Failure verifier, decoder, hasher;

    void finish(bool& done, Failure& slot, Failure f, bool& stop) {
        std::lock_guard<std::mutex> g(lock);
        done = true;
        if (f.code) stop = true;
        slot = std::move(f);
        cv.notify_all();
    }
};

int Applier::stageContent(int stageFd) {
    const std::vector<Entry>& es = m_manifest.entries;
    const std::vector<Base>& bases = m_manifest.bases;
    const std::vector<Frame>& frames = m_manifest.frames;
    // The caller's buffering sets the pieces, but small ones (the launcher asks for 16 KiB)
    // would wake the other threads thousands of times for little work each.
    const size_t chunk = std::max<size_t>(m_opt.bufferSize, kMinPiece);

    std::vector<size_t> files;                          // the stream's files, in stream order
    std::vector<std::vector<size_t>> copies(bases.size());  // the copies made of each base
    for (size_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        if (e.newType != NodeType::File) continue;
        if (e.source == Source::Stream) files.push_back(i);
        if (e.source == Source::Copy) copies[e.base].push_back(i);
        if (e.source != Source::Empty) continue;
        const std::string name = stagedName(i);
        Fd out(::openat(stageFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return failErrno(EXAPATCH_CANT_BUILD_TEMPFILE, "cannot create the new version of", e.path);
        std::string why;
        const Hash empty = Sha256::of(nullptr, 0);
        if (int rc = finishStaged(e, out.get(), &empty, why)) return fail(rc, why);
        m_kill.step(false);
    }

    // The old files the frames refer to, mapped once for the decoder (and the check).
    RefSpace space;
    bool needRef = false;
    for (const Frame& f : frames) needRef |= f.refSize > 0;
    if (needRef) {
        if (!space.reserve(bases)) return failErrno(EXAPATCH_OUT_OF_MEMORY, "cannot map", "the old files");
        for (size_t i = 0; i < bases.size(); ++i) {
            Fd fd;
            std::string why;
            if (int rc = openBase(bases[i], fd, why)) return fail(rc, why);
            if (!space.place(i, fd.get())) return failErrno(EXAPATCH_READ_FAILED, "cannot map", bases[i].path);
        }
    }
    const bool checkMapped = needRef && space.size() <= kMaxMappedCheck;

    // Sized for the largest frame and never cleared: every byte used is decoded first.
    uint32_t maxPlain = 0;
    for (const Frame& f : frames) maxPlain = std::max(maxPlain, f.newSize);
    FrameBuffer plain;
    if (!plain.allocate(maxPlain)) return failErrno(EXAPATCH_OUT_OF_MEMORY, "cannot allocate", "the frame buffer");

    Pipeline p;
    auto stopped = [&p](bool streamToo) { return p.stopAll || (streamToo && p.stopStream); };

    // Two old files at a time, hashed in step (faster than one after the other); a lane
    // whose file is done takes the next.
    auto verifier = [&] {
        Failure f;
        try {
            struct Lane {
                size_t base = SIZE_MAX;  // none
                Fd in;
                const uint8_t* mapped = nullptr;
                std::vector<std::pair<size_t, Fd>> outs;
                Sha256 hash;
                std::vector<uint8_t> buf;
                uint64_t at = 0;
            };
            Lane lanes[2];
            size_t next = 0;
            auto load = [&](Lane& l) {
                l.base = SIZE_MAX;
                l.in.reset();
                l.outs.clear();
                l.at = 0;
                if (next >= bases.size()) return;
                const size_t i = l.base = next++;
                l.mapped = checkMapped ? space.data() + space.offsetOf(i) : nullptr;
                if (!l.mapped && (f.code = openBase(bases[i], l.in, f.why))) return;
                for (size_t k : copies[i]) {
                    const std::string name = stagedName(k);
                    Fd out(::openat(stageFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                    if (!out) {
                        f = errnoFailure(EXAPATCH_CANT_BUILD_TEMPFILE, "cannot create the new version of", es[k].path);
                        return;
                    }
                    l.outs.emplace_back(k, std::move(out));
                }
            };
            // The verdict on a lane's file, and its copies made final.
            auto finish = [&](Lane& l) {
                const Base& b = bases[l.base];
                const Hash got = l.hash.finish();
                if (got != b.hash) {
                    f = Failure{EXAPATCH_INVALID_FILE_FOUND, "\"" + b.path + "\" is not the version the patch was made for"};
                    return;
                }
                for (auto& [k, out] : l.outs) {
                    if ((f.code = finishStaged(es[k], out.get(), &got, f.why))) return;
                    m_kill.step(false);
                }
            };
            for (Lane& l : lanes)
                if (!f.code) load(l);
            bool stop = false;
            while (!f.code && !stop && (lanes[0].base != SIZE_MAX || lanes[1].base != SIZE_MAX)) {
                const uint8_t* bytes[2] = {};
                size_t n[2] = {};
                for (int j = 0; j < 2 && !f.code; ++j) {
                    Lane& l = lanes[j];
                    if (l.base == SIZE_MAX) continue;
                    const Base& b = bases[l.base];
                    n[j] = static_cast<size_t>(std::min<uint64_t>(chunk, b.size - l.at));
                    if (l.mapped) {
                        bytes[j] = l.mapped + l.at;
                        space.prefetch(bytes[j], n[j]);
                        continue;
                    }
                    l.buf.resize(chunk);
                    if (!preadFull(l.in.get(), l.buf.data(), n[j], l.at))
                        f = errnoFailure(EXAPATCH_READ_FAILED, "cannot read", b.path);
                    bytes[j] = l.buf.data();
                }
                if (f.code) break;
                const size_t both = std::min(n[0], n[1]);
                Sha256::updateTwo(lanes[0].hash, bytes[0], lanes[1].hash, bytes[1], both);
                uint64_t done = 0;
                for (int j = 0; j < 2 && !f.code; ++j) {
                    Lane& l = lanes[j];
                    if (l.base == SIZE_MAX) continue;
                    l.hash.update(bytes[j] + both, n[j] - both);
                    for (auto& [k, out] : l.outs)
                        if (!f.code && !writeFull(out.get(), bytes[j], n[j])) f = errnoFailure(writeError(), "cannot write", es[k].path);
                    l.at += n[j];
                    done += n[j] * (1 + l.outs.size());
                }
                {
                    std::lock_guard<std::mutex> g(p.lock);
                    p.checked += done;
                    stop = stopped(false);
                    p.cv.notify_all();
                }
                for (int j = 0; j < 2 && !f.code && !stop; ++j) {
                    Lane& l = lanes[j];
                    if (l.base == SIZE_MAX || l.at < bases[l.base].size) continue;
                    finish(l);
                    if (!f.code) load(l);
                }
            }
        } catch (const std::bad_alloc&) {
            f = Failure{EXAPATCH_OUT_OF_MEMORY, "out of memory"};
        }
        p.finish(p.verifierDone, p.verifier, std::move(f), p.stopAll);
    };

    auto decoder = [&] {
        Failure f;
        try {
            FrameDecoder dec;
            std::vector<uint8_t> comp(std::min<size_t>(chunk, kDecodeChunk));
            Sha256 compHash;
            for (size_t k = 0; k < frames.size() && !f.code; ++k) {
                const Frame& fr = frames[k];
                {
                    std::unique_lock<std::mutex> g(p.lock);
                    p.cv.wait(g, [&] { return stopped(true) || (p.used >= k && p.hashed >= k); });
                    if (stopped(true)) break;
                    p.frame = k;
                    p.decoded = 0;
                    p.frameEnd = false;
                }
                const uint8_t* ref = fr.refSize ? space.data() + fr.refOffset : nullptr;
                bool decodes = dec.begin(fr, ref, plain.get()), finished = false, stop = false;
                for (uint64_t at = 0; at < fr.compSize && !stop;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(comp.size(), fr.compSize - at));
                    if (!m_patch.read(kHeaderSize + fr.dataOffset + at, comp.data(), n)) {
                        f = Failure{EXAPATCH_READ_FAILED, "cannot read the patch"};
                        break;
                    }
                    compHash.update(comp.data(), n);
                    at += n;
                    size_t produced = 0;
                    // Past a fault only the checksum is taken, to tell damage from a bad encoder.
                    if (!decodes) continue;
                    decodes = !finished && dec.feed(comp.data(), n, produced, finished);
                    if (!decodes) continue;
                    // A fault of the writer does not stop the frame: its checksum is what
                    // tells a damaged patch from a file that came out wrong.
                    std::lock_guard<std::mutex> g(p.lock);
                    p.decoded = produced;
                    stop = stopped(false);
                    p.cv.notify_all();
                }
                if (f.code || stop) break;
                if (compHash.finish() != fr.compHash) f = Failure{EXAPATCH_CORRUPT_PATCH_FILE, "the patch data is damaged"};
                else if (!decodes || !finished)
                    f = Failure{EXAPATCH_CORRUPT_PATCH_FILE, "the patch data does not decode"};
                if (f.code) break;
                // Old files too large to check through the mapping would stay mapped in
                // this process a frame's reference at a time, up to their whole size.
                if (ref && !checkMapped) space.release(ref, fr.refSize);
                std::lock_guard<std::mutex> g(p.lock);
                p.frameEnd = true;
                p.cv.notify_all();
            }
        } catch (const std::bad_alloc&) {
            f = Failure{EXAPATCH_OUT_OF_MEMORY, "out of memory"};
        }
        p.finish(p.decoderDone, p.decoder, std::move(f), p.stopStream);
    };

    // The stream's files against their hashes, from the frame buffer the writer writes
    // from: the hashing, as long as the writing, then runs beside it.
    auto hasher = [&] {
        Failure f;
        Sha256 hash;
        size_t k = 0, current = 0;
        uint64_t pos = 0, inCurrent = 0;
        while (k < frames.size() && current < files.size()) {
            uint64_t avail;
            bool end;
            {
                std::unique_lock<std::mutex> g(p.lock);
                p.cv.wait(g, [&] { return stopped(true) || (p.frame == k && (p.decoded > pos || p.frameEnd)); });
                if (stopped(true)) break;
                avail = p.decoded;
                end = p.frameEnd;
            }
            while (pos < avail && current < files.size()) {
                const Entry& e = es[files[current]];
                const size_t n = static_cast<size_t>(std::min<uint64_t>(avail - pos, e.newSize - inCurrent));
                hash.update(plain.get() + pos, n);
                pos += n;
                inCurrent += n;
                if (inCurrent == e.newSize) {
                    if (hash.finish() != e.newHash) {
                        f = Failure{EXAPATCH_INVALID_FILE_FOUND, "the new \"" + e.path + "\" does not match its checksum"};
                        break;
                    }
                    inCurrent = 0;
                    ++current;
                }
            }
            if (f.code) break;
            // More data than files is the writer's to report.
            if (pos < avail) break;
            if (end && pos == frames[k].newSize) {
                ++k;
                pos = 0;
                std::lock_guard<std::mutex> g(p.lock);
                p.hashed = k;
                p.cv.notify_all();
            }
        }
        p.finish(p.hasherDone, p.hasher, std::move(f), p.stopStream);
    };

    // A hint only: a failure here is met again by the flush before the journal.
    auto flusher = [&] {
        for (;;) {
            Fd fd;
            {
                std::unique_lock<std::mutex> g(p.lock);
                p.cv.wait(g, [&] { return p.stopAll || p.writerDone || p.toFlush; });
                if (p.stopAll || !p.toFlush) return;
                fd = std::move(p.toFlush);
            }
            flushToDisk(fd.get());
        }
    };
    // Asks for the writer's current file to be flushed (superseding an earlier request).
    auto requestFlush = [&p](int fd) {
        Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy) return;
        std::lock_guard<std::mutex> g(p.lock);
        p.toFlush = std::move(copy);
        p.cv.notify_all();
    };

    // The threads always end before this function does, whatever path it leaves by.
    struct Threads {
        Pipeline& p;
        std::vector<std::thread> list;
        ~Threads() {
            {
                std::lock_guard<std::mutex> g(p.lock);
                p.stopAll = true;
                p.cv.notify_all();
            }
            for (std::thread& t : list) t.join();
        }
    } threads{p, {}};
    threads.list.emplace_back(verifier);
    threads.list.emplace_back(flusher);
    if (!frames.empty()) {
        threads.list.emplace_back(decoder);
        threads.list.emplace_back(hasher);
    }

    // The writer: this thread, which also reports progress and hears a cancel.
    Failure w;
    bool cancelled = false;
    size_t k = 0, current = 0;
    uint64_t pos = 0, inCurrent = 0, sentBack = 0;
    Fd out;
    // Each file's data is sent to the disk once written (finishStaged), and a flush of
    // the disk's cache keeps every write that reached it, not only that file's: so one
    // background flush per so many bytes written, whichever files they went to.
    uint64_t written = 0, flushAsked = 0;
    auto askFlush = [&] {
        if (written - flushAsked < kWritebackStep) return;
        flushAsked = written;
        requestFlush(out.get());
    };
    for (;;) {
        uint64_t checked, avail = pos;
        bool end = false, verified;
        {
            std::unique_lock<std::mutex> g(p.lock);
            p.cv.wait(g, [&] {
                return p.stopAll || p.stopStream || p.checked > 0 || (k == frames.size() && p.verifierDone) ||
                       (k < frames.size() && p.frame == k && (p.decoded > pos || p.frameEnd));
            });
            if (p.stopAll || p.stopStream) break;
            checked = std::exchange(p.checked, 0);
            if (k < frames.size() && p.frame == k) {
                avail = p.decoded;
                end = p.frameEnd;
            }
            verified = p.verifierDone;
        }
        if (!progress(checked)) {
            cancelled = true;
            break;
        }
        const uint64_t from = pos;
        while (pos < avail && !w.code) {
            if (current >= files.size()) {
                w = Failure{EXAPATCH_CORRUPT_PATCH_FILE, "the patch data is too long"};
                break;
            }
            const Entry& e = es[files[current]];
            if (!out) {
                const std::string name = stagedName(files[current]);
                out = Fd(::openat(stageFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!out) {
                    w = errnoFailure(EXAPATCH_CANT_BUILD_TEMPFILE, "cannot create the new version of", e.path);
                    break;
                }
                inCurrent = sentBack = 0;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(avail - pos, e.newSize - inCurrent));
            if (!writeFull(out.get(), plain.get() + pos, n)) {
                w = errnoFailure(writeError(), "cannot write", e.path);
                break;
            }
            pos += n;
            inCurrent += n;
            written += n;
            // A large file goes to the disk while it is written, not all at the flush.
            if (inCurrent - sentBack >= kWritebackStep && inCurrent < e.newSize) {
                startWriteback(out.get(), sentBack, inCurrent - sentBack);
                sentBack = inCurrent;
                askFlush();
            }
            if (inCurrent == e.newSize) {
                if ((w.code = finishStaged(e, out.get(), nullptr, w.why))) break;
                askFlush();
                out.reset();
                ++current;
                m_kill.step(false);
            }
        }
        if (w.code) break;
        if (!progress(pos - from)) {
            cancelled = true;
            break;
        }
        if (k < frames.size() && end && pos == frames[k].newSize) {
            ++k;
            pos = 0;
            std::lock_guard<std::mutex> g(p.lock);
            p.used = k;
            p.cv.notify_all();
        }
        if (k == frames.size() && verified) break;
    }

    // A fault of the stream still waits for the check of the old files and of the frame
    // being decoded, whose verdicts come first (a damaged old file or patch is the cause
    // of a new file that came out wrong); a cancel or a failed check stops everything.
    {
        std::unique_lock<std::mutex> g(p.lock);
        p.writerDone = true;
        if (cancelled) p.stopAll = true;
        else if (w.code) p.stopStream = true;
        p.cv.notify_all();
        p.cv.wait(g, [&] { return p.verifierDone && ((p.decoderDone && p.hasherDone) || frames.empty()); });
    }
    for (std::thread& t : threads.list) t.join();
    threads.list.clear();

    if (cancelled) return fail(EXAPATCH_USER_CANCEL, "cancelled");
    if (p.verifier.code) return fail(p.verifier.code, p.verifier.why);
    if (p.decoder.code) return fail(p.decoder.code, p.decoder.why);
    if (p.hasher.code) return fail(p.hasher.code, p.hasher.why);
    if (w.code) return fail(w.code, w.why);
    if (current != files.size()) return fail(EXAPATCH_CORRUPT_PATCH_FILE, "the patch data is too short");
    return EXAPATCH_SUCCESS;
}

} // namespace hovpatch
