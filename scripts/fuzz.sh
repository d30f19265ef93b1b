#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
set -euo pipefail
seconds=${1:-30}
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DVAQUOR_WITH_WINDOWS=OFF \
  -DVAQUOR_TESTS=OFF -DVAQUOR_FUZZ=ON "-DVAQUOR_SANITIZE=address;undefined" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target vq_fuzzers
shopt -s nullglob
for f in build-fuzz/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  echo "fuzz: $(basename "$f") for ${seconds}s"
  mkdir -p "build-fuzz/corpus/$(basename "$f")"
  "$f" -max_total_time="$seconds" -print_final_stats=1 "build-fuzz/corpus/$(basename "$f")"
done
