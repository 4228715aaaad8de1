#!/usr/bin/env bash
# Builds the Debian packages (debian/) with Debian's own tools and checks
# them with lintian; fails on any lintian error or warning.
# Usage: scripts/make-debs.sh [OUTPUT-DIR]     (default: build-debs/)
#
# Installs what is missing first: dpkg-dev, lintian and the Build-Depends of
# debian/control (apt-get build-dep). Run as root, or with sudo available.
# The packages are built out of a clean copy of the tree: the files git
# tracks, as they are on disk (a new file needs `git add`), no build folder.
# OUTPUT-DIR receives the .deb files with the .changes and .buildinfo.
# DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES pass through (nocheck: no tests
# at build time; as a profile, no test build dependencies either). The build
# uses up to 6 cores unless DEB_BUILD_OPTIONS names parallel=N itself.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/build-debs}")"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 -y -qq "$@"; }

tools_missing=0
for tool in dpkg-buildpackage lintian; do
  command -v "$tool" >/dev/null || tools_missing=1
done
if [ $tools_missing -eq 1 ] || ! (cd "$root" && dpkg-checkbuilddeps 2>/dev/null); then
  apt_get update
  apt_get install --no-install-recommends dpkg-dev lintian
  apt_get build-dep --no-install-recommends "$root"
fi

version="$(cd "$root" && dpkg-parsechangelog -S Version)"
src="$out/tarnel-$version"
mkdir -p "$out"
rm -rf "$src"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir "$src"
(cd "$root" && git ls-files -z) | (cd "$root" && while IFS= read -r -d '' file; do
  [ -e "$file" ] && printf '%s\0' "$file"
done) | tar -C "$root" --null -T - -c | tar -C "$src" -x

if [[ " ${DEB_BUILD_OPTIONS:-} " != *" parallel="* ]]; then
  jobs="$(nproc)"
  [ "$jobs" -gt 6 ] && jobs=6
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$jobs"
fi
(cd "$src" && dpkg-buildpackage -us -uc -b)
rm -rf "$src"

changes="$out/tarnel_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes"
lintian --fail-on error,warning "$changes"
echo "make-debs: lintian clean; packages in $out:"
ls "$out"/*.deb
