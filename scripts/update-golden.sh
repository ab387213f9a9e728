#!/usr/bin/env bash
# Writes the expected output of every golden capture again, after a
# deliberate change of the output. Review the diff before committing it.
#   scripts/update-golden.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
list=$top/tests/golden/TESTLIST
while read -r name capture opts; do
  case "$name" in ''|'#'*) continue ;; esac
  # shellcheck disable=SC2086
  "$top/tests/golden/run-golden.sh" --update "$build/dbtrawl-read" "$top/tests/captures" \
    "$capture" "$top/tests/golden/expected/$name.out" $opts
  echo "updated $name"
done <"$list"
