#!/usr/bin/env bash
# Takes the README's pictures: runs vaquor on a virtual X screen while a few programs move
# real traffic over the loopback interface under vqrun, and saves the main window and the
# open tray menu as PNG files in docs/screenshots.
#
#   scripts/screenshots.sh [BUILD_DIR] [OUTPUT_DIR]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$(cd "${1:-$repo/build}" && pwd)"
out="${2:-$repo/docs/screenshots}"
bin="$build/bin"

if [ -z "${VQ_SCREENSHOTS_INNER:-}" ]; then
  for tool in xvfb-run /usr/bin/python3 curl; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
  done
  mkdir -p "$out"
  export VQ_SCREENSHOTS_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$build" "$(cd "$out" && pwd)"
fi

# The system's own Python: a version manager's shim may not run in this bare environment.
py=/usr/bin/python3
x11="$py $here/screenshots_x11.py"
work="$(mktemp -d /tmp/vaquor-shots.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private world: data, runtime, catalog, preload list and autostart folder.
export VAQUOR_HOME="$work/home" VAQUOR_RUNTIME_DIR="$work/run"
export VAQUOR_CATALOG="$work/catalog" VAQUOR_PRELOAD_LIST="$work/preload"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/xdg"
mkdir -p "$VAQUOR_HOME" "$XDG_CONFIG_HOME" "$work/www" "$work/apps"
install -d -m 700 "$VAQUOR_RUNTIME_DIR" "$XDG_RUNTIME_DIR"
"$bin/vaquor" install >/dev/null
reg() { "$bin/vqreg" add "$@" >/dev/null; }
reg '\SOFTWARE\Vaquor\general' no-splash --type text --data True
reg '\SOFTWARE\Vaquor\network' loopback_exclude --type text --data False
reg '\SOFTWARE\Vaquor\Security' Defact --type text --data 1
reg '\SOFTWARE\Vaquor\Security' DefPerms --type binary --data 070101
# Prioritisation on with a known bandwidth (1 MB/s up, 8 MB/s down), so the status line
# shows it; no automatic measurement.
reg '\SOFTWARE\Vaquor\System' PIOEN --type int --data 1
reg '\SOFTWARE\Vaquor\System' ICBN --type int --data 1
reg '\SOFTWARE\Vaquor\System' AutoDetect --type int --data 0
reg '\SOFTWARE\Vaquor\System' BW --type binary --data 000010000000800000009000

# Programs with names of their own, so the tray lists several applications: copies of the
# system's Python (a link would resolve to one executable).
python="$(readlink -f $py)"
for name in fetcher mirror uploader; do
  cp "$python" "$work/apps/$name"
done
truncate -s 200M "$work/www/big.bin"
# One of them has a download limit of 50 kB/s.
reg "\\SOFTWARE\\Vaquor\\Applications\\$work/apps/mirror" LimDL --type text --data True
reg "\\SOFTWARE\\Vaquor\\Applications\\$work/apps/mirror" DLLimit --type text --data 51200

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port="$(free_port)"
sink_port="$(free_port)"
(cd "$work/www" && exec $py -m http.server "$http_port" --bind 127.0.0.1) >/dev/null 2>&1 &
pids+=($!)
$py - "$sink_port" >/dev/null 2>&1 <<'EOF' &
import socket, sys, threading
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen()
def drain(c):
    while c.recv(65536): pass
while True:
    threading.Thread(target=drain, args=(srv.accept()[0],), daemon=True).start()
EOF
pids+=($!)

$x11 tray 1184 0 &
pids+=($!)
sleep 1

"$bin/vaquor" >"$work/vaquor.log" 2>&1 &
vaquor=$!
pids+=($vaquor)
for _ in $(seq 50); do [ -S "$VAQUOR_RUNTIME_DIR/netcon" ] && break; sleep 0.2; done

# Bounded loads: each program moves at most a few hundred megabytes, then ends.
download='import sys, time, urllib.request
rate = int(sys.argv[2]) * 1024
for _ in range(40):
    with urllib.request.urlopen(sys.argv[1]) as r:
        while True:
            start = time.monotonic()
            if not r.read(rate // 10): break
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))'
upload='import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
block = b"u" * (int(sys.argv[2]) * 1024 // 10)
for _ in range(3000):
    s.sendall(block); time.sleep(0.1)'
url="http://127.0.0.1:$http_port/big.bin"
"$bin/vqrun" curl -s --limit-rate 300k -o /dev/null "$url" &
pids+=($!)
"$bin/vqrun" "$work/apps/fetcher" -c "$download" "$url" 120 &
pids+=($!)
"$bin/vqrun" "$work/apps/mirror" -c "$download" "$url" 60 &
pids+=($!)
"$bin/vqrun" "$work/apps/uploader" -c "$upload" "$sink_port" 90 &
pids+=($!)

sleep 12 # let the rates and the graph fill
$x11 grab "$out/main-window.png" 304 199 785 371

# The tray menu: right-click the tray icon, then rest on the newest application's item
# so that its submenu with the limits opens.
$x11 click 1196 12 3
sleep 1.5
$x11 move 1150 55
sleep 0.5
$x11 move 1140 57
sleep 2
$x11 grab "$out/tray-menu.png" 640 0 640 420

kill -TERM "$vaquor"
wait "$vaquor" || true
echo "screenshots: saved in $out"
