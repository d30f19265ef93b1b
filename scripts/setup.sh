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
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
# Another installation on the machine may hold dpkg's lock for a while: wait for it
# rather than fail.
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)
$sudo env DEBIAN_FRONTEND=noninteractive "${apt[@]}" update
$sudo env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
