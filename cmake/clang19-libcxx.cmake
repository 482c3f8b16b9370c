# Building with clang 19 against LLVM's C++ library, libc++, the library of the shipped platform
# (make test-libcxx): Debian's libc++-19-dev and libc++abi-19-dev (tools/setup.sh libcxx). What
# GCC's library accepts and libc++ lacks fails here, on this machine.
# The C compiler too, for GoogleTest's project, which enables C: the linker flags below are clang's.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")

# One unwinder in the process. Debian's libc++.so is a linker script that adds LLVM's libunwind to
# the module's own dependencies, ahead of libgcc_s, so libc++abi's personality routine binds its
# _Unwind_ calls to libunwind. When CPython ends a thread with pthread_exit, glibc unwinds it with
# libgcc_s, that routine reads libgcc_s's frames with libunwind's calls, and the process crashes.
# Named directly, libc++ and libc++abi leave libgcc_s (which the driver adds) a direct dependency
# and libunwind only libc++'s own, so libgcc_s comes first in the lookup and serves every call. A
# static libc++ would drop libunwind too, but registers its destructors with __cxa_atexit from
# inside the module, which then has them to run at exit.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-nostdlib++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-nostdlib++")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-l:libc++.so.1 -l:libc++abi.so.1")
