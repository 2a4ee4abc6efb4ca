#!/bin/bash
# Installs the built project into a temporary root and checks what a user's
# machine would get.
#
#   check_install.sh install BUILD_DIR PREFIX VERSION   cmake --install with DESTDIR
#   check_install.sh deb     BUILD_DIR PREFIX VERSION   cpack -G DEB, then dpkg-deb -x
#
# Both modes check the installed files, validate the desktop entry and the
# metainfo, and start the installed tool offscreen (and, when Xvfb and
# xwininfo are there, on an X server, where its window must be shown); with
# the build's window driver and Xvfb, the installed tool programs the
# simulated board through its window. Only
# the temporary folder is written; the real system is not touched.
set -u
mode=$1 build=$2 prefix=$3 version=$4

tmp=$(mktemp -d /tmp/talven-pkg.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

root=$tmp/root
mkdir -p "$root"
case $mode in
install)
    if ! DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
        cat "$tmp/install.log"; echo "FAIL: cmake --install"; exit 1
    fi
    ;;
deb)
    if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
        cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1
    fi
    debs=("$tmp"/out/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { ls -R "$tmp/out"; echo "FAIL: expected one .deb"; exit 1; }
    deb=${debs[0]}
    echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
    dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
    ;;
*)
    echo "unknown mode $mode"; exit 2 ;;
esac
p=$root$prefix

# --- the package itself: control fields, dependencies, owners and modes ---
if [ "$mode" = deb ]; then
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = talven ] || fail "Package is '$(field Package)'"
    [ "$(field Version)" = "$version" ] || fail "Version '$(field Version)', expected $version"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture '$(field Architecture)'"
    depends=$(field Depends)
    echo "Depends: $depends"
    # These come only from dpkg-shlibdeps reading the binary's libraries.
    dep_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
    for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6 libftdi1-2; do
        grep -qxF "$lib" <<<"$dep_names" || fail "Depends lacks $lib"
    done
    grep -qxF qt6-translations-l10n <<<"$dep_names" || fail "Depends lacks qt6-translations-l10n (Qt's German texts)"
    grep -qxF fonts-liberation <<<"$dep_names" || fail "Depends lacks fonts-liberation (the layout's Liberation Sans)"
    dpkg-deb -c "$deb" >"$tmp/contents"
    awk '$2 != "root/root"' "$tmp/contents" | grep . && fail "entries not owned by root/root"
    awk '{ print $6 }' "$tmp/contents" | grep -Ev '^\./(usr|lib|etc)?(/|$)' && fail "entries outside /usr, /lib, /etc"
    grep -E '^[^l].{4}w|^[^l].{7}w' "$tmp/contents" && fail "group- or world-writable entries"
    grep -F ' ./usr/local/' "$tmp/contents" && fail "entries under /usr/local"
    grep -q "^-rwxr-xr-x .*\./usr/bin/talven$" "$tmp/contents" || fail "usr/bin/talven is not -rwxr-xr-x"
    mkdir "$tmp/control"
    dpkg-deb -e "$deb" "$tmp/control"
    for script in postinst postrm; do
        if [ -x "$tmp/control/$script" ] && sh -n "$tmp/control/$script"; then ok "$script"; else fail "$script missing, not executable or not valid sh"; fi
    done
    grep -q . "$tmp/control/md5sums" 2>/dev/null || fail "no md5sums"
    (cd "$root" && md5sum --quiet -c "$tmp/control/md5sums") || fail "md5sums do not match the files"
    file -b "$p/bin/talven" | grep -q ", stripped" || fail "binary not stripped: $(file -b "$p/bin/talven")"
fi

# --- files in their places ---
bin=$p/bin/talven
[ -x "$bin" ] && file -b "$bin" | grep -q '^ELF' || fail "no executable $bin"
if readelf -d "$bin" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "installed binary still searches the build tree: $(readelf -d "$bin" | grep -E 'R(UN)?PATH')"
fi

desktop=$p/share/applications/talven.desktop
if desktop-file-validate "$desktop" >"$tmp/dfv" 2>&1 && ! grep -q . "$tmp/dfv"; then ok "desktop-file-validate"
else cat "$tmp/dfv"; fail "desktop-file-validate $desktop"; fi
key() { sed -n "s/^$1=//p" "$desktop"; }
exec_name=$(key Exec) icon_name=$(key Icon)
[ -x "$p/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
grep -q '^Categories=.*Development;' "$desktop" && grep -q '^Categories=.*Electronics;' "$desktop" \
    || fail "Categories lack Development or Electronics"

for size in 16 22 24 32 48 64 128 256; do
    png=$p/share/icons/hicolor/${size}x${size}/apps/$icon_name.png
    if file -b "$png" 2>/dev/null | grep -q "^PNG image data, $size x $size,"; then :
    else fail "icon $png: $(file -b "$png" 2>&1)"; fi
done
svg=$p/share/icons/hicolor/scalable/apps/$icon_name.svg
grep -q '<svg ' "$svg" 2>/dev/null || fail "no scalable icon $svg"

metainfo=$p/share/metainfo/org.talven.Talven.metainfo.xml
if appstreamcli validate --no-net "$metainfo" >"$tmp/asv" 2>&1; then ok "appstreamcli validate"
else cat "$tmp/asv"; fail "appstreamcli validate $metainfo"; fi
grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" "$metainfo" \
    || fail "metainfo does not launch $(basename "$desktop")"
grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"/>" "$metainfo" \
    || fail "metainfo has no release $version with a date"
grep -q "<binary>$exec_name</binary>" "$metainfo" || fail "metainfo does not provide $exec_name"

grep -q '^License: GPL-3+' "$p/share/doc/talven/copyright" 2>/dev/null || fail "no copyright file in share/doc/talven"

note=$p/share/doc/talven/devices.txt
grep -q dialout "$note" 2>/dev/null && grep -q plugdev "$note" || fail "group note $note missing or incomplete"

rules=$(find "$root" -path '*/udev/rules.d/60-talven-ftdi.rules')
if [ -n "$rules" ] && grep -q 'ATTR{idVendor}=="0403"' "$rules" && grep -q 'GROUP="plugdev"' "$rules"; then ok "udev rule ${rules#$root}"
else fail "udev rule 60-talven-ftdi.rules missing or without the plugdev group"; fi

# --- the installed tool starts ---
# It reads no command line and no environment, so it is ended from outside:
# still running after the timeout counts as started. It would write its
# settings file into its working directory on a normal close, so it runs
# in a folder of its own.
run=$tmp/run
mkdir "$run"
(cd "$run" && QT_QPA_PLATFORM=offscreen timeout 5 "$bin" </dev/null >"$tmp/run.out" 2>&1)
rc=$?
if [ $rc -eq 124 ]; then ok "started offscreen and ran until stopped"
else cat "$tmp/run.out"; fail "talven ended by itself with status $rc (offscreen)"; fi

if command -v xvfb-run >/dev/null && command -v xwininfo >/dev/null; then
    # On a real X server, through the platform plugin a desktop uses: the
    # main window must be mapped.
    xvfb-run -a -s "-screen 0 1024x768x24" "$(dirname "$0")/x11_window_shown.sh" "$run" "$bin" "$tmp/x11.out"
    case $? in
    0) ok "main window shown on an X server" ;;
    3) cat "$tmp/x11.out"; fail "talven ended by itself on the X server" ;;
    *) cat "$tmp/x11.out"; fail "no talven window shown on the X server within 10 s" ;;
    esac
else
    echo "note: xvfb-run or xwininfo missing, X server start not checked"
fi

# The installed tool on the simulated board (talven-board run), driven
# through its window: each fuse preset and a full flash end ok, the board
# file holds them, and it runs on Debian's libftdi1 and libusb-1.0; the
# README's first steps (crystal fuses, the example flashed, COM1 and the
# board's reset) greet, count and echo under "Text empfangen".
driver=$build/tests/e2e/talven_tool_on_runner_tests
if [ -x "$driver" ] && command -v xvfb-run >/dev/null; then
    if xvfb-run -a -s "-screen 0 1024x768x24" "$driver" "$bin" \
        --gtest_filter='ToolOnRunner.EachFusePresetEndsOkOnDebiansLibraries:ToolOnRunner.AFullFlashEndsOkAndTheChipGotTheDivisors:ToolOnRunner.TheReadmesFirstStepsGreetCountAndEcho' \
        >"$tmp/runner.out" 2>&1 && grep -q '^\[  PASSED  \] 3 tests' "$tmp/runner.out"; then
        ok "fuse presets, a full flash and the first steps through the window on the simulated board"
    else
        cat "$tmp/runner.out"; fail "the installed tool on the simulated board"
    fi
else
    echo "note: $driver or xvfb-run missing, the installed tool was not run on the simulated board"
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed; installed files:"; (cd "$root" && find . -type f | sort)
    exit 1
fi
echo "all checks passed ($mode)"
