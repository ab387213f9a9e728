#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy beside the sources) over every source file the
# build in BUILD compiles, JOBS at a time; fails on any finding.
#
#   scripts/tidy.sh [BUILD [JOBS [DIR]]]  defaults: build, the number of CPUs,
#                                         every folder (DIR: only sources below it)
#
# The compile commands come from BUILD/compile_commands.json, so configure
# BUILD first (cmake -S . -B BUILD); a header's findings show once for every
# source that includes it.
set -euo pipefail

build=${1:-build}
jobs=${2:-$(nproc)}
db="$build/compile_commands.json"
[[ -f $db ]] || { echo "tidy: no $db: configure $build with cmake first" >&2; exit 2; }
command -v clang-tidy >/dev/null || { echo "tidy: clang-tidy is not installed" >&2; exit 2; }

# One file per line; no source path holds a quote or a newline.
only=${3:+$(cd "$3" && pwd)/}
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | sort -u | grep "^${only}" >"$build/tidy-files"
# clang-tidy counts the warnings of the system headers it did not show; that
# count says nothing.
rc=0
xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet <"$build/tidy-files" 2>&1 |
  { grep -v '^[0-9]* warnings\{0,1\} generated\.$' || true; } || rc=$?
# xargs ends with 123 when any clang-tidy found something.
((rc == 0)) || echo "tidy: findings (status $rc)" >&2
exit "$rc"
