#!/bin/sh
# The whole test suite, as CI runs it: installs the packages, then
#  1. host build with every test (unit and end-to-end in the sandbox),
#  2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
#     then with ThreadSanitizer (every report an error),
#  3. the cross build for the unit's 32-bit little-endian MIPS, unit tests under qemu,
#  4. each libFuzzer harness for a short run on its seed corpus.
# Needs root: end-to-end tests run in private namespaces.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=${JOBS:-$(nproc)}
# Most end-to-end tests wait on sockets and timers rather than compute, so
# tests run at three per core, at most 12 at once.
test_jobs=${TEST_JOBS:-$((jobs * 3))}
[ -n "${TEST_JOBS:-}" ] || [ "$test_jobs" -le 12 ] || test_jobs=12
out=${TAMZU_BUILD_ROOT:-$top/build}

t0=$(date +%s)
last=""
step() {
    now=$(date +%s)
    if [ -n "$last" ]; then
        printf '(step took %d s, %d s in all)\n' $((now - last)) $((now - t0))
    fi
    last=$now
    printf '\n===== %s =====\n' "$*"
}

# configure DIR ARGS...: Ninja, unless the directory was already configured
# with another generator.
configure() {
    dir=$1
    shift
    gen=Ninja
    if [ -f "$dir/CMakeCache.txt" ]; then
        gen=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$dir/CMakeCache.txt")
    fi
    cmake -G "$gen" -S "$top" -B "$dir" "$@"
}

step "packages"
"$top/tools/install-deps.sh"

step "host build and tests"
configure "$out/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMZU_BENCH=ON
cmake --build "$out/host" -j "$jobs"
ctest --test-dir "$out/host" -j "$test_jobs" --output-on-failure --timeout 600

step "sanitizer build and tests"
configure "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DTAMZU_SANITIZE=ON
cmake --build "$out/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allow_user_segv_handler=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$out/asan" -j "$test_jobs" --output-on-failure --timeout 900

step "thread sanitizer build and tests"
configure "$out/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMZU_TSAN=ON
cmake --build "$out/tsan" -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:allow_user_segv_handler=1:second_deadlock_stack=1 \
    ctest --test-dir "$out/tsan" -j "$test_jobs" --output-on-failure --timeout 900

step "mipsel cross build, unit tests under qemu"
configure "$out/mipsel" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mipsel-linux-gnu.cmake"
cmake --build "$out/mipsel" -j "$jobs"
ctest --test-dir "$out/mipsel" -j "$jobs" -L unit --output-on-failure --timeout 900

step "mipsel programs end to end under qemu"
# The host build's qemu_e2e tests run the cross build's tamzu_main and both
# webapi variants under qemu-user in the sandbox (tests/e2e/qemu_e2e.cpp).
mipsel=$(cd "$out/mipsel" && pwd -P)
TAMZU_MIPSEL_BUILD_DIR="$mipsel" TAMZU_SANDBOX_KEEP="$mipsel" \
    ctest --test-dir "$out/host" -j "$jobs" -L qemu_e2e --no-tests=error --output-on-failure --timeout 300

step "fuzzers"
CC=clang CXX=clang++ configure "$out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMZU_FUZZ=ON -DTAMZU_TESTS=OFF
cmake --build "$out/fuzz" -j "$jobs"
ctest --test-dir "$out/fuzz" -j "$jobs" -L fuzz --output-on-failure

step "all green"
