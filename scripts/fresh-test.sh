#!/usr/bin/env bash
# make fresh-test: the README's steps on a machine that has never seen the project. A
# brand-new Debian 12 root is made from Debian's packages (mmdebstrap, variant apt: only
# the essential packages and apt), a clean clone of the current commit goes into it, and
# inside it `scripts/setup.sh` and `make test` run as a new user would run them. Then the
# Debian package is built, installed, tried and purged there (scripts/package-test.sh).
# Prints that run's test summary; the exit code is that of the run.
#
# The pristine root is cached as a tar file (nothing of the project goes into it), and
# so are the Debian packages that apt downloads inside it; apt checks each against the
# mirror's signed index, so the cache saves time without changing what is proven.
#
#   scripts/fresh-test.sh                 (as root, or through sudo)
#   scripts/fresh-test.sh --prepare-only  makes the cached root, runs nothing
#
# Environment: FRESH_COMMAND (what runs inside, default: scripts/setup.sh, make test, then
# scripts/package-test.sh),
# FRESH_CACHE (default /var/cache/vaquor-fresh-test), FRESH_WORK (where the
# root is unpacked, default /var/tmp), FRESH_LOG (the run's whole output, default
# /var/tmp/vaquor-fresh-test.log).
set -euo pipefail

# One block, read whole before it runs: a checkout that changes this file mid-run must
# not change what the running copy does.
{
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "fresh-test: needs root (or sudo)" >&2; exit 1; }
  exec sudo --preserve-env=FRESH_COMMAND,FRESH_CACHE,FRESH_WORK,FRESH_LOG -- "$0" "$@"
fi

suite=bookworm
cache="${FRESH_CACHE:-/var/cache/vaquor-fresh-test}"
log="${FRESH_LOG:-/var/tmp/vaquor-fresh-test.log}"
run_command="${FRESH_COMMAND:-./scripts/setup.sh && make test && ./scripts/package-test.sh --in-throwaway-root}"
started=$SECONDS

commit="$(git -C "$repo" rev-parse HEAD)"
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-test: uncommitted changes are not part of the test; testing $commit"
fi

# The tools: mmdebstrap makes the root, unshare gives the run its own mounts.
if ! command -v mmdebstrap >/dev/null; then
  echo "fresh-test: installing mmdebstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 -qq update
  apt-get -o DPkg::Lock::Timeout=600 -qq install -y --no-install-recommends mmdebstrap </dev/null
fi

# The host's own way to the Debian archive: the mirrors apt uses for this suite (often
# the only ones reachable) and the settings that govern fetching from them (proxy,
# validity checks, index targets).
sources="$(apt-get indextargets --format '$(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
             'Created-By: Packages' 2>/dev/null |
           awk -v suite="$suite" '$1 == "Debian" && index($3, suite) == 1 {
                 key = $2 " " $3
                 if (!(key in parts)) { order[++n] = key; parts[key] = $4 }
                 else if (index(" " parts[key] " ", " " $4 " ") == 0) parts[key] = parts[key] " " $4
               }
               END { for (i = 1; i <= n; i++) print "deb " order[i] " " parts[order[i]] }')"
if [ -z "$sources" ]; then
  sources="deb http://deb.debian.org/debian $suite main"
  echo "fresh-test: the host's apt knows no Debian $suite mirror; using deb.debian.org"
fi
aptconf="$(mktemp /tmp/vaquor-fresh-apt.XXXXXX)"
mirrors=()
work=""
runner=""
cleanup() {
  # The run's mounts live in its own mount namespace and end with it; the root is
  # removed only then, and never across a file system boundary. unshare ignores SIGTERM
  # while it waits, and killing it takes every process of the run with it (--kill-child
  # ends the namespace's first process, and the kernel the rest).
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
    kill -KILL "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  [ -n "$work" ] && rm -rf --one-file-system "$work"
  rm -f "$aptconf"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && { cat "$f"; echo; }
done >"$aptconf"
while IFS= read -r line; do mirrors+=("$line"); done <<<"$sources"

# One cached root per mirror configuration, renewed weekly so its package lists stay near
# the mirror's.
key="$(printf '%s\n' "$suite" "$sources" | cat - "$aptconf" | sha256sum | cut -c1-12)"
pristine="$cache/$suite-apt-$key.tar"
mkdir -p "$cache/archives/partial"
if [ -f "$pristine" ] && [ -n "$(find "$pristine" -mtime +6)" ]; then
  rm -f "$pristine"
fi
if [ ! -f "$pristine" ]; then
  echo "fresh-test: making a pristine Debian $suite root from ${mirrors[*]}"
  find "$cache" -maxdepth 1 -name "*$suite-apt-*.tar" -delete
  # The name ends in .tar: mmdebstrap picks its output format by it.
  mmdebstrap --variant=apt --mode=root --aptopt="$aptconf" \
    "$suite" "$cache/partial-$suite-apt-$key.tar" "${mirrors[@]}" </dev/null
  mv "$cache/partial-$suite-apt-$key.tar" "$pristine"
fi

[ "${1:-}" = "--prepare-only" ] && exit 0

work="$(mktemp -d "${FRESH_WORK:-/var/tmp}/vaquor-fresh.XXXXXX")"
root="$work/root"
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$pristine"
# Name resolution as the host does it (a mirror may be known only to the host's files).
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp -L /etc/hosts "$root/etc/hosts"
git clone --quiet --no-hardlinks "$repo" "$root/root/vaquor"
git -C "$root/root/vaquor" -c advice.detachedHead=false checkout --quiet --detach "$commit"

echo "fresh-test: $commit in a brand-new Debian $suite root ($root)"
# The run gets its own mount namespace, so no mount reaches the host and every mount ends
# with the run however it ends, and its own process namespace, so a stopped run leaves no
# process behind. /proc is that namespace's own; /sys and /dev are the host's. The root
# becomes the namespace's root with pivot_root rather than chroot: inside a chroot the
# kernel refuses user namespaces, and `unshare -m` fails because "/" is no mount point.
# The host's root is detached at once (with the host's umount: the fresh root has none).
inner='
set -eu
root=$1
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --bind "$2" "$root/var/cache/apt/archives"
cd "$root"
mkdir .fresh-host
pivot_root . .fresh-host
cd /
/.fresh-host/usr/bin/umount -l /.fresh-host
rmdir /.fresh-host
/usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c "cd /root/vaquor && $3"
'
# In the background, so a signal to this script is handled at once (its trap ends the run).
: >"$log"
unshare --mount --propagation private --pid --fork --kill-child \
  /bin/bash -c "$inner" fresh-test "$root" "$cache/archives" "$run_command" </dev/null >>"$log" 2>&1 &
runner=$!
tail -n +1 -f --pid="$runner" "$log" &
set +e
wait "$runner"
status=$?
set -e
runner=""
wait

minutes=$(( (SECONDS - started) / 60 ))
seconds=$(( (SECONDS - started) % 60 ))
echo
echo "fresh-test: summary of make test in a brand-new Debian $suite root, commit $commit:"
grep -E 'tests passed|tests failed out of|Total Test time' "$log" || echo "  (no test summary: see $log)"
grep -E '^package-test: ' "$log" || true
sed -n '/The following tests FAILED/,$p' "$log"
echo "fresh-test: exit code $status after ${minutes}m${seconds}s; whole output in $log"
exit "$status"
}
