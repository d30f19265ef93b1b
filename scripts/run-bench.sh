#!/usr/bin/env bash
# Runs every benchmark program in <build>/bench (executables, and scripts ending in .sh).
set -uo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" || status=1
done
exit $status
