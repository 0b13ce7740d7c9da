/*
 * Writes downloaded bytes to a file descriptor through a ring of blocks, while hashing them and
 * passing them to an optional tap. put() fills a block and _queue() hands it to the writer thread;
 * the hasher and tapper threads follow the writer, so they get only what reached the file. The
 * progress counters are growing block counts, and their remainder by the ring size selects the
 * slot. Without a digest, or when threads cannot start, the caller's thread does all steps.
 * finish() flushes the last partial block and joins the threads.
 */
#include "DownloadSink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace Launcher {

DownloadSink::DownloadSink(int fd, _Util::Sha256Stream* digest, bool hashKept, uint64_t keptBytes,
                           _Util::DownloadTap* tap)
    : m_fd(fd), m_digest(digest), m_tap(tap), m_tapOffset(keptBytes) {
    // Without a digest one block is enough: it only gathers small chunks into large writes.
    m_blocks.resize(digest ? kBlocks : 1);
    for (Block& block : m_blocks) block.data.reset(new char[kBlockBytes]);
    if (!digest) return;
    try {
        m_writer = std::thread([this] { _writeLoop(); });
        m_hasher = std::thread([this, hashKept, keptBytes] { _hashLoop(hashKept, keptBytes); });
        if (tap) m_tapper = std::thread([this, keptBytes] { _tapLoop(keptBytes); });
        return;
    } catch (const std::system_error&) {
    }
    // No threads to spare: everything happens on the caller's thread instead.
    finish();
    // finish() has joined whatever did start, so no thread still uses the blocks being dropped.
    m_blocks.resize(1);
    if (hashKept) {
        // A hasher that did start may already have taken in the kept bytes; starting over keeps
        // them from counting twice.
        digest->reset();
        digest->updateFromFile(fd, keptBytes);
    }
}

DownloadSink::~DownloadSink() { finish(); }

bool DownloadSink::put(const char* data, size_t size) {
    while (size != 0) {
        if (m_error.load()) return false;
        // Dates the first byte of the block, from which tick() measures how long it has been held.
        if (m_fillSize == 0) m_fillStart = std::chrono::steady_clock::now();
        const size_t n = std::min(size, kBlockBytes - m_fillSize);
        // Needs no lock: _queue() returned only once this slot was free, or with an error that the
        // loop checks first. With four blocks, count 5 is slot 1.
        std::memcpy(m_blocks[m_filled % m_blocks.size()].data.get() + m_fillSize, data, n);
        m_fillSize += n;
        data += n;
        size -= n;
        if (m_fillSize == kBlockBytes) _queue();
    }
    tick();
    return m_error.load() == 0;
}

void DownloadSink::tick() {
    // Hands on a partly filled block after kMaxHold, so a slow transfer still reaches the file.
    if (m_fillSize != 0 && !m_error.load() && std::chrono::steady_clock::now() - m_fillStart >= kMaxHold) _queue();
}

bool DownloadSink::_write(Block& block) {
    size_t written = 0;
    while (written < block.size) {
        const ssize_t n = ::write(m_fd, block.data.get() + written, block.size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in; storing 0 would look like
            // success.
            m_error.store(n < 0 ? errno : EIO);
            break;
        }
        written += static_cast<size_t>(n);
    }
    // The digest follows the file: only what reached it is hashed.
    block.size = written;
    return m_error.load() == 0;
}

// Hands the block being filled on, then waits, if need be, until the next one is free.
void DownloadSink::_queue() {
    Block& block = m_blocks[m_filled % m_blocks.size()];
    block.size = m_fillSize;
    m_fillSize = 0;
    if (!m_writer.joinable()) {
        _write(block);
        if (m_digest && block.size != 0) m_digest->update(block.data.get(), block.size);
        if (m_tap && block.size != 0) m_tap->take(m_tapOffset, block.data.get(), block.size);
        m_tapOffset += block.size;
        return;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    ++m_filled;
    m_changed.notify_all();
    m_changed.wait(guard, [this] {
        // A slot is free once its slowest user is done. With four blocks, 6 filled, 5 hashed and 3
        // tapped, 6 - 3 = 3 is below 4, so filling goes on.
        const uint64_t done = m_tapper.joinable() ? std::min(m_hashed, m_tapped) : m_hashed;
        return m_filled - done < m_blocks.size() || m_error.load();
    });
}

void DownloadSink::_writeLoop() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_written < m_filled || m_closing; });
        // Closing alone does not end the loop: blocks already queued are written first.
        if (m_written == m_filled) break;
        Block& block = m_blocks[m_written % m_blocks.size()];
        guard.unlock();
        const bool ok = _write(block);
        guard.lock();
        // Counted even after a failed write, so the followers still take the part that was
        // written.
        ++m_written;
        m_changed.notify_all();
        if (!ok) break; // what follows is never written, nor hashed
    }
    m_writerDone = true;
    m_changed.notify_all();
}

void DownloadSink::_followWriter(uint64_t& done, const std::function<void(const Block&)>& use) {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [&] { return done < m_written || m_writerDone; });
        // Leaves only after catching up, even if the writer has long finished.
        if (done == m_written) break;
        const Block& block = m_blocks[done % m_blocks.size()];
        guard.unlock();
        use(block);
        guard.lock();
        ++done;
        m_changed.notify_all();
    }
}

void DownloadSink::_hashLoop(bool hashKept, uint64_t keptBytes) {
    if (hashKept) {
        // The kept part of a resumed file; its bytes never change while the rest is appended.
        m_digest->reset();
        m_digest->updateFromFile(m_fd, keptBytes);
    }
    _followWriter(m_hashed, [this](const Block& block) { m_digest->update(block.data.get(), block.size); });
}

void DownloadSink::_tapLoop(uint64_t offset) {
    _followWriter(m_tapped, [&](const Block& block) {
        // Only what reached the file: a failed write shortened the block.
        if (block.size != 0) m_tap->take(offset, block.data.get(), block.size);
        // Offsets are file positions: with 1000 bytes kept and a first block of 500, the tap gets
        // 1000, then 1500.
        offset += block.size;
    });
}

bool DownloadSink::finish() {
    // After an error the partial block is dropped. A repeated call, such as the destructor's,
    // finds nothing left to flush or join.
    if (!m_error.load() && m_fillSize != 0) _queue();
    m_fillSize = 0;
    if (m_writer.joinable()) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_closing = true;
        }
        m_changed.notify_all();
        // The writer goes first, as its end sets m_writerDone, which lets the other two stop.
        m_writer.join();
    }
    if (m_hasher.joinable()) m_hasher.join();
    if (m_tapper.joinable()) m_tapper.join();
    return m_error.load() == 0;
}

} // namespace Launcher
