#!/usr/bin/env bash
# Installs what building and testing Tarnel needs, from Debian's archive.
# Does nothing when everything is already there. Run as root, or with sudo
# available.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libxvidcore-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libsndfile1-dev libpng-dev libmd-dev
  g++-multilib
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-libav
)
packages+=("$@")  # extra packages a caller needs, e.g. the fuzzers' clang

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
lock=(-o DPkg::Lock::Timeout=900)  # another install may hold the lock
$sudo apt-get "${lock[@]}" update -qq
$sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
