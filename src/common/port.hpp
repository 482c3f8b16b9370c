// The calls that differ between operating systems, behind one small interface. Each call has one
// section per system in port.cpp (Linux, Apple's, any other POSIX system), so that the next
// platform is that one file to read.
#pragma once

#include <cstddef>
#include <string>

namespace vse::port {

// The longest thread name every system keeps: Linux takes 16 bytes with the terminating NUL.
inline constexpr std::size_t kMaxThreadName = 15;

// Names the calling thread, as debuggers and the system's tools show it, cut to kMaxThreadName
// bytes; nothing where `name` is empty or the system has no such call. Apple's systems name only
// the calling thread, so every system does it from the thread itself.
void name_this_thread(const std::string& name);

// The processors this process may run on, at least 1: its affinity mask on Linux (a container or
// taskset may allow fewer than are online), the processors online elsewhere.
std::size_t processor_count();

// One full flush of the file's data and metadata to stable storage, as fsync reports it (0, or -1
// with errno set; the caller retries EINTR). On Apple's systems fsync stops at the drive's cache,
// so this is fcntl(F_FULLFSYNC) there.
int sync_file(int fd);

// A page of zeros, never unmapped, that every child of a fork finds zeroed again, whether the fork
// ran the fork handlers or not; nullptr where the system has none. Linux 4.14 and later have it
// (MADV_WIPEONFORK).
void* page_wiped_on_fork();

}  // namespace vse::port
