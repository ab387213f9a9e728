// End to end: a MariaDB replica (semi-synchronous, by GTID) and
// mariadb-binlog --read-from-remote-server (plain, non-blocking) read the
// binlog of a primary on the loopback interface while dbtrawl watches the
// primary's port; every binlog event dbtrawl shows is checked against the
// primary's binlog file as mariadb-binlog prints it: type, position, size and
// what the event holds.
// Needs root (live capture); skipped otherwise.
#include <map>
#include <regex>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

// The primary's writes: a DDL, a statement, a transaction, a row of about
// 100 kB, rows logged as statements and as rows.
const std::vector<std::string> kWrites = {
    "CREATE TABLE replicated (id INT PRIMARY KEY, v LONGBLOB)",
    "INSERT INTO replicated VALUES (1, 'one')",
    "BEGIN; INSERT INTO replicated VALUES (2, 'two'); UPDATE replicated SET v = 'uno' WHERE id = "
    "1; COMMIT",
    "INSERT INTO replicated VALUES (3, REPEAT('x', 100000))",
    "SET SESSION binlog_format = STATEMENT; UPDATE replicated SET v = 'dos' WHERE id = 2",
    "DELETE FROM replicated WHERE id = 3",
};

// An event as mariadb-binlog prints its header line: "#261226  0:35:55
// server id 1  end_log_pos 2141 CRC32 0x01115544 \tXid = 49", and the lines
// after it up to the next event's "# at".
struct OracleEvent {
    unsigned long start = 0;
    unsigned long end = 0;
    std::string what; // the text after the tab
    std::string text; // the lines that follow
};

std::vector<OracleEvent> read_binlog(const std::string& printed) {
    static const std::regex header(
        R"(^#\d{6} +\d+:\d\d:\d\d server id \d+ +end_log_pos (\d+) .*?\t(.*)$)");
    std::vector<OracleEvent> events;
    unsigned long last_end = 4; // a binlog file starts with its 4-byte magic
    for (const std::string& line : lines_of(printed)) {
        std::smatch m;
        if (std::regex_match(line, m, header)) {
            const unsigned long end = std::stoul(m[1]);
            events.push_back({last_end, end, m[2], {}});
            last_end = end;
        } else if (!events.empty() && !line.starts_with("# at ")) {
            events.back().text += line + "\n";
        }
    }
    return events;
}

// dbtrawl's line of an event.
struct ShownEvent {
    std::string type;
    unsigned long pos = 0;
    unsigned long size = 0;
    bool artificial = false;
    bool semi_sync = false;
    std::string what;
};

std::optional<ShownEvent> shown_event(const std::string& text) {
    static const std::regex line(
        R"(^Binlog ([A-Z_0-9]+|type \d+) <server \d+, pos (\d+), (\d+) bytes?(, artificial)?(, semi-sync)?(, ack asked)?>(?: (.*))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, line)) return std::nullopt;
    return ShownEvent{m[1], std::stoul(m[2]), std::stoul(m[3]), m[4].matched, m[5].matched, m[7]};
}

// What mariadb-binlog calls each type, at the start of its header's text.
const std::map<std::string, std::string> kOracleNames = {
    {"FORMAT_DESCRIPTION", "Start: binlog v 4"},
    {"GTID_LIST", "Gtid list"},
    {"BINLOG_CHECKPOINT", "Binlog checkpoint"},
    {"GTID", "GTID "},
    {"QUERY", "Query"},
    {"XID", "Xid = "},
    {"ANNOTATE_ROWS", "Annotate_rows:"},
    {"TABLE_MAP", "Table_map: "},
    {"WRITE_ROWS_V1", "Write_rows: "},
    {"UPDATE_ROWS_V1", "Update_rows: "},
    {"DELETE_ROWS_V1", "Delete_rows: "},
    {"ROTATE", "Rotate to "},
    {"STOP", "Stop"},
};

// Whether dbtrawl's text of the event says what mariadb-binlog does.
bool same_content(const ShownEvent& e, const OracleEvent& o) {
    if (e.type == "GTID") return o.what.starts_with("GTID " + e.what);
    if (e.type == "XID") return o.what == "Xid = " + e.what.substr(std::string("xid ").size());
    if (e.type == "ANNOTATE_ROWS") return o.text.find("#Q> " + e.what + "\n") != std::string::npos;
    if (e.type == "TABLE_MAP") {
        const size_t dot = e.what.find('.');
        return o.what.starts_with("Table_map: `" + e.what.substr(0, dot) + "`.`" +
                                  e.what.substr(dot + 1) + "`");
    }
    if (e.type == "QUERY") {
        // "shop: STATEMENT", or the statement alone; mariadb-binlog prints
        // the statement on a line of its own, "/*!*/;" after it.
        const size_t colon = e.what.find(": ");
        const std::string statement =
            colon == std::string::npos ? e.what : e.what.substr(colon + 2);
        return o.text.find("\n" + statement + "\n/*!*/;") != std::string::npos ||
               o.text.starts_with(statement + "\n/*!*/;");
    }
    if (e.type == "FORMAT_DESCRIPTION")
        return o.what.find("server v " + e.what.substr(0, e.what.find(','))) != std::string::npos;
    return true;
}

class ReplicationTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        primary_ = new Server(new_server());
        launch_server(*primary_, {}, {}, false, "--server-id 1 --log-bin ROW");
        replica_ = new Server(new_server());
        launch_server(*replica_, {}, {}, false, "--server-id 2");
        if (!primary_->failure.empty() || !replica_->failure.empty()) return;
        // The replica has the schema of its own: the primary's binlog starts
        // after it.
        failure_ = root_sql(*primary_, "RESET MASTER; SET GLOBAL rpl_semi_sync_master_enabled = 1;"
                                       "SET GLOBAL rpl_semi_sync_master_timeout = 30000");
        if (failure_.empty()) capture_ = capture(*primary_, "replication", replicate);
    }
    static void TearDownTestSuite() {
        for (Server* s : {replica_, primary_}) {
            if (s != nullptr) stop_server(*s);
            delete s;
        }
        replica_ = primary_ = nullptr;
        capture_.reset();
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        ASSERT_TRUE(primary_->failure.empty()) << primary_->failure;
        ASSERT_TRUE(replica_->failure.empty()) << replica_->failure;
        ASSERT_TRUE(failure_.empty()) << failure_;
        ASSERT_TRUE(capture_.has_value());
        ASSERT_TRUE(capture_->failures.empty()) << joined(capture_->failures);
    }

    // Runs SQL as root over the server's socket: empty, or why it failed.
    static std::string root_sql(const Server& s, const std::string& sql,
                                std::string* out = nullptr) {
        const test::RunResult r = test::run_command("mariadb --no-defaults -N --socket='" +
                                                    s.socket + "' -u root shop -e \"" + sql + "\"");
        if (out != nullptr) *out = r.out;
        return r.status == 0 ? std::string{} : sql + ": " + r.err;
    }

    static void replicate(Problems& failures) {
        const Server& p = *primary_;
        const Server& r = *replica_;
        auto must = [&](const std::string& why) {
            if (!why.empty()) failures.push_back(why);
            return why.empty();
        };
        if (!must(root_sql(r, "SET GLOBAL rpl_semi_sync_slave_enabled = 1; CHANGE MASTER TO "
                              "MASTER_HOST='" +
                                  p.host + "', MASTER_PORT=" + p.port +
                                  ", MASTER_USER='repl', MASTER_PASSWORD='" +
                                  std::getenv("DBTRAWL_TEST_PASSWORD") +
                                  "', MASTER_USE_GTID=slave_pos; START SLAVE")))
            return;
        for (const std::string& w : kWrites)
            if (!must(root_sql(p, w))) return;
        std::string position;
        if (!must(root_sql(p, "SELECT @@gtid_binlog_pos", &position))) return;
        position.erase(position.find_last_not_of('\n') + 1);
        std::string waited;
        if (!must(root_sql(r, "SELECT MASTER_GTID_WAIT('" + position + "', 30)", &waited))) return;
        if (waited != "0\n") failures.push_back("the replica did not reach " + position);
        must(root_sql(r, "STOP SLAVE"));
        // A plain, non-blocking dump of the whole file, which ends with an End.
        Spawn dump{{"mariadb-binlog", "--no-defaults", "--read-from-remote-server", "--skip-ssl",
                    "-h", p.host, "-P", p.port, "-u", "repl",
                    std::string("-p") + std::getenv("DBTRAWL_TEST_PASSWORD"), "binlog.000001"},
                   {},
                   {}};
        run_client(p, "remote-binlog", dump, failures);
    }

    static const Capture& captured() { return *capture_; }
    static const Server& primary() { return *primary_; }

    // The events of the connection whose dump command starts with lead.
    static std::vector<std::string> stream_of(const std::string& lead) {
        const Output o = parse_output(captured().live);
        uint16_t port = 0;
        for (const Packet& k : o.packets)
            if (k.from_client && k.text.starts_with(lead)) port = k.client_port;
        std::vector<std::string> stream;
        bool after_dump = false;
        for (const Packet& k : o.packets) {
            if (k.client_port != port) continue;
            if (k.from_client && k.text.starts_with("COM_Binlog Dump")) after_dump = true;
            if (after_dump) stream.push_back(k.text);
        }
        return stream;
    }

    static std::vector<OracleEvent> oracle() {
        const test::RunResult r =
            test::run_command("mariadb-binlog --no-defaults --base64-output=decode-rows '" +
                              primary().path("data/binlog.000001") + "'");
        return read_binlog(r.out);
    }

    static inline Server* primary_ = nullptr;
    static inline Server* replica_ = nullptr;
    static inline std::string failure_;
    static inline std::optional<Capture> capture_;
};

// Each event line of a stream names an event of the binlog, in order, with
// its position, size and content; every event of the file is shown, but for
// the ANNOTATE_ROWS events that a dump that did not ask for them lacks.
void check_stream(const std::vector<std::string>& stream, std::vector<OracleEvent> binlog,
                  bool semi_sync) {
    ASSERT_FALSE(stream.empty());
    if (stream[0].find(", annotate rows") == std::string::npos)
        std::erase_if(binlog,
                      [](const OracleEvent& o) { return o.what.starts_with("Annotate_rows:"); });
    size_t next = 0;
    for (const std::string& text : stream) {
        const std::optional<ShownEvent> e = shown_event(text);
        if (!e) continue;
        EXPECT_EQ(e->semi_sync, semi_sync) << text;
        if (e->artificial) continue;
        // The stream's own FORMAT_DESCRIPTION is the file's first event.
        while (next < binlog.size() && binlog[next].end < e->pos)
            ADD_FAILURE() << "not shown: " << binlog[next++].what;
        ASSERT_LT(next, binlog.size()) << "no such event in the binlog: " << text;
        const OracleEvent& o = binlog[next++];
        EXPECT_EQ(e->pos, o.end) << text;
        EXPECT_EQ(e->size, o.end - o.start) << text << " / " << o.what;
        ASSERT_TRUE(kOracleNames.contains(e->type)) << text;
        EXPECT_TRUE(o.what.starts_with(kOracleNames.at(e->type))) << text << " / " << o.what;
        EXPECT_TRUE(same_content(*e, o)) << text << "\n/ " << o.what << "\n" << o.text;
    }
    for (; next < binlog.size(); ++next)
        ADD_FAILURE() << "not shown: " << binlog[next].what;
}

// Each test of the suite runs in a process of its own, which makes the
// capture again: three tests, so that the suite stays cheap.
TEST_F(ReplicationTest, SemiSyncReplicaByGtidIsShownEventByEvent) {
    const std::vector<std::string> stream = stream_of("COM_Register Slave <server 2, ");
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream[0], "COM_Binlog Dump <server 2, at 4>");
    check_stream(stream, oracle(), true);
    // The replica acknowledged each transaction the primary asked it to, and
    // the row of 100 kB is one event.
    size_t asked = 0;
    size_t acks = 0;
    bool large_row = false;
    for (const std::string& text : stream) {
        asked += text.find(", ack asked>") != std::string::npos;
        acks += text.starts_with("Semi-sync ack <binlog.000001 at ");
        const std::optional<ShownEvent> e = shown_event(text);
        large_row = large_row || (e && e->type == "WRITE_ROWS_V1" && e->size > 100000);
    }
    EXPECT_GE(asked, kWrites.size());
    EXPECT_EQ(acks, asked);
    EXPECT_TRUE(large_row);
}

TEST_F(ReplicationTest, PlainNonBlockingDumpIsShownEventByEventAndEnds) {
    const std::vector<std::string> stream = stream_of("COM_Binlog Dump <server ");
    ASSERT_FALSE(stream.empty());
    EXPECT_TRUE(stream[0].ends_with("binlog.000001 at 4, non-blocking, annotate rows>"))
        << stream[0];
    check_stream(stream, oracle(), false);
    // The End after the last event, then mariadb-binlog's COM_QUIT.
    ASSERT_GE(stream.size(), 2u);
    EXPECT_TRUE(stream[stream.size() - 2].starts_with("End ")) << stream[stream.size() - 2];
}

TEST_F(ReplicationTest, NothingIsUndecodedAndTcpdumpsFileReadsTheSame) {
    EXPECT_EQ(undecoded_lines(parse_output(captured().live).lines), Problems{});
    auto events = [](const std::string& text) {
        std::vector<std::string> lines;
        for (const Packet& k : parse_output(text).packets)
            if (k.text.starts_with("Binlog ") || k.text.starts_with("Semi-sync ack"))
                lines.push_back(k.text);
        return lines;
    };
    EXPECT_EQ(events(captured().read), events(captured().live));
}

} // namespace
} // namespace dbtrawl::e2e
