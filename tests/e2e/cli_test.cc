// The command line of both programs, run as a user runs them.
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

const std::string kLive = DBTRAWL_BIN;
const std::string kRead = DBTRAWL_READ_BIN;

const std::string kUsageOptions =
    "OPTIONS:\n"
    "   --port N        Listen for MySQL on port number N (default 3306)\n"
    "   --verbose       Show extra packet information\n"
    "   --tcp-ctrl      Show TCP control packets (SYN, FIN, RST, ACK)\n"
    "   --net-hdrs      Show major IP and TCP header values\n"
    "   --no-mysql-hdrs Do not show MySQL header (packet ID and length)\n"
    "   --state         Show state\n"
    "   --v40           MySQL server is version 4.0\n"
    "   --dump          Dump all packets in hex\n"
    "   --help          Print this\n"
    "\n"
    "Original source code and more information at:\n"
    "   https://dbtrawl.org/\n";
const std::string kUsage = "dbtrawl v1.2 - Watch MySQL traffic on a TCP/IP network\n\n"
                           "Usage: dbtrawl [OPTIONS] INTERFACE\n\n" +
                           kUsageOptions;
const std::string kReadUsage = "dbtrawl-read v1.2 - Read MySQL traffic from a saved capture\n\n"
                               "Usage: dbtrawl-read [OPTIONS] FILE\n\n" +
                               kUsageOptions;

// The designed usage text: with no arguments and without an interface.
TEST(CliTest, UsageText) {
    struct Case {
        const char* args;
        const std::string expected;
    };
    const Case cases[] = {
        {"", kUsage},
        {"-v", "No network interface name given\n\n" + kUsage},
        {"-q -s --dump", "No network interface name given\n\n" + kUsage},
    };
    for (const Case& c : cases) {
        RunResult r = run_command(kLive + " " + c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.out, c.expected) << c.args;
    }
}

// The options a text names ("--port", "-P", "--digest"), each once.
std::set<std::string> options_named(const std::string& text) {
    std::set<std::string> names;
    static const std::regex kOption("(--[a-z0-9][a-z0-9-]*|-[A-Za-z]\\b)");
    for (std::sregex_iterator i(text.begin(), text.end(), kOption), e; i != e; ++i)
        names.insert((*i)[1]);
    return names;
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// --help, at once and whatever else is given, lists the options that the
// manual page describes, no more and no fewer, and -h is the same.
TEST(CliTest, HelpListsEveryOptionOfTheManualPage) {
    std::string man = read_text(std::string(DBTRAWL_SOURCE_DIR) + "/doc/dbtrawl.1");
    man = man.substr(man.find(".SH OPTIONS"));
    man = man.substr(0, man.find("\n.SH ", 1));
    man = std::regex_replace(man, std::regex("\\\\-"), "-");
    const std::set<std::string> documented = options_named(man);
    ASSERT_GT(documented.size(), 25u);
    for (const std::string& prog : {kLive, kRead}) {
        RunResult help = run_command(prog + " --help no-such-interface0 --bogus");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        std::string options = help.out.substr(0, help.out.find("\nEXAMPLES:"));
        // -i and --metrics (which serves a live capture) are dbtrawl's alone.
        std::set<std::string> expected = documented;
        if (prog == kRead) {
            expected.erase("-i");
            expected.erase("--metrics");
        }
        EXPECT_EQ(options_named(options), expected);
        EXPECT_EQ(
            help.out.rfind(prog == kLive ? "dbtrawl v1.2 - Watch" : "dbtrawl-read v1.2 - Read", 0),
            0u);
        for (const char* task : {"\n   Watch live:", "\n   Read a file:", "\n   Save, read later:",
                                 "\n   Query log:", "\n   Digest:"})
            EXPECT_NE(help.out.find(task), std::string::npos) << task;
        EXPECT_EQ(run_command(prog + " lo -h").out, help.out);
    }
}

// The version of the project and the version of libpcap the program runs
// with, as tcpdump (linked to the same library) names it.
TEST(CliTest, VersionNamesTheProgramAndLibpcap) {
    RunResult tcpdump = run_command("tcpdump --version");
    const size_t at = tcpdump.out.find("libpcap version ");
    ASSERT_NE(at, std::string::npos) << tcpdump.out;
    const std::string libpcap = tcpdump.out.substr(at, tcpdump.out.find('\n', at) + 1 - at);
    for (const std::string name : {"dbtrawl", "dbtrawl-read"}) {
        RunResult r = run_command((name == "dbtrawl" ? kLive : kRead) + " --version lo");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, name + " version " DBTRAWL_VERSION "\n" + libpcap);
    }
}

// The line after every command-line error.
std::string try_help(bool live) {
    return std::string("Try '") + (live ? "dbtrawl" : "dbtrawl-read") +
           " --help' for every option.\n";
}

// A command line that is not what was meant stops before anything is
// opened: its one line, then the way to every option, on standard error,
// status 2. An argument after the interface or file is a filter
// expression, so one that is none is refused as such; options that would do
// nothing where they stand are refused too; a mistyped long option names
// the nearest one when one is close.
TEST(CliTest, CommandLineErrors) {
    const std::string dir = temp_dir();
    write_file(dir + "/empty.pcap", pcap_file({}));
    const std::string file = dir + "/empty.pcap";
    const std::string log_only = " only narrows a query log <give --queries, --json, --slowlog or "
                                 "--digest with it>";
    struct Case {
        bool live;
        std::string args;
        std::string message; // the whole first line; ending in ": " a beginning
    };
    const Case cases[] = {
        {false, "--bogus " + file, "dbtrawl-read: unknown option '--bogus'"},
        {true, "lo -n", "dbtrawl: unknown option '-n'"},
        {true, "-m -o lo", "dbtrawl: unknown option '-m'"},
        {false, "-i lo " + file, "dbtrawl-read: unknown option '-i'"},
        {true, "lo -P", "dbtrawl: option '-P' needs a value"},
        {true, "lo --port", "dbtrawl: option '--port' needs a value"},
        {false, file + " -w", "dbtrawl-read: option '-w' needs a value"},
        {true, "--verbose=yes lo", "dbtrawl: option '--verbose' takes no value"},
        {false, file + " " + file, "dbtrawl-read: invalid filter expression '" + file + "': "},
        {true, "lo host", "dbtrawl: invalid filter expression 'host': "},
        {true, "-w - lo",
         "dbtrawl: cannot save frames to standard output: it holds the decoded text <give -w a "
         "file name>"},
        {false, "--write-decrypted - " + file,
         "dbtrawl-read: cannot write decrypted frames to standard output: it holds the decoded "
         "text <give --write-decrypted a file name>"},
        {true, "-P 0 lo", "dbtrawl: invalid port '0': give a number from 1 to 65535"},
        {false, "--threads 0 " + file,
         "dbtrawl-read: invalid thread count '0': give a number from 1 to 64"},
        {true, "--threads 65 lo", "dbtrawl: invalid thread count '65': give a number from 1 to 64"},
        {true, "--buffer-size 0 lo", "dbtrawl: invalid buffer size '0': give MiB from 1 to 65536"},
        {false, "--digest-format xml " + file,
         "dbtrawl-read: invalid digest format 'xml': give text or json"},
        {true, "--digest-every 0 lo", "dbtrawl: invalid period '0': give seconds from 1 to 86400"},
        {false, "--digest-every 86401 " + file,
         "dbtrawl-read: invalid period '86401': give seconds from 1 to 86400"},
        // Options that do nothing where they stand.
        {false, "--json --queries " + file,
         "dbtrawl-read: --json cannot go with --queries <both write the query log to standard "
         "output: give one>"},
        {true, "--queries lo --json",
         "dbtrawl: --json cannot go with --queries <both write the query log to standard output: "
         "give one>"},
        {false, "--slow 10 " + file, "dbtrawl-read: --slow" + log_only},
        {true, "--match SELECT lo", "dbtrawl: --match" + log_only},
        {true, "-v --slow 1 --match x lo", "dbtrawl: --slow" + log_only},
        {false, "--user app " + file, "dbtrawl-read: --user" + log_only},
        {true, "--errors lo", "dbtrawl: --errors" + log_only},
        {false, "--db '' --command query " + file, "dbtrawl-read: --db" + log_only},
        {true, "--queries --command SELECT lo",
         "dbtrawl: invalid command name 'SELECT': give a name the log prints, with or without "
         "COM_: COM_QUERY, EXECUTE, LOGIN, TLS, ..."},
        {false, "--digest -d " + file,
         "dbtrawl-read: --digest cannot go with -d <the digest shows no packets: give one>"},
        {false, "--dump --digest=5 --queries " + file,
         "dbtrawl-read: --digest cannot go with --dump <the digest shows no packets: give one>"},
        {false, "--slowlog --queries " + file,
         "dbtrawl-read: --slowlog cannot go with --queries <both write the query log to standard "
         "output: give one>"},
        {true, "--json --slowlog lo",
         "dbtrawl: --slowlog cannot go with --json <both write the query log to standard output: "
         "give one>"},
        {false, "--digest-every 5 --dump " + file,
         "dbtrawl-read: --digest-every cannot go with --dump <the digest shows no packets: give "
         "one>"},
        {true, "--digest-format json -d lo",
         "dbtrawl: --digest-format cannot go with -d <the digest shows no packets: give one>"},
        {true, "-i lo -r " + file,
         "dbtrawl: -i cannot go with -r <-i captures live, -r reads a file: give one>"},
        {true, "-r " + file + " -i lo",
         "dbtrawl: -i cannot go with -r <-i captures live, -r reads a file: give one>"},
        // The metrics' options.
        {true, "--metrics 0 lo",
         "dbtrawl: invalid metrics address '0': give PORT, ADDRESS:PORT or [IPV6]:PORT"},
        {true, "--metrics localhost:9104 lo",
         "dbtrawl: invalid metrics address 'localhost:9104': give PORT, ADDRESS:PORT or "
         "[IPV6]:PORT"},
        {false, "--metrics-file m.prom --metrics-digests 10001 " + file,
         "dbtrawl-read: invalid digest count '10001': give a number from 0 to 10000"},
        {false, "--metrics-file m.prom --metrics-labels host " + file,
         "dbtrawl-read: invalid metrics labels 'host': give user, client or user,client"},
        {false, "--metrics-labels user " + file,
         "dbtrawl-read: --metrics-labels only shapes the metrics <give --metrics or "
         "--metrics-file with it>"},
        {true, "--metrics-digests 5 --slow 1 lo",
         "dbtrawl: --metrics-digests only shapes the metrics <give --metrics or --metrics-file "
         "with it>"},
        {true, "--metrics 9104 --dump lo",
         "dbtrawl: --metrics cannot go with --dump <the metrics show no packets: give one>"},
        {true, "-r " + file + " --metrics 9104",
         "dbtrawl: --metrics serves a live capture <for a capture file give dbtrawl-read "
         "--metrics-file FILE>"},
        // The nearest long option, when one is close.
        {true, "--prot 3307 lo", "dbtrawl: unknown option '--prot' <did you mean --port?>"},
        {false, "--jsn " + file, "dbtrawl-read: unknown option '--jsn' <did you mean --json?>"},
        {false, "--querys " + file,
         "dbtrawl-read: unknown option '--querys' <did you mean --queries?>"},
        {true, "--max-conections=5 lo",
         "dbtrawl: unknown option '--max-conections' <did you mean --max-connections?>"},
        {false, "--digets=3 " + file,
         "dbtrawl-read: unknown option '--digets' <did you mean --digest?>"},
        {true, "--tcpctrl lo", "dbtrawl: unknown option '--tcpctrl' <did you mean --tcp-ctrl?>"},
        {true, "--ver lo", "dbtrawl: unknown option '--ver'"}, // two away from --v40: too far
        {true, "--pt lo", "dbtrawl: unknown option '--pt'"},
        {true, "--slowest 5 lo", "dbtrawl: unknown option '--slowest'"},
    };
    for (const Case& c : cases) {
        RunResult r = run_command((c.live ? kLive : kRead) + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        const std::string first = r.err.substr(0, r.err.find('\n') + 1);
        if (c.message.back() == ' ')
            EXPECT_EQ(first.rfind(c.message, 0), 0u) << c.args << ": " << r.err;
        else
            EXPECT_EQ(first, c.message + "\n") << c.args;
        EXPECT_EQ(r.err.substr(first.size()), try_help(c.live)) << c.args;
    }
    run_command("rm -rf " + dir);
}

// What the refusals leave alone: the options of a log with a log, and the
// packet view's with the packet view.
TEST(CliTest, OptionsThatWorkTogetherAreTaken) {
    const std::string capture = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/multi.pcap";
    for (const char* args :
         {"--queries --slow 0", "--json --match SELECT", "--digest --slow 0",
          "--digest --match x --queries", "--dump", "--digest --json", "--slowlog --slow 0",
          "--slowlog --digest-format json", "--digest-every 5 --match x --json"}) {
        RunResult r = run_command(kRead + " " + args + " " + capture);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    }
    const std::string dir = temp_dir();
    for (const char* args :
         {"--slow 0", "--match x --metrics-labels user,client", "--metrics-digests 0 --queries"}) {
        RunResult r =
            run_command(kRead + " --metrics-file " + dir + "/m.prom " + args + " " + capture);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    }
    run_command("rm -rf " + dir);
    EXPECT_EQ(run_command(kLive + " -r " + capture + " --queries --slow 0").status, 0);
}

TEST(CliTest, PortMustBeANumberFrom1To65535) {
    for (const char* bad : {"123456", "abc", "0", "33x", "+3306", "-1", "", "65536"}) {
        for (const std::string& prog : {kLive, kRead}) {
            RunResult r = run_command(prog + " --port '" + bad + "' does-not-exist");
            EXPECT_NE(r.status, 0) << bad;
            EXPECT_EQ(r.out, "") << "nothing was opened for " << bad;
            EXPECT_NE(r.err.find(std::string("invalid port '") + bad + "'"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), try_help(prog == kLive)) << r.err;
        }
    }
}

TEST(CliTest, ConnectionCountMustBeANumberFrom1To1000000) {
    for (const char* bad : {"0", "1000001", "x", "-5", ""}) {
        RunResult r = run_command(kRead + " --max-connections '" + bad + "' does-not-exist");
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_EQ(r.err, std::string("dbtrawl-read: invalid connection count '") + bad +
                             "': give a number from 1 to 1000000\n" + try_help(false));
    }
}

// Frames the plain "port N" would reject: behind VLAN tags (a trunk port's
// capture) and IPv6 whose TCP header lies behind extension headers. The
// first line still names "port N".
TEST(CliTest, FileFilterPassesTaggedFramesAndIpv6Options) {
    const std::string dir = temp_dir();
    const ByteVec ping = mysql_packet(0, hex("0e"));
    const ByteVec plain = ether_frame(from_client(), ping);
    const ByteVec tagged = ByteVec(plain.begin(), plain.begin() + 12) +
                           hex("88 a8 00 05 81 00 00 07 08 00") +
                           ByteVec(plain.begin() + 14, plain.end());
    Segment v6;
    v6.v6 = true;
    v6.src6[15] = 1;
    v6.dst6[15] = 1;
    v6.sport = 40113;
    v6.dport = 3306;
    v6.ip6_next = 0;
    v6.ip6_extensions = hex("06 00 01 04 00 00 00 00");
    write_file(dir + "/odd.pcap", pcap_file({tagged, ether_frame(v6, ping)}));
    RunResult r = run_command(kRead + " " + dir + "/odd.pcap");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dbtrawl reading MySQL from file " + dir +
                         "/odd.pcap port 3306\n"
                         "10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n"
                         "::1.40113 > server: ID 0 len 1 COM_PING\n"
                         "2 MySQL packets captured (10 bytes)\n");
    run_command("rm -rf " + dir);
}

// Every link type that live capture decodes is read from a file, IPv4 and
// IPv6 alike, with or without an expression after the file: the filter
// looks behind VLAN tags only where the link type carries them (Ethernet),
// and libpcap refuses a VLAN test on a Linux cooked capture.
TEST(CliTest, EveryLinkTypeOfLiveCaptureIsReadFromAFile) {
    const std::string dir = temp_dir();
    const ByteVec ping = mysql_packet(0, hex("0e"));
    Segment v6;
    v6.v6 = true;
    v6.src6[15] = 1;
    v6.dst6[15] = 1;
    v6.sport = 40113;
    v6.dport = 3306;
    Segment other = from_client(40114);
    other.dport = 3307;
    struct Case {
        uint32_t linktype;
        const char* expression;
    };
    const Case cases[] = {
        {frames::kLinkEthernet, ""},  {frames::kLinkCooked, ""},     {frames::kLinkCooked2, ""},
        {frames::kLinkCooked, "tcp"}, {frames::kLinkCooked2, "tcp"},
    };
    for (const Case& c : cases) {
        const std::string file = dir + "/" + std::to_string(c.linktype) + ".pcap";
        write_file(file, pcap_file({frames::link_frame(c.linktype, from_client(), ping),
                                    frames::link_frame(c.linktype, other, ping),
                                    frames::link_frame(c.linktype, v6, ping)},
                                   c.linktype));
        const std::string expression =
            *c.expression ? std::string(" and (") + c.expression + ")" : "";
        RunResult r = run_command(kRead + " " + file + " " + c.expression);
        EXPECT_EQ(r.status, 0) << c.linktype << expression << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.linktype << expression;
        EXPECT_EQ(r.out, "dbtrawl reading MySQL from file " + file + " port 3306" + expression +
                             "\n"
                             "10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n"
                             "::1.40113 > server: ID 0 len 1 COM_PING\n"
                             "2 MySQL packets captured (10 bytes)\n")
            << c.linktype << expression;
    }
    run_command("rm -rf " + dir);
}

// A pcapng file may stamp a frame up to 2^64 microseconds after 1970, past
// what a signed count of microseconds holds (the year 292,000): such times
// are held at the year 287,000, said once on standard error, and every
// time reckoned from them (response times, the query log's) stays sound.
TEST(CliTest, CaptureTimesPastTheYear287000AreHeldThere) {
    const std::string dir = temp_dir();
    const std::string file = dir + "/far.pcapng";
    const ByteVec query = mysql_packet(0, hex("03") + text("SELECT 1"));
    const ByteVec ok = mysql_packet(1, hex("00 00 00 02 00 00 00"));
    const uint64_t kLast = 9'000'000'000'000'000'000ULL;
    write_file(file,
               frames::pcapng_file({{1'700'000'000'000'000, ether_frame(from_client(), query)},
                                    {UINT64_MAX, ether_frame(from_server(), ok)},
                                    {kLast + 5, ether_frame(from_client(), query)},
                                    {uint64_t{1} << 63, ether_frame(from_server(), ok)}}));
    const std::string note = "dbtrawl-read: capture times past the year 287,000 show as that "
                             "year's <the capture's time stamps are damaged>\n";
    RunResult r = run_command(kRead + " --time=epoch " + file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, note);
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "1700000000.000000 10.0.0.7.40112 > server: ID 0 len 9 COM_QUERY: SELECT 1\n"
              "9000000000000.000000 server > 10.0.0.7.40112: ID 1 len 7 OK <fields 0 affected "
              "rows 0 insert id 0 warnings 0>  (took 8998300000000000.000 ms)\n"
              "9000000000000.000000 10.0.0.7.40112 > server: ID 0 len 9 COM_QUERY: SELECT 1\n"
              "9000000000000.000000 server > 10.0.0.7.40112: ID 1 len 7 OK <fields 0 affected "
              "rows 0 insert id 0 warnings 0>  (took 0.000 ms)\n"
              "4 MySQL packets captured (48 bytes)\n");
    for (const char* mode : {"--json", "--queries", "--digest"}) {
        r = run_command(kRead + " " + mode + " -t " + file);
        EXPECT_EQ(r.status, 0) << mode;
        EXPECT_NE(r.err.find(note), std::string::npos) << mode << ": " << r.err;
    }
    run_command("rm -rf " + dir);
}

// With --json, standard output holds the records alone: the line that says
// a capture file is cut short goes to standard error with the others.
TEST(CliTest, JsonKeepsEveryOtherLineOffStandardOutput) {
    const std::string dir = temp_dir();
    std::string damaged = slurp(std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/multi.pcap");
    damaged.resize(damaged.size() - 10);
    write_file(dir + "/cut.pcap", ByteVec(damaged.begin(), damaged.end()));
    RunResult r = run_command(kRead + " --json " + dir + "/cut.pcap");
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.out.empty());
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
    EXPECT_NE(r.err.find("dbtrawl-read: " + dir + "/cut.pcap is cut short after 15 frames: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" MySQL packets captured ("), std::string::npos) << r.err;
    run_command("rm -rf " + dir);
}

// More connections at once than the table holds: the designed line for
// each refused segment, and once on standard error how to raise the limit.
TEST(CliTest, FullTableIsSaidOnceOnStandardError) {
    const std::string dir = temp_dir();
    std::vector<ByteVec> frames;
    for (uint16_t p = 1; p <= 4; ++p)
        frames.push_back(ether_frame(from_client(p), mysql_packet(0, hex("0e"))));
    write_file(dir + "/four.pcap", pcap_file(frames));
    RunResult r = run_command(kRead + " --max-connections 2 " + dir + "/four.pcap");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("10.0.0.7.2 > server: ID 0 len 1 COM_PING\n"
                         "10.0.0.7.3 > server: Out of tracking tags; can't track any more "
                         "connections.\n"
                         "10.0.0.7.4 > server: Out of tracking tags; can't track any more "
                         "connections.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "dbtrawl-read: the connection table is full (2 connections): connections "
                     "beyond it are not decoded; raise the limit with --max-connections N\n");
    r = run_command(kRead + " --max-connections 4 " + dir + "/four.pcap");
    EXPECT_EQ(r.out.find("Out of tracking tags"), std::string::npos);
    EXPECT_EQ(r.err, "");
    run_command("rm -rf " + dir);
}

TEST(CliTest, TimeFormatIsLocalOrEpoch) {
    RunResult r = run_command(kRead + " --time=utc does-not-exist");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dbtrawl-read: invalid time format 'utc': give --time or --time=epoch\n" +
                         try_help(false));
    const std::string dir = temp_dir();
    write_file(dir + "/ping.pcap",
               pcap_file({ether_frame(from_client(), mysql_packet(0, hex("0e")))}));
    r = run_command(kRead + " --time=epoch " + dir + "/ping.pcap");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n1700000000.000000 10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n"),
              std::string::npos)
        << r.out;
    run_command("rm -rf " + dir);
}

// --json: one object a line on standard output, the rest on standard error;
// checked with a JSON parser nobody here wrote (Python's). A byte that is
// not UTF-8 comes back through surrogateescape, control bytes as escapes.
TEST(CliTest, JsonLinesParseAndKeepEveryByte) {
    const std::string dir = temp_dir();
    std::vector<ByteVec> frames = {
        ether_frame(from_server(), mysql_packet(0, greeting())),
        ether_frame(from_client(), mysql_packet(1, login_reply("app", "shop"))),
        ether_frame(from_server(), mysql_packet(2, ok_packet())),
        ether_frame(from_client(), mysql_packet(0, command(3, "SELECT '\xff\t\"\xc3\xa9'"))),
        ether_frame(from_server(),
                    mysql_packet(1, hex("01")) + mysql_packet(2, field_def("", "", "x", 253, 4)) +
                        mysql_packet(3, end_packet()) + mysql_packet(4, hex("01 31")) +
                        mysql_packet(5, end_packet())),
        ether_frame(from_client(), mysql_packet(0, command(3, "DROP TABLE t"))),
        ether_frame(from_server(), mysql_packet(1, error_packet(1051, "42S02", "Unknown table"))),
        ether_frame(from_client(), mysql_packet(0, command(14))),
    };
    write_file(dir + "/mix.pcap", pcap_file(frames));
    const std::string script =
        "import sys, json\n"
        "for line in sys.stdin:\n"
        "    r = json.loads(line)\n"
        "    q = r.get('query', '').encode('utf-8', 'surrogateescape')\n"
        "    print(r['ts'][:20], r['client'], r.get('user'), r.get('db'), r['command'], q,\n"
        "          r.get('rows'), r.get('error_code'), r.get('sql_state'), r.get('error'),\n"
        "          r.get('unanswered'), 'duration_us' in r, r.get('bytes_out'))\n";
    write_file(dir + "/check.py", ByteVec(script.begin(), script.end()));
    RunResult r =
        run_command(kRead + " --json " + dir + "/mix.pcap | python3 " + dir + "/check.py");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2023-11-14T22:13:20. 10.0.0.7:40112 app shop LOGIN b'' None None None None "
                     "None True 11\n"
                     "2023-11-14T22:13:20. 10.0.0.7:40112 app shop COM_QUERY b'SELECT "
                     "\\'\\xff\\t\"\\xc3\\xa9\\'' "
                     "1 None None None None True 57\n"
                     "2023-11-14T22:13:20. 10.0.0.7:40112 app shop COM_QUERY b'DROP TABLE t' None "
                     "1051 42S02 Unknown table None True 26\n"
                     "2023-11-14T22:13:20. 10.0.0.7:40112 app shop COM_PING b'' None None None "
                     "None True False None\n");
    r = run_command(kRead + " --json " + dir + "/mix.pcap 2>&1 >/dev/null");
    EXPECT_EQ(r.out, "dbtrawl reading MySQL from file " + dir +
                         "/mix.pcap port 3306\n"
                         "12 MySQL packets captured (310 bytes)\n"
                         R"({"summary":{"connections":1,"commands":{"COM_QUERY":2,"COM_PING":1,)"
                         R"("LOGIN":1},"errors":{"1051":1},"failed_logins":0,"client_bytes":129,)"
                         R"("server_bytes":181}})"
                         "\n");
    run_command("rm -rf " + dir);
}

// Where each record of a classic pcap file begins, and where the file ends.
std::vector<size_t> record_starts(const std::string& pcap) {
    std::vector<size_t> starts;
    for (size_t at = 24; at + 16 <= pcap.size();) {
        starts.push_back(at);
        const auto* p = reinterpret_cast<const uint8_t*>(pcap.data() + at + 8);
        at += 16 + (p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24);
    }
    starts.push_back(pcap.size());
    return starts;
}

// A capture file that ends inside a record: standard error says where,
// what came before is decoded as tcpdump's copy of those frames is (the
// oracle), the statistics follow, status 1. pcapng's blocks are told apart
// from pcap's records.
TEST(CliTest, CutFileSaysWhereAndShowsWhatWasRead) {
    const std::string dir = temp_dir();
    const std::string capture = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/multi.pcap";
    const std::string whole = slurp(capture);
    const std::vector<size_t> at = record_starts(whole);
    ASSERT_EQ(at.size(), 17u);
    const size_t sixth = at[6] - at[5] - 16;
    const std::string details = " <the file ends inside a record: what came before is decoded>\n";
    struct Case {
        size_t size;
        int frames_before;
        std::string where;
    };
    const Case cases[] = {
        {at[5] + 16 + 10, 5, "frame 6 ends after 10 of its " + std::to_string(sixth) + " bytes"},
        {at[5] + 7, 5, "the record header of frame 6 ends after 7 of its 16 bytes"},
        {at[15] + 1, 15, "the record header of frame 16 ends after 1 of its 16 bytes"},
        {30, 0, "the record header of frame 1 ends after 6 of its 16 bytes"},
    };
    for (const Case& c : cases) {
        const std::string cut = dir + "/cut.pcap";
        write_file(cut, ByteVec(whole.begin(), whole.begin() + static_cast<long>(c.size)));
        const std::string first = dir + "/first.pcap";
        run_command("tcpdump -r " + capture + " -c " + std::to_string(c.frames_before) + " -w " +
                    first + " 2>/dev/null");
        if (c.frames_before == 0) write_file(first, pcap_file({}));
        RunResult r = run_command(kRead + " " + cut);
        RunResult oracle = run_command(kRead + " " + first);
        EXPECT_EQ(r.status, 1) << c.where;
        const std::string frames = std::to_string(c.frames_before) + " frames";
        EXPECT_EQ(r.err, "dbtrawl-read: " + cut + " is cut short after " + frames + ": " + c.where +
                             details)
            << c.where;
        EXPECT_EQ(r.out.substr(r.out.find('\n')), oracle.out.substr(oracle.out.find('\n')))
            << c.where;
    }
    // pcapng: the block that ends early.
    run_command("editcap -F pcapng " + capture + " " + dir + "/whole.pcapng");
    const std::string ng = slurp(dir + "/whole.pcapng");
    if (ng.empty()) GTEST_SKIP() << "editcap is not installed";
    write_file(dir + "/cut.pcapng", ByteVec(ng.begin(), ng.end() - 10));
    RunResult r = run_command(kRead + " " + dir + "/cut.pcapng");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("dbtrawl-read: " + dir +
                              "/cut.pcapng is cut short after 15 frames: the "
                              "block after them ends after ",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.out.find("MySQL packets captured"), std::string::npos);
    run_command("rm -rf " + dir);
}

// A file whose first record is damaged (a length past any snapshot) says
// so as ever, status 1, and no hint about frames that match follows: it
// held none to match.
TEST(CliTest, DamagedFirstRecordIsNotTakenForAFileWithoutMatches) {
    const std::string dir = temp_dir();
    ByteVec file = frames::pcap_header() + frames::pcap_record(ByteVec(60, 0), 0);
    for (size_t i = 8; i < 16; ++i)
        file[24 + i] = 0x7f;
    write_file(dir + "/bad.pcap", file);
    RunResult r = run_command(kRead + " " + dir + "/bad.pcap");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\nERROR: reading " + dir + "/bad.pcap: invalid packet capture length "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n0 MySQL packets captured (0 bytes)\n"), std::string::npos);
    run_command("rm -rf " + dir);
}

// Standard error's messages come at line boundaries of standard output and
// in their place: with 2>&1 the note that the table is full, made at a
// connection near the end of a capture whose lines fill several of the
// output's blocks, follows that connection's line, whole, after every line
// before it. With several threads each notes its own full table, each
// after the line that found it full.
TEST(CliTest, MessagesKeepTheirPlaceAmongTheLines) {
    const std::string dir = temp_dir();
    std::vector<ByteVec> frames;
    const ByteVec ping = mysql_packet(0, hex("0e"));
    for (int i = 0; i < 4000; ++i)
        frames.push_back(ether_frame(from_client(static_cast<uint16_t>(40112 + i % 2)), ping));
    for (uint16_t port = 5000; port < 5012; ++port)
        frames.push_back(ether_frame(from_client(port), ping));
    for (int i = 0; i < 20; ++i)
        frames.push_back(ether_frame(from_client(40112), ping));
    write_file(dir + "/late.pcap", pcap_file(frames));
    const std::string note = "dbtrawl-read: the connection table is full (2 connections): "
                             "connections beyond it are not decoded; raise the limit with "
                             "--max-connections N\n";
    const std::string refused = " > server: Out of tracking tags; can't track any more "
                                "connections.\n";
    for (const std::string threads : {"", "--threads 1", "--threads 3"}) {
        const std::string args = threads + " --max-connections 2 " + dir + "/late.pcap";
        RunResult alone = run_command(kRead + " " + args + " 2>/dev/null");
        RunResult both = run_command(kRead + " " + args + " 2>&1");
        EXPECT_EQ(both.status, 0) << threads;
        ASSERT_GT(alone.out.size(), size_t{150000}) << "more than two blocks of output";
        std::string without = both.out;
        size_t notes = 0;
        for (size_t at; (at = without.find(note)) != std::string::npos; ++notes) {
            ASSERT_GT(at, refused.size()) << threads;
            EXPECT_EQ(without.substr(at - refused.size(), refused.size()), refused)
                << threads << ": the note follows the line that found the table full";
            without.erase(at, note.size());
        }
        EXPECT_GE(notes, 1u) << threads;
        if (threads == "--threads 3") {
            EXPECT_EQ(without.size(), alone.out.size());
        } else {
            EXPECT_EQ(notes, 1u) << threads;
            EXPECT_EQ(without, alone.out) << threads;
            EXPECT_EQ(both.out.find(note),
                      both.out.find("10.0.0.7.5000" + refused) + 13 + refused.size())
                << threads << ": at the first connection refused";
        }
    }
    run_command("rm -rf " + dir);
}

TEST(CliTest, FilterTextComesFromThePortNumber) {
    std::string dir = temp_dir();
    write_file(dir + "/empty.pcap", pcap_file({}));
    struct Case {
        const char* args;
        const char* filter;
    };
    const Case cases[] = {
        {"", "port 3306"},
        {"-p 03306", "port 3306"},
        {"--port 3307 --port 33", "port 33"},
        {"-p 65535", "port 65535"},
        {"-P 3701", "port 3701"},
        {"-P 3701 -r", "port 3701 and (host 10.0.0.7 or ip6)"},
    };
    for (const Case& c : cases) {
        const std::string expression =
            std::string(c.filter).find(" and ") != std::string::npos ? " host 10.0.0.7 or ip6" : "";
        RunResult r = run_command(kRead + " " + c.args + " " + dir + "/empty.pcap" + expression);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.out, "dbtrawl reading MySQL from file " + dir + "/empty.pcap " + c.filter +
                             "\n0 MySQL packets captured (0 bytes)\n");
    }
    run_command("rm -rf " + dir);
}

TEST(CliTest, OpenFailures) {
    RunResult r = run_command(kLive + " no-such-interface0");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Couldn't open device no-such-interface0: "), std::string::npos) << r.out;
    r = run_command(kRead + " /nonexistent/file.pcap");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("Couldn't open capture file /nonexistent/file.pcap: ", 0), 0u) << r.out;
}

TEST(CliTest, UnsupportedLinkTypeIsRefused) {
    std::string dir = temp_dir();
    write_file(dir + "/raw.pcap", pcap_file({}, 101));
    RunResult r = run_command(kRead + " " + dir + "/raw.pcap");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Unsupported link type RAW on capture file"), std::string::npos) << r.out;
    run_command("rm -rf " + dir);
}

TEST(CliTest, ReadsStandardInput) {
    std::string dir = temp_dir();
    Segment s = from_client();
    write_file(dir + "/ping.pcap", pcap_file({ether_frame(s, mysql_packet(0, hex("0e")))}));
    RunResult r = run_command("cat " + dir + "/ping.pcap | " + kRead + " -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dbtrawl reading MySQL from file - port 3306\n"
                     "10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n"
                     "1 MySQL packets captured (5 bytes)\n");
    run_command("rm -rf " + dir);
}

// An expression after the file narrows the filter as tcpdump's does, also
// for frames behind a VLAN tag (libpcap reads what follows "vlan" one tag
// further in), and the first line shows it.
TEST(CliTest, ExpressionNarrowsTheFilter) {
    const std::string dir = temp_dir();
    const ByteVec ping = mysql_packet(0, hex("0e"));
    Segment other = from_client(40113);
    other.src_ip = ip4(10, 0, 0, 8);
    const ByteVec plain = ether_frame(from_client(), ping);
    const ByteVec tagged = ByteVec(plain.begin(), plain.begin() + 12) + hex("81 00 00 07") +
                           ByteVec(plain.begin() + 12, plain.end());
    write_file(dir + "/two.pcap", pcap_file({ether_frame(other, ping), tagged}));
    RunResult r = run_command(kRead + " " + dir + "/two.pcap src host 10.0.0.7");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dbtrawl reading MySQL from file " + dir +
                         "/two.pcap port 3306 and (src host 10.0.0.7)\n"
                         "10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n"
                         "1 MySQL packets captured (5 bytes)\n");
    r = run_command(kRead + " " + dir + "/two.pcap host 10.0.0.8");
    EXPECT_NE(r.out.find("\n10.0.0.8.40113 > server: ID 0 len 1 COM_PING\n1 MySQL packets"),
              std::string::npos)
        << r.out;
    run_command("rm -rf " + dir);
}

// tcpdump's habits: dbtrawl -r FILE is dbtrawl-read FILE, also on standard
// input, and -i names the interface.
TEST(CliTest, ReadOptionAndInterfaceOption) {
    const std::string capture = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/prepared.pcap";
    RunResult read = run_command(kRead + " --queries " + capture);
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(run_command(kLive + " -r " + capture + " --queries").out, read.out);
    RunResult piped = run_command(kLive + " --queries -r - < " + capture);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, run_command(kRead + " --queries - < " + capture).out);

    RunResult r = run_command(kLive + " -i no-such-interface0");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("\nCouldn't open device no-such-interface0: "), std::string::npos)
        << r.out;
}

// A frame cut to the capture's snapshot length of 60 bytes (54 of headers,
// 6 of its 11 bytes of payload), as tcpdump -s 60 saves it.
ByteVec cut_capture(int frames) {
    ByteVec file = frames::pcap_header();
    file[16] = 60;
    file[17] = file[18] = file[19] = 0;
    for (int i = 0; i < frames; ++i) {
        const ByteVec frame = ether_frame(from_client(static_cast<uint16_t>(40112 + i)),
                                          mysql_packet(0, command(3, "SELECT 1")));
        ByteVec record = frames::pcap_record(ByteVec(frame.begin(), frame.begin() + 60),
                                             static_cast<uint32_t>(i));
        const uint32_t wire = static_cast<uint32_t>(frame.size());
        for (int b = 0; b < 4; ++b)
            record[12 + static_cast<size_t>(b)] = static_cast<uint8_t>(wire >> (8 * b));
        file = file + record;
    }
    return file;
}

// When there is nothing to see, standard error says why, each once.
TEST(CliTest, HintsWhenThereIsNothingToSee) {
    const std::string dir = temp_dir();
    Segment other = from_client();
    other.dport = 3307;
    Segment reply = from_server();
    reply.sport = 3307;
    write_file(dir + "/other.pcap", pcap_file({ether_frame(other, mysql_packet(0, hex("0e"))),
                                               ether_frame(reply, mysql_packet(1, ok_packet())),
                                               ether_frame(other, mysql_packet(0, hex("0e")))}));
    write_file(dir + "/empty.pcap", pcap_file({}));
    write_file(dir + "/cut.pcap", cut_capture(2));
    struct Case {
        std::string args;
        std::string err;
    };
    const Case cases[] = {
        {dir + "/other.pcap",
         "dbtrawl-read: no frame in " + dir +
             "/other.pcap matches port 3306 <TCP ports in it: 3307 (3 frames), 40112 (3 "
             "frames)>\n"},
        {"-p 40112 " + dir + "/other.pcap", ""},
        {dir + "/other.pcap host 10.9.9.9",
         "dbtrawl-read: no frame in " + dir +
             "/other.pcap matches port 3306 and (host 10.9.9.9) <TCP ports in it: 3307 (3 "
             "frames), 40112 (3 frames)>\n"},
        {dir + "/empty.pcap", "dbtrawl-read: no frame in " + dir +
                                  "/empty.pcap matches port 3306 <no TCP frames in it>\n"},
        {dir + "/cut.pcap",
         "dbtrawl-read: frames cut short by the capture's snapshot length of 60 bytes: their lost "
         "bytes show as gaps <capture with -s 262144 to keep whole frames>\n"},
        {std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/tls.pcap",
         "dbtrawl-read: a connection switched to TLS: its contents cannot be decoded <connect "
         "without TLS to watch it: mariadb --skip-ssl, mysql --ssl-mode=DISABLED>\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_command(kRead + " " + c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    run_command("rm -rf " + dir);
}

// -w while reading a file keeps the frames of the port as they were
// captured (tcpdump reads them back); a file that cannot be written ends
// the program with status 255, as a failed output does.
TEST(CliTest, SavedFramesReadBackAndAFullDiskEndsTheProgram) {
    const std::string dir = temp_dir();
    const std::string capture = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/multi.pcap";
    RunResult r = run_command(kRead + " -w " + dir + "/saved.pcap " + capture);
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult again = run_command(kRead + " " + dir + "/saved.pcap");
    EXPECT_EQ(again.out.substr(again.out.find('\n')), r.out.substr(r.out.find('\n')));
    EXPECT_EQ(
        run_command("tcpdump -r " + dir + "/saved.pcap -w - 2>/dev/null | cmp - " + capture).status,
        0)
        << "every frame of the capture is on the port";
    EXPECT_EQ(run_command("tcpdump -nr " + dir + "/saved.pcap 2>&1 | grep -c ' > '").out,
              run_command("tcpdump -nr " + capture + " 2>&1 | grep -c ' > '").out);

    // A disk that takes no more: the file-size limit stands for it (the
    // full device, /dev/full, is no regular file and is refused).
    r = run_command("ulimit -f 1; trap '' XFSZ; exec " + kRead + " -w " + dir + "/full.pcap " +
                    capture + " >/dev/null");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "dbtrawl-read: cannot save frames to " + dir + "/full.pcap: File too large\n");
    r = run_command(kRead + " -w " + dir + "/no/such/dir.pcap " + capture);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "dbtrawl-read: cannot save frames to " + dir +
                         "/no/such/dir.pcap: No such file or directory\n");
    run_command("rm -rf " + dir);
}

// -w FILE holds every login exchange and query of the port, and is often
// opened by root in a folder anyone may write: it is made readable by its
// owner alone, and a symbolic link or anything but a regular file in its
// place is refused, not written through. Run as root, root's own files are
// what a planted link would reach.
TEST(CliTest, SaveFileIsARegularFileOfItsOwnerAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "the -w file cases are root's: skipped when not root";
    const std::string dir = temp_dir();
    const std::string capture = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/multi.pcap";
    const std::string secret = dir + "/root-only";
    write_file(secret, text("root's own\n"));
    chmod(secret.c_str(), 0600);
    run_command("ln -s " + secret + " " + dir + "/link && ln -s " + dir + "/none " + dir +
                "/dangling && mkfifo " + dir + "/fifo && mkdir " + dir + "/folder");
    // --write-decrypted FILE holds the same (decrypted) and is opened the
    // same way.
    struct Use {
        std::string option;
        std::string doing;
    };
    struct stat st {};
    for (const Use& u :
         {Use{"-w", "save frames"}, Use{"--write-decrypted", "write decrypted frames"}}) {
        SCOPED_TRACE(u.option);
        const std::string only = " <" + u.option + " writes a regular file of its own name only>\n";
        struct Case {
            std::string name;
            std::string why;
        };
        const Case refused[] = {
            {"link", "it is a symbolic link" + only},
            {"dangling", "it is a symbolic link" + only},
            {"fifo", "not a regular file" + only},
            {"folder", "not a regular file" + only},
        };
        const std::string lead = "dbtrawl-read: cannot " + u.doing + " to ";
        for (const Case& c : refused) {
            const std::string path = dir + "/" + c.name;
            RunResult r = run_command("umask 022; exec " + kRead + " " + u.option + " " + path +
                                      " " + capture);
            EXPECT_EQ(r.status, 255) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, lead + path + ": " + c.why) << c.name;
        }
        for (const std::string path : {"/dev/null", "/dev/full"}) {
            RunResult r = run_command(kRead + " " + u.option + " " + path + " " + capture);
            EXPECT_EQ(r.err, lead + path + ": not a regular file" + only);
        }
        EXPECT_EQ(slurp(secret), "root's own\n");
        EXPECT_EQ(run_command("test -e " + dir + "/none").status, 1)
            << "no file made through a link";
        // Made with mode 0600 whatever the umask.
        const std::string made = dir + "/new" + u.option + ".pcap";
        RunResult r =
            run_command("umask 000; exec " + kRead + " " + u.option + " " + made + " " + capture);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // An existing file is emptied and keeps its mode.
    RunResult r = run_command("umask 000; exec " + kRead + " -w " + dir + "/new.pcap " + capture);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat((dir + "/new.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(dir + "/new.pcap"), slurp(capture)) << "every frame of it is on the port";
    write_file(dir + "/old.pcap", ByteVec(100000, 'x'));
    chmod((dir + "/old.pcap").c_str(), 0640);
    r = run_command(kRead + " -w " + dir + "/old.pcap " + capture);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir + "/old.pcap"), slurp(capture));
    ASSERT_EQ(stat((dir + "/old.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    run_command("rm -rf " + dir);
}

// --write-decrypted of a capture without TLS writes its connections as they
// were: dbtrawl-read shows the written file as the capture (with --tcp-ctrl
// too, but for acknowledgements that acknowledge nothing new), and tshark
// finds the same statements in both. A connection that switched to TLS
// without a key log keeps its login up to the SSL request.
TEST(CliTest, WrittenPlainCaptureShowsAsTheCapture) {
    const std::string dir = temp_dir();
    const std::string captures = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/";
    const bool tshark = run_command("command -v tshark").status == 0;
    const auto but_first_line = [](const std::string& s) { return s.substr(s.find('\n') + 1); };
    const auto but_acks = [](const std::string& s) {
        std::string out;
        std::istringstream in(s);
        for (std::string line; std::getline(in, line);)
            if (!line.ends_with(": ACK ")) out += line + "\n";
        return out;
    };
    for (const char* name : {"cli_session", "multi", "compress", "prepared", "infile", "binlog",
                             "auth_switch", "node_eof"}) {
        SCOPED_TRACE(name);
        const std::string capture = captures + name + ".pcap";
        const std::string written = dir + "/" + name + ".pcap";
        const RunResult r = run_command(kRead + " --write-decrypted " + written + " " + capture);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(but_first_line(run_command(kRead + " " + written).out), but_first_line(r.out));
        EXPECT_EQ(but_acks(but_first_line(run_command(kRead + " -t " + written).out)),
                  but_acks(but_first_line(run_command(kRead + " -t " + capture).out)));
        if (!tshark) continue;
        const std::string fields = " -Y mysql -T fields -e mysql.query -e mysql.response_code";
        EXPECT_EQ(run_command("tshark -r " + written + fields).out,
                  run_command("tshark -r " + capture + fields).out);
    }
    const RunResult tls =
        run_command(kRead + " --write-decrypted " + dir + "/tls.pcap " + captures + "tls.pcap");
    const RunResult shown = run_command(kRead + " " + dir + "/tls.pcap");
    std::string but_records;
    std::istringstream in(tls.out);
    for (std::string line; std::getline(in, line);)
        if (line.find(": TLS data, ") == std::string::npos) but_records += line + "\n";
    EXPECT_EQ(but_first_line(shown.out), but_first_line(but_records));
    EXPECT_NE(shown.out.find("SSL request"), std::string::npos) << shown.out;
    run_command("rm -rf " + dir);
}

// A capture refused for want of rights says which right is missing: run
// as nobody when the test runs as root.
TEST(CliTest, RefusedCaptureNamesTheMissingRight) {
    const std::string as_nobody =
        geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all "
                       : "";
    RunResult r = run_command(as_nobody + kLive + " -i lo");
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run as nobody: " << r.err;
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Couldn't open device lo: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("dbtrawl: no right to capture on lo: it takes root or the CAP_NET_RAW "
                         "capability <setcap cap_net_raw,cap_net_admin=eip "),
              std::string::npos)
        << r.err;
}

// --digest-every: the profile of each period of capture time, the periods
// aligned to whole multiples of their length, each afresh; the connection
// and its login stay known from one period to the next. With decoding
// threads the profiles are the same.
TEST(CliTest, DigestOfEveryPeriodOfCaptureTime) {
    const std::string dir = temp_dir();
    const std::string file = dir + "/periods.pcapng";
    constexpr uint64_t kT0 = 1'700'000'000'000'000; // a whole multiple of 10 s
    std::vector<frames::StampedFrame> stamped;
    const auto add = [&](uint64_t at_ms, bool from_client_side, const ByteVec& payload) {
        stamped.push_back({kT0 + at_ms * 1000,
                           ether_frame(from_client_side ? from_client() : from_server(), payload)});
    };
    add(100, false, mysql_packet(0, greeting()));
    add(101, true, mysql_packet(1, login_reply("app", "shop")));
    add(102, false, mysql_packet(2, ok_packet()));
    // Periods of 2 s: [0, 2) the login and t1; [2, 4) t2 twice; none in
    // [4, 6); [6, 8) t3, at the end.
    const std::pair<uint64_t, const char*> queries[] = {{500, "SELECT a FROM t1"},
                                                        {2100, "SELECT a FROM t2"},
                                                        {3900, "SELECT b FROM t2"},
                                                        {7000, "SELECT a FROM t3"}};
    for (const auto& [at, sql] : queries) {
        add(at, true, mysql_packet(0, command(3, sql)));
        add(at + 1, false, mysql_packet(1, ok_packet()));
    }
    write_file(file, frames::pcapng_file(stamped));
    const std::string want =
        "Digest period ending 2023-11-14T22:13:22.000000Z\n"
        "Digest: 2 statements, 2 fingerprints, total 2.000 ms\n"
        "1 count 1 total 1.000 ms mean 1.000 p95 1.000 max 1.000 rows 0 errors 0 login <example "
        "LOGIN>\n"
        "2 count 1 total 1.000 ms mean 1.000 p95 1.000 max 1.000 rows 0 errors 0 select a from t1 "
        "<example SELECT a FROM t1>\n"
        "Digest period ending 2023-11-14T22:13:24.000000Z\n"
        "Digest: 2 statements, 2 fingerprints, total 2.000 ms\n"
        "1 count 1 total 1.000 ms mean 1.000 p95 1.000 max 1.000 rows 0 errors 0 select a from t2 "
        "<example SELECT a FROM t2>\n"
        "2 count 1 total 1.000 ms mean 1.000 p95 1.000 max 1.000 rows 0 errors 0 select b from t2 "
        "<example SELECT b FROM t2>\n"
        "Digest: 1 statements, 1 fingerprints, total 1.000 ms\n"
        "1 count 1 total 1.000 ms mean 1.000 p95 1.000 max 1.000 rows 0 errors 0 select a from t3 "
        "<example SELECT a FROM t3>\n"
        "11 MySQL packets captured (";
    for (const char* threads : {"", " --threads 2"}) {
        SCOPED_TRACE(threads);
        RunResult r = run_command(kRead + " --digest-every 2" + threads + " " + file);
        EXPECT_EQ(r.status, 0) << r.err;
        // The entries' lines; their charts are the digest's own tests'.
        std::string lines;
        std::istringstream in(r.out.substr(r.out.find('\n') + 1));
        for (std::string line; std::getline(in, line);)
            if (line[0] != ' ' && !line.starts_with("100us") && !line.starts_with("100ms"))
                lines += line + "\n";
        EXPECT_EQ(lines.substr(0, want.size()), want) << r.out;
    }
    // As JSON, one document a period; the user of the login in the first
    // period still runs the statements of the later ones.
    RunResult r = run_command(kRead + " --digest-every 2 --digest-format json " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream docs(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(docs, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind(R"({"period_end":"2023-11-14T22:13:22.000000Z","statements":2,)", 0),
              0u);
    EXPECT_EQ(lines[1].rfind(R"({"period_end":"2023-11-14T22:13:24.000000Z","statements":2,)", 0),
              0u);
    EXPECT_EQ(lines[2].rfind(R"({"statements":1,)", 0), 0u);
    for (const std::string& l : lines)
        EXPECT_NE(l.find(R"("users":["app"],"schemas":["shop"])"), std::string::npos) << l;
    EXPECT_NE(r.err.find(" MySQL packets captured ("), std::string::npos) << r.err;
    run_command("rm -rf " + dir);
}

} // namespace
} // namespace dbtrawl::test
