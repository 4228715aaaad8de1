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
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
