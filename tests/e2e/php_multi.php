<?php
// PHP's mysqli (mysqlnd): one multi-statement query whose second statement
// fails. Prints what the client got: "rows N" for each result set read,
// then "error CODE MESSAGE" for the statement that failed.
//
//   php php_multi.php HOST PORT USER DB QUERY
//
// The password comes from DBTRAWL_TEST_PASSWORD.
mysqli_report(MYSQLI_REPORT_OFF);
[, $host, $port, $user, $db, $query] = $argv;
$m = new mysqli($host, $user, getenv('DBTRAWL_TEST_PASSWORD'), $db, (int)$port);
if ($m->connect_errno) {
    fwrite(STDERR, "connect: $m->connect_error\n");
    exit(1);
}
$ok = $m->multi_query($query);
while ($ok) {
    if ($r = $m->store_result()) {
        echo "rows ", $r->num_rows, "\n";
        $r->free();
    }
    if (!$m->more_results()) break;
    $ok = $m->next_result();
}
if ($m->errno) echo "error ", $m->errno, " ", $m->error, "\n";
$m->close();
