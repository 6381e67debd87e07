#!/usr/bin/env bash
# Checks the macOS build without a Mac: cross-compiles and links the tool and its unit tests for
# macOS 13, universal (arm64 and x86_64) as the macos preset builds them on a Mac (clang-16,
# ld64.lld-16, llvm-lipo-16, preset macos-cross), checks what came out, and configures and
# compiles once more against a Homebrew-like include folder, whose asio.hpp and asio/ are
# relative symlinks into a Cellar, as a Mac's Homebrew lays them out.
# Needs Apple's SDK, which is never part of this repository: MACOS_SDK names it (default
# /opt/macos-sdk/MacOSX13.0.sdk; Xcode 15's MacOSX14.0.sdk checks the newer libc++). Without a
# whole one it says so and checks nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

sdk=${MACOS_SDK:-/opt/macos-sdk/MacOSX13.0.sdk}
if [ ! -d "$sdk" ]; then
    echo "check-macos: no macOS SDK at $sdk (set MACOS_SDK); the macOS build was NOT checked"
    exit 0
fi
for part in System/Library/Frameworks/ScreenCaptureKit.framework usr/include/c++/v1 usr/lib; do
    if [ ! -e "$sdk/$part" ]; then
        echo "check-macos: the macOS SDK at $sdk is incomplete (no $part); the macOS build was NOT checked"
        exit 0
    fi
done
for tool in clang++-16 ld64.lld-16 llvm-objdump-16 llvm-lipo-16 llvm-libtool-darwin-16 file; do
    if ! command -v "$tool" >/dev/null; then
        echo "check-macos: $tool is missing (tools/install-deps.sh installs it)" >&2
        exit 1
    fi
done
export MACOS_SDK=$sdk

# Host settings must not reach the cross build (the toolchain unsets them per command as well).
build=(env -u LIBRARY_PATH -u CPATH)
jobs=$(($(nproc) < 2 ? $(nproc) : 2))
echo "== macOS universal (arm64, x86_64) cross build against $sdk"
log=$(mktemp)
slice=$(mktemp)
homebrew=$(mktemp -d)
trap 'rm -rf "$log" "$slice" "$homebrew"' EXIT
dir=build/macos-cross
# One build folder serves one SDK: another SDK starts it afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_OSX_SYSROOT:PATH=$sdk" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
fi
"${build[@]}" cmake --preset macos-cross >"$log" 2>&1 || { cat "$log"; exit 1; }
"${build[@]}" cmake --build --preset macos-cross -j "$jobs" 2>&1 | tee -a "$log"

failures=0
fail() {
    echo "check-macos: $*" >&2
    failures=$((failures + 1))
}

# Warnings are errors in the compiler and the linker already; CMake's own would show here.
if grep -qi 'warning' "$log"; then
    fail "the build printed warnings:"
    grep -i 'warning' "$log" >&2
else
    echo "ok   no warning in the configuration or the build"
fi

# Both slices are there, and each is an executable of its own kind.
expect_universal_executable() {
    local archs arch kind
    archs=$(llvm-lipo-16 -archs "$1" 2>&1) || { fail "$1 is not a Mach-O file: $archs"; return; }
    for arch in arm64 x86_64; do
        if ! grep -qw "$arch" <<<"$archs"; then
            fail "$1 has no $arch slice (it has: $archs)"
            continue
        fi
        llvm-lipo-16 -thin "$arch" "$1" -output "$slice"
        kind=$(file -b "$slice")
        case "$kind" in
            "Mach-O 64-bit $arch executable"*) echo "ok   $1: Mach-O 64-bit $arch executable" ;;
            *) fail "the $arch slice of $1 is not a Mach-O 64-bit $arch executable: $kind" ;;
        esac
    done
}

tool=$dir/src/SorvanelAudio
expect_universal_executable "$tool"
tests=(runtime/runtime_test lines/lines_test invocation/invocation_test driver/driver_test capture/audio_sink_test
       capture/recording_run_test analysis/analysis_test contract/writer_contract_test
       contract/reader_contract_test contract/capture_contract_test)
for test in "${tests[@]}"; do expect_universal_executable "$dir/tests/$test"; done

dylibs=$(llvm-objdump-16 --macho --arch=all --dylibs-used "$tool")
for framework in ScreenCaptureKit AVFoundation AVFAudio CoreMedia CoreGraphics IOKit Foundation; do
    if grep -q "/$framework.framework/" <<<"$dylibs"; then
        echo "ok   links $framework"
    else
        fail "the tool does not link $framework"
    fi
done
if grep -Eiq 'libav|libsw|ffmpeg|libpulse' <<<"$dylibs"; then
    fail "the tool links a Linux library: $(grep -Ei 'libav|libsw|ffmpeg|libpulse' <<<"$dylibs")"
else
    echo "ok   nothing from FFmpeg or libpulse"
fi

# Homebrew installs include/asio.hpp and include/asio as relative symlinks into its Cellar: the
# configuration must take the headers through them (a copied link would name nothing), and the
# compiler must find them. Made from the Asio this build used, in a temporary folder.
asio=$(sed -n 's/^SORVANEL_ASIO_DIR:PATH=//p' "$dir/CMakeCache.txt")
mkdir -p "$homebrew/Cellar/asio/1.0/include" "$homebrew/include"
cp -R "$asio/asio.hpp" "$asio/asio" "$homebrew/Cellar/asio/1.0/include/"
ln -s ../Cellar/asio/1.0/include/asio.hpp "$homebrew/include/asio.hpp"
ln -s ../Cellar/asio/1.0/include/asio "$homebrew/include/asio"
echo "== Asio through Homebrew's relative symlinks"
if "${build[@]}" cmake --preset macos-cross -B "$homebrew/build" -DSORVANEL_TESTS=OFF \
        -DSORVANEL_ASIO_DIR="$homebrew/include" >"$log" 2>&1 &&
    "${build[@]}" cmake --build "$homebrew/build" --target sorvanel_invocation -j "$jobs" >>"$log" 2>&1; then
    if grep -qi 'warning' "$log"; then
        fail "the build through Homebrew's symlinks printed warnings:"
        grep -i 'warning' "$log" >&2
    else
        echo "ok   Asio's headers are taken through relative symlinks and compile"
    fi
else
    fail "the build through Homebrew's symlinks failed:"
    cat "$log" >&2
fi

if [ "$failures" -ne 0 ]; then
    echo "check-macos: $failures check(s) failed" >&2
    exit 1
fi
echo "check-macos: the tool and ${#tests[@]} unit tests cross-build and link for macOS 13, arm64 and x86_64, against $(basename "$sdk"); Asio through Homebrew's symlinks compiles"
