#!/usr/bin/env bash
# Installs the Debian packages that the build, the program, the tests, the benchmarks and
# `make screenshots` need, only when something is missing. Idempotent and non-interactive;
# everything comes from the distribution's own package lists, and nothing is assumed to be
# there already: `make fresh-test` proves it on a brand-new Debian 12 root.
#
#   scripts/setup.sh [--bench]
set -euo pipefail

packages=(
  # The build: compilers (clang for the fuzz run and its runtimes), CMake and its helpers.
  build-essential cmake pkg-config git ca-certificates clang libclang-rt-14-dev
  # Qt: Debian's Qt Charts CMake package needs Qt OpenGL's, which needs libGL's headers.
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgl-dev
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # What the tests and `make screenshots` run: real clients and servers under vqrun, a
  # virtual X screen, fonts for the windows' text, and libX11/libXtst for the pictures.
  curl openssl python3 xvfb xauth xfonts-base xdg-utils fontconfig fonts-dejavu-core
  libx11-6 libxtst6
  # Tests that need a private mount namespace mount file systems of their own there; the
  # provider module's tests also run wget and git (a git daemon) and make a test program
  # with objcopy.
  mount util-linux wget binutils
  # `make deb`: CPack finds the programs with file and their dependencies with dpkg-shlibdeps.
  dpkg-dev file
  # The sshd test: the clients (ssh, scp, ssh-keygen) and a library that Debian's sshd needs;
  # the server itself is fetched below, never installed.
  openssh-client libwrap0
  # The kernel path: BPF programs compiled by clang (llvm's tools beside it), vmlinux.h and
  # the skeletons made by bpftool, libbpf with libelf and zlib; its tests run a static
  # busybox wget and a Go client built from Debian's Go.
  llvm bpftool libbpf-dev libelf-dev zlib1g-dev busybox-static golang-go
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(trickle)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
# Another installation on the machine may hold dpkg's lock for a while: wait for it
# rather than fail.
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)
update() {
  if [ -n "$sudo" ] && ! command -v sudo >/dev/null; then
    echo "setup: need root (or sudo) to $1" >&2
    exit 1
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive "${apt[@]}" update
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  update "install: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
fi

# The sshd test runs Debian's sshd as a daemon of its own on 127.0.0.1. Installing the
# server package would start and enable a daemon on port 22, so it is only downloaded (apt
# checks it against the signed package lists like any package it installs) and unpacked
# into the checkout's .cache folder, once per version.
sshd_dest="$(cd "$(dirname "$0")/.." && pwd)/.cache/openssh-server"
fetch_sshd() {
  local version dest="$sshd_dest" tmp
  version="$(apt-cache policy openssh-server 2>/dev/null | awk '/Candidate:/ { print $2 }')"
  [ -n "$version" ] && [ "$version" != "(none)" ] || return 1
  if [ -x "$dest/usr/sbin/sshd" ] && [ "$(cat "$dest/version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  echo "setup: fetching openssh-server $version for the sshd test (not installed)"
  tmp="$(mktemp -d)"
  # apt fetches as its own user where it can write.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$tmp"
  fi
  if ! (cd "$tmp" && apt-get -qq download "openssh-server=$version" "openssh-sftp-server=$version"); then
    rm -rf "$tmp"
    return 1
  fi
  rm -rf "$dest.new"
  mkdir -p "$dest.new"
  for deb in "$tmp"/*.deb; do
    dpkg-deb -x "$deb" "$dest.new"
  done
  rm -rf "$tmp"
  echo "$version" >"$dest.new/version"
  rm -rf "$dest"
  mv "$dest.new" "$dest"
}
if ! fetch_sshd; then
  if [ -x "$sshd_dest/usr/sbin/sshd" ]; then
    # A newer version is listed but cannot be had now (offline, say): the one there serves.
    echo "setup: could not fetch the listed openssh-server; the sshd test uses $(cat "$sshd_dest/version" 2>/dev/null)" >&2
  else
    # Package lists that are missing or out of date: renewed once, then it must work.
    update "renew the package lists for openssh-server"
    fetch_sshd || { echo "setup: could not fetch openssh-server" >&2; exit 1; }
  fi
fi
