#pragma once
// Writes ZIP archives the launcher unpacks: Unix host entries (version-made-by host 3,
// mode << 16 in the external attributes), DOS dates plus the exact time in an extended
// timestamp field, symbolic links stored as their target text, zip64 where sizes need it.
// Used by hov-publish's package and release commands and by tests that need real archives.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hovzip {

class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();  // an archive not closed by close() is abandoned and its file removed
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates (or truncates) the archive at `path`. level: 0 stores, 1..9 deflates, -1 default.
    bool open(const std::string& path, int level, std::string& why);

    // Names are relative, "/"-separated; a folder's name gets its trailing "/" added here.
    bool addFolder(std::string name, uint32_t mode, time_t mtime, std::string& why);
    bool addLink(const std::string& name, std::string_view target, time_t mtime, std::string& why);
    bool addBytes(const std::string& name, std::string_view data, uint32_t mode, time_t mtime, std::string& why);
    // Streams the regular file at `source` into the entry; `size` is what stat said, and a
    // file that turns out to be of another size (changed while read) is an error.
    bool addFile(const std::string& name, const std::string& source, uint64_t size, uint32_t mode, time_t mtime,
                 std::string& why);

    // Called as file content is read into the archive, with the bytes read so far.
    void onProgress(std::function<void(uint64_t)> progress) { m_progress = std::move(progress); }

    // Writes the central directory; only then is the archive complete.
    bool close(std::string& why);

private:
    bool _begin(const std::string& name, uint32_t typeAndMode, time_t mtime, bool large, std::string& why);
    bool _write(const void* data, size_t size, std::string& why);
    bool _end(std::string& why);

    struct Handle;
    std::unique_ptr<Handle> m_zip;
    std::string m_path;
    int m_level = -1;
    std::function<void(uint64_t)> m_progress;
    uint64_t m_read = 0;
};

struct PackageStats {
    uint64_t files = 0, folders = 0, links = 0;
    uint64_t contentBytes = 0;  // bytes of regular files and link targets
    uint64_t packageSize = 0;
};

// Packs every item below `dir` into `zipFile`: entries sorted by name, each folder after
// its contents (so its mode and time are applied last when unpacked). The archive is
// written beside `zipFile` under a temporary name and renamed into place once complete;
// on failure nothing is left at `zipFile`. Refuses links that point outside `dir`,
// special files, and names the launcher could not unpack.
// `progress`, when set, is called with the bytes of file content packed so far.
bool writePackage(const std::string& dir, const std::string& zipFile, int level, PackageStats& stats,
                  std::string& why, const std::function<void(uint64_t)>& progress = {});

} // namespace hovzip
