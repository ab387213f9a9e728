# Starts and stops tcpdump recording the server port's traffic on the
# loopback interface, for scripts/record-captures.sh and bench/lib.sh.
# Source it after defining die (which must not return) and WORK (tcpdump's
# messages go to $WORK/tcpdump.err); it sets TCPDUMP_PID while tcpdump runs,
# for the caller's EXIT trap.
# shellcheck shell=bash

TCPDUMP_PID=""
TCPDUMP_DROPPED=0

# tcpdump_start FILE PORT [OPTION...]: writes the frames of TCP port PORT to
# FILE, with tcpdump's OPTIONs (snapshot length, buffer, immediate mode), and
# returns once tcpdump listens: a client started before that could send its
# first segments unseen.
tcpdump_start() {
  local file=$1 port=$2 deadline
  shift 2
  rm -f "$file"
  # -Z root: as root, tcpdump otherwise writes the file as the user tcpdump,
  # who may not write into the caller's folder.
  tcpdump -i lo -Z root "$@" -w "$file" "tcp port $port" 2>"$WORK/tcpdump.err" &
  TCPDUMP_PID=$!
  deadline=$((SECONDS + 10))
  until grep -q 'listening on' "$WORK/tcpdump.err"; do
    kill -0 "$TCPDUMP_PID" 2>/dev/null || { cat "$WORK/tcpdump.err" >&2; die "tcpdump failed"; }
    ((SECONDS < deadline)) || die "tcpdump did not get ready"
    sleep 0.05
  done
}

# tcpdump_stop SECONDS: stops tcpdump after SECONDS, the time the kernel may
# take to hand over the last frames, and sets TCPDUMP_DROPPED to the number
# of frames tcpdump says the kernel dropped.
tcpdump_stop() {
  sleep "$1"
  kill -INT "$TCPDUMP_PID"
  wait "$TCPDUMP_PID" || die "tcpdump ended with an error: $(cat "$WORK/tcpdump.err")"
  TCPDUMP_PID=""
  TCPDUMP_DROPPED=$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel$/\1/p' "$WORK/tcpdump.err")
  TCPDUMP_DROPPED=${TCPDUMP_DROPPED:-0}
}
