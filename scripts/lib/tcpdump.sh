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
#
# With TCPDUMP_ROOM set (a size for fallocate, such as 8G), FILE is given
# that much room before tcpdump starts and tcpdump writes into it from the
# start, through a descriptor this shell keeps; tcpdump_stop cuts it to what
# was written. On a machine that takes a while to hand over memory it has not
# used for some time (a virtual machine giving free pages back to its host),
# a file in /dev/shm that grows by gigabytes otherwise makes tcpdump wait
# for every page, and its kernel buffer overflows.
TCPDUMP_FD=""
tcpdump_start() {
  local file=$1 port=$2 deadline
  shift 2
  rm -f "$file"
  # -Z root: as root, tcpdump otherwise writes the file as the user tcpdump,
  # who may not write into the caller's folder.
  if [[ -n ${TCPDUMP_ROOM:-} ]]; then
    fallocate -l "$TCPDUMP_ROOM" "$file" || die "cannot give $file $TCPDUMP_ROOM of room"
    exec {TCPDUMP_FD}<>"$file"
    tcpdump -i lo -Z root "$@" -w - "tcp port $port" 2>"$WORK/tcpdump.err" >&"$TCPDUMP_FD" &
  else
    tcpdump -i lo -Z root "$@" -w "$file" "tcp port $port" 2>"$WORK/tcpdump.err" &
  fi
  TCPDUMP_PID=$!
  TCPDUMP_FILE=$file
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
  if [[ -n $TCPDUMP_FD ]]; then
    # tcpdump wrote through this shell's open file: its offset is where
    # the frames end.
    local end
    end=$(sed -n 's/^pos:[[:space:]]*//p' "/proc/$$/fdinfo/$TCPDUMP_FD")
    exec {TCPDUMP_FD}>&-
    TCPDUMP_FD=""
    truncate -s "$end" "$TCPDUMP_FILE"
  fi
  TCPDUMP_DROPPED=$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel$/\1/p' "$WORK/tcpdump.err")
  TCPDUMP_DROPPED=${TCPDUMP_DROPPED:-0}
}
