#!/usr/bin/env bash
# Sets up the machine, builds the `syncer` program in the release tree and
# runs `syncer demo`: a reference server in-process with a seeded workspace,
# two devices of one account synced, an edit on one arriving on the other, a
# local search. Arguments go to `syncer demo` (--keep keeps its folders).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=${SYNCER_JOBS:-$(nproc)}
cmake -S . -B build/release -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  "-DCMAKE_CXX_FLAGS=-gsplit-dwarf -gz" "-DCMAKE_C_FLAGS=-gsplit-dwarf -gz" >/dev/null
ninja -C build/release -j "$jobs" syncer_program
build/release/tools/syncer/syncer demo "$@"
