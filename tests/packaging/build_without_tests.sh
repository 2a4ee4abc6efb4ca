#!/bin/bash
# The packager's build: configures the source with -DBUILD_TESTING=OFF in a
# fresh build folder, builds it and makes the Debian package with cpack.
# Checks that the configure looked for none of the test tools, that nothing
# of the tests, benchmarks, firmware examples or simulated board was set up,
# and the package's Depends and Recommends.
#   build_without_tests.sh SOURCE_DIR BUILD_DIR VERSION
set -u
src=$1 dir=$2 version=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

rm -rf --one-file-system "$dir"
mkdir -p "$dir"
# ccache, when there, makes the rebuild of later runs cheap.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if ! cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "${launcher[@]}" \
        >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; echo "FAIL: configure"; exit 1
fi
grep "Could NOT find" "$dir/configure.log" && fail "configure missed a package"
# What the test tools' lookups leave in the cache.
looked=$(grep -E '^(GTest_DIR|GTEST_[A-Z_]*|benchmark_DIR|UMOCKDEV_[A-Z_]*|SIMAVR_[A-Z_]*|TALVEN_AVR_GCC|TALVEN_AVR_OBJCOPY|AVRDUDE|TALVEN_XVFB_RUN|X11_Xtst_[A-Z_]*):' "$dir/CMakeCache.txt")
[ -z "$looked" ] && ok "no test tool looked for" || fail "test tools looked for: $looked"
for part in tests bench sim examples; do
    [ -e "$dir/$part" ] && fail "$part/ was configured"
done

start=$(date +%s)
if ! cmake --build "$dir" -j2 >"$dir/build.log" 2>&1; then
    tail -40 "$dir/build.log"; echo "FAIL: build"; exit 1
fi
echo "built in $(( $(date +%s) - start )) s: $(grep -c '^\[' "$dir/build.log") steps"

if ! (cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1); then
    cat "$dir/cpack.log"; echo "FAIL: cpack"; exit 1
fi
deb=$dir/talven_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$dir"; echo "FAIL: no $deb"; exit 1; }
dpkg-deb -c "$deb" >"$dir/contents" && grep -q ' \./usr/bin/talven$' "$dir/contents" || fail "the package holds no usr/bin/talven"

names() { dpkg-deb -f "$deb" "$1" | tr ',|' '\n\n' | awk '{ print $1 }'; }
depends=$(names Depends) recommends=$(names Recommends)
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
for want in fonts-liberation qt6-translations-l10n libqt6widgets6 libftdi1-2; do
    grep -qxF "$want" <<<"$depends" || fail "Depends lacks $want"
done
grep -qxF fonts-freefont-ttf <<<"$recommends" || fail "Recommends lacks fonts-freefont-ttf"
grep -qxF fonts-freefont-ttf <<<"$depends" && fail "fonts-freefont-ttf is a hard dependency"

[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "built without tests and packaged: $(basename "$deb"), $(stat -c %s "$deb") bytes"
