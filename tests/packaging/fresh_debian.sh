#!/bin/bash
# On a fresh, minimal Debian 12 (a debootstrap in a folder), as root and with
# no sudo installed: runs the install commands of the README's "Installing"
# section, word for word, in a copy of the source tree (they install the
# build packages, build, make the Debian package and install it with apt),
# checks that only the tool's build packages were asked for, that the package
# pulled in its fonts and that apt printed no note about its sandbox, then
# starts the installed tool offscreen. Needs root, debootstrap and the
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

# The source folder where root keeps it: in its home, which only root can enter.
tree=/root/talven
mkdir -p "$root$tree"
(cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$root$tree" \
    || { echo "FAIL: copying the source tree"; exit 1; }
for m in proc dev dev/pts; do mount --bind "/$m" "$root/$m"; done
trap 'for m in dev/pts dev proc; do umount "$root/$m" 2>/dev/null; done' EXIT
printf '%s\n' "$commands" > "$root/tmp/install-commands.sh"
echo "running in $root$tree:"; cat "$root/tmp/install-commands.sh"
installed() { chroot "$root" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
installed >"$base/packages-before"
start=$(date +%s)
chroot "$root" sh -ec "cd $tree && . /tmp/install-commands.sh" >"$base/install.log" 2>&1 \
    || { tail -40 "$base/install.log"; echo "FAIL: the README's install commands"; exit 1; }
seconds=$(( $(date +%s) - start ))
chroot "$root" dpkg -s talven | grep -q '^Status: install ok installed' || { echo "FAIL: not installed"; exit 1; }
installed >"$base/packages-after"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Only the tool's build packages were asked for: every one of them is there,
# and a package of the tests' list is there only as a dependency (marked
# automatic) or as one of what the tool's package itself asks for.
"$src/scripts/install-deps" --tool-only --list | sort >"$base/tool-packages"
"$src/scripts/install-deps" --list | sort | comm -23 - "$base/tool-packages" >"$base/test-packages"
missing=$(comm -23 "$base/tool-packages" "$base/packages-after")
[ -z "$missing" ] || fail "build packages not installed:" $missing
chroot "$root" apt-mark showauto | sort >"$base/packages-auto"
pkg_wants=$(chroot "$root" dpkg-query -W -f='${Depends}, ${Recommends}' talven | tr ',|' '\n\n' | awk '{ print $1 }' | sort -u)
asked=$(comm -12 "$base/test-packages" "$base/packages-after" | comm -23 - "$base/packages-auto" \
        | grep -vxF -f <(printf '%s\n' $pkg_wants) || true)
[ -z "$asked" ] && echo "ok: of the tests' packages none was asked for" || fail "tests' packages installed by request:" $asked
pulled=$(comm -12 "$base/test-packages" "$base/packages-after" | tr '\n' ' ')
echo "tests' packages present as dependencies or the package's own: ${pulled:-none}"

# The package, not install-deps, brought the fonts: apt's log lists them
# among what installing the .deb added.
history=$(awk '/^Commandline: .*install .*talven_.*\.deb/ { on = 1 } on && /^Install:/ { print; exit }' "$root/var/log/apt/history.log")
for font in fonts-liberation fonts-freefont-ttf; do
    grep -q "$font:" <<<"$history" && echo "ok: the package pulled in $font" || fail "$font not installed with the package"
done
grep -n "unsandboxed" "$base/install.log" && fail "apt printed its note about the sandbox"
grep -n "Could NOT find" "$base/install.log" && fail "configure missed a package"

before=$(wc -l <"$base/packages-before") after=$(wc -l <"$base/packages-after")
by_deb=$(grep -o '), ' <<<"$history" | wc -l); by_deb=$(( by_deb + 1 ))
[ -n "$history" ] || by_deb=0
echo "figures: install commands took ${seconds} s; packages: $before in the fresh root, $after after ($(( after - before )) added, $by_deb of them with the .deb)"
[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }

chroot "$root" sh -c 'mkdir -p -m 700 /tmp/run /tmp/run/xdg && cd /tmp/run && XDG_RUNTIME_DIR=/tmp/run/xdg QT_QPA_PLATFORM=offscreen timeout 5 talven </dev/null'
rc=$?
[ $rc -eq 124 ] || { echo "FAIL: talven ended by itself with status $rc on fresh Debian 12"; exit 1; }
echo "installed with apt and started on fresh Debian 12"
