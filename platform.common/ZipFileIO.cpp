/*
 * Serves minizip's open, read, seek, tell and close callbacks from one heap object per archive,
 * which travels through the calls as the stream pointer. Opening creates that object, seeking
 * changes only its position, and reading copies from whichever of two 256 KiB windows holds the
 * position, refilling one when neither does. Closing deletes the object and with it the
 * descriptor. Position, windows and error code are unsynchronised, so a stream must be used by one
 * thread at a time.
 */
#include "ZipFileIO.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Launcher::PatchApply {

namespace {

constexpr size_t kWindow = 256 * 1024;

struct _Window {
    std::unique_ptr<unsigned char[]> data {new unsigned char[kWindow]};
    uint64_t start = 0;
    size_t length = 0;
    uint64_t lastUse = 0;

    // Testing pos >= start first keeps the unsigned subtraction from wrapping; with length 0 the
    // window holds nothing.
    bool holds(uint64_t pos) const { return pos >= start && pos - start < length; }
};

struct _Reader {
    int fd = -1;
    uint64_t size = 0;
    uint64_t pos = 0;
    uint64_t clock = 0;
    int error = 0;
    _Window windows[2];

    ~_Reader() {
        if (fd >= 0) ::close(fd);
    }

    // Fills `size` bytes at `offset` as far as the file goes; -1 on a read error.
    ssize_t readAt(unsigned char* out, size_t size, uint64_t offset) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                return -1;
            }
            // End of file: the caller gets the short count, or 0 when the offset was already at
            // the end.
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    // Loops because a request can straddle a window's end: with 100 bytes left in it and 300
    // wanted, one pass copies 100 and the next refills at the new position. A short count means
    // end of file or a read error, and the error field tells which.
    size_t read(unsigned char* out, size_t size) {
        size_t done = 0;
        while (done < size && pos < this->size) {
            _Window* hit = windows[0].holds(pos) ? &windows[0] : windows[1].holds(pos) ? &windows[1] : nullptr;
            if (!hit) {
                // Large reads go straight to the caller; small ones refill the older window.
                if (size - done >= kWindow) {
                    const ssize_t n = readAt(out + done, size - done, pos);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                    pos += static_cast<uint64_t>(n);
                    continue;
                }
                // On a tie, as when both windows are still unused, the first is taken.
                hit = windows[0].lastUse <= windows[1].lastUse ? &windows[0] : &windows[1];
                const ssize_t n = readAt(hit->data.get(), kWindow, pos);
                hit->start = pos;
                // A failed refill sets the length to 0, so the old bytes cannot be served under
                // the new start.
                hit->length = n > 0 ? static_cast<size_t>(n) : 0;
                if (n <= 0) break;
            }
            hit->lastUse = ++clock;
            const size_t offset = static_cast<size_t>(pos - hit->start);
            const size_t n = std::min(size - done, hit->length - offset);
            std::memcpy(out + done, hit->data.get() + offset, n);
            done += n;
            pos += n;
        }
        return done;
    }
};

voidpf ZCALLBACK _open(voidpf, const void* filename, int mode) {
    if (!filename || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    auto reader = std::make_unique<_Reader>();
    reader->fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Each early return from here on closes an opened descriptor through the reader's destructor.
    if (reader->fd < 0 || ::fstat(reader->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    reader->size = static_cast<uint64_t>(st.st_size);
    // Ownership passes to minizip's stream pointer until _close deletes it.
    return reader.release();
}

uLong ZCALLBACK _read(voidpf, voidpf stream, void* buf, uLong size) {
    return static_cast<_Reader*>(stream)->read(static_cast<unsigned char*>(buf), size);
}

uLong ZCALLBACK _write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK _tell(voidpf, voidpf stream) { return static_cast<_Reader*>(stream)->pos; }

long ZCALLBACK _seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* reader = static_cast<_Reader*>(stream);
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = reader->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = reader->size; break;
    default: return -1;
    }
    // A position past the end is accepted here; the next read there returns 0 bytes.
    reader->pos = base + offset;
    return 0;
}

int ZCALLBACK _close(voidpf, voidpf stream) {
    delete static_cast<_Reader*>(stream);
    return 0;
}

int ZCALLBACK _testError(voidpf, voidpf stream) { return static_cast<_Reader*>(stream)->error; }

} // namespace

void _fillReadFunctions(zlib_filefunc64_def& functions) {
    functions.zopen64_file = _open;
    functions.zread_file = _read;
    functions.zwrite_file = _write;
    functions.ztell64_file = _tell;
    functions.zseek64_file = _seek;
    functions.zclose_file = _close;
    functions.zerror_file = _testError;
    functions.opaque = nullptr;
}

} // namespace Launcher::PatchApply
