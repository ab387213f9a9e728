#!/usr/bin/env bash
# A throwaway MariaDB server for the real-server tests.
#
#   scripts/test-server.sh start DIR [--bind ADDRS] [--clients ADDRS]
#                                    [--performance-schema] [--slow-log]
#                                    [--server-id N] [--log-bin FORMAT]
#                                      start a fresh server with its data in DIR
#   scripts/test-server.sh stop DIR    stop it again (safe to repeat)
#
# The server listens on 127.0.0.1 only, or on the addresses of --bind (a
# comma-separated list, e.g. "::1" or an address of a network namespace the
# script runs in), on a free TCP port, with its socket, pid file and error
# log inside DIR. It holds a database "shop" and a user "app" whose password
# comes from DBTRAWL_TEST_PASSWORD (default: trawl-test-pw), allowed in from
# the addresses it listens on and from those of --clients (comma-separated).
# With --performance-schema it keeps statement statistics there (its own
# count of each statement digest, for checking the query log's digest).
# With --slow-log it writes every statement to its slow query log, DIR/slow.log
# (long_query_time=0, admin statements and those of the replicas too).
# The port is a free one picked at random, or DBTRAWL_TEST_PORT when that is
# set. It lets 400 clients in at once. After a successful start:
#   DIR/port  the TCP port number
#   DIR/env   shell lines to `source`: DBTRAWL_HOST (the first address it
#             listens on), DBTRAWL_PORT, DBTRAWL_USER,
#             DBTRAWL_DB, DBTRAWL_SOCKET, DBTRAWL_TEST_PASSWORD, and
#             DBTRAWL_SSL_CA when the server offers TLS
#
# The server offers TLS (clients choose: plain connections work as before)
# with a certificate for its addresses signed by a throwaway CA, both made with
# openssl at every start inside DIR/tls, valid for a day or two, and removed
# again at stop; the CA's key is thrown away once the certificate is signed.
# Without openssl the server runs without TLS. LOAD DATA LOCAL INFILE is
# allowed.
#
# For replication: --server-id sets the server's id (default 1), and --log-bin
# writes a binary log (DIR/data/binlog.NNNNNN) in the format given (ROW,
# STATEMENT or MIXED) and lets the user "repl" (the same password) replicate
# from the addresses the app user may come from. Without --log-bin the server
# keeps no binary log.
set -euo pipefail

readonly TEST_USER=app
readonly TEST_DB=shop
# The addresses the server listens on, and those its user may come from.
BIND_ADDRS=127.0.0.1
CLIENT_ADDRS=
# --performance-schema: the server keeps its statement statistics.
PERFORMANCE_SCHEMA=OFF
# --slow-log: the server logs every statement in its slow query log.
SLOW_LOG=OFF
SERVER_ID=1
BINLOG_FORMAT=
readonly REPL_USER=repl
readonly PASSWORD="${DBTRAWL_TEST_PASSWORD:-trawl-test-pw}"
readonly START_TIMEOUT_S=30
readonly STOP_TIMEOUT_S=30
readonly TLS_DAYS=2
readonly MAX_CONNECTIONS=400

die() { echo "test-server: $*" >&2; exit 1; }
log() { echo "test-server: $*" >&2; }

usage() {
  echo "usage: $0 start DIR [--bind ADDR[,ADDR...]] [--clients ADDR[,ADDR...]]" \
    "[--performance-schema] [--slow-log] [--server-id N] [--log-bin ROW|STATEMENT|MIXED] | stop DIR" >&2
  exit 2
}

# --- installation ------------------------------------------------------------

missing_packages() {
  local missing=()
  command -v mariadbd >/dev/null 2>&1 || [[ -x /usr/sbin/mariadbd ]] || missing+=(mariadb-server)
  command -v mariadb-install-db >/dev/null 2>&1 || missing+=(mariadb-server)
  command -v mariadb >/dev/null 2>&1 || missing+=(mariadb-client)
  command -v mariadb-admin >/dev/null 2>&1 || missing+=(mariadb-client)
  pkg-config --exists libmariadb 2>/dev/null || missing+=(libmariadb-dev)
  printf '%s\n' "${missing[@]}" | sort -u | grep -v '^$' || true
}

ensure_installed() {
  local pkgs
  mapfile -t pkgs < <(missing_packages)
  ((${#pkgs[@]} == 0)) && return 0
  log "installing ${pkgs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q --no-install-recommends "${pkgs[@]}" >/dev/null; then
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${pkgs[@]}" >/dev/null
  fi
}

mariadbd_bin() {
  command -v mariadbd 2>/dev/null || echo /usr/sbin/mariadbd
}

# --- helpers -----------------------------------------------------------------

port_in_use() {
  ss -ltnH 2>/dev/null | awk '{print $4}' | grep -Eq "[:.]$1\$"
}

find_free_port() {
  local port=$((20000 + RANDOM % 30000)) tries
  if [[ -n ${DBTRAWL_TEST_PORT:-} ]]; then
    [[ $DBTRAWL_TEST_PORT =~ ^[0-9]+$ ]] || die "bad DBTRAWL_TEST_PORT: $DBTRAWL_TEST_PORT"
    port_in_use "$DBTRAWL_TEST_PORT" && die "port $DBTRAWL_TEST_PORT is in use"
    echo "$DBTRAWL_TEST_PORT"
    return 0
  fi
  for ((tries = 0; tries < 200; tries++)); do
    if ! port_in_use "$port"; then
      echo "$port"
      return 0
    fi
    port=$((port + 1))
    ((port > 60000)) && port=20000
  done
  die "no free TCP port found"
}

server_pid() {
  local dir=$1 pid
  [[ -f $dir/mariadbd.pid ]] || return 1
  pid=$(<"$dir/mariadbd.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# Runs SQL as the server's root account (socket authentication as system root).
root_sql() {
  local dir=$1
  shift
  mariadb --no-defaults --socket="$dir/mariadbd.sock" -u root "$@"
}

# The first address the server listens on: the one its clients are told.
first_addr() {
  echo "${BIND_ADDRS%%,*}"
}

sql_string() {
  # Quote a value as an SQL string literal.
  local s=${1//\\/\\\\}
  s=${s//\'/\\\'}
  printf "'%s'" "$s"
}

# --- TLS ---------------------------------------------------------------------

# Makes DIR/tls/{ca.pem,server.pem,server-key.pem}: P-256 keys, a CA made for
# this start only and a server certificate for its addresses. Returns 1 (leaving
# no folder behind) if that is not possible.
make_certs() {
  local dir=$1 tls=$1/tls names
  names="IP:${BIND_ADDRS//,/,IP:}"
  rm -rf "$tls"
  command -v openssl >/dev/null 2>&1 || return 1
  mkdir -m 700 "$tls"
  if ! (
    umask 077
    cd "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -days "$TLS_DAYS" -subj "/CN=dbtrawl throwaway test CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout ca-key.pem -out ca.pem
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=$(first_addr)" -keyout server-key.pem -out server.csr
    printf '%s\n' "subjectAltName=$names" "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem \
      -set_serial "0x$(openssl rand -hex 8)" -days "$TLS_DAYS" -extfile server.ext \
      -out server.pem
    rm -f ca-key.pem server.csr server.ext
  ) >"$dir/tls.log" 2>&1; then
    rm -rf "$tls"
    return 1
  fi
}

tls_options() {
  local tls=$1/tls
  [[ -f $tls/server.pem ]] || return 0
  printf '%s\n' "--ssl-ca=$tls/ca.pem" "--ssl-cert=$tls/server.pem" "--ssl-key=$tls/server-key.pem"
}

# --- start -------------------------------------------------------------------

init_datadir() {
  local dir=$1
  rm -rf "$dir/data"
  mkdir -p "$dir/data"
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --user=root \
      --auth-root-authentication-method=socket --skip-test-db \
      --skip-name-resolve >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    die "mariadb-install-db failed (log: $dir/install.log)"
  fi
}

binlog_options() {
  if [[ -z $BINLOG_FORMAT ]]; then
    echo --skip-log-bin
    return 0
  fi
  printf '%s\n' "--log-bin=binlog" "--binlog-format=$BINLOG_FORMAT"
}

launch_server() {
  local dir=$1 port=$2 tls binlog
  mapfile -t tls < <(tls_options "$dir")
  mapfile -t binlog < <(binlog_options)
  rm -f "$dir/mariadbd.pid" "$dir/mariadbd.sock" "$dir/error.log"
  # A temporary folder of its own: servers started side by side would
  # otherwise remove each other's temporary-table files in /tmp.
  mkdir -p "$dir/tmp"
  "$(mariadbd_bin)" --no-defaults \
    --datadir="$dir/data" \
    --tmpdir="$dir/tmp" \
    --socket="$dir/mariadbd.sock" \
    --pid-file="$dir/mariadbd.pid" \
    --log-error="$dir/error.log" \
    --port="$port" \
    --bind-address="$BIND_ADDRS" \
    --user=root \
    --skip-name-resolve \
    --server-id="$SERVER_ID" \
    "${binlog[@]}" \
    --innodb-buffer-pool-size=32M \
    --innodb-log-file-size=16M \
    --max-connections="$MAX_CONNECTIONS" \
    --back-log="$MAX_CONNECTIONS" \
    --local-infile=1 \
    --performance-schema="$PERFORMANCE_SCHEMA" \
    --slow-query-log="$SLOW_LOG" \
    --slow-query-log-file="$dir/slow.log" \
    --long-query-time=0 \
    --log-slow-admin-statements=ON \
    "${tls[@]}" \
    </dev/null >>"$dir/mariadbd.out" 2>&1 &
  echo $! >"$dir/launcher.pid"
}

# Waits until the server answers on its socket and its TCP port is listening.
# Returns 1 if the server process died first, 2 on timeout.
wait_until_ready() {
  local dir=$1 port=$2 launcher deadline
  launcher=$(<"$dir/launcher.pid")
  deadline=$((SECONDS + START_TIMEOUT_S))
  while ((SECONDS < deadline)); do
    kill -0 "$launcher" 2>/dev/null || return 1
    if root_sql "$dir" -N -e 'select 1' >/dev/null 2>&1 && port_in_use "$port"; then
      return 0
    fi
    sleep 0.1
  done
  return 2
}

create_app_user() {
  local dir=$1 pw host hosts
  pw=$(sql_string "$PASSWORD")
  IFS=, read -ra hosts <<<"$BIND_ADDRS${CLIENT_ADDRS:+,$CLIENT_ADDRS}"
  {
    echo "CREATE DATABASE IF NOT EXISTS \`$TEST_DB\`;"
    for host in $(printf '%s\n' "${hosts[@]}" | sort -u); do
      echo "CREATE USER IF NOT EXISTS '$TEST_USER'@'$host' IDENTIFIED BY $pw;"
      echo "GRANT ALL ON \`$TEST_DB\`.* TO '$TEST_USER'@'$host';"
      if [[ -n $BINLOG_FORMAT ]]; then
        echo "CREATE USER IF NOT EXISTS '$REPL_USER'@'$host' IDENTIFIED BY $pw;"
        echo "GRANT REPLICATION SLAVE ON *.* TO '$REPL_USER'@'$host';"
      fi
    done
  } | root_sql "$dir"
}

check_tcp_login() {
  local dir=$1 port=$2
  MYSQL_PWD="$PASSWORD" mariadb --no-defaults -h "$(first_addr)" -P "$port" \
    -u "$TEST_USER" "$TEST_DB" -N -e 'select 1' >/dev/null ||
    die "app cannot log in over TCP on port $port"
}

write_env() {
  local dir=$1 port=$2
  echo "$port" >"$dir/port"
  {
    printf 'DBTRAWL_HOST=%q\n' "$(first_addr)"
    printf 'DBTRAWL_PORT=%q\n' "$port"
    printf 'DBTRAWL_USER=%q\n' "$TEST_USER"
    printf 'DBTRAWL_DB=%q\n' "$TEST_DB"
    printf 'DBTRAWL_SOCKET=%q\n' "$dir/mariadbd.sock"
    printf 'DBTRAWL_TEST_PASSWORD=%q\n' "$PASSWORD"
    if [[ -f $dir/tls/ca.pem ]]; then printf 'DBTRAWL_SSL_CA=%q\n' "$dir/tls/ca.pem"; fi
  } >"$dir/env"
}

# Called on any failure during start: leave nothing running.
abort_start() {
  local dir=$1
  trap - EXIT
  [[ -f $dir/error.log ]] && tail -n 20 "$dir/error.log" >&2
  do_stop "$dir" >/dev/null 2>&1 || true
  rm -f "$dir/port" "$dir/env"
}

do_start() {
  local dir=$1 port attempt rc
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  server_pid "$dir" >/dev/null && die "a server is already running in $dir"
  # A unix socket path must fit in sun_path (108 bytes).
  ((${#dir} + 14 < 108)) || die "folder path too long for a socket: $dir"
  ensure_installed
  rm -f "$dir/port" "$dir/env" "$dir/mariadbd.out"
  # shellcheck disable=SC2064  # the folder is fixed now, on purpose
  trap "abort_start $(printf '%q' "$dir")" EXIT
  init_datadir "$dir"
  make_certs "$dir" || log "no TLS: making the certificates failed (log: $dir/tls.log)"
  for attempt in 1 2 3; do
    port=$(find_free_port)
    launch_server "$dir" "$port"
    rc=0
    wait_until_ready "$dir" "$port" || rc=$?
    ((rc == 0)) && break
    ((rc == 2)) && die "server did not answer within ${START_TIMEOUT_S}s"
    # The server died: retry on another port if this one was taken meanwhile.
    if [[ -n ${DBTRAWL_TEST_PORT:-} ]] || ! grep -q 'Address already in use' "$dir/error.log"; then
      die "server failed to start (log: $dir/error.log)"
    fi
    log "port $port taken, retrying (attempt $attempt)"
  done
  ((rc == 0)) || die "server failed to start"
  create_app_user "$dir"
  check_tcp_login "$dir" "$port"
  write_env "$dir" "$port"
  trap - EXIT
  log "server up on $BIND_ADDRS port $port (pid $(server_pid "$dir"))"
}

# --- stop --------------------------------------------------------------------

wait_gone() {
  local pid=$1 timeout=$2 deadline
  deadline=$((SECONDS + timeout))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

do_stop() {
  local dir=$1 pid launcher=""
  [[ -d $dir ]] || return 0
  [[ -f $dir/launcher.pid ]] && launcher=$(<"$dir/launcher.pid")
  pid=$(server_pid "$dir") || pid=""
  # Before the pid file exists, the launched process is the one to stop.
  if [[ -z $pid && $launcher =~ ^[0-9]+$ ]] && kill -0 "$launcher" 2>/dev/null; then
    pid=$launcher
  fi
  if [[ -n $pid ]]; then
    if [[ -S $dir/mariadbd.sock ]]; then
      mariadb-admin --no-defaults --socket="$dir/mariadbd.sock" -u root \
        --connect-timeout=5 shutdown >/dev/null 2>&1 || true
    fi
    if ! wait_gone "$pid" "$STOP_TIMEOUT_S"; then
      kill -TERM "$pid" 2>/dev/null || true
      wait_gone "$pid" 10 || { kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" 5 || true; }
    fi
    kill -0 "$pid" 2>/dev/null && die "server pid $pid will not stop"
    log "server stopped"
  fi
  rm -f "$dir/launcher.pid" "$dir/port" "$dir/env"
  rm -rf "$dir/tls"
}

# --- main --------------------------------------------------------------------

# Addresses as the server and SQL take them: digits, hex digits, dots and
# colons only.
check_addrs() {
  [[ $1 =~ ^[0-9A-Fa-f.:]+(,[0-9A-Fa-f.:]+)*$ ]] || die "bad address list: $1"
}

(($# >= 2)) || usage
command=$1 dir=$2
shift 2
while (($# > 0)); do
  [[ $command == start ]] || usage
  case $1 in
    --performance-schema)
      PERFORMANCE_SCHEMA=ON
      shift
      continue
      ;;
    --slow-log)
      SLOW_LOG=ON
      shift
      continue
      ;;
    --bind) (($# >= 2)) && check_addrs "$2" && BIND_ADDRS=$2 ;;
    --clients) (($# >= 2)) && check_addrs "$2" && CLIENT_ADDRS=$2 ;;
    --server-id) (($# >= 2)) && [[ $2 =~ ^[0-9]+$ ]] || die "bad server id: ${2:-}"; SERVER_ID=$2 ;;
    --log-bin) (($# >= 2)) && [[ $2 =~ ^(ROW|STATEMENT|MIXED)$ ]] || die "bad binlog format: ${2:-}"; BINLOG_FORMAT=$2 ;;
    *) usage ;;
  esac
  shift 2
done
readonly BIND_ADDRS CLIENT_ADDRS PERFORMANCE_SCHEMA SERVER_ID BINLOG_FORMAT
case $command in
  start) do_start "$dir" ;;
  stop) do_stop "$dir" ;;
  *) usage ;;
esac
