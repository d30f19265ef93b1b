#!/usr/bin/env bash
# The Debian package on a machine of its own: builds it (`make deb`), installs it with apt,
# registers the module machine-wide (`vaquor install`), runs `vaquor --version`, the headless
# controller and `vqrun curl` against a local server, then purges the package and checks
# that no file of ours is left and /etc/ld.so.preload is given back byte for byte, with its
# mode (it holds a line of someone else's, mode 0640, without a final line break). It changes the
# machine it runs on, so it runs only where that is the point: `make fresh-test` runs it in
# its brand-new Debian root after `make test`.
#
#   scripts/package-test.sh --in-throwaway-root
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--in-throwaway-root" ] || [ "$(id -u)" -ne 0 ]; then
  echo "package-test: installs and removes the package for real; run it as root in a" >&2
  echo "throwaway root (make fresh-test does) with --in-throwaway-root" >&2
  exit 2
fi

say() { echo "package-test: $*"; }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }

make deb
deb="$(ls -t build/package/vaquor_*.deb | head -n 1)"
[ -f "$deb" ] || fail "no package built"
say "built $deb"
dpkg-deb --info "$deb" | sed -n '/Depends:/p'
ours="$(mktemp)"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/*$' >"$ours"

# Someone else's line, harmless to every program: the C library they load anyway.
libc="$(ldd /bin/sh | awk '/libc\.so/ { print $3 }')"
[ ! -e /etc/ld.so.preload ] || fail "this root already has an /etc/ld.so.preload"
printf '%s' "$libc" >/etc/ld.so.preload
chmod 0640 /etc/ld.so.preload
preload_before="$(mktemp)"
cp -p /etc/ld.so.preload "$preload_before"

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 -qq install -y --no-install-recommends "./$deb" </dev/null
command -v vaquor >/dev/null || fail "vaquor is not on the PATH after installing"

version="$(vaquor --version)"
[ "$version" = "vaquor $(dpkg-query -W -f='${Version}' vaquor)" ] || fail "vaquor --version says '$version'"
say "$version"

# The kernel path's service is enabled where systemd is installed (a root without a running
# systemd only gets the link; it is started where systemd runs).
kpath_link=/etc/systemd/system/multi-user.target.wants/vaquor-kpathd.service
[ -x /usr/sbin/vaquor-kpathd ] || fail "no /usr/sbin/vaquor-kpathd"
if command -v systemctl >/dev/null; then
  [ -L "$kpath_link" ] || fail "the package did not enable vaquor-kpathd.service"
  say "vaquor-kpathd.service is enabled"
else
  say "no systemd in this root: vaquor-kpathd.service is installed, not enabled"
fi

module="$(ls /usr/lib/*/vaquor/libvqsp32.so)"
[ "$(stat -c '%U %a' "$module")" = "root 644" ] || fail "module $module is $(stat -c '%U %a' "$module")"
[ "$(stat -c '%U %a' "$(dirname "$module")")" = "root 755" ] || fail "module folder is not root's alone"

# Everything the controller writes goes to private folders; only the registration is real.
scratch="$(mktemp -d)"
export VAQUOR_HOME="$scratch/home" VAQUOR_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$VAQUOR_RUNTIME_DIR" && chmod 0700 "$VAQUOR_RUNTIME_DIR"
vaquor install
grep -qxF "$module" /etc/ld.so.preload || fail "vaquor install left no line for $module in /etc/ld.so.preload"
say "the module is in /etc/ld.so.preload; every new process loads it"
# Unknown programs may reach this computer without a prompt.
vqreg add '\SOFTWARE\Vaquor\Security' Defact --data 1
vqreg add '\SOFTWARE\Vaquor\Security' DefPerms --type binary --data 070101

served="$scratch/served"
mkdir -p "$served" && echo "hello from the package test" >"$served/hello.txt"
python3 -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()' "$served" >"$scratch/port" 2>/dev/null &
server=$!
vaquor --headless >"$scratch/headless.log" 2>&1 &
controller=$!
trap 'kill $server $controller 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$scratch/port" ] && [ -S "$VAQUOR_RUNTIME_DIR/netcon" ] && break
  sleep 0.2
done
[ -S "$VAQUOR_RUNTIME_DIR/netcon" ] || { cat "$scratch/headless.log"; fail "vaquor --headless did not start"; }
port="$(cat "$scratch/port")"
got="$(vqrun curl -sS --max-time 20 "http://127.0.0.1:$port/hello.txt")" || fail "vqrun curl failed"
[ "$got" = "hello from the package test" ] || fail "vqrun curl got '$got'"
say "vqrun curl fetched from 127.0.0.1:$port through the controller"
sleep 3
kill -TERM "$controller"
status=0
wait "$controller" || status=$?
kill "$server" 2>/dev/null || true
trap - EXIT
[ "$status" -eq 0 ] || { cat "$scratch/headless.log"; fail "vaquor --headless ended with $status"; }
curl_path="$(readlink -f "$(command -v curl)")"
known="$(vqreg query '\SOFTWARE\Vaquor\Applications')"
grep -qF "$curl_path" <<<"$known" || fail "the controller kept no record of $curl_path: $known"
say "vaquor --headless ran, saw $curl_path and ended cleanly"

apt-get -o DPkg::Lock::Timeout=600 -qq purge -y vaquor </dev/null
left=()
while IFS= read -r path; do
  [ -d "$path" ] && [ ! -L "$path" ] && continue # shared folders such as /usr/bin stay
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$ours"
for folder in /usr/share/vaquor "$(dirname "$module")" /etc/vaquor "$kpath_link"; do
  { [ -e "$folder" ] || [ -L "$folder" ]; } && left+=("$folder")
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
cmp -s /etc/ld.so.preload "$preload_before" ||
  fail "/etc/ld.so.preload is not as it was: $(od -c /etc/ld.so.preload | head -n 5)"
[ "$(stat -c '%a %U' /etc/ld.so.preload)" = "$(stat -c '%a %U' "$preload_before")" ] ||
  fail "/etc/ld.so.preload is $(stat -c '%a %U' /etc/ld.so.preload) after the purge"
rm -f /etc/ld.so.preload "$preload_before"
rm -rf "$scratch" "$ours"
say "purged; no file of ours is left and /etc/ld.so.preload is as it was"
