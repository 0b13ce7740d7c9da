#pragma once
// Where the body of a file download goes: appended to an open file in large writes by one
// thread and hashed by another (and read by a tap on a third, when given), so that neither the
// disk, the SHA-256 nor the tap holds up the transfer.
#include "DownloadTap.h"
#include "Sha256.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Launcher {

class DownloadSink {
public:
    // Bytes are gathered into blocks of kBlockBytes; at most kBlocks of them are held, so
    // the memory stays bounded whatever the size of the download.
    static constexpr size_t kBlockBytes = size_t{1} << 20;
    static constexpr size_t kBlocks = 8;
    // A block is handed on when full, or once it has waited this long, so that a slow
    // transfer (a rate cap) still reaches the file steadily and a crash loses little.
    static constexpr std::chrono::milliseconds kMaxHold{250};

    // Appends to `fd` (opened for appending, nothing buffered in front of it). `digest`,
    // when given, is fed every byte appended, after the first `keptBytes` of the file when
    // `hashKept` is set (a resumed part whose content it has not seen): those are read on
    // the hashing thread while the transfer goes on.
    // With a digest, blocks are written by one thread and hashed by another, so that the
    // receiving thread only copies; without one, they are written on the caller's thread.
    // `tap`, when given, is handed every block once it reached the file, on a thread of its
    // own, at its place in the file (`keptBytes` is where the first one goes); a slow tap
    // holds the transfer back once every block is waiting for it, never the memory.
    DownloadSink(int fd, _Util::Sha256Stream* digest, bool hashKept, uint64_t keptBytes,
                 _Util::DownloadTap* tap = nullptr);
    // Waits for what is queued (finish()).
    ~DownloadSink();
    DownloadSink(const DownloadSink&) = delete;
    DownloadSink& operator=(const DownloadSink&) = delete;

    // Takes a copy of the bytes; false once a write failed (error() tells why), after which
    // nothing more is written.
    bool put(const char* data, size_t size);
    // Hands on a block that has waited kMaxHold; called while nothing arrives (a stalled
    // server), so that what did arrive reaches the file.
    void tick();
    // Writes what is gathered and waits until the file and the digest have every byte;
    // false when a write failed. The digest may be read once this returns, and has then
    // seen exactly the bytes that reached the file.
    bool finish();
    // The errno of the failed write; 0 when none failed.
    int error() const { return m_error.load(); }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };
    // Appends the block whole; on failure keeps what was written in its size and the errno.
    bool _write(Block& block);
    void _queue();
    void _writeLoop();
    // Hands each block the writer has written to `use`, outside the lock, in order, counting
    // it in `done` (guarded by m_lock); returns once the writer is done and all are used.
    void _followWriter(uint64_t& done, const std::function<void(const Block&)>& use);
    void _hashLoop(bool hashKept, uint64_t keptBytes);
    void _tapLoop(uint64_t offset);

    int m_fd;
    _Util::Sha256Stream* m_digest;
    _Util::DownloadTap* m_tap;
    uint64_t m_tapOffset; // where the next block goes in the file, for a tap on the caller's thread
    std::atomic<int> m_error{0};
    std::vector<Block> m_blocks;
    size_t m_fillSize = 0; // bytes in the block being filled (block m_filled)
    std::chrono::steady_clock::time_point m_fillStart; // when its first byte came
    // Counts of blocks since the start; block n lives in m_blocks[n % kBlocks]. The writer
    // follows the receiving thread, the hasher and the tap follow the writer, and a slot is
    // filled again only once all of them are done with it.
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_filled = 0;
    uint64_t m_written = 0;
    uint64_t m_hashed = 0;
    uint64_t m_tapped = 0; // follows m_hashed when there is no tap
    bool m_closing = false;
    bool m_writerDone = false;
    std::thread m_writer, m_hasher, m_tapper;
};

} // namespace Launcher
