#!/usr/bin/env bash
# Records small real captures of MySQL-protocol sessions for the tests.
#
#   scripts/record-captures.sh OUTDIR [NAME...]
#
# Starts a throwaway MariaDB server (scripts/test-server.sh), fills its tables
# with `dbtrawl-test-client setup`, then records one connection per file on
# the loopback interface:
#   cli_session.pcap  the mariadb command-line client in batch mode
#   prepared.pcap     dbtrawl-test-client prepared
#   admin.pcap        dbtrawl-test-client admin
#   multi.pcap        dbtrawl-test-client multi
#   json.pcap         dbtrawl-test-client json
#   node_eof.pcap     MariaDB Connector/Node running tools/node_client.js
#   jdbc_batch.pcap   MariaDB Connector/J (Debian's libmariadb-java) running
#                     tests/e2e/jdbc_batch.java: executeBatch() of 20 inserts
#                     through one server-side prepared statement, 3 times
#   tls.pcap          the mariadb client with --ssl (verifying the server's
#                     throwaway certificate): one SELECT
#   compress.pcap     the mariadb client with --compress, no TLS
#   auth_switch.pcap  the mariadb client logging in as "ed", an ed25519
#                     account, so that the server asks it to switch plugins
#   change_user.pcap  dbtrawl-test-client change_user
#   commands.pcap     dbtrawl-test-client commands
#   infile.pcap       dbtrawl-test-client infile (LOAD DATA LOCAL INFILE)
#   progress.pcap     dbtrawl-test-client progress (the table it alters is
#                     filled by dbtrawl-test-client setup_big beforehand, on
#                     a connection of its own that is not recorded)
#   session_track.pcap the mariadb client in batch mode, turning on every
#                     session state tracker the server has and changing
#                     what they track
#   binlog.pcap       mariadb-binlog --read-from-remote-server reading the
#                     binlog of a server of its own (scripts/test-server.sh
#                     --log-bin ROW), which takes the first server's port
#                     once that one has stopped: a DDL, statements logged as
#                     rows and as a statement, a transaction; NAME.log is
#                     mariadb-binlog's print of what it read
# The client's log of each session is written beside it as NAME.log. With
# NAMEs, only those captures are recorded (always in the order above) and the
# other files in OUTDIR are left alone.
#
# node_eof needs node and npm: the npm package "mariadb" (version from
# DBTRAWL_NODE_MARIADB, default below) is installed into the temporary
# folder, unless DBTRAWL_NODE_PATH names a node_modules folder that has it.
#
# The ed25519 account "ed" is made for auth_switch only; its password comes
# from DBTRAWL_TEST_ED_PASSWORD (default: trawl-ed-pw).
#
# The server listens on DBTRAWL_TEST_PORT (default 3306, the port dbtrawl
# watches by default) or, when that port is taken, on a free random one.
# The test client is taken from DBTRAWL_TEST_CLIENT, else built with CMake
# in DBTRAWL_BUILD_DIR (default: build-tools in the source tree).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
readonly HERE ROOT
readonly SNAPLEN=262144
readonly ALL_NAMES=(cli_session prepared admin multi json node_eof jdbc_batch
  tls compress auth_switch change_user commands infile progress session_track binlog)
readonly ED_USER=ed
readonly ED_PASSWORD=${DBTRAWL_TEST_ED_PASSWORD:-trawl-ed-pw}
readonly NODE_MARIADB=${DBTRAWL_NODE_MARIADB:-mariadb@3.5.5}

die() { echo "record-captures: $*" >&2; exit 1; }
log() { echo "record-captures: $*" >&2; }

usage() {
  echo "usage: $0 OUTDIR [NAME...]   (NAMEs: ${ALL_NAMES[*]})" >&2
  exit 2
}

(($# >= 1)) || usage
[[ $1 != -* ]] || usage
OUTDIR_ARG=$1
shift
WANTED=()
for name in "$@"; do
  [[ " ${ALL_NAMES[*]} " == *" $name "* ]] || { echo "record-captures: unknown capture: $name" >&2; usage; }
  WANTED+=("$name")
done
((${#WANTED[@]} > 0)) || WANTED=("${ALL_NAMES[@]}")
readonly WANTED

wanted() { [[ " ${WANTED[*]} " == *" $1 "* ]]; }

mkdir -p "$OUTDIR_ARG"
OUTDIR=$(cd "$OUTDIR_ARG" && pwd)
readonly OUTDIR

for tool in tcpdump ss; do
  command -v "$tool" >/dev/null || die "$tool is needed"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/dbtrawl-rec.XXXXXX")
readonly WORK
# shellcheck source=SCRIPTDIR/lib/tcpdump.sh
source "$HERE/lib/tcpdump.sh"

cleanup() {
  local rc=$?
  if [[ -n $TCPDUMP_PID ]] && kill -0 "$TCPDUMP_PID" 2>/dev/null; then
    kill -INT "$TCPDUMP_PID" 2>/dev/null || true
    wait "$TCPDUMP_PID" 2>/dev/null || true
  fi
  "$HERE/test-server.sh" stop "$WORK/server" || true
  "$HERE/test-server.sh" stop "$WORK/binlog-server" || true
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the test client -----------------------------------------------------------

build_client() {
  local build=${DBTRAWL_BUILD_DIR:-$ROOT/build-tools} gen=()
  if [[ ! -f $build/CMakeCache.txt ]]; then
    command -v ninja >/dev/null && gen=(-G Ninja)
    cmake -S "$ROOT" -B "$build" "${gen[@]}" -DDBTRAWL_TESTS=OFF -DDBTRAWL_BENCH=OFF \
      >"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log" >&2; die "cmake failed"; }
  fi
  cmake --build "$build" --target dbtrawl-test-client >"$WORK/build.log" 2>&1 ||
    { cat "$WORK/build.log" >&2; die "building dbtrawl-test-client failed"; }
  echo "$build/tools/dbtrawl-test-client"
}

# --- Connector/Node ----------------------------------------------------------------

# Prints the node_modules folder that holds the mariadb package.
node_modules() {
  local dir
  command -v node >/dev/null || die "node is needed for node_eof"
  if [[ -n ${DBTRAWL_NODE_PATH:-} ]]; then
    [[ -d $DBTRAWL_NODE_PATH/mariadb ]] || die "no mariadb package in $DBTRAWL_NODE_PATH"
    echo "$DBTRAWL_NODE_PATH"
    return 0
  fi
  command -v npm >/dev/null || die "npm is needed for node_eof"
  dir="$WORK/node"
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-save --no-package-lock --no-audit --no-fund \
    "$NODE_MARIADB" >"$WORK/npm.log" 2>&1 || { cat "$WORK/npm.log" >&2; die "npm install $NODE_MARIADB failed"; }
  echo "$dir/node_modules"
}

# --- the server ------------------------------------------------------------------

start_server() {
  local want=${DBTRAWL_TEST_PORT:-3306}
  if ss -ltnH | awk '{print $4}' | grep -Eq "[:.]$want\$"; then
    log "port $want is taken, using a random one"
    "$HERE/test-server.sh" start "$WORK/server"
  else
    DBTRAWL_TEST_PORT=$want "$HERE/test-server.sh" start "$WORK/server"
  fi
  # shellcheck source=/dev/null
  source "$WORK/server/env"
  export DBTRAWL_TEST_PASSWORD
}

# --- capturing -----------------------------------------------------------------

# Checks that the file holds one whole connection: handshake to FIN both ways
# (or, with CLOSED_BY_SERVER set, to the server's FIN and the reset that
# answers what the client sends after it: a dump's stream ends so).
check_capture() {
  local file=$1 syn fin rst
  syn=$(tcpdump -nr "$file" 'tcp[tcpflags] & tcp-syn != 0' 2>/dev/null | wc -l)
  fin=$(tcpdump -nr "$file" 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l)
  rst=$(tcpdump -nr "$file" 'tcp[tcpflags] & tcp-rst != 0' 2>/dev/null | wc -l)
  ((syn == 2)) || die "$file: expected one connection, found $syn SYN packets"
  if [[ -n ${CLOSED_BY_SERVER:-} ]]; then
    ((fin >= 1 && rst >= 1)) || die "$file: the server did not close the connection"
    return 0
  fi
  ((fin >= 2)) || die "$file: the connection was not closed both ways"
}

# record NAME COMMAND...: records one client session into OUTDIR/NAME.pcap.
record() {
  local file="$OUTDIR/$1.pcap"
  shift
  # --immediate-mode: hand every packet over at once, so that none is still
  # waiting in the kernel's buffer when tcpdump is told to stop.
  tcpdump_start "$file" "$DBTRAWL_PORT" -s "$SNAPLEN" -U --immediate-mode
  "$@"
  tcpdump_stop 0.5
  check_capture "$file"
}

# --- the sessions ----------------------------------------------------------------

run_client() {
  "$CLIENT" --host "$DBTRAWL_HOST" --port "$DBTRAWL_PORT" --user "$DBTRAWL_USER" \
    --db "$DBTRAWL_DB" "$@"
}

cli_statements() {
  cat <<'SQL'
SELECT id, name, price, born, updated, weight FROM items ORDER BY id;
INSERT INTO notes (body) VALUES ('first note');
SELECT * FROM no_such_table;
SQL
}

# The mariadb command-line client in batch mode; the last statement fails,
# so the client ends with status 1 and reports ERROR 1146.
cli_session() {
  local tls=() rc=0
  mariadb --no-defaults --skip-ssl --version >/dev/null 2>&1 && tls=(--skip-ssl)
  mariadb --no-defaults -h "$DBTRAWL_HOST" -P "$DBTRAWL_PORT" -u "$DBTRAWL_USER" \
    "-p$DBTRAWL_TEST_PASSWORD" "$DBTRAWL_DB" "${tls[@]}" --batch \
    <<<"$(cli_statements)" >"$OUTDIR/cli_session.log" 2>&1 || rc=$?
  if ((rc != 1)) || ! grep -q 'ERROR 1146' "$OUTDIR/cli_session.log"; then
    cat "$OUTDIR/cli_session.log" >&2
    die "the mariadb client session went wrong"
  fi
}

# mariadb_batch [OPTION...]: the mariadb client in batch mode, reading its
# statements from standard input, as $DBTRAWL_USER (or CLI_USER with
# CLI_PASSWORD); the password goes in through the environment.
mariadb_batch() {
  MYSQL_PWD=${CLI_PASSWORD:-$DBTRAWL_TEST_PASSWORD} mariadb --no-defaults \
    -h "$DBTRAWL_HOST" -P "$DBTRAWL_PORT" -u "${CLI_USER:-$DBTRAWL_USER}" "$@" \
    --batch "$DBTRAWL_DB"
}

tls_session() {
  [[ -n ${DBTRAWL_SSL_CA:-} ]] || die "the server offers no TLS"
  mariadb_batch --ssl --ssl-ca="$DBTRAWL_SSL_CA" --ssl-verify-server-cert \
    <<<"SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME IN ('Ssl_version', 'Ssl_cipher') ORDER BY 1;" \
    >"$OUTDIR/tls.log" 2>&1 || { cat "$OUTDIR/tls.log" >&2; die "the TLS session went wrong"; }
  grep -q 'TLSv' "$OUTDIR/tls.log" || { cat "$OUTDIR/tls.log" >&2; die "the TLS session was not encrypted"; }
}

compress_statements() {
  cat <<'SQL'
SELECT id, name, IF(id = 2, REPEAT('compressible ', 300), name) AS body FROM items ORDER BY id;
UPDATE items SET weight = 2.75 WHERE id = 1;
SELECT * FROM no_such_table;
SQL
}

# As cli_session, the last statement fails.
compress_session() {
  local rc=0
  mariadb_batch --skip-ssl --compress <<<"$(compress_statements)" >"$OUTDIR/compress.log" 2>&1 || rc=$?
  if ((rc != 1)) || ! grep -q 'ERROR 1146' "$OUTDIR/compress.log"; then
    cat "$OUTDIR/compress.log" >&2
    die "the compressed session went wrong"
  fi
}

# The ed25519 account, made through the server's socket as its root.
create_ed_user() {
  local pw=${ED_PASSWORD//\\/\\\\}
  pw=${pw//\'/\\\'}
  mariadb --no-defaults --socket="$DBTRAWL_SOCKET" -u root <<SQL || die "cannot make the ed25519 account"
INSTALL SONAME 'auth_ed25519';
CREATE USER IF NOT EXISTS '$ED_USER'@'$DBTRAWL_HOST' IDENTIFIED VIA ed25519 USING PASSWORD('$pw');
GRANT SELECT ON \`$DBTRAWL_DB\`.* TO '$ED_USER'@'$DBTRAWL_HOST';
SQL
}

auth_switch_session() {
  CLI_USER=$ED_USER CLI_PASSWORD=$ED_PASSWORD mariadb_batch --skip-ssl \
    <<<"SELECT CURRENT_USER(), COUNT(*) FROM items;" >"$OUTDIR/auth_switch.log" 2>&1 ||
    { cat "$OUTDIR/auth_switch.log" >&2; die "the ed25519 session went wrong"; }
}

session_track_statements() {
  cat <<'SQL'
SET session_track_state_change = ON, session_track_schema = ON, session_track_system_variables = 'autocommit', session_track_transaction_info = CHARACTERISTICS;
SET autocommit = 0;
SET TRANSACTION READ ONLY;
START TRANSACTION READ ONLY;
SELECT COUNT(*) FROM items;
COMMIT;
USE information_schema;
SQL
}

session_track_session() {
  mariadb_batch --skip-ssl <<<"$(session_track_statements)" >"$OUTDIR/session_track.log" 2>&1 ||
    { cat "$OUTDIR/session_track.log" >&2; die "the session tracking session went wrong"; }
}

node_session() {
  NODE_PATH=$NODE_MODULES node "$ROOT/tools/node_client.js" --host "$DBTRAWL_HOST" \
    --port "$DBTRAWL_PORT" --user "$DBTRAWL_USER" --db "$DBTRAWL_DB" --log "$OUTDIR/node_eof.log"
}

# Connector/J sends a batch's executes in bursts while the replies come back.
jdbc_session() {
  local jar=/usr/share/java/mariadb-java-client.jar
  [[ -f $jar ]] || die "no Connector/J at $jar (scripts/install-deps.sh installs libmariadb-java)"
  DBTRAWL_TEST_PASSWORD=$DBTRAWL_TEST_PASSWORD java -cp "$jar" "$ROOT/tests/e2e/jdbc_batch.java" \
    "$DBTRAWL_HOST" "$DBTRAWL_PORT" "$DBTRAWL_USER" "$DBTRAWL_DB" 3 >"$OUTDIR/jdbc_batch.log"
}

# The binlog's writes, as root through the server's socket.
binlog_writes() {
  cat <<'SQL'
CREATE TABLE replicated (id INT PRIMARY KEY, v VARCHAR(20));
INSERT INTO replicated VALUES (1, 'one');
BEGIN;
INSERT INTO replicated VALUES (2, 'two');
UPDATE replicated SET v = 'uno' WHERE id = 1;
COMMIT;
SET SESSION binlog_format = STATEMENT;
DELETE FROM replicated WHERE id = 2;
SQL
}

# A server with a binary log, whose log starts with the writes, in place of
# the first server (the last capture needs it no more) and on its port.
start_binlog_server() {
  local dir=$WORK/binlog-server
  "$HERE/test-server.sh" stop "$WORK/server"
  DBTRAWL_TEST_PORT=$DBTRAWL_PORT "$HERE/test-server.sh" start "$dir" --log-bin ROW
  {
    echo "RESET MASTER;"
    binlog_writes
  } | mariadb --no-defaults --socket="$dir/mariadbd.sock" -u root "$DBTRAWL_DB" ||
    die "the binlog's writes failed"
}

binlog_session() {
  mariadb-binlog --no-defaults --read-from-remote-server --skip-ssl -h "$DBTRAWL_HOST" \
    -P "$DBTRAWL_PORT" -u repl "-p$DBTRAWL_TEST_PASSWORD" --base64-output=decode-rows \
    binlog.000001 >"$OUTDIR/binlog.log" 2>&1 ||
    { cat "$OUTDIR/binlog.log" >&2; die "mariadb-binlog went wrong"; }
}

summary() {
  local file size packets
  for file in "$@"; do
    size=$(stat -c %s "$file")
    packets=$(tcpdump -nr "$file" 2>/dev/null | wc -l)
    printf '%-18s %6d bytes %4d packets\n' "$(basename "$file")" "$size" "$packets"
  done
}

CLIENT=${DBTRAWL_TEST_CLIENT:-$(build_client)}
[[ -x $CLIENT ]] || die "no test client at $CLIENT"
NODE_MODULES=""
if wanted node_eof; then NODE_MODULES=$(node_modules); fi
start_server
log "server on $DBTRAWL_HOST:$DBTRAWL_PORT"
run_client setup
if wanted auth_switch; then create_ed_user; fi

done_files=()
for name in "${ALL_NAMES[@]}"; do
  wanted "$name" || continue
  case $name in
    cli_session) record cli_session cli_session ;;
    node_eof) record node_eof node_session ;;
    jdbc_batch) record jdbc_batch jdbc_session ;;
    tls) record tls tls_session ;;
    compress) record compress compress_session ;;
    auth_switch) record auth_switch auth_switch_session ;;
    session_track) record session_track session_track_session ;;
    progress)
      run_client setup_big
      record progress run_client progress --log "$OUTDIR/progress.log"
      ;;
    binlog)
      start_binlog_server
      CLOSED_BY_SERVER=1 record binlog binlog_session
      ;;
    *) record "$name" run_client "$name" --log "$OUTDIR/$name.log" ;;
  esac
  done_files+=("$OUTDIR/$name.pcap")
done

summary "${done_files[@]}"
