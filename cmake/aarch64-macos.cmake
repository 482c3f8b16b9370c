# Compiling for macOS 11 and later on 64-bit Arm from this Debian x86-64 machine (make test-macos),
# with what tools/setup.sh macos puts in .macos/: the clang of the Zig toolchain (Darwin's libc
# headers, LLVM's libc++, stubs of libSystem for its linker) and the headers of NumPy's macOS arm64
# wheel. CPython's headers are the venv's interpreter's, and those of the libraries the build uses
# are the Debian packages' (fmt, JSON, SQLite, ICU, libdeflate): no Darwin build of those libraries
# is to be had here, so the module is linked leaving their symbols, like CPython's, to the loader.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
get_filename_component(VSE_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(VSE_MACOS_DIR "${VSE_SOURCE_DIR}/.macos")
set(CMAKE_CXX_COMPILER "${VSE_MACOS_DIR}/bin/c++" -target aarch64-macos.11.0)
set(CMAKE_AR "${VSE_MACOS_DIR}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${VSE_MACOS_DIR}/bin/ranlib" CACHE FILEPATH "")
# Zig's target carries the deployment target and Darwin's headers: no SDK, no -arch or -isysroot.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# The build machine's packages are found where they are (programs, CMake packages, pkg-config);
# their libraries, built for Linux, are never linked (below).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/aarch64-macos-deps.cmake")

# NumPy's headers for the platform, not those of the venv's NumPy for this one.
set(VSE_NUMPY_INCLUDE_DIR "${VSE_MACOS_DIR}/numpy-include" CACHE PATH "")
# CPython's headers, which FindPython does not take from an interpreter that cannot run the target's
# code: the venv's CPython 3.12. Its pyconfig.h is Linux's (see the README's Platforms).
if(NOT Python_INCLUDE_DIR)
  execute_process(COMMAND "${VSE_SOURCE_DIR}/.venv/bin/python" -c "import sysconfig; print(sysconfig.get_path('include'))"
                  OUTPUT_VARIABLE include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(Python_INCLUDE_DIR "${include}" CACHE PATH "")
endif()
