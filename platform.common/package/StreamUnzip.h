#pragma once
// A first install unpacked while its package arrives: the download's bytes are read in order
// (a DownloadTap), each entry's content is inflated into a staging folder beside the
// component's folder, and the staged files are moved in only once the whole package matched
// its checksum and its central directory lists exactly what was staged. Anything the stream
// cannot follow (data descriptors, encryption, other methods, a download started again, a
// full disk) makes it give up quietly; the caller then unpacks the downloaded file as usual.
#include "DownloadTap.h"
#include "NoUIToolkit.h"
#include "_base.h"
#include "sysbase/Fd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct inflate_state;

namespace Launcher::PatchApply {

class StreamUnzip final : public _Util::DownloadTap {
public:
    // The staging folder of the component folder `dest`: its sibling, so on its disk and
    // never inside it. A run killed while streaming leaves only this folder.
    static std::string stagingFor(const std::string& dest);

    // Stages into `staging` (made afresh), taking at most `budget` bytes of its disk (as
    // Room counts them), so that the download beside it keeps its room.
    StreamUnzip(std::string staging, uint64_t budget);
    // Removes the staging folder, with whatever is still in it.
    ~StreamUnzip() override;
    StreamUnzip(const StreamUnzip&) = delete;
    StreamUnzip& operator=(const StreamUnzip&) = delete;

    // The download's bytes, on the download's tap thread.
    void take(uint64_t offset, const char* data, size_t size) override;

    // Once the download ended: whether every entry before the central directory was staged.
    bool complete() const { return m_state == State::Done; }
    // Why the stream gave up; empty while it has not.
    const std::string& gaveUp() const { return m_why; }

    // Moves the staged entries into `dest` (renames), after checking that the central
    // directory of `zipFile` (the downloaded package, its checksum already matched) lists
    // exactly them, in order, with the same sizes and CRC-32, and that the extraction would
    // accept every name and link. Modes, times and link kinds come from the central
    // directory, as unzip() takes them; folders get theirs last. SUCCESS, USERCANCELED,
    // or anything else with `why` set: the caller then runs unzip() on the file (entries
    // already moved are among those it writes again).
    RESULT_CODE commit(const char* zipFile, const char* dest, std::string& why);

private:
    enum class State { Header, Names, Data, Done, Off };
    struct Staged {
        std::string name;
        uint64_t offset;
        uint16_t flags, method;
        uint32_t crc;
        uint64_t compressedSize, size;
    };

    void _giveUp(const char* why);
    bool _header(); // the fixed part of a local header is in m_head
    bool _names();  // its name and extra field too
    bool _data(const unsigned char* data, size_t size);
    bool _endEntry();
    bool _write(const unsigned char* data, size_t size);

    std::string m_staging;
    sysbase::Fd m_stage; // the staging folder; entry n is the file named n
    uint64_t m_budget;
    uint64_t m_used = 0;
    uint64_t m_block = 4096;
    State m_state = State::Header;
    std::string m_why;
    uint64_t m_next = 0; // the file offset the next bytes must have
    uint64_t m_entryStart = 0;
    std::vector<unsigned char> m_head;
    size_t m_headNeed = 4;
    Staged m_entry{};
    uint64_t m_leftIn = 0, m_written = 0;
    uint32_t m_crc = 0;
    sysbase::Fd m_file;
    std::unique_ptr<inflate_state> m_inflate;
    std::unique_ptr<unsigned char[]> m_out;
    std::vector<Staged> m_entries;
    uint64_t m_directoryAt = 0;
};

} // namespace Launcher::PatchApply
