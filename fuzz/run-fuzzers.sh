#!/usr/bin/env bash
# Runs every fuzz target for SECONDS from its seed corpus, after replaying
# the inputs of fuzz/regressions/ that belong to it (NAME-...: target NAME).
# Fails on a crash, a hang (one input longer than 10 s), a leak or any
# sanitizer report, and leaves the input that did it in BUILD/fuzz-artifacts.
#
#   fuzz/run-fuzzers.sh SECONDS [BUILD]     BUILD defaults to build-fuzz
#
# New inputs found on the way go to BUILD/fuzz-work, never to the corpus.
# Remake the corpus from the recorded captures with
#   BUILD/fuzz/make_corpus tests/captures fuzz/corpus
set -uo pipefail

seconds=${1:?usage: run-fuzzers.sh SECONDS [BUILD]}
build=${2:-build-fuzz}
here=$(cd "$(dirname "$0")" && pwd)
targets=(frame pipeline decoder read statement records)
# Room for a frame of 64 KiB, a conversation or capture of several large
# packets, a value longer than the 4095 bytes shown, a statement.
declare -A max_len=([frame]=65600 [pipeline]=262144 [decoder]=20000 [read]=262144 [statement]=8192
  [records]=65536)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
# One target: its regressions, then SECONDS of fuzzing; what it found on
# standard output; fails when it found something.
run_target() {
  local t=$1 bin log work runs
  bin="$build/fuzz/fuzz_$t"
  log="$build/fuzz-$t.log"
  : >"$log"

  regressions=()
  for f in "$here/regressions/$t"-*; do
    [ -f "$f" ] && regressions+=("$f")
  done
  if [ ${#regressions[@]} -gt 0 ] &&
    ! "$bin" -timeout=10 -rss_limit_mb=2048 "${regressions[@]}" >>"$log" 2>&1; then
    echo "fuzz_$t: FAILED on a recorded regression (see $log)"
    tail -n 40 "$log"
    return 1
  fi

  work="$build/fuzz-work/$t"
  mkdir -p "$work"
  if "$bin" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$work" "$here/corpus/$t" >>"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz_$t: ${seconds}s, ${runs:-?} inputs, nothing found"
  else
    echo "fuzz_$t: FAILED (log $log, input in $artifacts)"
    grep -E 'ERROR|SUMMARY|runtime error|contract|control byte|line left open' "$log" | head -n 20
    return 1
  fi
}

for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$t" ]; then
    echo "fuzz_$t: not built in $build (configure with -DDBTRAWL_FUZZ=ON and CXX=clang++)"
    exit 2
  fi
done
# The targets run side by side: the whole run takes SECONDS, whatever the
# number of processors.
declare -A pid=()
for t in "${targets[@]}"; do
  run_target "$t" >"$build/fuzz-$t.summary" 2>&1 &
  pid[$t]=$!
done
failed=()
for t in "${targets[@]}"; do
  wait "${pid[$t]}" || failed+=("$t")
  cat "$build/fuzz-$t.summary"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
