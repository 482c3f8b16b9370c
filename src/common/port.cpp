#include "common/port.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vse::port {

namespace {

// The name cut to kMaxThreadName bytes, without allocating (a worker names itself as it starts).
struct [[maybe_unused]] ThreadName {
    char text[kMaxThreadName + 1] = {};
    explicit ThreadName(const std::string& name) { name.copy(text, kMaxThreadName); }
};

[[maybe_unused]] std::size_t processors_online() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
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
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return processors_online();
}

int sync_file(int fd) { return ::fsync(fd); }

// ---------------------------------------------------------------------------------------------
#elif defined(__APPLE__)

void name_this_thread(const std::string& name) {
    if (!name.empty()) pthread_setname_np(ThreadName(name).text);
}

std::size_t processor_count() { return processors_online(); }

int sync_file(int fd) { return ::fcntl(fd, F_FULLFSYNC); }

// ---------------------------------------------------------------------------------------------
#else  // another POSIX system: no thread names

void name_this_thread(const std::string&) {}

std::size_t processor_count() { return processors_online(); }

int sync_file(int fd) { return ::fsync(fd); }

#endif

}  // namespace vse::port
