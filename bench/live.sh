#!/usr/bin/env bash
# Checks that live dbtrawl keeps up with a busy server and misses no packet.
#
#   bench/live.sh [OPTIONS]
#
# Starts the throwaway MariaDB server on 127.0.0.1 (scripts/test-server.sh),
# then, while sysbench oltp_read_only runs against it, captures the server
# port's traffic on the loopback interface twice at once: tcpdump writes it
# to a file (the reference, with a kernel buffer large enough never to drop),
# and dbtrawl decodes it live into a file. When both are stopped, the packet
# count of dbtrawl's statistics line is compared with the one dbtrawl-read
# finds in tcpdump's file: the difference is what dbtrawl missed.
#
# Options:
#   --clients N      sysbench threads (default 8)
#   --threads N      dbtrawl's decoding threads (--threads N; default: as
#                    dbtrawl starts without it, one)
#   --buffer-size N  dbtrawl's frame queue, MiB (--buffer-size N; default:
#                    dbtrawl's own)
#   --out WHERE      where dbtrawl's output goes: disk (default; a file in
#                    the work folder under TMPDIR or /tmp) or ram (/dev/shm)
#   --seconds N      sysbench run time (default 10)
#   --rounds N       repeat the whole check N times (default 1)
#   --buffer-mib N   measure with a kernel ring of N MiB instead of the one
#                    built into dbtrawl: builds a copy of the sources with
#                    that size (kBufferBytes in src/capture/source.cc)
#                    in a temporary folder; the source tree is left as it is
#   --metrics PORT   dbtrawl serves its metrics on 127.0.0.1:PORT
#                    (--metrics), scraped every second while sysbench runs;
#                    the round says how many scrapes were answered
#   --ref-dir DIR    where tcpdump's file goes (default /dev/shm, so that its
#                    writing does not compete with dbtrawl's output for the
#                    disk; a folder on the same disk as dbtrawl's output adds
#                    that load: each round then writes some 3 GB)
#   --alternate      what watching costs the server instead: rounds of
#                    sysbench alone, with tcpdump -w watching, and with each
#                    dbtrawl of --variant watching (alone, no reference beside
#                    it), one after the other, --rounds times; each round's
#                    transactions/s, the frames dbtrawl missed (by the kernel,
#                    by its queue), the watcher's processor time per frame;
#                    then each one's median, spread and share of the
#                    throughput with nothing watching
#   --variant 'LABEL|PROGRAM|OPTIONS'
#                    with --alternate, a dbtrawl to measure (repeatable):
#                    PROGRAM (empty: the one built) with OPTIONS (such as
#                    --threads 4); default: 'dbtrawl||' and, with --threads
#                    N, that
#
# The programs are built (Release) in DBTRAWL_BUILD_DIR, default build-bench
# in the source tree (DBTRAWL_NO_BUILD=1 takes the programs already there).
# Needs root. Exits 0 when no round missed a packet, 1 otherwise.
set -euo pipefail
export LC_ALL=C

BENCH_NAME=live
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

threads=8
decoders=""
queue_mib=""
out_where=disk
seconds=10
rounds=1
buffer_mib=""
ref_dir=/dev/shm
alternate=0
variants=()
metrics_port=""

while (($#)); do
  case $1 in
    --clients) threads=$2; shift 2 ;;
    --threads) decoders=$2; shift 2 ;;
    --buffer-size) queue_mib=$2; shift 2 ;;
    --out) out_where=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --buffer-mib) buffer_mib=$2; shift 2 ;;
    --ref-dir) ref_dir=$2; shift 2 ;;
    --alternate) alternate=1; shift ;;
    --variant) variants+=("$2"); shift 2 ;;
    --metrics) metrics_port=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $out_where == disk || $out_where == ram ]] || die "--out takes disk or ram"
for n in "$threads" "$seconds" "$rounds" ${buffer_mib:+"$buffer_mib"} ${decoders:+"$decoders"} \
  ${queue_mib:+"$queue_mib"} ${metrics_port:+"$metrics_port"}; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $n"
done
[[ $(id -u) -eq 0 ]] || die "live capture needs root"

DBTRAWL_PID=""
bench_on_exit() { stop_pid "$DBTRAWL_PID" INT; }

ensure_tools
build=$(build_programs)
reader=$build/dbtrawl-read
sniffer=$build/dbtrawl
source_file=$ROOT/src/capture/source.cc
ring=$(sed -n 's/^constexpr int kBufferBytes = \(.*\);$/\1/p' "$source_file")
[[ -n $ring ]] || die "kBufferBytes not found in src/capture/source.cc"
ring_mib=$(( ring ))
ring_mib=$((ring_mib / 1048576))

if [[ -n $buffer_mib ]]; then
  # A copy of the sources that differs in the ring size alone.
  log "building dbtrawl with a kernel ring of $buffer_mib MiB"
  mkdir -p "$WORK/src"
  tar -C "$ROOT" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$WORK/src" -xf -
  sed -i "s/^constexpr int kBufferBytes = .*;\$/constexpr int kBufferBytes = $buffer_mib << 20;/" \
    "$WORK/src/src/capture/source.cc"
  cmake -S "$WORK/src" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DDBTRAWL_TESTS=OFF -DDBTRAWL_BENCH=OFF >"$WORK/cmake-ring.log" 2>&1 ||
    { cat "$WORK/cmake-ring.log" >&2; die "cmake failed"; }
  cmake --build "$WORK/build" --target dbtrawl >"$WORK/build-ring.log" 2>&1 ||
    { cat "$WORK/build-ring.log" >&2; die "build failed"; }
  sniffer=$WORK/build/dbtrawl
  ring_mib=$buffer_mib
fi

# tcpdump's file in a folder of its own; dbtrawl writes into WORK.
[[ -d $ref_dir && -w $ref_dir ]] || die "cannot write to $ref_dir"
REF_DIR=$(mktemp -d "$ref_dir/dbtrawl-live.XXXXXX")
bench_on_exit() { stop_pid "$DBTRAWL_PID" INT; rm -rf "$REF_DIR"; }

# dbtrawl's output: a file on disk, or in memory.
OUT_DIR=$WORK
if [[ $out_where == ram ]]; then
  OUT_DIR=$(mktemp -d /dev/shm/dbtrawl-live-out.XXXXXX)
fi
bench_on_exit() {
  stop_pid "$DBTRAWL_PID" INT
  rm -rf "$REF_DIR"
  [[ $OUT_DIR == "$WORK" ]] || rm -rf "$OUT_DIR"
}
dbtrawl_options=(${decoders:+--threads "$decoders"} ${queue_mib:+--buffer-size "$queue_mib"}
  ${metrics_port:+--metrics "$metrics_port"})

start_server

# The scrapes of a round: how many the endpoint answered (status 200) and
# the slowest answer.
report_scrapes() {
  awk '{ n++; if ($1 == 200) ok++; if ($2 > slowest) slowest = $2 }
       END { printf "  scrapes: %d of %d answered, the slowest in %.3f s\n", ok, n, slowest }' "$1"
}

# One round: returns the packets dbtrawl missed in REPLY_MISSED.
round() {
  local n=$1 out=$OUT_DIR/dbtrawl.out pcap=$REF_DIR/ref.pcap live ref deadline
  # tcpdump's buffer: far more than it ever needs, so that the reference is
  # whole; and its file's room taken beforehand (some 500 MB a second at 16
  # clients), so that it never waits for memory.
  TCPDUMP_ROOM=$((seconds * 700))M tcpdump_start "$pcap" "$DBTRAWL_PORT" -s "$SNAPLEN" -B $((512 * 1024))
  "$sniffer" "${dbtrawl_options[@]}" --port "$DBTRAWL_PORT" lo >"$out" 2>"$WORK/dbtrawl.err" &
  DBTRAWL_PID=$!
  deadline=$((SECONDS + 10))
  until grep -q '^dbtrawl listening' "$out"; do
    kill -0 "$DBTRAWL_PID" 2>/dev/null || { cat "$out" >&2; die "dbtrawl failed to start"; }
    ((SECONDS < deadline)) || die "dbtrawl did not get ready"
    sleep 0.05
  done
  log "round $n: sysbench oltp_read_only, $threads threads, ${seconds}s; dbtrawl ring $ring_mib MiB" \
    "${dbtrawl_options[*]}, output on $out_where"
  local scraper=""
  if [[ -n $metrics_port ]]; then
    # Bounded: one scrape a second for the run's length and a little more.
    # Each scrape's HTTP status and time go into a file, so that the round
    # says whether the endpoint kept answering under the load.
    : >"$WORK/scrapes"
    (for ((i = 0; i < seconds + 5; i++)); do
      curl -s --max-time 2 -o "$WORK/scrape.txt" -w '%{http_code} %{time_total}\n' \
        "http://127.0.0.1:$metrics_port/metrics" >>"$WORK/scrapes" || true
      sleep 1
    done) &
    scraper=$!
  fi
  run_load "$threads" "$seconds" "$WORK/sysbench.log"
  [[ -z $scraper ]] || stop_pid "$scraper" TERM
  # Both have been handed every frame well before this: the load is over.
  sleep 1.5
  local rc=0 ticks busy threads_busy
  # dbtrawl's processor time (user and system), against the run's length,
  # in all and per thread (the capture thread is the one named dbtrawl).
  ticks=$(awk '{ print $14 + $15 }' "/proc/$DBTRAWL_PID/stat")
  busy=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$seconds" 'BEGIN { printf "%.0f", 100 * t / hz / s }')
  # With the time each thread was ready to run but waited for a core
  # (schedstat's second field), which a crowded machine makes long.
  threads_busy=$(for task in /proc/"$DBTRAWL_PID"/task/*; do
    awk -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v name="$(cat "$task/comm")" \
      -v waited="$(awk '{ print $2 }' "$task/schedstat")" \
      '{ printf "%s %.0f%% (waited %.1f s) ", name, 100 * ($14 + $15) / hz / s, waited / 1e9 }' \
      "$task/stat"
  done)
  kill -INT "$DBTRAWL_PID"
  wait "$DBTRAWL_PID" || rc=$?
  DBTRAWL_PID=""
  ((rc == 0)) || { tail -n 5 "$out" "$WORK/dbtrawl.err" >&2; die "dbtrawl ended with status $rc"; }
  [[ ! -s $WORK/dbtrawl.err ]] || sed 's/^/  /' "$WORK/dbtrawl.err" 
  tcpdump_stop 1.5
  ((TCPDUMP_DROPPED == 0)) ||
    die "tcpdump itself dropped $TCPDUMP_DROPPED frames: the reference is not whole"

  live=$(stats_count "$out")
  ref=$("$reader" --port "$DBTRAWL_PORT" "$pcap" | tail -n 1 | sed -n 's/^\([0-9]*\) MySQL packets captured (.*$/\1/p')
  [[ -n $live && -n $ref ]] || die "no statistics line"
  local frames tps out_mb
  frames=$(tcpdump -nn -q -r "$pcap" 2>/dev/null | wc -l)
  tps=$(sed -n 's/^ *transactions: *[0-9]* *(\([0-9.]*\) per sec.)$/\1/p' "$WORK/sysbench.log")
  out_mb=$(stat -c %s "$out" | awk '{ printf "%.0f", $1 / 1048576 }')
  REPLY_MISSED=$((ref - live))
  printf 'round %d: %s transactions/s, %s frames; MySQL packets: dbtrawl %s, dbtrawl-read on tcpdump'"'"'s file %s; missed %d; dbtrawl wrote %s MiB, busy %s%% of the run (%s)\n' \
    "$n" "$tps" "$frames" "$live" "$ref" "$REPLY_MISSED" "$out_mb" "$busy" "${threads_busy% }"
  [[ -z $metrics_port ]] || report_scrapes "$WORK/scrapes"
  rm -f "$out" "$pcap"
}

# Waits until dbtrawl (pid $1) has said that it listens in file $2.
wait_listening() {
  local deadline=$((SECONDS + 10))
  until [[ -f $2 ]] && grep -q '^dbtrawl listening' "$2"; do
    kill -0 "$1" 2>/dev/null || { cat "$2" >&2; die "dbtrawl failed to start"; }
    ((SECONDS < deadline)) || die "dbtrawl did not get ready"
    sleep 0.05
  done
}

# The number before TEXT in dbtrawl's standard error FILE, or 0.
dropped_by() {
  local n
  n=$(sed -n "s/^dbtrawl: \([0-9]*\) frames dropped by the $1\$/\1/p" "$2" | tail -n 1)
  echo "${n:-0}"
}

# One round of --alternate: WHAT is none, tcpdump or a variant's index.
# Appends "WHAT TPS ROUND" to $WORK/tps and "WHAT CPU_S TRANSACTIONS FRAMES" to
# $WORK/cpu (FRAMES: tcpdump's count; 0 for dbtrawl, whose frames are
# reckoned from tcpdump's per transaction).
alternate_round() {
  local n=$1 what=$2 label tps total cpu=0 frames=0 note=""
  case $what in
    none)
      label="nothing watching"
      run_load "$threads" "$seconds" "$WORK/sysbench.log"
      ;;
    tcpdump)
      label="tcpdump -w"
      local pcap=$REF_DIR/ref.pcap
      TCPDUMP_ROOM=$((seconds * 400))M tcpdump_start "$pcap" "$DBTRAWL_PORT" -s "$SNAPLEN"
      run_load "$threads" "$seconds" "$WORK/sysbench.log"
      sleep 1
      cpu=$(cpu_seconds "$TCPDUMP_PID")
      tcpdump_stop 0.5
      frames=$(sed -n 's/^\([0-9]*\) packets\{0,1\} captured$/\1/p' "$WORK/tcpdump.err")
      note="; $frames frames, $TCPDUMP_DROPPED dropped by the kernel"
      rm -f "$pcap"
      ;;
    *)
      local program options out=$OUT_DIR/dbtrawl.out err=$WORK/dbtrawl.err rc=0
      IFS='|' read -r label program options <<<"${variants[$what]}"
      program=${program:-$sniffer}
      # shellcheck disable=SC2086
      "$program" $options --port "$DBTRAWL_PORT" lo >"$out" 2>"$err" &
      DBTRAWL_PID=$!
      wait_listening "$DBTRAWL_PID" "$out"
      run_load "$threads" "$seconds" "$WORK/sysbench.log"
      sleep 1.5
      cpu=$(cpu_seconds "$DBTRAWL_PID")
      kill -INT "$DBTRAWL_PID"
      wait "$DBTRAWL_PID" || rc=$?
      DBTRAWL_PID=""
      ((rc == 0)) || { tail -n 5 "$out" "$err" >&2; die "$label ended with status $rc"; }
      local kernel queue
      kernel=$(dropped_by kernel "$err")
      queue=$(dropped_by "frame queue" "$err")
      note="; $(stats_count "$out") MySQL packets, missed: $kernel by the kernel, $queue by the queue"
      echo "$what $kernel $queue" >>"$WORK/missed"
      rm -f "$out"
      ;;
  esac
  read -r tps total < <(sysbench_transactions "$WORK/sysbench.log")
  echo "$what $tps $n" >>"$WORK/tps"
  echo "$what $cpu $total $frames" >>"$WORK/cpu"
  printf 'round %d, %s: %s transactions/s (%s in all)%s; watcher %s s of processor time\n' \
    "$n" "$label" "$tps" "$total" "$note" "$cpu"
}

# What each watcher costs: the median and spread of its transactions/s;
# their share of those with nothing watching in the same round (the median
# and spread of those shares: the machine's other load changes from round
# to round, less within one); its processor time per frame (dbtrawl's
# frames reckoned with tcpdump's frames per transaction).
alternate_summary() {
  local what label med lo hi per_tx
  per_tx=$(awk '$1 == "tcpdump" { f += $4; t += $3 } END { if (t) printf "%.4f", f / t }' "$WORK/cpu")
  echo "summary: $threads sysbench threads, ${seconds}s rounds, $(nproc) cores, load average"     "$(cut -d' ' -f1-3 /proc/loadavg) at the end; tcpdump: ${per_tx:-?} frames per transaction"
  for what in none tcpdump "${!variants[@]}"; do
    case $what in
      none) label="nothing watching" ;;
      tcpdump) label="tcpdump -w" ;;
      *) IFS='|' read -r label _ <<<"${variants[$what]}" ;;
    esac
    awk -v w="$what" '$1 == w { print $2 }' "$WORK/tps" >"$WORK/one.tps"
    med=$(median "$WORK/one.tps")
    lo=$(minimum "$WORK/one.tps")
    hi=$(sort -g "$WORK/one.tps" | tail -n 1)
    printf '  %-24s median %8.0f transactions/s (%.0f to %.0f)' "$label" "$med" "$lo" "$hi"
    if [[ $what != none ]]; then
      awk -v w="$what" '$1 == "none" { none[$3] = $2 } $1 == w { tps[$3] = $2 }
          END { for (r in tps) if (none[r] > 0) print 100 * tps[r] / none[r] }' \
        "$WORK/tps" >"$WORK/share"
      printf ', %.1f%% of nothing watching in its round (%.1f%% to %.1f%%)' \
        "$(median "$WORK/share")" "$(minimum "$WORK/share")" "$(sort -g "$WORK/share" | tail -n 1)"
    fi
    if [[ $what != none ]]; then
      awk -v w="$what" -v per_tx="${per_tx:-0}" '$1 == w {
            frames = $4 > 0 ? $4 : $3 * per_tx; c += $2; f += frames }
          END { if (f > 0) printf ", %.2f us of processor time per frame", 1e6 * c / f }' "$WORK/cpu"
    fi
    if [[ $what != none && $what != tcpdump ]]; then
      awk -v w="$what" '$1 == w { k += $2; q += $3; if ($2 + $3 > 0) r++; n++ }
          END { printf ", missed: %d by the kernel, %d by the queue (%d of %d rounds)", k, q, r, n }' \
        "$WORK/missed"
    fi
    echo
  done
}

if ((alternate)); then
  ((${#variants[@]})) || variants=("dbtrawl${decoders:+ --threads $decoders}||${dbtrawl_options[*]}")
  : >"$WORK/tps"
  : >"$WORK/cpu"
  : >"$WORK/missed"
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start;" \
    "dbtrawl's output in $OUT_DIR"
  for ((i = 1; i <= rounds; i++)); do
    alternate_round "$i" none
    alternate_round "$i" tcpdump
    for v in "${!variants[@]}"; do
      alternate_round "$i" "$v"
    done
  done
  alternate_summary
  missed=$(awk '{ n += $2 + $3 } END { print n + 0 }' "$WORK/missed")
  exit $((missed > 0))
fi

failed=0
echo "machine: $(nproc) cores; dbtrawl kernel ring $ring_mib MiB, block time-out as built;" \
  "output in $OUT_DIR, tcpdump's file in $REF_DIR"
for ((i = 1; i <= rounds; i++)); do
  round "$i"
  ((REPLY_MISSED == 0)) || failed=1
done
if ((failed == 0)); then
  echo "no packet missed with a kernel ring of $ring_mib MiB"
else
  echo "packets were missed with a kernel ring of $ring_mib MiB"
fi
exit "$failed"
