/*
 * Implements port.hpp once per platform, with the section chosen at compile time: Linux, Apple's
 * systems, or any other POSIX system. Every section defines the same four functions, so callers
 * see one interface. The two helpers above the sections are shared by them and marked
 * [[maybe_unused]] because not every section uses both.
 */
#include "common/port.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vse::port {

namespace {

// The name cut to kMaxThreadName bytes, without allocating (a worker names itself as it starts).
struct [[maybe_unused]] ThreadName {
    // One byte more than kMaxThreadName, all zero: string::copy writes no terminator, so a 20-byte
    // name keeps its first 15 bytes and the NUL already in place.
    char text[kMaxThreadName + 1] = {};
    explicit ThreadName(const std::string& name) { name.copy(text, kMaxThreadName); }
};

[[maybe_unused]] std::size_t processors_online() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown; falling back to 1 keeps processor_count at least
    // 1.
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
#if defined(__linux__)

void name_this_thread(const std::string& name) {
    if (!name.empty()) pthread_setname_np(pthread_self(), ThreadName(name).text);
}

// A mask larger than a cpu_set_t (over 1024 processors) falls back to the count online.
std::size_t processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        // A mask that counts 0 falls through to the count online rather than returning 0.
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return processors_online();
}

int sync_file(int fd) { return ::fsync(fd); }

void* page_wiped_on_fork() {
#if defined(MADV_WIPEONFORK)
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A private anonymous mapping arrives zero-filled, which is the state every forked child finds
    // again.
    void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (::madvise(p, page, MADV_WIPEONFORK) != 0) {  // a kernel older than 4.14
        ::munmap(p, page);
        return nullptr;
    }
    return p;
#else
    return nullptr;
#endif
}

// ---------------------------------------------------------------------------------------------
#elif defined(__APPLE__)

void name_this_thread(const std::string& name) {
    if (!name.empty()) pthread_setname_np(ThreadName(name).text);
}

std::size_t processor_count() { return processors_online(); }

// fcntl, like fsync, returns 0 or -1 with errno set, so callers read both alike.
int sync_file(int fd) { return ::fcntl(fd, F_FULLFSYNC); }

void* page_wiped_on_fork() { return nullptr; }

// ---------------------------------------------------------------------------------------------
#else  // another POSIX system: no thread names

void name_this_thread(const std::string&) {}

std::size_t processor_count() { return processors_online(); }

int sync_file(int fd) { return ::fsync(fd); }

void* page_wiped_on_fork() { return nullptr; }

#endif

}  // namespace vse::port
