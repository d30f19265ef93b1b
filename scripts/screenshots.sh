#!/usr/bin/env bash
# Takes the README's pictures: runs vaquor on a virtual X screen while a few programs move
# real traffic over the loopback interface under vqrun, and saves the main window, the
# open tray menu and the pages of the settings dialog as PNG files in docs/screenshots,
# with the floating graph window, the whois window and the about box beside them.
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

# Three weeks of earlier runs in the session history: one to three runs a day, some days
# without any, each record as the program writes it (start, end, kB up, kB down).
install -d -m 700 "$VAQUOR_HOME/data"
(umask 077 && $py - "$VAQUOR_HOME/data/sessions.dat") <<'EOF'
import datetime, random, struct, sys
rng = random.Random(19)
zero = datetime.datetime(1899, 12, 30)
today = datetime.datetime.combine(datetime.date.today(), datetime.time())
def days(moment):
    return (moment - zero).total_seconds() / 86400
with open(sys.argv[1], "wb") as f:
    for back in range(21, 0, -1):
        if back in (16, 15, 9):
            continue  # days the computer was off
        day = today - datetime.timedelta(days=back)
        for run in range(rng.choice((1, 1, 2, 3))):
            start = day + datetime.timedelta(hours=8 + 5 * run + rng.random() * 3)
            end = start + datetime.timedelta(hours=1 + rng.random() * 3)
            up = int(rng.uniform(20, 160) * 1024)
            down = int(rng.uniform(150, 900) * 1024)
            f.write(struct.pack("<ddqq", days(start), days(end), up, down))
EOF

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

# Dates and numbers as a user in the United States writes them (the windows take them from
# the environment, not from the C library's installed locales).
LANG=en_US.UTF-8 "$bin/vaquor" >"$work/vaquor.log" 2>&1 &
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

# Page 1, the statistics, and page 2, the history by day (its tree's "Daily"). The places
# are those of the window at 304,199 in its designed size.
tabs_y=231 stats_tab_x=505 history_tab_x=615 daily_x=360 daily_y=309
downloads_x=610 downloads_y=354
$x11 click 1000 700 1 # closes the tray menu
sleep 1
$x11 click "$stats_tab_x" "$tabs_y" 1
sleep 1
# The list keeps the order in which the applications came; sort it by downloads, largest
# first (two clicks on "Total Downloaded").
$x11 click "$downloads_x" "$downloads_y" 1
sleep 1
$x11 click "$downloads_x" "$downloads_y" 1
sleep 2
$x11 grab "$out/statistics.png" 304 199 785 371
$x11 click "$history_tab_x" "$tabs_y" 1
sleep 1
$x11 click "$daily_x" "$daily_y" 1
sleep 2
$x11 grab "$out/history.png" 304 199 785 371

# The settings dialog ("Tools", "Options"), one picture per page of its list. It opens
# centred on the main window, at 366,114 in its designed size.
tools_x=406 menu_y=208 options_x=438 options_y=274
dialog="366 114 640 460" list_x=440 cancel_x=782 cancel_y=551
$x11 click "$tools_x" "$menu_y" 1
sleep 1
$x11 click "$options_x" "$options_y" 1
sleep 2
for page in general:134 network:152 security:170 appearance:188; do
  $x11 click "$list_x" "${page#*:}" 1
  sleep 1
  $x11 grab "$out/settings-${page%%:*}.png" $dialog
done
$x11 click "$cancel_x" "$cancel_y" 1
sleep 1

kill -TERM "$vaquor"
wait "$vaquor" || true

# The floating graph window, the whois window (answered by a whois server on 127.0.0.1) and
# the about box, drawn offscreen by a small program of the test build.
"$build/tests/vq_window_shots" "$out" >/dev/null
echo "screenshots: saved in $out"
