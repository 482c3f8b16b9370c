# Read right after project() in the macOS build (cmake/aarch64-macos.cmake): the libraries' headers
# and link stubs, built from the Debian packages.

# /usr/include also holds glibc's headers, which would hide Darwin's: it never comes on a command
# line (as for a compiler that searches it anyway), and the libraries' headers come from a directory
# of their own.
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
set(VSE_MACOS_DEPS "${CMAKE_BINARY_DIR}/macos-deps")
file(MAKE_DIRECTORY "${VSE_MACOS_DEPS}/include" "${VSE_MACOS_DEPS}/lib")
foreach(header IN ITEMS fmt nlohmann unicode sqlite3.h sqlite3ext.h libdeflate.h)
  file(CREATE_LINK "/usr/include/${header}" "${VSE_MACOS_DEPS}/include/${header}" SYMBOLIC)
endforeach()
include_directories(SYSTEM "${VSE_MACOS_DEPS}/include")

# A text stub (.tbd, as Apple's SDK ships) for each library, which CMake's searches find before the
# Linux ones: it names the dylib the module would load and every symbol the Debian build of the
# library exports, so the link fails on a symbol the library does not have. Where the libraries sit
# on a Mac (Homebrew's prefix here) is for a real Mac's build to say.
foreach(lib IN ITEMS sqlite3 icuuc deflate)
  execute_process(COMMAND nm -D --defined-only --format=just-symbols "/usr/lib/x86_64-linux-gnu/lib${lib}.so"
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "@[^\n]*" "" symbols "${symbols}")
  string(STRIP "${symbols}" symbols)
  string(REGEX REPLACE "\n+" ", _" symbols "${symbols}")
  file(WRITE "${VSE_MACOS_DEPS}/lib/lib${lib}.tbd"
       "--- !tapi-tbd\ntbd-version: 4\ntargets: [ arm64-macos ]\n"
       "install-name: '/opt/homebrew/lib/lib${lib}.dylib'\n"
       "exports:\n  - targets: [ arm64-macos ]\n    symbols: [ _${symbols} ]\n...\n")
endforeach()
list(PREPEND CMAKE_LIBRARY_PATH "${VSE_MACOS_DEPS}/lib")

# The module is linked as a dynamic library (MH_DYLIB), not as the bundle (MH_BUNDLE) CMake makes of
# a module on Darwin: the Zig linker crashes on -bundle. CPython's dlopen loads either.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-dynamiclib -Wl,-headerpad_max_install_names")
