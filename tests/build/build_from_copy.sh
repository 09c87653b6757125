#!/usr/bin/env bash
# Configures and builds the program from a fresh copy of the source tree with warnings as errors,
# the way a packager would, and checks that the result is hardened. The Release builds build the
# tests and benchmarks too.
#   build_from_copy.sh release|debian|clang SOURCE_DIR WORK_DIR
# release: CMake's Release build with the project's own default flags.
# debian:  the flags of a Debian package build (dpkg-buildflags, all hardening on), build type None.
# clang:   the Release build with clang instead of GCC.
set -euo pipefail

mode=$1
source_dir=$2
work=$3
copy="$work/source"
build="$work/build"

for tool in cmake tar readelf nm; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
if [ "$mode" = debian ] && ! command -v dpkg-buildflags >/dev/null; then
  echo "SKIP: dpkg-buildflags is not installed (Debian package dpkg-dev)"
  exit 77
fi
if [ "$mode" = clang ] && ! command -v clang++ >/dev/null; then
  echo "SKIP: clang++ is not installed (Debian package clang)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$copy"
# The tree without its build directories (each holds a CMakeCache.txt), git data and packages.
tar -C "$source_dir" --exclude-tag-all=CMakeCache.txt --exclude=./.git --exclude=./dist \
  --exclude=./compile_commands.json -cf - . | tar -C "$copy" -xf -

args=(-S "$copy" -B "$build" -DVELTO_WERROR=ON)
# The Release builds compile everything, tests and benchmarks included (GCC's -O3 warns about
# code that the tests' RelWithDebInfo build never sees); the Debian one only what a package holds.
targets=(--target all)
case "$mode" in
  release) args+=(-DCMAKE_BUILD_TYPE=Release) ;;
  clang) args+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  debian)
    args+=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE)
    targets=(--target velto-wallet)
    flags=$(cd "$copy" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
    eval "$flags"
    args+=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=$CPPFLAGS $CFLAGS"
      "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS")
    ;;
  *)
    echo "usage: $0 release|debian|clang SOURCE_DIR WORK_DIR" >&2
    exit 2
    ;;
esac
cmake "${args[@]}"
cmake --build "$build" "${targets[@]}" -j"$(nproc)"

program="$build/velto-wallet"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
header=$(readelf -h "$program")
segments=$(readelf -lW "$program")
dynamic=$(readelf -dW "$program")
symbols=$(nm -D "$program")
grep -q 'Type:.*DYN' <<<"$header" || fail "not a position-independent executable"
grep -q GNU_RELRO <<<"$segments" || fail "no RELRO segment"
grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "relocations not bound at start (no full RELRO)"
grep -q __stack_chk_fail <<<"$symbols" || fail "no stack protector"
if [ "$failures" -ne 0 ]; then exit 1; fi

echo "built $program ($(stat -c %s "$program") bytes) warning-free and hardened"
rm -rf "$work"
