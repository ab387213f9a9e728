// MySQL 8's additions to the classic protocol, each only where the login
// agreed on it: query attributes, the execute's parameter count, optional
// result set metadata, caching_sha2_password and sha256_password, and every
// kind of session state in OK replies. No MySQL 8 server is at hand, so the
// fixtures are built from the protocol's documented layouts, their bytes
// written out field by field.
#include "decode/decode.h"
#include "support/conversation.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

// Capability bits of MySQL 8 that change the wire.
constexpr uint32_t kDeprecateEof = 0x01000000;
constexpr uint32_t kOptionalMetadata = 0x02000000;
constexpr uint32_t kQueryAttributes = 0x08000000;

// A MySQL 8.0 server offers every capability; its client library asks for
// the long password scheme, the database, 4.1 protocol and authentication,
// transactions, multiple results, plugin authentication with length-encoded
// data, connection attributes, session tracking, and query attributes.
constexpr uint32_t kMySqlServer = 0xdfffffff;
constexpr uint32_t kMySqlClient = 0x00bea28d | kQueryAttributes;

const std::string kGreeting = "Handshake <proto 10 ver 8.0.35 thd 5> ";
const std::string kLogin = "Handshake (new auth) <user app db shop max pkt 16777216> ";
const std::string kOk = "OK <fields 0 affected rows 0 insert id 0 warnings 0> ";
const std::string kEnd = "End <warnings 0> ";
const std::string kIdField = "Field: test.t1.id <type long int (3) size 11>";

// The login reply of a MySQL 8 client: capabilities, maximum packet size,
// character set, filler, user, the 32-byte scramble behind its length,
// database, and the plugin that made the scramble.
ByteVec mysql_login(uint32_t caps, std::string_view plugin = "caching_sha2_password") {
    return le(caps, 4) + le(16777216, 4) + hex("ff") + ByteVec(23, 0) + cstr("app") + hex("20") +
           ByteVec(32, 0x5a) + cstr("shop") + cstr(plugin);
}

// Greeting and login reply; the server's answer is the fixture's own.
std::vector<Seg> log_in(uint32_t client_caps, std::string_view plugin = "caching_sha2_password",
                        uint32_t server_caps = kMySqlServer) {
    return {server({{0, greeting("8.0.35", 5, server_caps), kGreeting}}),
            client({{1, mysql_login(client_caps, plugin), kLogin}})};
}

std::vector<Seg> logged_in(uint32_t client_caps, uint32_t server_caps = kMySqlServer) {
    return log_in(client_caps, "caching_sha2_password", server_caps) +
           std::vector<Seg>{
               server({{2, hex("01 03"), "Auth more data <fast auth ok>"}, {3, ok_packet(), kOk}})};
}

// A query of a client that agreed on query attributes and sends none:
// COM_QUERY, parameter count 0, parameter set count 1, the text.
ByteVec query(std::string_view q) {
    return hex("03 00 01") + text(q);
}

std::vector<Seg> ping() {
    return {client({{0, command(14), "COM_PING"}}), server({{1, ok_packet(), kOk}})};
}

// The server's RSA public key, as PEM text.
const std::string kPublicKey = "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'M') + "\n" +
                               std::string(64, 'I') + "\n" + "IDAQAB\n-----END PUBLIC KEY-----\n";
const std::string kShowsKey =
    "Auth more data <public key " + std::to_string(kPublicKey.size()) + " bytes>";

const std::string kTraceId = "08 74 72 61 63 65 5f 69 64";    // name: length 8, "trace_id"
const std::string kTraceValue = "08 34 62 66 39 32 66 33 35"; // value: length 8, "4bf92f35"

// COM_QUERY with five attributes of several types, one of them NULL.
ByteVec several_attributes() {
    const ByteVec select_1 = text("SELECT 1");
    return hex("03" // COM_QUERY
               "05" // parameter count 5
               "01" // parameter set count 1
               "08" // NULL bitmap: the fourth is NULL
               "01" // new params bind flag
               "fe 00" +
               kTraceId +                   // trace_id: string
               "08 80 05 72 65 74 72 79"    // retry: longlong, unsigned
               "01 00 03 6c 76 6c"          // lvl: tiny, signed
               "fe 00 06 74 65 6e 61 6e 74" // tenant: string (NULL)
               "0c 00 02 61 74" +           // at: datetime
               kTraceValue +                // trace_id's value
               "ff ff ff ff ff ff ff ff"    // retry's: 2^64 - 1
               "ff"                         // lvl's: -1
               "07 e8 07 02 1d 17 3b 3a") + // at's: 7 bytes, 2024-02-29 23:59:58
           select_1;
}
const std::string kSeveralShown = "trace_id=4bf92f35, retry=18446744073709551615, lvl=-1, "
                                  "tenant=NULL, at=2024-02-29 23:59:58";

std::vector<Conversation> conversations() {
    const ByteVec select_1 = text("SELECT 1");
    return {
        {"QueryWithoutAttributes", "",
         logged_in(kMySqlClient) + std::vector<Seg>{client({{0,
                                                             hex("03"      // COM_QUERY
                                                                 "00"      // parameter count 0
                                                                 "01") +   // parameter set count 1
                                                                 select_1, // the query text
                                                             "COM_QUERY: SELECT 1"}}),
                                                    server({{1, ok_packet(), kOk}})}},
        {"QueryWithOneAttribute", "",
         logged_in(kMySqlClient) +
             std::vector<Seg>{client({{0,
                                       hex("03"           // COM_QUERY
                                           "01"           // parameter count 1
                                           "01"           // parameter set count 1
                                           "00"           // NULL bitmap: none is NULL
                                           "01"           // new params bind flag: the types follow
                                           "fe 00" +      // type 254 (string), signed
                                           kTraceId +     // name
                                           kTraceValue) + // value: a length-encoded string
                                           select_1,
                                       "COM_QUERY: SELECT 1 <attributes trace_id=4bf92f35>"}}),
                              server({{1, ok_packet(), kOk}})}},
        {"QueryWithSeveralAttributes", "",
         logged_in(kMySqlClient) +
             std::vector<Seg>{client({{0, several_attributes(),
                                       "COM_QUERY: SELECT 1 <attributes " + kSeveralShown + ">"}}),
                              server({{1, ok_packet(), kOk}})}},
        // A value whose width nothing tells (type 14 travels in no binary
        // form) stops the reading: where the text starts is unknown, so only
        // the attributes read so far are shown.
        {"QueryWithAnUnreadableAttribute", "",
         logged_in(kMySqlClient) +
             std::vector<Seg>{client({{0,
                                       hex("03 02 01"    // COM_QUERY, 2 parameters, 1 set
                                           "00 01"       // NULL bitmap, bind flag
                                           "01 00 01 61" // a: tiny
                                           "0e 00 01 62" // b: type 14
                                           "07"          // a's value
                                           "00 00") +    // b's, of a width unknown
                                           select_1,
                                       "COM_QUERY: <attributes a=7, b=?>"}}),
                              server({{1, ok_packet(), kOk}})}},
        // The packet ends among the names, or its count cannot fit it.
        {"QueryWithCutAttributes", "",
         logged_in(kMySqlClient) +
             std::vector<Seg>{
                 client({{0, hex("03 02 01 00 01 fe 00 01 61"), "COM_QUERY: <attributes ?>"}}),
                 server({{1, ok_packet(), kOk}}),
                 client({{0, hex("03 fe ff ff ff ff ff ff ff 7f 01 00 01") + select_1,
                          "COM_QUERY: <attributes ?>"}}),
                 server({{1, ok_packet(), kOk}})}},
        // Without the capability on both sides a query is its text alone.
        {"AttributesOfferedByTheServerOnly", "",
         logged_in(kMySqlClient & ~kQueryAttributes) +
             std::vector<Seg>{client({{0, command(3, "SELECT 1"), "COM_QUERY: SELECT 1"}}),
                              server({{1, ok_packet(), kOk}})}},
        {"AttributesAskedForByTheClientOnly", "",
         logged_in(kMySqlClient, kMySqlServer & ~kQueryAttributes) +
             std::vector<Seg>{client({{0, command(3, "SELECT 1"), "COM_QUERY: SELECT 1"}}),
                              server({{1, ok_packet(), kOk}})}},
        {"ExecuteWithParameterCount", "",
         logged_in(kMySqlClient) +
             std::vector<Seg>{
                 client({{0, command(22, "SELECT ?"), "COM_PREPARE: SELECT ?"}}),
                 server(
                     {{1, prepare_ok(1, 1, 1), "Statement ID 1 <1 params 1 columns 0 warnings>"},
                      {2, field_def("", "", "?", 8, 21), "Field: ..? <type longlong (8) size 21>"},
                      {3, end_packet(), kEnd},
                      {4, field_def("", "", "?", 8, 21), "Field: ..? <type longlong (8) size 21>"},
                      {5, end_packet(), kEnd}}),
                 client({{0,
                          hex("17"          // COM_STMT_EXECUTE
                              "01 00 00 00" // statement id 1
                              "08"          // flags: PARAMETER_COUNT_AVAILABLE
                              "01 00 00 00" // iteration count 1
                              "02"          // parameter count: the statement's and one attribute
                              "00"          // NULL bitmap
                              "01"          // new params bind flag
                              "08 00 00"    // longlong, no name: the statement's parameter
                              "fe 00" +
                              kTraceId +                  // the attribute
                              "2a 00 00 00 00 00 00 00" + // 42
                              kTraceValue),
                          "COM_EXECUTE Statement ID 1 <iteration 1 params 2>"}}),
                 server(
                     {{1, hex("01"), "1 Fields"},
                      {2, field_def("", "", "?", 8, 21), "Field: ..? <type longlong (8) size 21>"},
                      {3, end_packet(), kEnd},
                      {4, hex("00 00 2a 00 00 00 00 00 00 00"), "|| 42 ||"},
                      {5, end_packet(), kEnd}}),
                 // Without the flag no count is there.
                 client({{0, hex("17 01 00 00 00 00 01 00 00 00 00 00 00 00"),
                          "COM_EXECUTE Statement ID 1 <iteration 1>"}}),
                 server({{1, error_packet(1210, "HY000", "Incorrect arguments"),
                          "Error 1210 (#HY000): Incorrect arguments"}})}},
        // A result set's column count carries the metadata byte: 1, the
        // definitions follow; 0, they are left out, and without
        // CLIENT_DEPRECATE_EOF an End may follow the count or not.
        {"OptionalMetadata", "",
         logged_in(kMySqlClient | kOptionalMetadata) +
             std::vector<Seg>{
                 client({{0, query("SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
                 server({{1, hex("01 01"), "1 Fields"}, // count 1, metadata full
                         {2, field_def("test", "t1", "id", 3, 11), kIdField},
                         {3, end_packet(), kEnd},
                         {4, hex("01 31"), "|| 1 ||"},
                         {5, end_packet(), kEnd}}),
                 client({{0, query("SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
                 server({{1, hex("01 00"), "1 Fields (no metadata)"}, // metadata none
                         {2, end_packet(), kEnd},
                         {3, hex("01 31"), "|| 1 ||"},
                         {4, end_packet(), kEnd}}),
                 client({{0, query("SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
                 server({{1, hex("01 00"), "1 Fields (no metadata)"},
                         {2, hex("01 31"), "|| 1 ||"},
                         {3, hex("01 32"), "|| 2 ||"},
                         {4, end_packet(), kEnd}}),
                 // The prepare reply ends with the metadata byte too.
                 client({{0, command(22, "SELECT id FROM t1"), "COM_PREPARE: SELECT id FROM t1"}}),
                 server({{1,
                          hex("00"          // status
                              "02 00 00 00" // statement id 2
                              "01 00"       // 1 column
                              "00 00"       // 0 parameters
                              "00"          // filler
                              "00 00"       // 0 warnings
                              "01"),        // metadata full
                          "Statement ID 2 <0 params 1 columns 0 warnings>"},
                         {2, field_def("test", "t1", "id", 3, 11), kIdField},
                         {3, end_packet(), kEnd}}),
                 // The rows of an execute without definitions are read by the
                 // statement's own column types.
                 client({{0, execute(2), "COM_EXECUTE Statement ID 2 <iteration 1>"}}),
                 server({{1, hex("01 00"), "1 Fields (no metadata)"},
                         {2, hex("00 00 07 00 00 00"), "|| 7 ||"},
                         {3, end_packet(), kEnd}}),
                 client({{0, execute(2), "COM_EXECUTE Statement ID 2 <iteration 1>"}}),
                 server({{1, hex("01 00"), "1 Fields (no metadata)"},
                         {2, end_packet(), kEnd},
                         {3, hex("00 00 08 00 00 00"), "|| 8 ||"},
                         {4, end_packet(), kEnd}}),
                 client({{0, command(22, "SELECT id FROM t1"), "COM_PREPARE: SELECT id FROM t1"}}),
                 server({{1, hex("00 03 00 00 00 01 00 01 00 00 00 00 00"), // metadata none
                          "Statement ID 3 <1 params 1 columns 0 warnings> (no metadata)"}})} +
             ping()},
        {"OptionalMetadataWithoutEnds", "",
         logged_in(kMySqlClient | kOptionalMetadata | kDeprecateEof) +
             std::vector<Seg>{
                 client({{0, query("SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
                 server({{1, hex("01 01"), "1 Fields"},
                         {2, field_def("test", "t1", "id", 3, 11), kIdField},
                         {3, hex("01 31"), "|| 1 ||"},
                         {4, hex("fe 00 00 02 00 00 00"), kEnd}}),
                 client({{0, query("SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
                 server({{1, hex("01 00"), "1 Fields (no metadata)"},
                         {2, hex("01 31"), "|| 1 ||"},
                         {3, hex("fe 00 00 02 00 00 00"), kEnd}})} +
             ping()},
        // Without the capability agreed a column count is one byte: the
        // two-byte packet is no count then.
        {"OptionalMetadataNotAgreed", "",
         logged_in(kMySqlClient, kMySqlServer & ~kOptionalMetadata) +
             std::vector<Seg>{
                 client({{0, query("SELECT id FROM t1"), "COM_QUERY: SELECT id FROM t1"}}),
                 server({{1, hex("01"), "1 Fields"},
                         {2, field_def("test", "t1", "id", 3, 11), kIdField},
                         {3, end_packet(), kEnd},
                         {4, hex("01 31"), "|| 1 ||"},
                         {5, end_packet(), kEnd}})}},
        {"CachingSha2FullAuthenticationWithKeyRequest", "",
         log_in(kMySqlClient) +
             std::vector<Seg>{
                 server({{2, hex("01 04"), "Auth more data <full auth needed>"}}),
                 client({{3, hex("02"), "Auth data <public key request>"}}),
                 server({{4, hex("01") + text(kPublicKey), kShowsKey}}),
                 client({{5, ByteVec(256, 0xa5), "Auth data <encrypted password 256 bytes>"}}),
                 server({{6, ok_packet(), kOk}})} +
             ping()},
        // A client that has the server's key encrypts at once.
        {"CachingSha2FullAuthenticationWithKnownKey", "",
         log_in(kMySqlClient) +
             std::vector<Seg>{
                 server({{2, hex("01 04"), "Auth more data <full auth needed>"}}),
                 client({{3, ByteVec(256, 0xa5), "Auth data <encrypted password 256 bytes>"}}),
                 server({{4, error_packet(1045, "28000", "Access denied for user 'app'"),
                          "Error 1045 (#28000): Access denied for user 'app'"}})}},
        // After a switch the client's first answer is a scramble.
        {"SwitchToCachingSha2", "",
         log_in(kMySqlClient, "mysql_native_password") +
             std::vector<Seg>{
                 server(
                     {{2, hex("fe") + cstr("caching_sha2_password") + ByteVec(20, 0x11) + hex("00"),
                       "Auth switch request <plugin caching_sha2_password> <21 bytes>"}}),
                 client({{3, ByteVec(32, 0x22), "Auth data <32 bytes>"}}),
                 server({{4, hex("01 04"), "Auth more data <full auth needed>"}}),
                 client({{5, hex("02"), "Auth data <public key request>"}}),
                 server({{6, hex("01") + text(kPublicKey), kShowsKey}}),
                 client({{7, ByteVec(256, 0xa5), "Auth data <encrypted password 256 bytes>"}}),
                 server({{8, ok_packet(), kOk}})} +
             ping()},
        // sha256_password asks for the key in the login reply (data 01),
        // which shows as the login.
        {"Sha256Password", "",
         log_in(kMySqlClient, "sha256_password") +
             std::vector<Seg>{
                 server({{2, hex("01") + text(kPublicKey), kShowsKey}}),
                 client({{3, ByteVec(256, 0xa5), "Auth data <encrypted password 256 bytes>"}}),
                 server({{4, ok_packet(), kOk}})} +
             ping()},
        {"SwitchToSha256Password", "",
         log_in(kMySqlClient, "mysql_native_password") +
             std::vector<Seg>{
                 server({{2, hex("fe") + cstr("sha256_password") + ByteVec(20, 0x11) + hex("00"),
                          "Auth switch request <plugin sha256_password> <21 bytes>"}}),
                 client({{3, hex("01"), "Auth data <public key request>"}}),
                 server({{4, hex("01") + text(kPublicKey), kShowsKey}}),
                 client({{5, ByteVec(512, 0xa5), "Auth data <encrypted password 512 bytes>"}}),
                 server({{6, ok_packet(), kOk}})} +
             ping()},
        // COM_CHANGE_USER names its plugin after the character set.
        {"ChangeUserWithCachingSha2", "",
         logged_in(kMySqlClient) +
             std::vector<Seg>{
                 client({{0,
                          hex("11") + cstr("app2") +          // COM_CHANGE_USER, user
                              hex("20") + ByteVec(32, 0x5a) + // scramble: length 32, its bytes
                              cstr("shop") +                  // database
                              hex("ff 00") +                  // character set 255
                              cstr("caching_sha2_password"),
                          "COM_CHANGE_USER: user app2 db shop"}}),
                 server({{1, hex("01 04"), "Auth more data <full auth needed>"}}),
                 client({{2, hex("02"), "Auth data <public key request>"}}),
                 server({{3, hex("01") + text(kPublicKey), kShowsKey}}),
                 client({{4, ByteVec(256, 0xa5), "Auth data <encrypted password 256 bytes>"}}),
                 server({{5, ok_packet(), kOk}})} +
             ping()},
        // Another plugin's more data is shown by its length, as before.
        {"OtherPluginsUnchanged", "",
         log_in(kMySqlClient, "mysql_native_password") +
             std::vector<Seg>{server({{2, hex("01 03"), "Auth more data <1 byte>"}}),
                              server({{3, ok_packet(), kOk}})} +
             ping()},
        // Each kind of session state the server reports: after status 0x4002
        // (autocommit, session state changed) and the warnings come the
        // message (length-encoded, empty here) and the block of entries,
        // each a kind byte and its data behind a length. The data of a state
        // change is the bare "1", as a MariaDB 10.11 server sends it.
        {"SessionStateOfEveryKind", "",
         logged_in(kMySqlClient) +
             std::vector<Seg>{
                 client({{0, query("SET autocommit = 0"), "COM_QUERY: SET autocommit = 0"}}),
                 server(
                     {{1,
                       hex("00 00 00 02 40 00 00" // OK, 0 rows, id 0, status, 0 warnings
                           "00"                   // message: empty
                           "14"                   // 20 bytes of session state
                           "00 0f"                // kind 0, system variable: 15 bytes
                           "0a 61 75 74 6f 63 6f 6d 6d 69 74" // name: autocommit
                           "03 4f 46 46"                      // value: OFF
                           "02 01 31"), // kind 2, state changed: 1 byte, "1" (as MariaDB sends it)
                       kOk + " () <session variable autocommit=OFF, state changed>"}}),
                 client({{0, command(2, "shop"), "COM_INIT_DB: shop"}}),
                 server({{1,
                          hex("00 00 00 02 40 00 00 00"
                              "07"                     // 7 bytes
                              "01 05 04 73 68 6f 70"), // kind 1, schema: shop
                          kOk + " () <session schema shop>"}}),
                 client({{0, query("START TRANSACTION READ ONLY"),
                          "COM_QUERY: START TRANSACTION READ ONLY"}}),
                 server({{1,
                          hex("00 00 00 03 40 00 00 00"
                              "2a"          // 42 bytes
                              "04 1d 1c") + // kind 4, characteristics: 29 bytes, text of 28
                              text("START TRANSACTION READ ONLY;") +
                              hex("05 09 08") + // kind 5, transaction state: text of 8
                              text("T_______"),
                          "OK <fields 0 affected rows 0 insert id 0 warnings 0>  () <session "
                          "transaction characteristics START TRANSACTION READ ONLY;, "
                          "transaction state T_______>"}}),
                 client({{0, query("COMMIT"), "COM_QUERY: COMMIT"}}),
                 server({{1,
                          hex("00 00 00 02 40 00 00 00"
                              "37"             // 55 bytes
                              "03 2a 00 28") + // kind 3, GTIDs: 42 bytes, encoding 0, 40 bytes
                              text("3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5") +
                              hex("05 09 08") + text("________"),
                          kOk + " () <session gtids 3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5, "
                                "transaction state ________>"}})}},
    };
}

class MySql8Test : public ConversationTest {};

TEST_P(MySql8Test, PrintsEveryPacket) {
    check_conversation();
}

INSTANTIATE_TEST_SUITE_P(Conversations, MySql8Test, ::testing::ValuesIn(conversations()),
                         conversation_name);

// Every prefix of a query with attributes: cut inside the text, the text so
// far and all the attributes; cut inside the attributes, those read, "?" for
// the one the cut stopped, and no text.
TEST_F(DecoderTest, QueryWithAttributesCutShort) {
    tag->login.caps_known = true;
    tag->login.caps = kQueryAttributes;
    const ByteVec whole = several_attributes();
    const std::string query = "SELECT 1";
    const size_t text_at = whole.size() - query.size();
    for (size_t n = 2; n <= whole.size(); ++n) {
        const ByteVec prefix(whole.begin(), whole.begin() + static_cast<long>(n));
        EXPECT_EQ(run(pkt_query_attributes, prefix, command_row(COM_QUERY)), 1) << n;
        const std::string o = output();
        if (n >= text_at) {
            EXPECT_EQ(o, "COM_QUERY: " + query.substr(0, n - text_at) + " <attributes " +
                             kSeveralShown + ">")
                << n;
        } else {
            EXPECT_EQ(o.rfind("COM_QUERY: <attributes ", 0), 0u) << n << ": " << o;
            EXPECT_EQ(o.substr(o.size() - 2), "?>") << n << ": " << o;
        }
    }
}

} // namespace
} // namespace dbtrawl::test
