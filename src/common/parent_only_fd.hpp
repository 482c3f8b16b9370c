// Descriptors that only the process that opened them acts on.
//
// A child made by fork() shares every open file description of its parent, and with it any flock
// held on one: while the child lives, a lock the parent took stays held, even after the parent has
// closed its own descriptor or died. A descriptor opened here is closed in every forked child by
// its fork handler, before the child runs anything else, so that the description (and its lock)
// is the parent's alone. The child never unlocks it, which would free the parent's lock too.
//
// Opening and registering, and unregistering and closing, happen under one mutex that the fork's
// prepare handler takes as well. No fork can then fall between the open and the registration
// (the child would keep an unregistered copy) or between the close and the unregistration (the
// child would close whatever took the number since). The child empties the registry, so that a
// grandchild does not close the numbers again.
//
// Not every child runs the handlers: one made by glibc's _Fork() or a raw clone keeps the number,
// the description and the lock, as the parent left them. So a handle tells its opener by two marks
// read at the open, both of which must still hold: the fork generation, which the handler bumps in
// every child, and the pid. The pid alone fails once the opener has exited, since a descendant may
// be given it again (at once, in a pid namespace); the generation alone fails in a child forked
// without the handlers. Anywhere but in its opener a handle writes, syncs, truncates, unlocks and
// closes nothing: the file and its lock stay the opener's, and the number may name something else
// there by now.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "common/storage_error.hpp"

namespace vse {

class ParentOnlyFd {
public:
    ParentOnlyFd() = default;
    ParentOnlyFd(ParentOnlyFd&& other) noexcept;
    ParentOnlyFd& operator=(ParentOnlyFd&& other) noexcept;
    ParentOnlyFd(const ParentOnlyFd&) = delete;
    ParentOnlyFd& operator=(const ParentOnlyFd&) = delete;
    ~ParentOnlyFd() { close(); }

    // open(2) of `path` (repeated while interrupted), registered so that forked children let go of
    // it. A handle that is not open, errno set, when the open fails.
    static ParentOnlyFd open(const std::string& path, int flags, mode_t mode = 0);

    bool is_open() const { return fd_ >= 0; }
    // Whether this is the process that opened the descriptor.
    bool owned() const;
    // The number, for what only reads through it (fstat, pread, fcntl), in the opener.
    int get() const { return fd_; }

    // Each of these acts only in the opener and fails with EBADF anywhere else. They return 0 or
    // the errno, but for write_all, which builds the StorageError and tells in `*written` how many
    // bytes went out, also on failure.
    //
    // Takes an exclusive flock without waiting (EWOULDBLOCK while another open file holds it); the
    // handle then unlocks it when it closes.
    int try_lock();
    std::expected<void, StorageError> write_all(const std::uint8_t* data, std::size_t len, std::size_t* written);
    int sync();  // full_sync (fs.hpp)
    int truncate(std::uint64_t length);
    // Unlocks and closes the descriptor in the opener; anywhere else only forgets the number.
    // Unlocking frees the lock for every descriptor of this open file, a copy that a child forked
    // without the handlers still holds included.
    void close();

private:
    int fd_ = -1;
    std::uint64_t generation_ = 0;
    pid_t pid_ = 0;
    bool locked_ = false;
};

}  // namespace vse
