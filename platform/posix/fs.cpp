// Files and directories on Linux.
#include "platform/fs.hpp"
#include "platform/posix/open_beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace velmio::platform {

namespace {

// A name holding a NUL byte would be cut short by the system call and open
// some other file; no such name can exist, so it is reported as absent.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

Error absent(std::string_view op, const std::string& path) { return sysError(op, path, ENOENT); }

// Drops whatever is finer than SystemTime's own tick.
SystemTime toSystemTime(const struct timespec& ts) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

FileInfo toInfo(const struct stat& st) {
    FileInfo fi;
    fi.type = S_ISREG(st.st_mode) ? FileType::Regular : S_ISDIR(st.st_mode) ? FileType::Directory : FileType::Other;
    fi.size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    fi.modTime = toSystemTime(st.st_mtim);
    return fi;
}

// Starts over when a signal interrupts the open. mode matters only together with O_CREAT and is
// reduced by the process umask.
int openRetry(const char* path, int flags, unsigned mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opened without blocking (a FIFO waits for a writer otherwise), then made
// blocking for the reads.
File readable(int fd, const std::string& path) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return File(fd, path);
}

// Follows links, and answers false when stat fails for whatever reason, so false does not prove
// that the path is free.
bool isDirPath(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// One read at the current position, repeated only after a signal. It may return fewer than n bytes
// before the end; 0 marks the end when n is not 0.
Result<size_t> File::read(void* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(handle_, buf, n);
        if (r >= 0) return size_t(r);
        if (errno != EINTR) return sysError("read", path_, errno);
    }
}

// Unlike read(), leaves the file position alone and keeps going until n bytes are in, so a short
// count means the file ended. An error after some bytes were read is returned in place of the
// count.
Result<size_t> File::readAt(void* buf, size_t n, uint64_t off) const {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
        ssize_t r = ::pread(handle_, p + done, n - done, off_t(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return sysError("read", path_, errno);
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return done;
}

// write may take less than it was given: if 60 of 100 bytes go out, the loop continues with the
// other 40. After an error an unknown part of the data may already be in the file.
Error File::writeAll(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::write(handle_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path_, errno);
        }
        p += w;
        n -= size_t(w);
    }
    return {};
}

// Writes the pieces in order as if they were one string, without joining them in memory. They go
// out in batches of at most IOV_MAX entries: with 1024, a list of 2500 non-empty pieces takes
// batches of 1024, 1024 and 452. As with writeAll, an error can leave part of the data written.
Error File::writeAllGathered(const std::string_view* pieces, size_t count) {
    iovec iov[IOV_MAX];
    size_t next = 0;  // first piece not yet in iov
    while (next < count) {
        int n = 0;
        // Empty pieces take no slot. If nothing but empty ones remain, n stays 0 and no write is
        // made.
        for (; next < count && n < IOV_MAX; ++next)
            if (!pieces[next].empty()) iov[n++] = iovec{const_cast<char*>(pieces[next].data()), pieces[next].size()};
        // Writes what iov holds, picking up after a short write.
        int at = 0;
        while (at < n) {
            ssize_t w = ::writev(handle_, iov + at, n - at);
            if (w < 0) {
                if (errno == EINTR) continue;
                return sysError("write", path_, errno);
            }
            // Entries written in full are passed over and the one cut in the middle is shortened.
            // With pieces of 10, 20 and 30 bytes and w = 15, the first is done and the second
            // resumes 5 bytes in with 15 left.
            size_t left = size_t(w);
            while (at < n && left >= iov[at].iov_len) left -= iov[at++].iov_len;
            if (at < n) {
                iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
                iov[at].iov_len -= left;
            }
        }
    }
    return {};
}

Error File::sync() {
    if (::fsync(handle_) != 0) return sysError("sync", path_, errno);
    return {};
}

// Asks the descriptor and not path_, so the answer fits the open file even after a rename or
// replacement.
Result<FileInfo> File::info() const {
    struct stat st{};
    if (::fstat(handle_, &st) != 0) return sysError("stat", path_, errno);
    return toInfo(st);
}

// Offset 0 with length 0 covers the whole file. This is a hint, so its result is ignored.
void File::adviseSequential() const { ::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL); }

// Starts writing dirty pages without waiting for them, which spreads the disk work over a long
// copy. It makes nothing durable; that still takes sync().
void File::startWriteback(uint64_t off, uint64_t len) const {
    ::sync_file_range(handle_, off_t(off), off_t(len), SYNC_FILE_RANGE_WRITE);
}

Error File::close() {
    if (handle_ < 0) return {};
    int fd = handle_;
    // Cleared before the close, so a second call finds no handle and succeeds without touching a
    // descriptor number that may since belong to another file.
    handle_ = kNone;
    // Linux releases the descriptor even when close fails: never retry.
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path_, errno);
    return {};
}

// Directories open here as well and fail only when read.
Result<File> openForRead(const std::string& path) {
    if (hasNul(path)) return absent("open", path);
    int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sysError("open", path, errno);
    return readable(fd, path);
}

// Removes what is there and creates a new file instead of truncating the old one, so a process
// that still has the old file open keeps its contents. A link at path is itself removed, not its
// target. If something takes the name again between the two steps, O_EXCL makes the creation fail.
Result<File> createExclusive(const std::string& path, unsigned mode) {
    if (hasNul(path)) return absent("open", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // A directory in the way fails the creation below with its reason.
        if (errno != EISDIR && errno != EPERM) return sysError("remove", path, errno);
    }
    int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", path, errno);
    return File(fd, path);
}

// Creates the file when missing and keeps existing contents. With O_APPEND the kernel moves to the
// current end at every write, so several writers do not overwrite one another.
Result<File> openForAppend(const std::string& path, unsigned mode) {
    if (hasNul(path)) return absent("open", path);
    int fd = openRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", path, errno);
    return File(fd, path);
}

// Lets the kernel confine the lookup while it walks rel, which leaves no gap between check and
// open. A path that leads outside fails with EXDEV, the same error the fallback gives. When root
// itself cannot be opened, the error names root and not the joined path.
Result<File> openBeneath(const std::string& root, const std::string& rel) {
    const std::string full = joinPath(root, rel);
    if (hasNul(root) || hasNul(rel)) return absent("open", full);
    int dirfd = openRetry(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return sysError("open", root, errno);
    struct open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // Beneath the root: no "..", no absolute link, no /proc magic link may
    // carry the lookup out of it.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    // Kept before close can change errno, since both the fallback test and the error below depend
    // on it.
    const int err = errno;
    ::close(dirfd);
    // An old kernel reports ENOSYS and a system call filter may report EPERM; the slower check on
    // resolved paths takes over in both cases.
    if (fd < 0 && (err == ENOSYS || err == EPERM)) return posix::openBeneathResolved(root, rel);
    if (fd < 0) return sysError("open", full, err);
    return readable(int(fd), full);
}

// Both paths are resolved, and the file must lie below the resolved root.
// A link swapped in between the check and the open is not followed.
Result<File> posix::openBeneathResolved(const std::string& root, const std::string& rel) {
    const std::string full = joinPath(root, rel);
    if (hasNul(root) || hasNul(rel)) return absent("open", full);
    std::unique_ptr<char, decltype(&std::free)> realRoot(::realpath(root.c_str(), nullptr), &std::free);
    if (!realRoot) return sysError("open", full, errno);
    std::unique_ptr<char, decltype(&std::free)> realFile(::realpath(full.c_str(), nullptr), &std::free);
    if (!realFile) return sysError("open", full, errno);
    std::string base = realRoot.get();
    // Without the closing slash a root of /srv/iso would also accept /srv/iso-old/x.
    if (base.back() != '/') base += '/';
    if (std::string_view(realFile.get()).substr(0, base.size()) != base) return sysError("open", full, EXDEV);
    // The resolved path contains no links, so one met in its last element appeared after the
    // check, and O_NOFOLLOW refuses it.
    int fd = openRetry(realFile.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return sysError("open", full, errno);
    return readable(fd, full);
}

Result<FileInfo> statPath(const std::string& path) {
    if (hasNul(path)) return absent("stat", path);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
    return toInfo(st);
}

Result<std::vector<DirEntry>> listDirectory(const std::string& dir) {
    if (hasNul(dir)) return absent("open", dir);
    int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysError("open", dir, errno);
    // On success the stream owns fd and closedir closes it, though fd stays usable for fstatat
    // until then. On failure it still has to be closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return sysError("open", dir, err);
    }
    std::vector<DirEntry> out;
    while (auto* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        DirEntry de;
        de.name = std::string(n);
        struct stat st{};
        // Looks up the name relative to the open directory and follows links. An entry that fails,
        // such as a dangling link, is still listed, without its info.
        if (::fstatat(fd, e->d_name, &st, 0) == 0) {
            de.infoOk = true;
            de.info = toInfo(st);
        }
        out.push_back(std::move(de));
    }
    ::closedir(d);
    // readdir returns names in no fixed order; sorting by bytes makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

// Creates missing ancestors first by calling itself on the parent: for /a/b/c with only /a
// present, /a/b is made and then /a/b/c. An existing directory is a success and keeps its mode. If
// a later step fails, the ancestors already made remain.
Error makeDirAll(const std::string& path, unsigned mode) {
    if (path.empty() || hasNul(path)) return sysError("mkdir", path, ENOENT);
    if (isDirPath(path)) return {};
    std::string trimmedPath = path;
    while (trimmedPath.size() > 1 && trimmedPath.back() == '/') trimmedPath.pop_back();
    std::string parent = parentDir(trimmedPath);
    // A path that is its own parent ends the recursion.
    if (parent != trimmedPath && !isDirPath(parent)) {
        if (Error e = makeDirAll(parent, mode)) return e;
    }
    if (::mkdir(trimmedPath.c_str(), mode) != 0) {
        int e = errno;
        // Another process may have created the directory since the check above, which is as good
        // as creating it here; a plain file of that name remains an error.
        if (e == EEXIST && isDirPath(trimmedPath)) return {};
        return sysError("mkdir", path, e);
    }
    return {};
}

Error makeDataDir(const std::string& path, unsigned mode) { return makeDirAll(path, mode); }

// Replaces an existing file at to in one step, so readers see either the old file or the new one.
// Both paths must be on the same file system.
Error renamePath(const std::string& from, const std::string& to) {
    if (hasNul(from) || hasNul(to)) return absent("rename", from + " " + to);
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to, errno);
    return {};
}

Error removePath(const std::string& path) {
    if (hasNul(path)) return absent("remove", path);
    if (::unlink(path.c_str()) == 0) return {};
    // unlink refuses directories with one of these codes, so rmdir gets a try; it removes only
    // empty ones.
    if (errno == EISDIR || errno == EPERM) {
        if (::rmdir(path.c_str()) == 0) return {};
    }
    return sysError("remove", path, errno);
}

// Removes links without following them. A path that does not exist counts as success.
Error removeTree(const std::string& path) {
    if (hasNul(path)) return absent("remove", path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return sysError("remove", path, ec.value());
    return {};
}

// Makes names created, renamed or removed in dir survive a power loss, which syncing the file
// alone does not ensure; the contents still need File::sync(). Failures are ignored, so callers
// get no confirmation.
void syncDirectory(const std::string& dir) {
    int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace velmio::platform
