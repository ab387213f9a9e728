// dbtrawl-test-client: drives a real MariaDB/MySQL server through libmariadb
// so that the traffic of well-known sessions can be recorded and replayed in
// the tests.
//
// Usage:
//   dbtrawl-test-client --host H --port N --user U [--password P] --db D
//                       SCENARIO [--log FILE]
// The password may also come from the environment variable
// DBTRAWL_TEST_PASSWORD. Every session is one TCP connection that ends with
// COM_QUIT.
//
// Scenarios:
//   setup     (re)creates and fills the tables the other scenarios use:
//             items (INT, VARCHAR, DECIMAL, DATE, BIGINT UNSIGNED, DATETIME,
//             DOUBLE, with NULLs), notes (empty, AUTO_INCREMENT id) and docs
//             (a JSON column, plus UUID and INET6 columns where the server
//             has those types: MariaDB 10.7 and later).
//   prepared  COM_STMT_PREPARE of a SELECT over items with one parameter,
//             COM_STMT_EXECUTE with 1 and fetch all rows (binary protocol),
//             COM_STMT_EXECUTE with 3 and fetch all rows, COM_STMT_CLOSE.
//             If items is missing, it runs setup first.
//   admin     COM_INIT_DB, COM_PING, COM_STATISTICS, COM_FIELD_LIST items.
//   multi     logs in with CLIENT_MULTI_STATEMENTS and sends one COM_QUERY
//             holding two SELECTs, reading both result sets.
//   json      COM_QUERY of a SELECT over docs (text rows), then
//             COM_STMT_PREPARE of a SELECT over docs with one parameter,
//             COM_STMT_EXECUTE with 1, 2 and 3, fetching all rows each time
//             (binary protocol), COM_STMT_CLOSE. If docs is missing, it
//             creates it first.
//   change_user  COM_CHANGE_USER to the same user with database
//             information_schema (and whatever authentication exchange the
//             server asks for), then COM_QUERY SELECT CURRENT_USER(),
//             DATABASE().
//   commands  on one connection: COM_PROCESS_INFO (a result set);
//             COM_STMT_PREPARE of an INSERT into notes, its parameter sent
//             in two COM_STMT_SEND_LONG_DATA, COM_STMT_EXECUTE,
//             COM_STMT_RESET, COM_STMT_CLOSE; COM_SET_OPTION
//             MULTI_STATEMENTS_ON; COM_STMT_PREPARE of the items query with a
//             read-only cursor and 2 rows prefetched, COM_STMT_EXECUTE with 1
//             and COM_STMT_FETCH until all rows are read, COM_STMT_CLOSE;
//             COM_RESET_CONNECTION; COM_STMT_PREPARE of an INSERT into notes
//             and one MariaDB bulk execute of 3 rows (COM_STMT_BULK_EXECUTE),
//             COM_STMT_CLOSE; mariadb_stmt_execute_direct of a SELECT
//             (COM_STMT_PREPARE and COM_STMT_EXECUTE written together),
//             COM_STMT_CLOSE.
//   infile    with MYSQL_OPT_LOCAL_INFILE: writes a file of 3 lines into a
//             temporary folder and sends LOAD DATA LOCAL INFILE of it (by its
//             name relative to that folder) into notes; the client sends the
//             file's content when the server asks for it.
//   setup_big (re)creates table big (id INT PRIMARY KEY, n INT) holding
//             2 million rows, for progress.
//   progress  with a progress callback (MYSQL_PROGRESS_CALLBACK, so the
//             client asks for progress reports): SET SESSION
//             progress_report_time=1, then a copying ALTER TABLE big that
//             takes a few seconds. If big is missing, setup_big runs first.
//
// Log format (--log FILE): plain text, one event per line, in the order the
// events happened. Each line is a keyword, a space and the rest:
//   connect USER@HOST:PORT/DB     the login
//   send COMMAND [ARGUMENT]       a command sent; COMMAND is the protocol
//                                 name: COM_QUERY SQL, COM_STMT_PREPARE SQL,
//                                 COM_STMT_EXECUTE PARAMS, COM_STMT_CLOSE,
//                                 COM_INIT_DB DB, COM_PING, COM_STATISTICS,
//                                 COM_FIELD_LIST TABLE, COM_QUIT
//   row V1 | V2 | ...             one row of a result set; NULL is NULL
//   end rows=N                    the end of a result set of N rows
//   ok affected=N insert_id=M     a COM_QUERY answered by OK
//   ok                            COM_INIT_DB or COM_PING answered by OK
//   field NAME                    one column in the answer to COM_FIELD_LIST
//   stat TEXT                     the answer to COM_STATISTICS
//   error CODE MESSAGE            a command answered by an error
//   ok affected=N insert_id=M     also a prepared statement's execute
//                                 answered by OK
//   ok                            also COM_CHANGE_USER, COM_STMT_RESET,
//                                 COM_SET_OPTION (an EOF packet on the wire)
//                                 and COM_RESET_CONNECTION answered well
//   infile NAME BYTES             the file LOAD DATA LOCAL INFILE sends
//   progress STAGE/MAX PERCENT TEXT  a progress report from the server
// More COMMANDs for the scenarios above: COM_CHANGE_USER USER/DB,
// COM_PROCESS_INFO, COM_STMT_SEND_LONG_DATA PARAM TEXT, COM_STMT_RESET,
// COM_SET_OPTION MULTI_STATEMENTS_ON, COM_RESET_CONNECTION, COM_STMT_EXECUTE
// with a note after the parameters ("cursor=read_only prefetch=2",
// "bulk rows=3" for COM_STMT_BULK_EXECUTE), and COM_STMT_EXECUTE direct (the
// execute that mariadb_stmt_execute_direct writes right behind its prepare).
// The rows a cursor brings come with COM_STMT_FETCH commands that the
// library sends by itself; they are not logged.
// Values are written as the client library returns them; dates as
// YYYY-MM-DD, datetimes as YYYY-MM-DD HH:MM:SS[.ffffff], doubles in their
// shortest round-trip form. A backslash, newline or tab inside a value is
// written as \\, \n or \t.

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kProgram = "dbtrawl-test-client";
constexpr unsigned kErNoSuchTable = 1146;
constexpr const char* kItemsQuery =
    "SELECT id, name, price, born, stock, updated, weight FROM items WHERE id >= ?";
// Text values longer than this are not expected here: a LONGTEXT column (such
// as JSON) announces 4 GiB, which is no size for a fetch buffer.
constexpr unsigned long kMaxTextValue = 64UL * 1024;
// Rows of table big: enough for its copying ALTER TABLE to take a few seconds.
constexpr unsigned kBigRows = 2000000;
constexpr const char* kBigAlter = "ALTER TABLE big MODIFY n BIGINT NOT NULL, ALGORITHM=COPY";

[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  std::cerr << kProgram << ": " << what;
  if (!detail.empty()) std::cerr << ": " << detail;
  std::cerr << '\n';
  std::exit(1);
}

[[noreturn]] void usage() {
  std::cerr << "usage: " << kProgram
            << " --host H --port N --user U [--password P] --db D"
               " setup|prepared|admin|multi|json|change_user|commands|infile|setup_big|progress"
               " [--log FILE]\n"
               "the password may also come from DBTRAWL_TEST_PASSWORD\n";
  std::exit(2);
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::string user;
  std::optional<std::string> password;
  std::string db;
  std::string scenario;
  std::string log_path;
};

unsigned parse_port(std::string_view text) {
  unsigned port = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (ec != std::errc{} || ptr != end || port == 0 || port > 65535) {
    die("bad port", text);
  }
  return port;
}

void set_option(Options& opt, std::string_view name, std::string value) {
  if (name == "--host") opt.host = std::move(value);
  else if (name == "--port") opt.port = parse_port(value);
  else if (name == "--user") opt.user = std::move(value);
  else if (name == "--password") opt.password = std::move(value);
  else if (name == "--db") opt.db = std::move(value);
  else if (name == "--log") opt.log_path = std::move(value);
  else die("unknown option", name);
}

Options parse_options(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") usage();
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) die("missing value for", arg);
      set_option(opt, arg, argv[++i]);
    } else if (opt.scenario.empty()) {
      opt.scenario = arg;
    } else {
      die("unexpected argument", arg);
    }
  }
  if (!opt.password) {
    if (const char* env = std::getenv("DBTRAWL_TEST_PASSWORD")) opt.password = env;
  }
  if (opt.scenario.empty() || opt.port == 0 || opt.user.empty() || opt.db.empty()) usage();
  if (!opt.password) die("no password: give --password or set DBTRAWL_TEST_PASSWORD");
  return opt;
}

// ---------------------------------------------------------------------------
// Log

std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else out += ch;
  }
  return out;
}

class Log {
 public:
  explicit Log(const std::string& path) {
    if (path.empty()) return;
    out_.open(path, std::ios::out | std::ios::trunc);
    if (!out_) die("cannot write log", path);
  }

  void line(std::string_view keyword, std::string_view rest = {}) {
    if (!out_.is_open()) return;
    out_ << keyword;
    if (!rest.empty()) out_ << ' ' << rest;
    out_ << '\n';
    out_.flush();
    if (!out_) die("writing the log failed");
  }

  void row(const std::vector<std::optional<std::string>>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += " | ";
      text += values[i] ? escape(*values[i]) : std::string("NULL");
    }
    line("row", text);
  }

 private:
  std::ofstream out_;
};

// ---------------------------------------------------------------------------
// Formatting of binary-protocol values

std::string format_double(double value) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) die("cannot format a double");
  return std::string(buf, ptr);
}

std::string format_time(const MYSQL_TIME& t, enum_field_types type) {
  char buf[64];
  int n = 0;
  if (type == MYSQL_TYPE_DATE) {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
  } else if (type == MYSQL_TYPE_TIME) {
    n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour,
                      t.minute, t.second);
  } else {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year,
                      t.month, t.day, t.hour, t.minute, t.second);
  }
  if (n < 0) die("cannot format a time value");
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.second_part != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lu", t.second_part);
    if (n < 0) die("cannot format a time value");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// ---------------------------------------------------------------------------
// One result column of a prepared statement, bound by its field type.

struct Column {
  enum class Kind { kSigned, kUnsigned, kDouble, kTime, kText };

  Kind kind = Kind::kText;
  enum_field_types field_type = MYSQL_TYPE_STRING;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> text;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;

  static Kind kind_of(const MYSQL_FIELD& f) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        return (f.flags & UNSIGNED_FLAG) != 0 ? Kind::kUnsigned : Kind::kSigned;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        return Kind::kDouble;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        return Kind::kTime;
      default:
        return Kind::kText;
    }
  }

  void bind_to(const MYSQL_FIELD& f, MYSQL_BIND& b) {
    kind = kind_of(f);
    field_type = f.type;
    b = MYSQL_BIND{};
    b.is_null = &is_null;
    b.error = &error;
    b.length = &length;
    switch (kind) {
      case Kind::kSigned: bind_buffer(b, MYSQL_TYPE_LONGLONG, &i, sizeof i); break;
      case Kind::kUnsigned:
        bind_buffer(b, MYSQL_TYPE_LONGLONG, &u, sizeof u);
        b.is_unsigned = 1;
        break;
      case Kind::kDouble: bind_buffer(b, MYSQL_TYPE_DOUBLE, &d, sizeof d); break;
      case Kind::kTime: bind_buffer(b, f.type, &t, sizeof t); break;
      case Kind::kText:
        text.assign(std::clamp<unsigned long>(f.length, 64, kMaxTextValue) + 1, '\0');
        bind_buffer(b, MYSQL_TYPE_STRING, text.data(), text.size());
        break;
    }
  }

  std::optional<std::string> value() const {
    if (is_null != 0) return std::nullopt;
    switch (kind) {
      case Kind::kSigned: return std::to_string(i);
      case Kind::kUnsigned: return std::to_string(u);
      case Kind::kDouble: return format_double(d);
      case Kind::kTime: return format_time(t, field_type);
      case Kind::kText: return std::string(text.data(), length);
    }
    return std::nullopt;
  }

 private:
  static void bind_buffer(MYSQL_BIND& b, enum_field_types type, void* buf,
                          std::size_t size) {
    b.buffer_type = type;
    b.buffer = buf;
    b.buffer_length = static_cast<unsigned long>(size);
  }
};

// ---------------------------------------------------------------------------
// Connection

class Client {
 public:
  Client(const Options& opt, Log& log, unsigned long flags,
         const std::function<void(MYSQL*)>& before_connect = {})
      : log_(log) {
    db_ = mysql_init(nullptr);
    if (db_ == nullptr) die("mysql_init failed");
    set_options();
    if (before_connect) before_connect(db_);
    log_.line("connect", opt.user + "@" + opt.host + ":" + std::to_string(opt.port) + "/" + opt.db);
    if (mysql_real_connect(db_, opt.host.c_str(), opt.user.c_str(), opt.password->c_str(),
                           opt.db.c_str(), opt.port, nullptr, flags) == nullptr) {
      die("cannot connect", mysql_error(db_));
    }
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ~Client() {
    if (db_ != nullptr) mysql_close(db_);
  }

  MYSQL* handle() { return db_; }
  Log& log() { return log_; }

  void quit() {
    log_.line("send", "COM_QUIT");
    mysql_close(db_);
    db_ = nullptr;
  }

  [[noreturn]] void fail(std::string_view what) {
    log_.line("error", std::to_string(mysql_errno(db_)) + " " + mysql_error(db_));
    die(what, mysql_error(db_));
  }

  void log_ok() {
    log_.line("ok", "affected=" + std::to_string(mysql_affected_rows(db_)) +
                        " insert_id=" + std::to_string(mysql_insert_id(db_)));
  }

  // Sends one COM_QUERY and reads every result it produces.
  void query(std::string_view sql) {
    if (unsigned err = try_query(sql); err != 0) die("query failed", mysql_error(db_));
  }

  // Like query(), but an error answer is logged and its number returned
  // (0 on success) instead of ending the program.
  unsigned try_query(std::string_view sql) {
    log_.line("send", "COM_QUERY " + std::string(sql));
    if (mysql_real_query(db_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      log_.line("error", std::to_string(mysql_errno(db_)) + " " + mysql_error(db_));
      return mysql_errno(db_);
    }
    read_results();
    return 0;
  }

  void log_text_rows(MYSQL_RES* res) {
    unsigned int n = mysql_num_fields(res);
    std::uint64_t rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      if (lengths == nullptr) fail("mysql_fetch_lengths failed");
      std::vector<std::optional<std::string>> values;
      for (unsigned int i = 0; i < n; ++i) {
        if (row[i] == nullptr) values.emplace_back(std::nullopt);
        else values.emplace_back(std::string(row[i], lengths[i]));
      }
      log_.row(values);
      ++rows;
    }
    if (mysql_errno(db_) != 0) fail("fetching a row failed");
    log_.line("end", "rows=" + std::to_string(rows));
  }

  // True when the server is MariaDB of at least the given version
  // (major * 10000 + minor * 100 + patch).
  bool is_mariadb_at_least(unsigned long version) {
    const char* info = mysql_get_server_info(db_);
    return info != nullptr && std::strstr(info, "MariaDB") != nullptr &&
           mysql_get_server_version(db_) >= version;
  }

 private:
  void set_options() {
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    unsigned int timeout = 10;
    if (mysql_options(db_, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
        mysql_options(db_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0 ||
        mysql_options(db_, MYSQL_OPT_READ_TIMEOUT, &timeout) != 0 ||
        mysql_options(db_, MYSQL_OPT_WRITE_TIMEOUT, &timeout) != 0) {
      die("mysql_options failed", mysql_error(db_));
    }
  }

  void read_one_result() {
    MYSQL_RES* res = mysql_store_result(db_);
    if (res == nullptr) {
      if (mysql_field_count(db_) != 0) fail("reading a result set failed");
      log_ok();
      return;
    }
    log_text_rows(res);
    mysql_free_result(res);
  }

  void read_results() {
    for (;;) {
      read_one_result();
      int next = mysql_next_result(db_);
      if (next == -1) return;
      if (next > 0) fail("reading the next result failed");
    }
  }

  MYSQL* db_ = nullptr;
  Log& log_;
};

// ---------------------------------------------------------------------------
// Prepared statement

class Statement {
 public:
  explicit Statement(Client& client) : client_(client) {
    stmt_ = mysql_stmt_init(client_.handle());
    if (stmt_ == nullptr) client_.fail("mysql_stmt_init failed");
  }

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  ~Statement() {
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
  }

  // Returns the server's error number, 0 on success.
  unsigned prepare(std::string_view sql) {
    client_.log().line("send", "COM_STMT_PREPARE " + std::string(sql));
    if (mysql_stmt_prepare(stmt_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      client_.log().line("error", std::to_string(mysql_stmt_errno(stmt_)) + " " +
                                      mysql_stmt_error(stmt_));
      return mysql_stmt_errno(stmt_);
    }
    bind_results();
    return 0;
  }

  // Prepares a statement that has no result columns (an INSERT).
  void prepare_no_results(std::string_view sql) {
    client_.log().line("send", "COM_STMT_PREPARE " + std::string(sql));
    if (mysql_stmt_prepare(stmt_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      fail("mysql_stmt_prepare failed");
    }
  }

  // Prepares and executes at once (mariadb_stmt_execute_direct): the
  // statement may have no parameters here.
  void execute_direct(std::string_view sql) {
    client_.log().line("send", "COM_STMT_PREPARE " + std::string(sql));
    client_.log().line("send", "COM_STMT_EXECUTE direct");
    if (mariadb_stmt_execute_direct(stmt_, sql.data(), sql.size()) != 0) {
      fail("mariadb_stmt_execute_direct failed");
    }
    bind_results();
  }

  void set_attr(enum_stmt_attr_type attr, const void* value) {
    if (mysql_stmt_attr_set(stmt_, attr, value) != 0) fail("mysql_stmt_attr_set failed");
  }

  void execute(std::int32_t param, std::string_view note = {}) {
    param_ = param;
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_LONG;
    b.buffer = &param_;
    b.buffer_length = sizeof param_;
    if (mysql_stmt_bind_param(stmt_, &b) != 0) fail("mysql_stmt_bind_param failed");
    std::string what = "COM_STMT_EXECUTE " + std::to_string(param);
    if (!note.empty()) what += " " + std::string(note);
    client_.log().line("send", what);
    if (mysql_stmt_execute(stmt_) != 0) fail("mysql_stmt_execute failed");
  }

  // The parameter must be bound (as a string) before.
  void send_long_data(unsigned int param, std::string_view data) {
    client_.log().line("send", "COM_STMT_SEND_LONG_DATA " + std::to_string(param) + " " +
                                   escape(data));
    if (mysql_stmt_send_long_data(stmt_, param, data.data(),
                                  static_cast<unsigned long>(data.size())) != 0) {
      fail("mysql_stmt_send_long_data failed");
    }
  }

  void bind_params(MYSQL_BIND* params) {
    if (mysql_stmt_bind_param(stmt_, params) != 0) fail("mysql_stmt_bind_param failed");
  }

  void execute_bound(std::string_view what) {
    client_.log().line("send", "COM_STMT_EXECUTE" + std::string(what.empty() ? "" : " ") +
                                   std::string(what));
    if (mysql_stmt_execute(stmt_) != 0) fail("mysql_stmt_execute failed");
    client_.log().line("ok", "affected=" + std::to_string(mysql_stmt_affected_rows(stmt_)) +
                                 " insert_id=" + std::to_string(mysql_stmt_insert_id(stmt_)));
  }

  void reset() {
    client_.log().line("send", "COM_STMT_RESET");
    if (mysql_stmt_reset(stmt_) != 0) fail("mysql_stmt_reset failed");
    client_.log().line("ok");
  }

  void fetch_all() {
    std::uint64_t rows = 0;
    for (;;) {
      int rc = mysql_stmt_fetch(stmt_);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == MYSQL_DATA_TRUNCATED) die("a fetched value was truncated");
      if (rc != 0) fail("mysql_stmt_fetch failed");
      log_row();
      ++rows;
    }
    client_.log().line("end", "rows=" + std::to_string(rows));
  }

  void close() {
    client_.log().line("send", "COM_STMT_CLOSE");
    MYSQL_STMT* stmt = stmt_;
    stmt_ = nullptr;
    if (mysql_stmt_close(stmt) != 0) die("mysql_stmt_close failed", mysql_error(client_.handle()));
  }

 private:
  [[noreturn]] void fail(std::string_view what) {
    client_.log().line("error", std::to_string(mysql_stmt_errno(stmt_)) + " " +
                                    mysql_stmt_error(stmt_));
    die(what, mysql_stmt_error(stmt_));
  }

  void bind_results() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (meta == nullptr) fail("the statement has no result columns");
    unsigned int n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns_.assign(n, Column{});
    binds_.assign(n, MYSQL_BIND{});
    for (unsigned int i = 0; i < n; ++i) columns_[i].bind_to(fields[i], binds_[i]);
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) fail("mysql_stmt_bind_result failed");
  }

  void log_row() {
    std::vector<std::optional<std::string>> values;
    values.reserve(columns_.size());
    for (const Column& c : columns_) values.push_back(c.value());
    client_.log().row(values);
  }

  Client& client_;
  MYSQL_STMT* stmt_ = nullptr;
  std::int32_t param_ = 0;
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> binds_;
};

// ---------------------------------------------------------------------------
// Scenarios

void create_tables(Client& c) {
  c.query("DROP TABLE IF EXISTS items");
  c.query(
      "CREATE TABLE items ("
      " id INT NOT NULL PRIMARY KEY,"
      " name VARCHAR(40) NOT NULL,"
      " price DECIMAL(8,2),"
      " born DATE,"
      " stock BIGINT UNSIGNED,"
      " updated DATETIME,"
      " weight DOUBLE)");
  c.query(
      "INSERT INTO items VALUES"
      " (1, 'anchor', 12.50, '2021-03-04', 7, '2024-03-05 14:30:00', 2.5),"
      " (2, 'bucket', 3.99, NULL, 12345678901234567890, '2024-03-05 00:00:00', NULL),"
      " (3, 'compass', 149.00, '1999-12-31', 0, '2023-11-20 08:15:42', -0.125)");
  c.query("DROP TABLE IF EXISTS notes");
  c.query(
      "CREATE TABLE notes ("
      " id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
      " body VARCHAR(80) NOT NULL)");
}

// The columns of docs: id and addr only where the server has the UUID and
// INET6 types.
std::string docs_columns(Client& c) {
  return c.is_mariadb_at_least(100700) ? "id, addr, doc, n" : "doc, n";
}

void create_docs(Client& c) {
  const bool extra_types = c.is_mariadb_at_least(100700);
  c.query("DROP TABLE IF EXISTS docs");
  std::string create = "CREATE TABLE docs (";
  if (extra_types) create += "id UUID NOT NULL PRIMARY KEY, addr INET6, ";
  create += "doc JSON, n INT NOT NULL)";
  c.query(create);
  if (extra_types) {
    c.query(
        "INSERT INTO docs VALUES"
        " ('123e4567-e89b-12d3-a456-426614174000', '::1', '{\"a\": 1}', 1),"
        " ('00000000-0000-0000-0000-00000000beef', '2001:db8::7', '[1, \"two\", null]', 2),"
        " ('ffffffff-ffff-ffff-ffff-ffffffffffff', NULL, NULL, 3)");
  } else {
    c.query(
        "INSERT INTO docs VALUES"
        " ('{\"a\": 1}', 1), ('[1, \"two\", null]', 2), (NULL, 3)");
  }
}

void scenario_setup(Client& c) {
  create_tables(c);
  create_docs(c);
}

void scenario_prepared(Client& c) {
  Statement st(c);
  unsigned err = st.prepare(kItemsQuery);
  if (err == kErNoSuchTable) {
    create_tables(c);
    err = st.prepare(kItemsQuery);
  }
  if (err != 0) die("cannot prepare the items query");
  st.execute(1);
  st.fetch_all();
  st.execute(3);
  st.fetch_all();
  st.close();
}

void scenario_admin(Client& c, const Options& opt) {
  MYSQL* db = c.handle();
  c.log().line("send", "COM_INIT_DB " + opt.db);
  if (mysql_select_db(db, opt.db.c_str()) != 0) c.fail("mysql_select_db failed");
  c.log().line("ok");
  c.log().line("send", "COM_PING");
  if (mysql_ping(db) != 0) c.fail("mysql_ping failed");
  c.log().line("ok");
  c.log().line("send", "COM_STATISTICS");
  const char* stat = mysql_stat(db);
  if (stat == nullptr) c.fail("mysql_stat failed");
  c.log().line("stat", escape(stat));
  c.log().line("send", "COM_FIELD_LIST items");
  MYSQL_RES* res = mysql_list_fields(db, "items", nullptr);
  if (res == nullptr) c.fail("mysql_list_fields failed");
  unsigned int n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned int i = 0; i < n; ++i) c.log().line("field", fields[i].name);
  mysql_free_result(res);
}

void scenario_multi(Client& c) { c.query("SELECT 1 AS a; SELECT 'x' AS b, 2 AS c"); }

void scenario_json(Client& c) {
  const std::string columns = docs_columns(c);
  const std::string select = "SELECT " + columns + " FROM docs ORDER BY n";
  unsigned err = c.try_query(select);
  if (err == kErNoSuchTable) {
    create_docs(c);
    err = c.try_query(select);
  }
  if (err != 0) die("cannot read the docs table");
  Statement st(c);
  if (st.prepare("SELECT " + columns + " FROM docs WHERE n >= ? ORDER BY n") != 0) {
    die("cannot prepare the docs query");
  }
  for (std::int32_t from = 1; from <= 3; ++from) {
    st.execute(from);
    st.fetch_all();
  }
  st.close();
}

void scenario_change_user(Client& c, const Options& opt) {
  const char* new_db = "information_schema";
  c.log().line("send", "COM_CHANGE_USER " + opt.user + "/" + new_db);
  if (mysql_change_user(c.handle(), opt.user.c_str(), opt.password->c_str(), new_db) != 0) {
    c.fail("mysql_change_user failed");
  }
  c.log().line("ok");
  c.query("SELECT CURRENT_USER(), DATABASE()");
}

void scenario_commands(Client& c) {
  MYSQL* db = c.handle();

  c.log().line("send", "COM_PROCESS_INFO");
  MYSQL_RES* processes = mysql_list_processes(db);
  if (processes == nullptr) c.fail("mysql_list_processes failed");
  c.log_text_rows(processes);
  mysql_free_result(processes);

  {
    Statement st(c);
    st.prepare_no_results("INSERT INTO notes (body) VALUES (?)");
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_STRING;
    st.bind_params(&param);
    st.send_long_data(0, "sent in");
    st.send_long_data(0, " two pieces");
    st.execute_bound("");
    st.reset();
    st.close();
  }

  c.log().line("send", "COM_SET_OPTION MULTI_STATEMENTS_ON");
  if (mysql_set_server_option(db, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
    c.fail("mysql_set_server_option failed");
  }
  c.log().line("ok");

  {
    Statement st(c);
    const unsigned long cursor = CURSOR_TYPE_READ_ONLY;
    const unsigned long prefetch = 2;
    st.set_attr(STMT_ATTR_CURSOR_TYPE, &cursor);
    st.set_attr(STMT_ATTR_PREFETCH_ROWS, &prefetch);
    if (st.prepare(kItemsQuery) != 0) die("cannot prepare the items query");
    st.execute(1, "cursor=read_only prefetch=2");
    st.fetch_all();
    st.close();
  }

  c.log().line("send", "COM_RESET_CONNECTION");
  if (mysql_reset_connection(db) != 0) c.fail("mysql_reset_connection failed");
  c.log().line("ok");

  {
    Statement st(c);
    st.prepare_no_results("INSERT INTO notes (body) VALUES (?)");
    const unsigned int rows = 3;
    st.set_attr(STMT_ATTR_ARRAY_SIZE, &rows);
    // Column-wise arrays: one pointer and one length per row.
    const char* bodies[rows] = {"bulk one", "bulk two", "bulk three"};
    unsigned long lengths[rows];
    for (unsigned int i = 0; i < rows; ++i) lengths[i] = std::strlen(bodies[i]);
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = bodies;
    param.length = lengths;
    st.bind_params(&param);
    st.execute_bound("bulk rows=3");
    st.close();
  }

  {
    Statement st(c);
    st.execute_direct("SELECT id, name FROM items WHERE id <= 2 ORDER BY id");
    st.fetch_all();
    st.close();
  }
}

void scenario_infile(Client& c) {
  namespace fs = std::filesystem;
  const std::string name = "dbtrawl-infile.txt";
  const std::string content = "loaded line one\nloaded line two\nloaded line three\n";
  std::string pattern = (fs::temp_directory_path() / "dbtrawl-infile.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
  const fs::path dir = pattern;
  {
    std::ofstream out(dir / name, std::ios::out | std::ios::trunc | std::ios::binary);
    out << content;
    if (!out.flush()) die("cannot write the file to load");
  }
  // The server is sent the name as written in the statement: relative to
  // the folder, so that no path of this machine goes over the wire.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  c.log().line("infile", name + " " + std::to_string(content.size()));
  unsigned err = c.try_query("LOAD DATA LOCAL INFILE '" + name + "' INTO TABLE notes (body)");
  fs::current_path(before);
  fs::remove_all(dir);
  if (err != 0) die("LOAD DATA LOCAL INFILE failed");
}

void create_big(Client& c) {
  c.query("DROP TABLE IF EXISTS big");
  c.query("CREATE TABLE big (id INT NOT NULL PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB");
  c.query("INSERT INTO big SELECT seq, seq % 1000 FROM seq_1_to_" + std::to_string(kBigRows));
}

Log* g_progress_log = nullptr;

void report_progress(const MYSQL*, unsigned int stage, unsigned int max_stage, double progress,
                     const char* info, unsigned int info_length) {
  if (g_progress_log == nullptr) return;
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.3f", progress);
  g_progress_log->line("progress", std::to_string(stage) + "/" + std::to_string(max_stage) +
                                       " " + percent + " " +
                                       escape(std::string_view(info, info_length)));
}

void scenario_progress(Client& c) {
  c.query("SET SESSION progress_report_time=1");
  unsigned err = c.try_query(kBigAlter);
  if (err == kErNoSuchTable) {
    create_big(c);
    err = c.try_query(kBigAlter);
  }
  if (err != 0) die("the ALTER TABLE failed");
}

int run(const Options& opt) {
  Log log(opt.log_path);
  const std::string& s = opt.scenario;
  static constexpr std::string_view kScenarios[] = {
      "setup", "prepared", "admin", "multi", "json",
      "change_user", "commands", "infile", "setup_big", "progress"};
  if (std::find(std::begin(kScenarios), std::end(kScenarios), s) == std::end(kScenarios)) {
    die("unknown scenario", s);
  }
  unsigned long flags = s == "multi" ? CLIENT_MULTI_STATEMENTS : 0;
  std::function<void(MYSQL*)> before_connect;
  if (s == "infile") {
    before_connect = [](MYSQL* db) {
      unsigned int on = 1;
      if (mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &on) != 0) die("MYSQL_OPT_LOCAL_INFILE failed");
    };
  } else if (s == "progress") {
    g_progress_log = &log;
    before_connect = [](MYSQL* db) {
      if (mysql_optionsv(db, MYSQL_PROGRESS_CALLBACK, report_progress) != 0) {
        die("MYSQL_PROGRESS_CALLBACK failed");
      }
    };
  }
  Client client(opt, log, flags, before_connect);
  if (s == "setup") scenario_setup(client);
  else if (s == "prepared") scenario_prepared(client);
  else if (s == "admin") scenario_admin(client, opt);
  else if (s == "json") scenario_json(client);
  else if (s == "multi") scenario_multi(client);
  else if (s == "change_user") scenario_change_user(client, opt);
  else if (s == "commands") scenario_commands(client);
  else if (s == "infile") scenario_infile(client);
  else if (s == "setup_big") create_big(client);
  else scenario_progress(client);
  client.quit();
  g_progress_log = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(argc, argv);
  int rc = run(opt);
  mysql_library_end();
  return rc;
}
