#!/bin/sh
# scripts/test-summary's one line, from real ctest JUnit files and fuzz-short
# logs: all passed, a failure in each stage, skips with their reasons, stages
# that did not run or stopped before their tests.
src=$1
cmake=$2
ctest=$3
tmp=$(mktemp -d /tmp/talven-summary-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A small ctest project whose tests pass, fail, time out, skip by exit code
# 77 and skip as GoogleTest does; `mode` picks which of them it holds.
mkdir "$tmp/proj"
cat >"$tmp/proj/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(sample NONE)
enable_testing()
add_test(NAME alpha COMMAND sh -c "echo fine")
add_test(NAME beta COMMAND sh -c "echo 'one & two <done>'")
add_test(NAME packaging_fresh_debian COMMAND sh -c "echo 'TALVEN_FRESH_DEBIAN not set: skipped'; exit 77")
set_tests_properties(packaging_fresh_debian PROPERTIES SKIP_RETURN_CODE 77)
if(MODE STREQUAL "broken")
  add_test(NAME gamma COMMAND sh -c "echo 'expected 1, got 2'; exit 1")
  add_test(NAME Serial.Pty COMMAND sh -c "printf '[ RUN      ] Serial.Pty\\nx.cpp:9: Skipped\\nneeds a \"pty\" & root\\n\\n[  SKIPPED ] Serial.Pty (0 ms)\\n'")
  set_tests_properties(Serial.Pty PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  add_test(NAME slow COMMAND sleep 10)
  set_tests_properties(slow PROPERTIES TIMEOUT 1)
endif()
CMAKE
junit() { # junit MODE OUT.xml
  "$cmake" -S "$tmp/proj" -B "$tmp/b-$1" -DMODE="$1" >/dev/null || exit 1
  "$ctest" --test-dir "$tmp/b-$1" --output-junit "$2" >/dev/null 2>&1
  [ -s "$2" ] || { echo "ctest wrote no JUnit file"; exit 1; }
}
junit clean "$tmp/clean.xml"
junit broken "$tmp/broken.xml"

fuzz_ok='fuzz-short: fuzz_hexload for 20s
fuzz-short: fuzz_settings for 20s
fuzz_hexload: 50000 executions in 20s, corpus 120, 0 crashes
fuzz_settings: 146047 executions in 21s, corpus 31, 0 crashes'
fuzz_crash='fuzz-short: fuzz_hexload for 20s
fuzz-short: fuzz_settings for 20s
==123==ERROR: AddressSanitizer: heap-buffer-overflow
fuzz_hexload: 50000 executions in 20s, corpus 120, 0 crashes
fuzz-short: fuzz_settings FAILED (input in build-fuzz/artifacts/)'
fuzz_build='ninja: build stopped: subcommand failed.'

skip77='packaging_fresh_debian: TALVEN_FRESH_DEBIAN not set: skipped'
ok_suite="2 passed, 0 failed, 1 skipped ($skip77)"

# case NAME EXIT FUZZLOG FUZZRC SANXML SANRC SUITEXML SUITERC EXPECTED [AFTER]
# ("-" for a stage's files that are missing): EXPECTED the summary line,
# AFTER the lines that follow it (the failures by name; none by default).
case_() {
  name=$1 want_rc=$2 want=$9 want_after=${10:-}
  dir="$tmp/case"
  rm -rf "$dir"; mkdir "$dir"
  [ "$3" = - ] || printf '%s\n' "$3" >"$dir/fuzz.log"
  [ "$4" = - ] || echo "$4" >"$dir/fuzz.rc"
  [ "$5" = - ] || cp "$5" "$dir/sanitize.xml"
  [ "$6" = - ] || echo "$6" >"$dir/sanitize.rc"
  [ "$7" = - ] || cp "$7" "$dir/suite.xml"
  [ "$8" = - ] || echo "$8" >"$dir/suite.rc"
  rc=0
  all=$("$src/scripts/test-summary" "$dir") || rc=$?
  got=$(printf '%s\n' "$all" | head -n 1)
  after=$(printf '%s\n' "$all" | tail -n +2)
  if [ "$got" != "$want" ] || [ "$after" != "$want_after" ] || { [ "$want_rc" = 0 ] && [ "$rc" != 0 ]; } || { [ "$want_rc" != 0 ] && [ "$rc" = 0 ]; }; then
    printf 'FAIL %s\n  want (exit %s): %s\n%s\n  got  (exit %s): %s\n' "$name" "$want_rc" "$want" "$want_after" "$rc" "$all"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ "all passed, one skip with its reason" 0 \
  "$fuzz_ok" 0 "$tmp/clean.xml" 0 "$tmp/clean.xml" 0 \
  "test: all passed | fuzz: 2 targets, 196047 executions, 0 crashes | sanitizer suite: $ok_suite | normal suite: $ok_suite"

case_ "failures, a timeout and a GoogleTest skip in the normal suite" 1 \
  "$fuzz_ok" 0 "$tmp/clean.xml" 0 "$tmp/broken.xml" 8 \
  "test: FAILED | fuzz: 2 targets, 196047 executions, 0 crashes | sanitizer suite: $ok_suite | normal suite: 2 passed, 2 failed (gamma, slow), 2 skipped ($skip77; Serial.Pty: needs a \"pty\" & root)" \
  "test: what failed (each stage's output is in $tmp/case):
  normal suite: gamma
  normal suite: slow"

case_ "a fuzz target crashed" 1 \
  "$fuzz_crash" 1 "$tmp/clean.xml" 0 "$tmp/clean.xml" 0 \
  "test: FAILED | fuzz: 2 targets, 50000 executions, 1 crash (fuzz_settings) | sanitizer suite: $ok_suite | normal suite: $ok_suite" \
  "test: what failed (each stage's output is in $tmp/case):
  fuzz: fuzz_settings"

case_ "fuzz build failed, sanitizer build failed, suite not run" 1 \
  "$fuzz_build" 1 - 1 - - \
  "test: FAILED | fuzz: FAILED before its runs ended (0 targets started) | sanitizer suite: FAILED before its tests ran | normal suite: not run" \
  "test: what failed (each stage's output is in $tmp/case):
  fuzz: failed before its runs ended (see fuzz.log)
  sanitizer suite: failed before its tests ran (see sanitize.log)
  normal suite: not run"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
