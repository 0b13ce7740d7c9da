// Staging of the new content, five threads at once:
// - the verifier checks every old file the patch reads, two at a time, and writes the
//   copies of moved files from the same read;
// - the decoder turns the patch's frames into bytes a piece at a time, into one buffer;
// - the writer (the calling thread) writes those bytes file by file as they come, each new
//   file written once, in its staged place, and reports the progress of all;
// - the hasher checks each new file's bytes against its hash from the same buffer;
// - the flusher makes the staged files stable while they are written: a flush takes time
//   in proportion to what the disk has not yet made stable, so the flush before the
//   journal then finds little left.
// All five have ended, without fault, before anything is committed: stageContent joins
// them before it returns, and the journal is written only after that.
#include "Applier.h"
#include "Frames.h"
#include "RefSpace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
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

// The staged place of new file `index`, created empty: never one left from before.
Fd createStaged(int stageFd, size_t index) {
    const std::string name = stagedName(index);
    return Fd(::openat(stageFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// An old file the patch reads, opened without following a link, and of the size the
// patch expects.
int openBase(int root, const Base& b, Fd& fd, std::string& why) {
    std::string leaf;
    Fd parent = openParent(root, b.path, false, leaf);
    if (parent) fd = Fd(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!parent || !fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != b.size) {
        why = "\"" + b.path + "\" is missing or not the file the patch expects";
        return EXAPATCH_INVALID_FILE_FOUND;
    }
    return EXAPATCH_SUCCESS;
}

// A staged file made final: its size checked, and its hash when `hash` is what was written
// (null when it is checked elsewhere: the stream's files are hashed by the hasher), then
// its mode and time set.
int finishStaged(const Entry& e, int fd, const Hash* hash, std::string& why) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != e.newSize || (hash && *hash != e.newHash)) {
        why = "the new \"" + e.path + "\" does not match its checksum";
        return EXAPATCH_INVALID_FILE_FOUND;
    }
    timespec times[2] = {{e.meta.mtimeSec, static_cast<long>(e.meta.mtimeNsec)},
                         {e.meta.mtimeSec, static_cast<long>(e.meta.mtimeNsec)}};
    if (::fchmod(fd, e.meta.mode & 0777) != 0 || ::futimens(fd, times) != 0) {
        why = "cannot set mode or time of \"" + e.path + "\": " + std::strerror(errno);
        return EXAPATCH_SET_ATTRIB_FAILED;
    }
    // The flush before the journal then finds this file on its way to the disk.
    startWriteback(fd);
    return EXAPATCH_SUCCESS;
}

// What the threads read and none of them writes: set by the calling thread before any
// of them starts, and left as it is until all are joined.
struct StageInputs {
    const std::vector<Entry>& entries;
    const std::vector<Base>& bases;
    const std::vector<Frame>& frames;
    int root;      // the tree, which holds the old files
    int stageFd;   // the staging folder
    size_t chunk;  // how much a thread reads, hashes or writes at a time
    std::vector<size_t> files = {};  // the stream's files (entries), in stream order
    RefSpace space = {};             // the old files the frames refer to, one after the other
    bool checkMapped = false;        // the verifier reads the old files through `space`
    // The decoded frame. Its bytes are the one thing the threads share outside the lock:
    // see Pipeline for who may touch which.
    FrameBuffer plain = {};
};

// What crosses between the threads. Every field is written and read with `lock` held
// (but for the verdicts, which the caller reads once all are joined), and every change is
// announced on `cv`, which all five wait on.
//
//   field                    written by                           read by
//   frame, decoded, frameEnd decoder                              writer, hasher
//   used                     writer                               decoder
//   hashed                   hasher                               decoder
//   checked                  verifier (adds), writer (takes)      writer
//   toFlush                  writer (sets), flusher (takes)       flusher
//   writerDone               writer, at its end                   flusher
//   verifierDone, verifier   verifier, once, at its end           writer; the caller, after the join
//   decoderDone, decoder     decoder, once, at its end            writer; the caller, after the join
//   hasherDone, hasher       hasher, once, at its end             writer; the caller, after the join
//   stopAll                  verifier (a failed check),           all
//                            writer (a cancel), the caller (leaving)
//   stopStream               decoder, hasher, writer (a fault)    decoder, hasher, writer
//
// The frame buffer (StageInputs::plain) is not under the lock: the decoder alone writes
// it, at and past `decoded` of the current frame; the writer and the hasher read it below
// `decoded`; the decoder starts the next frame in it only once `used` and `hashed` have
// both passed this one. Everything else a thread uses is its own (listed at each).
struct Pipeline {
    std::mutex lock;
    std::condition_variable cv;
    // Decoder to writer and hasher: bytes [0, decoded) of frame `frame` are final in the
    // frame buffer; `frameEnd` once the frame is whole and its checksum matched.
    size_t frame = 0;
    uint64_t decoded = 0;
    bool frameEnd = false;
    // Writer and hasher to decoder: every frame before both is written and hashed, its
    // buffer free again.
    size_t used = 0, hashed = 0;
    // Verifier to writer: old bytes checked (and copy bytes written) not yet reported.
    uint64_t checked = 0;
    // Writer to flusher: a file with new data to make stable, and the end of the writing.
    Fd toFlush;
    bool writerDone = false;
    // Each thread's end and verdict.
    bool verifierDone = false, decoderDone = false, hasherDone = false;
    Failure verifier, decoder, hasher;
    bool stopAll = false;     // cancelled, or an old file is not what the patch expects
    bool stopStream = false;  // the stream failed; the old files are still checked

    // With the lock held.
    bool stopped(bool streamToo) const { return stopAll || (streamToo && stopStream); }

    void finish(bool& done, Failure& slot, Failure f, bool& stop) {
        std::lock_guard<std::mutex> g(lock);
        done = true;
        if (f.code) stop = true;
        slot = std::move(f);
        cv.notify_all();
    }
};

// The verifier: checks every old file the patch reads against its hash, and writes the
// copies of moved files from the same read. Two files at a time, hashed in step (faster
// than one after the other); a lane whose file is done takes the next.
// Owns: its two lanes (an old file each, its running hash, the copies made from it),
// which old file comes next, and its failure until its end hands it to the pipeline.
class Verifier {
public:
    Verifier(const StageInputs& in, Pipeline& p, KillSwitch& kill) : m_in(in), m_p(p), m_kill(kill) {
        m_copies.resize(in.bases.size());
        for (size_t i = 0; i < in.entries.size(); ++i) {
            const Entry& e = in.entries[i];
            if (e.newType == NodeType::File && e.source == Source::Copy) m_copies[e.base].push_back(i);
        }
    }

    void run() {
        try {
            for (Lane& l : m_lanes)
                if (!m_f.code) load(l);
            bool stop = false;
            while (!m_f.code && !stop && (m_lanes[0].base != kNone || m_lanes[1].base != kNone)) {
                const uint8_t* bytes[2] = {};
                size_t n[2] = {};
                if (!read(bytes, n)) break;
                stop = report(hashAndCopy(bytes, n));
                if (!stop) takeNext();
            }
        } catch (const std::bad_alloc&) {
            m_f = Failure{EXAPATCH_OUT_OF_MEMORY, "out of memory"};
        }
        for (Lane& l : m_lanes) l.close();
        m_p.finish(m_p.verifierDone, m_p.verifier, std::move(m_f), m_p.stopAll);
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    struct Lane {
        size_t base = kNone;
        Fd in;                             // unless the file is read through the mapping
        const uint8_t* mapped = nullptr;   // the file in the reference space
        std::vector<std::pair<size_t, Fd>> outs;  // its copies: entry, staged file
        Sha256 hash;
        std::vector<uint8_t> buf;
        uint64_t at = 0;  // bytes checked so far

        void close() {
            in.reset();
            outs.clear();
            buf = {};
        }
    };

    // The lane takes the next old file, and creates the copies to be made of it.
    void load(Lane& l) {
        l.base = kNone;
        l.in.reset();
        l.outs.clear();
        l.at = 0;
        if (m_next >= m_in.bases.size()) return;
        const size_t i = l.base = m_next++;
        l.mapped = m_in.checkMapped ? m_in.space.data() + m_in.space.offsetOf(i) : nullptr;
        if (!l.mapped && (m_f.code = openBase(m_in.root, m_in.bases[i], l.in, m_f.why))) return;
        for (size_t k : m_copies[i]) {
            Fd out = createStaged(m_in.stageFd, k);
            if (!out) {
                m_f = errnoFailure(EXAPATCH_CANT_BUILD_TEMPFILE, "cannot create the new version of", m_in.entries[k].path);
                return;
            }
            l.outs.emplace_back(k, std::move(out));
        }
    }

    // The next piece of each lane's file, from the mapping or read into the lane's buffer.
    bool read(const uint8_t* bytes[2], size_t n[2]) {
        for (int j = 0; j < 2; ++j) {
            Lane& l = m_lanes[j];
            if (l.base == kNone) continue;
            const Base& b = m_in.bases[l.base];
            n[j] = static_cast<size_t>(std::min<uint64_t>(m_in.chunk, b.size - l.at));
            if (l.mapped) {
                bytes[j] = l.mapped + l.at;
                m_in.space.prefetch(bytes[j], n[j]);
                continue;
            }
            l.buf.resize(m_in.chunk);
            bytes[j] = l.buf.data();
            if (!preadFull(l.in.get(), l.buf.data(), n[j], l.at)) {
                m_f = errnoFailure(EXAPATCH_READ_FAILED, "cannot read", b.path);
                return false;
            }
        }
        return true;
    }

    // Both pieces hashed in step as far as they go together, and copied; the bytes done
    // (checked, and written to each copy).
    uint64_t hashAndCopy(const uint8_t* const bytes[2], const size_t n[2]) {
        const size_t both = std::min(n[0], n[1]);
        Sha256::updateTwo(m_lanes[0].hash, bytes[0], m_lanes[1].hash, bytes[1], both);
        uint64_t done = 0;
        for (int j = 0; j < 2 && !m_f.code; ++j) {
            Lane& l = m_lanes[j];
            if (l.base == kNone) continue;
            l.hash.update(bytes[j] + both, n[j] - both);
            for (auto& [k, out] : l.outs)
                if (!m_f.code && !writeFull(out.get(), bytes[j], n[j]))
                    m_f = errnoFailure(writeError(), "cannot write", m_in.entries[k].path);
            l.at += n[j];
            done += n[j] * (1 + l.outs.size());
        }
        return done;
    }

    // Hands the writer the bytes done, to report; true when everything is to stop.
    bool report(uint64_t done) {
        std::lock_guard<std::mutex> g(m_p.lock);
        m_p.checked += done;
        m_p.cv.notify_all();
        return m_p.stopped(false);
    }

    // A lane whose file is whole gets its verdict, then the next file.
    void takeNext() {
        for (Lane& l : m_lanes) {
            if (m_f.code) return;
            if (l.base == kNone || l.at < m_in.bases[l.base].size) continue;
            finish(l);
            if (!m_f.code) load(l);
        }
    }

    // The verdict on a lane's file, and its copies made final.
    void finish(Lane& l) {
        const Base& b = m_in.bases[l.base];
        const Hash got = l.hash.finish();
        if (got != b.hash) {
            m_f = Failure{EXAPATCH_INVALID_FILE_FOUND, "\"" + b.path + "\" is not the version the patch was made for"};
            return;
        }
        for (auto& [k, out] : l.outs) {
            if ((m_f.code = finishStaged(m_in.entries[k], out.get(), &got, m_f.why))) return;
            m_kill.step(false);
        }
    }

    const StageInputs& m_in;
    Pipeline& m_p;
    KillSwitch& m_kill;
    std::vector<std::vector<size_t>> m_copies;  // by old file: the entries copied from it
    Lane m_lanes[2];
    size_t m_next = 0;
    Failure m_f;
};

// The decoder: decodes the patch's frames one after the other into the frame buffer, a
// piece of compressed input at a time, so that the writer and the hasher start on a
// frame's front while its rest decodes; checks each frame's compressed bytes against
// their hash.
// Owns: the frame buffer's bytes at and past `decoded`, the zstd stream state, the
// compressed piece read from the patch and its running hash, and its failure until its
// end hands it to the pipeline.
class Decoder {
public:
    Decoder(const StageInputs& in, Pipeline& p, const PatchStream& patch) : m_in(in), m_p(p), m_patch(patch) {}

    void run() {
        try {
            State s(std::min<size_t>(m_in.chunk, kDecodeChunk));
            for (size_t k = 0; k < m_in.frames.size(); ++k)
                if (!claimBuffer(k) || !decode(k, s)) break;
        } catch (const std::bad_alloc&) {
            m_f = Failure{EXAPATCH_OUT_OF_MEMORY, "out of memory"};
        }
        m_p.finish(m_p.decoderDone, m_p.decoder, std::move(m_f), m_p.stopStream);
    }

private:
    // Made on this thread, where running out of memory is this thread's failure.
    struct State {
        explicit State(size_t piece) : comp(piece) {}
        FrameDecoder dec;
        std::vector<uint8_t> comp;
        Sha256 compHash;
    };

    // Waits until the frame before is written and hashed; the buffer is then frame k's.
    // False when the stream is to stop.
    bool claimBuffer(size_t k) {
        std::unique_lock<std::mutex> g(m_p.lock);
        m_p.cv.wait(g, [&] { return m_p.stopped(true) || (m_p.used >= k && m_p.hashed >= k); });
        if (m_p.stopped(true)) return false;
        m_p.frame = k;
        m_p.decoded = 0;
        m_p.frameEnd = false;
        return true;
    }

    // Frame k, whole; false on a failure or a stop.
    bool decode(size_t k, State& s) {
        const Frame& fr = m_in.frames[k];
        const uint8_t* ref = fr.refSize ? m_in.space.data() + fr.refOffset : nullptr;
        bool decodes = s.dec.begin(fr, ref, m_in.plain.get()), finished = false;
        for (uint64_t at = 0; at < fr.compSize;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(s.comp.size(), fr.compSize - at));
            if (!m_patch.read(kHeaderSize + fr.dataOffset + at, s.comp.data(), n)) {
                m_f = Failure{EXAPATCH_READ_FAILED, "cannot read the patch"};
                return false;
            }
            s.compHash.update(s.comp.data(), n);
            at += n;
            size_t produced = 0;
            // Past a fault only the checksum is taken, to tell damage from a bad encoder.
            if (!decodes) continue;
            decodes = !finished && s.dec.feed(s.comp.data(), n, produced, finished);
            if (decodes && !publish(produced)) return false;
        }
        if (s.compHash.finish() != fr.compHash) m_f = Failure{EXAPATCH_CORRUPT_PATCH_FILE, "the patch data is damaged"};
        else if (!decodes || !finished)
            m_f = Failure{EXAPATCH_CORRUPT_PATCH_FILE, "the patch data does not decode"};
        if (m_f.code) return false;
        // Old files too large to check through the mapping would stay mapped in this
        // process a frame's reference at a time, up to their whole size.
        if (ref && !m_in.checkMapped) m_in.space.release(ref, fr.refSize);
        std::lock_guard<std::mutex> g(m_p.lock);
        m_p.frameEnd = true;
        m_p.cv.notify_all();
        return true;
    }

    // Hands the writer and the hasher the decoded front of the frame. Only a stop of
    // everything ends the frame early: after a fault of the writer, the frame's checksum
    // is what tells a damaged patch from a file that came out wrong.
    bool publish(size_t produced) {
        std::lock_guard<std::mutex> g(m_p.lock);
        m_p.decoded = produced;
        m_p.cv.notify_all();
        return !m_p.stopped(false);
    }

    const StageInputs& m_in;
    Pipeline& m_p;
    const PatchStream& m_patch;
    Failure m_f;
};

// The hasher: checks each of the stream's files against its hash, from the frame buffer
// the writer writes from, so that the hashing, as long as the writing, runs beside it.
// Owns: the running hash, where it is in the stream (frame, offset in it, file, bytes of
// that file so far), and its failure until its end hands it to the pipeline.
class Hasher {
public:
    Hasher(const StageInputs& in, Pipeline& p) : m_in(in), m_p(p) {}

    void run() {
        while (m_frame < m_in.frames.size() && m_file < m_in.files.size()) {
            uint64_t avail;
            bool end;
            if (!waitForBytes(avail, end) || !hashUpTo(avail)) break;
            // More data than files is the writer's to report.
            if (m_pos < avail) break;
            if (end && m_pos == m_in.frames[m_frame].newSize) {
                ++m_frame;
                m_pos = 0;
                std::lock_guard<std::mutex> g(m_p.lock);
                m_p.hashed = m_frame;
                m_p.cv.notify_all();
            }
        }
        m_p.finish(m_p.hasherDone, m_p.hasher, std::move(m_f), m_p.stopStream);
    }

private:
    // Waits for bytes of the current frame past those hashed, or its end; false when the
    // stream is to stop.
    bool waitForBytes(uint64_t& avail, bool& end) {
        std::unique_lock<std::mutex> g(m_p.lock);
        m_p.cv.wait(g, [&] {
            return m_p.stopped(true) || (m_p.frame == m_frame && (m_p.decoded > m_pos || m_p.frameEnd));
        });
        if (m_p.stopped(true)) return false;
        avail = m_p.decoded;
        end = m_p.frameEnd;
        return true;
    }

    // The frame's bytes up to `avail` into the files they belong to; false when a file
    // does not match its hash.
    bool hashUpTo(uint64_t avail) {
        while (m_pos < avail && m_file < m_in.files.size()) {
            const Entry& e = m_in.entries[m_in.files[m_file]];
            const size_t n = static_cast<size_t>(std::min<uint64_t>(avail - m_pos, e.newSize - m_inFile));
            m_hash.update(m_in.plain.get() + m_pos, n);
            m_pos += n;
            m_inFile += n;
            if (m_inFile < e.newSize) continue;
            if (m_hash.finish() != e.newHash) {
                m_f = Failure{EXAPATCH_INVALID_FILE_FOUND, "the new \"" + e.path + "\" does not match its checksum"};
                return false;
            }
            m_inFile = 0;
            ++m_file;
        }
        return true;
    }

    const StageInputs& m_in;
    Pipeline& m_p;
    Sha256 m_hash;
    size_t m_frame = 0, m_file = 0;
    uint64_t m_pos = 0, m_inFile = 0;
    Failure m_f;
};

// The flusher: makes the file the writer last handed over stable on the disk, while the
// writing goes on. A hint only: a failure here is met again by the flush before the
// journal.
// Owns: the descriptor it flushes (a duplicate, taken from Pipeline::toFlush).
void flusher(Pipeline& p) {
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
}

// The writer, on the calling thread: writes the stream's files as the decoder gives their
// bytes, each file once, in its staged place; reports the progress of all the threads
// (the caller's callback is only ever called from here) and hears a cancel.
// Owns: the file being written, where it is in the stream (frame, offset in it, file,
// bytes of that file so far and how many of them were sent to the disk), the bytes
// written in all and at the last flush asked for, and its failure or cancel.
class Writer {
public:
    using Progress = std::function<bool(uint64_t units)>;  // false: cancelled
    Writer(const StageInputs& in, Pipeline& p, KillSwitch& kill, Progress progress)
        : m_in(in), m_p(p), m_kill(kill), m_progress(std::move(progress)) {}

    // Until the stream is written and the old files are checked, or a fault or a cancel.
    void run() {
        const size_t frames = m_in.frames.size();
        for (;;) {
            Work w{.avail = m_pos};
            if (!waitForWork(w)) break;
            if (!m_progress(w.checked)) {
                m_cancelled = true;
                break;
            }
            const uint64_t from = m_pos;
            if (!writeUpTo(w.avail)) break;
            if (!m_progress(m_pos - from)) {
                m_cancelled = true;
                break;
            }
            if (m_frame < frames && w.end && m_pos == m_in.frames[m_frame].newSize) {
                ++m_frame;
                m_pos = 0;
                std::lock_guard<std::mutex> g(m_p.lock);
                m_p.used = m_frame;
                m_p.cv.notify_all();
            }
            if (m_frame == frames && w.verified) break;
        }
    }

    // Tells the others how the writing ended and waits for their verdicts. A fault of the
    // stream still waits for the check of the old files and of the frame being decoded,
    // whose verdicts come first (a damaged old file or patch is the cause of a new file
    // that came out wrong); a cancel or a failed check stops everything.
    void windDown() {
        std::unique_lock<std::mutex> g(m_p.lock);
        m_p.writerDone = true;
        if (m_cancelled) m_p.stopAll = true;
        else if (m_f.code) m_p.stopStream = true;
        m_p.cv.notify_all();
        const bool stream = !m_in.frames.empty();
        m_p.cv.wait(g, [&] { return m_p.verifierDone && ((m_p.decoderDone && m_p.hasherDone) || !stream); });
    }

    bool cancelled() const { return m_cancelled; }
    const Failure& failure() const { return m_f; }
    bool wroteAll() const { return m_file == m_in.files.size(); }

private:
    struct Work {
        uint64_t checked = 0;   // old bytes the verifier did since the last time
        uint64_t avail = 0;     // bytes of the current frame decoded
        bool end = false;       // the current frame is whole
        bool verified = false;  // the verifier has ended
    };

    // Waits for something to do; false when the writing is to stop.
    bool waitForWork(Work& w) {
        const size_t frames = m_in.frames.size();
        std::unique_lock<std::mutex> g(m_p.lock);
        m_p.cv.wait(g, [&] {
            return m_p.stopped(true) || m_p.checked > 0 || (m_frame == frames && m_p.verifierDone) ||
                   (m_frame < frames && m_p.frame == m_frame && (m_p.decoded > m_pos || m_p.frameEnd));
        });
        if (m_p.stopped(true)) return false;
        w.checked = std::exchange(m_p.checked, 0);
        if (m_frame < frames && m_p.frame == m_frame) {
            w.avail = m_p.decoded;
            w.end = m_p.frameEnd;
        }
        w.verified = m_p.verifierDone;
        return true;
    }

    // The current frame's bytes up to `avail` into the files they belong to; false on a
    // fault.
    bool writeUpTo(uint64_t avail) {
        while (m_pos < avail) {
            if (m_file >= m_in.files.size()) {
                m_f = Failure{EXAPATCH_CORRUPT_PATCH_FILE, "the patch data is too long"};
                return false;
            }
            const Entry& e = m_in.entries[m_in.files[m_file]];
            if (!m_out) {
                m_out = createStaged(m_in.stageFd, m_in.files[m_file]);
                if (!m_out) {
                    m_f = errnoFailure(EXAPATCH_CANT_BUILD_TEMPFILE, "cannot create the new version of", e.path);
                    return false;
                }
                m_inFile = m_sentBack = 0;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(avail - m_pos, e.newSize - m_inFile));
            if (!writeFull(m_out.get(), m_in.plain.get() + m_pos, n)) {
                m_f = errnoFailure(writeError(), "cannot write", e.path);
                return false;
            }
            m_pos += n;
            m_inFile += n;
            m_written += n;
            // A large file goes to the disk while it is written, not all at the flush.
            if (m_inFile - m_sentBack >= kWritebackStep && m_inFile < e.newSize) {
                startWriteback(m_out.get(), m_sentBack, m_inFile - m_sentBack);
                m_sentBack = m_inFile;
                askFlush();
            }
            if (m_inFile == e.newSize && !closeFile(e)) return false;
        }
        return true;
    }

    // The file is whole: made final, and the next one is due.
    bool closeFile(const Entry& e) {
        if ((m_f.code = finishStaged(e, m_out.get(), nullptr, m_f.why))) return false;
        askFlush();
        m_out.reset();
        ++m_file;
        m_kill.step(false);
        return true;
    }

    // Each file's data is sent to the disk once written (finishStaged), and a flush of the
    // disk's cache keeps every write that reached it, not only that file's: so one
    // background flush per so many bytes written, whichever files they went to. The
    // flusher gets a duplicate of the current file, which supersedes one it has not
    // taken yet.
    void askFlush() {
        if (m_written - m_flushAsked < kWritebackStep) return;
        m_flushAsked = m_written;
        Fd copy(::fcntl(m_out.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) return;
        std::lock_guard<std::mutex> g(m_p.lock);
        m_p.toFlush = std::move(copy);
        m_p.cv.notify_all();
    }

    const StageInputs& m_in;
    Pipeline& m_p;
    KillSwitch& m_kill;
    Progress m_progress;
    Fd m_out;
    size_t m_frame = 0, m_file = 0;
    uint64_t m_pos = 0, m_inFile = 0, m_sentBack = 0;
    uint64_t m_written = 0, m_flushAsked = 0;
    Failure m_f;
    bool m_cancelled = false;
};

// The threads besides the writer. Whatever path stageContent leaves by, they are told to
// stop and are joined before it returns.
class StageThreads {
public:
    explicit StageThreads(Pipeline& p) : m_p(p) {}
    ~StageThreads() {
        {
            std::lock_guard<std::mutex> g(m_p.lock);
            m_p.stopAll = true;
            m_p.cv.notify_all();
        }
        join();
    }
    StageThreads(const StageThreads&) = delete;
    StageThreads& operator=(const StageThreads&) = delete;

    template <class F> void start(F&& body) { m_list.emplace_back(std::forward<F>(body)); }
    void join() {
        for (std::thread& t : m_list) t.join();
        m_list.clear();
    }

private:
    Pipeline& m_p;
    std::vector<std::thread> m_list;
};

// Before the threads start: the stream's files listed, the new files with nothing to
// stream created, the old files the frames refer to mapped, the frame buffer sized for
// the largest frame (never cleared: every byte used is decoded first).
Failure prepare(StageInputs& in, KillSwitch& kill) {
    for (size_t i = 0; i < in.entries.size(); ++i) {
        const Entry& e = in.entries[i];
        if (e.newType != NodeType::File) continue;
        if (e.source == Source::Stream) in.files.push_back(i);
        if (e.source != Source::Empty) continue;
        Fd out = createStaged(in.stageFd, i);
        if (!out) return errnoFailure(EXAPATCH_CANT_BUILD_TEMPFILE, "cannot create the new version of", e.path);
        Failure f;
        const Hash empty = Sha256::of(nullptr, 0);
        if ((f.code = finishStaged(e, out.get(), &empty, f.why))) return f;
        kill.step(false);
    }
    bool needRef = false;
    for (const Frame& f : in.frames) needRef |= f.refSize > 0;
    if (needRef) {
        if (!in.space.reserve(in.bases)) return errnoFailure(EXAPATCH_OUT_OF_MEMORY, "cannot map", "the old files");
        for (size_t i = 0; i < in.bases.size(); ++i) {
            Fd fd;
            Failure f;
            if ((f.code = openBase(in.root, in.bases[i], fd, f.why))) return f;
            if (!in.space.place(i, fd.get())) return errnoFailure(EXAPATCH_READ_FAILED, "cannot map", in.bases[i].path);
        }
    }
    in.checkMapped = needRef && in.space.size() <= kMaxMappedCheck;
    uint32_t maxPlain = 0;
    for (const Frame& f : in.frames) maxPlain = std::max(maxPlain, f.newSize);
    if (!in.plain.allocate(maxPlain)) return errnoFailure(EXAPATCH_OUT_OF_MEMORY, "cannot allocate", "the frame buffer");
    return {};
}

} // namespace

int Applier::stageContent(int stageFd) {
    // The caller's buffering sets the pieces, but small ones (the launcher asks for 16 KiB)
    // would wake the other threads thousands of times for little work each.
    StageInputs in{m_manifest.entries, m_manifest.bases, m_manifest.frames, m_root.get(), stageFd,
                   std::max<size_t>(m_opt.bufferSize, kMinPiece)};
    if (Failure f = prepare(in, m_kill); f.code) return fail(f.code, std::move(f.why));

    Pipeline p;
    Verifier verifier(in, p, m_kill);
    Decoder decoder(in, p, m_patch);
    Hasher hasher(in, p);
    Writer writer(in, p, m_kill, [this](uint64_t units) { return progress(units); });
    {
        StageThreads threads(p);
        threads.start([&verifier] { verifier.run(); });
        threads.start([&p] { flusher(p); });
        if (!in.frames.empty()) {
            threads.start([&decoder] { decoder.run(); });
            threads.start([&hasher] { hasher.run(); });
        }
        writer.run();
        writer.windDown();
        threads.join();
    }

    if (writer.cancelled()) return fail(EXAPATCH_USER_CANCEL, "cancelled");
    if (p.verifier.code) return fail(p.verifier.code, p.verifier.why);
    if (p.decoder.code) return fail(p.decoder.code, p.decoder.why);
    if (p.hasher.code) return fail(p.hasher.code, p.hasher.why);
    if (const Failure& w = writer.failure(); w.code) return fail(w.code, w.why);
    if (!writer.wroteAll()) return fail(EXAPATCH_CORRUPT_PATCH_FILE, "the patch data is too short");
    return EXAPATCH_SUCCESS;
}

} // namespace hovpatch
