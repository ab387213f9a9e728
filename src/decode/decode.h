// The message decoders. Each pkt_ function is a handler: it takes one packet
// (its body never empty), reads it into a fact (decode/facts.h) that it
// hands to the consumers and returns 1, or reports nothing and returns 0
// when the packet is not its kind. They read and advance the protocol
// session of the packet's connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "conn/context.h"
#include "conn/record.h"
#include "decode/events.h"
#include "decode/protocol.h"
#include "options/options.h"
#include "output/sink.h"
#include "text/charset.h"
#include "wire/wire.h"

namespace dbtrawl {

// A text from the wire (a command's argument, a row value) is shown up to
// this many bytes, the mark after one that is not shown whole.
constexpr size_t kMaxShown = 4095;
constexpr std::string_view kTruncMark = "::TRUNC::";
// The argument of a client command: the bytes after the command byte, up to
// the NUL that ends COM_FIELD_LIST's table name, at most kMaxShown of them;
// cut tells whether there were more.
std::string_view get_arg(Bytes pkt, bool& cut);
// The same argument not cut, for the query log.
std::string_view whole_arg(Bytes pkt);
// The same for an argument that starts further in (after query attributes)
// or a text that is no command's (a statement in a binlog event).
std::string_view arg_text(Bytes arg, bool& cut);
// "(Status: ...)" and "(Caps: ...)" flag lists.
void unmask_status(Context& ctx, uint16_t status);
void unmask_caps(Context& ctx, uint32_t caps);

// The statement whose rows are being read; kLastPrepared stands for the one
// prepared last.
inline uint32_t executed_stmt(const conn_tag& t) {
    return t.result.exec_stmt == kLastPrepared ? t.prepared.stmt : t.result.exec_stmt;
}

// Where in a reply a packet stands, read from its shape and the record: the
// conditions under which rows of the state table apply.
//
// An End (or the OK that replaces it) announcing another result set.
bool end_announces_more(const conn_tag& t, Bytes pkt);
// An OK answering a statement with the result of another still to come.
bool ok_announces_more(const Packet& p);
// A column count that leaves the definitions out while no End follows it
// either (cached metadata with CLIENT_DEPRECATE_EOF): the rows come next.
bool count_leads_to_rows(const Packet& p);
// A reply to COM_PREPARE that no definitions follow: a statement with no
// parameters and no columns, or (MySQL 8's optional metadata) one whose
// definitions the server leaves out.
bool is_bare_prepare_reply(const conn_tag& t, Bytes pkt);

// With CLIENT_DEPRECATE_EOF, an OK reply whose first byte is 0xfe ends a
// result set in place of an End: 7 bytes or more, and shorter than a row
// whose first value has an 8-byte length could be.
bool is_eof_ok(const conn_tag& t, Bytes pkt);

// Handshake.
int pkt_handshake_server(const Packet& p);
int pkt_handshake_client(const Packet& p);
// Where no decoder runs (dump mode): the packet in hex with its
// authentication data (the greeting's scramble, the login reply's and
// COM_CHANGE_USER's response, the data of the authentication exchange,
// COM_REGISTER_SLAVE's password) as "**" a byte; and what the login agreed,
// kept for the transport that follows it: TLS or compressed packets. Where
// the capture lost the packet that began an exchange, a login reply and a
// switch request are told by their shape, and a command (sequence id 0)
// ends an authentication whose OK was lost.
void dump_following_login(const Packet& p);
// The shapes that tell the authentication's packets on a connection whose
// login or command was not seen. A 4.1 login reply (or SSL request): 32
// bytes or more, CLIENT_PROTOCOL_41, its reserved bytes zero. A switch
// request: 0xfe, a plugin name of 5 to 64 lower-case letters, digits and
// '_', and its NUL (an End is 5 bytes; an OK that starts with 0xfe would
// need five such bytes in a row before a NUL).
bool looks_like_login_reply(Context& ctx, Bytes pkt);
bool looks_like_auth_switch(Bytes pkt);

// The OK that ends a login or COM_CHANGE_USER.
void end_authentication(conn_tag& t);

// Client commands.
extern const std::array<std::string_view, 30> command_name;
int pkt_com_x(const Packet& p);
int pkt_com_x_string(const Packet& p);
int pkt_com_x_int(const Packet& p);
int pkt_stmt_execute(const Packet& p);
// COM_QUERY when the login agreed on query attributes (MySQL 8): the
// attributes come before the text and are shown after it.
int pkt_query_attributes(const Packet& p);
struct QueryAttributesFact;
// Its line in the packet view.
void print_query_attributes(const Packet& p, const QueryAttributesFact& f);

// The session state changes of an OK (a kind byte and a length-encoded
// block each): fn is given the block of each change of the kind.
template <class Fn>
void for_each_state_change(Bytes changes, uint8_t kind, Fn fn) {
    Cursor c(changes);
    while (!c.at_end()) {
        uint8_t got = 0;
        c.u8(got);
        Cursor data(c.lenenc_str());
        if (got == kind) fn(data);
    }
}

// Bytes from the wire as a text (for the query log's copies).
inline std::string_view as_text(Bytes b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The name of a command after "COM_", also of those beyond the table.
std::string_view command_text(uint8_t command);
// A command's name in the query log: logged_prefix then logged_word, "COM_"
// and the command, "LOGIN", or "TLS" for an encrypted session; its
// characters need no escapes, in text or in JSON.
std::string_view logged_prefix(uint8_t kind);
std::string_view logged_word(uint8_t kind);
// Counts a command in the capture's summary, by its kind.
void count_command(Context& ctx, uint8_t kind);

// The query log's notes on the command being decoded and on the one whose
// reply is coming; nothing when the log is off.
inline Command* answering(Context& ctx, conn_tag& t) {
    return ctx.op.log && !t.pipeline.sent.empty() ? &t.pipeline.sent.front() : nullptr;
}
// The command being decoded (null when the log is off).
Command* note_command(Context& ctx, conn_tag& t, uint8_t kind, std::string_view text = {});
// The same for a command on a prepared statement, with its prepared text.
Command* note_statement_command(Context& ctx, conn_tag& t, uint8_t kind, uint32_t stmt);

// Commands beyond the command table, and COM_CHANGE_USER with its login.
int pkt_com_extra(const Packet& p);
int pkt_change_user(const Packet& p);

// The authentication exchange after a login reply or COM_CHANGE_USER; its
// data is secret and only its length is shown.
int pkt_auth_switch(const Packet& p);
int pkt_auth_more(const Packet& p);
int pkt_auth_data(const Packet& p);
// The same messages of caching_sha2_password and sha256_password, named:
// the fast authentication's result, the public key and its request, the
// encrypted password (by its length).
int pkt_sha256_more(const Packet& p);
int pkt_sha256_data(const Packet& p);
// Notes the plugin named in a login reply, COM_CHANGE_USER or switch request.
void use_auth_plugin(conn_tag& t, Bytes name);
// LOAD DATA LOCAL INFILE: the server asks for a file, the client sends it.
int pkt_infile_request(const Packet& p);
int pkt_infile_data(const Packet& p);
// MariaDB's progress reports travel as Error replies with the code 0xffff.
bool is_progress_report(const conn_tag& t, Bytes pkt);
void print_progress_report(Context& ctx, Bytes pkt);

// The packet view's lines of the login and its exchanges (login_printer.cc).
struct GreetingFact;
struct LoginFact;
struct ChangeUserFact;
struct AuthFact;
struct InfileFact;
struct StatisticsFact;
void print_greeting(const Packet& p, const GreetingFact& f);
void print_login(const Packet& p, const LoginFact& f);
void print_change_user(const Packet& p, const ChangeUserFact& f);
void print_auth(const Packet& p, const AuthFact& f);
void print_infile(const Packet& p, const InfileFact& f);
void print_statistics(const Packet& p, const StatisticsFact& f);

// Replication: the replica's registration and dump commands, then the
// binlog events the server streams and the replica's acknowledgements.
int pkt_register_slave(const Packet& p);
int pkt_binlog_dump(const Packet& p);
int pkt_binlog_dump_gtid(const Packet& p);
int pkt_binlog_event(const Packet& p);
int pkt_semi_sync_ack(const Packet& p);
// Their lines in the packet view.
struct RegisterReplicaFact;
struct BinlogDumpFact;
struct BinlogEventFact;
struct SemiSyncAckFact;
void print_register_replica(const Packet& p, const RegisterReplicaFact& f);
void print_binlog_dump(const Packet& p, const BinlogDumpFact& f);
void print_binlog_event(const Packet& p, const BinlogEventFact& f);
void print_semi_sync_ack(const Packet& p, const SemiSyncAckFact& f);

// Server replies.
int pkt_ok(const Packet& p);
int pkt_end(const Packet& p);
int pkt_error(const Packet& p);
int pkt_string(const Packet& p);
int pkt_n_fields(const Packet& p);
int pkt_stmt_meta(const Packet& p);

// Column definitions and text rows.
std::string_view get_field_type(uint8_t type);
int pkt_field(const Packet& p);
int pkt_row(const Packet& p);
// The packet view's lines of a text row and of a binary one (its values
// after the 0x00 byte, read by the result set's recorded columns).
struct RowFact;
void print_text_row(const Packet& p, const RowFact& f);
void print_binary_row(const Packet& p, const RowFact& f);
// Prints one value of a row, text or binary: " value |", at most 4095 bytes
// of it in UTF-8 from its character set, with "::TRUNC::" after a value
// that is not shown whole (longer than 4095 bytes, or cut short by the end
// of the packet when cut is set); with --redact, "<N bytes>" instead.
struct ValueShape {
    Charset set = Charset::as_bytes;
    bool redact = false;
};
inline ValueShape value_shape(const Packet& p) {
    return {p.conn.encoding.set, p.ctx.op.redact};
}
void print_row_value(Sink& o, Bytes value, bool cut, ValueShape shape);
// The value alone, as a row shows it (a query attribute's).
void print_wire_value(Sink& o, Bytes value, bool cut, ValueShape shape);
// A command's text in UTF-8: a statement as every mode shows it
// (text/shown.h), a name of a database or table decoded alone; valid until
// the next call.
std::string_view shown_command_text(const Packet& p, uint8_t command, std::string_view text);
// A statement that changes the connection's character set, or its
// COM_CHANGE_USER's collation: current once the OK comes.
void ask_for_charset(conn_tag& t, Charset set);

// Binary rows. Each converter reads one value of the binary protocol (for
// dates and times, from its length byte on) and writes it as a counted
// string (length byte, text) at out, returning the bytes written. Bytes the
// value does not hold read as zero.
int pkt_binary_row(const Packet& p);
// Reads one parameter value of COM_EXECUTE (or a query attribute) of the
// given type and flag byte (0x80: unsigned) into p, its text cut at
// kMaxLoggedText bytes; false when its width is not known or the packet
// ends first.
bool read_param(Cursor& c, uint8_t type, uint8_t flag, Param& p);
// Bit i of a NULL bitmap (binary rows, execute parameters, query
// attributes), counted from the first byte's lowest bit; the caller checks
// that the bitmap holds it.
inline bool null_bit(Bytes bitmap, size_t i) {
    return ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
}
// The widest text: a date-time with every field at its widest,
// "65535-255-255 255:255:255.4294967295", behind its length byte.
constexpr size_t kConvertedMax = 37;
using Converted = std::span<uint8_t, kConvertedMax>;
// Integers of 1, 2, 4 or 8 bytes, unsigned when flags has bit 0x20.
int convert_binary_number(Bytes value, uint16_t flags, int size, Converted out);
// IEEE floats of 4 (float) or 8 (double) bytes, in the shortest text that
// reads back as the same value.
int convert_binary_float(Bytes value, int size, Converted out);
// A year of two bytes, "%04u".
int convert_binary_year(Bytes value, Converted out);
// A date: "yyyy-mm-dd", and " hh:mm:ss" when its length byte is exactly 7.
int convert_binary_date(Bytes value, Converted out);
// A date-time or timestamp: the date, always a time, and ".uuuuuu" when the
// value holds microseconds (length 11).
int convert_binary_datetime(Bytes value, Converted out);
// A time: sign, hours with the days counted in, minutes, seconds, and
// ".uuuuuu" when the value holds microseconds (length 12).
int convert_binary_time(Bytes value, Converted out);

} // namespace dbtrawl
