// node_client.js: one session of MariaDB Connector/Node (the npm package
// "mariadb") against a real server, so that its traffic can be recorded for
// the tests. Connector/Node asks for CLIENT_DEPRECATE_EOF when the server has
// it, so its result sets end with an OK packet (0xFE) instead of an EOF.
//
// Usage (the package is found through NODE_PATH):
//   NODE_PATH=DIR/node_modules node tools/node_client.js \
//       --host H --port N --user U --db D [--log FILE]
// The password comes from the environment variable DBTRAWL_TEST_PASSWORD.
//
// The session, on one connection: a text SELECT over items, an UPDATE, a
// query that fails (no such table), conn.execute() of a SELECT with one
// parameter twice (binary protocol), conn.ping(), conn.end(). The tables
// come from `dbtrawl-test-client setup`.
//
// Log format (--log FILE): as dbtrawl-test-client's (see the top of
// tools/test_client.cc), one event per line. The "send" lines name what the
// script asked the connector for, which is not always one packet:
//   send COM_QUERY SQL            conn.query(SQL)
//   send EXECUTE SQL PARAMS       conn.execute(SQL, PARAMS), PARAMS as JSON;
//                                 the connector prepares the statement
//                                 itself the first time
//   send COM_PING                 conn.ping()
//   send COM_QUIT                 conn.end()
//   row V1 | V2 | ...             one row; NULL is NULL
//   end rows=N                    the end of a result set of N rows
//   ok affected=N insert_id=M     a statement answered by OK
//   ok                            the answer to COM_PING
//   error CODE MESSAGE            a statement answered by an error
'use strict';

const fs = require('fs');
const os = require('os');

const PROGRAM = 'node_client';
const ER_NO_SUCH_TABLE = 1146;

function die(what) {
  process.stderr.write(`${PROGRAM}: ${what}\n`);
  process.exit(1);
}

function usage() {
  process.stderr.write(
    `usage: node ${PROGRAM}.js --host H --port N --user U --db D [--log FILE]\n` +
      'the password comes from DBTRAWL_TEST_PASSWORD; the mariadb package from NODE_PATH\n'
  );
  process.exit(2);
}

function parseOptions(argv) {
  const opt = { host: '127.0.0.1', port: 0, user: '', db: '', log: '' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (name === '-h' || name === '--help') usage();
    if (value === undefined) die(`missing value for ${name}`);
    switch (name) {
      case '--host': opt.host = value; break;
      case '--port': opt.port = Number(value); break;
      case '--user': opt.user = value; break;
      case '--db': opt.db = value; break;
      case '--log': opt.log = value; break;
      default: die(`unknown option ${name}`);
    }
  }
  if (!Number.isInteger(opt.port) || opt.port <= 0 || opt.port > 65535) usage();
  if (!opt.user || !opt.db) usage();
  opt.password = process.env.DBTRAWL_TEST_PASSWORD;
  if (opt.password === undefined) die('no password: set DBTRAWL_TEST_PASSWORD');
  return opt;
}

class Log {
  constructor(path) {
    this.fd = path ? fs.openSync(path, 'w') : null;
  }

  line(keyword, rest) {
    if (this.fd === null) return;
    fs.writeSync(this.fd, rest === undefined || rest === '' ? `${keyword}\n` : `${keyword} ${rest}\n`);
  }

  close() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
  }
}

function escape(text) {
  return text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\t/g, '\\t');
}

function formatValue(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'string') return escape(value);
  if (typeof value === 'number' || typeof value === 'bigint') return String(value);
  if (Buffer.isBuffer(value)) return value.toString('hex');
  return escape(JSON.stringify(value));
}

function logResult(log, result) {
  if (Array.isArray(result)) {
    for (const row of result) log.line('row', row.map(formatValue).join(' | '));
    log.line('end', `rows=${result.length}`);
  } else {
    log.line('ok', `affected=${result.affectedRows} insert_id=${result.insertId}`);
  }
}

async function main() {
  const opt = parseOptions(process.argv.slice(2));
  const log = new Log(opt.log);
  let mariadb;
  try {
    mariadb = require('mariadb');
  } catch (err) {
    die(`cannot load the mariadb package (set NODE_PATH): ${err.message}`);
  }

  // The connector sends the machine's host name as a connection attribute;
  // the captures should not carry it.
  os.hostname = () => 'localhost';

  log.line('connect', `${opt.user}@${opt.host}:${opt.port}/${opt.db}`);
  const conn = await mariadb.createConnection({
    host: opt.host,
    port: opt.port,
    user: opt.user,
    password: opt.password,
    database: opt.db,
    ssl: false,
    compress: false,
    // Rows as arrays, dates as the server wrote them: what the log shows
    // then does not depend on the machine's time zone.
    rowsAsArray: true,
    dateStrings: true,
    connectTimeout: 10000,
  });

  const query = async (sql) => {
    log.line('send', `COM_QUERY ${sql}`);
    logResult(log, await conn.query(sql));
  };

  const execute = async (sql, params) => {
    log.line('send', `EXECUTE ${sql} ${JSON.stringify(params)}`);
    logResult(log, await conn.execute(sql, params));
  };

  await query('SELECT id, name, price, born, stock, updated, weight FROM items ORDER BY id');
  await query('UPDATE items SET weight = 2.75 WHERE id = 1');
  log.line('send', 'COM_QUERY SELECT * FROM no_such_table');
  try {
    await conn.query('SELECT * FROM no_such_table');
    die('the query on a missing table did not fail');
  } catch (err) {
    if (err.errno !== ER_NO_SUCH_TABLE) throw err;
    log.line('error', `${err.errno} ${escape(err.sqlMessage)}`);
  }
  const select = 'SELECT id, name, price, born, stock, updated, weight FROM items WHERE id >= ?';
  await execute(select, [2]);
  await execute(select, [3]);
  log.line('send', 'COM_PING');
  await conn.ping();
  log.line('ok');
  log.line('send', 'COM_QUIT');
  await conn.end();
  log.close();
}

main().catch((err) => die(err && err.message ? err.message : String(err)));
