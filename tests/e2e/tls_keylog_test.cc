// The key-logging library preloaded into the project's MariaDB server and
// into the mariadb client: the server writes the secrets of every TLS
// connection, the client those of its own, and either key log decrypts the
// captured connections, whose plaintext starts with the login packet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "e2e/harness.h"
#include "support/tcpdump.h"
#include "support/tls_support.h"

namespace dbtrawl::test {
namespace {

using namespace std::chrono_literals;

// The bytes of each side that TLS carries: the client's after its SSL
// request (a 32-byte packet), the server's after its greeting.
struct TlsBytes {
    std::vector<Payload> payloads;
};

size_t packet_length(const frames::ByteVec& b) {
    return b.size() < 3 ? 0
                        : static_cast<size_t>(b[0]) | static_cast<size_t>(b[1]) << 8 |
                              static_cast<size_t>(b[2]) << 16;
}

TlsBytes past_the_switch(const TcpStream& s) {
    size_t client_skip = 4 + 32;
    size_t server_skip = 0;
    bool greeting_seen = false;
    TlsBytes t;
    for (const Payload& p : s.payloads) {
        frames::ByteVec b = p.bytes;
        size_t& skip = p.from_client ? client_skip : server_skip;
        if (!p.from_client && !greeting_seen) {
            greeting_seen = true;
            skip = 4 + packet_length(b);
        }
        const size_t n = std::min(skip, b.size());
        skip -= n;
        b.erase(b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
        if (!b.empty()) t.payloads.push_back({p.from_client, std::move(b)});
    }
    return t;
}

Decrypted decrypt(const TlsBytes& t, const std::string& keylog_text) {
    tls::KeyLog keys;
    keys.add_text(keylog_text);
    Decrypted got;
    const tls::Delivery out = got.delivery();
    const tls::Env env{keys, out};
    tls::Session session;
    int64_t time = 0;
    for (const Payload& p : t.payloads)
        session.on_bytes(p.from_client ? tls::Side::client : tls::Side::server, p.bytes, ++time,
                         env);
    return got;
}

// tcpdump on the loopback interface for the server's port into
// NAME.pcap, until stopped. Its buffer holds a result of some MB arriving at
// once: a capture it dropped frames of says nothing of dbtrawl.
class Tcpdump {
  public:
    Tcpdump(const e2e::Server& s, const std::string& name)
        : s_(s), name_(name),
          p_({{"tcpdump", "-i", "lo", "-s", "262144", "-B", "524288", "--immediate-mode", "-U",
               "-Z", "root", "-w", s.path(name + ".pcap"), "tcp port " + s.port},
              s.path(name + ".tcpdump.out"),
              s.path(name + ".tcpdump.err")},
             s.pids()) {}
    bool listening() {
        return e2e::wait_until(
            [&] {
                return e2e::read_file(s_.path(name_ + ".tcpdump.err")).find("listening") !=
                       std::string::npos;
            },
            10s);
    }
    // Once the ends of all the connections are written, every frame before
    // them is too: tcpdump stopped earlier leaves its ring's last frames out.
    void stop(int connections) {
        EXPECT_TRUE(wait_for_connection_ends(s_.path(name_ + ".pcap"), std::stoi(s_.port),
                                             connections, 20s))
            << "not every connection's end reached the capture";
        p_.signal(SIGINT);
        p_.finish(10s);
        ASSERT_EQ(e2e::tcpdump_dropped(s_, name_), 0u) << "tcpdump dropped frames";
    }

  private:
    const e2e::Server& s_;
    std::string name_;
    e2e::Process p_;
};

// The mariadb client with the key-logging library preloaded, over TLS to
// the server; extra options and environment in front of its own.
RunResult mariadb_tls(const e2e::Server& s, const std::string& ca, const std::string& keys,
                      const std::string& options, const std::string& sql,
                      const std::string& env = {}) {
    return run_command(env + " LD_PRELOAD='" DBTRAWL_KEYLOG_LIB "' SSLKEYLOGFILE='" + keys +
                       "' MYSQL_PWD=\"$DBTRAWL_TEST_PASSWORD\" mariadb --no-defaults -h " + s.host +
                       " -P " + s.port + " -u " + s.user + " --ssl --ssl-ca='" + ca +
                       "' --ssl-verify-server-cert " + options + " " + s.db + " -N -B -e \"" + sql +
                       "\"");
}

TEST(MariadbKeylog, ServerAndClientKeyLogsDecryptTheirConnections) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    e2e::Server s = e2e::new_server();
    const std::string server_keys = s.path("server.keys");
    const std::string client_keys = s.path("client.keys");
    setenv("LD_PRELOAD", DBTRAWL_KEYLOG_LIB, 1);
    setenv("SSLKEYLOGFILE", server_keys.c_str(), 1);
    e2e::launch_server(s);
    unsetenv("LD_PRELOAD");
    unsetenv("SSLKEYLOGFILE");
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    const std::string ca = e2e::env_values(s.path("env"), {"DBTRAWL_SSL_CA"})[0];
    ASSERT_FALSE(ca.empty()) << "the test server offers no TLS";

    const std::string pcap = s.path("capture.pcap");
    Tcpdump tcpdump(s, "capture");
    ASSERT_TRUE(tcpdump.listening());
    const std::vector<std::string> versions = {"TLSv1.3", "TLSv1.2"};
    for (const std::string& v : versions) {
        const RunResult r = mariadb_tls(s, ca, client_keys, "--tls-version=" + v, "select 41 + 1");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, "42\n");
    }
    ASSERT_NO_FATAL_FAILURE(tcpdump.stop(static_cast<int>(versions.size())));

    // Made by the library: the owner's alone.
    struct stat st {};
    ASSERT_EQ(stat(client_keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::map<int, TcpStream> streams =
        tcp_streams(pcap, std::stoi(s.port), std::stoi(s.port) + 1);
    ASSERT_EQ(streams.size(), versions.size());
    for (const auto& [id, stream] : streams) {
        const TlsBytes t = past_the_switch(stream);
        for (const std::string& keys : {client_keys, server_keys}) {
            SCOPED_TRACE(keys);
            const Decrypted got = decrypt(t, slurp(keys));
            // The login packet: sequence id 2, after the SSL request's 1.
            ASSERT_GE(got.client().size(), 4u);
            EXPECT_EQ(got.client()[3], 2);
            EXPECT_NE(got.client().find(s.user), std::string::npos);
            EXPECT_NE(got.client().find("select 41 + 1"), std::string::npos);
            EXPECT_EQ(got.count(tls::Report::bad_record), 0);
            EXPECT_EQ(got.count(tls::Report::no_secrets), 0);
        }
    }
    e2e::stop_server(s);
}

// The statements of a query log (--queries) or of JSON lines (--json), in
// order.
std::vector<std::string> logged_statements(const std::string& log, bool json) {
    const std::string mark = json ? "\"query\":\"" : "COM_QUERY: ";
    const std::string end = json ? "\"," : " <";
    std::vector<std::string> out;
    for (const std::string& line : e2e::lines_of(log)) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        const size_t from = at + mark.size();
        out.push_back(line.substr(from, line.find(end, from) - from));
    }
    return out;
}

using e2e::root_sql;

// The statements of the server's general log, of users other than root.
std::vector<std::string> general_log_statements(const e2e::Server& s) {
    return e2e::lines_of(
        root_sql(s, "SET GLOBAL general_log = 0; SELECT argument FROM mysql.general_log WHERE "
                    "command_type = 'Query' AND user_host NOT LIKE 'root%' ORDER BY event_time")
            .out);
}

// Starts the throwaway server with its general log in a table, which holds
// every statement it ran; ca is the certificate its TLS clients verify.
void launch_logging_server(e2e::Server& s, std::string& ca) {
    e2e::launch_server(s);
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    ca = e2e::env_values(s.path("env"), {"DBTRAWL_SSL_CA"})[0];
    ASSERT_FALSE(ca.empty()) << "the test server offers no TLS";
    ASSERT_EQ(root_sql(s, "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1").status, 0);
}

// pymysql over TLS, its secrets written by Python's ssl module (pymysql
// makes its context with ssl.create_default_context, which honours
// SSLKEYLOGFILE): dbtrawl-read with that key log logs the statements of the
// server's general log and shows the rows pymysql fetched.
TEST(PymysqlKeylog, DbtrawlReadDecryptsWhatPythonLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    if (run_command("/usr/bin/python3 -c 'import pymysql'").status != 0)
        GTEST_SKIP() << "python3-pymysql is not installed (scripts/install-deps.sh installs it)";
    e2e::Server s = e2e::new_server();
    std::string ca;
    ASSERT_NO_FATAL_FAILURE(launch_logging_server(s, ca));
    const std::string keys = s.path("python.keys");
    const std::string pcap = s.path("python.pcap");
    Tcpdump tcpdump(s, "python");
    ASSERT_TRUE(tcpdump.listening());
    const std::string script =
        "import os, sys, pymysql\n"
        "c = pymysql.connect(host=sys.argv[1], port=int(sys.argv[2]), user=sys.argv[3],\n"
        "    password=os.environ['DBTRAWL_TEST_PASSWORD'], database=sys.argv[4],\n"
        "    ssl={'ca': sys.argv[5]})\n"
        "cur = c.cursor()\n"
        "for q in ('select 6 * 7', \"select 'from python', 2 + 2\"):\n"
        "    cur.execute(q)\n"
        "    print(cur.fetchall())\n"
        "c.close()\n";
    write_file(s.path("client.py"), ByteVec(script.begin(), script.end()));
    const RunResult r =
        run_command("SSLKEYLOGFILE='" + keys + "' /usr/bin/python3 '" + s.path("client.py") + "' " +
                    s.host + " " + s.port + " " + s.user + " " + s.db + " '" + ca + "'");
    ASSERT_NO_FATAL_FAILURE(tcpdump.stop(1));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "((42,),)\n(('from python', 4),)\n");
    const std::vector<std::string> statements = general_log_statements(s);
    ASSERT_GE(statements.size(), 2u);
    const std::string read = std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " --keylog '" +
                             keys + "' '" + pcap + "'";
    const RunResult queries = run_command(read + " --queries");
    EXPECT_EQ(logged_statements(queries.out, false), statements) << queries.out << queries.err;
    const RunResult packets = run_command(read);
    for (const char* shown : {"from python", "42"})
        EXPECT_NE(packets.out.find(shown), std::string::npos) << shown << "\n" << packets.out;
    e2e::stop_server(s);
}

// The mariadb client over TLS 1.3 and 1.2, its secrets from the preloaded
// library: dbtrawl-read with the key log shows every statement and the rows
// the client got, and its query log has the statements of the server's
// general log.
TEST(MariadbKeylog, DbtrawlReadDecryptsTheClientsConnections) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    e2e::Server s = e2e::new_server();
    std::string ca;
    ASSERT_NO_FATAL_FAILURE(launch_logging_server(s, ca));
    const std::string keys = s.path("client.keys");
    const std::string pcap = s.path("decrypt.pcap");
    Tcpdump tcpdump(s, "decrypt");
    ASSERT_TRUE(tcpdump.listening());
    const std::string sql = "select 41 + 1; select 'inside' as word, 6 * 7; "
                            "create temporary table tt (a int); insert into tt values (1), (2); "
                            "select a * 10 from tt order by a";
    for (const std::string v : {"TLSv1.3", "TLSv1.2"}) {
        const RunResult r = mariadb_tls(s, ca, keys, "--tls-version=" + v, sql);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, "42\ninside\t42\n10\n20\n");
    }
    ASSERT_NO_FATAL_FAILURE(tcpdump.stop(2));
    const std::vector<std::string> statements = general_log_statements(s);
    ASSERT_EQ(statements.size(), 10u);

    const std::string read = std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " --keylog '" +
                             keys + "' '" + pcap + "'";
    const RunResult packets = run_command(read + " --verbose");
    EXPECT_EQ(packets.status, 0) << packets.err;
    EXPECT_EQ(packets.err.find("TLS"), std::string::npos) << packets.err;
    for (const char* shown : {"TLS 1.3 TLS_AES_256_GCM_SHA384, decrypted", "TLS 1.2 ",
                              "COM_QUERY: select a * 10 from tt order by a", "inside", "42", "20"})
        EXPECT_NE(packets.out.find(shown), std::string::npos) << shown << "\n" << packets.out;
    EXPECT_EQ(packets.out.find("Unhandled"), std::string::npos) << packets.out;
    const RunResult queries = run_command(read + " --queries");
    EXPECT_EQ(logged_statements(queries.out, false), statements) << queries.out;
    EXPECT_NE(queries.out.find(s.user + "@" + s.db + " LOGIN"), std::string::npos) << queries.out;
    EXPECT_EQ(queries.out.find("encrypted"), std::string::npos) << queries.out;
    const RunResult json = run_command(read + " --json");
    EXPECT_EQ(logged_statements(json.out, true), statements) << json.out;
    // tshark, with the same key log, reads the same statements.
    const RunResult t =
        run_command("tshark -r '" + pcap + "' -o tls.keylog_file:'" + keys +
                    "' -d tcp.port==" + s.port + ",mysql -Y mysql.query -T fields -e mysql.query");
    EXPECT_EQ(e2e::lines_of(t.out), statements) << t.err;
    e2e::stop_server(s);
}

// ---------------------------------------------------------------------------
// Every suite, compression, a prepared statement and a large result set

// What dbtrawl-read shows of a capture with a key log, given more options.
RunResult read_with_keys(const e2e::Server& s, const std::string& keys, const std::string& pcap,
                         const std::string& options) {
    return run_command(std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " --keylog '" + keys +
                       "' " + options + " '" + pcap + "'");
}

// The statements tshark decodes in the capture, decrypted with the key log.
std::vector<std::string> tshark_statements(const e2e::Server& s, const std::string& keys,
                                           const std::string& pcap) {
    return e2e::lines_of(run_command("tshark -r '" + pcap + "' -o tls.keylog_file:'" + keys +
                                     "' -d tcp.port==" + s.port +
                                     ",mysql -Y mysql.query -T fields -e mysql.query")
                             .out);
}

// The suites dbtrawl-read says it decrypted (--verbose), connection by
// connection: "TLS 1.3 TLS_AES_128_GCM_SHA256".
std::vector<std::string> decrypted_suites(const std::string& out) {
    std::vector<std::string> suites;
    for (const std::string& line : e2e::lines_of(out)) {
        const size_t end = line.rfind(", decrypted");
        const size_t at = line.find(": TLS 1.");
        if (end != std::string::npos && at != std::string::npos)
            suites.push_back(line.substr(at + 2, end - at - 2));
    }
    return suites;
}

// OpenSSL's configuration for a client that does not offer
// encrypt-then-MAC (the mariadb client has no option for it).
constexpr const char* kNoEncryptThenMac = "openssl_conf = conf\n"
                                          "[conf]\nssl_conf = ssl\n"
                                          "[ssl]\nsystem_default = tls\n"
                                          "[tls]\nOptions = -EncryptThenMac\n";

struct SuiteCase {
    const char* version; // the client's --tls-version
    const char* cipher;  // its --ssl-cipher: the one suite offered
    bool etm;            // TLS 1.2 CBC: encrypt-then-MAC offered (and agreed)
    const char* shown;   // what dbtrawl-read --verbose names
    const char* id;      // the suite's number, as tshark writes it
};

// The server's certificate is an ECDSA one: the TLS 1.2 suites are the
// ECDSA ones, whose records are protected as the RSA ones' are.
const SuiteCase kSuiteCases[] = {
    {"TLSv1.3", "TLS_AES_128_GCM_SHA256", false, "TLS 1.3 TLS_AES_128_GCM_SHA256", "0x1301"},
    {"TLSv1.3", "TLS_AES_256_GCM_SHA384", false, "TLS 1.3 TLS_AES_256_GCM_SHA384", "0x1302"},
    {"TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", false, "TLS 1.3 TLS_CHACHA20_POLY1305_SHA256",
     "0x1303"},
    {"TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", false,
     "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "0xc02b"},
    {"TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305", false,
     "TLS 1.2 TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "0xcca9"},
    {"TLSv1.2", "ECDHE-ECDSA-AES128-SHA", true, "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
     "0xc009"},
    {"TLSv1.2", "ECDHE-ECDSA-AES256-SHA", false, "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
     "0xc00a"},
    {"TLSv1.2", "ECDHE-ECDSA-AES128-SHA256", true,
     "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "0xc023"},
    {"TLSv1.2", "ECDHE-ECDSA-AES128-SHA256", false,
     "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "0xc023"},
    {"TLSv1.2", "ECDHE-ECDSA-AES256-SHA384", true,
     "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", "0xc024"},
    {"TLSv1.2", "ECDHE-ECDSA-AES256-SHA384", false,
     "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", "0xc024"},
};

// Each suite forced by the client in turn, a connection each: dbtrawl-read
// names the suite tshark saw agreed, decrypts every connection, shows the
// rows the client got and logs the statements of the server's general log.
TEST(MariadbKeylog, EverySuiteDecrypts) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    e2e::Server s = e2e::new_server();
    std::string ca;
    ASSERT_NO_FATAL_FAILURE(launch_logging_server(s, ca));
    const std::string no_etm = s.path("no-etm.cnf");
    write_file(no_etm, ByteVec(kNoEncryptThenMac, kNoEncryptThenMac + strlen(kNoEncryptThenMac)));
    const std::string keys = s.path("suites.keys");
    const std::string pcap = s.path("suites.pcap");
    Tcpdump tcpdump(s, "suites");
    ASSERT_TRUE(tcpdump.listening());
    std::vector<std::string> shown;
    std::vector<std::string> agreed;
    for (size_t i = 0; i < std::size(kSuiteCases); ++i) {
        const SuiteCase& c = kSuiteCases[i];
        SCOPED_TRACE(std::string(c.cipher) + (c.etm ? "" : ", no encrypt-then-MAC"));
        const std::string n = std::to_string(i);
        const RunResult r = mariadb_tls(
            s, ca, keys, std::string("--tls-version=") + c.version + " --ssl-cipher=" + c.cipher,
            "select concat('row', 'of', 'case', " + n + "); select " + n + " * 7",
            c.etm ? "" : "OPENSSL_CONF='" + no_etm + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, "rowofcase" + n + "\n" + std::to_string(i * 7) + "\n");
        shown.emplace_back(c.shown);
        agreed.push_back(std::string(c.id) + (c.etm ? " etm" : ""));
    }
    ASSERT_NO_FATAL_FAILURE(tcpdump.stop(static_cast<int>(std::size(kSuiteCases))));
    // The oracle of what was agreed: tshark's reading of each ServerHello.
    std::vector<std::string> hellos;
    for (const std::string& line :
         e2e::lines_of(run_command("tshark -r '" + pcap + "' -d tcp.port==" + s.port +
                                   ",mysql -Y 'tls.handshake.type == 2' -T fields -e "
                                   "tls.handshake.ciphersuite -e tls.handshake.extension.type")
                           .out)) {
        const std::string extensions = "," + line.substr(line.find('\t') + 1) + ",";
        hellos.push_back(line.substr(0, line.find('\t')) +
                         (extensions.find(",22,") != std::string::npos ? " etm" : ""));
    }
    EXPECT_EQ(hellos, agreed);
    const RunResult packets = read_with_keys(s, keys, pcap, "--verbose");
    EXPECT_EQ(packets.status, 0) << packets.err;
    EXPECT_EQ(packets.err.find("TLS"), std::string::npos) << packets.err;
    EXPECT_EQ(decrypted_suites(packets.out), shown);
    for (size_t i = 0; i < std::size(kSuiteCases); ++i)
        EXPECT_NE(packets.out.find("rowofcase" + std::to_string(i)), std::string::npos) << i;
    EXPECT_EQ(packets.out.find("FAILS AUTHENTICATION"), std::string::npos) << packets.out;
    const std::vector<std::string> statements = general_log_statements(s);
    ASSERT_EQ(statements.size(), 2 * std::size(kSuiteCases));
    EXPECT_EQ(logged_statements(read_with_keys(s, keys, pcap, "--queries").out, false), statements);
    EXPECT_EQ(tshark_statements(s, keys, pcap), statements);
    e2e::stop_server(s);
}

// The compressed protocol inside TLS, over TLS 1.3 and 1.2, and a result of
// 3 MB: the statements of the general log, the rows the client got.
TEST(MariadbKeylog, CompressionAndALargeResultInsideTls) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    e2e::Server s = e2e::new_server();
    std::string ca;
    ASSERT_NO_FATAL_FAILURE(launch_logging_server(s, ca));
    const std::string keys = s.path("compressed.keys");
    const std::string pcap = s.path("compressed.pcap");
    Tcpdump tcpdump(s, "compressed");
    ASSERT_TRUE(tcpdump.listening());
    const std::string sql =
        "select 'squeezed', 6 * 7; select seq, repeat('L', 1000) from seq_1_to_3000";
    for (const std::string v : {"TLSv1.3", "TLSv1.2"}) {
        const RunResult r = mariadb_tls(s, ca, keys, "--compress --tls-version=" + v, sql);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> rows = e2e::lines_of(r.out);
        ASSERT_EQ(rows.size(), 3001u);
        EXPECT_EQ(rows[0], "squeezed\t42");
        EXPECT_EQ(rows[3000], "3000\t" + std::string(1000, 'L'));
    }
    ASSERT_NO_FATAL_FAILURE(tcpdump.stop(2));
    const std::vector<std::string> statements = general_log_statements(s);
    ASSERT_EQ(statements.size(), 4u);
    const RunResult queries = read_with_keys(s, keys, pcap, "--queries");
    EXPECT_EQ(queries.err.find("TLS"), std::string::npos) << queries.err;
    EXPECT_EQ(logged_statements(queries.out, false), statements) << queries.out;
    size_t large = 0;
    for (const std::string& line : e2e::lines_of(queries.out))
        if (line.find("seq_1_to_3000 <rows 3000, ") != std::string::npos) ++large;
    EXPECT_EQ(large, 2u) << queries.out;
    const RunResult packets = read_with_keys(s, keys, pcap, "--verbose");
    EXPECT_NE(packets.out.find("squeezed"), std::string::npos);
    EXPECT_EQ(packets.out.find("Compressed stream broken"), std::string::npos);
    EXPECT_EQ(packets.out.find("Unhandled"), std::string::npos);
    e2e::stop_server(s);
}

// Node's mysql2 over TLS, its secrets written by Node itself (--tls-keylog):
// a text query, a prepared statement executed twice and a large result
// through a prepared statement, as the client fetched them; its text
// query as tshark decodes it.
TEST(Mysql2Keylog, NodeWritesTheSecretsOfPreparedStatementsAndALargeResult) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    std::string why;
    const std::string modules = e2e::npm_package("mysql2", "3.11.3", "e2e-node-mysql2", why);
    if (modules.empty()) GTEST_SKIP() << why;
    e2e::Server s = e2e::new_server();
    std::string ca;
    ASSERT_NO_FATAL_FAILURE(launch_logging_server(s, ca));
    const std::string keys = s.path("node.keys");
    const std::string pcap = s.path("node.pcap");
    Tcpdump tcpdump(s, "node");
    ASSERT_TRUE(tcpdump.listening());
    const RunResult r = run_command("NODE_PATH='" + modules + "' node --tls-keylog='" + keys +
                                    "' '" DBTRAWL_SOURCE_DIR "/tests/e2e/mysql2_tls.js' " + s.host +
                                    " " + s.port + " " + s.user + " " + s.db + " '" + ca + "'");
    ASSERT_NO_FATAL_FAILURE(tcpdump.stop(1));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "[{\"t\":\"text from node\",\"n\":42}]\n"
                     "[{\"p\":\"node2-prepared\",\"n\":22}]\n"
                     "[{\"p\":\"node3-prepared\",\"n\":33}]\n"
                     "large rows=3000 bytes=3000000\n");
    const RunResult queries = read_with_keys(s, keys, pcap, "--queries");
    EXPECT_EQ(queries.err.find("TLS"), std::string::npos) << queries.err;
    for (const char* logged :
         {"COM_QUERY: select 'text from node' as t, 6 * 7 as n <rows 1, ",
          "COM_EXECUTE: select concat(?, '-prepared') as p, ? * 11 as n <params 'node2', 2> <rows "
          "1, ",
          "COM_EXECUTE: select concat(?, '-prepared') as p, ? * 11 as n <params 'node3', 3> <rows "
          "1, ",
          "where seq > ? <params 0> <rows 3000, "})
        EXPECT_NE(queries.out.find(logged), std::string::npos) << logged << "\n" << queries.out;
    EXPECT_EQ(queries.out.find("encrypted"), std::string::npos) << queries.out;
    const RunResult packets = read_with_keys(s, keys, pcap, "");
    for (const char* shown : {"text from node", "node2-prepared", "node3-prepared", "| 3000 | LLL"})
        EXPECT_NE(packets.out.find(shown), std::string::npos) << shown;
    // tshark names the text of a prepare a query too.
    EXPECT_EQ(tshark_statements(s, keys, pcap),
              (std::vector<std::string>{
                  "select 'text from node' as t, 6 * 7 as n",
                  "select concat(?, '-prepared') as p, ? * 11 as n",
                  "select seq, repeat('L', 1000) as v from seq_1_to_3000 where seq > ?"}));
    EXPECT_EQ(general_log_statements(s),
              std::vector<std::string>{"select 'text from node' as t, 6 * 7 as n"});
    e2e::stop_server(s);
}

// The statements of dbtrawl's packet lines, in order.
std::vector<std::string> shown_statements(const std::string& out) {
    std::vector<std::string> statements;
    for (const std::string& line : e2e::lines_of(out)) {
        const size_t at = line.find(" COM_QUERY: ");
        if (at != std::string::npos) statements.push_back(line.substr(at + 12));
    }
    return statements;
}

// dbtrawl capturing live in a network namespace of the test's own, with a
// key log that the mariadb client (the library preloaded) writes into while
// each handshake runs: dbtrawl reads the secrets as they come and decrypts
// each connection live, and dbtrawl-read does the same of tcpdump's file;
// both show the statements of the server's general log.
TEST(MariadbKeylogLive, SecretsWrittenDuringTheHandshakeDecryptLive) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace and live capture need root";
    e2e::Server s = e2e::new_server();
    s.netns = s.client_ns = "dbtrawl-" + std::to_string(getpid()) + "-tls";
    write_file(s.netns_list(), ByteVec(s.netns.begin(), s.netns.end()) + text("\n"));
    ASSERT_EQ(
        run_command("ip netns add " + s.netns + " && ip -n " + s.netns + " link set lo up").status,
        0);
    std::string ca;
    ASSERT_NO_FATAL_FAILURE(launch_logging_server(s, ca));
    const std::string keys = s.path("live.keys");
    write_file(keys, {});
    const e2e::Capture c = e2e::capture_once(
        s, "live",
        [&](e2e::Problems& failures) {
            for (const std::string v : {"TLSv1.3", "TLSv1.2"}) {
                e2e::Spawn client{{"mariadb", "--no-defaults", "-h", s.host, "-P", s.port, "-u",
                                   s.user, "--ssl", "--ssl-ca=" + ca, "--ssl-verify-server-cert",
                                   "--tls-version=" + v, s.db, "-N", "-e",
                                   "select 'live " + v + "'; select 6 * 7"}};
                client.env = {{"LD_PRELOAD", DBTRAWL_KEYLOG_LIB},
                              {"SSLKEYLOGFILE", keys},
                              {"MYSQL_PWD", getenv("DBTRAWL_TEST_PASSWORD")}};
                e2e::run_client(s, "mariadb-" + v, client, failures);
            }
        },
        {"--keylog", keys, "--verbose"});
    ASSERT_TRUE(c.failures.empty()) << c.failures.front();
    const std::vector<std::string> statements = general_log_statements(s);
    ASSERT_EQ(statements.size(), 4u);
    for (const std::string* out : {&c.live, &c.read}) {
        EXPECT_EQ(shown_statements(*out), statements) << *out;
        EXPECT_EQ(decrypted_suites(*out).size(), 2u) << *out;
        for (const char* shown : {"live TLSv1.3", "live TLSv1.2", "|| 42 ||"})
            EXPECT_NE(out->find(shown), std::string::npos) << shown << "\n" << *out;
    }
    EXPECT_EQ(e2e::read_file(s.path("live.live.err")).find("TLS"), std::string::npos);
    EXPECT_EQ(tshark_statements(s, keys, s.path("live.pcap")), statements);
    e2e::stop_server(s);
}

// The lines of a packet view but those of TLS itself: the SSL request, the
// records shown by their size, what was agreed; and but the first line,
// which names the file, and the count of packets, which counts the SSL
// requests.
std::vector<std::string> lines_but_tls(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : e2e::lines_of(text))
        if (line.find("SSL request") == std::string::npos &&
            line.find(": TLS ") == std::string::npos &&
            line.find(" reading MySQL ") == std::string::npos &&
            line.find(" MySQL packets captured ") == std::string::npos)
            out.push_back(line);
    return out;
}

// The count of packets and their bytes the output ends with.
std::pair<int, int> packets_counted(const std::string& text) {
    std::pair<int, int> n{-1, -1};
    const size_t at = text.rfind('\n', text.size() - 2);
    std::sscanf(text.c_str() + at + 1, "%d MySQL packets captured (%d bytes)", &n.first, &n.second);
    return n;
}

// The same lines with the login exchange inside TLS numbered as a plain
// login is, the SSL request's number 1 taken away: each packet's ID one less
// until the connection's first command.
std::vector<std::string> numbered_as_plain(std::vector<std::string> lines) {
    std::set<std::string> logged_in;
    for (std::string& line : lines) {
        const std::string client = line.substr(0, line.find(' ') == 0 ? 0 : line.find(' '));
        const std::string who = client == "server" ? line.substr(9, line.find(':') - 9) : client;
        if (line.find(" COM_") != std::string::npos) logged_in.insert(who);
        const size_t id = line.find(": ID ");
        if (logged_in.count(who) != 0 || id == std::string::npos) continue;
        const size_t from = id + 5;
        const size_t to = line.find(' ', from);
        const int n = std::stoi(line.substr(from, to - from));
        if (n >= 2) line.replace(from, to - from, std::to_string(n - 1));
    }
    return lines;
}

// The mariadb client over TLS 1.3 and 1.2: dbtrawl-read --keylog
// --write-decrypted writes a capture in the clear that dbtrawl-read (without
// a key log) shows as the decrypted original, and in which tshark finds the
// statements of the server's general log.
TEST(MariadbKeylog, WrittenDecryptedCaptureReadsAsAPlainOne) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    e2e::Server s = e2e::new_server();
    std::string ca;
    ASSERT_NO_FATAL_FAILURE(launch_logging_server(s, ca));
    const std::string keys = s.path("client.keys");
    const std::string pcap = s.path("tls.pcap");
    const std::string plain = s.path("plain.pcap");
    Tcpdump tcpdump(s, "tls");
    ASSERT_TRUE(tcpdump.listening());
    const std::string sql = "select 41 + 1; select 'inside' as word, repeat('x', 3000); "
                            "create temporary table tt (a int); insert into tt values (1), (2); "
                            "select a * 10 from tt order by a";
    for (const std::string v : {"TLSv1.3", "TLSv1.2"}) {
        const RunResult r = mariadb_tls(s, ca, keys, "--tls-version=" + v, sql);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_NO_FATAL_FAILURE(tcpdump.stop(2));
    const std::vector<std::string> statements = general_log_statements(s);
    ASSERT_EQ(statements.size(), 10u);

    const std::string read = std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " ";
    const RunResult original = run_command(read + "--keylog '" + keys + "' --write-decrypted '" +
                                           plain + "' '" + pcap + "'");
    ASSERT_EQ(original.status, 0) << original.err;
    struct stat st {};
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key_text = slurp(keys);
    const std::string written = slurp(plain);
    for (const std::string& line : e2e::lines_of(key_text))
        EXPECT_EQ(written.find(line.substr(line.rfind(' ') + 1)), std::string::npos)
            << "no secret in the file";
    const RunResult decrypted = run_command(read + "'" + plain + "'");
    EXPECT_EQ(decrypted.status, 0) << decrypted.err;
    EXPECT_EQ(lines_but_tls(decrypted.out), numbered_as_plain(lines_but_tls(original.out)))
        << decrypted.out;
    // The two SSL requests, 36 bytes each, are left out.
    const auto [packets, bytes] = packets_counted(original.out);
    EXPECT_EQ(packets_counted(decrypted.out), std::pair(packets - 2, bytes - 72));
    const RunResult queries = run_command(read + "--queries '" + plain + "'");
    EXPECT_EQ(logged_statements(queries.out, false), statements) << queries.out;
    EXPECT_NE(queries.out.find(s.user + "@" + s.db + " LOGIN"), std::string::npos) << queries.out;
    // tshark decodes it as plain MySQL, without a key log.
    const RunResult t = run_command("tshark -r '" + plain + "' -d tcp.port==" + s.port +
                                    ",mysql -Y mysql.query -T fields -e mysql.query");
    EXPECT_EQ(e2e::lines_of(t.out), statements) << t.err;
    // pt-query-digest, fed tcpdump's text of it, counts every statement
    // (when Percona Toolkit is installed: the benchmarks install it).
    if (run_command("command -v pt-query-digest").status == 0) {
        const RunResult digest = run_command(
            "tcpdump -r '" + plain + "' -x -n -q -tttt 'tcp port " + s.port +
            "' 2>/dev/null | pt-query-digest --type tcpdump " +
            "--watch-server 127.0.0.1:" + s.port +
            " --limit 100 --output json 2>/dev/null | python3 -c 'import json, sys; "
            "t = sys.stdin.read(); "
            "print(sum(c[\"query_count\"] for c in json.loads(t[t.index(\"{\"):])[\"classes\"] "
            "if not c[\"fingerprint\"].startswith(\"administrator\")))'");
        EXPECT_EQ(digest.out, std::to_string(statements.size()) + "\n") << digest.err;
        // It keeps the exchanges it could not parse (the logins) in /tmp
        // whatever TMPDIR says: those of this server's port go.
        run_command("grep -l '127.0.0.1." + s.port +
                    " ' /tmp/pt-query-digest-errors.* 2>/dev/null | xargs -r rm -f");
    }
    e2e::stop_server(s);
}

} // namespace
} // namespace dbtrawl::test
