#!/bin/sh
# ./scripts/demo without a display: one line on stderr that says what to do,
# a non-zero exit, and nothing installed, built or created. apt-get, sudo,
# dpkg-query, cmake and ninja are stand-ins here that leave a mark when run.
src=$1
tmp=$(mktemp -d /tmp/talven-demo-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$tmp/bin" "$tmp/home"
for tool in apt-get sudo dpkg-query cmake ninja; do
  printf '#!/bin/sh\necho %s >>"%s/ran"\nexit 1\n' "$tool" "$tmp" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done

for display in "" "DISPLAY=" "WAYLAND_DISPLAY="; do
  rm -f "$tmp/out" "$tmp/err"
  rc=0
  env -i PATH="$tmp/bin:/usr/bin:/bin" HOME="$tmp/home" $display \
    sh "$src/scripts/demo" >"$tmp/out" 2>"$tmp/err" </dev/null || rc=$?
  case="${display:-no display variable}"
  [ "$rc" -ne 0 ] || fail "$case: exit status 0"
  [ ! -s "$tmp/out" ] || fail "$case: wrote to stdout: $(cat "$tmp/out")"
  [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$case: not one line on stderr: $(cat "$tmp/err")"
  grep -q 'no display' "$tmp/err" && grep -q 'xvfb-run -a ./scripts/demo' "$tmp/err" \
    || fail "$case: the line does not say what to do: $(cat "$tmp/err")"
  [ ! -e "$tmp/ran" ] || fail "$case: ran $(tr '\n' ' ' <"$tmp/ran")"
  [ -z "$(ls -A "$tmp/home")" ] || fail "$case: created $(ls -A "$tmp/home")"
done
echo "demo without a display: one line, exit status $rc, nothing run"
