#!/usr/bin/env bash
# Times dbtrawl-read on the captures of floods a hostile or broken peer can
# send (see floods.cc) and measures its peak memory, so that a path whose
# cost grows faster than the traffic shows here.
#
#   bench/floods.sh [--runs N] [--scale PERCENT] [CASE ...]
#
# CASE is one of holes, many_holes, scattered, syns, big_packets, pipeline (default:
# all). --scale shrinks or grows every flood (default 100). The programs are
# built in DBTRAWL_BUILD_DIR (default build); DBTRAWL_NO_BUILD=1 takes them
# as they are there. Needs GNU time (scripts/install-deps.sh --bench).
set -euo pipefail
BENCH_NAME=floods
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

runs=3
scale=100
cases=()
while (($#)); do
  case $1 in
  --runs) runs=$2; shift 2 ;;
  --scale) scale=$2; shift 2 ;;
  holes | many_holes | scattered | syns | big_packets | pipeline) cases+=("$1"); shift ;;
  *) die "unknown argument: $1" ;;
  esac
done
((${#cases[@]})) || cases=(holes many_holes scattered syns big_packets pipeline)
[[ -x /usr/bin/time ]] || "$ROOT/scripts/install-deps.sh" --bench >&2

build=${DBTRAWL_BUILD_DIR:-$ROOT/build}
if [[ ${DBTRAWL_NO_BUILD:-0} != 1 ]]; then
  [[ -f $build/CMakeCache.txt ]] || cmake -S "$ROOT" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target dbtrawl-read dbtrawl_floods >"$WORK/build.log" 2>&1 ||
    { cat "$WORK/build.log" >&2; die "build failed"; }
fi

scaled() { echo $(($1 * scale / 100)); }

# The flood's arguments and the options dbtrawl-read needs to track it.
flood_args() {
  case $1 in
  holes) echo "holes $(scaled 200000)" ;;
  many_holes) echo "many_holes 1000 $(scaled 1000)" ;;
  scattered) echo "scattered 1000 $(scaled 1000)" ;;
  syns) echo "syns $(scaled 1000000)" ;;
  big_packets) echo "big_packets $(scaled 1000)" ;;
  pipeline) echo "pipeline $(scaled 10000)" ;;
  esac
}
read_options() {
  case $1 in
  many_holes | scattered | big_packets) echo "--max-connections 1000" ;;
  syns) echo "--max-connections 1000000" ;;
  *) echo "" ;;
  esac
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-12s %9s %9s %9s %9s %10s\n' case frames MB wall_s user_s peak_MiB
for name in "${cases[@]}"; do
  capture=$WORK/$name.pcap
  # shellcheck disable=SC2046
  frames=$("$build/bench/dbtrawl_floods" $(flood_args "$name") 2>&1 >"$capture")
  : >"$WORK/times"
  for ((r = 0; r < runs; r++)); do
    # shellcheck disable=SC2046
    /usr/bin/time -f '%e %U %M' -a -o "$WORK/times" \
      "$build/dbtrawl-read" $(read_options "$name") "$capture" >/dev/null 2>&1 || true
  done
  wall=$(cut -d' ' -f1 "$WORK/times" | median)
  user=$(cut -d' ' -f2 "$WORK/times" | median)
  peak=$(cut -d' ' -f3 "$WORK/times" | median)
  printf '%-12s %9s %9.1f %9s %9s %10.1f\n' "$name" "$frames" \
    "$(echo "$(stat -c %s "$capture") / 1000000" | bc -l)" "$wall" "$user" \
    "$(echo "$peak / 1024" | bc -l)"
  rm -f "$capture"
done
