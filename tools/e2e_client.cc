// dbtrawl-e2e-client: a libmariadb client for the end-to-end tests. It talks
// to a real server and writes down what it sent and what it got back, the
// values in the form dbtrawl prints them, so that dbtrawl's view of the same
// conversation can be checked against it.
//
// Usage:
//   dbtrawl-e2e-client --host H --port N --user U --db D --log FILE STEP...
//   dbtrawl-e2e-client --host H --port N --user U --db D --log FILE crowd N [AT_ONCE]
// The password comes from the environment variable DBTRAWL_TEST_PASSWORD.
// The client logs in with libmariadb's default capabilities.
//
// The steps run in order on one connection, which then ends with COM_QUIT:
//   query:SQL     COM_QUERY; each result set is read whole (text rows), one
//                 after the other (multi-statements are on)
//   prepare:SQL   COM_STMT_PREPARE, COM_STMT_EXECUTE with each parameter
//                 NULL, every row of each result set fetched (binary rows;
//                 a CALL's OUT parameters come as one), COM_STMT_CLOSE
//   ping          COM_PING
//   stat          COM_STATISTICS
//   init_db:DB    COM_INIT_DB
// A statement the server refuses is logged and the steps go on.
//
// crowd N: N connections in waves of at most AT_ONCE (default 100, the
// number of connections dbtrawl follows at a time unless told otherwise).
// All connections of a wave log in at once, each sends COM_QUERY "SELECT K,
// 'client K'" (K counting from 1 over all waves) and reads its row; once
// every connection of the wave has its row, they end. The first wave ends
// without quit commands, connection K by closing its socket (FIN) when K is
// odd and by resetting it (RST) when K is even, so that dbtrawl can follow
// the next wave only if those free their slots. Later waves end with
// COM_QUIT when K % 3 == 0, FIN when K % 3 == 1 and RST when K % 3 == 2. A
// wave begins when the one before has ended. The host may be an IPv4 or an
// IPv6 address.
//
// Log format (--log FILE): one event per line, "PORT EVENT [REST]", PORT
// being the connection's local TCP port:
//   connect                      logged in
//   send COMMAND [ARGUMENT]      a command sent: COM_QUERY SQL,
//                                COM_STMT_PREPARE SQL, COM_STMT_EXECUTE ID,
//                                COM_STMT_CLOSE ID, COM_PING, COM_STATISTICS,
//                                COM_INIT_DB DB, COM_QUIT
//   prepared ID PARAMS COLUMNS   the answer to COM_STMT_PREPARE
//   row || V1 | V2 | NULL ||     one row fetched, exactly as dbtrawl shows it
//   end ROWS                     the end of a result set of ROWS rows
//   ok AFFECTED INSERT_ID        a statement answered by OK (of several, each)
//   ok                           COM_PING or COM_INIT_DB answered by OK
//   error CODE STATE MESSAGE     a statement answered by an error
//   stat TEXT                    the answer to COM_STATISTICS
//   close fin|rst                the connection ended without COM_QUIT
//   took MICROSECONDS            after the answer to a COM_QUERY: the time
//                                from before sending it to its last row
// Texts (SQL, values, messages) are escaped as dbtrawl escapes wire texts:
// each byte 0x00-0x1f and 0x7f as \n, \r, \t or \x and two lowercase hex
// digits, a backslash as \\, each byte that is not part of valid UTF-8 as \x
// and its digits. A value longer than 4095 bytes is written as its first
// 4095 bytes and "::TRUNC::".
//
// Binary values are written as dbtrawl shows them: integers in decimal, FLOAT
// and DOUBLE in their shortest round-trip form, YEAR with four digits, dates
// as YYYY-MM-DD, date-times as YYYY-MM-DD HH:MM:SS and times as [-]HH:MM:SS
// (hours counting the days), both with .ffffff when the fraction is not zero;
// everything else as its bytes.

#include <mysql.h>

#include <barrier>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/wire_text.h"

namespace {

using dbtrawl::e2e::escaped;
using dbtrawl::e2e::row_line;

constexpr std::string_view kProgram = "dbtrawl-e2e-client";
// dbtrawl follows this many connections at a time unless told otherwise.
constexpr unsigned kWave = 100;

[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
    std::cerr << kProgram << ": " << what;
    if (!detail.empty()) std::cerr << ": " << detail;
    std::cerr << '\n';
    std::exit(1);
}

[[noreturn]] void usage() {
    std::cerr << "usage: " << kProgram
              << " --host H --port N --user U --db D --log FILE STEP...|crowd N [AT_ONCE]\n"
                 "steps: query:SQL prepare:SQL ping stat init_db:DB\n"
                 "the password comes from DBTRAWL_TEST_PASSWORD\n";
    std::exit(2);
}

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string db;
    std::string log_path;
    std::vector<std::string> steps;
};

unsigned parse_number(std::string_view text, unsigned max) {
    unsigned n = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc{} || ptr != end || n == 0 || n > max) die("bad number", text);
    return n;
}

Options parse_options(int argc, char** argv) {
    Options opt;
    int i = 1;
    for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
        std::string_view name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--host")
            opt.host = value;
        else if (name == "--port")
            opt.port = parse_number(value, 65535);
        else if (name == "--user")
            opt.user = value;
        else if (name == "--db")
            opt.db = value;
        else if (name == "--log")
            opt.log_path = value;
        else
            die("unknown option", name);
    }
    for (; i < argc; ++i)
        opt.steps.emplace_back(argv[i]);
    if (opt.port == 0 || opt.user.empty() || opt.db.empty() || opt.log_path.empty() ||
        opt.steps.empty())
        usage();
    const char* pw = std::getenv("DBTRAWL_TEST_PASSWORD");
    if (pw == nullptr) die("no password: set DBTRAWL_TEST_PASSWORD");
    opt.password = pw;
    return opt;
}

// ---------------------------------------------------------------------------
// Texts as dbtrawl prints them

// ---------------------------------------------------------------------------
// The log, shared by the connections of a crowd

class Log {
  public:
    explicit Log(const std::string& path) : out_(path, std::ios::out | std::ios::trunc) {
        if (!out_) die("cannot write the log", path);
    }
    void line(unsigned port, std::string_view event, std::string_view rest = {}) {
        std::lock_guard lock(mutex_);
        out_ << port << ' ' << event;
        if (!rest.empty()) out_ << ' ' << rest;
        out_ << '\n';
        out_.flush();
        if (!out_) die("writing the log failed");
    }

  private:
    std::mutex mutex_;
    std::ofstream out_;
};

// ---------------------------------------------------------------------------
// One connection

unsigned local_port(MYSQL* m) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(static_cast<int>(mysql_get_socket(m)), reinterpret_cast<sockaddr*>(&addr),
                    &len) != 0)
        die("getsockname failed", std::strerror(errno));
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

class Connection {
  public:
    Connection(const Options& opt, Log& log) : log_(log) {
        m_ = mysql_init(nullptr);
        if (m_ == nullptr) die("mysql_init failed");
        unsigned timeout = 30;
        mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (mysql_real_connect(m_, opt.host.c_str(), opt.user.c_str(), opt.password.c_str(),
                               opt.db.c_str(), opt.port, nullptr,
                               CLIENT_MULTI_STATEMENTS) == nullptr)
            die("cannot connect", mysql_error(m_));
        port_ = local_port(m_);
        log_.line(port_, "connect");
    }
    ~Connection() {
        if (m_ != nullptr) mysql_close(m_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void run(std::string_view step);
    void query(std::string_view sql);
    void text_result(MYSQL_RES* res);
    void prepared(std::string_view sql);
    void binary_result(MYSQL_STMT* stmt);
    void quit() {
        send("COM_QUIT");
        mysql_close(m_);
        m_ = nullptr;
    }
    // Ends the connection without a quit command: the socket is replaced by
    // /dev/null, which closes it (a FIN, or with reset a RST) and leaves the
    // library's own quit nowhere to go.
    void drop(bool reset) {
        const int fd = static_cast<int>(mysql_get_socket(m_));
        if (reset) {
            linger l{1, 0};
            if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
                die("SO_LINGER failed", std::strerror(errno));
        }
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, fd) < 0)
            die("cannot close the socket", std::strerror(errno));
        close(null_fd);
        log_.line(port_, "close", reset ? "rst" : "fin");
        mysql_close(m_);
        m_ = nullptr;
    }

  private:
    void send(std::string_view command, std::string_view arg = {}) {
        std::string rest(command);
        if (!arg.empty()) rest += " " + escaped(arg);
        log_.line(port_, "send", rest);
    }
    void error(unsigned code, const char* state, const char* message) {
        log_.line(port_, "error", std::to_string(code) + " " + state + " " + escaped(message));
    }
    void ok(my_ulonglong affected, my_ulonglong insert_id) {
        log_.line(port_, "ok", std::to_string(affected) + " " + std::to_string(insert_id));
    }
    void ok_or_error(int rc) {
        if (rc == 0)
            log_.line(port_, "ok");
        else
            error(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    }

    MYSQL* m_ = nullptr;
    Log& log_;
    unsigned port_ = 0;
};

void Connection::run(std::string_view step) {
    if (step.starts_with("query:")) {
        query(step.substr(6));
    } else if (step.starts_with("prepare:")) {
        prepared(step.substr(8));
    } else if (step == "ping") {
        send("COM_PING");
        ok_or_error(mysql_ping(m_));
    } else if (step == "stat") {
        send("COM_STATISTICS");
        const char* text = mysql_stat(m_);
        if (text == nullptr) die("COM_STATISTICS failed", mysql_error(m_));
        log_.line(port_, "stat", escaped(text));
    } else if (step.starts_with("init_db:")) {
        std::string db(step.substr(8));
        send("COM_INIT_DB", db);
        ok_or_error(mysql_select_db(m_, db.c_str()));
    } else {
        die("unknown step", step);
    }
}

void Connection::query(std::string_view sql) {
    send("COM_QUERY", sql);
    const auto start = std::chrono::steady_clock::now();
    const auto took = [&] {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        log_.line(port_, "took", std::to_string(us.count()));
    };
    // Each result is read whole before the next one is asked for; the time
    // is taken once the last one is in.
    int status = mysql_real_query(m_, sql.data(), sql.size());
    while (status == 0) {
        MYSQL_RES* res = mysql_store_result(m_);
        if (res == nullptr && mysql_field_count(m_) != 0)
            die("reading the result failed", mysql_error(m_));
        if (!mysql_more_results(m_)) took();
        text_result(res);
        status = mysql_next_result(m_);
    }
    if (status > 0) {
        took();
        error(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    }
}

void Connection::text_result(MYSQL_RES* res) {
    if (res == nullptr) {
        ok(mysql_affected_rows(m_), mysql_insert_id(m_));
        return;
    }
    const unsigned n = mysql_num_fields(res);
    unsigned rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<std::optional<std::string>> values;
        for (unsigned i = 0; i < n; ++i) {
            if (row[i] == nullptr)
                values.emplace_back();
            else
                values.emplace_back(std::string(row[i], lengths[i]));
        }
        log_.line(port_, "row", row_line(values));
        ++rows;
    }
    mysql_free_result(res);
    log_.line(port_, "end", std::to_string(rows));
}

// ---------------------------------------------------------------------------
// Binary rows

// One result column of a prepared statement, bound by its field type.
struct Column {
    enum class Kind { integer, year, single, real, date, datetime, time, bytes };

    Kind kind = Kind::bytes;
    bool is_unsigned = false;
    uint64_t number = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;

    static Kind kind_of(enum_field_types type) {
        switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
            return Kind::integer;
        case MYSQL_TYPE_YEAR:
            return Kind::year;
        case MYSQL_TYPE_FLOAT:
            return Kind::single;
        case MYSQL_TYPE_DOUBLE:
            return Kind::real;
        case MYSQL_TYPE_DATE:
            return Kind::date;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return Kind::datetime;
        case MYSQL_TYPE_TIME:
            return Kind::time;
        default:
            return Kind::bytes;
        }
    }

    void bind_to(const MYSQL_FIELD& field, MYSQL_BIND& b) {
        kind = kind_of(field.type);
        is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
        b = MYSQL_BIND{};
        b.is_null = &is_null;
        b.error = &error;
        b.length = &length;
        switch (kind) {
        case Kind::integer:
        case Kind::year:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &number;
            b.is_unsigned = static_cast<my_bool>(is_unsigned);
            break;
        case Kind::single:
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &f;
            break;
        case Kind::real:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &d;
            break;
        case Kind::date:
        case Kind::datetime:
        case Kind::time:
            b.buffer_type = field.type;
            b.buffer = &t;
            b.buffer_length = sizeof t;
            break;
        case Kind::bytes:
            // Bound without room: the value is fetched once its length is known.
            b.buffer_type = MYSQL_TYPE_BLOB;
            break;
        }
    }

    std::string text(MYSQL_STMT* stmt, unsigned index) const;
};

std::string shortest(auto value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string printed(const char* format, auto... args) {
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    if (n < 0) die("formatting a value failed");
    return std::string(buf, static_cast<size_t>(n));
}

std::string Column::text(MYSQL_STMT* stmt, unsigned index) const {
    std::string clock;
    if (kind == Kind::datetime || kind == Kind::time) {
        clock = printed("%02u:%02u:%02u", t.hour, t.minute, t.second);
        if (t.second_part != 0) clock += printed(".%06lu", t.second_part);
    }
    switch (kind) {
    case Kind::integer:
        return is_unsigned ? std::to_string(number) : std::to_string(static_cast<int64_t>(number));
    case Kind::year:
        return printed("%04llu", static_cast<unsigned long long>(number));
    case Kind::single:
        return shortest(f);
    case Kind::real:
        return shortest(d);
    case Kind::date:
        return printed("%04u-%02u-%02u", t.year, t.month, t.day);
    case Kind::datetime:
        return printed("%04u-%02u-%02u ", t.year, t.month, t.day) + clock;
    case Kind::time:
        return (t.neg ? "-" : "") + clock;
    case Kind::bytes:
        break;
    }
    std::string value(length, '\0');
    if (length > 0) {
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = value.data();
        b.buffer_length = length;
        if (mysql_stmt_fetch_column(stmt, &b, index, 0) != 0)
            die("fetching a column failed", mysql_stmt_error(stmt));
    }
    return value;
}

void Connection::prepared(std::string_view sql) {
    send("COM_STMT_PREPARE", sql);
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) die("mysql_stmt_init failed");
    auto stmt_failed = [&] {
        error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
        mysql_stmt_close(stmt);
    };
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) return stmt_failed();
    const std::string id = std::to_string(stmt->stmt_id);
    log_.line(port_, "prepared",
              id + " " + std::to_string(mysql_stmt_param_count(stmt)) + " " +
                  std::to_string(mysql_stmt_field_count(stmt)));

    std::vector<MYSQL_BIND> params(mysql_stmt_param_count(stmt));
    for (MYSQL_BIND& p : params)
        p.buffer_type = MYSQL_TYPE_NULL;
    if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0)
        die("binding the parameters failed", mysql_stmt_error(stmt));
    send("COM_STMT_EXECUTE", id);
    if (mysql_stmt_execute(stmt) != 0) return stmt_failed();
    int status = 0;
    while (status == 0) {
        binary_result(stmt);
        status = mysql_stmt_next_result(stmt);
    }
    if (status > 0) return stmt_failed();
    send("COM_STMT_CLOSE", id);
    if (mysql_stmt_close(stmt) != 0) die("closing the statement failed");
}

void Connection::binary_result(MYSQL_STMT* stmt) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
        ok(mysql_stmt_affected_rows(stmt), mysql_stmt_insert_id(stmt));
    } else {
        const unsigned n = mysql_num_fields(meta);
        const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        std::vector<Column> columns(n);
        std::vector<MYSQL_BIND> binds(n);
        for (unsigned i = 0; i < n; ++i)
            columns[i].bind_to(fields[i], binds[i]);
        if (mysql_stmt_bind_result(stmt, binds.data()) != 0)
            die("binding the result failed", mysql_stmt_error(stmt));
        unsigned rows = 0;
        for (;;) {
            const int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA) break;
            if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) die("fetch failed", mysql_stmt_error(stmt));
            std::vector<std::optional<std::string>> values;
            for (unsigned i = 0; i < n; ++i) {
                if (columns[i].is_null)
                    values.emplace_back();
                else
                    values.emplace_back(columns[i].text(stmt, i));
            }
            log_.line(port_, "row", row_line(values));
            ++rows;
        }
        log_.line(port_, "end", std::to_string(rows));
        mysql_free_result(meta);
    }
}

// ---------------------------------------------------------------------------
// Modes

void run_steps(const Options& opt, Log& log) {
    Connection c(opt, log);
    for (const std::string& step : opt.steps)
        c.run(step);
    c.quit();
}

void run_crowd(const Options& opt, Log& log, unsigned total, unsigned at_once) {
    for (unsigned first = 1; first <= total; first += at_once) {
        const unsigned size = std::min(at_once, total - first + 1);
        std::barrier all_fetched(size);
        std::vector<std::thread> threads;
        for (unsigned k = first; k < first + size; ++k) {
            threads.emplace_back([&opt, &log, &all_fetched, k, at_once] {
                mysql_thread_init();
                {
                    Connection c(opt, log);
                    const std::string n = std::to_string(k);
                    std::string q = "SELECT ";
                    c.query(q.append(n).append(", 'client ").append(n).append("'"));
                    all_fetched.arrive_and_wait();
                    if (k <= at_once)
                        c.drop(k % 2 == 0);
                    else if (k % 3 == 0)
                        c.quit();
                    else
                        c.drop(k % 3 == 2);
                }
                mysql_thread_end();
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    if (mysql_library_init(0, nullptr, nullptr) != 0) die("mysql_library_init failed");
    {
        Log log(opt.log_path);
        if (opt.steps[0] == "crowd") {
            if (opt.steps.size() != 2 && opt.steps.size() != 3) usage();
            run_crowd(opt, log, parse_number(opt.steps[1], 1000),
                      opt.steps.size() == 3 ? parse_number(opt.steps[2], 1000) : kWave);
        } else {
            run_steps(opt, log);
        }
    }
    mysql_library_end();
    return 0;
}
