#!/usr/bin/env bash
# The Debian packages as installed: builds them into build-debs/ with
# scripts/make-debs.sh (lintian included), installs them with apt-get, runs
# debian/tests' scripts in the order debian/tests/control lists them, with
# a bare environment (no build folder on any path), and checks that none of
# the packages is installed afterwards: the last test purges them and looks
# for anything left. Packages from an earlier run are purged first. Changes
# what is installed on this machine, so it is for CI or a throwaway one.
# Run as root, or with sudo available.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
debs="$root/build-debs"
control="$root/debian/tests/control"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 -y -q "$@"; }
installed_packages() {
  dpkg-query -W -f='${source:Package} ${Package} ${db:Status-Abbrev}\n' |
    awk '$1 == "tarnel" && $3 != "un" { print $2 }'
}

"$root/scripts/make-debs.sh" "$debs"

mapfile -t earlier < <(installed_packages)
[ ${#earlier[@]} -eq 0 ] || apt_get purge "${earlier[@]}"

# What the tests need besides the packages themselves (@ or one of ours).
ours=" $(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')"
mapfile -t test_depends < <(sed -n 's/^Depends: *//p' "$control" | tr ',' '\n' |
  awk -v ours="$ours" '$1 != "" && $1 != "@" && !index(ours, " " $1 " ") { print $1 }' | sort -u)
apt_get install --no-install-recommends "$debs"/*.deb "${test_depends[@]}"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home"
for test in $(sed -n 's/^Tests: *//p' "$control"); do
  echo "--- debian/tests/$test"
  mkdir "$tmp/$test"
  (cd "$root" && $sudo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$tmp/home" LANG=C.UTF-8 \
    AUTOPKGTEST_TMP="$tmp/$test" "debian/tests/$test")
done

mapfile -t remaining < <(installed_packages)
[ ${#remaining[@]} -eq 0 ] || { echo "test-debs: still installed: ${remaining[*]}" >&2; exit 1; }
echo "test-debs: the packages passed debian/tests and left nothing behind"
