#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <pcap/pcap.h>
#include <string_view>
#include <vector>

#include "command_line/command_line.h"
#include "conn/table.h"
#include "frame/frame.h"
#include "log/querylog.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

bool parse_number(std::string_view text, uint32_t low, uint32_t high, uint32_t& value) {
    // Digits only: no sign, no blanks, nothing after the number. A leading
    // zero is a decimal digit here, whatever libpcap would make of it.
    if (text.empty() || text.size() > 8) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    uint32_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (v < low || v > high) return false;
    value = v;
    return true;
}

bool parse_port(std::string_view text, uint16_t& port) {
    uint32_t value = 0;
    if (!parse_number(text, 1, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

namespace {

bool is_address(int family, const std::string& text) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(family, text.c_str(), bytes) == 1;
}

} // namespace

bool parse_metrics_address(std::string_view text, std::string& bind) {
    uint16_t port = 0;
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        if (!parse_port(text, port)) return false;
        bind = "127.0.0.1:" + std::string(text);
        return true;
    }
    const std::string host(text.substr(0, colon));
    if (!parse_port(text.substr(colon + 1), port)) return false;
    const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (!(v6 ? is_address(AF_INET6, host.substr(1, host.size() - 2)) : is_address(AF_INET, host)))
        return false;
    bind = text;
    return true;
}

namespace {

constexpr uint32_t kMaxThreads = 64;
constexpr uint32_t kMaxBufferMib = 65536;
// A day.
constexpr uint32_t kMaxDigestEvery = 86400;
constexpr uint32_t kMaxMetricsDigests = 10000;

enum class Arg : uint8_t { none, required, optional };
enum Programs : uint8_t { kLiveOnly = 1, kFileOnly = 2, kBoth = 3 };

// One option of the command line: how it is written, which program has it,
// its line in --help, and what it does with its value (null when it was
// given none). apply returns false for a value it refuses, having said why
// on standard error.
struct OptionSpec {
    const char* name;    // long form, or null
    const char* letters; // short forms, or ""
    Arg arg;
    uint8_t programs;
    const char* label; // the option as --help shows it
    const char* help;
    bool (*apply)(const char* value, ParseResult& r);
};

const char* prog(const ParseResult& r) {
    return r.options.program_name;
}

bool refuse(const ParseResult& r, const char* what, const char* value, const std::string& hint) {
    std::fprintf(stderr, "%s: invalid %s '%s': %s\n", prog(r), what, value, hint.c_str());
    return false;
}

// The hint of a number out of its range: "give a number from 1 to 64".
std::string from_one_to(unsigned max, const char* unit = "a number") {
    return std::string("give ") + unit + " from 1 to " + std::to_string(max);
}

// "user", "client" or "user,client".
bool set_metrics_labels(ParseResult& r, const char* value) {
    std::string_view rest(value);
    bool user = false;
    bool client = false;
    while (true) {
        const std::string_view word = rest.substr(0, rest.find(','));
        if (word == "user") {
            user = true;
        } else if (word == "client") {
            client = true;
        } else {
            return refuse(r, "metrics labels", value, "give user, client or user,client");
        }
        if (word.size() == rest.size()) break;
        rest.remove_prefix(word.size() + 1);
    }
    r.options.metrics_user = user;
    r.options.metrics_client = client;
    return true;
}

// In the order --help lists them.
constexpr OptionSpec kOptions[] = {
    {nullptr, "i", Arg::required, kLiveOnly, "-i INTERFACE",
     "Capture on INTERFACE (the same as giving it last)",
     [](const char* v, ParseResult& r) {
         r.target = v;
         r.program = Program::live;
         return true;
     }},
    {nullptr, "r", Arg::required, kBoth, "-r FILE",
     "Read the saved capture FILE (- for standard input)",
     [](const char* v, ParseResult& r) {
         r.target = v;
         r.program = Program::file;
         return true;
     }},
    {nullptr, "w", Arg::required, kBoth, "-w FILE",
     "Save every captured frame of the port to FILE (pcap)",
     [](const char* v, ParseResult& r) {
         if (std::strcmp(v, "-") == 0) {
             std::fprintf(stderr,
                          "%s: cannot save frames to standard output: it holds the decoded text "
                          "<give -w a file name>\n",
                          prog(r));
             return false;
         }
         r.save_path = v;
         return true;
     }},
    {"keylog", "", Arg::required, kBoth, "--keylog FILE",
     "Decrypt TLS with the secrets of the key log FILE (repeatable)",
     [](const char* v, ParseResult& r) {
         r.key_logs.emplace_back(v);
         return true;
     }},
    {"write-decrypted", "", Arg::required, kBoth, "--write-decrypted FILE",
     "Write every connection to FILE (pcap) as plain MySQL, TLS decrypted",
     [](const char* v, ParseResult& r) {
         if (std::strcmp(v, "-") == 0) {
             std::fprintf(stderr,
                          "%s: cannot write decrypted frames to standard output: it holds the "
                          "decoded text <give --write-decrypted a file name>\n",
                          prog(r));
             return false;
         }
         r.decrypted_path = v;
         return true;
     }},
    {"port", "pP", Arg::required, kBoth, "-p, -P, --port N",
     "Listen for MySQL on port number N (default 3306)",
     [](const char* v, ParseResult& r) {
         if (!parse_port(v, r.options.port_num))
             return refuse(r, "port", v, "give a number from 1 to 65535");
         r.options.port_given = true;
         return true;
     }},
    {"verbose", "v", Arg::none, kBoth, "-v, --verbose", "Show extra packet information",
     [](const char*, ParseResult& r) { return r.options.verbose = true; }},
    {"tcp-ctrl", "t", Arg::none, kBoth, "-t, --tcp-ctrl",
     "Show TCP control packets (SYN, FIN, RST, ACK)",
     [](const char*, ParseResult& r) { return r.options.tcp_ctrl = true; }},
    {"net-hdrs", "", Arg::none, kBoth, "--net-hdrs", "Show major IP and TCP header values",
     [](const char*, ParseResult& r) { return r.options.net_hdrs = true; }},
    {"no-mysql-hdrs", "", Arg::none, kBoth, "--no-mysql-hdrs",
     "Do not show MySQL header (packet ID and length)",
     [](const char*, ParseResult& r) { return r.options.no_mysql_hdrs = true; }},
    {"state", "s", Arg::none, kBoth, "-s, --state", "Show state",
     [](const char*, ParseResult& r) { return r.options.show_state = true; }},
    {"v40", "", Arg::none, kBoth, "--v40", "MySQL server is version 4.0",
     [](const char*, ParseResult& r) { return r.options.v40 = true; }},
    {"dump", "d", Arg::none, kBoth, "-d, --dump", "Dump all packets in hex",
     [](const char*, ParseResult& r) { return r.options.dump = true; }},
    {"max-connections", "", Arg::required, kBoth, "--max-connections N",
     "Follow up to N connections at once (default 10000)",
     [](const char* v, ParseResult& r) {
         if (parse_number(v, 1, kMaxMaxConnections, r.options.max_connections)) return true;
         return refuse(r, "connection count", v, from_one_to(kMaxMaxConnections));
     }},
    {"time", "", Arg::optional, kBoth, "--time[=epoch]",
     "Show capture and response times (epoch: in seconds)",
     [](const char* v, ParseResult& r) {
         if (v != nullptr && std::string_view(v) != "epoch")
             return refuse(r, "time format", v, "give --time or --time=epoch");
         r.options.time = v != nullptr ? Options::Time::epoch : Options::Time::local;
         return true;
     }},
    {"prefix-all", "", Arg::none, kBoth, "--prefix-all", "Name the connection on every packet line",
     [](const char*, ParseResult& r) { return r.options.prefix_all = true; }},
    {"queries", "", Arg::none, kBoth, "--queries", "One line per command instead of one per packet",
     [](const char*, ParseResult& r) { return r.options.queries = true; }},
    {"json", "", Arg::none, kBoth, "--json", "The query log as JSON lines",
     [](const char*, ParseResult& r) { return r.options.json = true; }},
    {"slowlog", "", Arg::none, kBoth, "--slowlog", "The query log as a server's slow query log",
     [](const char*, ParseResult& r) { return r.options.slowlog = true; }},
    {"slow", "", Arg::required, kBoth, "--slow MS",
     "Only commands that took MS ms or more (log, digest)",
     [](const char* v, ParseResult& r) {
         uint32_t ms = 0;
         if (!parse_number(v, 0, 86400000, ms))
             return refuse(r, "time", v, "give milliseconds from 0 to 86400000");
         r.options.slow_us = int64_t{ms} * 1000;
         return true;
     }},
    {"match", "", Arg::required, kBoth, "--match REGEX",
     "Only commands whose text REGEX finds (log, digest)",
     [](const char* v, ParseResult& r) {
         std::string why;
         if (set_match(r.options, v, why)) return true;
         return refuse(r, "regular expression", v, why);
     }},
    {"user", "", Arg::required, kBoth, "--user NAME",
     "Only commands of user NAME (repeatable; log, digest)",
     [](const char* v, ParseResult& r) {
         r.options.users.emplace_back(v);
         return true;
     }},
    {"db", "", Arg::required, kBoth, "--db NAME",
     "Only commands in database NAME ('' none; repeatable)",
     [](const char* v, ParseResult& r) {
         r.options.dbs.emplace_back(v);
         return true;
     }},
    {"command", "", Arg::required, kBoth, "--command NAME",
     "Only commands NAME (COM_QUERY, EXECUTE, ...; repeatable)",
     [](const char* v, ParseResult& r) {
         if (add_command_filter(r.options, v)) return true;
         return refuse(r, "command name", v,
                       "give a name the log prints, with or without COM_: COM_QUERY, EXECUTE, "
                       "LOGIN, TLS, ...");
     }},
    {"errors", "", Arg::none, kBoth, "--errors", "Only commands that failed (log, digest)",
     [](const char*, ParseResult& r) { return r.options.errors_only = true; }},
    {"digest", "", Arg::optional, kBoth, "--digest[=N]",
     "Profile statements by fingerprint, top N (default 20)",
     [](const char* v, ParseResult& r) {
         if (v != nullptr && !parse_number(v, 1, kMaxMaxConnections, r.options.digest_top))
             return refuse(r, "digest size", v, from_one_to(kMaxMaxConnections));
         return r.options.digest = true;
     }},
    {"digest-format", "", Arg::required, kBoth, "--digest-format F",
     "The digest as text (default) or json, one document",
     [](const char* v, ParseResult& r) {
         const std::string_view f(v);
         if (f != "text" && f != "json") return refuse(r, "digest format", v, "give text or json");
         r.options.digest_json = f == "json";
         return r.options.digest = true;
     }},
    {"digest-every", "", Arg::required, kBoth, "--digest-every S",
     "The digest of every S seconds of capture time, afresh",
     [](const char* v, ParseResult& r) {
         if (!parse_number(v, 1, kMaxDigestEvery, r.options.digest_every_s))
             return refuse(r, "period", v, from_one_to(kMaxDigestEvery, "seconds"));
         return r.options.digest = true;
     }},
    {"metrics", "", Arg::required, kLiveOnly, "--metrics ADDR:PORT",
     "Serve Prometheus metrics there (a port alone: 127.0.0.1)",
     [](const char* v, ParseResult& r) {
         if (parse_metrics_address(v, r.metrics_address)) return true;
         return refuse(r, "metrics address", v, "give PORT, ADDRESS:PORT or [IPV6]:PORT");
     }},
    {"metrics-file", "", Arg::required, kBoth, "--metrics-file FILE",
     "Write Prometheus metrics to FILE at the end (text format)",
     [](const char* v, ParseResult& r) {
         r.metrics_file = v;
         return true;
     }},
    {"metrics-digests", "", Arg::required, kBoth, "--metrics-digests N",
     "Metrics of at most N digests apart (default 200)",
     [](const char* v, ParseResult& r) {
         if (parse_number(v, 0, kMaxMetricsDigests, r.options.metrics_digests)) return true;
         return refuse(r, "digest count", v,
                       "give a number from 0 to " + std::to_string(kMaxMetricsDigests));
     }},
    {"metrics-labels", "", Arg::required, kBoth, "--metrics-labels LIST",
     "Metrics also by user, client (LIST: either or both)",
     [](const char* v, ParseResult& r) { return set_metrics_labels(r, v); }},
    {"show-secrets", "", Arg::none, kBoth, "--show-secrets",
     "Show passwords in statements (else <secret>)",
     [](const char*, ParseResult& r) { return r.options.show_secrets = true; }},
    {"redact", "", Arg::none, kBoth, "--redact", "Show statements as fingerprints, no values",
     [](const char*, ParseResult& r) { return r.options.redact = true; }},
    {"threads", "", Arg::required, kBoth, "--threads N",
     "Decode on N threads, each connection on one (default 1)",
     [](const char* v, ParseResult& r) {
         if (parse_number(v, 1, kMaxThreads, r.options.threads)) return true;
         return refuse(r, "thread count", v, from_one_to(kMaxThreads));
     }},
    {"buffer-size", "", Arg::required, kBoth, "--buffer-size MiB",
     "Queue up to MiB of frames and text (default 256)",
     [](const char* v, ParseResult& r) {
         if (parse_number(v, 1, kMaxBufferMib, r.options.buffer_mib)) return true;
         return refuse(r, "buffer size", v, from_one_to(kMaxBufferMib, "MiB"));
     }},
    {nullptr, "q", Arg::none, kBoth, "-q", "Accepted, does nothing",
     [](const char*, ParseResult&) { return true; }},
    {"help", "h", Arg::none, kBoth, "-h, --help", "Print this",
     [](const char*, ParseResult& r) {
         r.status = ParseStatus::help;
         return true;
     }},
    {"version", "", Arg::none, kBoth, "--version", "Print the version of dbtrawl and libpcap",
     [](const char*, ParseResult& r) {
         r.status = ParseStatus::version;
         return true;
     }},
};

// The options that only narrow or shape a query log: without --queries,
// --json, --slowlog or --digest they would do nothing, and are refused. Each filter
// of the log is one more line here.
constexpr const char* kNeedALog[] = {"slow", "match", "user", "db", "command", "errors"};
// The options that only shape the metrics.
constexpr const char* kNeedMetrics[] = {"metrics-digests", "metrics-labels"};

// Two options that cannot go together, and why (the details of the
// refusal).
struct Clash {
    const char* first;
    const char* second;
    const char* why;
};
constexpr Clash kClashes[] = {
    {"json", "queries", "both write the query log to standard output: give one"},
    {"slowlog", "queries", "both write the query log to standard output: give one"},
    {"slowlog", "json", "both write the query log to standard output: give one"},
    {"digest", "dump", "the digest shows no packets: give one"},
    {"digest-format", "dump", "the digest shows no packets: give one"},
    {"digest-every", "dump", "the digest shows no packets: give one"},
    {"metrics", "dump", "the metrics show no packets: give one"},
    {"metrics-file", "dump", "the metrics show no packets: give one"},
    {"i", "r", "-i captures live, -r reads a file: give one"},
};

// An option by its long name, or its letter when it has no long one.
std::string_view key_of(const OptionSpec& o) {
    return o.name != nullptr ? std::string_view(o.name) : std::string_view(o.letters);
}

// The options given, each as first written, for the refusals.
struct Given {
    std::vector<std::pair<std::string_view, std::string>> written;
    const std::string* find(std::string_view key) const {
        for (const auto& [k, w] : written)
            if (k == key) return &w;
        return nullptr;
    }
};

// One line on standard error for the first option that does nothing where
// it stands or cannot go with another; false when there is none.
bool refuse_pointless(const ParseResult& r, const Given& given) {
    for (const Clash& c : kClashes) {
        const std::string* first = given.find(c.first);
        const std::string* second = given.find(c.second);
        if (first == nullptr || second == nullptr) continue;
        std::fprintf(stderr, "%s: %s cannot go with %s <%s>\n", prog(r), first->c_str(),
                     second->c_str(), c.why);
        return true;
    }
    const bool metrics = given.find("metrics") != nullptr || given.find("metrics-file") != nullptr;
    for (const char* key : kNeedMetrics) {
        const std::string* w = given.find(key);
        if (w == nullptr || metrics) continue;
        std::fprintf(stderr,
                     "%s: %s only shapes the metrics <give --metrics or --metrics-file with it>\n",
                     prog(r), w->c_str());
        return true;
    }
    const Options& op = r.options;
    if (op.queries || op.json || op.slowlog || op.digest || metrics) return false;
    for (const char* key : kNeedALog) {
        const std::string* w = given.find(key);
        if (w == nullptr) continue;
        std::fprintf(stderr,
                     "%s: %s only narrows a query log <give --queries, --json, --slowlog or "
                     "--digest with it>\n",
                     prog(r), w->c_str());
        return true;
    }
    return false;
}

// Edits (an insertion, a deletion, a change, two neighbours swapped) that
// turn a into b.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

constexpr int kLongBase = 256;

bool offered(const OptionSpec& o, Program program) {
    return (o.programs & (program == Program::live ? kLiveOnly : kFileOnly)) != 0;
}

} // namespace

std::string nearest_option(std::string_view typed, Program program) {
    if (typed.substr(0, 2) != "--") return "";
    typed.remove_prefix(2);
    const OptionSpec* best = nullptr;
    size_t best_distance = 0;
    for (const OptionSpec& o : kOptions) {
        if (o.name == nullptr || !offered(o, program)) continue;
        const size_t d = edit_distance(typed, o.name);
        if (best == nullptr || d < best_distance) {
            best = &o;
            best_distance = d;
        }
    }
    // Close: at most two edits, and few for the length typed, so that a
    // short word is not taken for any short option.
    if (best == nullptr || best_distance > 2 || best_distance * 3 > typed.size()) return "";
    return std::string("--") + best->name;
}

namespace {

// getopt_long's tables for the options of one program: a short form comes
// back as its letter, a long one as kLongBase plus its index in kOptions.
struct GetoptTables {
    std::string letters = ":"; // ':' first: a missing value is told apart
    std::vector<option> longs;
};

GetoptTables getopt_tables(Program program) {
    GetoptTables t;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        const OptionSpec& o = kOptions[i];
        if (!offered(o, program)) continue;
        for (const char* l = o.letters; *l != '\0'; ++l) {
            t.letters += *l;
            if (o.arg == Arg::required) t.letters += ':';
        }
        if (o.name != nullptr) {
            const int has_arg = o.arg == Arg::none       ? no_argument
                                : o.arg == Arg::required ? required_argument
                                                         : optional_argument;
            t.longs.push_back({o.name, has_arg, nullptr, kLongBase + static_cast<int>(i)});
        }
    }
    t.longs.push_back({nullptr, 0, nullptr, 0});
    return t;
}

const OptionSpec* option_of(int c) {
    if (c >= kLongBase) return &kOptions[c - kLongBase];
    for (const OptionSpec& o : kOptions)
        if (c > 0 && std::strchr(o.letters, c) != nullptr) return &o;
    return nullptr;
}

// How the option of getopt's answer c was written, for a message.
std::string written(int c, const char* arg) {
    if (c >= kLongBase) return std::string("--") + kOptions[c - kLongBase].name;
    if (c > 0) return std::string("-") + static_cast<char>(c);
    // An unknown long option: as given, without its value.
    std::string_view a(arg != nullptr ? arg : "");
    return std::string(a.substr(0, a.find('=')));
}

// "PROGRAM: before 'option'after", the option as written.
ParseStatus usage_error(const ParseResult& r, const char* before, const std::string& option,
                        const char* after) {
    std::fprintf(stderr, "%s: %s'%s'%s\n", prog(r), before, option.c_str(), after);
    return ParseStatus::usage_error;
}

// What getopt took for no option of the program: a long option that takes
// no value given one, or an unknown option, with the nearest long one when
// one is close.
ParseStatus refuse_unknown(const ParseResult& r, Program program, const char* arg) {
    // A long option that takes no value comes back so when given one.
    if (optopt >= kLongBase)
        return usage_error(r, "option ", written(optopt, arg), " takes no value");
    const std::string option = written(optopt, arg);
    const std::string nearest = optopt == 0 ? nearest_option(option, program) : "";
    const std::string hint = nearest.empty() ? "" : " <did you mean " + nearest + "?>";
    return usage_error(r, "unknown option ", option, hint.c_str());
}

// An expression after the interface or file must be one libpcap compiles:
// anything else is an argument too many.
bool expression_compiles(const std::string& filter, std::string& why) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(kSnapLen));
    if (dead == nullptr) return true;
    bpf_program prog{};
    const bool ok = pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (ok)
        pcap_freecode(&prog);
    else
        why = pcap_geterr(dead);
    pcap_close(dead);
    return ok;
}

void read_arguments(int first, int argc, char** argv, ParseResult& r) {
    int i = first;
    if (r.target.empty() && i < argc) r.target = argv[i++];
    for (; i < argc; ++i) {
        if (!r.expression.empty()) r.expression += ' ';
        r.expression += argv[i];
    }
    r.port_filter = "port " + std::to_string(r.options.port_num);
    r.filter = r.port_filter;
    if (r.expression.empty()) return;
    r.filter += " and (" + r.expression + ")";
    std::string why;
    if (!expression_compiles(r.filter, why)) {
        refuse(r, "filter expression", r.expression.c_str(), why);
        r.status = ParseStatus::usage_error;
    }
}

void put_option_line(Sink& o, const char* label, const char* help) {
    constexpr size_t kColumn = 21;
    const size_t n = std::strlen(label);
    o.put("   ");
    o.put(label);
    if (n >= kColumn) {
        o.put('\n');
        o.put("   ");
    }
    for (size_t i = n >= kColumn ? 0 : n; i < kColumn; ++i)
        o.put(' ');
    o.put(help);
    o.put('\n');
}

void put_title(Sink& o, Program program) {
    if (program == Program::live)
        o.put("dbtrawl v" DBTRAWL_VERSION " - Watch MySQL traffic on a TCP/IP network\n\n");
    else
        o.put("dbtrawl-read v" DBTRAWL_VERSION " - Read MySQL traffic from a saved capture\n\n");
}

void put_web_address(Sink& o) {
    o.put("Original source code and more information at:\n"
          "   https://dbtrawl.org/\n");
}

} // namespace

void show_usage(Sink& o, Program program) {
    put_title(o, program);
    o.put(program == Program::live ? "Usage: dbtrawl [OPTIONS] INTERFACE\n\n"
                                   : "Usage: dbtrawl-read [OPTIONS] FILE\n\n");
    o.put("OPTIONS:\n"
          "   --port N        Listen for MySQL on port number N (default 3306)\n"
          "   --verbose       Show extra packet information\n"
          "   --tcp-ctrl      Show TCP control packets (SYN, FIN, RST, ACK)\n"
          "   --net-hdrs      Show major IP and TCP header values\n"
          "   --no-mysql-hdrs Do not show MySQL header (packet ID and length)\n"
          "   --state         Show state\n"
          "   --v40           MySQL server is version 4.0\n"
          "   --dump          Dump all packets in hex\n"
          "   --help          Print this\n"
          "\n");
    put_web_address(o);
}

void show_help(Sink& o, Program program) {
    put_title(o, program);
    o.put(program == Program::live ? "Usage: dbtrawl [OPTIONS] INTERFACE [EXPRESSION]\n"
                                     "       dbtrawl [OPTIONS] -r FILE [EXPRESSION]\n\n"
                                   : "Usage: dbtrawl-read [OPTIONS] FILE [EXPRESSION]\n\n");
    o.put("OPTIONS:\n");
    for (const OptionSpec& opt : kOptions)
        if (offered(opt, program)) put_option_line(o, opt.label, opt.help);
    o.put("\n"
          "EXPRESSION narrows the filter as tcpdump's does: port N and (EXPRESSION)\n"
          "\n"
          "EXAMPLES:\n");
    put_option_line(o, "Watch live:", "dbtrawl eth0");
    put_option_line(o, "Read a file:", "dbtrawl-read app.pcap");
    put_option_line(o, "Save, read later:", "dbtrawl -w app.pcap eth0; dbtrawl-read app.pcap");
    put_option_line(o,
                    "Watch a remote host:", "ssh db1 tcpdump -U -w - port 3306 | dbtrawl-read -");
    put_option_line(o, "Query log:", "dbtrawl --queries eth0 host 10.0.0.7");
    put_option_line(o, "Digest:", "dbtrawl-read --digest=10 app.pcap");
    o.put("\n");
    put_web_address(o);
}

void show_version(Sink& o, Program program) {
    o.put(program == Program::live ? "dbtrawl" : "dbtrawl-read");
    o.put(" version " DBTRAWL_VERSION "\n");
    o.put(pcap_lib_version());
    o.put('\n');
}

ParseResult proc_ops(int argc, char** argv, Program program) {
    ParseResult r;
    r.program = program;
    r.options.program_name = program == Program::live ? "dbtrawl" : "dbtrawl-read";
    const GetoptTables tables = getopt_tables(program);
    Given given;
    optind = 1;
    opterr = 0; // the messages are the program's own, under its name
    for (;;) {
        const int c = getopt_long(argc, argv, tables.letters.c_str(), tables.longs.data(), nullptr);
        if (c == -1) break;
        if (c == ':') {
            r.status = usage_error(r, "option ", written(optopt, nullptr), " needs a value");
            return r;
        }
        if (c == '?') {
            r.status = refuse_unknown(r, program, argv[optind - 1]);
            return r;
        }
        const OptionSpec* o = option_of(c);
        if (o == nullptr) continue;
        if (given.find(key_of(*o)) == nullptr)
            given.written.emplace_back(key_of(*o), written(c, nullptr));
        if (!o->apply(optarg, r)) {
            r.status = ParseStatus::bad_value;
            return r;
        }
        // --help and --version act at once, whatever follows.
        if (r.status != ParseStatus::ok) return r;
    }
    if (refuse_pointless(r, given)) {
        r.status = ParseStatus::usage_error;
        return r;
    }
    if (!r.metrics_address.empty() && r.program == Program::file) {
        std::fprintf(stderr,
                     "%s: --metrics serves a live capture <for a capture file give dbtrawl-read "
                     "--metrics-file FILE>\n",
                     prog(r));
        r.status = ParseStatus::usage_error;
        return r;
    }
    Options& op = r.options;
    if (!op.port_given) op.port_num = 3306;
    op.metrics = !r.metrics_address.empty() || !r.metrics_file.empty();
    op.log = op.queries || op.json || op.slowlog || op.digest || op.metrics;
    read_arguments(optind, argc, argv, r);
    return r;
}

} // namespace dbtrawl
