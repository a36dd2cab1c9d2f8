#pragma once
// Files and directories: the one owner of open files and the few file
// system operations the program needs. Paths are UTF-8 text with "/" as
// the separator; file data is always binary. Errors read "op PATH: reason"
// and carry the system's error number (Error::sysCode).
#include "platform/error.hpp"
#include "platform/timefmt.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmio::platform {

// The system's handle of an open file.
#ifdef _WIN32
using NativeFile = void*;
// A rename over a file that is open fails there.
inline constexpr bool kRenameOverOpenFile = false;
#else
using NativeFile = int;
inline constexpr bool kRenameOverOpenFile = true;
#endif

enum class FileType { Regular, Directory, Other };

struct FileInfo {
    FileType type = FileType::Other;
    uint64_t size = 0;
    SystemTime modTime{};
    bool isDir() const { return type == FileType::Directory; }
    bool isRegular() const { return type == FileType::Regular; }
};

// An open file, closed when its owner goes.
class File {
public:
    // The handle of no file.
#ifdef _WIN32
    static inline const NativeFile kNone = nullptr;
#else
    static constexpr NativeFile kNone = -1;
#endif
    File() = default;
    File(NativeFile handle, std::string path);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const;
    NativeFile native() const { return handle_; }
    const std::string& path() const { return path_; }

    // Up to n bytes from the current position; 0 at the end of the file.
    Result<size_t> read(void* buf, size_t n);
    // Up to n bytes at byte offset off (the position is not used); fewer
    // only at the end of the file, 0 at or past it.
    Result<size_t> readAt(void* buf, size_t n, uint64_t off) const;
    // Writes every byte, or fails.
    Error writeAll(std::string_view bytes);
    // The same for pieces written in order, many to a system call where the
    // system takes them so (no copy put together first).
    Error writeAllGathered(const std::string_view* pieces, size_t count);
    // Flushes the file's data to stable storage.
    Error sync();
    Result<FileInfo> info() const;
    // Hints for long copies: the file is read front to back; the bytes
    // written in [off, off+len) may go to disk now. Failures are ignored.
    void adviseSequential() const;
    void startWriteback(uint64_t off, uint64_t len) const;
    // Closes now and reports the close error (the destructor ignores it).
    Error close();

private:
    NativeFile handle_ = kNone;
    std::string path_;
};

// Opens an existing file for reading. A FIFO or device does not block the
// open itself.
Result<File> openForRead(const std::string& path);
// Creates a new file for writing: whatever is at path (a file left by an
// earlier run, a planted link) is removed first, and the file is created
// exclusively without following a link, so the bytes never land anywhere
// but in a new file of our own.
Result<File> createExclusive(const std::string& path, unsigned mode);
// Opens for appending, creating the file when missing.
Result<File> openForAppend(const std::string& path, unsigned mode);
// Opens root/rel for reading only when the resolved file lies inside root
// (links included); a name that leaves it fails like a missing file.
Result<File> openBeneath(const std::string& root, const std::string& rel);

// The content of a file, at most maxBytes of it.
Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Whole-file replacement that survives a crash at any instant: the bytes
// go to "<path>.tmp", are flushed to stable storage, and the temporary file
// is renamed over the target, after which the directory entry is flushed
// too. A reader (or the next start) sees either the old file or the new one.
Error replaceFileDurably(const std::string& path, std::string_view bytes, unsigned mode);
// The same for a file made of several pieces, written in order (a large
// document need not be put together in memory first). When `replaced` is
// given and the system lets a file stay open while another is renamed over
// it, the file that was replaced is left open in it: the system gives its
// space back only when that is closed, so the caller can do it later,
// after the callers waiting for the new file were answered.
Error replaceFileDurably(const std::string& path, const std::vector<std::string_view>& pieces, unsigned mode,
                         File* replaced = nullptr);
// Turns the flushes to stable storage off or on for the whole process.
// Only benchmarks turn them off, to measure the encoding and writing alone.
void setDurableFlush(bool enabled);

// The file at path, links followed.
Result<FileInfo> statPath(const std::string& path);
// True when the error says that the path names nothing.
bool isNotFound(const Error& err);
// True when the error says that access was refused.
bool isPermissionDenied(const Error& err);

struct DirEntry {
    std::string name;
    bool infoOk = false;  // false when the entry could not be examined
    FileInfo info;        // links followed
};
// The entries of a directory except "." and "..", in byte order of names.
Result<std::vector<DirEntry>> listDirectory(const std::string& dir);

// Creates a directory and its missing parents ("mkdir PATH: reason").
Error makeDirAll(const std::string& path, unsigned mode);
// Creates the program's data directory, and its missing parents, when it
// is missing (an existing one is left as it is). On Windows, where file
// modes mean nothing and ProgramData lets every user read what is below
// it, the directory gets an access list of its own instead of its
// parent's: full control for SYSTEM and the Administrators, passed on to
// everything created inside, and no access for anyone else (so also none
// to config.json and the console's key). Elsewhere it is makeDirAll.
Error makeDataDir(const std::string& path, unsigned mode);
// Renames from to to, replacing a file at to in one step.
Error renamePath(const std::string& from, const std::string& to);
// Removes a file or an empty directory (a link itself, not its target).
Error removePath(const std::string& path);
// Removes a directory with everything in it; links are not followed.
Error removeTree(const std::string& path);
// Flushes a directory's entries (a rename or creation in it) to stable
// storage. Failures are ignored: the files themselves are complete.
void syncDirectory(const std::string& dir);

// What separates the elements of a path given by a user or the system: "/",
// and on Windows the backslash as well.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The directory part of a "/"-separated path: "." without one.
std::string parentDir(const std::string& path);
// dir + "/" + rel, without doubling a separator.
std::string joinPath(const std::string& dir, std::string_view rel);

}  // namespace velmio::platform
