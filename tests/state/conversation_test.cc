// Whole conversations through frame decoding, framing, the dispatcher and
// the decoders, as the user sees them.
#include <iterator>
#include <string_view>
#include <utility>

#include <arpa/inet.h>

#include "conn/context.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "state/state.h"
#include "support/conversation.h"
#include "support/protocol.h"
#include "wire/wire.h"

namespace dbtrawl::test {
namespace {

std::string hex_dump(const ByteVec& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s = "::DUMP:: ";
    for (uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
        s += ' ';
    }
    return s + "::DUMP::";
}

// The same with the bytes of the ranges [from, to) as "**".
std::string masked_dump(const ByteVec& b, std::vector<std::pair<size_t, size_t>> secret) {
    std::string s = hex_dump(b);
    for (const auto& [from, to] : secret)
        for (size_t i = from; i < to; ++i)
            s.replace(9 + 3 * i, 2, "**");
    return s;
}

const std::string kGreeting = "Handshake <proto 10 ver 10.11.6-MariaDB thd 5> ";
const std::string kLogin = "Handshake (new auth) <user app db shop max pkt 16777216> ";
const std::string kOk = "OK <fields 0 affected rows 0 insert id 0 warnings 0> ";
const std::string kEnd = "End <warnings 0> ";
const std::string kIdField = "Field: test.t1.id <type long int (3) size 11>";

std::vector<Seg> login() {
    return {server({{0, greeting(), kGreeting}}), client({{1, login_reply(), kLogin}}),
            server({{2, ok_packet(), kOk}})};
}

std::vector<Seg> select_one() {
    return {client({{0, command(3, "SELECT 1"), "COM_QUERY: SELECT 1"}}),
            server({{1, hex("01"), "1 Fields"},
                    {2, field_def("test", "t1", "id", 3, 11), kIdField},
                    {3, end_packet(), kEnd},
                    {4, hex("01 31"), "|| 1 ||"},
                    {5, end_packet(), kEnd}})};
}

std::vector<Seg> ping() {
    return {client({{0, command(14), "COM_PING"}}), server({{1, ok_packet(), kOk}})};
}

const ByteVec kPrepare = command(22, "SELECT id, name FROM t1 WHERE id > ?");

// A MariaDB 10.11 server and a libmariadb client: metadata caching, extended
// metadata and session tracking agreed; with kEofClient also
// CLIENT_DEPRECATE_EOF, as MySQL 8 libraries and Connector/Node ask.
constexpr uint64_t kMariaServer = 0x81fff7feULL | 0x1dULL << 32;
constexpr uint64_t kMariaClient = 0x00bea28cULL | 0x1dULL << 32;
constexpr uint64_t kEofClient = kMariaClient | 0x01000000;

std::vector<Seg> modern_login(uint64_t caps) {
    return {server({{0, greeting("10.11.6-MariaDB", 5, kMariaServer), kGreeting}}),
            client({{1, login_reply("app", "shop", caps), kLogin}}),
            server({{2, ok_packet(), kOk}})};
}

ByteVec def_ext(std::string_view db, std::string_view table, std::string_view name, uint8_t type,
                uint32_t size, const ByteVec& block = {}) {
    return field_def_ext(db, table, name, type, size, 0, block);
}

// The packets of logins and a COM_CHANGE_USER whose start the capture lost.
// The client's answers begin with a command's byte: decoded as a command,
// they would show.
const ByteVec kEd25519Switch = hex("fe") + cstr("client_ed25519") + ByteVec(32, 0x11);
const ByteVec kSignature = ByteVec(64, 0x03);
const ByteVec kNativeSwitch =
    hex("fe") + cstr("mysql_native_password") + ByteVec(20, 0x44) + hex("00");
const ByteVec kNativeAnswer = ByteVec(20, 0x03);
const ByteVec kClearSwitch = hex("fe") + cstr("mysql_clear_password");
const ByteVec kChangeUser = hex("11") + cstr("app2") + hex("14") + ByteVec(20, 0x33) +
                            cstr("shop") + hex("21 00") + cstr("mysql_native_password");
// A login reply whose response is the password in the clear.
const ByteVec kClearTextLogin = le(kMariaClient & 0xffffffff, 4) + le(16777216, 4) + hex("21") +
                                ByteVec(19, 0) + le(0x1d, 4) + cstr("app") + hex("08") +
                                cstr("hunter2") + cstr("shop") + cstr("mysql_clear_password");
// Server id 2, host "h", user "repl", password "pw!" (bytes 13 to 15), port,
// rank and master id.
const ByteVec kRegisterSlave = hex("15 02 00 00 00 01 68 04") + text("repl") + hex("03") +
                               text("pw!") + hex("ea 0c 00 00 00 00 00 00 00 00");
// An OK that starts with 0xfe and an End, which a switch request's shape
// must not take in: four letters before a NUL, and one.
const ByteVec kOkLikeSwitch = hex("fe 61 62 63 64 00 02 00");
const ByteVec kEndLikeSwitch = end_packet(0x0002, 0x61);

const std::string kNameField = "Field: test.t1.name <type var string (253) size 160>";
const ByteVec kEofOk = hex("fe 00 00 02 00 00 00");
const std::string kRepl = "Handshake (new auth) <user repl db  max pkt 16777216> ";
// QUERY: thread, time, no schema, no error, no status variables, the text.
const ByteVec kDropQuery = hex("08 00 00 00 00 00 00 00 00 00 00 00 00 00") + text("DROP TABLE t1");

std::vector<Conversation> conversations() {
    return {
        {"Login", "", login()},
        {"LoginIn40Layout",
         "4",
         {server({{0, greeting("4.0.27"), "Handshake <proto 10 ver 4.0.27 thd 5> "}}),
          client({{1, hex("85 00 ff ff ff") + cstr("app") + text("12345678"),
                   "Handshake (old auth) <user app db (null) max pkt 16777215> "}}),
          server({{2, hex("00 00 00 02 00"), kOk}})}},
        {"QueryWithResultSet", "", login() + select_one()},
        {"QueryAnsweredByOk", "",
         login() +
             std::vector<Seg>{
                 client({{0, command(3, "UPDATE t1 SET a = 1"), "COM_QUERY: UPDATE t1 SET a = 1"}}),
                 server({{1, ok_packet(300),
                          "OK <fields 0 affected rows 300 insert id 0 warnings 0> "}}),
             }},
        {"ErrorInTheMiddleOfAResultSet", "",
         login() +
             std::vector<Seg>{
                 client({{0, command(3, "SELECT SLEEP(10) FROM t1"),
                          "COM_QUERY: SELECT SLEEP(10) FROM t1"}}),
                 server({{1, hex("01"), "1 Fields"},
                         {2, field_def("", "", "SLEEP(10)", 8, 21),
                          "Field: ..SLEEP(10) <type longlong (8) size 21>"},
                         {3, end_packet(), kEnd},
                         {4, error_packet(1317, "70100", "Query execution was interrupted"),
                          "Error 1317 (#70100): Query execution was interrupted"}}),
             } +
             ping()},
        {"InitDb", "",
         login() +
             std::vector<Seg>{client({{0, command(2, "shop"), "COM_INIT_DB: shop"}}),
                              server({{1, ok_packet(), kOk}})} +
             ping()},
        {"FieldList", "",
         login() +
             std::vector<Seg>{
                 client({{0, command(4, std::string("t1\0%", 4)), "COM_FIELD_LIST: t1"}}),
                 server({{1, field_def("test", "t1", "id", 3, 11), kIdField},
                         {2, end_packet(), kEnd}})} +
             ping()},
        {"Statistics", "",
         login() +
             std::vector<Seg>{
                 client({{0, command(9), "COM_STATISTICS"}}),
                 server({{1, text("Uptime: 5  Threads: 1"), "Uptime: 5  Threads: 1"}})} +
             ping()},
        {"Ping", "", login() + ping() + ping()},
        {"QuitFollowedByAnotherPacket", "",
         login() + std::vector<Seg>{client({{0, command(1), "COM_QUIT"},
                                            {0, command(3, "SELECT 1"), "COM_QUERY: SELECT 1"}})}},
        {"PreparedStatement", "",
         login() +
             std::vector<Seg>{
                 client({{0, kPrepare, "COM_PREPARE: SELECT id, name FROM t1 WHERE id > ?"}}),
                 server(
                     {{1, prepare_ok(1, 2, 1), "Statement ID 1 <1 params 2 columns 0 warnings>"},
                      {2, field_def("", "", "?", 8, 21), "Field: ..? <type longlong (8) size 21>"},
                      {3, end_packet(), kEnd},
                      {4, field_def("test", "t1", "id", 3, 11), kIdField},
                      {5, field_def("test", "t1", "name", 253, 160),
                       "Field: test.t1.name <type var string (253) size 160>"},
                      {6, end_packet(), kEnd}}),
                 client({{0, execute(1), "COM_EXECUTE Statement ID 1 <iteration 1>"}}),
                 server({{1, hex("02"), "2 Fields"},
                         {2, field_def("test", "t1", "id", 3, 11), kIdField},
                         {3, field_def("test", "t1", "name", 253, 160),
                          "Field: test.t1.name <type var string (253) size 160>"},
                         {4, end_packet(), kEnd},
                         {5, hex("00 00 2a 00 00 00 03 61 62 63"), "|| 42 | abc ||"},
                         {6, hex("00 08 07 00 00 00"), "|| 7 | NULL ||"},
                         {7, end_packet(), kEnd}}),
                 client({{0, hex("19 01 00 00 00"), "COM_CLOSE_STMT: 1"}}),
             } +
             ping()},
        {"MultiResultEnd", "",
         login() +
             std::vector<Seg>{
                 client({{0, command(3, "CALL p()"), "COM_QUERY: CALL p()"}}),
                 server({{1, hex("01"), "1 Fields"},
                         {2, field_def("test", "t1", "id", 3, 11), kIdField},
                         {3, end_packet(0x000a), "End Multi-Result <warnings 0> "},
                         {4, hex("01 31"), "|| 1 ||"},
                         {5, end_packet(0x000a), "End Multi-Result <warnings 0> "},
                         {6, hex("01"), "1 Fields"},
                         {7, field_def("test", "t1", "id", 3, 11), kIdField},
                         {8, end_packet(0x000a), "End Multi-Result <warnings 0> "},
                         {9, hex("01 32"), "|| 2 ||"},
                         {10, end_packet(0x000a), "End Multi-Result <warnings 0> "},
                         {11, ok_packet(), kOk}}),
             } +
             ping()},
        {"CaptureStartsInTheMiddleOfAReply",
         "",
         {server(
              {{4, hex("01 31"), "Waiting for server to finish response... ::DUMP:: 01 1 ::DUMP::"},
               {5, end_packet(),
                "Waiting for server to finish response... ::DUMP:: fe 00 00 02 00 ::DUMP::"}}),
          client({{0, command(3, "UPDATE t1 SET a = 2"), "COM_QUERY: UPDATE t1 SET a = 2"}}),
          server({{1, ok_packet(2), "OK <fields 0 affected rows 2 insert id 0 warnings 0> "}})}},
        {"RetransmittedCommand",
         "",
         {client({{0, command(3, "SELECT 1"), "COM_QUERY: SELECT 1"}}),
          client({{0, command(3, "SELECT 1"), "::RETRANSMIT:: COM_QUERY: SELECT 1"}}),
          server({{1, ok_packet(), kOk}})}},
        // Retransmitted segments never reach the dispatcher: the same
        // command sent again before any reply is a command of its own, and
        // each reply answers one of them.
        {"RepeatedCommandsBeforeAnyReply", "",
         login() +
             std::vector<Seg>{
                 client({{0, command(3, "COMMIT"), "COM_QUERY: COMMIT"},
                         {0, command(3, "COMMIT"), "::RETRANSMIT:: COM_QUERY: COMMIT"},
                         {0, command(3, "COMMIT"), "::RETRANSMIT:: COM_QUERY: COMMIT"}}),
                 server({{1, ok_packet(), kOk}, {1, ok_packet(), kOk}, {1, ok_packet(), kOk}})} +
             ping()},
        {"UnhandledCommand", "",
         login() + ping() +
             std::vector<Seg>{client({{0, command(15),
                                       "::Unhandled Event:: ::Unhandled Event:: Client pkt has "
                                       "no valid handler ::DUMP:: 0f ::DUMP::"}})} +
             ping()},
        // mariadb-admin shutdown sends the level byte; a bare command byte
        // stands for the default level.
        {"Shutdown", "",
         login() +
             std::vector<Seg>{
                 client({{0, hex("08 00"), "COM_SHUTDOWN: 0"}}), server({{1, end_packet(), kEnd}}),
                 client({{0, hex("08"), "COM_SHUTDOWN: 0"}}), server({{1, ok_packet(), kOk}}),
                 client({{0, hex("08 fe"), "COM_SHUTDOWN: 254"}}),
                 server({{1, error_packet(1227, "42000", "Access denied"),
                          "Error 1227 (#42000): Access denied"}}),
                 // The server's short End in Sleep is an End all the same.
                 server({{1, end_packet(0x0002, 3), "End <warnings 3> "}})} +
             ping()},
        // Clients send no Errors: a login reply whose capabilities start
        // with 0xff, authentication data and file data that start with it
        // are what their state says. (The server offers no compression,
        // which the eight low capabilities ask for.)
        {"ClientPacketsStartingWithFf",
         "",
         {server({{0, greeting("10.11.6-MariaDB", 5, kMariaServer & ~uint64_t{0x20}), kGreeting}}),
          client({{1, login_reply("ed", "shop", 0x000fa6ff),
                   "Handshake (new auth) <user ed db shop max pkt 16777216> "}}),
          server({{2, hex("fe") + cstr("client_ed25519") + ByteVec(32, 0x11),
                   "Auth switch request <plugin client_ed25519> <32 bytes>"}}),
          client({{3, hex("ff 9c") + ByteVec(62, 0x22), "Auth data <64 bytes>"}}),
          server({{4, ok_packet(), kOk}}),
          client({{0, command(3, "LOAD DATA LOCAL INFILE 'x' INTO TABLE t"),
                   "COM_QUERY: LOAD DATA LOCAL INFILE 'x' INTO TABLE t"}}),
          server({{1, hex("fb 78"), "LOCAL INFILE request: x"}}),
          client({{2, hex("ff 01 02"), "File data <3 bytes>"},
                  {3, {}, "ID 3 Zero-length MySQL packet "}}),
          server({{4, ok_packet(1), "OK <fields 0 affected rows 1 insert id 0 warnings 0> "}}),
          client({{0, command(14), "COM_PING"}}), server({{1, ok_packet(), kOk}})}},
        {"StateNames",
         "s",
         {server({{0, greeting(), kGreeting}}),
          client({{1, login_reply(), "state 'Client handshake' " + kLogin}}),
          server({{2, ok_packet(), "state 'OK' " + kOk}}),
          client({{0, command(3, "SELECT 1"), "state 'Sleep' COM_QUERY: SELECT 1"}}),
          server({{1, hex("01"), "state 'Result (txt)' 1 Fields"},
                  {2, field_def("test", "t1", "id", 3, 11), "state 'Field (txt)' " + kIdField},
                  {3, end_packet(), "state 'Field (txt)' " + kEnd},
                  {4, hex("01 31"), "state 'Row (txt)' || 1 ||"},
                  {5, end_packet(), "state 'Row (txt)' " + kEnd}}),
          client({{0, command(15),
                   "state 'Sleep' ::Unhandled Event:: state 'Sleep' ::Unhandled Event:: Client pkt "
                   "has "
                   "no valid handler ::DUMP:: 0f ::DUMP::"}}),
          server({{1, error_packet(1045, "28000", "Access denied"),
                   "Error 1045 (#28000): Access denied"}})}},
        {"CachedMetadataPreparedStatement", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0, kPrepare, "COM_PREPARE: SELECT id, name FROM t1 WHERE id > ?"}}),
                 server({{1, prepare_ok(1, 2, 1), "Statement ID 1 <1 params 2 columns 0 warnings>"},
                         {2, def_ext("", "", "?", 8, 21), "Field: ..? <type longlong (8) size 21>"},
                         {3, end_packet(), kEnd},
                         {4, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {5, def_ext("test", "t1", "name", 253, 160), kNameField},
                         {6, end_packet(), kEnd}}),
                 client({{0, execute(1), "COM_EXECUTE Statement ID 1 <iteration 1>"}}),
                 server({{1, hex("02 00"), "2 Fields (metadata cached)"},
                         {2, end_packet(), kEnd},
                         {3, hex("00 00 2a 00 00 00 03 61 62 63"), "|| 42 | abc ||"},
                         {4, end_packet(), kEnd}}),
                 client({{0, execute(1), "COM_EXECUTE Statement ID 1 <iteration 1>"}}),
                 server({{1, hex("02 01"), "2 Fields"},
                         {2, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {3, def_ext("test", "t1", "name", 253, 160), kNameField},
                         {4, end_packet(), kEnd},
                         {5, hex("00 08 07 00 00 00"), "|| 7 | NULL ||"},
                         {6, end_packet(), kEnd}}),
                 client({{0, hex("19 01 00 00 00"), "COM_CLOSE_STMT: 1"}}),
                 // A closed statement's columns are gone: nothing tells the widths.
                 client({{0, execute(1), "COM_EXECUTE Statement ID 1 <iteration 1>"}}),
                 server({{1, hex("02 00"), "2 Fields (metadata cached)"},
                         {2, end_packet(), kEnd},
                         {3, hex("00 00 2a 00 00 00 03 61 62 63"), "|||"},
                         {4, end_packet(), kEnd}}),
             }},
        {"DeprecateEof", "",
         modern_login(kEofClient) +
             std::vector<Seg>{
                 client({{0, command(3, "SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
                 server({{1, hex("01 01"), "1 Fields"},
                         {2, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {3, hex("01 31"), "|| 1 ||"},
                         {4, kEofOk, kEnd}}),
                 client({{0, command(3, "CALL p()"), "COM_QUERY: CALL p()"}}),
                 server({{1, hex("01 01"), "1 Fields"},
                         {2, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {3, hex("01 31"), "|| 1 ||"},
                         {4, hex("fe 00 00 0a 00 00 00"), "End Multi-Result <warnings 0> "},
                         {5, hex("01 01"), "1 Fields"},
                         {6, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {7, hex("01 32"), "|| 2 ||"},
                         {8, kEofOk, kEnd}}),
                 client({{0, command(22, "SELECT id FROM t1"), "COM_PREPARE: SELECT id FROM t1"}}),
                 server({{1, prepare_ok(2, 1, 0), "Statement ID 2 <0 params 1 columns 0 warnings>"},
                         {2, def_ext("test", "t1", "id", 3, 11), kIdField}}),
                 client({{0, execute(2), "COM_EXECUTE Statement ID 2 <iteration 1>"}}),
                 server({{1, hex("01 00"), "1 Fields (metadata cached)"},
                         {2, hex("00 00 07 00 00 00"), "|| 7 ||"},
                         {3, kEofOk, kEnd}}),
                 client({{0, command(2, "shop"), "COM_INIT_DB: shop"}}),
                 server({{1, hex("00 00 00 02 40 00 00 00 07 01 05 04") + text("shop"),
                          kOk + " () <session schema shop>"}}),
             }},
        {"ExtendedMetadataNames", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0, command(3, "SELECT doc, id FROM t"),
                          "COM_QUERY: SELECT doc, id FROM t"}}),
                 server(
                     {{1, hex("02 01"), "2 Fields"},
                      {2, def_ext("shop", "t", "doc", 252, 0xffffffff, hex("01 04") + text("json")),
                       "Field: shop.t.doc <type BLOB (252) size 4294967295 format json>"},
                      {3, def_ext("shop", "t", "id", 254, 144, hex("00 04") + text("uuid")),
                       "Field: shop.t.id <type string (254) size 144 data type uuid>"},
                      {4, end_packet(), kEnd},
                      {5, lenenc_str("{}") + lenenc_str("0123"), "|| {} | 0123 ||"},
                      {6, end_packet(), kEnd}}),
             }},
        {"TodaysResultSetWithoutTheLogin",
         "",
         {client({{0, command(3, "SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
          server({{1, hex("01 01"), "1 Fields"},
                  {2, def_ext("test", "t1", "id", 3, 11), kIdField},
                  {3, end_packet(), kEnd},
                  {4, hex("01 31"), "|| 1 ||"},
                  {5, end_packet(), kEnd}})}},
        {"SslRequest",
         "",
         {server({{0, greeting("10.11.6-MariaDB", 5, kMariaServer), kGreeting}}),
          client({{1,
                   le(0x00bea28c | 0x800, 4) + le(16777216, 4) + hex("21") + ByteVec(19, 0) +
                       le(0x1d, 4),
                   "SSL request "}})}},
        {"AuthenticationSwitch",
         "",
         {server({{0, greeting("10.11.6-MariaDB", 5, kMariaServer), kGreeting}}),
          client({{1, login_reply("ed", "shop", kMariaClient),
                   "Handshake (new auth) <user ed db shop max pkt 16777216> "}}),
          server({{2, hex("fe") + cstr("client_ed25519") + ByteVec(32, 0x11),
                   "Auth switch request <plugin client_ed25519> <32 bytes>"}}),
          client({{3, ByteVec(64, 0x22), "Auth data <64 bytes>"}}), server({{4, ok_packet(), kOk}}),
          client({{0, command(14), "COM_PING"}}), server({{1, ok_packet(), kOk}})}},
        {"FastAuthenticationNeedsNoAnswer",
         "",
         {server({{0, greeting("8.0.35", 5, kMariaServer & 0xffffffff),
                   "Handshake <proto 10 ver 8.0.35 thd 5> "}}),
          client({{1, login_reply("app", "shop", 0x01bea28d), kLogin}}),
          server({{2, hex("01 03"), "Auth more data <1 byte>"}, {3, ok_packet(), kOk}}),
          client({{0, command(14), "COM_PING"}}), server({{1, ok_packet(), kOk}})}},
        {"ChangeUser", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0,
                          hex("11") + cstr("app2") + hex("14") + ByteVec(20, 0x33) + cstr("shop") +
                              hex("21 00") + cstr("mysql_native_password"),
                          "COM_CHANGE_USER: user app2 db shop"}}),
                 server(
                     {{1, hex("fe") + cstr("mysql_native_password") + ByteVec(20, 0x44) + hex("00"),
                       "Auth switch request <plugin mysql_native_password> <21 bytes>"}}),
                 client({{2, ByteVec(20, 0x55), "Auth data <20 bytes>"}}),
                 server({{3, ok_packet(), kOk}}),
             } +
             ping()},
        {"CommandsOfLaterServers", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0, kPrepare, "COM_PREPARE: SELECT id, name FROM t1 WHERE id > ?"}}),
                 server({{1, prepare_ok(1, 2, 0), "Statement ID 1 <0 params 2 columns 0 warnings>"},
                         {2, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {3, def_ext("test", "t1", "name", 253, 160), kNameField},
                         {4, end_packet(), kEnd}}),
                 client({{0, hex("0a"), "COM_PROCESSLIST"}}),
                 server(
                     {{1, hex("01 01"), "1 Fields"},
                      {2, def_ext("", "", "Id", 8, 11), "Field: ..Id <type longlong (8) size 11>"},
                      {3, end_packet(), kEnd},
                      {4, hex("01 35"), "|| 5 ||"},
                      {5, end_packet(), kEnd}}),
                 client({{0, hex("18 01 00 00 00 00 00 61 62 63"),
                          "COM_LONG_DATA Statement ID 1 <param 0, 3 bytes>"}}),
                 client({{0, hex("1a 01 00 00 00"), "COM_RESET_STMT: 1"}}),
                 server({{1, ok_packet(), kOk}}),
                 client({{0, hex("1b 00 00"), "COM_Set option: MULTI_STATEMENTS_ON"}}),
                 server({{1, end_packet(), kEnd}}),
                 client(
                     {{0, hex("1c 01 00 00 00 02 00 00 00"), "COM_FETCH Statement ID 1 <rows 2>"}}),
                 server({{1, hex("00 00 2a 00 00 00 03 61 62 63"), "|| 42 | abc ||"},
                         {2, end_packet(0x0082), kEnd}}),
                 client({{0, hex("1f"), "COM_RESET_CONNECTION"}}),
                 server({{1, ok_packet(), kOk}}),
                 client({{0, hex("fa 01 00 00 00 80 00 03 00"),
                          "COM_STMT_BULK_EXECUTE Statement ID 1"}}),
                 server(
                     {{1, ok_packet(3), "OK <fields 0 affected rows 3 insert id 0 warnings 0> "}}),
             }},
        // Rows fetched for a statement whose prepare reply was not seen stop
        // at once: nothing of an earlier statement's columns is taken for
        // them.
        {"FetchOfUnknownStatement", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0, kPrepare, "COM_PREPARE: SELECT id, name FROM t1 WHERE id > ?"}}),
                 server({{1, prepare_ok(1, 2, 0), "Statement ID 1 <0 params 2 columns 0 warnings>"},
                         {2, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {3, def_ext("test", "t1", "name", 253, 160), kNameField},
                         {4, end_packet(), kEnd}}),
                 client(
                     {{0, hex("1c 01 00 00 00 02 00 00 00"), "COM_FETCH Statement ID 1 <rows 2>"}}),
                 server({{1, hex("00 00 2a 00 00 00 03 61 62 63"), "|| 42 | abc ||"},
                         {2, end_packet(0x0082), kEnd}}),
                 client(
                     {{0, hex("1c 07 00 00 00 02 00 00 00"), "COM_FETCH Statement ID 7 <rows 2>"}}),
                 server({{1, hex("00 00 2a 00 00 00 03 61 62 63"), "|||"},
                         {2, end_packet(0x0082), kEnd}}),
             }},
        {"ProgressReports", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0, command(3, "ALTER TABLE t FORCE"), "COM_QUERY: ALTER TABLE t FORCE"}}),
                 server({{1, hex("ff ff ff 01 01 02 43 b0 00") + lenenc_str("copy to tmp table"),
                          "Progress <stage 1 of 2 45.123%> copy to tmp table"}}),
                 server({{2, hex("ff ff ff 01 02 02 a0 86 01") + lenenc_str("Enabling keys"),
                          "Progress <stage 2 of 2 100.000%> Enabling keys"}}),
                 server({{3, ok_packet(), kOk}}),
             } +
             ping()},
        {"LocalInfile", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0, command(3, "LOAD DATA LOCAL INFILE 'x.csv' INTO TABLE t"),
                          "COM_QUERY: LOAD DATA LOCAL INFILE 'x.csv' INTO TABLE t"}}),
                 server({{1, hex("fb") + text("x.csv"), "LOCAL INFILE request: x.csv"}}),
                 client({{2, text("1,a\n2,b\n"), "File data <8 bytes>"}}),
                 client({{3, text("3,c\n"), "File data <4 bytes>"},
                         {4, {}, "ID 4 Zero-length MySQL packet "}}),
                 server(
                     {{5, ok_packet(3), "OK <fields 0 affected rows 3 insert id 0 warnings 0> "}}),
             } +
             ping()},
        // A replica asks for the binlog without blocking, with semi-synchronous
        // replication: its acknowledgement belongs to the stream, which the
        // End closes.
        {"ReplicaStreamsTheBinlogUntilEnd",
         "s",
         {server({{0, greeting(), kGreeting}}),
          client({{1, login_reply("repl", ""), "state 'Client handshake' " + kRepl}}),
          server({{2, ok_packet(), "state 'OK' " + kOk}}),
          client({{0, hex("15 02 00 00 00 00 00 00 42 ab 00 00 00 00 00 00 00 00"),
                   "state 'Sleep' COM_Register Slave <server 2, port 43842>"}}),
          server({{1, ok_packet(), "state 'OK' " + kOk}}),
          client({{0, hex("12 04 00 00 00 01 00 02 00 00 00") + text("binlog.000001"),
                   "state 'Sleep' COM_Binlog Dump <server 2, binlog.000001 at 4, non-blocking>"}}),
          server({{1, hex("00 ef 00") + binlog_event(4, 0, le(4, 8) + text("binlog.000001"), 0x20),
                   "state 'Binlog stream' Binlog ROTATE <server 1, pos 0, 40 bytes, artificial, "
                   "semi-sync> binlog.000001 at 4"},
                  {2, hex("00 ef 01") + binlog_event(2, 300, kDropQuery),
                   "state 'Binlog stream' Binlog QUERY <server 1, pos 300, 46 bytes, semi-sync, "
                   "ack asked> DROP TABLE t1"}}),
          client({{0, hex("ef 2c 01 00 00 00 00 00 00") + text("binlog.000001"),
                   "state 'Binlog stream' Semi-sync ack <binlog.000001 at 300>"}}),
          server(
              {{1, hex("00 ef 00") + binlog_event(16, 327, le(69, 8)),
                "state 'Binlog stream' Binlog XID <server 1, pos 327, 27 bytes, semi-sync> xid 69"},
               {2, end_packet(), "state 'Binlog stream' " + kEnd}}),
          client({{0, command(14), "state 'Sleep' COM_PING"}}),
          server({{1, ok_packet(), "state 'COM_PONG' " + kOk}})}},
        // libmariadb against MariaDB 10.11: the End after the definitions
        // of the OUT parameters has the more-results bit and
        // SERVER_PS_OUT_PARAMS; rows follow all the same, and the End after
        // them leads to the CALL's own OK.
        {"PreparedCallWithOutParameters", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 client({{0, execute(1), "COM_EXECUTE Statement ID 1 <iteration 1>"}}),
                 server({{1, hex("01 01"), "1 Fields"},
                         {2, def_ext("", "", "n", 3, 11), "Field: ..n <type long int (3) size 11>"},
                         {3, hex("fe 00 00 0a 10"), "End Multi-Result <warnings 0> "},
                         {4, hex("00 00 2a 00 00 00"), "|| 42 ||"},
                         {5, hex("fe 00 00 0a 10"), "End Multi-Result <warnings 0> "},
                         {6, hex("00 00 00 02 00 00 00"), kOk}}),
             } +
             ping()},
        // A prepared CALL of several result sets, without End replies: the
        // OK-style end of each but the last has the more-results bit.
        {"PreparedCallWithSeveralResultSets", "",
         modern_login(kEofClient) +
             std::vector<Seg>{
                 client({{0, execute(1), "COM_EXECUTE Statement ID 1 <iteration 1>"}}),
                 server({{1, hex("01 01"), "1 Fields"},
                         {2, def_ext("test", "t1", "id", 3, 11), kIdField},
                         {3, hex("00 00 07 00 00 00"), "|| 7 ||"},
                         {4, hex("fe 00 00 0a 00 00 00"), "End Multi-Result <warnings 0> "},
                         {5, hex("01 01"), "1 Fields"},
                         {6, def_ext("", "", "orders_count", 3, 11),
                          "Field: ..orders_count <type long int (3) size 11>"},
                         {7, hex("00 00 f4 01 00 00"), "|| 500 ||"},
                         {8, hex("fe 00 00 0a 00 00 00"), "End Multi-Result <warnings 0> "},
                         {9, hex("00 00 00 22 00 00 00"), kOk}}),
             } +
             ping()},
        // SELECT ...; UPDATE ...; SELECT ...: the UPDATE's OK has the
        // more-results bit, and the last select's result set follows it.
        {"MultiStatementQuery", "",
         login() +
             std::vector<Seg>{
                 client({{0, command(3, "SELECT 1; UPDATE t1 SET a = 1; SELECT 2"),
                          "COM_QUERY: SELECT 1; UPDATE t1 SET a = 1; SELECT 2"}}),
                 server({{1, hex("01"), "1 Fields"},
                         {2, field_def("test", "t1", "id", 3, 11), kIdField},
                         {3, end_packet(0x000a), "End Multi-Result <warnings 0> "},
                         {4, hex("01 31"), "|| 1 ||"},
                         {5, end_packet(0x000a), "End Multi-Result <warnings 0> "},
                         {6,
                          hex("00 00 00 0a 00 00 00 29") +
                              text("Rows matched: 0  Changed: 0  Warnings: 0"),
                          kOk + " (Rows matched: 0  Changed: 0  Warnings: 0)"},
                         {7, hex("01"), "1 Fields"},
                         {8, field_def("test", "t1", "id", 3, 11), kIdField},
                         {9, end_packet(0x000a), "End Multi-Result <warnings 0> "},
                         {10, hex("01 32"), "|| 2 ||"},
                         {11, end_packet(), kEnd}}),
             } +
             ping()},
        // Authentication data in dump mode: the greeting's challenge (8 and
        // 13 bytes), the login reply's response behind its length byte, the
        // data of switch requests and more-data packets, everything the
        // client sends until the OK; COM_CHANGE_USER's response. The rest
        // shows as ever.
        {"DumpHidesAuthenticationData",
         "d",
         {server({{0, greeting(), masked_dump(greeting(), {{21, 29}, {48, 61}})}}),
          client({{1, login_reply(), masked_dump(login_reply(), {{37, 57}})}}),
          server(
              {{2, hex("fe") + cstr("client_ed25519") + ByteVec(32, 0x11),
                masked_dump(hex("fe") + cstr("client_ed25519") + ByteVec(32, 0x11), {{16, 48}})}}),
          client({{3, ByteVec(64, 0x22), masked_dump(ByteVec(64, 0x22), {{0, 64}})}}),
          server({{4, ok_packet(), hex_dump(ok_packet())}}),
          client(
              {{0, hex("11") + cstr("app2") + hex("14") + ByteVec(20, 0x33) + cstr("shop"),
                masked_dump(hex("11") + cstr("app2") + hex("14") + ByteVec(20, 0x33) + cstr("shop"),
                            {{7, 27}})}}),
          server({{1, hex("01") + text("key"), masked_dump(hex("01") + text("key"), {{1, 4}})}}),
          client({{2, ByteVec(20, 0x55), masked_dump(ByteVec(20, 0x55), {{0, 20}})}}),
          server({{3, ok_packet(), hex_dump(ok_packet())}}),
          client({{0, command(3, "sel"), hex_dump(command(3, "sel"))}}),
          server({{1, ok_packet(), hex_dump(ok_packet())}})}},
        // One side's FIN ends only its own direction: what the other sends
        // after it is the same connection's, decoded in its state. A client
        // that gives up on its query (closes its socket) still gets the
        // reply, here in two parts around its FIN.
        {"ClientClosesWhileItsReplyIsUnderWay",
         "s",
         {server({{0, greeting(), kGreeting}}),
          client({{1, login_reply(), "state 'Client handshake' " + kLogin}}),
          server({{2, ok_packet(), "state 'OK' " + kOk}}),
          client({{0, command(3, "SELECT SLEEP(3)"), "state 'Sleep' COM_QUERY: SELECT SLEEP(3)"}}),
          client_fin(),
          server({{1, hex("01"), "state 'Result (txt)' 1 Fields"},
                  {2, field_def("test", "t1", "id", 3, 11), "state 'Field (txt)' " + kIdField}}),
          client_fin(),
          server({{3, end_packet(), "state 'Field (txt)' " + kEnd},
                  {4, hex("01 30"), "state 'Row (txt)' || 0 ||"},
                  {5, end_packet(), "state 'Row (txt)' " + kEnd}}),
          server_fin()}},
        // The server closes (the connection was killed); the client's next
        // command is still this connection's, in Sleep.
        {"ServerClosesBeforeTheNextCommand",
         "s",
         {server({{0, greeting(), kGreeting}}),
          client({{1, login_reply(), "state 'Client handshake' " + kLogin}}),
          server({{2, ok_packet(), "state 'OK' " + kOk}}), server_fin(),
          client_fin({{0, command(3, "SELECT 1"), "state 'Sleep' COM_QUERY: SELECT 1"}})}},
        // A replica stops: its FIN, then one more event of the stream.
        {"ReplicaClosesWhileTheBinlogStreams",
         "s",
         {server({{0, greeting(), kGreeting}}),
          client({{1, login_reply("repl", ""), "state 'Client handshake' " + kRepl}}),
          server({{2, ok_packet(), "state 'OK' " + kOk}}),
          client({{0, hex("12 04 00 00 00 00 00 02 00 00 00") + text("binlog.000001"),
                   "state 'Sleep' COM_Binlog Dump <server 2, binlog.000001 at 4>"}}),
          client_fin(),
          server({{1, hex("00") + binlog_event(27, 1926, text("binlog.000001"), 0x20),
                   "state 'Binlog stream' Binlog HEARTBEAT <server 1, pos 1926, 32 bytes, "
                   "artificial> binlog.000001"}}),
          server_fin()}},
        // Logins and COM_CHANGE_USER whose first packet the capture lost:
        // the login reply is told by its shape, a switch request by its own,
        // and while an authentication is going on the client's packets are
        // its data. Look-alikes stay what they are.
        {"LostGreeting", "",
         std::vector<Seg>{client({{1, login_reply("app", "shop", kMariaClient), kLogin}}),
                          server({{2, ok_packet(), kOk}})} +
             ping()},
        {"LostGreetingOfClearTextLogin", "",
         std::vector<Seg>{client({{1, kClearTextLogin, kLogin}}), server({{2, ok_packet(), kOk}})} +
             ping()},
        {"LostLoginReply", "",
         std::vector<Seg>{
             server({{0, greeting("10.11.6-MariaDB", 5, kMariaServer), kGreeting}}),
             server(
                 {{2, kEd25519Switch,
                   "::Unhandled Event:: Auth switch request <plugin client_ed25519> <32 bytes>"}}),
             client({{3, kSignature, "Auth data <64 bytes>"}}), server({{4, ok_packet(), kOk}})} +
             ping()},
        {"LostLoginReplyBeforeClearTextSwitch", "",
         std::vector<Seg>{
             server({{0, greeting("10.11.6-MariaDB", 5, kMariaServer), kGreeting}}),
             server({{2, kClearSwitch,
                      "::Unhandled Event:: Auth switch request <plugin mysql_clear_password> <0 "
                      "bytes>"}}),
             client({{3, cstr("hunter2"), "Auth data <8 bytes>"}}),
             server({{4, ok_packet(), kOk}})} +
             ping()},
        {"LostSwitchRequest", "",
         std::vector<Seg>{server({{0, greeting("10.11.6-MariaDB", 5, kMariaServer), kGreeting}}),
                          client({{1, login_reply("app", "shop", kMariaClient), kLogin}}),
                          client({{3, kSignature, "Auth data <64 bytes>"}}),
                          server({{4, ok_packet(), kOk}})} +
             ping()},
        {"LostChangeUser", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{
                 server({{1, kNativeSwitch,
                          "::Unhandled Event:: Auth switch request <plugin mysql_native_password> "
                          "<21 bytes>"}}),
                 client({{2, kNativeAnswer, "Auth data <20 bytes>"}}),
                 server({{3, ok_packet(), kOk}})} +
             ping()},
        {"LostSwitchRequestAfterChangeUser", "",
         modern_login(kMariaClient) +
             std::vector<Seg>{client({{0, kChangeUser, "COM_CHANGE_USER: user app2 db shop"}}),
                              client({{2, kNativeAnswer, "Auth data <20 bytes>"}}),
                              server({{3, ok_packet(), kOk}})} +
             ping()},
        {"LookAlikesOfASwitchRequest", "",
         std::vector<Seg>{server(
             {{4, kOkLikeSwitch,
               "Waiting for server to finish response... ::DUMP:: fe a b c d 00 02 00 "
               "::DUMP::"},
              {5, kEndLikeSwitch,
               "Waiting for server to finish response... ::DUMP:: fe a 00 02 00 ::DUMP::"}})} +
             ping()},
        // The same in dump mode, with COM_REGISTER_SLAVE's password; file
        // data after a login and the look-alike show.
        {"DumpHidesAuthenticationDataWhenItsStartIsLost",
         "d",
         {client({{1, login_reply(), masked_dump(login_reply(), {{37, 57}})}}),
          server({{2, kEd25519Switch, masked_dump(kEd25519Switch, {{16, 48}})}}),
          client({{3, kSignature, masked_dump(kSignature, {{0, 64}})}}),
          server({{4, ok_packet(), hex_dump(ok_packet())}}),
          server({{1, kNativeSwitch, masked_dump(kNativeSwitch, {{23, 44}})}}),
          client({{2, kNativeAnswer, masked_dump(kNativeAnswer, {{0, 20}})}}),
          server({{3, ok_packet(), hex_dump(ok_packet())}}),
          client({{0, kRegisterSlave, masked_dump(kRegisterSlave, {{13, 16}})}}),
          server({{1, ok_packet(), hex_dump(ok_packet())}}),
          client({{0, command(3, "LOAD"), hex_dump(command(3, "LOAD"))}}),
          server({{1, hex("fb") + text("f"), hex_dump(hex("fb") + text("f"))}}),
          client({{2, text("a,b"), hex_dump(text("a,b"))}}),
          server({{3, kOkLikeSwitch, hex_dump(kOkLikeSwitch)}})}},
        {"Dump",
         "d",
         {client({{0, command(14), hex_dump(command(14))}}),
          server({{1, ok_packet(), hex_dump(ok_packet())},
                  {2, error_packet(1045, "28000", "no"),
                   hex_dump(error_packet(1045, "28000", "no"))}}),
          client({{0, command(3, "sel"), hex_dump(command(3, "sel"))}})}},
    };
}

TEST_P(ConversationTest, PrintsEveryPacket) {
    check_conversation();
}

INSTANTIATE_TEST_SUITE_P(Conversations, ConversationTest, ::testing::ValuesIn(conversations()),
                         conversation_name);

// The dispatcher's resynchronisation and direction rules, packet by packet.
class DispatcherTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        tag = get_tag(ctx, ip4(10, 0, 0, 7), htons(40112));
    }
    int dispatch(uint8_t origin, uint8_t id, const ByteVec& body) {
        Packet p =
            test_context.packet(*tag, origin, id, Event::none, Bytes(body.data(), body.size()));
        int r = parse_pkt(p);
        if (r == PKT_HANDLED) tag->last_origin = origin;
        return r;
    }
};

TEST_F(DispatcherTest, ErrorReplyEndsAnyStateWithoutAPass) {
    op.show_state = true;
    tag->state = STATE_FIELD;
    tag->last_origin = ORIGIN_CLIENT;
    EXPECT_EQ(dispatch(ORIGIN_SERVER, 3, error_packet(1045, "28000", "x")), PKT_HANDLED);
    EXPECT_EQ(output(), "Error 1045 (#28000): x");
    EXPECT_EQ(tag->state, STATE_SLEEP);
}

// A batch sends hundreds of commands before the first reply (Connector/J's
// executeBatch): every one is decoded as a command and every reply as its
// answer; none is taken for a retransmission.
TEST_F(ProgramTest, BatchOfCommandsBeforeAnyReply) {
    feed(ether_frame(from_server(), mysql_packet(0, greeting())));
    feed(ether_frame(from_client(), mysql_packet(1, login_reply())));
    feed(ether_frame(from_server(), mysql_packet(2, ok_packet())));
    output();
    constexpr int kBatch = 300;
    ByteVec commands;
    ByteVec replies;
    for (int i = 0; i < kBatch; ++i) {
        commands = commands +
                   mysql_packet(0, command(3, "INSERT INTO t VALUES (" + std::to_string(i) + ")"));
        replies = replies + mysql_packet(1, ok_packet(1, static_cast<uint64_t>(i)));
    }
    for (size_t at = 0; at < commands.size(); at += 1400)
        feed(ether_frame(
            from_client(),
            ByteVec(commands.begin() + static_cast<long>(at),
                    commands.begin() + static_cast<long>(std::min(commands.size(), at + 1400)))));
    feed(ether_frame(from_server(), replies));
    const std::string o = output();
    EXPECT_EQ(o.find("::RETRANSMIT::"), std::string::npos);
    EXPECT_EQ(o.find("::Unhandled Event::"), std::string::npos);
    EXPECT_NE(o.find("COM_QUERY: INSERT INTO t VALUES (299)"), std::string::npos);
    EXPECT_NE(o.find("OK <fields 0 affected rows 1 insert id 299 warnings 0>"), std::string::npos);
}

// Connector/J's executeBatch sends in bursts while the replies come back (1,
// then 8, then 10 commands): a command that comes once a reply has handed
// over to the next one owed, or while a reply streams with more owed behind
// it, is owed its own reply too.
TEST_F(ProgramTest, BurstsOfCommandsWhileRepliesComeBack) {
    feed(ether_frame(from_server(), mysql_packet(0, greeting())));
    feed(ether_frame(from_client(), mysql_packet(1, login_reply())));
    feed(ether_frame(from_server(), mysql_packet(2, ok_packet())));
    output();
    int sent = 0;
    int answered = 0;
    auto burst = [&](int n) {
        feed(ether_frame(from_client(), insert_burst(sent + 1, n)));
        sent += n;
    };
    auto replies = [&](int n) {
        for (int i = 0; i < n; ++i)
            feed(ether_frame(from_server(), insert_ok(++answered)));
    };
    burst(1);
    replies(1);
    burst(8);
    replies(1);
    burst(10);
    replies(17);
    std::string o = output();
    EXPECT_EQ(o.find("::Unhandled Event::"), std::string::npos) << o;
    EXPECT_NE(o.find("OK <fields 0 affected rows 1 insert id 19 warnings 0>"), std::string::npos);
    EXPECT_EQ(tag->state, STATE_SLEEP);
    EXPECT_TRUE(tag->pipeline.owed.empty());

    // A command sent while the rows of a reply stream, two more owed.
    feed(ether_frame(from_client(), mysql_packet(0, command(3, "SELECT 1")) +
                                        mysql_packet(0, command(3, "DO 1")) +
                                        mysql_packet(0, command(3, "DO 2"))));
    feed(ether_frame(from_server(),
                     mysql_packet(1, hex("01")) + mysql_packet(2, field_def("", "", "1", 8, 1)) +
                         mysql_packet(3, end_packet()) + mysql_packet(4, hex("01 31"))));
    feed(ether_frame(from_client(), mysql_packet(0, command(3, "DO 3"))));
    feed(ether_frame(from_server(), mysql_packet(5, hex("01 32")) + mysql_packet(6, end_packet())));
    replies(3);
    o = output();
    EXPECT_EQ(o.find("::Unhandled Event::"), std::string::npos) << o;
    EXPECT_NE(o.find("|| 2 ||"), std::string::npos) << o;
    EXPECT_EQ(tag->state, STATE_SLEEP);
    EXPECT_TRUE(tag->pipeline.owed.empty());
}

// In Sleep, COM_SHUTDOWN's row serves the client's command and the row after
// it the server's short End; a longer packet that starts with 0xfe is no End.
TEST_F(DispatcherTest, ShortEndOfTheServerInSleep) {
    struct Case {
        const char* name;
        uint8_t origin;
        ByteVec body;
        std::string shows;
        uint16_t state;
    };
    const Case cases[] = {
        {"End", ORIGIN_SERVER, end_packet(0x0002, 1), "End <warnings 1> ", STATE_END},
        {"bare End of 4.0", ORIGIN_SERVER, hex("fe"), "End ", STATE_END},
        {"End cut short", ORIGIN_SERVER, hex("fe 02 00"), "End <warnings 2> ", STATE_END},
        {"longer than an End", ORIGIN_SERVER, hex("fe 00 00 02 00 00"),
         "::Unhandled Event:: Waiting for server to finish response... ::DUMP:: fe 00 00 02 00 00 "
         "::DUMP::",
         STATE_SLEEP},
        {"COM_SHUTDOWN", ORIGIN_CLIENT, hex("08 00"), "COM_SHUTDOWN: 0", STATE_END},
        {"End from the client", ORIGIN_CLIENT, end_packet(),
         "::Unhandled Event:: ::Unhandled Event:: Client pkt has no valid handler ::DUMP:: fe 00 "
         "00 02 00 ::DUMP::",
         STATE_SLEEP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tag->state = STATE_SLEEP;
        tag->last_origin = ORIGIN_SERVER;
        dispatch(c.origin, c.origin == ORIGIN_CLIENT ? 0 : 1, c.body);
        EXPECT_EQ(output(), c.shows);
        EXPECT_EQ(tag->state, c.state);
    }
}

// A long stream's sequence ids wrap round to 0; an event with id 0 is no
// greeting and no new reply. A replica's COM_QUIT ends the stream.
TEST_F(DispatcherTest, BinlogStreamGoesOnPastSequenceIdZero) {
    tag->state = STATE_BINLOG;
    tag->last_origin = ORIGIN_SERVER;
    const ByteVec xid = hex("00") + binlog_event(16, 327, le(69, 8));
    for (uint8_t id : {uint8_t{255}, uint8_t{0}, uint8_t{1}})
        EXPECT_EQ(dispatch(ORIGIN_SERVER, id, xid), PKT_HANDLED);
    const std::string line = "Binlog XID <server 1, pos 327, 27 bytes> xid 69";
    EXPECT_EQ(output(), line + line + line);
    EXPECT_EQ(tag->state, STATE_BINLOG);
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(1)), PKT_HANDLED);
    EXPECT_EQ(output(), "COM_QUIT");
}

TEST_F(DispatcherTest, UnknownServerPacketKeepsWaiting) {
    tag->state = STATE_BIN_ROW;
    tag->last_origin = ORIGIN_SERVER;
    EXPECT_EQ(dispatch(ORIGIN_SERVER, 5, hex("fb 0a")), PKT_UNHANDLED);
    EXPECT_EQ(output(), "::Unhandled Event:: Waiting for server to finish response... "
                        "::DUMP:: fb 0a ::DUMP::");
    EXPECT_EQ(tag->state, STATE_SLEEP);
    EXPECT_EQ(tag->last_origin, 0);
}

TEST_F(DispatcherTest, GreetingPicksUpAConversationAnywhere) {
    tag->state = STATE_SLEEP;
    tag->last_origin = ORIGIN_CLIENT;
    EXPECT_EQ(dispatch(ORIGIN_SERVER, 0, greeting()), PKT_HANDLED);
    EXPECT_EQ(output(), "::Unhandled Event:: " + kGreeting);
    EXPECT_EQ(tag->state, STATE_CLIENT_HANDSHAKE);
}

TEST_F(DispatcherTest, StatisticsByteWithNonzeroIdWaitsForTheString) {
    tag->state = STATE_OK;
    tag->last_origin = ORIGIN_SERVER;
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 1, hex("09")), PKT_UNHANDLED);
    EXPECT_EQ(output(), "::Unhandled Event:: ::Unhandled Event:: Client pkt has no valid handler "
                        "::DUMP:: 09 ::DUMP::");
    EXPECT_EQ(tag->state, STATE_ONE_STRING);
    EXPECT_EQ(dispatch(ORIGIN_SERVER, 2, text("up")), PKT_HANDLED);
    EXPECT_EQ(output(), "up");
    EXPECT_EQ(tag->state, STATE_SLEEP);
}

TEST_F(DispatcherTest, CommandAfterCloseIsNoRetransmission) {
    tag->state = STATE_SLEEP;
    tag->last_origin = ORIGIN_SERVER;
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, hex("19 01 00 00 00")), PKT_HANDLED);
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(3, "SELECT 1")), PKT_HANDLED);
    EXPECT_EQ(output(), "COM_CLOSE_STMT: 1COM_QUERY: SELECT 1");
}

TEST_F(DispatcherTest, RetransmissionWithStateNames) {
    op.show_state = true;
    tag->state = STATE_SLEEP;
    tag->last_origin = ORIGIN_SERVER;
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(3, "SELECT 1")), PKT_HANDLED);
    EXPECT_EQ(output(), "state 'Sleep' COM_QUERY: SELECT 1");
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(3, "SELECT 1")), PKT_HANDLED);
    EXPECT_EQ(output(), "::RETRANSMIT:: state 'Sleep' COM_QUERY: SELECT 1");
    // Retransmitted segments never reach the dispatcher: the same command
    // again is one more command, owed its own reply.
    EXPECT_EQ(tag->pipeline.owed.size(), 1u);
}

// Commands sent before the first one's reply: each reply is decoded as the
// answer to its own command, in order.
TEST_F(DispatcherTest, PipelinedCommandsGetTheirOwnReplies) {
    tag->login.caps_known = true; // a login was seen, which agreed on nothing special
    tag->state = STATE_SLEEP;
    tag->last_origin = ORIGIN_SERVER;
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(22, "SELECT 1")), PKT_HANDLED);
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, hex("17 ff ff ff ff 00 01 00 00 00")), PKT_HANDLED);
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(14)), PKT_HANDLED);
    EXPECT_EQ(output(),
              "COM_PREPARE: SELECT 1COM_EXECUTE Statement ID 4294967295 <iteration 1>COM_PING");
    struct Reply {
        ByteVec body;
        uint16_t state_after;
    };
    const Reply replies[] = {
        {prepare_ok(9, 1, 0), STATE_STMT_PARAM},
        {field_def("", "", "1", 8, 1), STATE_STMT_PARAM},
        {end_packet(), STATE_BIN_RS},
        {hex("01"), STATE_FIELD_BIN},
        {field_def("", "", "1", 8, 1), STATE_FIELD_BIN},
        {end_packet(), STATE_BIN_ROW},
        {hex("00 00 01 00 00 00 00 00 00 00"), STATE_BIN_ROW},
        {end_packet(), STATE_COM_PONG},
        {ok_packet(), STATE_SLEEP},
    };
    uint8_t seq = 1;
    for (const Reply& r : replies) {
        EXPECT_EQ(dispatch(ORIGIN_SERVER, seq++, r.body), PKT_HANDLED);
        EXPECT_EQ(tag->state, r.state_after) << "after reply packet " << int(seq - 1);
    }
    EXPECT_NE(output().find("|| 1 ||"), std::string::npos)
        << "the execute's row uses its prepared columns";
}

TEST_F(DispatcherTest, QuitBehindACommandReleasesTheRecord) {
    tag->state = STATE_SLEEP;
    tag->last_origin = ORIGIN_SERVER;
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(3, "SELECT 1")), PKT_HANDLED);
    EXPECT_EQ(dispatch(ORIGIN_CLIENT, 0, command(1)), PKT_HANDLED);
    EXPECT_EQ(output(), "COM_QUERY: SELECT 1COM_QUIT");
    EXPECT_TRUE(released(*tag));
    EXPECT_EQ(tag->state, STATE_NOT_CONNECTED);
    EXPECT_TRUE(tag->pipeline.owed.empty());
}

TEST_F(DispatcherTest, DumpModeChangesNoState) {
    op.dump = true;
    tag->state = STATE_FIELD;
    EXPECT_EQ(dispatch(ORIGIN_SERVER, 1, hex("03 73 65 6c")), PKT_HANDLED);
    EXPECT_EQ(dispatch(ORIGIN_SERVER, 2, hex("ff 01")), PKT_HANDLED);
    EXPECT_EQ(output(), "::DUMP:: 03 73 65 6c ::DUMP::::DUMP:: ff 01 ::DUMP::");
    EXPECT_EQ(tag->state, STATE_FIELD);
}

// The names --state prints, each at its state's place.
TEST(StateNamesTest, Texts) {
    const std::pair<uint16_t, std::string_view> names[] = {
        {STATE_ONE_STRING, "One String"},
        {STATE_OK, "OK"},
        {STATE_FIELD_LIST, "Field List"},
        {STATE_SLEEP, "Sleep"},
        {STATE_FIELD, "Field (txt)"},
        {STATE_FIELD_BIN, "Field (bin)"},
        {STATE_TXT_RS, "Result (txt)"},
        {STATE_BIN_RS, "Result (bin)"},
        {STATE_END, "End"},
        {STATE_ERROR, "Error"},
        {STATE_TXT_ROW, "Row (txt)"},
        {STATE_BIN_ROW, "Row (bin)"},
        {STATE_NOT_CONNECTED, "Not Connected"},
        {STATE_CLIENT_HANDSHAKE, "Client handshake"},
        {STATE_COM_PONG, "COM_PONG"},
        {STATE_STMT_META, "Stmt Meta"},
        {STATE_STMT_PARAM, "Stmt Param"},
        {STATE_AUTH_REPLY, "Auth reply"},
        {STATE_INFILE_DATA, "Infile data"},
        {STATE_BINLOG, "Binlog stream"},
    };
    ASSERT_EQ(std::size(names), state_map.size());
    for (const auto& [state, name] : names)
        EXPECT_EQ(state_map[state].name, name) << state;
    EXPECT_EQ(state_map[STATE_SLEEP].rows[0].event, Event::command);
    EXPECT_EQ(state_map[STATE_SLEEP].rows[0].command, COM_QUERY);
}

} // namespace
} // namespace dbtrawl::test
