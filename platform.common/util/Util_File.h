#pragma once
// Paths and files. Path text treats "/" and "\" alike; disk work goes through POSIX calls.
// Every function that takes a path treats a null path as failure without touching the disk,
// and none of them logs except cleanDirectory.
#include "NoUIToolkit.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace _Util {

// ---- Path text (no disk access) ----

constexpr const char* PATH_SEPARATORS = "/\\";

// Index of the separator that ends the parent part of `path`, or std::string::npos. The
// last character is never looked at, so one trailing separator does not count.
size_t findParentPathPos(const std::string& path, const char* separators = PATH_SEPARATORS);
// `path` up to and including that separator; empty when there is none.
std::string getParentPath(const std::string& path);
std::string getParentPath(const char* path);
// The text after that separator, or the whole path; `trimSlashes` drops trailing separators first.
std::string getFileName(const std::string& path, bool trimSlashes = false);
std::string getFileName(const char* path);
std::string trimSlashes(const std::string& path);
// Folder (with trailing "/") of the image holding this code; empty when the loader cannot tell.
std::string getModuleName();

// ---- Existence and folders ----

bool exists(const char* path);          // follows symbolic links
bool existsDirectory(const char* path);
bool createDirectory(const char* path); // this one folder; true when it already is one
bool forceDirectory(const char* path);  // with every missing parent
bool createSymLink(const char* destination, const char* linkPath);
// A path that is not an existing folder is left alone and counts as success.
bool chdir(const char* path);

// ---- Moving and removing ----

// Moves `src` to `dst`; fails when something is already at `dst`.
bool renameFile(const char* src, const char* dst);
// true when nothing is left at `path` (also when nothing was there); a folder yields false.
bool removeFile(const char* path);
// Puts the item at `src` (file or folder tree) in place of whatever is at `dst`, creating
// the parents of `dst`. The swap is atomic where the file system allows; on failure the old
// item stays at `dst`.
bool replaceFile(const char* src, const char* dst);
// Removes a folder tree without following symbolic links inside it. A link given as `path`
// is removed itself; a path that is no folder is left alone and counts as success. Folders
// of the tree that their owner cannot write are made writable first.
bool removeDirectory(const char* path);
// Empties a folder but keeps it (made writable by its owner when it is not); true only when
// every entry went.
bool cleanDirectory(const char* path);

// ---- Files ----

// FMODE_APPEND_READ: writes go to the end, and the file can be read back (pread).
enum FMODE : int { FMODE_READ = 0, FMODE_WRITE = 1, FMODE_APPEND = 2, FMODE_APPEND_READ = 3 };

// Owns one FILE*, closed at the latest when the holder ends.
class FilePtr {
public:
    FilePtr() = default;
    explicit FilePtr(FILE* file) : m_file(file) {}
    virtual ~FilePtr() { close(); }

    FilePtr(const FilePtr&) = delete;
    FilePtr& operator=(const FilePtr&) = delete;
    FilePtr(FilePtr&& other) noexcept : m_file(other.m_file) { other.m_file = nullptr; }
    FilePtr& operator=(FilePtr&& other) noexcept;

    FILE* get() const { return m_file; }
    operator FILE*() const { return m_file; }
    explicit operator bool() const { return m_file != nullptr; }

    // Closes and empties; false when buffered data could not be written.
    bool close();
    unsigned long long size() const;
    // Cuts the file to `length` bytes; false when nothing is held or the cut fails.
    bool setEOF(unsigned long length);

private:
    FILE* m_file = nullptr;
};

// Opens with the mode of FMODE ("r", "w", "a", "a+"; close-on-exec). Null path or unknown mode: null.
FILE* fopen(const char* path, FMODE mode);
// Size of the stream in bytes; its position is left as it was. Null: 0.
unsigned long long fileSize(FILE* file);
// Size of a regular file; 0 when it cannot be opened.
unsigned long long fileSize(const char* path);
// Creates the parents of `path`, then writes `text` to it in full. The new content replaces
// the old one only once it is completely written, so a failed write leaves the old file.
bool writeFile(const char* text, const char* path);
// The first `limit` bytes of a file (all of a smaller one); "" when it cannot be read.
std::string readFileUpTo(const std::string& path, size_t limit);
// Bytes available to this user on the file system holding `path`; 0 when the query fails.
unsigned long long getDiskFreeSpace(const char* path);

// The same calls for string paths.
inline bool exists(const std::string& path) { return exists(path.c_str()); }
inline bool existsDirectory(const std::string& path) { return existsDirectory(path.c_str()); }
inline bool createDirectory(const std::string& path) { return createDirectory(path.c_str()); }
inline bool forceDirectory(const std::string& path) { return forceDirectory(path.c_str()); }
inline bool createSymLink(const std::string& destination, const std::string& linkPath) {
    return createSymLink(destination.c_str(), linkPath.c_str());
}
inline bool chdir(const std::string& path) { return chdir(path.c_str()); }
inline bool renameFile(const std::string& src, const std::string& dst) { return renameFile(src.c_str(), dst.c_str()); }
inline bool removeFile(const std::string& path) { return removeFile(path.c_str()); }
inline bool replaceFile(const std::string& src, const std::string& dst) { return replaceFile(src.c_str(), dst.c_str()); }
inline bool removeDirectory(const std::string& path) { return removeDirectory(path.c_str()); }
inline bool cleanDirectory(const std::string& path) { return cleanDirectory(path.c_str()); }
inline FILE* fopen(const std::string& path, FMODE mode) { return fopen(path.c_str(), mode); }
inline unsigned long long fileSize(const std::string& path) { return fileSize(path.c_str()); }
inline bool writeFile(const char* text, const std::string& path) { return writeFile(text, path.c_str()); }
inline bool writeFile(const std::string& text, const std::string& path) { return writeFile(text.c_str(), path.c_str()); }
inline unsigned long long getDiskFreeSpace(const std::string& path) { return getDiskFreeSpace(path.c_str()); }

// Pieces of this layer shared with its per-OS file and its tests; not for other callers.
namespace _fs {
// Renames, failing with EEXIST when something is at `dst`. 0 or an errno value.
int renameNoReplace(const char* src, const char* dst);
// Swaps the two items atomically. 0 or an errno value (EINVAL/ENOTSUP where unsupported).
int renameExchange(const char* a, const char* b);
// Replacement for file systems without an atomic swap: the old item is renamed aside,
// the new one moved in, and the old one restored when that fails.
bool replaceViaAside(const char* src, const char* dst);
} // namespace _fs

} // namespace _Util
