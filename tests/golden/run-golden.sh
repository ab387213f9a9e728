#!/usr/bin/env bash
# Runs dbtrawl-read on one capture and compares its output with the expected
# file, byte for byte. With --update it writes the expected file instead.
#   run-golden.sh [--update] DBTRAWL_READ CAPTURE_DIR CAPTURE EXPECTED [OPTIONS...]
set -euo pipefail
update=0
if [ "$1" = "--update" ]; then update=1; shift; fi
reader=$1 dir=$2 capture=$3 expected=$4
shift 4
cd "$dir"
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
status=0
"$reader" "$@" "$capture" >"$actual" || status=$?
if [ $status -ne 0 ]; then
  echo "dbtrawl-read exited with status $status" >&2
  exit 1
fi
if [ $update -eq 1 ]; then
  cp "$actual" "$expected"
  exit 0
fi
if ! diff -u "$expected" "$actual"; then
  echo "output of dbtrawl-read $* $capture differs from $expected" >&2
  exit 1
fi
