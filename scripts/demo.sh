#!/usr/bin/env bash
# A live demonstration: a throwaway MariaDB server on 127.0.0.1, dbtrawl
# watching the loopback interface, a short session by real clients (login,
# queries over several column types, an error, a prepared statement with
# binary rows, quit), then what dbtrawl printed. Everything it starts is
# stopped again. Needs root for the live capture.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ "$(id -u)" -eq 0 ] || { echo "demo: live capture needs root; run it as root (or with sudo)" >&2; exit 1; }

work=$(mktemp -d)
sniffer=
cleanup() {
  [ -n "$sniffer" ] && kill -INT "$sniffer" 2>/dev/null && wait "$sniffer" 2>/dev/null
  "$top/scripts/test-server.sh" stop "$work/server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$top/scripts/test-server.sh" start "$work/server" >/dev/null 2>&1
# shellcheck disable=SC1091
source "$work/server/env"
export MYSQL_PWD=$DBTRAWL_TEST_PASSWORD
client=("$build/tools/dbtrawl-test-client" --host "$DBTRAWL_HOST" --port "$DBTRAWL_PORT"
        --user "$DBTRAWL_USER" --password "$DBTRAWL_TEST_PASSWORD" --db "$DBTRAWL_DB")
"${client[@]}" setup >/dev/null

"$build/dbtrawl" --port "$DBTRAWL_PORT" lo >"$work/dbtrawl.out" 2>&1 &
sniffer=$!
for _ in $(seq 100); do
  grep -q "listening" "$work/dbtrawl.out" && break
  sleep 0.05
done

echo "== mariadb client: queries over several column types, an error, quit"
mariadb -h "$DBTRAWL_HOST" -P "$DBTRAWL_PORT" -u "$DBTRAWL_USER" --skip-ssl --force "$DBTRAWL_DB" -e "
  SELECT id, name, price, born, updated, weight FROM items ORDER BY id;
  UPDATE items SET weight = weight WHERE id > 0;
  SELECT * FROM no_such_table;" || true
echo "== libmariadb client: a prepared statement with binary rows"
"${client[@]}" prepared >/dev/null

sleep 0.3
kill -INT "$sniffer"
wait "$sniffer" || true
sniffer=
echo
echo "== what dbtrawl printed"
cat "$work/dbtrawl.out"
