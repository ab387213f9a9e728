#!/usr/bin/env bash
# Times dbtrawl-read on a sysbench run over TLS against the same run in plain
# text.
#
#   bench/tls.sh [OPTIONS]
#
# It starts the throwaway MariaDB server on 127.0.0.1 (scripts/test-server.sh,
# which offers TLS with a certificate of its own), and runs sysbench
# oltp_read_only against it twice, each recorded by tcpdump -s 262144 on the
# loopback interface: once with --mysql-ssl=off, once with --mysql-ssl=on and
# the key-logging library preloaded into sysbench (LD_PRELOAD, SSLKEYLOGFILE),
# so that the TLS run's secrets are in a key log. Then it times, as whole
# processes (median wall time of several runs, peak resident memory from GNU
# time):
#   dbtrawl-read --port N PLAIN > /dev/null
#   dbtrawl-read --keylog KEYS --port N TLS > /dev/null
# and prints each per million MySQL packets (the count of dbtrawl-read's
# statistics line) and their ratio, whose target is at most 1.5. The TLS run
# counts as decrypted when its MySQL packets per sysbench transaction are
# those of the plain run (within 2%) and dbtrawl-read says nothing of
# contents that cannot be decoded or records that fail authentication.
#
# sysbench 1.0 with --mysql-ssl=on gives libmariadb the files client-key.pem,
# client-cert.pem and cacert.pem of its working folder, and the server checks
# that certificate: the script makes a self-signed one, adds it to the
# throwaway server's CA file and reloads the server's TLS (FLUSH SSL).
#
# Options:
#   --runs N      runs of each dbtrawl-read command (default 5)
#   --threads N   sysbench threads (default 8)
#   --seconds N   sysbench run time, each run (default 10)
#   --cpus LIST   run dbtrawl-read under taskset -c LIST (such as 2-3)
#   --decoders N  run dbtrawl-read with --threads N (default: its own, 1)
#   --save DIR    keep both captures, the key log, the sysbench logs and the
#                 server's port in DIR
#   --from DIR    time the captures a run with --save kept in DIR instead of
#                 recording new ones (no server, sysbench or tcpdump then)
#
# dbtrawl-read and the key-logging library are built (Release) in
# DBTRAWL_BUILD_DIR, default build-bench in the source tree. sysbench,
# tcpdump and GNU time are installed when missing. Needs root.
# DBTRAWL_NO_BUILD=1 takes the programs already built there.
set -euo pipefail
export LC_ALL=C

BENCH_NAME=tls
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

runs=5
threads=8
seconds=10
cpus=""
save=""
from=""
decoders=""

while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --save) save=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --decoders) decoders=$2; shift 2 ;;
    -h | --help) usage ;;
    *) usage ;;
  esac
done
for n in "$runs" "$threads" "$seconds" ${decoders:+"$decoders"}; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $n"
done
[[ -n $from || $(id -u) -eq 0 ]] || die "recording needs root"

ensure_tools
build=$(build_programs)
reader=$build/dbtrawl-read
preload=$build/src/keylog/libdbtrawl-keylog.so
if [[ -z $from ]]; then
  if [[ ${DBTRAWL_NO_BUILD:-0} != 1 ]]; then
    cmake --build "$build" --target dbtrawl-keylog >"$WORK/build.log" 2>&1 ||
      { cat "$WORK/build.log" >&2; die "build of the key-logging library failed"; }
  fi
  [[ -f $preload ]] || die "no key-logging library at $preload"
  # The library works in OpenSSL 3 programs only.
  ldd "$(command -v sysbench)" | grep -q 'libssl\.so\.3' ||
    die "sysbench is not linked with OpenSSL 3: the key-logging library cannot work in it"
fi

# --- the captures --------------------------------------------------------------

# Records both runs into $WORK (and keeps them with --save).
record_captures() {
  start_server
  [[ -n ${DBTRAWL_SSL_CA:-} ]] || die "the test server offers no TLS (is openssl installed?)"
  port=$DBTRAWL_PORT

  # The client certificate sysbench insists on, trusted by the server.
  client=$WORK/client
  mkdir -p "$client"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=sysbench \
    -keyout "$client/client-key.pem" -out "$client/client-cert.pem" 2>"$WORK/openssl.log" ||
    { cat "$WORK/openssl.log" >&2; die "openssl failed"; }
  cp "$DBTRAWL_SSL_CA" "$client/cacert.pem"
  cat "$client/client-cert.pem" >>"$DBTRAWL_SSL_CA"
  mariadb -S "$DBTRAWL_SOCKET" -u root -e 'FLUSH SSL' || die "the server did not reload its TLS"

  # record NAME SSL: one sysbench run recorded into $WORK/NAME.pcap.
  record() {
    local name=$1 ssl=$2
    tcpdump_start "$WORK/$name.pcap" "$port" -s "$SNAPLEN" -B $((256 * 1024))
    log "recording $name: sysbench oltp_read_only --mysql-ssl=$ssl, $threads threads, ${seconds}s, port $port"
    run_load "$threads" "$seconds" "$WORK/$name.sysbench" --mysql-ssl="$ssl"
    tcpdump_stop 1.5
    ((TCPDUMP_DROPPED == 0)) || die "tcpdump lost $TCPDUMP_DROPPED frames: the $name capture is not whole"
  }

  record plain off
  # sysbench reads its certificate files from its working folder.
  cd "$client"
  export LD_PRELOAD=$preload SSLKEYLOGFILE=$keys
  record tls on
  unset LD_PRELOAD SSLKEYLOGFILE
  cd "$ROOT"
  "$ROOT/scripts/test-server.sh" stop "$SERVER_DIR" >/dev/null 2>&1
  SERVER_DIR=""
  [[ -s $keys ]] || die "sysbench wrote no secrets into $keys"

  if [[ -n $save ]]; then
    mkdir -p "$save"
    cp "$WORK/plain.pcap" "$WORK/tls.pcap" "$keys" "$WORK/plain.sysbench" "$WORK/tls.sysbench" \
      "$save/"
    echo "$port" >"$save/port"
    log "captures and key log saved in $save"
  fi
}

keys=$WORK/keys.log
if [[ -n $from ]]; then
  # A saved run: its captures, key log, sysbench logs and port.
  for f in plain.pcap tls.pcap keys.log plain.sysbench tls.sysbench port; do
    [[ -f $from/$f ]] || die "no $f in $from (saved with --save?)"
  done
  for f in plain.pcap tls.pcap keys.log plain.sysbench tls.sysbench; do
    ln -s "$(realpath "$from/$f")" "$WORK/$f"
  done
  port=$(<"$from/port")
else
  record_captures
fi

# --- what the captures hold ----------------------------------------------------

transactions() { sed -n 's/^ *transactions: *\([0-9]*\) .*$/\1/p' "$1"; }
tps() { sed -n 's/^ *transactions: *[0-9]* *(\([0-9.]*\) per sec.)$/\1/p' "$1"; }

reader_opts=(--port "$port")
[[ -z $decoders ]] || reader_opts+=(--threads "$decoders")
cmd_plain=("$reader" "${reader_opts[@]}" "$WORK/plain.pcap")
cmd_tls=("$reader" --keylog "$keys" "${reader_opts[@]}" "$WORK/tls.pcap")
declare -A pkts per_tx
for n in plain tls; do
  declare -n cmd="cmd_$n"
  "${cmd[@]}" >"$WORK/$n.out" 2>&1 || die "dbtrawl-read failed on the $n capture"
  unset -n cmd
  pkts[$n]=$(stats_count "$WORK/$n.out")
  [[ -n ${pkts[$n]} && ${pkts[$n]} -gt 0 ]] || die "no statistics line for the $n capture"
  per_tx[$n]=$(awk -v p="${pkts[$n]}" -v t="$(transactions "$WORK/$n.sysbench")" \
    'BEGIN { printf "%.2f", p / t }')
done
undecoded=$(grep -c 'cannot be decoded' "$WORK/tls.out" || true)
failed=$(grep -c 'FAILS AUTHENTICATION' "$WORK/tls.out" || true)
decrypted=$(awk -v a="${per_tx[tls]}" -v b="${per_tx[plain]}" -v u="$undecoded" -v f="$failed" \
  'BEGIN { d = a / b - 1; if (d < 0) d = -d; print (d <= 0.02 && u == 0 && f == 0) ? "yes" : "NO" }')

# --- timing ----------------------------------------------------------------------

pin=()
[[ -z $cpus ]] || pin=(taskset -c "$cpus")
log "timing: $runs runs each${cpus:+, on cores $cpus}"
cat "$WORK/plain.pcap" "$WORK/tls.pcap" "$keys" >/dev/null
for ((i = 0; i < runs; i++)); do
  run_once "$WORK/plain" "${pin[@]}" "${cmd_plain[@]}"
  run_once "$WORK/tls" "${pin[@]}" "${cmd_tls[@]}"
done

# --- report ----------------------------------------------------------------------

per_million() { awk -v s="$1" -v p="$2" 'BEGIN { printf "%.3f", s / (p / 1e6) }'; }
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}${cpus:+; dbtrawl-read on cores $cpus}${decoders:+, --threads $decoders}"
if [[ -n $from ]]; then
  echo "sysbench oltp_read_only: the runs saved in $from; runs: $runs each"
else
  echo "sysbench oltp_read_only: $threads threads, ${seconds}s a run; runs: $runs each"
fi
echo
printf '%-6s %8s %10s %11s %8s %10s %10s %9s %11s\n' run "MiB" frames "MySQL pkts" "pkts/tx" \
  "tx/s" "median s" "peak MB" "s / M pkts"
declare -A pm
for n in plain tls; do
  med=$(median "$WORK/$n.times")
  pm[$n]=$(per_million "$med" "${pkts[$n]}")
  printf '%-6s %8.1f %10d %11d %8s %10s %10.3f %9s %11s\n' "$n" \
    "$(stat -L -c %s "$WORK/$n.pcap" | awk '{ print $1 / 1048576 }')" \
    "$(tcpdump -nn -q -r "$WORK/$n.pcap" 2>/dev/null | wc -l)" "${pkts[$n]}" "${per_tx[$n]}" \
    "$(tps "$WORK/$n.sysbench")" "$med" "$(max_mb "$WORK/$n.rss")" "${pm[$n]}"
done
echo
echo "decrypted: $decrypted ('cannot be decoded' hints: $undecoded," \
  "records failing authentication: $failed; key log: $(wc -l <"$keys") lines)"
ratio=$(awk -v a="${pm[tls]}" -v b="${pm[plain]}" 'BEGIN { printf "%.2f", a / b }')
if [[ $decrypted == yes ]] && awk "BEGIN { exit !($ratio <= 1.5) }"; then verdict=met; else verdict="NOT met"; fi
printf 'target: TLS / plain per million packets = %s (at most 1.5) %s\n' "$ratio" "$verdict"
