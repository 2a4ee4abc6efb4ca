#!/bin/bash
# scripts/install-deps against stubs, without touching the machine's
# packages: dpkg-query answers from a list, apt-get and sudo only record
# their calls, and PATH holds nothing else but the few tools the script
# uses. The cases run as an unprivileged user (nobody, when the test runs
# as root).
#   install_deps_test.sh SCRIPT
set -u
script=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

tmp=$(mktemp -d /tmp/talven-deps.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
cp "$script" "$tmp/install-deps"
chmod 755 "$tmp/install-deps"

# Two PATHs: one without sudo, one with the recording sudo.
plain=$tmp/bin-plain withsudo=$tmp/bin-sudo
mkdir "$plain" "$withsudo"
for tool in grep id mktemp tail env cat; do ln -s "$(command -v "$tool")" "$plain/$tool"; done
cat >"$plain/dpkg-query" <<'EOF'
#!/bin/sh
for name; do :; done
if grep -qxF "$name" "$STUB_DIR/installed"; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $name" >&2
exit 1
EOF
cat >"$plain/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$STUB_DIR/apt-calls"
case " $* " in
  *" update "*) exit 0 ;;
  *" --download-only "*) echo "Get:1 http://deb.debian.org/debian bookworm/main amd64 stub-package"; exit 0 ;;
esac
i=1
while [ $i -le 40 ]; do echo "Unpacking stub-package-$i ..."; i=$((i + 1)); done
exit "${STUB_APT_RC:-0}"
EOF
cp -P "$plain"/* "$withsudo/"
cat >"$withsudo/sudo" <<'EOF'
#!/bin/sh
echo "$*" >>"$STUB_DIR/sudo-calls"
exec "$@"
EOF
chmod 755 "$plain"/* "$withsudo"/*

all=$("$script" --list) tool=$("$script" --tool-only --list)
[ -n "$tool" ] && [ -n "$all" ] || { echo "FAIL: --list printed nothing"; exit 1; }

# run PATH INSTALLED [ARGS...]: runs the script in a fresh state folder
# (installed packages, calls, the log) as an unprivileged user; leaves
# its output in $state/out and $state/err, its status in $rc.
run() {
    local path=$1 installed=$2; shift 2
    state=$(mktemp -d "$tmp/state.XXXXXX")
    chmod 777 "$state"
    printf '%s\n' $installed >"$state/installed"
    local user=()
    [ "$(id -u)" -eq 0 ] && user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    "${user[@]}" /usr/bin/env -i PATH="$path" STUB_DIR="$state" TMPDIR="$state" STUB_APT_RC="${apt_rc:-0}" \
        "$tmp/install-deps" "$@" >"$state/out" 2>"$state/err" </dev/null
    rc=$?
}
# The package list of the command the no-sudo line names.
named_packages() { sed -n 's/.*apt-get install --no-install-recommends //p' "$state/err" | tr ' ' '\n' | sort; }

# --- without sudo: one line naming the command for root, no apt-get ---
all_but_gtest=$(grep -vxF libgtest-dev <<<"$all")
run "$plain" "$all_but_gtest"
if [ $rc -ne 0 ] && [ ! -s "$state/out" ] && [ "$(wc -l <"$state/err")" -eq 1 ] \
   && grep -q "needs root; as root, run: apt-get update && apt-get install --no-install-recommends libgtest-dev$" "$state/err" \
   && [ ! -e "$state/apt-calls" ]; then
    ok "no sudo, one package missing: status $rc, $(cat "$state/err")"
else
    fail "no sudo, one package missing: status $rc, out '$(cat "$state/out")', err '$(cat "$state/err")', apt-get: $(cat "$state/apt-calls" 2>/dev/null)"
fi

run "$plain" "$all"
[ $rc -eq 0 ] && [ ! -s "$state/out" ] && [ ! -s "$state/err" ] && [ ! -e "$state/apt-calls" ] \
    && ok "nothing missing: quiet, status 0" || fail "nothing missing: status $rc, '$(cat "$state/out" "$state/err")'"

# --- what each list asks for when nothing is installed ---
run "$plain" "" --tool-only
if [ "$(named_packages)" = "$(sort <<<"$tool")" ]; then ok "--tool-only asks for:" $tool; else fail "--tool-only asks for: $(named_packages | tr '\n' ' ')"; fi
for test_package in libgtest-dev python3-serial picocom clang avrdude gcc-avr libsimavr-dev umockdev xvfb; do
    grep -qxF "$test_package" <<<"$all" || fail "the full list lacks $test_package"
    named_packages | grep -qxF "$test_package" && fail "--tool-only asks for the test package $test_package"
done
run "$plain" ""
[ "$(named_packages)" = "$(sort <<<"$all")" ] && ok "without --tool-only it asks for all $(wc -l <<<"$all")" \
    || fail "without --tool-only: $(named_packages | tr '\n' ' ')"

# --- with sudo: one line first, the download shown, dpkg's lines in the log ---
run "$withsudo" "$all_but_gtest"
first=$(head -n 1 "$state/out")
log=$(sed -n "s/.*dpkg's output goes to //p" "$state/out")
calls=$(cat "$state/apt-calls" 2>/dev/null)
sudo_calls=$(cat "$state/sudo-calls" 2>/dev/null)
if [ $rc -eq 0 ] && grep -q "^install-deps: 1 of $(wc -l <<<"$all") Debian packages missing.*several minutes" <<<"$first" \
   && grep -q '^Get:1 ' "$state/out" && ! grep -q Unpacking "$state/out" "$state/err" \
   && [ -f "$log" ] && [ "$(grep -c Unpacking "$log")" -eq 40 ]; then
    ok "with sudo: '$first', download shown, dpkg's lines in $(basename "$log")"
else
    fail "with sudo: status $rc, out '$(cat "$state/out")', err '$(cat "$state/err")'"
fi
# apt-get: the lists, the download, the install; each through sudo.
if [ "$(wc -l <<<"$calls")" -eq 3 ] && grep -q '^update' <<<"$calls" \
   && grep -q -- '--download-only .*libgtest-dev$' <<<"$calls" && [ "$(grep -c 'libgtest-dev$' <<<"$calls")" -eq 2 ] \
   && [ "$(grep -c '^\(env DEBIAN_FRONTEND=noninteractive \)\?apt-get ' <<<"$sudo_calls")" -eq 3 ]; then
    ok "apt-get called three times, through sudo"
else
    fail "apt-get calls: '$calls'; sudo calls: '$sudo_calls'"
fi

# A failing install shows the log's tail and fails.
apt_rc=100 run "$withsudo" "$all_but_gtest"
if [ $rc -ne 0 ] && grep -q 'Unpacking stub-package-40' "$state/err" && grep -q 'apt-get install failed; its whole output is in' "$state/err"; then
    ok "failing install: status $rc, the log's tail shown"
else
    fail "failing install: status $rc, err '$(cat "$state/err")'"
fi

[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }
