#!/usr/bin/env bash
# Installs what building and testing Tarnel needs, from Debian's archive.
# Does nothing when everything is already there. Run as root, or with sudo
# available. Packages named with :i386 get the i386 architecture added.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libxvidcore-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libsndfile1-dev libpng-dev libmd-dev
  g++-multilib
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-plugins-base-apps
  clang-tools-14 lld-14 llvm-14  # clang-cl, lld-link, llvm-dlltool: a Microsoft-ABI host of Tarnel.dll
  libavformat-dev libavcodec-dev
  ffmpeg file  # the tool's doc examples compare with ffmpeg and name files with file; remux tests decode with it
  python3-dev pybind11-dev python3-numpy python3-pytest python3-distributed python3-pandas libswscale-dev
  nlohmann-json3-dev help2man
  libgstrtspserver-1.0-dev gstreamer1.0-rtsp  # tarnel relay: GStreamer's RTSP server and RTP elements
  python3-aiohttp python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 python3-pil curl  # tarnel serve; curl for its docs' requests
  chromium chromium-driver python3-selenium  # the viewer's tests in a real browser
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

# Another apt may hold the locks for a while: wait for it, and retry.
apt_get() {
  local attempt
  for attempt in 1 2 3; do
    $sudo apt-get -o DPkg::Lock::Timeout=900 "$@" && return 0
    echo "apt-get $1 failed (attempt $attempt), retrying" >&2
    sleep 30
  done
  return 1
}

if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
