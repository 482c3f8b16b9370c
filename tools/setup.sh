#!/usr/bin/env bash
# One-step preparation of a fresh machine, safe to run again: the Debian development packages the
# build links against, a virtual environment in .venv on CPython 3.12 (or the newest CPython 3 above
# it when 3.12 is missing; 3.12 is the floor, as in pyproject.toml and CMakeLists.txt), and the
# extension module built and installed into it with its test extras.
#
#   tools/setup.sh          all of that: what the module needs (make setup, make demo, make test-py)
#   tools/setup.sh cpp      only the package of the C++ unit tests, GoogleTest (make test-cpp)
#   tools/setup.sh fuzz     only those of the fuzz harnesses, clang 19 and its libFuzzer runtime
#   tools/setup.sh aarch64  only those of the aarch64 cross-build and its runs (make test-aarch64):
#                           the cross compiler, the core's libraries for arm64 (as a second dpkg
#                           architecture), the user-mode emulator the tests run under, and Debian's
#                           arm64 CPython 3.11 with the aarch64 wheels of what the Python suite
#                           imports, unpacked into build/aarch64-python (after tools/setup.sh, whose
#                           pip fetches the wheels)
#   tools/setup.sh libcxx   only those of the build against LLVM's C++ library: clang 19, libc++ and
#                           libc++abi, and GoogleTest's sources to compile against them (make test-libcxx)
#   tools/setup.sh macos    only what the compile for macOS on 64-bit Arm takes, in .macos/ (after
#                           tools/setup.sh): the Zig toolchain from PyPI (ziglang, whose clang has
#                           Darwin's libc headers, LLVM's libc++ and libSystem's stubs) in a venv of
#                           its own with wrappers in .macos/bin, and the headers of NumPy's macOS
#                           arm64 wheel, of the version in .venv; and llvm-nm (make test-macos)
set -euo pipefail
cd "$(dirname "$0")/.."

install_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    if [ "$(id -u)" = 0 ]; then
        echo "setup: installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        # Other apt clients may hold the lock for a while: wait for it rather than fail.
        apt-get -o DPkg::Lock::Timeout=900 update -qq
        apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "setup: missing system packages; run: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# The interpreter of the aarch64 Python run: Debian's arm64 CPython 3.11, the newest arm64 CPython
# this machine can get (the module targets 3.12; it builds against 3.11 unchanged). Its packages
# are unpacked into $AARCH64_PY/root, not installed: as a second dpkg architecture python3.11 would
# replace the native one (it is not co-installable), and its libraries would pull the native ones
# to their versions. Beside it go the arm64 libraries its standard modules load that the arm64
# packages installed below do not bring, and the aarch64 wheels of what the suite imports (the test extra less mypy,
# which only the native stub check runs) in its own site directory, where no host package is seen.
# root/usr/bin/python3.11-qemu runs it: through qemu, those libraries first, and with argv[0] naming
# the wrapper itself, so that sys.executable, which the tests start again, is the wrapper too,
# whether or not binfmt_misc would run an arm64 program. Done again only when the lists change.
AARCH64_PY=build/aarch64-python
AARCH64_DEBS=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11-dev
              libexpat1 zlib1g libffi8 libbz2-1.0 liblzma5 libuuid1 libssl3)
AARCH64_WHEELS=("numpy>=2.0" "safetensors>=0.4" "pytest>=8" "hypothesis>=6")

setup_aarch64_python() {
    local root=$AARCH64_PY/root want="${AARCH64_DEBS[*]} | ${AARCH64_WHEELS[*]}" deb
    [ "$(cat "$AARCH64_PY/complete" 2>/dev/null)" != "$want" ] || return 0
    if [ ! -x .venv/bin/python ]; then
        echo "setup: run tools/setup.sh first: its pip fetches the aarch64 wheels" >&2
        exit 1
    fi
    echo "setup: unpacking Debian's arm64 CPython 3.11 and the aarch64 wheels into $AARCH64_PY"
    rm -rf "$AARCH64_PY"
    mkdir -p "$AARCH64_PY/debs"
    # As root, apt would hand the download to its own unprivileged user, who cannot write here.
    (cd "$AARCH64_PY/debs" && apt-get -o DPkg::Lock::Timeout=900 -o APT::Sandbox::User="$(id -un)" download -qq \
        "${AARCH64_DEBS[@]/%/:arm64}")
    for deb in "$AARCH64_PY"/debs/*.deb; do dpkg -x "$deb" "$root"; done
    # manylinux_2_28: NumPy's newest aarch64 wheels need it, and Debian 12's C library (2.36) has it.
    .venv/bin/python -m pip install -q --target "$root/usr/lib/python3/dist-packages" --only-binary=:all: \
        --platform manylinux2014_aarch64 --platform manylinux_2_28_aarch64 --python-version 3.11 \
        --implementation cp --abi cp311 "${AARCH64_WHEELS[@]}"
    cat > "$root/usr/bin/python3.11-qemu" <<'WRAPPER'
#!/bin/sh
# Debian's arm64 CPython 3.11 under qemu's user-mode emulator (tools/setup.sh aarch64).
bin=$(cd "$(dirname "$0")" && pwd)
root=${bin%/usr/bin}
exec qemu-aarch64-static -L / -0 "$bin/python3.11-qemu" \
    -E LD_LIBRARY_PATH="$root/lib/aarch64-linux-gnu:$root/usr/lib/aarch64-linux-gnu" -E PYTHONNOUSERSITE=1 \
    "$bin/python3.11" "$@"
WRAPPER
    chmod +x "$root/usr/bin/python3.11-qemu"
    echo "$want" > "$AARCH64_PY/complete"
}

case "${1:-}" in
    "") install_packages pkg-config libsqlite3-dev nlohmann-json3-dev libfmt-dev libdeflate-dev libicu-dev ;;
    cpp) install_packages libgtest-dev; exit 0 ;;
    # Debian's clang 14 and 16 cannot compile the core's C++23 against GCC 12's library.
    fuzz) install_packages clang-19 libclang-rt-19-dev; exit 0 ;;
    aarch64)
        if ! dpkg --print-foreign-architectures | grep -qx arm64; then
            [ "$(id -u)" = 0 ] || { echo "setup: run as root: dpkg --add-architecture arm64" >&2; exit 1; }
            echo "setup: adding the dpkg architecture arm64"
            dpkg --add-architecture arm64
        fi
        # pkg-config and the JSON headers serve both architectures; the libraries come in their arm64
        # builds, beside the native ones, and so do the C and C++ runtimes the emulated tests load.
        # The C cross compiler builds the library that a Python test preloads into the interpreter
        # it starts.
        install_packages g++-aarch64-linux-gnu gcc-aarch64-linux-gnu qemu-user-static pkg-config nlohmann-json3-dev \
            libc6:arm64 libstdc++6:arm64 \
            libsqlite3-dev:arm64 libicu-dev:arm64 libdeflate-dev:arm64 libfmt-dev:arm64 libgtest-dev:arm64
        setup_aarch64_python
        exit 0 ;;
    libcxx) install_packages clang-19 libc++-19-dev libc++abi-19-dev googletest; exit 0 ;;
    macos)
        [ -x .venv/bin/python ] || { echo "setup: run tools/setup.sh first (.venv)" >&2; exit 1; }
        install_packages llvm  # llvm-nm, which reads Mach-O
        mkdir -p .macos/bin
        [ -x .macos/venv/bin/python ] || .venv/bin/python -m venv .macos/venv
        .macos/venv/bin/python -m pip install -q ziglang
        zig_python="$(pwd)/.macos/venv/bin/python"
        for tool in c++ ar ranlib; do
            printf '#!/bin/sh\nexec "%s" -m ziglang %s "$@"\n' "$zig_python" "$tool" > ".macos/bin/$tool"
            chmod +x ".macos/bin/$tool"
        done
        # The NumPy headers of the venv's version, from its macOS arm64 wheel (built for macOS 14 and
        # later; the headers name no macOS version).
        numpy=$(.venv/bin/python -c 'import numpy; print(numpy.__version__)')
        if [ "$(cat .macos/numpy-include/VERSION 2>/dev/null)" != "$numpy" ]; then
            rm -rf .macos/wheels .macos/numpy-include
            .venv/bin/python -m pip download -q --only-binary=:all: --no-deps --platform macosx_14_0_arm64 \
                --python-version 3.12 -d .macos/wheels "numpy==$numpy"
            .venv/bin/python - "$numpy" <<'PYEOF'
import glob, os, shutil, sys, zipfile
prefix = "numpy/_core/include/"
with zipfile.ZipFile(glob.glob(".macos/wheels/numpy-*macosx*arm64.whl")[0]) as z:
    for name in z.namelist():
        if name.startswith(prefix) and not name.endswith("/"):
            out = os.path.join(".macos/numpy-include", name[len(prefix):])
            os.makedirs(os.path.dirname(out), exist_ok=True)
            with z.open(name) as src, open(out, "wb") as dst:
                shutil.copyfileobj(src, dst)
with open(".macos/numpy-include/VERSION", "w") as f:
    f.write(sys.argv[1])
PYEOF
        fi
        exit 0 ;;
    *) echo "setup: unknown part '$1' (none, cpp, fuzz, aarch64, libcxx or macos)" >&2; exit 2 ;;
esac

# The pyenv shims only answer for the selected version, so look at the installed trees directly.
find_python() {
    local p
    for p in $(ls -d /root/.pyenv/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r); do
        "$p" -c 'import venv' 2>/dev/null && { echo "$p"; return; }
    done
    if command -v python3.12 >/dev/null && python3.12 -c 'import venv' 2>/dev/null; then
        command -v python3.12; return
    fi
    for p in $(ls -d /root/.pyenv/versions/3.*/bin/python3 /usr/bin/python3.* /usr/local/bin/python3.* 2>/dev/null \
               | grep -E 'python3(\.[0-9]+)?$' | sort -V -r); do
        "$p" -c 'import sys, venv; sys.exit(sys.version_info < (3, 12))' 2>/dev/null && { echo "$p"; return; }
    done
    echo "setup: no CPython 3.12 or newer found" >&2
    exit 1
}

PY=$(find_python)
want=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [ -x .venv/bin/python ]; then
    have=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || echo none)
    [ "$have" = "$want" ] || { echo "setup: .venv has Python $have, recreating for $want"; rm -rf .venv; }
fi
[ -x .venv/bin/python ] || "$PY" -m venv .venv

# Build requirements live in the venv so the module can be rebuilt incrementally without isolation.
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" "cmake>=3.25" ninja
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
