// The query log (--queries): one line per command, through the whole
// pipeline, with the packet lines dropped as the capture loop drops them.
#include <algorithm>
#include <arpa/inet.h>

#include "conn/context.h"
#include "connection/connection.h"
#include "e2e/checks.h"
#include "frame/frame.h"
#include "log/querylog.h"
#include "options/options.h"
#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

using e2e::lines_of;

constexpr int64_t kT0 = 1'700'000'000'000'000;

class QueryLogTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        op.queries = true;
        op.log = true;
        op.time = Options::Time::epoch;
    }
    void TearDown() override {
        out.set_discarding(false);
        ProgramTest::TearDown();
    }
    void frame(bool from_client_side, int64_t at, const ByteVec& payload, uint16_t port = 40112) {
        out.set_discarding(true);
        feed(ether_frame(from_client_side ? from_client(port) : from_server(port), payload), 0,
             kT0 + at);
        out.set_discarding(false);
    }
    void client(int64_t at, const ByteVec& payload) { frame(true, at, payload); }
    void server(int64_t at, const ByteVec& payload) { frame(false, at, payload); }
    void log_in(std::string_view user = "app", std::string_view db = "shop") {
        server(0, mysql_packet(0, greeting()));
        client(100, mysql_packet(1, login_reply(user, db)));
        server(300, mysql_packet(2, ok_packet()));
    }
    // A capture begun anew, its query log in JSON or as text.
    void begin_log(bool json) {
        reset_capture_state(ctx);
        op.queries = !json;
        op.json = json;
    }
};

const std::string kWho = "10.0.0.7.40112 thd 5 app@shop ";

TEST_F(QueryLogTest, OneLinePerCommandWithItsOutcome) {
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT id FROM t")));
    server(1400, ids_one_and_two());
    client(2000, mysql_packet(0, command(3, "UPDATE t SET a = 1")));
    server(2600, mysql_packet(1, ok_packet(3, 0, 0x0002, 1)));
    client(3000, mysql_packet(0, command(3, "SELECT * FROM nope")));
    server(3100, no_such_table());
    client(4000, mysql_packet(0, command(2, "other")));
    server(4050, mysql_packet(1, ok_packet()));
    client(5000, mysql_packet(0, command(14)));
    EXPECT_EQ(output(),
              "1700000000.000100 " + kWho +
                  "LOGIN <ok, 11 bytes, took 0.200 ms>\n"
                  "1700000000.001000 " +
                  kWho +
                  "COM_QUERY: SELECT id FROM t <rows 2, 71 bytes, took 0.400 ms>\n"
                  "1700000000.002000 " +
                  kWho +
                  "COM_QUERY: UPDATE t SET a = 1 <affected rows 3 insert id 0 warnings 1, 11 "
                  "bytes, took 0.600 ms>\n"
                  "1700000000.003000 " +
                  kWho +
                  "COM_QUERY: SELECT * FROM nope <error 1146 (42S02) Table 'shop.nope' doesn't "
                  "exist, 44 bytes, took 0.100 ms>\n"
                  "1700000000.004000 " +
                  kWho +
                  "COM_INIT_DB: other <affected rows 0 insert id 0 warnings 0, 11 bytes, took "
                  "0.050 ms>\n");
    // The database changed with the OK; the ping is still waiting.
    end_connections(ctx, 0);
    EXPECT_EQ(output(), "1700000000.005000 10.0.0.7.40112 thd 5 app@other COM_PING <unanswered>\n");
}

// One side's FIN leaves the connection to the other: a reply that comes
// after the client closed is its command's, and a command the client sends
// after the server closed is logged as the logged-in user's, unanswered.
TEST_F(QueryLogTest, CommandsAroundAHalfClose) {
    const auto fin = [&](bool from_client_side, int64_t at) {
        Segment s = from_client_side ? from_client() : from_server();
        s.flags = FIN | ACK;
        feed(ether_frame(s, {}), 0, kT0 + at);
    };
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT SLEEP(3)")));
    fin(true, 1500);
    server(3000, mysql_packet(1, hex("01")) + mysql_packet(2, field_def("", "", "s", 8, 1)) +
                     mysql_packet(3, end_packet()) + mysql_packet(4, hex("01 30")) +
                     mysql_packet(5, end_packet()));
    fin(false, 3100);
    EXPECT_EQ(output(), "1700000000.000100 " + kWho +
                            "LOGIN <ok, 11 bytes, took 0.200 ms>\n1700000000.001000 " + kWho +
                            "COM_QUERY: SELECT SLEEP(3) <rows 1, 57 bytes, took 2.000 ms>\n");
    EXPECT_EQ(tags_in_use(ctx), 0u);

    log_in();
    output();
    fin(false, 1000);
    client(2000, mysql_packet(0, command(3, "SELECT 1")));
    Segment rst = from_server();
    rst.flags = RST;
    feed(ether_frame(rst, {}), 0, kT0 + 2100);
    EXPECT_EQ(output(), "1700000000.002000 " + kWho + "COM_QUERY: SELECT 1 <unanswered>\n");
}

TEST_F(QueryLogTest, PipelinedCommandsEachGetTheirOwnReply) {
    log_in();
    client(1000, mysql_packet(0, command(3, "SET @a = 1")) + mysql_packet(0, command(3, "DO 1")));
    server(1500, mysql_packet(1, ok_packet(1)));
    server(3000, mysql_packet(1, ok_packet(2)));
    EXPECT_EQ(output(), "1700000000.000100 " + kWho +
                            "LOGIN <ok, 11 bytes, took 0.200 ms>\n1700000000.001000 " + kWho +
                            "COM_QUERY: SET @a = 1 <affected rows 1 insert id 0 warnings 0, 11 "
                            "bytes, took 0.500 ms>\n1700000000.001000 " +
                            kWho +
                            "COM_QUERY: DO 1 <affected rows 2 insert id 0 warnings 0, 11 bytes, "
                            "took 2.000 ms>\n");
}

// A dump command is one line, whenever its stream ends: the events and the
// replica's acknowledgements in between are no commands and add no lines.
// MariaDB's dump names a file and position, MySQL's may name a GTID set too.
TEST_F(QueryLogTest, BinlogDumpIsOneCommandWhateverItsStream) {
    struct Case {
        ByteVec dump;
        std::string logged;
    };
    const Case cases[] = {
        {hex("12 04 00 00 00 00 00 02 00 00 00") + text("binlog.000001"),
         "1700000000.001000 " + kWho + "COM_Binlog Dump: binlog.000001 at 4"},
        {hex("1e 00 00 03 00 00 00 0d 00 00 00") + text("binlog.000001") +
             hex("9a 01 00 00 00 00 00 00"),
         "1700000000.011000 " + kWho + "COM_Binlog Dump GTID: binlog.000001 at 410"},
    };
    const ByteVec xid = hex("00 ef 01") + binlog_event(16, 327, le(69, 8));
    log_in();
    output();
    int64_t at = 0;
    for (const Case& c : cases) {
        client(at + 1000, mysql_packet(0, c.dump));
        for (int i = 0; i < 100; ++i) {
            server(at + 2000 + i * 10, mysql_packet(1, xid));
            client(at + 2005 + i * 10,
                   mysql_packet(0, hex("ef 47 01 00 00 00 00 00 00") + text("b.1")));
        }
        EXPECT_EQ(tag->pipeline.sent.size(), 1u);
        EXPECT_EQ(output(), "");
        server(at + 5000, mysql_packet(2, end_packet()));
        EXPECT_EQ(output(), c.logged + " <end warnings 0, 3409 bytes, took 4.000 ms>\n");
        at += 10000;
    }
}

TEST_F(QueryLogTest, FailedLoginAndAConnectionPickedUpInTheMiddle) {
    server(0, mysql_packet(0, greeting()));
    client(100, mysql_packet(1, login_reply("eve", "")));
    server(150, mysql_packet(2, error_packet(1045, "28000", "Access denied for user 'eve'")));
    EXPECT_EQ(output(),
              "1700000000.000100 10.0.0.7.40112 thd 5 eve@ LOGIN <error 1045 (28000) Access "
              "denied for user 'eve', 41 bytes, took 0.050 ms>\n");
    Segment other = from_client(40200);
    out.set_discarding(true);
    feed(ether_frame(other, mysql_packet(0, command(3, "SELECT 2"))), 0, kT0 + 1000);
    Segment reply = from_server(40200);
    feed(ether_frame(reply, mysql_packet(1, ok_packet())), 0, kT0 + 1300);
    out.set_discarding(false);
    EXPECT_EQ(output(),
              "1700000000.001000 10.0.0.7.40200 thd ? ?@? COM_QUERY: SELECT 2 <affected rows "
              "0 insert id 0 warnings 0, 11 bytes, took 0.300 ms>\n");
}

TEST_F(QueryLogTest, PreparedStatementsShowTheirText) {
    log_in();
    client(1000, mysql_packet(0, command(22, "SELECT ? + 1")));
    server(1200, mysql_packet(1, prepare_ok(7, 0, 0)));
    client(2000, mysql_packet(0, execute(7)));
    server(2100, mysql_packet(1, ok_packet()));
    const std::string o = output();
    EXPECT_NE(o.find("COM_PREPARE: SELECT ? + 1 <statement 7, 16 bytes, took 0.200 ms>\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("COM_EXECUTE: SELECT ? + 1 <affected rows 0"), std::string::npos) << o;
}

// An execute's values are read by the types it sends; one that sends none
// uses those of the last that did, and one whose value went ahead as long
// data shows none.
TEST_F(QueryLogTest, ExecutesShowTheirParameterValues) {
    log_in();
    client(1000, mysql_packet(0, command(22, "INSERT INTO t VALUES (?, ?, ?, ?)")));
    server(1200,
           mysql_packet(1, prepare_ok(5, 0, 4)) + mysql_packet(2, field_def("", "", "?", 253, 0)) +
               mysql_packet(3, field_def("", "", "?", 253, 0)) +
               mysql_packet(4, field_def("", "", "?", 253, 0)) +
               mysql_packet(5, field_def("", "", "?", 253, 0)) + mysql_packet(6, end_packet()));
    output();
    // NULL bitmap 0x04 (the third is NULL), new types: unsigned bigint,
    // string, varchar, date; then 2^64-1, "it's" and 2024-12-24.
    const ByteVec with_types = execute(5) + hex("04 01  08 80  fe 00  0f 00  0a 00") +
                               le(UINT64_MAX, 8) + hex("04 69 74 27 73") + hex("04 e8 07 0c 18");
    // No NULLs, no types: 7, "x", "", a date of no bytes.
    const ByteVec without_types =
        execute(5) + hex("00 00") + le(7, 8) + hex("01 78") + hex("00") + hex("00");
    const std::string what = "COM_EXECUTE: INSERT INTO t VALUES (?, ?, ?, ?) <params ";
    client(2000, mysql_packet(0, with_types));
    server(2100, mysql_packet(1, ok_packet(1)));
    EXPECT_NE(output().find(what + "18446744073709551615, 'it\\'s', NULL, '2024-12-24'> <affected"),
              std::string::npos);
    client(3000, mysql_packet(0, without_types));
    server(3100, mysql_packet(1, ok_packet(1)));
    EXPECT_NE(output().find(what + "7, 'x', '', '0000-00-00'> <affected"), std::string::npos);
    client(4000, mysql_packet(0, hex("18") + le(5, 4) + le(1, 2) + hex("61 62")));
    client(4100, mysql_packet(0, without_types));
    server(4200, mysql_packet(1, ok_packet(1)));
    EXPECT_NE(output().find("COM_EXECUTE: INSERT INTO t VALUES (?, ?, ?, ?) <affected"),
              std::string::npos);

    op.queries = false;
    op.json = true;
    client(5000, mysql_packet(0, with_types));
    server(5100, mysql_packet(1, ok_packet(1)));
    EXPECT_NE(output().find(R"("params":[18446744073709551615,"it's",null,"2024-12-24"])"),
              std::string::npos);
}

// --slow and --match keep the commands that took long enough and whose
// text the expression finds; a command without an answer took no time.
TEST_F(QueryLogTest, SlowAndMatchFilterTheCommands) {
    op.slow_us = 1000;
    std::string why;
    ASSERT_TRUE(set_match(op, "(?i)^select", why)) << why;
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT fast")));
    server(1500, mysql_packet(1, ok_packet()));
    client(2000, mysql_packet(0, command(3, "select slow")));
    server(3000, mysql_packet(1, ok_packet()));
    client(4000, mysql_packet(0, command(3, "UPDATE slow")));
    server(9000, mysql_packet(1, ok_packet()));
    client(10000, mysql_packet(0, command(3, "SELECT waiting")));
    end_connections(ctx, 0);
    EXPECT_EQ(output(), "1700000000.002000 " + kWho +
                            "COM_QUERY: select slow <affected rows 0 insert id 0 warnings 0, 11 "
                            "bytes, took 1.000 ms>\n");
    EXPECT_FALSE(set_match(op, "(", why));
    EXPECT_EQ(why, "missing ): (");
}

// --digest: the commands' fingerprints profiled, printed by total time, and
// started afresh by a hang-up.
TEST_F(QueryLogTest, DigestGroupsStatementsByTheirFingerprint) {
    op.queries = false;
    op.digest = true;
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT * FROM t WHERE id = 1")));
    server(1100, mysql_packet(1, ok_packet()));
    client(2000, mysql_packet(0, command(3, "select *  from t where id = 22")));
    server(2300, mysql_packet(1, ok_packet()));
    client(3000, mysql_packet(0, command(3, "DELETE FROM t")));
    server(4000, mysql_packet(1, error_packet(1142, "42000", "denied")));
    EXPECT_EQ(output(), "");
    print_digest(ctx);
    const std::string o = output();
    EXPECT_EQ(o.rfind("Digest: 4 statements, 3 fingerprints, total 1.600 ms\n", 0), 0u) << o;
    EXPECT_NE(o.find("\n1 count 1 total 1.000 ms mean 1.000 p95 1.000 max 1.000 rows 0 errors 1 "
                     "delete from t <example DELETE FROM t>\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("\n2 count 2 total 0.400 ms mean 0.200 "), std::string::npos) << o;
    EXPECT_NE(o.find("select * from t where id = ? <example SELECT * FROM t WHERE id = 1>\n"),
              std::string::npos)
        << o;
    hang_up(ctx);
    EXPECT_NE(output().find("Digest: 4 statements"), std::string::npos);
    print_digest(ctx);
    EXPECT_EQ(output().rfind("Digest: 0 statements", 0), 0u);
}

// A MySQL 8 client's queries carry their attributes in front of the text:
// the log shows the text alone. The session state of an OK names the
// database a statement made current.
TEST_F(QueryLogTest, QueryAttributesAndTheSessionSchema) {
    constexpr uint64_t kMySqlServer = 0xdfffffff;      // every capability
    constexpr uint64_t kAttributesClient = 0x08bea28d; // query attributes, session tracking
    server(0, mysql_packet(0, greeting("8.0.35", 5, kMySqlServer)));
    client(100, mysql_packet(1, login_reply("app", "shop", kAttributesClient)));
    server(300, mysql_packet(2, ok_packet()));
    // COM_QUERY, 1 attribute, 1 set, NULL bitmap, types follow, a string
    // named trace_id, its value, the text.
    client(1000, mysql_packet(0, hex("03 01 01 00 01 fe 00 08") + text("trace_id") + hex("08") +
                                     text("4bf92f35") + text("USE other")));
    // OK with status 0x4002 and warnings 0, no message, then 8 bytes of
    // session state: the schema, "other".
    server(1500, mysql_packet(1, hex("00 00 00 02 40 00 00 00 08 01 06 05") + text("other")));
    client(2000, mysql_packet(0, hex("03 00 01") + text("SELECT 1")));
    server(2100, mysql_packet(1, ok_packet()));
    EXPECT_EQ(output(),
              "1700000000.000100 " + kWho +
                  "LOGIN <ok, 11 bytes, took 0.200 ms>\n1700000000.001000 " + kWho +
                  "COM_QUERY: USE other <affected rows 0 insert id 0 warnings 0, 21 "
                  "bytes, took 0.500 ms>\n1700000000.002000 10.0.0.7.40112 thd 5 app@other "
                  "COM_QUERY: SELECT 1 <affected rows 0 insert id 0 warnings 0, 11 "
                  "bytes, took 0.100 ms>\n");
}

// With query attributes each type of an execute is followed by a name, and
// an execute that counts its values sends the attributes' after the
// statement's own: the log shows the statement's.
TEST_F(QueryLogTest, ExecuteWithAttributesShowsTheStatementsParameters) {
    server(0, mysql_packet(0, greeting("8.0.35", 5, 0xdfffffff)));
    client(100, mysql_packet(1, login_reply("app", "shop", 0x08bea28d)));
    server(300, mysql_packet(2, ok_packet()));
    client(1000, mysql_packet(0, command(22, "SELECT ?")));
    server(1200, mysql_packet(1, prepare_ok(3, 0, 1)) +
                     mysql_packet(2, field_def("", "", "?", 8, 21)) +
                     mysql_packet(3, end_packet()));
    output();
    const std::string what = "COM_EXECUTE: SELECT ? <params 42> <affected";
    // Statement 3, flag PARAMETER_COUNT_AVAILABLE, 1 iteration, 2 values,
    // NULL bitmap, new types: longlong with no name, a string named
    // trace_id; then 42 and "4bf92f35".
    client(2000, mysql_packet(0, hex("17 03 00 00 00 08 01 00 00 00 02 00 01 08 00 00 fe 00 08") +
                                     text("trace_id") + le(42, 8) + hex("08") + text("4bf92f35")));
    server(2100, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find(what), std::string::npos);
    // Without the count only the statement's value, its type named too.
    client(3000, mysql_packet(0, hex("17 03 00 00 00 00 01 00 00 00 00 01 08 00 00") + le(42, 8)));
    server(3100, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find(what), std::string::npos);
}

// Each command sent before the replies, the same one again too (TCP's
// retransmissions never reach the log), gets its own reply, in order; also
// when the client sends in bursts while the replies come back (Connector/J's
// executeBatch) and when it sends thousands ahead.
TEST_F(QueryLogTest, EveryPipelinedCommandIsLoggedWithItsOwnReply) {
    log_in();
    output();
    client(1000, mysql_packet(0, command(3, "COMMIT")) + mysql_packet(0, command(3, "COMMIT")) +
                     mysql_packet(0, command(3, "COMMIT")));
    server(1100, mysql_packet(1, ok_packet()) + mysql_packet(1, ok_packet()));
    server(1200, mysql_packet(1, ok_packet()));
    const std::string commit = "1700000000.001000 " + kWho +
                               "COM_QUERY: COMMIT <affected rows 0 "
                               "insert id 0 warnings 0, 11 bytes, took ";
    EXPECT_EQ(output(), commit + "0.100 ms>\n" + commit + "0.100 ms>\n" + commit + "0.200 ms>\n");

    int sent = 0;
    int answered = 0;
    auto burst = [&](int n) {
        sent += n;
        client(2000 + sent, insert_burst(sent - n + 1, n));
    };
    auto replies = [&](int n) {
        for (int i = 0; i < n; ++i)
            server(2000 + sent, insert_ok(++answered));
    };
    burst(1);
    replies(1);
    burst(8);
    replies(1);
    burst(10);
    replies(17);
    const std::vector<std::string> lines = lines_of(output());
    ASSERT_EQ(lines.size(), 19u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        EXPECT_NE(
            lines[i].find("INSERT INTO t VALUES (" + n + ") <affected rows 1 insert id " + n + " "),
            std::string::npos)
            << lines[i];
    }

    constexpr int kAhead = 10000;
    ByteVec queries;
    ByteVec results;
    for (int i = 0; i < kAhead; ++i) {
        queries = queries + mysql_packet(0, command(3, "SELECT 1"));
        results = results + mysql_packet(1, ok_packet(0, 0, 0x0002, 1));
    }
    for (size_t at = 0; at < queries.size(); at += 1400)
        client(5000,
               ByteVec(queries.begin() + static_cast<long>(at),
                       queries.begin() + static_cast<long>(std::min(queries.size(), at + 1400))));
    for (size_t at = 0; at < results.size(); at += 1400)
        server(6000,
               ByteVec(results.begin() + static_cast<long>(at),
                       results.begin() + static_cast<long>(std::min(results.size(), at + 1400))));
    const std::vector<std::string> ahead = lines_of(output());
    EXPECT_EQ(ahead.size(), size_t{kAhead});
    EXPECT_EQ(std::count_if(ahead.begin(), ahead.end(),
                            [](const std::string& l) {
                                return l.find(
                                           "SELECT 1 <affected rows 0 insert id 0 warnings 1, 11 "
                                           "bytes, took 1.000 ms>") != std::string::npos;
                            }),
              kAhead);
    EXPECT_TRUE(tag->pipeline.sent.empty());
}

// A command of several statements: its record counts the rows and affected
// rows of them all, and carries the Error that ended it.
TEST_F(QueryLogTest, MultiStatementRecordsCountEveryResult) {
    struct Case {
        const char* name;
        ByteVec reply;
        std::string text;
        std::string json;
    };
    const ByteVec one_row = mysql_packet(1, hex("01")) +
                            mysql_packet(2, field_def("", "", "ok1", 8, 1)) +
                            mysql_packet(3, end_packet()) + mysql_packet(4, hex("01 31")) +
                            mysql_packet(5, end_packet(0x000a));
    const ByteVec nope = mysql_packet(1, error_packet(1054, "42S22", "Unknown column 'nope'"));
    const Case cases[] = {
        {"rows, then an error", one_row + nope,
         "<rows 1, error 1054 (42S22) Unknown column 'nope', ",
         R"("rows":1,"error_code":1054,"sql_state":"42S22","error":"Unknown column 'nope'","bytes_out")"},
        {"changes, then an error", mysql_packet(1, ok_packet(2, 7, 0x000a)) + nope,
         "<affected rows 2, error 1054 (42S22) Unknown column 'nope', ",
         R"("affected_rows":2,"insert_id":7,"error_code":1054,)"},
        {"rows, then changes", one_row + mysql_packet(1, ok_packet(3)),
         "<rows 1, affected rows 3, ", R"("rows":1,"affected_rows":3,"insert_id":0,"warnings":0,)"},
        {"changes twice", mysql_packet(1, ok_packet(1, 5, 0x000a)) + mysql_packet(1, ok_packet(2)),
         "<affected rows 3 insert id 5 warnings 0, ",
         R"("affected_rows":3,"insert_id":5,"warnings":0,)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool json : {false, true}) {
            begin_log(json);
            log_in();
            output();
            client(1000,
                   mysql_packet(0, command(3, "SELECT 1 AS ok1; SELECT nope FROM t; SELECT 3")));
            server(1100, c.reply);
            const std::string o = output();
            EXPECT_NE(o.find(json ? c.json : c.text), std::string::npos) << o;
        }
    }
}

// A connection that switched to TLS is one record of its encrypted session,
// shown when the connection ends, and no statement of the digest; so is one
// the capture picked up after its switch.
TEST_F(QueryLogTest, TlsSessionIsOneRecord) {
    server(0, mysql_packet(0, greeting("10.11.6-MariaDB", 5, 0xfffe)));
    client(100, mysql_packet(1, ssl_request()) + hex("16 03 01 00 03 01 02 03"));
    server(300, hex("16 03 03 00 02 aa bb") + hex("17 03 03 00 01 cc"));
    client(1100, hex("17 03 03 00 04 01 02 03 04"));
    Segment later = from_client(40200);
    out.set_discarding(true);
    feed(ether_frame(later, hex("17 03 03 00 02 01 02")), 0, kT0 + 2000);
    out.set_discarding(false);
    EXPECT_EQ(output(), "");
    op.digest = true;
    end_connections(ctx, 0);
    EXPECT_EQ(output(),
              "1700000000.000100 10.0.0.7.40112 thd 5 ?@? TLS <encrypted, client 17 bytes, "
              "server 13 bytes, took 1.000 ms>\n"
              "1700000000.002000 10.0.0.7.40200 thd ? ?@? TLS <encrypted, client 7 bytes, "
              "server 0 bytes, took 0.000 ms>\n");
    print_digest(ctx);
    EXPECT_EQ(output().rfind("Digest: 0 statements", 0), 0u);

    begin_log(true);
    server(0, mysql_packet(0, greeting("10.11.6-MariaDB", 5, 0xfffe)));
    client(100, mysql_packet(1, ssl_request()) + hex("16 03 01 00 03 01 02 03"));
    server(300, hex("16 03 03 00 02 aa bb"));
    end_connections(ctx, 0);
    EXPECT_EQ(
        output(),
        R"({"ts":"2023-11-14T22:13:20.000100Z","client":"10.0.0.7:40112","thread_id":5,"command":"TLS","bytes_in":8,"bytes_out":7,"duration_us":200})"
        "\n");
}

// What a line says of its connection: the server's thread id from the
// greeting (unsigned, as SHOW PROCESSLIST shows it), the user, and the
// database, none told from unknown; in text and in JSON.
TEST_F(QueryLogTest, ThreadUserAndDatabaseAsKnown) {
    struct Case {
        const char* name;
        uint32_t thread;
        bool greeting;
        bool login;
        const char* db;
        bool init_db; // COM_INIT_DB other, answered, before the query
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"logged in", 77, true, true, "shop", false, "thd 77 app@shop ",
         R"("thread_id":77,"user":"app","db":"shop",)"},
        {"no database", 5, true, true, "", false, "thd 5 app@ ",
         R"("thread_id":5,"user":"app","db":null,)"},
        {"largest thread id", 0xffffffff, true, true, "shop", false, "thd 4294967295 app@shop ",
         R"("thread_id":4294967295,"user":"app",)"},
        {"picked up after the login", 5, false, false, "", false, "thd ? ?@? ",
         R"("client":"10.0.0.7:40112","command")"},
        {"greeting seen, login missed", 9, true, false, "", false, "thd 9 ?@? ",
         R"("thread_id":9,"command")"},
        {"picked up, then a database", 5, false, false, "", true, "thd ? ?@other ",
         R"("client":"10.0.0.7:40112","db":"other","command")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool json : {false, true}) {
            begin_log(json);
            if (c.greeting) server(0, mysql_packet(0, greeting("10.11.6-MariaDB", c.thread)));
            if (c.login) {
                client(100, mysql_packet(1, login_reply("app", c.db)));
                server(300, mysql_packet(2, ok_packet()));
            }
            if (c.init_db) {
                client(500, mysql_packet(0, command(2, "other")));
                server(600, mysql_packet(1, ok_packet()));
            }
            output();
            client(1000, mysql_packet(0, command(3, "SELECT 1")));
            server(1100, mysql_packet(1, ok_packet()));
            const std::string o = output();
            if (json) {
                EXPECT_NE(o.find(c.json), std::string::npos) << o;
            } else {
                EXPECT_EQ(o, "1700000000.001000 10.0.0.7.40112 " + c.text +
                                 "COM_QUERY: SELECT 1 <affected rows 0 insert id 0 warnings 0, 11 "
                                 "bytes, took 0.100 ms>\n");
            }
        }
    }
}

// Replies that are no OK say what they are: a login's OK, a text, column
// definitions alone, an End alone.
TEST_F(QueryLogTest, RepliesThatAreNoOkSayWhatTheyAre) {
    struct Case {
        const char* name;
        ByteVec command;
        ByteVec reply;
        std::string text;
        std::string json;
    };
    const ByteVec stats = text("Uptime: 5  Threads: 1  Questions: 2");
    const Case cases[] = {
        {"statistics", command(9), mysql_packet(1, stats),
         "COM_STATISTICS <text 35 bytes, 39 bytes",
         R"("command":"COM_STATISTICS","text_bytes":35,"warnings":0,"bytes_out":39,)"},
        {"field list", command(4, std::string("t") + '\0'),
         mysql_packet(1, field_def("shop", "t", "id", 3, 11)) +
             mysql_packet(2, field_def("shop", "t", "v", 253, 80)) + mysql_packet(3, end_packet()),
         "COM_FIELD_LIST: t <columns 2, ", R"("columns":2,"warnings":0,"bytes_out")"},
        {"set option", hex("1b 01 00"), mysql_packet(1, end_packet(0x0002, 3)),
         "COM_Set option <end warnings 3, 9 bytes",
         R"("command":"COM_Set option","warnings":3,"bytes_out":9,)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool json : {false, true}) {
            begin_log(json);
            log_in();
            const std::string login = output();
            EXPECT_NE(login.find(json
                                     ? R"("command":"LOGIN","ok":true,"warnings":0,"bytes_out":11,)"
                                     : "LOGIN <ok, 11 bytes, took 0.200 ms>\n"),
                      std::string::npos)
                << login;
            client(1000, mysql_packet(0, c.command));
            server(1100, c.reply);
            const std::string o = output();
            EXPECT_NE(o.find(json ? c.json : c.text), std::string::npos) << o;
            EXPECT_EQ(o.find("affected"), std::string::npos) << o;
        }
    }
}

// A known mix on three connections: app in shop, bob in stock, and eve,
// whose login fails; each filter keeps what it names, the values of one
// option are alternatives, the options all hold at once, and the digest
// profiles the same commands.
class QueryLogFilterTest : public QueryLogTest {
  protected:
    static constexpr uint16_t kApp = 40112, kBob = 40300, kEve = 40400;
    void on(uint16_t port, bool from_client_side, int64_t at, const ByteVec& payload) {
        frame(from_client_side, at, payload, port);
        (from_client_side ? client_bytes : server_bytes) += payload.size();
    }
    void log_in_as(uint16_t port, std::string_view user, std::string_view db, int64_t at) {
        on(port, false, at, mysql_packet(0, greeting("10.11.6-MariaDB", port)));
        on(port, true, at + 100, mysql_packet(1, login_reply(user, db)));
    }
    void run_mix() {
        log_in_as(kApp, "app", "shop", 0);
        on(kApp, false, 300, mysql_packet(2, ok_packet()));
        on(kApp, true, 1000, mysql_packet(0, command(3, "SELECT 1")));
        on(kApp, false, 1100,
           mysql_packet(1, hex("01")) + mysql_packet(2, field_def("", "", "1", 8, 1)) +
               mysql_packet(3, end_packet()) + mysql_packet(4, hex("01 31")) +
               mysql_packet(5, end_packet()));
        on(kApp, true, 2000, mysql_packet(0, command(3, "DROP TABLE nope")));
        on(kApp, false, 5000, mysql_packet(1, error_packet(1051, "42S02", "Unknown table")));
        on(kApp, true, 6000, mysql_packet(0, command(14)));
        on(kApp, false, 6100, mysql_packet(1, ok_packet()));
        log_in_as(kBob, "bob", "stock", 10000);
        on(kBob, false, 10300, mysql_packet(2, ok_packet()));
        on(kBob, true, 11000, mysql_packet(0, command(3, "SELECT 2")));
        on(kBob, false, 13000, mysql_packet(1, ok_packet()));
        // A quit gets no reply and no line, but counts.
        on(kBob, true, 14000, mysql_packet(0, command(1)));
        log_in_as(kEve, "eve", "", 20000);
        on(kEve, false, 20150, mysql_packet(2, error_packet(1045, "28000", "Access denied")));
        end_connections(ctx, 0);
    }
    // Each line's "who COMMAND[: text]", without the time, client and outcome.
    static std::vector<std::string> commands_of(const std::string& log) {
        std::vector<std::string> got;
        for (const std::string& line : lines_of(log)) {
            const size_t who = line.find("thd ");
            got.push_back(line.substr(who, line.find(" <") - who));
        }
        return got;
    }
    uint64_t client_bytes = 0;
    uint64_t server_bytes = 0;
};

const std::string kAppLogin = "thd 40112 app@shop LOGIN";
const std::string kSelect1 = "thd 40112 app@shop COM_QUERY: SELECT 1";
const std::string kDrop = "thd 40112 app@shop COM_QUERY: DROP TABLE nope";
const std::string kPing = "thd 40112 app@shop COM_PING";
const std::string kBobLogin = "thd 40300 bob@stock LOGIN";
const std::string kSelect2 = "thd 40300 bob@stock COM_QUERY: SELECT 2";
const std::string kEveLogin = "thd 40400 eve@ LOGIN";

TEST_F(QueryLogFilterTest, EachFilterKeepsWhatItNames) {
    struct Case {
        const char* name;
        std::vector<std::string> users, dbs, commands;
        bool errors;
        int64_t slow_us;
        const char* match;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"none",
         {},
         {},
         {},
         false,
         0,
         nullptr,
         {kAppLogin, kSelect1, kDrop, kPing, kBobLogin, kSelect2, kEveLogin}},
        {"one user", {"app"}, {}, {}, false, 0, nullptr, {kAppLogin, kSelect1, kDrop, kPing}},
        {"two users", {"bob", "eve"}, {}, {}, false, 0, nullptr, {kBobLogin, kSelect2, kEveLogin}},
        {"a user nobody is", {"App"}, {}, {}, false, 0, nullptr, {}},
        {"a database", {}, {"stock"}, {}, false, 0, nullptr, {kBobLogin, kSelect2}},
        {"no database", {}, {""}, {}, false, 0, nullptr, {kEveLogin}},
        {"a command", {}, {}, {"COM_QUERY"}, false, 0, nullptr, {kSelect1, kDrop, kSelect2}},
        {"commands by other names",
         {},
         {},
         {"ping", "Login"},
         false,
         0,
         nullptr,
         {kAppLogin, kPing, kBobLogin, kEveLogin}},
        {"failures", {}, {}, {}, true, 0, nullptr, {kDrop, kEveLogin}},
        {"failures of a user", {"app"}, {}, {}, true, 0, nullptr, {kDrop}},
        {"a command in a database",
         {},
         {"shop", "stock"},
         {"QUERY"},
         false,
         0,
         nullptr,
         {kSelect1, kDrop, kSelect2}},
        {"slow ones of a user", {"bob"}, {}, {}, false, 1000, nullptr, {kSelect2}},
        {"slow failures", {}, {}, {}, true, 1000, nullptr, {kDrop}},
        {"a text of a user", {"bob"}, {}, {}, false, 0, "^SELECT", {kSelect2}},
        {"options that exclude each other", {"app"}, {"stock"}, {}, false, 0, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int mode = 0; mode < 3; ++mode) {
            reset_capture_state(ctx);
            op = Options{};
            op.time = Options::Time::epoch;
            op.queries = mode == 0;
            op.json = mode == 1;
            op.digest = mode == 2;
            op.log = true;
            op.users = c.users;
            op.dbs = c.dbs;
            for (const std::string& name : c.commands)
                ASSERT_TRUE(add_command_filter(op, name)) << name;
            op.errors_only = c.errors;
            op.slow_us = c.slow_us;
            std::string why;
            if (c.match != nullptr) {
                ASSERT_TRUE(set_match(op, c.match, why)) << why;
            }
            run_mix();
            if (mode == 0) {
                EXPECT_EQ(commands_of(output()), c.kept);
            } else if (mode == 1) {
                EXPECT_EQ(lines_of(output()).size(), c.kept.size());
            } else {
                print_digest(ctx);
                const std::string o = output();
                EXPECT_EQ(o.rfind("Digest: " + std::to_string(c.kept.size()) + " statements", 0),
                          0u)
                    << o;
            }
        }
    }
}

// The names --command takes: the log's, with or without COM_, in any case,
// '_' for a blank; the names of no command are refused.
TEST_F(QueryLogTest, CommandNamesAreTheLogs) {
    struct Case {
        const char* given;
        std::vector<uint8_t> kinds;
    };
    const Case cases[] = {
        {"COM_QUERY", {COM_QUERY}},
        {"query", {COM_QUERY}},
        {"Com_Execute", {COM_EXECUTE}},
        {"LOGIN", {kLoginCommand}},
        {"tls", {kTlsCommand}},
        {"COM_Binlog Dump", {COM_BINLOG_DUMP}},
        {"binlog_dump_gtid", {COM_BINLOG_DUMP_GTID}},
        {"SET_OPTION", {COM_SET_OPTION}},
        {"COM_LOGIN", {}},
        {"COM_", {}},
        {"", {}},
        {"SELECT", {}},
        {"COM_QUERY ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        op.commands.reset();
        EXPECT_EQ(add_command_filter(op, c.given), !c.kinds.empty());
        for (uint8_t kind : c.kinds)
            EXPECT_TRUE(op.commands.test(kind));
        EXPECT_EQ(op.commands.count(), c.kinds.size());
    }
}

// After the statistics line, in the log modes: what the capture held, every
// command whatever the filters, its bytes each way as the test sent them.
TEST_F(QueryLogFilterTest, SummaryCountsEveryCommandSeen) {
    op.users = {"nobody"};
    run_mix();
    EXPECT_EQ(output(), "");
    print_totals(ctx);
    const std::string bytes = "client " + std::to_string(client_bytes) + " bytes, server " +
                              std::to_string(server_bytes) + " bytes\n";
    EXPECT_EQ(output(), std::to_string(ctx.total_mysql_pkts) + " MySQL packets captured (" +
                            std::to_string(client_bytes + server_bytes) +
                            " bytes)\n"
                            "summary: 3 connections, 8 commands, 2 errors, 1 failed login, " +
                            bytes +
                            "summary: commands COM_QUERY x3, LOGIN x3, COM_PING x1, COM_QUIT x1\n"
                            "summary: errors 1045 x1, 1051 x1\n");

    begin_log(true);
    client_bytes = server_bytes = 0;
    run_mix();
    output();
    print_totals(ctx);
    const std::vector<std::string> lines = lines_of(output());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              R"({"summary":{"connections":3,"commands":{"COM_QUERY":3,"LOGIN":3,)"
              R"("COM_PING":1,"COM_QUIT":1},"errors":{"1045":1,"1051":1},"failed_logins":1,)"
              R"("client_bytes":)" +
                  std::to_string(client_bytes) + R"(,"server_bytes":)" +
                  std::to_string(server_bytes) + "}}");

    // Neither the packet view nor the digest alone sums up.
    reset_capture_state(ctx);
    op.json = false;
    op.digest = true;
    run_mix();
    output();
    print_totals(ctx);
    EXPECT_EQ(output().find("summary:"), std::string::npos);
}

// A hang-up logs the commands still waiting as unanswered before the
// statistics and the summary, then forgets them with everything else.
TEST_F(QueryLogTest, HangUpLogsTheCommandsStillWaiting) {
    log_in();
    const ByteVec query = mysql_packet(0, command(3, "SELECT SLEEP(60)"));
    client(1000, query);
    output();
    log_waiting_commands(ctx);
    hang_up(ctx);
    const size_t from_client = mysql_packet(1, login_reply()).size() + query.size();
    const size_t from_server =
        mysql_packet(0, greeting()).size() + mysql_packet(2, ok_packet()).size();
    EXPECT_EQ(output(),
              "1700000000.001000 " + kWho +
                  "COM_QUERY: SELECT SLEEP(60) <unanswered>\n"
                  "4 MySQL packets captured (" +
                  std::to_string(from_client + from_server) +
                  " bytes)\n"
                  "summary: 1 connection, 2 commands, 0 errors, 0 failed logins, client " +
                  std::to_string(from_client) + " bytes, server " + std::to_string(from_server) +
                  " bytes\n"
                  "summary: commands COM_QUERY x1, LOGIN x1\n"
                  "Connection tracking has been reset\n");
    end_connections(ctx, 0);
    print_totals(ctx);
    EXPECT_EQ(output(), "0 MySQL packets captured (0 bytes)\n"
                        "summary: 0 connections, 0 commands, 0 errors, 0 failed logins, client 0 "
                        "bytes, server 0 bytes\n");
}

// Statements and rows as every mode shows them: a password as <secret>
// unless --show-secrets; with --redact statements as their fingerprints,
// no execute parameters and row values by their length.
// --dump shows the statement's bytes, the secret's as "**" each.
struct ShownCase {
    const char* name;
    bool packets, queries, json, slowlog, digest, dump;
    bool show_secrets;
};

const ShownCase kShownModes[] = {
    {"packet_view", true, false, false, false, false, false, false},
    {"queries", false, true, false, false, false, false, false},
    {"json", false, false, true, false, false, false, false},
    {"slowlog", false, false, false, true, false, false, false},
    {"digest", false, false, false, false, true, false, false},
    {"dump", true, false, false, false, false, true, false},
    {"packet_view_shown", true, false, false, false, false, false, true},
    {"queries_shown", false, true, false, false, false, false, true},
    {"json_shown", false, false, true, false, false, false, true},
    {"slowlog_shown", false, false, false, true, false, false, true},
    {"digest_shown", false, false, false, false, true, false, true},
    {"dump_shown", true, false, false, false, false, true, true},
};

class ShownTexts : public QueryLogTest, public ::testing::WithParamInterface<ShownCase> {
  protected:
    void SetUp() override {
        QueryLogTest::SetUp();
        const ShownCase& c = GetParam();
        op.queries = c.queries;
        op.json = c.json;
        op.slowlog = c.slowlog;
        op.digest = c.digest;
        op.log = !c.packets;
        op.dump = c.dump;
        op.show_secrets = c.show_secrets;
    }
    // The packet view prints what it decodes; the log modes drop it.
    void send(bool from_client_side, int64_t at, const ByteVec& payload) {
        if (op.log) return frame(from_client_side, at, payload);
        feed(ether_frame(from_client_side ? from_client() : from_server(), payload), 0, kT0 + at);
    }
    std::string everything() {
        if (op.digest) print_digest(ctx);
        return output();
    }
};

TEST_P(ShownTexts, PasswordsShowAsSecretUnlessAsked) {
    const std::string_view statements[] = {
        "ALTER USER bob@'%' IDENTIFIED BY 'bobpw'",
        "SET PASSWORD FOR bob = PASSWORD('bobpw')",
        "CHANGE MASTER TO MASTER_PASSWORD='bobpw'",
    };
    send(false, 0, mysql_packet(0, greeting()));
    send(true, 100, mysql_packet(1, login_reply()));
    send(false, 300, mysql_packet(2, ok_packet()));
    int64_t at = 1000;
    for (const std::string_view sql : statements) {
        send(true, at, mysql_packet(0, command(3, sql)));
        send(false, at + 100, mysql_packet(1, ok_packet()));
        at += 1000;
    }
    const std::string o = everything();
    const std::string secret = GetParam().dump ? "62 6f 62 70 77" : "bobpw";
    if (GetParam().show_secrets) {
        EXPECT_NE(o.find(secret), std::string::npos) << o;
        return;
    }
    EXPECT_EQ(o.find(secret), std::string::npos) << o;
    if (GetParam().dump) {
        // 'bobpw' and its quotes; MASTER_PASSWORD='bobpw' ends its packet.
        EXPECT_NE(o.find("42 59 20 ** ** ** ** ** ** ** ::DUMP::"), std::string::npos) << o;
        return;
    }
    EXPECT_NE(o.find("IDENTIFIED BY <secret>"), std::string::npos) << o;
    if (GetParam().digest) return; // the others' example is another statement's
    EXPECT_NE(o.find("= PASSWORD(<secret>)"), std::string::npos) << o;
    EXPECT_NE(o.find("MASTER_PASSWORD=<secret>"), std::string::npos) << o;
}

std::string shown_name(const ::testing::TestParamInfo<ShownCase>& p) {
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, ShownTexts, ::testing::ValuesIn(kShownModes), shown_name);

// A prepared statement's secret stays hidden in every command on it.
TEST_F(QueryLogTest, PreparedStatementsHideTheirSecrets) {
    log_in();
    client(1000, mysql_packet(0, command(22, "CREATE USER u IDENTIFIED BY 'pw'")));
    server(1100, mysql_packet(1, prepare_ok(1, 0, 0)));
    client(2000, mysql_packet(0, execute(1) + hex("00")));
    server(2100, mysql_packet(1, ok_packet()));
    client(3000, mysql_packet(0, hex("1a") + le(1, 4)));
    server(3100, mysql_packet(1, ok_packet()));
    const std::string o = output();
    EXPECT_EQ(o.find("'pw'"), std::string::npos) << o;
    for (const std::string_view command : {"COM_PREPARE", "COM_EXECUTE", "COM_RESET_STMT"})
        EXPECT_NE(o.find(std::string(command) + ": CREATE USER u IDENTIFIED BY <secret> <"),
                  std::string::npos)
            << command << ":\n"
            << o;
}

TEST_F(QueryLogTest, RedactShowsFingerprintsAndNoValues) {
    op.redact = true;
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT name FROM t WHERE id = 42 AND k = 'key'")));
    server(1100, mysql_packet(1, ok_packet()));
    client(2000, mysql_packet(0, command(22, "INSERT INTO t VALUES (?, 'x')")));
    server(2100, mysql_packet(1, prepare_ok(1, 0, 1)) +
                     mysql_packet(2, field_def("", "", "?", 3, 11)) +
                     mysql_packet(3, end_packet()));
    client(3000, mysql_packet(0, execute(1) + hex("00 01 03 00") + le(7, 4)));
    server(3100, mysql_packet(1, ok_packet(1)));
    const std::string o = output();
    EXPECT_NE(o.find("COM_QUERY: select name from t where id = ? and k = ? <"), std::string::npos)
        << o;
    EXPECT_NE(o.find("COM_EXECUTE: insert into t values (?+) <affected"), std::string::npos) << o;
    EXPECT_EQ(o.find("key"), std::string::npos) << o;
    EXPECT_EQ(o.find("params"), std::string::npos) << o;

    // The packet view: rows by their length.
    op.queries = false;
    op.log = false;
    feed(ether_frame(from_client(), mysql_packet(0, command(3, "SELECT 'secret value'"))), 0,
         kT0 + 4000);
    feed(ether_frame(from_server(), mysql_packet(1, hex("01")) +
                                        mysql_packet(2, field_def("", "", "v", 253, 12)) +
                                        mysql_packet(3, end_packet()) +
                                        mysql_packet(4, lenenc_str("secret value")) +
                                        mysql_packet(5, end_packet())),
         0, kT0 + 4100);
    const std::string packets = output();
    EXPECT_NE(packets.find("COM_QUERY: select ?"), std::string::npos) << packets;
    EXPECT_NE(packets.find("|| <12 bytes> ||"), std::string::npos) << packets;
    EXPECT_EQ(packets.find("secret value"), std::string::npos) << packets;
}

// A statement is logged whole up to 1 MiB, and its fingerprint made from
// all of it; past that it is cut and marked.
TEST_F(QueryLogTest, LongStatementsAreLoggedWhole) {
    op.queries = true;
    op.json = true;
    op.digest = true;
    log_in();
    output();
    const auto send_long = [&](int64_t at, const std::string& sql) {
        const ByteVec packet = mysql_packet(0, command(3, sql));
        constexpr size_t kFrame = 32000;
        for (size_t i = 0; i < packet.size(); i += kFrame)
            client(at, ByteVec(packet.begin() + static_cast<std::ptrdiff_t>(i),
                               packet.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(packet.size(), i + kFrame))));
        server(at + 100, mysql_packet(1, ok_packet()));
    };
    const std::string head = "SELECT '" + std::string(100000, 'a') + "' FROM ";
    send_long(1000, head + "t1");
    send_long(2000, head + "t2");
    const std::string o = output();
    EXPECT_NE(o.find(head + "t1 <affected"), std::string::npos);
    EXPECT_NE(o.find("\"query\":\"" + head + "t2\""), std::string::npos);
    EXPECT_EQ(o.find("query_cut"), std::string::npos);
    EXPECT_EQ(o.find("::TRUNC::"), std::string::npos);
    print_digest(ctx);
    const std::string digest = output();
    EXPECT_NE(digest.find("3 statements, 3 fingerprints"), std::string::npos) << digest;

    const std::string huge = "SELECT '" + std::string(kMaxLoggedStatement, 'b') + "'";
    send_long(3000, huge);
    const std::string cut = output();
    const std::string kept = huge.substr(0, kMaxLoggedStatement);
    EXPECT_NE(cut.find(": " + kept + "::TRUNC:: <affected"), std::string::npos);
    EXPECT_NE(cut.find("\"query\":\"" + kept + "\",\"query_cut\":true"), std::string::npos);
}

// A connection's texts are decoded from its character set into UTF-8: the
// login's collation, then SET NAMES once its OK comes (not after an
// Error), and the server's session state.
TEST_F(QueryLogTest, TextsAreDecodedFromTheConnectionsCharacterSet) {
    ByteVec latin1_login = login_reply();
    latin1_login[8] = 8; // latin1_swedish_ci
    server(0, mysql_packet(0, greeting()));
    client(100, mysql_packet(1, latin1_login));
    server(300, mysql_packet(2, ok_packet()));
    client(1000, mysql_packet(0, command(3, "SELECT '\xe9t\xe9 \x81'")));
    server(1100, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find("COM_QUERY: SELECT 'été \\x81' <"), std::string::npos);

    client(2000, mysql_packet(0, command(3, "SET NAMES cp1251")));
    server(2100, mysql_packet(1, error_packet(1115, "42000", "Unknown")));
    client(3000, mysql_packet(0, command(3, "SELECT '\xe9'")));
    server(3100, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find("COM_QUERY: SELECT 'é' <"), std::string::npos);

    client(4000, mysql_packet(0, command(3, "SET NAMES cp1251")));
    server(4100, mysql_packet(1, ok_packet()));
    client(5000, mysql_packet(0, command(3, "SELECT '\xe9'")));
    server(5100, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find("COM_QUERY: SELECT 'й' <"), std::string::npos);

    // The packet view decodes rows as well.
    op.queries = false;
    op.log = false;
    feed(ether_frame(from_client(), mysql_packet(0, command(3, "SELECT v FROM t"))), 0, kT0 + 6000);
    feed(ether_frame(from_server(), mysql_packet(1, hex("01")) +
                                        mysql_packet(2, field_def("", "t", "v", 253, 12)) +
                                        mysql_packet(3, end_packet()) +
                                        mysql_packet(4, lenenc_str("\xcf\xf0\xe8")) +
                                        mysql_packet(5, end_packet())),
         0, kT0 + 6100);
    EXPECT_NE(output().find("|| При ||"), std::string::npos);
}

TEST_F(QueryLogTest, SessionStateNamesTheClientsCharacterSet) {
    constexpr uint64_t kTracking = 0x008fa68d; // session tracking
    server(0, mysql_packet(0, greeting("10.11.6-MariaDB", 5, 0xffffffff)));
    client(100, mysql_packet(1, login_reply("app", "shop", kTracking)));
    server(300, mysql_packet(2, ok_packet()));
    client(1000, mysql_packet(0, command(3, "SET @@character_set_client = @x")));
    const ByteVec variable = lenenc_str("character_set_client") + lenenc_str("latin2");
    const ByteVec state = hex("00") + lenenc_int(variable.size()) + variable;
    server(1100,
           mysql_packet(1, hex("00 00 00 02 40 00 00 00") + lenenc_int(state.size()) + state));
    client(2000, mysql_packet(0, command(3, "SELECT '\xb1'")));
    server(2100, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find("COM_QUERY: SELECT 'ą' <"), std::string::npos);
}

// The slow log (--slowlog): an entry per answered command, as a server
// writes its own.
class SlowLogTest : public QueryLogTest {
  protected:
    void SetUp() override {
        QueryLogTest::SetUp();
        op.queries = false;
        op.slowlog = true;
    }
    // The header of an entry sent at kT0 + at, after the login of
    // connection 5 as app.
    static std::string header(std::string_view time, std::string_view query_time, int rows) {
        return "# Time: 2023-11-14T22:13:20." + std::string(time) +
               "Z\n# User@Host: app[app] @  [10.0.0.7]  Id: 5\n# Query_time: " +
               std::string(query_time) +
               "  Lock_time: 0.000000 Rows_sent: " + std::to_string(rows) + "  Rows_examined: 0\n";
    }
};

TEST_F(SlowLogTest, AnEntryPerAnsweredCommand) {
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT id FROM t")));
    server(1400, ids_one_and_two());
    client(2000, mysql_packet(0, command(3, "SELECT * FROM nope")));
    server(2100, no_such_table());
    client(3000, mysql_packet(0, command(2, "other")));
    server(3050, mysql_packet(1, ok_packet()));
    client(4000, mysql_packet(0, command(3, "SELECT 2")));
    server(4100, mysql_packet(1, ok_packet()));
    client(5000, mysql_packet(0, command(14)));
    // The schema is named at the first entry and where it changes; a
    // command without SQL is the server's comment line; one without an
    // answer (the ping) has no entry.
    EXPECT_EQ(output(), header("000100", "0.000200", 0) +
                            "# Errno: 0  Bytes_sent: 11  Bytes_received: " +
                            std::to_string(login_reply().size() + 4) +
                            "\nuse shop;\n"
                            "SET timestamp=1700000000;\n# administrator command: Connect;\n" +
                            header("001000", "0.000400", 2) +
                            "# Errno: 0  Bytes_sent: 71  Bytes_received: 21\n"
                            "SET timestamp=1700000000;\nSELECT id FROM t;\n" +
                            header("002000", "0.000100", 0) +
                            "# Errno: 1146  Bytes_sent: 44  Bytes_received: 23\n"
                            "SET timestamp=1700000000;\nSELECT * FROM nope;\n" +
                            header("003000", "0.000050", 0) +
                            "# Errno: 0  Bytes_sent: 11  Bytes_received: 10\n"
                            "SET timestamp=1700000000;\n# administrator command: Init DB;\n" +
                            header("004000", "0.000100", 0) +
                            "# Errno: 0  Bytes_sent: 11  Bytes_received: 13\nuse other;\n"
                            "SET timestamp=1700000000;\nSELECT 2;\n");
}

// An execute is its statement with the values where the placeholders
// stand, strings escaped as the server escapes them; a ? inside quotes,
// a backquoted name or a comment is no placeholder.
TEST_F(SlowLogTest, ExecutesShowTheirStatementWithTheValuesPutIn) {
    struct Case {
        const char* name;
        std::string_view statement;
        ByteVec values; // NULL bitmap, types, values
        uint16_t params;
        std::string_view shows;
    };
    const Case cases[] = {
        {"number, string, NULL", "INSERT INTO t VALUES (?, ?, ?)",
         hex("04 01  08 00  fe 00  fe 00") + le(42, 8) + hex("04 69 74 27 73"), 3,
         "INSERT INTO t VALUES (42, 'it\\'s', NULL);"},
        {"escapes of the server's log", "SELECT ?",
         hex("00 01 fe 00") + hex("07 61 5c 22 0a 0d 00 1a"), 1, "SELECT 'a\\\\\\\"\\n\\r\\0\\Z';"},
        {"question marks that are no placeholders",
         "SELECT '?', \"?\", `?`, ? /* ? */ -- ?\n, ? # ?",
         hex("00 01 08 00 08 00") + le(1, 8) + le(2, 8), 2,
         "SELECT '?', \"?\", `?`, 1 /* ? */ -- ?\n, 2 # ?;"},
        {"a quote doubled and escaped inside a string", "SELECT 'it''s \\' ?', ?",
         hex("00 01 08 00") + le(7, 8), 1, "SELECT 'it''s \\' ?', 7;"},
    };
    log_in();
    uint32_t stmt = 1;
    int64_t at = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client(at, mysql_packet(0, command(22, c.statement)));
        ByteVec reply = mysql_packet(1, prepare_ok(stmt, 0, c.params));
        for (uint8_t k = 0; k < c.params; ++k)
            reply =
                reply + mysql_packet(static_cast<uint8_t>(2 + k), field_def("", "", "?", 253, 0));
        server(at + 100, reply + mysql_packet(static_cast<uint8_t>(2 + c.params), end_packet()));
        output();
        client(at + 200, mysql_packet(0, execute(stmt) + c.values));
        server(at + 300, mysql_packet(1, ok_packet()));
        const std::string o = output();
        EXPECT_EQ(o.substr(o.rfind("SET timestamp=1700000000;\n") + 26),
                  std::string(c.shows) + "\n");
        ++stmt;
        at += 1000;
    }
}

// Who ran it is unknown for a connection picked up after its login: "?" and
// Id 0; the slow log goes with neither of the other formats' lines.
TEST_F(SlowLogTest, UnknownUserAndConnection) {
    client(1000, mysql_packet(0, command(3, "SELECT 1")));
    server(1200, mysql_packet(1, ok_packet()));
    const std::string o = output();
    EXPECT_EQ(o.substr(0, o.find("# Query_time")),
              "# Time: 2023-11-14T22:13:20.001000Z\n# User@Host: ?[?] @  [10.0.0.7]  Id: 0\n");
    EXPECT_NE(o.find("\nSELECT 1;\n"), std::string::npos);
    EXPECT_EQ(o.find("use "), std::string::npos);
}

} // namespace
} // namespace dbtrawl::test
