#!/usr/bin/env bash
# Sets up the machine, builds the `syncer` program in the release tree and
# runs `syncer demo`: a reference server in-process with a seeded workspace,
# two devices of one account synced, an edit on one arriving on the other, a
# local search. Arguments go to `syncer demo` (--keep keeps its folders).
#
# What it prints: a line for each step, the build's progress (the compiler's
# own output goes to build/release/demo-build.log, shown only when the build
# fails), then the demo's output.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "demo: installing what the build needs, where it is missing (scripts/setup.sh)"
bash scripts/setup.sh
jobs=${SYNCER_JOBS:-$(nproc)}
mkdir -p build/release
log=build/release/demo-build.log

echo "demo: configuring build/release"
if ! cmake -S . -B build/release -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  "-DCMAKE_CXX_FLAGS=-gsplit-dwarf -gz" "-DCMAKE_C_FLAGS=-gsplit-dwarf -gz" >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "demo: the configuration failed (all of it in $log)" >&2
  exit 1
fi

# Ninja's "[done/total]" lines become a percentage: redrawn in place on a
# terminal, a line each tenth elsewhere.
terminal=0
[[ -t 1 ]] && terminal=1
echo "demo: building the syncer program with $jobs jobs (a first build takes a while)"
progress='
  /^\[[0-9]+\/[0-9]+\]/ {
    split(substr($1, 2), step, "/")
    done = step[1] + 0; total = step[2] + 0
    percent = int(done * 100 / total)
    if (terminal) {
      printf "\r  %3d%% (%d of %d steps)", percent, done, total
      drawn = 1
    } else if (int(percent / 10) > shown) {
      shown = int(percent / 10)
      printf "  %3d%% (%d of %d steps)\n", percent, done, total
    }
    fflush()
  }
  END { if (drawn) printf "\n" }'
if ! ninja -C build/release -j "$jobs" syncer_program 2>&1 | tee -a "$log" | awk -v terminal="$terminal" "$progress"; then
  grep -v '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 60
  echo "demo: the build failed (all of its output in $log)" >&2
  exit 1
fi

echo "demo: running build/release/tools/syncer/syncer demo $*"
build/release/tools/syncer/syncer demo "$@"
