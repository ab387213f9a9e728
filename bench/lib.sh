# Shared by the bench scripts: the build, the throwaway server, sysbench and
# tcpdump. Source it after setting BENCH_NAME; it sets HERE, ROOT and WORK
# and installs an EXIT trap that stops whatever was started (the caller adds
# its own clean-up through the bench_on_exit hook).
# shellcheck shell=bash

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
readonly HERE ROOT
# The snapshot length of the callers' tcpdump: whole segments.
# shellcheck disable=SC2034
readonly SNAPLEN=262144

# The caller's own header comment, from its second line to its set -euo
# line, as its usage.
usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() { echo "$BENCH_NAME: $*" >&2; exit 1; }
log() { echo "$BENCH_NAME: $*" >&2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/dbtrawl-bench.XXXXXX")
readonly WORK
SERVER_DIR=""
SYSBENCH_PID=""
# shellcheck source=SCRIPTDIR/../scripts/lib/tcpdump.sh
source "$ROOT/scripts/lib/tcpdump.sh"

bench_on_exit() { :; }

# Stops a process started by this script: SIGINT first, then harder.
stop_pid() {
  local pid=$1 sig=${2:-INT} i
  [[ -n $pid ]] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -"$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  bench_on_exit || true
  stop_pid "$SYSBENCH_PID" TERM
  stop_pid "$TCPDUMP_PID" INT
  [[ -n $SERVER_DIR ]] && "$ROOT/scripts/test-server.sh" stop "$SERVER_DIR" >/dev/null 2>&1
  rm -rf "$WORK"
  exit "$rc"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# Installs sysbench, tcpdump, tshark and GNU time when they are missing.
ensure_tools() {
  local t missing=0
  for t in sysbench tcpdump tshark mergecap /usr/bin/time; do
    command -v "$t" >/dev/null 2>&1 || missing=1
  done
  ((missing == 0)) || "$ROOT/scripts/install-deps.sh" --bench >&2
}

# Builds the programs (Release, no tests) into DBTRAWL_BUILD_DIR, default
# build-bench in the source tree, and prints that folder. With
# DBTRAWL_NO_BUILD=1 the programs already in that folder are taken as they are.
build_programs() {
  local build=${DBTRAWL_BUILD_DIR:-$ROOT/build-bench}
  if [[ ${DBTRAWL_NO_BUILD:-0} == 1 ]]; then
    [[ -x $build/dbtrawl && -x $build/dbtrawl-read ]] || die "no programs in $build"
    echo "$build"
    return 0
  fi
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDBTRAWL_TESTS=OFF -DDBTRAWL_BENCH=OFF >"$WORK/cmake.log" 2>&1 ||
      { cat "$WORK/cmake.log" >&2; die "cmake failed"; }
  fi
  cmake --build "$build" --target dbtrawl dbtrawl-read >"$WORK/build.log" 2>&1 ||
    { cat "$WORK/build.log" >&2; die "build failed"; }
  echo "$build"
}

# Starts the throwaway server and fills the sysbench tables; sets DBTRAWL_*.
start_server() {
  SERVER_DIR=$WORK/server
  "$ROOT/scripts/test-server.sh" start "$SERVER_DIR" >&2
  # shellcheck source=/dev/null
  source "$SERVER_DIR/env"
  sysbench_cmd prepare >"$WORK/prepare.log" 2>&1 ||
    { cat "$WORK/prepare.log" >&2; die "sysbench prepare failed"; }
}

# sysbench oltp_read_only (or the test SYSBENCH_TEST names) against the
# server: sysbench_cmd ACTION [OPTIONS].
sysbench_cmd() {
  local action=$1
  shift
  sysbench "${SYSBENCH_TEST:-oltp_read_only}" --db-driver=mysql --mysql-host="$DBTRAWL_HOST" \
    --mysql-port="$DBTRAWL_PORT" --mysql-user="$DBTRAWL_USER" \
    --mysql-password="$DBTRAWL_TEST_PASSWORD" --mysql-db="$DBTRAWL_DB" \
    --tables=4 --table-size=10000 "$@" "$action"
}

# Runs the load in the foreground, bounded by its time limit (and a hard
# stop a little later, should it hang): run_load THREADS SECONDS LOG
# [SYSBENCH_OPTION...].
run_load() {
  local threads=$1 seconds=$2 log=$3
  shift 3
  sysbench_cmd run --threads="$threads" --time="$seconds" --events=0 \
    --report-interval=0 "$@" >"$log" 2>&1 &
  SYSBENCH_PID=$!
  local deadline=$((SECONDS + seconds + 30))
  while kill -0 "$SYSBENCH_PID" 2>/dev/null; do
    ((SECONDS < deadline)) || { stop_pid "$SYSBENCH_PID" TERM; die "sysbench did not stop"; }
    sleep 0.2
  done
  local rc=0
  wait "$SYSBENCH_PID" || rc=$?
  SYSBENCH_PID=""
  ((rc == 0)) || { cat "$log" >&2; die "sysbench failed"; }
}

# The processor seconds (user and system, all threads) a running process
# has taken so far: cpu_seconds PID.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# The transactions per second and in all of a sysbench log:
# "TPS TOTAL".
sysbench_transactions() {
  sed -n 's/^ *transactions: *\([0-9]*\) *(\([0-9.]*\) per sec.)$/\2 \1/p' "$1"
}

# The packet count of dbtrawl's statistics line in FILE.
stats_count() {
  sed -n 's/^\([0-9]*\) MySQL packets captured (.*$/\1/p' "$1" | tail -n 1
}

# run_once OUT_PREFIX CMD...: runs CMD once, its standard output thrown away;
# appends the wall seconds to OUT_PREFIX.times and the peak resident KiB to
# OUT_PREFIX.rss.
run_once() {
  local out=$1 t0 t1 rc=0
  shift
  t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$WORK/rss" "$@" >/dev/null 2>"$WORK/stderr" || rc=$?
  t1=$EPOCHREALTIME
  ((rc == 0)) || { cat "$WORK/stderr" >&2; die "failed (status $rc): $*"; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$out.times"
  tail -n 1 "$WORK/rss" >>"$out.rss"
}

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g "$1" | head -n 1; }
max_mb() { sort -g "$1" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; }
