#!/usr/bin/env bash
# Start-up on huge files of the program's own (a 1 GiB sparse error log and event log, as a
# crash or a disk fault can leave them) beside a start on a fresh data folder, interleaved
# in one run: the time until the provider endpoint exists, and the controller's peak memory.
set -euo pipefail
bin=$(cd "$(dirname "$0")/../bin" && pwd)

# One start; prints "seconds peak-kB".
start() {
  local huge=$1 dir
  dir=$(mktemp -d)
  mkdir -p "$dir/home" "$dir/run"
  if [ "$huge" = 1 ]; then
    truncate -s 1G "$dir/home/vqlg.dat" "$dir/home/events.log"
  fi
  local t0 t1 pid hwm
  t0=$(date +%s.%N)
  VAQUOR_HOME="$dir/home" VAQUOR_RUNTIME_DIR="$dir/run" VAQUOR_CATALOG="$dir/catalog" \
    VAQUOR_PRELOAD_LIST="$dir/preload" QT_QPA_PLATFORM=offscreen \
    "$bin/vaquor" --headless >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 6000); do
    [ -S "$dir/run/netcon" ] && break
    sleep 0.005
  done
  t1=$(date +%s.%N)
  sleep 0.5 # what start-up logs after the endpoint exists counts as well
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" || true
  rm -rf "$dir"
  awk -v a="$t0" -v b="$t1" -v m="$hwm" 'BEGIN { printf "%.3f %d\n", b - a, m }'
}

fresh=() huge=()
for _ in 1 2 3; do
  fresh+=("$(start 0)")
  huge+=("$(start 1)")
done
printf '%s\n' "${fresh[@]}" | awk '{ t += $1; if ($2 > m) m = $2 } END {
  printf "fresh data folder:       endpoint after %.3f s (mean of %d), peak %d kB\n", t / NR, NR, m }'
printf '%s\n' "${huge[@]}" | awk '{ t += $1; if ($2 > m) m = $2 } END {
  printf "1 GiB error and event log: endpoint after %.3f s (mean of %d), peak %d kB\n", t / NR, NR, m }'
