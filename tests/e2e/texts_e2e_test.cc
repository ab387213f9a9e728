// End to end, what a statement's texts show: the mariadb command-line client
// sets passwords on a real server, and no mode of dbtrawl or dbtrawl-read
// shows them while tcpdump's file holds them; a latin1 and a utf8mb4 table
// read over a latin1 and a utf8mb4 connection show what each client fetched
// (decoded by iconv from the client's character set); a 100 kB statement is
// whole in --json, as Python's json module reads it. Needs root (live
// capture); skipped otherwise.
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

class TextsE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = launch_shared_server(false);
        // The passwords below are set by the app user, over TCP.
        if (server_ != nullptr && server_->failure.empty())
            e2e::root_sql(*server_,
                          "GRANT ALL ON *.* TO 'app'@'" + server_->host + "' WITH GRANT OPTION");
    }
    static void TearDownTestSuite() { stop_shared_server(server_); }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
    }
    static const Server& server() { return *server_; }
    std::string root_sql(const std::string& sql) {
        const test::RunResult r = e2e::root_sql(server(), sql);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // The mariadb client as the app user, the statements from a file, with
    // the options besides.
    static Spawn cli(const std::string& statements_file, std::vector<std::string> options) {
        const Server& s = server();
        const char* password = std::getenv("DBTRAWL_TEST_PASSWORD");
        std::vector<std::string> argv{"mariadb", "--no-defaults", "--skip-ssl", "-h",  s.host,
                                      "-P",      s.port,          "-u",         s.user};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(s.db);
        return {
            argv, {}, {}, statements_file, {{"MYSQL_PWD", password != nullptr ? password : ""}}};
    }
    // dbtrawl-read of the capture with the options: its standard output and
    // error together.
    static std::string read_capture(const std::string& pcap, const std::string& options) {
        const test::RunResult r =
            test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " + server().port + " " +
                              options + " '" + pcap + "' 2>&1");
        EXPECT_EQ(r.status, 0) << options << ": " << r.out;
        return r.out;
    }

    static inline Server* server_ = nullptr;
};

const std::vector<std::string> kPasswords = {"Sekr1t-create", "Sekr1t-alter",  "Sekr1t-set",
                                             "Sekr1t-grant",  "Sekr1t-master", "Sekr1t-server"};

TEST_F(TextsE2eTest, NoModeShowsThePasswordsStatementsSet) {
    const Server& s = server();
    write_file(s.path("secrets.sql"),
               "CREATE USER 'bob'@'%' IDENTIFIED BY 'Sekr1t-create';\n"
               "ALTER USER 'bob'@'%' IDENTIFIED BY 'Sekr1t-alter';\n"
               "SET PASSWORD FOR 'bob'@'%' = PASSWORD('Sekr1t-set');\n"
               "GRANT SELECT ON shop.* TO 'bob'@'%' IDENTIFIED BY 'Sekr1t-grant';\n"
               "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_USER='r', "
               "MASTER_PASSWORD='Sekr1t-master';\n"
               "CREATE SERVER srv FOREIGN DATA WRAPPER mysql OPTIONS (HOST '127.0.0.1', USER 'r', "
               "PASSWORD 'Sekr1t-server');\n"
               "SELECT user FROM mysql.user WHERE user = 'bob';\n"
               "DROP SERVER srv;\n"
               "RESET SLAVE ALL;\n"
               "DROP USER 'bob'@'%';\n");
    const Capture c = capture(s, "secrets", [&](Problems& failures) {
        run_client(s, "secrets", cli(s.path("secrets.sql"), {"--batch", "-v"}), failures);
    });
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);
    // The server took every statement (the user was there), and tcpdump's
    // file holds every password in the clear.
    EXPECT_NE(read_file(s.path("secrets.out")).find("\nbob\n"), std::string::npos);
    for (const std::string& pw : kPasswords)
        ASSERT_NE(c.pcap.find(pw), std::string::npos) << pw << " is not in tcpdump's file";
    const std::string pcap = s.path("secrets-kept.pcap");
    write_file(pcap, c.pcap);

    const std::vector<std::pair<std::string, std::string>> modes = {
        {"dbtrawl live", c.live},
        {"packet view", read_capture(pcap, "")},
        {"--verbose", read_capture(pcap, "-v --time")},
        {"--queries", read_capture(pcap, "--queries")},
        {"--json", read_capture(pcap, "--json")},
        {"--digest", read_capture(pcap, "--digest=100")},
        {"--queries --digest", read_capture(pcap, "--queries --digest")},
        {"--redact", read_capture(pcap, "--queries --redact")},
        {"--dump", read_capture(pcap, "--dump")},
    };
    // "Sekr1t" as text, and in hex as --dump shows bytes.
    for (const auto& [mode, text] : modes) {
        EXPECT_EQ(text.find("Sekr1t"), std::string::npos) << mode << " shows a password:\n" << text;
        EXPECT_EQ(text.find("53 65 6b 72 31 74"), std::string::npos) << mode << ":\n" << text;
    }
    const std::string queries = modes[3].second;
    for (const std::string_view shown : {"IDENTIFIED BY <secret>", "PASSWORD(<secret>)",
                                         "MASTER_PASSWORD=<secret>", "PASSWORD <secret>)"})
        EXPECT_NE(queries.find(shown), std::string::npos) << shown << ":\n" << queries;
    const std::string shown = read_capture(pcap, "--queries --show-secrets");
    for (const std::string& pw : kPasswords)
        EXPECT_NE(shown.find(pw), std::string::npos) << pw << ":\n" << shown;
}

// The same value in a latin1 and in a utf8mb4 table, read over a latin1
// and over a utf8mb4 connection, each with a literal of its own set in its
// statement.
TEST_F(TextsE2eTest, TextsAreShownInUtf8FromEachConnectionsCharacterSet) {
    const Server& s = server();
    const std::string value = "café été €";
    root_sql("CREATE TABLE shop.l1 (v VARCHAR(20)) CHARACTER SET latin1;"
             "CREATE TABLE shop.u8 (v VARCHAR(20)) CHARACTER SET utf8mb4;"
             "INSERT INTO shop.l1 VALUES ('" +
             value +
             "');"
             "INSERT INTO shop.u8 VALUES ('" +
             value + "');");
    // "L\xe9" is latin1's "Lé".
    write_file(s.path("latin1.sql"), "SELECT 'L\xe9', v FROM l1;\nSELECT 'L\xe9', v FROM u8;\n");
    write_file(s.path("utf8.sql"), "SELECT 'Ué', v FROM l1;\nSELECT 'Ué', v FROM u8;\n");
    const Capture c = capture(s, "charsets", [&](Problems& failures) {
        run_client(s, "latin1",
                   cli(s.path("latin1.sql"), {"--default-character-set=latin1", "-N", "--batch"}),
                   failures);
        run_client(s, "utf8",
                   cli(s.path("utf8.sql"), {"--default-character-set=utf8mb4", "-N", "--batch"}),
                   failures);
    });
    root_sql("DROP TABLE shop.l1; DROP TABLE shop.u8");
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);

    // What each client fetched, in UTF-8: iconv decodes the latin1
    // client's output (MariaDB's latin1 is Windows-1252).
    const test::RunResult latin1 =
        test::run_command("iconv -f CP1252 -t UTF-8 '" + s.path("latin1.out") + "'");
    ASSERT_EQ(latin1.status, 0) << latin1.err;
    const std::vector<std::string> fetched_latin1 = lines_of(latin1.out);
    const std::vector<std::string> fetched_utf8 = lines_of(read_file(s.path("utf8.out")));
    ASSERT_EQ(fetched_latin1, (std::vector<std::string>{"Lé\t" + value, "Lé\t" + value}));
    ASSERT_EQ(fetched_utf8, (std::vector<std::string>{"Ué\t" + value, "Ué\t" + value}));

    const std::string pcap = s.path("charsets-kept.pcap");
    write_file(pcap, c.pcap);
    for (const std::string& packets : {c.live, read_capture(pcap, "")}) {
        for (const std::string& row : {fetched_latin1[0], fetched_utf8[0]}) {
            const std::vector<std::string> f = split(row, "\t");
            const std::string shown = "|| " + f[0] + " | " + f[1] + " ||";
            EXPECT_NE(packets.find(shown), std::string::npos) << shown << ":\n" << packets;
        }
        EXPECT_NE(packets.find("COM_QUERY: SELECT 'Lé', v FROM l1"), std::string::npos);
        EXPECT_EQ(packets.find("\\xe9"), std::string::npos) << packets;
    }
    const std::string queries = read_capture(pcap, "--queries");
    EXPECT_NE(queries.find("COM_QUERY: SELECT 'Lé', v FROM u8 <rows 1"), std::string::npos)
        << queries;
    EXPECT_NE(queries.find("COM_QUERY: SELECT 'Ué', v FROM u8 <rows 1"), std::string::npos)
        << queries;
}

// Prints the query of every COM_QUERY record, one a line.
constexpr std::string_view kJsonQueries = R"(import sys, json
for line in sys.stdin:
    r = json.loads(line)
    if r["command"] == "COM_QUERY":
        print(r["query"], "query_cut" in r)
)";

TEST_F(TextsE2eTest, LongStatementIsWholeInJson) {
    const Server& s = server();
    const std::string statement = "SELECT '" + std::string(100000, 'x') + "' AS long_text";
    write_file(s.path("long.sql"), statement + ";\n");
    const Capture c = capture(s, "long", [&](Problems& failures) {
        run_client(s, "long", cli(s.path("long.sql"), {"-N", "--batch"}), failures);
    });
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);
    // The client fetched the whole literal back.
    EXPECT_EQ(read_file(s.path("long.out")), std::string(100000, 'x') + "\n");
    const std::string pcap = s.path("long-kept.pcap");
    write_file(pcap, c.pcap);
    write_file(s.path("queries.py"), std::string(kJsonQueries));
    const test::RunResult json =
        test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " --json '" + pcap +
                          "' 2>/dev/null | python3 '" + s.path("queries.py") + "'");
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<std::string> queries = lines_of(json.out);
    EXPECT_NE(std::find(queries.begin(), queries.end(), statement + " False"), queries.end())
        << json.out.substr(0, 300);
}

} // namespace
} // namespace dbtrawl::e2e
