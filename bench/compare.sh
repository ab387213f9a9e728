#!/usr/bin/env bash
# Times dbtrawl-read against tcpdump and tshark on one capture.
#
#   bench/compare.sh [OPTIONS]                  record a capture, then time
#   bench/compare.sh [OPTIONS] --port N FILE    time on a capture you have
#
# Without FILE it starts the throwaway MariaDB server on 127.0.0.1
# (scripts/test-server.sh), runs sysbench oltp_read_only against it (prepared
# statements, the sysbench default) and records the port's traffic with
# tcpdump -s 262144 on the loopback interface. Then, on that one file, it
# times each of these as a whole process (median wall time of several runs,
# peak resident memory from GNU time):
#   dbtrawl-read --port N FILE > /dev/null
#   tcpdump -r FILE -w /dev/null              reading the file, nothing else
#   tcpdump -nn -r FILE > /dev/null
#   tshark -r FILE -d tcp.port==N,mysql > /dev/null
# and prints the times, the ratios to dbtrawl-read and the peak memory of
# dbtrawl-read on half the capture, the whole one and four copies of it.
# Then the query log's modes (--queries, --json, --slowlog, --digest), each against the
# packet view, dbtrawl-read --metrics-file against --digest, and bench/digest.sh: dbtrawl-read --digest against
# pt-query-digest, their counts per fingerprint compared.
#
# Last, the goals of reading faster than the file can be read, on that
# capture and on one of many short connections (bench/short_connections.lua,
# a login, a point select and a logout each; recorded after the first one; --small FILE gives one of your own): the
# best of --runs wall times of tcpdump -r FILE -w /dev/null (the bare read),
# dbtrawl-read on one thread, --threads 4 and --threads 8, and the log modes,
# each ratio printed against its goal, with the peak memory of each thread
# count on half the capture and the whole one.
#
# Options:
#   --runs N         runs of each program but tshark (default 5)
#   --tshark-runs N  runs of tshark (default 3)
#   --threads N      sysbench threads (default 8)
#   --seconds N      sysbench run time (default 10)
#   --save FILE      keep the recorded capture as FILE (and the one of short
#                    connections as FILE without .pcap, -small.pcap)
#   --port N         the server port of a given capture (default 3306)
#   --small FILE     the capture of many short connections (same port)
#
# dbtrawl-read is built (Release) in DBTRAWL_BUILD_DIR, default build-bench
# in the source tree. sysbench, tcpdump, tshark and GNU time are installed
# when missing. Needs root to record. DBTRAWL_NO_BUILD=1 takes the programs
# already built there.
set -euo pipefail
export LC_ALL=C

BENCH_NAME=compare
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

runs=5
tshark_runs=3
threads=8
seconds=10
save=""
port=""
capture=""
small=""

while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --tshark-runs) tshark_runs=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --save) save=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) [[ -z $capture ]] || usage; capture=$1; shift ;;
  esac
done
for n in "$runs" "$tshark_runs" "$threads" "$seconds" ${port:+"$port"}; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $n"
done

ensure_tools
build=$(build_programs)
reader=$build/dbtrawl-read

# --- the capture ---------------------------------------------------------------

if [[ -z $capture ]]; then
  [[ $(id -u) -eq 0 ]] || die "recording needs root (or give a capture file)"
  start_server
  port=$DBTRAWL_PORT
  capture=$WORK/sysbench.pcap
  tcpdump_start "$capture" "$DBTRAWL_PORT" -s "$SNAPLEN" -B $((256 * 1024))
  log "recording: sysbench oltp_read_only, $threads threads, ${seconds}s, port $port"
  run_load "$threads" "$seconds" "$WORK/sysbench.log"
  tcpdump_stop 1.5
  if [[ -z $small ]]; then
    small=$WORK/small.pcap
    tcpdump_start "$small" "$DBTRAWL_PORT" -s "$SNAPLEN" -B $((256 * 1024))
    log "recording: bench/short_connections.lua, a connection for each query"
    SYSBENCH_TEST=$HERE/short_connections.lua run_load "$threads" "$(((seconds + 1) / 2))" \
      "$WORK/small.log"
    tcpdump_stop 1.5
    ((TCPDUMP_DROPPED == 0)) || die "tcpdump lost $TCPDUMP_DROPPED frames: the capture is not whole"
  fi
  "$ROOT/scripts/test-server.sh" stop "$SERVER_DIR" >/dev/null 2>&1
  SERVER_DIR=""
  ((TCPDUMP_DROPPED == 0)) || die "tcpdump lost $TCPDUMP_DROPPED frames: the capture is not whole"
  tps=$(sed -n 's/^ *transactions: *[0-9]* *(\([0-9.]*\) per sec.)$/\1/p' "$WORK/sysbench.log")
  qps=$(sed -n 's/^ *queries: *[0-9]* *(\([0-9.]*\) per sec.)$/\1/p' "$WORK/sysbench.log")
  log "sysbench: $tps transactions/s, $qps queries/s"
  if [[ -n $save ]]; then
    cp "$capture" "$save"
    capture=$save
    log "capture saved as $save"
    if [[ $small == "$WORK/small.pcap" ]]; then
      cp "$small" "${save%.pcap}-small.pcap"
      small=${save%.pcap}-small.pcap
      log "capture of short connections saved as $small"
    fi
  fi
else
  [[ -r $capture ]] || die "cannot read $capture"
  port=${port:-3306}
fi

# --- measuring -----------------------------------------------------------------

names=(reader floor tcpdump tshark)
labels=(
  "dbtrawl-read --port $port FILE > /dev/null"
  "tcpdump -r FILE -w /dev/null"
  "tcpdump -nn -r FILE > /dev/null"
  "tshark -r FILE -d tcp.port==$port,mysql > /dev/null"
)
cmd_reader=("$reader" --port "$port" "$capture")
cmd_floor=(tcpdump -r "$capture" -w /dev/null)
cmd_tcpdump=(tcpdump -nn -r "$capture")
cmd_tshark=(tshark -r "$capture" -d "tcp.port==$port,mysql")

# What the capture holds, from one run of dbtrawl-read.
cat "$capture" >/dev/null
"$reader" --port "$port" "$capture" | awk '
  /Waiting for server to finish response/ { waiting++ }
  /::Unhandled Event::/ { unhandled++ }
  { lines++ }
  / MySQL packets captured \(/ { pkts = $1 }
  END { printf "%d %d %d %d\n", lines, pkts, waiting, unhandled }' >"$WORK/content"
read -r out_lines mysql_pkts waiting unhandled <"$WORK/content"
frames=$(tcpdump -nn -q -r "$capture" 2>/dev/null | wc -l)
size_mb=$(stat -c %s "$capture" | awk '{ printf "%.1f", $1 / 1048576 }')

log "timing: $runs runs each, tshark $tshark_runs"
for ((i = 0; i < runs; i++)); do
  for n in reader floor tcpdump; do
    declare -n cmd="cmd_$n"
    run_once "$WORK/$n" "${cmd[@]}"
    unset -n cmd
  done
  if ((i < tshark_runs)); then
    run_once "$WORK/tshark" "${cmd_tshark[@]}"
  fi
done

# The query log's modes, which must cost no more than the packet view.
modes=(queries json slowlog digest)
for ((i = 0; i < runs; i++)); do
  for m in "${modes[@]}"; do
    run_once "$WORK/mode_$m" "$reader" "--$m" --port "$port" "$capture"
  done
done

# --metrics-file profiles the statements as --digest does, into series by
# digest and schema, and writes them once at the end: no more than --digest.
for ((i = 0; i < runs; i++)); do
  run_once "$WORK/mode_metrics" "$reader" --metrics-file "$WORK/metrics.prom" --port "$port" "$capture"
done

# Peak memory of dbtrawl-read on half the capture and on four copies of it
# (those streamed through a pipe, so that they need no room on disk).
half=$((frames / 2))
tcpdump -r "$capture" -c "$half" -w "$WORK/half.pcap" 2>/dev/null
run_once "$WORK/half" "$reader" --port "$port" "$WORK/half.pcap"
rm -f "$WORK/half.pcap"
mergecap -a -F pcap -w - "$capture" "$capture" "$capture" "$capture" |
  /usr/bin/time -f %M -o "$WORK/rss" "$reader" --port "$port" - >/dev/null ||
  die "dbtrawl-read failed on four copies of the capture"
tail -n 1 "$WORK/rss" >"$WORK/x4.rss"

# --- report --------------------------------------------------------------------

reader_s=$(median "$WORK/reader.times")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}"
echo "capture: $capture ($size_mb MiB, $frames frames, port $port)"
echo "dbtrawl-read: $out_lines lines, $mysql_pkts MySQL packets," \
  "$waiting 'Waiting for server' lines, $unhandled '::Unhandled Event::' lines"
echo "runs: $runs each, tshark $tshark_runs"
echo
printf '%-52s %10s %10s %9s %14s\n' "command" "median s" "min s" "peak MB" "/ dbtrawl-read"
for i in "${!names[@]}"; do
  n=${names[$i]}
  med=$(median "$WORK/$n.times")
  printf '%-52s %10.3f %10.3f %9s %14.2f\n' "${labels[$i]}" "$med" \
    "$(minimum "$WORK/$n.times")" "$(max_mb "$WORK/$n.rss")" \
    "$(awk -v a="$med" -v b="$reader_s" 'BEGIN { print a / b }')"
done
echo

floor_s=$(median "$WORK/floor.times")
tshark_s=$(median "$WORK/tshark.times")
peak=$(max_mb "$WORK/reader.rss")
peak_half=$(max_mb "$WORK/half.rss")
peak_x4=$(max_mb "$WORK/x4.rss")
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
slow=$(awk -v a="$reader_s" -v b="$floor_s" 'BEGIN { printf "%.2f", a / b }')
fast=$(awk -v a="$tshark_s" -v b="$reader_s" 'BEGIN { printf "%.1f", a / b }')
echo "targets:"
printf '  %-58s %s\n' "dbtrawl-read / tcpdump -w /dev/null = $slow (at most 3)" "$(verdict "$slow <= 3")"
printf '  %-58s %s\n' "tshark / dbtrawl-read = $fast (at least 20)" "$(verdict "$fast >= 20")"
printf '  %-58s %s\n' "peak memory of dbtrawl-read = $peak MB (at most 16)" "$(verdict "$peak <= 16")"
printf '  %-58s %s\n' "peak on half / whole / 4 copies = $peak_half / $peak / $peak_x4 MB" \
  "$(verdict "$peak_x4 <= 16 && $peak_x4 - $peak_half <= 1")"
echo
echo "query log modes (median s, target: at most the packet view's $reader_s):"
for m in "${modes[@]}"; do
  med=$(median "$WORK/mode_$m.times")
  printf '  %-58s %s\n' "dbtrawl-read --$m = $med" "$(verdict "$med <= $reader_s")"
done
digest_s=$(median "$WORK/mode_digest.times")
metrics_s=$(median "$WORK/mode_metrics.times")
printf '  %-58s %s\n' "dbtrawl-read --metrics-file = $metrics_s (at most --digest's)" \
  "$(verdict "$metrics_s <= $digest_s")"
echo
DBTRAWL_BUILD_DIR=$(dirname "$reader") "$(dirname "$0")/digest.sh" --port "$port" "$capture"

# --- the goals of reading faster than the file --------------------------------

# goals FILE: best wall times of the bare read and of dbtrawl-read's ways,
# each ratio against its goal.
goals() {
  local file=$1 g=$WORK/goal i n
  rm -f "$g".*
  local -a ways=(t1 t4 t8 queries json digest)
  local -A args=([t1]="" [t4]="--threads 4" [t8]="--threads 8" [queries]="--queries"
    [json]="--json" [digest]="--digest")
  tcpdump -r "$file" -c $(($(tcpdump -nn -q -r "$file" 2>/dev/null | wc -l) / 2)) \
    -w "$WORK/goal-half.pcap" 2>/dev/null
  cat "$file" >/dev/null
  for ((i = 0; i < runs; i++)); do
    run_once "$g.floor" tcpdump -r "$file" -w /dev/null
    for n in "${ways[@]}"; do
      # shellcheck disable=SC2086
      run_once "$g.$n" "$reader" ${args[$n]} --port "$port" "$file"
    done
  done
  for n in t1 t4 t8; do
    # shellcheck disable=SC2086
    run_once "$g.half_$n" "$reader" ${args[$n]} --port "$port" "$WORK/goal-half.pcap"
  done
  rm -f "$WORK/goal-half.pcap"
  local floor packet
  floor=$(minimum "$g.floor.times")
  packet=$(minimum "$g.t1.times")
  echo "goals on $file ($(stat -c %s "$file" | awk '{ printf "%.1f", $1 / 1048576 }') MiB)," \
    "best of $runs, $(nproc) cores:"
  printf '  %-66s %s\n' "tcpdump -r FILE -w /dev/null (the bare read): $floor s" ""
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
  local -A goal=([t1]=1.5 [t4]=0.75 [t8]=0.5)
  for n in t1 t4 t8; do
    local t r
    t=$(minimum "$g.$n.times")
    r=$(ratio "$t" "$floor")
    printf '  %-66s %s\n' "dbtrawl-read ${args[$n]:-(one thread)}: $t s, $r of the bare read (at most ${goal[$n]})" \
      "$(verdict "$r <= ${goal[$n]}")"
  done
  for n in queries json digest; do
    local t r
    t=$(minimum "$g.$n.times")
    r=$(ratio "$t" "$packet")
    printf '  %-66s %s\n' "dbtrawl-read ${args[$n]}: $t s, $r of the packet view (at most 0.8)" \
      "$(verdict "$r <= 0.8")"
  done
  for n in t1 t4 t8; do
    local h w
    h=$(max_mb "$g.half_$n.rss")
    w=$(max_mb "$g.$n.rss")
    printf '  %-66s %s\n' "peak memory ${args[$n]:-(one thread)}: $h MB on half, $w MB on the whole" \
      "$(verdict "$w - $h <= 1")"
  done
}

echo
goals "$capture"
if [[ -n $small ]]; then
  echo
  goals "$small"
fi
