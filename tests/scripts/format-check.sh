#!/usr/bin/env bash
# scripts/format --check over a small repository: a formatted file passes, a file that would
# change is named and fails, and a clang-format that cannot run (a broken .clang-format) fails
# the check instead of passing. Exits 77 (skipped) without clang-format, except under CI.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/setup installs it)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$here/scripts/format" "$work/scripts/format"
cd "$work"
git init -q .
printf 'BasedOnStyle: LLVM\n' >.clang-format
printf 'int x;\n' >clean.cpp
git add -A

failures=0
expect() {  # expect STATUS OUTPUT-PATTERN DESCRIPTION
  local status=0 out
  out=$(scripts/format --check 2>&1) || status=$?
  if [ "$status" != "$1" ] || ! grep -qE -- "$2" <<<"$out"; then
    echo "FAIL: $3: status $status, output:"; echo "$out"
    failures=$((failures + 1))
  fi
}

expect 0 '^$' "a formatted tree"
printf 'int  y;\n' >messy.cpp
git add messy.cpp
expect 1 '^messy\.cpp$' "a file that would change"
printf 'BasedOnStyle: NoSuchStyle\n' >.clang-format
expect 2 'clang-format failed' "a broken .clang-format"
[ "$failures" = 0 ] && echo "format check: all cases passed"
exit "$failures"
