#!/bin/bash
# On a fresh, minimal Debian 12 (a debootstrap in a folder), as root and with
# no sudo installed: runs the install commands of the README's "Installing"
# section, word for word, in a copy of the source tree (they install the
# build packages, build, make the Debian package and install it with apt),
# then starts the installed tool offscreen. Needs root, debootstrap and the
# Debian mirror; takes many minutes, so it runs only when asked:
#
#   TALVEN_FRESH_DEBIAN=/var/tmp/talven-deb12 ctest -R packaging_fresh_debian
#
# The folder keeps a clean copy of the debootstrap (made on first use) and
# a work copy that is replaced on every run.
#   fresh_debian.sh SOURCE_DIR
set -u
src=$1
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
# Never delete through a bind mount a broken earlier run left behind.
for m in dev/pts dev proc; do umount "$root/$m" 2>/dev/null; done
rm -rf --one-file-system "$root"
cp -a "$base/clean" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The README's commands: the indented block under "## Installing".
commands=$(awk '/^## Installing/ { on = 1; next } on && /^    / { seen = 1; print substr($0, 5); next } seen { exit }' "$src/README.md")
[ -n "$commands" ] || { echo "FAIL: no install commands found in README.md"; exit 1; }
chroot "$root" sh -c 'command -v sudo' >/dev/null && { echo "FAIL: the fresh root has sudo"; exit 1; }

mkdir -p "$root/src"
(cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$root/src" \
    || { echo "FAIL: copying the source tree"; exit 1; }
for m in proc dev dev/pts; do mount --bind "/$m" "$root/$m"; done
trap 'for m in dev/pts dev proc; do umount "$root/$m" 2>/dev/null; done' EXIT
printf '%s\n' "$commands" > "$root/tmp/install-commands.sh"
echo "running in $root/src:"; cat "$root/tmp/install-commands.sh"
chroot "$root" sh -ec 'cd /src && . /tmp/install-commands.sh' >"$base/install.log" 2>&1 \
    || { tail -40 "$base/install.log"; echo "FAIL: the README's install commands"; exit 1; }
chroot "$root" dpkg -s talven | grep -q '^Status: install ok installed' || { echo "FAIL: not installed"; exit 1; }

chroot "$root" sh -c 'mkdir -p /tmp/run && cd /tmp/run && QT_QPA_PLATFORM=offscreen timeout 5 talven </dev/null'
rc=$?
[ $rc -eq 124 ] || { echo "FAIL: talven ended by itself with status $rc on fresh Debian 12"; exit 1; }
echo "installed with apt and started on fresh Debian 12"
