// node_e2e.js: the end-to-end tests' session of MariaDB Connector/Node (the
// npm package "mariadb"), which asks for CLIENT_DEPRECATE_EOF and pipelines
// each statement's prepare and execute.
//
// Usage (the package is found through NODE_PATH):
//   NODE_PATH=DIR/node_modules node node_e2e.js --host H --port N --user U \
//       --db D --log FILE STEP...
// The password comes from the environment variable DBTRAWL_TEST_PASSWORD.
//
// Steps, in order on one connection, which then ends with conn.end():
//   query:SQL     conn.query(SQL): a text result set or an OK
//   execute:SQL   conn.execute(SQL, []): COM_STMT_PREPARE, COM_STMT_EXECUTE,
//                 a binary result set
//   ping          conn.ping()
// A statement the server refuses is logged and the steps go on.
//
// Log format (--log FILE), one event per line:
//   send COM_QUERY SQL | send EXECUTE SQL | send COM_PING | send COM_QUIT
//   end ROWS                   a result set of ROWS rows
//   ok AFFECTED INSERT_ID      a statement answered by OK
//   ok                         the answer to COM_PING
//   error CODE STATE MESSAGE   a statement answered by an error
// SQL and messages are written as given; the tests use no control bytes in
// them.
'use strict';

const fs = require('fs');
const os = require('os');

function die(what) {
  process.stderr.write(`node_e2e: ${what}\n`);
  process.exit(1);
}

function parseOptions(argv) {
  const opt = { host: '127.0.0.1', port: 0, user: '', db: '', log: '', steps: [] };
  let i = 0;
  for (; i + 1 < argv.length && argv[i].startsWith('--'); i += 2) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--host': opt.host = value; break;
      case '--port': opt.port = Number(value); break;
      case '--user': opt.user = value; break;
      case '--db': opt.db = value; break;
      case '--log': opt.log = value; break;
      default: die(`unknown option ${argv[i]}`);
    }
  }
  opt.steps = argv.slice(i);
  if (!Number.isInteger(opt.port) || opt.port <= 0 || opt.port > 65535) die('bad port');
  if (!opt.user || !opt.db || !opt.log || opt.steps.length === 0) die('usage: see the top of node_e2e.js');
  opt.password = process.env.DBTRAWL_TEST_PASSWORD;
  if (opt.password === undefined) die('no password: set DBTRAWL_TEST_PASSWORD');
  return opt;
}

async function main() {
  const opt = parseOptions(process.argv.slice(2));
  const fd = fs.openSync(opt.log, 'w');
  const log = (line) => fs.writeSync(fd, `${line}\n`);
  const mariadb = require('mariadb');
  // The connector sends the host name as a connection attribute.
  os.hostname = () => 'localhost';

  const conn = await mariadb.createConnection({
    host: opt.host,
    port: opt.port,
    user: opt.user,
    password: opt.password,
    database: opt.db,
    ssl: false,
    compress: false,
    rowsAsArray: true,
    dateStrings: true,
    connectTimeout: 30000,
  });

  const result = (res) => {
    if (Array.isArray(res)) log(`end ${res.length}`);
    else log(`ok ${res.affectedRows} ${res.insertId}`);
  };
  const refused = (err) => {
    if (err.errno === undefined || err.sqlState === undefined) throw err;
    log(`error ${err.errno} ${err.sqlState} ${err.sqlMessage}`);
  };

  for (const step of opt.steps) {
    if (step.startsWith('query:')) {
      const sql = step.slice(6);
      log(`send COM_QUERY ${sql}`);
      await conn.query(sql).then(result, refused);
    } else if (step.startsWith('execute:')) {
      const sql = step.slice(8);
      log(`send EXECUTE ${sql}`);
      await conn.execute(sql, []).then(result, refused);
    } else if (step === 'ping') {
      log('send COM_PING');
      await conn.ping();
      log('ok');
    } else {
      die(`unknown step ${step}`);
    }
  }
  log('send COM_QUIT');
  await conn.end();
  fs.closeSync(fd);
}

main().catch((err) => die(err && err.message ? err.message : String(err)));
