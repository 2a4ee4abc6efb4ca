#!/bin/sh
# Lists the suite's tests and fails on a name that a reader cannot tell a case
# by: one that carries a parameter's printed value ("# GetParam() = ..."), one
# that ends in a bare index ("/3"), or one longer than 150 characters.
ctest=$1
build=$2
list=$("$ctest" --test-dir "$build" -N) || { echo "ctest -N failed"; exit 1; }
names=$(printf '%s\n' "$list" | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests listed"; exit 1; }
bad=$(printf '%s\n' "$names" | grep -E '#|GetParam|TypeParam|/[0-9]+$|^.{151,}$')
if [ -n "$bad" ]; then
  echo "test names that do not say their case:"
  printf '%s\n' "$bad"
  exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names, all readable"
