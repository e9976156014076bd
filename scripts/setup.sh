#!/usr/bin/env bash
# Installs the Debian packages the engine builds and tests with, skipping the
# ones already present, so a fresh machine needs nothing by hand. Run as root.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-format-14 pkg-config
  # libraries
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libleveldb-dev libsnappy-dev libre2-dev zlib1g-dev libcurl4-openssl-dev
  # Boost.Beast and Boost.Asio (header-only): the host's websocket client and
  # the reference server's websockets
  libboost-dev
  # tests and benchmarks; OpenSSL for the loopback server over TLS and the
  # reference server's token hashes
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev
  # the peer of the payload benchmark
  libsqlite3-dev
  # Unicode tables for the search index's normalisation
  unicode-data
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The JavaScript peer that reads the engine's call texts in tests, at the
# versions its lock file pins. Without Node.js that test skips itself.
peer="$(cd "$(dirname "$0")/.." && pwd)/testing/js_peer"
if command -v npm >/dev/null && [[ ! -d "$peer/node_modules" ]]; then
  echo "setup: installing the JavaScript test peer"
  (cd "$peer" && npm ci --silent --no-audit --no-fund)
fi
