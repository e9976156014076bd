#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds the engine and runs every
# test: the release build with g++ and a consumer of the installed engine,
# then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
# with clang, then the concurrency tests under ThreadSanitizer. Pass --quick to
# run only the first.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

bash scripts/setup.sh
# SYNCER_JOBS caps the build and test parallelism on a shared machine.
jobs=${SYNCER_JOBS:-$(nproc)}

# Formatting is mechanical: every tracked source must be as clang-format-14
# writes it with the tree's .clang-format. Generated code is never tracked.
git ls-files -z -- '*.h' '*.cc' | xargs -0 clang-format-14 --dry-run --Werror

build() {  # build <dir> [ninja targets...] -- <cmake args...>
  local dir=$1 targets=()
  shift
  while [[ "$1" != "--" ]]; do targets+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs" "${targets[@]}"
}

# The trees must fit a machine with little free disk. Each test binary would
# otherwise carry its own copy of what the layers it links hold: in the
# release tree their debug information (split DWARF leaves most of it in one
# .dwo file a source, and what binaries still carry is compressed), in the
# sanitizer trees their instrumented code (shared layers keep one copy). The sanitizer builds also trade optimisation and full debug
# information, which the large generated schema sources pay for most, for
# build time; line tables still give reports their file and line.
# Both clang trees also run Clang's thread-safety analysis as errors
# (-Wthread-safety -Werror=thread-safety, SYNCER_THREAD_SAFETY), and the
# sanitizer tree's tests include thread_safety_refuses_calls_without_their_lock,
# which sees it refuse calls made without their lock.
sanitized=(-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DSYNCER_BENCHMARKS=OFF
  -DSYNCER_SHARED_LAYERS=ON -DSYNCER_THREAD_SAFETY=ON
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only")

build build/release -- -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  "-DCMAKE_CXX_FLAGS=-gsplit-dwarf -gz" "-DCMAKE_C_FLAGS=-gsplit-dwarf -gz"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 300

# The installed engine as a host would take it: installed into a temporary
# prefix, a program outside the tree (testing/consumer) built against it with
# find_package and again with pkg-config must open a store, write an object
# and read it back.
consumer=$(mktemp -d)
trap 'rm -rf "$consumer"' EXIT
cmake --install build/release --prefix "$consumer/prefix" >/dev/null
cmake -S testing/consumer -B "$consumer/build" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_PREFIX_PATH="$consumer/prefix" >/dev/null
ninja -C "$consumer/build" >/dev/null
"$consumer/build/consumer" "$consumer/store-find-package"
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++20 testing/consumer/consumer.cc -o "$consumer/consumer-pkg-config" \
  $(PKG_CONFIG_PATH="$consumer/prefix/lib/pkgconfig" pkg-config --cflags --libs syncer)
"$consumer/consumer-pkg-config" "$consumer/store-pkg-config"
echo "test.sh: the installed engine builds and runs a consumer with find_package and with pkg-config"

((quick)) && exit 0

build build/asan -- "${sanitized[@]}" -DSYNCER_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

# The system LevelDB is not built with ThreadSanitizer, so its internal
# ordering is invisible to TSan and its memcpy/memcmp calls look like races;
# the suppressions file stops intercepting that library only (see the file).
build build/tsan concurrency_tests -- "${sanitized[@]}" -DSYNCER_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/testing/sanitizers/tsan.supp" \
  ctest --test-dir build/tsan -j "$jobs" -L concurrency --output-on-failure --timeout 600
