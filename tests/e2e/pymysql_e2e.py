#!/usr/bin/env python3
"""pymysql clients for the end-to-end tests of how connections end.

Usage: pymysql_e2e.py HOST PORT USER DB LOG MODE [ARG]
The password comes from DBTRAWL_TEST_PASSWORD (default: the test server's).

Modes:
  sleep SECONDS  SELECT SLEEP(SECONDS) with a read time-out of half that: the
                 client gives up and closes its socket (FIN, no COM_QUIT) while
                 the statement runs, then waits until the server has answered
  kill           a second connection KILLs the first; the first then sends
                 SELECT 1, which fails
  infile ROWS    LOAD DATA LOCAL INFILE of ROWS lines into a new table
  send-close N BYTES
                 N connections one after the other, each sending a query of
                 BYTES bytes and closing its socket at once (FIN), without
                 waiting for the answer
  mix "USER2 DB2"
                 a known mix of statements, some refused, as USER in DB, as
                 USER2 in DB2 and as USER in no database, each connection
                 closed with COM_QUIT; then a login of USER2 with a wrong
                 password

Log (LOG): one event per line, "SECONDS PORT EVENT [REST]", SECONDS being
time.time() and PORT the connection's local port:
  connect ID         logged in, with its CONNECTION_ID()
  as USER DB         (mix) who the connection logged in as, DB empty for none
  refused CODE       (mix) the login failed
  send SQL           a statement sent
  closed             the client gave up and closed its socket
  error CODE         a statement failed
  ok AFFECTED        a statement answered by OK
"""
import os
import socket
import sys
import tempfile
import time

import pymysql
from pymysql.constants import COMMAND

host, port, user, db, log_path, mode = sys.argv[1:7]
arg = sys.argv[7] if len(sys.argv) > 7 else ""
password = os.environ.get("DBTRAWL_TEST_PASSWORD", "trawl-test-pw")
log = open(log_path, "w", buffering=1)


def note(conn, event, rest=""):
    local = conn._sock.getsockname()[1] if conn._sock else 0
    log.write("%.6f %d %s %s\n" % (time.time(), local, event, rest))


def connect(**extra):
    conn = pymysql.connect(host=host, port=int(port), user=user, password=password,
                           database=db, autocommit=True, **extra)
    with conn.cursor() as c:
        c.execute("SELECT CONNECTION_ID()")
        note(conn, "connect", c.fetchone()[0])
    return conn


def run(conn, sql):
    note(conn, "send", sql)
    with conn.cursor() as c:
        c.execute(sql)
        note(conn, "ok", c.rowcount)


if mode == "sleep":
    seconds = float(arg)
    conn = connect(read_timeout=seconds / 2)
    local = conn._sock.getsockname()[1]
    try:
        run(conn, "SELECT SLEEP(%g)" % seconds)
    except pymysql.err.OperationalError:
        # pymysql closes the socket of a connection whose read timed out.
        log.write("%.6f %d closed\n" % (time.time(), local))
    time.sleep(seconds)
elif mode == "kill":
    victim = connect()
    local = victim._sock.getsockname()[1]
    with victim.cursor() as c:
        c.execute("SELECT CONNECTION_ID()")
        victim_id = c.fetchone()[0]
    killer = connect()
    run(killer, "KILL %d" % victim_id)
    killer.close()
    time.sleep(0.5)
    try:
        run(victim, "SELECT 1")
    except pymysql.err.MySQLError as e:
        log.write("%.6f %d error %s\n" % (time.time(), local, e.args[0]))
    time.sleep(0.3)
elif mode == "infile":
    rows = int(arg)
    fd, path = tempfile.mkstemp(suffix=".txt")
    with os.fdopen(fd, "w") as f:
        for i in range(rows):
            f.write("%d\tline %d\n" % (i, i))
    conn = connect(local_infile=True)
    run(conn, "CREATE TEMPORARY TABLE infile_rows (id INT, body VARCHAR(40))")
    run(conn, "LOAD DATA LOCAL INFILE '%s' INTO TABLE infile_rows" % path)
    conn.close()
    os.unlink(path)
elif mode == "send-close":
    count, size = (int(n) for n in arg.split())
    sql = "SELECT LENGTH('%s')" % ("x" * (size - 17))
    for _ in range(count):
        conn = connect()
        note(conn, "send", "SELECT LENGTH(...)")
        conn._execute_command(COMMAND.COM_QUERY, sql)
        conn._sock.close()
        time.sleep(0.05)
    time.sleep(0.5)
elif mode == "mix":
    other_user, other_db = arg.split()
    sessions = [
        (user, db, ["SELECT COUNT(*) FROM ints", "SELECT * FROM nope",
                    "CREATE TEMPORARY TABLE mix_a (id INT)", "INSERT INTO mix_a VALUES (1), (2)"]),
        (other_user, other_db, ["CREATE TABLE IF NOT EXISTS mix_b (id INT)",
                                "INSERT INTO mix_b VALUES (7)", "SELECT id FROM mix_b",
                                "SELECT * FROM %s.ints" % db]),
        (user, None, ["SELECT 1", "SELECT DATABASE()"]),
    ]
    for who, where, statements in sessions:
        conn = pymysql.connect(host=host, port=int(port), user=who, password=password,
                               database=where, autocommit=True)
        with conn.cursor() as c:
            c.execute("SELECT CONNECTION_ID()")
            note(conn, "connect", c.fetchone()[0])
        note(conn, "as", "%s %s" % (who, where or ""))
        for sql in statements:
            try:
                run(conn, sql)
            except pymysql.err.MySQLError as e:
                note(conn, "error", e.args[0])
        conn.close()
    # The socket is the test's own, so that its port is known after the
    # refusal.
    sock = socket.create_connection((host, int(port)))
    local = sock.getsockname()[1]
    conn = pymysql.connect(host=host, port=int(port), user=other_user, password="wrong",
                           database=other_db, defer_connect=True)
    try:
        conn.connect(sock)
        sys.exit("a wrong password logged in")
    except pymysql.err.MySQLError as e:
        log.write("%.6f %d refused %s\n" % (time.time(), local, e.args[0]))
    time.sleep(0.3)
else:
    sys.exit("unknown mode " + mode)
