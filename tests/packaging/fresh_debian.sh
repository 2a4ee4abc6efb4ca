#!/bin/bash
# Installs the Debian package on a fresh, minimal Debian 12 (a debootstrap
# in a folder) with apt, the way a user would, and starts the tool there
# offscreen. Needs root, debootstrap and the Debian mirror; takes minutes,
# so it runs only when asked:
#
#   TALVEN_FRESH_DEBIAN=/var/tmp/talven-deb12 ctest -R packaging_fresh_debian
#
# The folder keeps a clean copy of the debootstrap (made on first use) and
# a work copy that is replaced on every run.
#   fresh_debian.sh BUILD_DIR
set -u
build=$1
base=${TALVEN_FRESH_DEBIAN:-}
[ -n "$base" ] || { echo "TALVEN_FRESH_DEBIAN not set: skipped"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
command -v debootstrap >/dev/null || { echo "debootstrap missing: skipped"; exit 77; }
mirror=http://deb.debian.org/debian

mkdir -p "$base"
if [ ! -x "$base/clean/usr/bin/apt-get" ]; then
    rm -rf "$base/clean"
    debootstrap --variant=minbase bookworm "$base/clean" "$mirror" >"$base/debootstrap.log" 2>&1 \
        || { tail -20 "$base/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
fi
root=$base/work
rm -rf "$root"
cp -a "$base/clean" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$root/tmp/out" >"$base/cpack.log" 2>&1 \
    || { cat "$base/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(cd "$root/tmp/out" && ls ./*.deb)
chroot "$root" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/out/${deb#./}" \
    >"$base/apt.log" 2>&1 || { tail -30 "$base/apt.log"; echo "FAIL: apt-get install of the package"; exit 1; }
chroot "$root" dpkg -s talven | grep -q '^Status: install ok installed' || { echo "FAIL: not installed"; exit 1; }

chroot "$root" sh -c 'mkdir -p /tmp/run && cd /tmp/run && QT_QPA_PLATFORM=offscreen timeout 5 talven </dev/null'
rc=$?
[ $rc -eq 124 ] || { echo "FAIL: talven ended by itself with status $rc on fresh Debian 12"; exit 1; }
echo "installed with apt and started on fresh Debian 12"
