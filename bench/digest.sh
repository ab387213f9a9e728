#!/usr/bin/env bash
# Times dbtrawl-read --digest against pt-query-digest (Percona Toolkit, fed
# tcpdump's hex text as its --type tcpdump wants) on the first frames of a
# capture, and prints both summary lines.
#
#   bench/digest.sh [--frames N] --port N FILE
#
# Then it checks that both count the same number of each statement they
# share: pt-query-digest counts a prepared statement's prepares and executes
# apart ("prepare ...", "execute ...") and writes numbers inside names as ?
# (sbtest1 as sbtest?); dbtrawl counts both under the prepared text, and
# keeps the names. Both are brought to the one form before comparing.
#
# dbtrawl-read is taken from DBTRAWL_BUILD_DIR (default build-bench, made by
# compare.sh; build it first). percona-toolkit, tcpdump and wireshark-common
# (editcap) are installed when missing.
set -euo pipefail
export LC_ALL=C
BENCH_NAME=digest
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

frames=50000
port=""
while (($#)); do
  case $1 in
    --frames) frames=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) capture=$1; shift ;;
  esac
done
[[ -n $port && -n ${capture:-} ]] || die "usage: bench/digest.sh [--frames N] --port N FILE"
command -v pt-query-digest >/dev/null || apt-get install -y -qq percona-toolkit >/dev/null
reader=${DBTRAWL_BUILD_DIR:-$ROOT/build-bench}/dbtrawl-read
[[ -x $reader ]] || die "no $reader: run bench/compare.sh (or build it) first"

part="$WORK/part.pcap"
editcap -r "$capture" "$part" "1-$frames" >/dev/null
seconds() { local t0=$EPOCHREALTIME; "$@"; awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

ours=$(seconds sh -c "'$reader' --digest=1000 --port $port '$part' > '$WORK/ours' 2>&1")
theirs=$(seconds sh -c "tcpdump -r '$part' -x -n -q -tttt 'tcp port $port' 2>/dev/null |
  pt-query-digest --type tcpdump --watch-server 127.0.0.1:$port --limit 1000 --output json \
    > '$WORK/theirs' 2>&1")

echo "frames: $frames of $capture (port $port)"
printf '%-44s %8s s\n' "dbtrawl-read --digest" "$ours" "pt-query-digest --type tcpdump" "$theirs"
awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "pt-query-digest / dbtrawl-read = %.0f (at least 100)\n", a / b }'
echo "dbtrawl:         $(grep -m1 '^Digest:' "$WORK/ours")"
python3 - "$WORK/ours" "$WORK/theirs" <<'PY'
import json, re, sys
from collections import Counter

def shape(text):
    text = re.sub(r"^(prepare|execute) ", "", text)
    text = re.sub(r"(?<=[a-z_])[0-9]+", "?", text)
    return text.replace(" ", "")

ours = Counter()
for line in open(sys.argv[1]):
    m = re.match(r"\d+ count (\d+) .* errors \d+ (.*) <example ", line)
    if m:
        ours[shape(m.group(2))] += int(m.group(1))
raw = open(sys.argv[2]).read()
theirs = Counter()
for c in json.loads(raw[raw.index("{"):])["classes"]:
    theirs[shape(c["fingerprint"])] += int(c["query_count"])
print("pt-query-digest: %d statements, %d fingerprints" % (sum(theirs.values()), len(theirs)))
shared = sorted(set(ours) & set(theirs))
differ = [k for k in shared if ours[k] != theirs[k]]
print("fingerprints in both: %d, with the same count: %d" % (len(shared), len(shared) - len(differ)))
for k in differ:
    print("  differ: %s dbtrawl %d pt-query-digest %d" % (k, ours[k], theirs[k]))
for k in sorted(set(theirs) - set(ours)):
    print("  only pt-query-digest: %s (%d)" % (k, theirs[k]))
PY
