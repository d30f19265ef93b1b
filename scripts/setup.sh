#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need,
# only when something is missing. Idempotent and non-interactive; everything comes
# from the distribution's own package lists.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-charts-dev libgl-dev
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 xvfb xauth xfonts-base xdg-utils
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
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
