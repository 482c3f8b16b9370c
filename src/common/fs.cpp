/*
 * Thin wrappers over POSIX file calls for the storage code. open, pread, ftruncate and the
 * platform sync are repeated while EINTR interrupts them; write_fully and copy_range loop until
 * every byte is out, and create_dir_all recurses up the path. Results come back either as a raw
 * errno (0 for success) or as a StorageError built by os_error. sync_dir builds on open_file and
 * full_sync, and copy_range builds on pread_some and write_fully.
 */
#include "common/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/port.hpp"

namespace vse {

namespace {

// stat follows symbolic links, so a link to a directory counts as one.
bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A std::string may hold a NUL that c_str() would silently cut, and the cut string would name a
// different file.
std::optional<StorageError> nul_in_path(const std::string& path) {
    if (path.find('\0') == std::string::npos) return std::nullopt;
    return StorageError{StorageKind::InvalidInput, "file name contained an unexpected NUL byte"};
}

// A path with a NUL reports false before stat can look up its cut prefix.
bool path_exists(const std::string& path) {
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

int open_file(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A successful read may return fewer than `len` bytes, or 0 at end of file; the caller deals with
// both.
ssize_t pread_some(int fd, void* dst, std::size_t len, std::uint64_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, dst, len, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

// A write that returns 0 would make this loop spin forever, so it is an error; `*written` keeps
// the bytes sent before any failure.
std::expected<void, StorageError> write_fully(int fd, const std::uint8_t* data, std::size_t len,
                                              std::size_t* written) {
    *written = 0;
    while (*written < len) {
        const ssize_t n = ::write(fd, data + *written, len - *written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return std::unexpected(StorageError{StorageKind::Other, "failed to write whole buffer"});
        *written += static_cast<std::size_t>(n);
    }
    return {};
}

// Unlike ftruncate, this returns the errno itself rather than -1.
int truncate_to(int fd, std::uint64_t length) {
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int full_sync(int fd) {
    for (;;) {
        const int rc = port::sync_file(fd);
        if (rc == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// A close error is ignored; EINVAL and ENOTSUP mean the file system cannot sync a directory and
// count as success.
int sync_dir(const std::string& dir) {
    const int dfd = open_file(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    const int err = full_sync(dfd);
    ::close(dfd);
    return err == EINVAL || err == ENOTSUP ? 0 : err;
}

// Reads at explicit offsets through a 1 MiB buffer, so src's file position is left alone. For
// example, a range of 3 MiB plus 10 bytes takes four reads, the last of 10 bytes. End of file
// before `to` is UnexpectedEof.
std::expected<void, StorageError> copy_range(int src, std::uint64_t from, std::uint64_t to, int dst) {
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    while (from < to) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - from));
        const ssize_t n = pread_some(src, buf.data(), want, from);
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) return std::unexpected(StorageError{StorageKind::UnexpectedEof, "the log ended while being copied"});
        std::size_t written;
        if (auto r = write_fully(dst, buf.data(), static_cast<std::size_t>(n), &written); !r) return r;
        from += static_cast<std::uint64_t>(n);
    }
    return {};
}

// join_path("a", "b") and join_path("a/", "b") both give "a/b"; join_path("", "b") gives "b".
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// "a/b/c" gives "a/b", "/x" gives "/", "x" gives "."; a trailing slash counts, so "a/" gives "a".
std::string parent_dir(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir is tried first, and only ENOENT (a missing parent) leads up the tree; any other error,
// EEXIST included, is accepted when the path is already a directory.
std::expected<void, StorageError> create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    if (auto bad = nul_in_path(path)) return std::unexpected(std::move(*bad));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err != ENOENT) {
        if (is_dir(path)) return {};
        return std::unexpected(os_error(err));
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const auto slash = parent.find_last_of('/');
    // With no slash the parent becomes empty, which the recursive call accepts at once, and the
    // second mkdir decides.
    if (slash == std::string::npos) {
        parent.clear();
    } else {
        parent.resize(slash == 0 ? 1 : slash);
    }
    // Stops endless recursion: a parent equal to the path, or a missing "/" level such as for
    // "/a", cannot be made.
    if (parent == path || parent == "/")
        return std::unexpected(StorageError{StorageKind::Other, "failed to create whole tree"});
    if (auto r = create_dir_all(parent); !r) return r;
    // The second mkdir runs once the parents exist; if it fails but the path is now a directory
    // (for example, made meanwhile by another process), that is accepted.
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
    if (is_dir(path)) return {};
    return std::unexpected(os_error(err));
}

}  // namespace vse
