// The options record: made by the command line at start-up and owned by the
// program's start, which hands it (read-only) to every capture context it
// builds; the decoding threads share the one record.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace dbtrawl {

struct Options {
    bool port_given : 1 = false;
    bool verbose : 1 = false;
    bool tcp_ctrl : 1 = false;
    bool net_hdrs : 1 = false;
    bool no_mysql_hdrs : 1 = false;
    bool show_state : 1 = false;
    bool dump : 1 = false;
    bool v40 : 1 = false;
    uint16_t port_num = 3306;
    // --time: each line about a segment begins with its capture time, local
    // (HH:MM:SS.uuuuuu) or in seconds since the epoch; replies show their
    // response time.
    enum class Time : uint8_t { none, local, epoch };
    Time time = Time::none;
    // --prefix-all: every packet line names its connection, not only the
    // first of a segment.
    bool prefix_all = false;
    // The query log: one line per command (--queries), or one JSON object
    // (--json), instead of one line per packet; log is either.
    bool queries = false;
    bool json = false;
    // --slowlog: the query log in the servers' slow query log format.
    bool slowlog = false;
    // --digest[=N]: a profile of the statements by fingerprint, its top N,
    // at the end and at a hang-up.
    bool digest = false;
    uint32_t digest_top = 20;
    // --digest-format json: the profile as one JSON document a line.
    bool digest_json = false;
    // --digest-every SECONDS: the profile of each period of capture time,
    // then a fresh one (0: only at the end and at a hang-up).
    uint32_t digest_every_s = 0;
    // Prometheus metrics of the commands and the capture: served live
    // (--metrics ADDR:PORT) or written at the end (--metrics-file F); at most
    // metrics_digests digests apart (--metrics-digests N), user and client
    // as labels when asked (--metrics-labels user,client).
    bool metrics = false;
    uint32_t metrics_digests = 200;
    bool metrics_user = false;
    bool metrics_client = false;
    // The commands are recorded: for the query log, the digest or the
    // metrics.
    bool log = false;
    // Statements show the literals of passwords and keys (--show-secrets),
    // which every mode otherwise shows as <secret>.
    bool show_secrets = false;
    // --redact: statements show as their fingerprints, executes without
    // their parameters, row values by their length.
    bool redact = false;
    // Only commands that took at least this long (--slow MS; 0: all).
    int64_t slow_us = 0;
    // Only commands whose text this finds (--match REGEX; null: all),
    // compiled once; the threads that decode share it.
    std::shared_ptr<const re2::RE2> match;
    // Only commands of these users (--user), in these databases (--db), of
    // these kinds (--command, by command byte or the log's own kinds), that
    // failed (--errors); each option's values are alternatives, the options
    // all hold at once. Empty: all.
    std::vector<std::string> users;
    std::vector<std::string> dbs;
    std::bitset<256> commands;
    bool errors_only = false;
    // Connections tracked at once (--max-connections; the table's
    // kDefaultMaxConnections).
    uint32_t max_connections = 10000;
    // --threads N: frames decoded on N threads, by connection (0: not given;
    // live capture then decodes on one thread apart from the capture, a
    // capture file on the thread that reads it).
    uint32_t threads = 0;
    // --buffer-size MiB: the queue of frames between capture and decoding.
    uint32_t buffer_mib = 256;
    // For messages on standard error.
    const char* program_name = "dbtrawl";
    // The key logs TLS connections are decrypted with, as the hint of one
    // without secrets names them; empty: none given. A copy of its own:
    // secrets found later in a capture file add to the key log's names
    // while decoding threads may print the hint.
    std::string key_logs;
};

// Standard output holds data alone (the JSON log, the slow log, the JSON
// digest): the program's own lines go to standard error.
inline bool output_is_data(const Options& op) {
    return op.json || op.slowlog || op.digest_json;
}
// A query log holds standard output: the digest goes to standard error.
inline bool log_holds_output(const Options& op) {
    return op.json || op.slowlog;
}

} // namespace dbtrawl
