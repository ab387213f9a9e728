<?php
// PHP's mysqli (mysqlnd): text queries, one that fails, and prepared
// statements executed with bound integers, strings that need escapes, a
// decimal and NULL, for the slow log's tests. Prints "ok" at the end.
//
//   php slowlog_session.php HOST PORT USER DB
//
// The password comes from DBTRAWL_TEST_PASSWORD.
mysqli_report(MYSQLI_REPORT_OFF);
[, $host, $port, $user, $db] = $argv;
$m = new mysqli($host, $user, getenv('DBTRAWL_TEST_PASSWORD'), $db, (int)$port);
if ($m->connect_errno) {
    fwrite(STDERR, "connect: $m->connect_error\n");
    exit(1);
}

function must($what, $ok, $m) {
    if (!$ok) {
        fwrite(STDERR, "$what: $m->errno $m->error\n");
        exit(1);
    }
}

foreach ([
    "CREATE TABLE sl (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(8,2), note VARCHAR(40))",
    "INSERT INTO sl VALUES (1, 'a', 1.50, NULL), (2, 'b', 2.00, 'x')",
    "SELECT name FROM sl WHERE id = 1",
    "SELECT name FROM sl WHERE id = 2",
    "UPDATE sl SET price = price * 2 WHERE id IN (1, 2)",
] as $q) {
    must($q, $m->query($q), $m);
}
// Refused: its error is the entry's Errno.
if ($m->query("SELECT * FROM nope")) exit(1);

$select = $m->prepare("SELECT name FROM sl WHERE id = ? AND name <> ?");
must("prepare select", $select, $m);
foreach ([[1, "it's"], [2, "back\\slash \"quoted\""]] as [$id, $name]) {
    $select->bind_param("is", $id, $name);
    must("execute select", $select->execute(), $m);
    $select->store_result();
    $select->free_result();
}
$select->close();

$insert = $m->prepare("INSERT INTO sl VALUES (?, ?, ?, ?)");
must("prepare insert", $insert, $m);
$id = 3;
$name = "line\nbreak";
$price = "3.25";
$note = null;
$insert->bind_param("isss", $id, $name, $price, $note);
must("execute insert", $insert->execute(), $m);
$insert->close();

must("drop", $m->query("DROP TABLE sl"), $m);
$m->close();
echo "ok\n";
