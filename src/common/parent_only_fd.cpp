#include "common/parent_only_fd.hpp"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/port.hpp"

namespace vse {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<int> fds;  // open descriptors, each once
    // Only ever grows, and only in a child's handler, while that child has one thread. Atomic so
    // that the reads of a process's threads race with nothing.
    std::atomic<std::uint64_t> generation{0};

    static Registry& get() {
        static Registry* r = new Registry;  // never destroyed: descriptors may outlive static destruction
        return *r;
    }

    static void before_fork() { get().mu.lock(); }
    static void after_fork_in_parent() { get().mu.unlock(); }
    // The child has one thread, this one, which holds the mutex since before_fork. Nothing here
    // allocates.
    static void after_fork_in_child() {
        Registry& r = get();
        for (int fd : r.fds) ::close(fd);
        r.fds.clear();
        r.generation.fetch_add(1, std::memory_order_relaxed);
        r.mu.unlock();
    }

    // Once per process, before the first descriptor is registered; a child inherits the handlers.
    static Registry& installed() {
        static const int done = [] {
            get();
            return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        }();
        (void)done;
        return get();
    }
};

// Runs `open` (which returns a descriptor, or -1 with errno set) and registers the descriptor it
// returns. Returns what `open` returned, errno preserved.
template <class Open>
int open_registered(Open&& open) {
    Registry& r = Registry::installed();
    std::lock_guard lock(r.mu);
    const int fd = open();
    if (fd < 0) return fd;
    const int saved = errno;
    try {
        r.fds.push_back(fd);
    } catch (...) {  // out of memory: the descriptor cannot be kept from children, so it is not kept
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    errno = saved;
    return fd;
}

void close_registered(int fd) {
    Registry& r = Registry::get();
    std::lock_guard lock(r.mu);
    if (auto it = std::find(r.fds.begin(), r.fds.end(), fd); it != r.fds.end()) {
        *it = r.fds.back();
        r.fds.pop_back();
    }
    ::close(fd);
}

// This process's fork generation. The handlers are in place before a generation is handed out, so
// every later fork that runs them counts, and a value read in one process is never current again
// in any process forked from it that way.
std::uint64_t fork_generation() { return Registry::installed().generation.load(std::memory_order_relaxed); }

// This process's pid. Writers ask on every append, and getpid(2) is a system call that costs an
// append of a small record about a tenth of its time, so where the kernel can wipe a page in every
// child of a fork (port::page_wiped_on_fork) the pid is kept in one: a child reads 0 there, forked
// with the handlers or without, and then asks the system once. Elsewhere it always asks.
pid_t current_pid() {
    static std::atomic<pid_t>* const kept = []() -> std::atomic<pid_t>* {
        void* page = port::page_wiped_on_fork();
        return page == nullptr ? nullptr : new (page) std::atomic<pid_t>(0);
    }();
    if (kept == nullptr) return ::getpid();
    pid_t pid = kept->load(std::memory_order_relaxed);
    if (pid == 0) {  // first use in this process: every thread that sees 0 stores the same value
        pid = ::getpid();
        kept->store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace

ParentOnlyFd ParentOnlyFd::open(const std::string& path, int flags, mode_t mode) {
    ParentOnlyFd h;
    h.generation_ = fork_generation();
    h.pid_ = current_pid();
    h.fd_ = open_registered([&] { return open_file(path, flags, mode); });
    return h;
}

ParentOnlyFd::ParentOnlyFd(ParentOnlyFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      generation_(other.generation_),
      pid_(other.pid_),
      locked_(std::exchange(other.locked_, false)) {}

ParentOnlyFd& ParentOnlyFd::operator=(ParentOnlyFd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        generation_ = other.generation_;
        pid_ = other.pid_;
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

bool ParentOnlyFd::owned() const { return fd_ >= 0 && fork_generation() == generation_ && current_pid() == pid_; }

int ParentOnlyFd::try_lock() {
    if (!owned()) return EBADF;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    locked_ = true;
    return 0;
}

std::expected<void, StorageError> ParentOnlyFd::write_all(const std::uint8_t* data, std::size_t len,
                                                          std::size_t* written) {
    *written = 0;
    if (!owned()) return std::unexpected(os_error(EBADF));
    return write_fully(fd_, data, len, written);
}

int ParentOnlyFd::sync() { return owned() ? full_sync(fd_) : EBADF; }

int ParentOnlyFd::truncate(std::uint64_t length) { return owned() ? truncate_to(fd_, length) : EBADF; }

void ParentOnlyFd::close() {
    if (fd_ < 0) return;
    if (owned()) {
        if (locked_) {
            while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
            }
        }
        close_registered(fd_);
    }
    fd_ = -1;
    locked_ = false;
}

}  // namespace vse
