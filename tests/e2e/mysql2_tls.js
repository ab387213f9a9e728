// mysql2_tls.js: one session of Node's mysql2 (npm) over TLS against the
// test server, for the key log tests: run under `node --tls-keylog=FILE`,
// Node writes the connection's secrets while its handshake runs.
//
// Usage (the package is found through NODE_PATH):
//   NODE_PATH=DIR/node_modules node --tls-keylog=KEYS tests/e2e/mysql2_tls.js \
//       HOST PORT USER DB CA
// The password comes from DBTRAWL_TEST_PASSWORD.
//
// The session: a text query, a prepared statement executed twice with a
// parameter (the binary protocol), and a large result set (some MB) through
// a prepared statement. Standard output has one line per result: the rows
// of the small ones as JSON, and of the large one its row count and bytes.
'use strict';

const fs = require('fs');
const mysql = require('mysql2/promise');

async function main() {
  const [host, port, user, database, ca] = process.argv.slice(2);
  const conn = await mysql.createConnection({
    host,
    port: Number(port),
    user,
    database,
    password: process.env.DBTRAWL_TEST_PASSWORD,
    ssl: { ca: fs.readFileSync(ca) },
  });
  const [text] = await conn.query("select 'text from node' as t, 6 * 7 as n");
  console.log(JSON.stringify(text));
  for (const id of [2, 3]) {
    const [rows] = await conn.execute('select concat(?, \'-prepared\') as p, ? * 11 as n', [`node${id}`, id]);
    console.log(JSON.stringify(rows));
  }
  const [large] = await conn.execute("select seq, repeat('L', 1000) as v from seq_1_to_3000 where seq > ?", [0]);
  const bytes = large.reduce((sum, r) => sum + r.v.length, 0);
  console.log(`large rows=${large.length} bytes=${bytes}`);
  await conn.end();
}

main().catch((e) => {
  process.stderr.write(`mysql2_tls: ${e.stack || e}\n`);
  process.exit(1);
});
