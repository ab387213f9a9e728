// A statement's texts as shown: the secrets a statement carries, the
// statements that change a connection's character set, and the decoding of
// the single-byte sets, checked byte for byte against the C library's iconv.
#include <array>
#include <cerrno>
#include <iconv.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "text/charset.h"
#include "text/secrets.h"

namespace dbtrawl::test {
namespace {

struct MaskCase {
    const char* name;
    std::string_view sql;
    std::string_view shown;
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
};

const MaskCase kMasks[] = {
    {"alter_user", "ALTER USER bob@'%' IDENTIFIED BY 'bobpw'",
     "ALTER USER bob@'%' IDENTIFIED BY <secret>"},
    {"create_user_lower_case", "create user 'a'@'localhost' identified by \"pw\"",
     "create user 'a'@'localhost' identified by <secret>"},
    {"several_users", "CREATE USER a IDENTIFIED BY 'x', b IDENTIFIED BY 'y'",
     "CREATE USER a IDENTIFIED BY <secret>, b IDENTIFIED BY <secret>"},
    {"with_plugin_by", "CREATE USER u IDENTIFIED WITH caching_sha2_password BY 'pw'",
     "CREATE USER u IDENTIFIED WITH caching_sha2_password BY <secret>"},
    {"with_plugin_as_hash", "ALTER USER u IDENTIFIED WITH mysql_native_password AS '*ABC'",
     "ALTER USER u IDENTIFIED WITH mysql_native_password AS <secret>"},
    {"via_using_password", "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('pw')",
     "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD(<secret>)"},
    {"via_or_via", "ALTER USER u IDENTIFIED VIA ed25519 USING 'h1' OR unix_socket",
     "ALTER USER u IDENTIFIED VIA ed25519 USING <secret> OR unix_socket"},
    {"by_password_hash", "GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*94BD'",
     "GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD <secret>"},
    {"grant_identified", "GRANT SELECT ON db.* TO 'u'@'%' IDENTIFIED BY 'gpw'",
     "GRANT SELECT ON db.* TO 'u'@'%' IDENTIFIED BY <secret>"},
    {"replace_current", "ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'",
     "ALTER USER u IDENTIFIED BY <secret> REPLACE <secret>"},
    {"set_password", "SET PASSWORD = 'pw'", "SET PASSWORD = <secret>"},
    {"set_password_for_user", "SET PASSWORD FOR 'bob'@'%' = PASSWORD('pw')",
     "SET PASSWORD FOR 'bob'@'%' = PASSWORD(<secret>)"},
    {"set_password_old_function", "set password for bob=old_password('pw')",
     "set password for bob=old_password(<secret>)"},
    {"password_function_in_select", "SELECT PASSWORD('pw'), 'kept'",
     "SELECT PASSWORD(<secret>), 'kept'"},
    {"change_master", "CHANGE MASTER TO MASTER_HOST='h', MASTER_USER='r', MASTER_PASSWORD='rpw'",
     "CHANGE MASTER TO MASTER_HOST='h', MASTER_USER='r', MASTER_PASSWORD=<secret>"},
    {"change_replication_source", "CHANGE REPLICATION SOURCE TO SOURCE_PASSWORD = 'rpw'",
     "CHANGE REPLICATION SOURCE TO SOURCE_PASSWORD = <secret>"},
    {"primary_password", "CHANGE MASTER 'm2' TO PRIMARY_PASSWORD='p'",
     "CHANGE MASTER 'm2' TO PRIMARY_PASSWORD=<secret>"},
    {"start_replica", "START REPLICA USER='r' PASSWORD='rpw'",
     "START REPLICA USER='r' PASSWORD=<secret>"},
    {"create_server",
     "CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (USER 'u', PASSWORD 'spw')",
     "CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (USER 'u', PASSWORD <secret>)"},
    {"escaped_quote_inside", R"(ALTER USER u IDENTIFIED BY 'a\'b''c' ACCOUNT LOCK)",
     "ALTER USER u IDENTIFIED BY <secret> ACCOUNT LOCK"},
    {"introducer", "ALTER USER u IDENTIFIED BY _utf8mb4'pw'",
     "ALTER USER u IDENTIFIED BY <secret>"},
    {"comments_between", "ALTER USER u IDENTIFIED /* how */ BY -- why\n 'pw'",
     "ALTER USER u IDENTIFIED /* how */ BY -- why\n <secret>"},
    {"executable_comment", "/*!80000 ALTER USER u IDENTIFIED BY 'pw' */",
     "/*!80000 ALTER USER u IDENTIFIED BY <secret> */"},
    {"mariadb_executable_comment", "/*M!100100 SET PASSWORD='pw'*/",
     "/*M!100100 SET PASSWORD=<secret>*/"},
    {"open_string_runs_to_the_end", "ALTER USER u IDENTIFIED BY 'pw and the rest",
     "ALTER USER u IDENTIFIED BY <secret>"},
    {"second_statement", "SELECT 1; SET PASSWORD = 'pw'", "SELECT 1; SET PASSWORD = <secret>"},
};

class Masks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masks, SecretLiteralsShowAsSecret) {
    std::string scratch;
    EXPECT_EQ(mask_secrets(GetParam().sql, scratch), GetParam().shown);
}

std::string mask_name(const ::testing::TestParamInfo<MaskCase>& p) {
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Secrets, Masks, ::testing::ValuesIn(kMasks), mask_name);

// Texts that look like secrets and are none: left as they are.
const std::string_view kNoSecrets[] = {
    "SELECT 'IDENTIFIED BY x' FROM t",
    "SELECT * FROM users WHERE password = 'pw'",
    "SELECT `identified`, by FROM t WHERE `password` = 'x'",
    "/* IDENTIFIED BY 'x' */ SELECT 1",
    "-- SET PASSWORD = 'x'\nSELECT 1",
    "CREATE TABLE t AS SELECT 'x'",
    "SET PASSWORD_LENGTH = 'x'",
    "SELECT 1; SELECT 'x' AS a",
    "UPDATE t SET password = 'x'",
    "SELECT 1 FROM t WHERE password='x'; START TRANSACTION",
    "INSERT INTO t VALUES ('MASTER_PASSWORD=', 'x')",
    "",
};

TEST(Secrets, TextsWithoutSecretsStayAsTheyAre) {
    std::string scratch;
    for (const std::string_view sql : kNoSecrets) {
        const std::string_view shown = mask_secrets(sql, scratch);
        EXPECT_EQ(shown, sql);
        EXPECT_EQ(shown.data(), sql.data()) << sql;
    }
}

TEST(Secrets, FindsWhereEachLiteralStands) {
    std::vector<TextSpan> found;
    find_secrets("SET PASSWORD FOR u = 'ab' REPLACE 'c'", found);
    EXPECT_EQ(found, (std::vector<TextSpan>{{21, 4}, {34, 3}}));
}

struct CharsetStatementCase {
    const char* name;
    std::string_view sql;
    bool changes;
    Charset set;
    friend void PrintTo(const CharsetStatementCase& c, std::ostream* os) { *os << c.name; }
};

const CharsetStatementCase kCharsetStatements[] = {
    {"set_names", "SET NAMES latin1", true, Charset::latin1},
    {"set_names_quoted_collate", "set names 'cp1251' collate 'cp1251_bin'", true, Charset::cp1251},
    {"set_names_utf8mb4", "SET NAMES utf8mb4", true, Charset::as_bytes},
    {"set_character_set", "SET CHARACTER SET koi8r", true, Charset::koi8r},
    {"set_charset", "SET CHARSET greek", true, Charset::greek},
    {"client_variable", "SET character_set_client = latin2", true, Charset::latin2},
    {"session_variable", "SET @@session.character_set_client='cp1250'", true, Charset::cp1250},
    {"session_word", "SET SESSION character_set_client=ascii", true, Charset::ascii},
    {"dump_comment", "/*!40101 SET NAMES latin1 */", true, Charset::latin1},
    {"results_only", "SET character_set_results = latin1", false, Charset::as_bytes},
    {"select", "SELECT 'SET NAMES latin1'", false, Charset::as_bytes},
    {"set_without_name", "SET NAMES", false, Charset::as_bytes},
    {"other_variable", "SET autocommit = 1", false, Charset::as_bytes},
};

class CharsetStatements : public ::testing::TestWithParam<CharsetStatementCase> {};

TEST_P(CharsetStatements, ChangeTheClientsSet) {
    Charset set = Charset::as_bytes;
    EXPECT_EQ(charset_statement(GetParam().sql, set), GetParam().changes);
    if (GetParam().changes) {
        EXPECT_EQ(set, GetParam().set);
    }
}

std::string statement_name(const ::testing::TestParamInfo<CharsetStatementCase>& p) {
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Charsets, CharsetStatements, ::testing::ValuesIn(kCharsetStatements),
                         statement_name);

TEST(Charsets, CollationsNameTheirSets) {
    const std::array<std::pair<uint16_t, Charset>, 12> cases{{
        {8, Charset::latin1},
        {47, Charset::latin1},
        {9, Charset::latin2},
        {51, Charset::cp1251},
        {26, Charset::cp1250},
        {7, Charset::koi8r},
        {25, Charset::greek},
        {11, Charset::ascii},
        {33, Charset::as_bytes}, // utf8mb3
        {45, Charset::as_bytes}, // utf8mb4
        {63, Charset::as_bytes}, // binary
        {28, Charset::as_bytes}, // gbk stays bytes
    }};
    for (const auto& [id, set] : cases)
        EXPECT_EQ(charset_of_collation(id), set) << id;
}

// Each set's upper half, one byte at a time, against glibc's iconv: a byte
// iconv decodes decodes the same here, unless it is a control character,
// which stays undecoded as a byte iconv refuses does.
struct IconvCase {
    Charset set;
    const char* iconv_name;
};

const IconvCase kIconvSets[] = {
    {Charset::latin1, "CP1252"}, {Charset::latin2, "ISO-8859-2"}, {Charset::cp1250, "CP1250"},
    {Charset::cp1251, "CP1251"}, {Charset::koi8r, "KOI8-R"},      {Charset::greek, "ISO-8859-7"},
};

std::string iconv_decode(const char* from, char byte, bool& ok) {
    iconv_t cd = iconv_open("UTF-8", from);
    std::array<char, 8> out{};
    char* in_p = &byte;
    size_t in_left = 1;
    char* out_p = out.data();
    size_t out_left = out.size();
    ok = iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1);
    iconv_close(cd);
    return std::string(out.data(), out.size() - out_left);
}

bool control_character(const std::string& utf8) {
    // U+0080 to U+009F: C2 80 to C2 9F.
    return utf8.size() == 2 && static_cast<unsigned char>(utf8[0]) == 0xc2 &&
           static_cast<unsigned char>(utf8[1]) < 0xa0;
}

TEST(Charsets, SingleByteSetsDecodeAsIconvDoes) {
    for (const IconvCase& c : kIconvSets) {
        for (int b = 0x80; b <= 0xff; ++b) {
            const char byte = static_cast<char>(b);
            bool ok = false;
            const std::string want = iconv_decode(c.iconv_name, byte, ok);
            std::string scratch;
            const std::string got(to_utf8(c.set, std::string_view(&byte, 1), scratch));
            if (ok && !control_character(want)) {
                EXPECT_EQ(got, want) << c.iconv_name << " byte " << b;
            } else {
                EXPECT_EQ(got, std::string(1, byte)) << c.iconv_name << " byte " << b;
            }
        }
    }
}

TEST(Charsets, TextsDecodeWholeAndAsciiIsLeftAlone) {
    std::string scratch;
    EXPECT_EQ(to_utf8(Charset::latin1, "\xe9t\xe9 \x80", scratch), "été €");
    EXPECT_EQ(to_utf8(Charset::latin1, "a\x81z", scratch), "a\x81z");
    EXPECT_EQ(to_utf8(Charset::cp1251, "\xcf\xf0\xe8\xe2\xe5\xf2", scratch), "Привет");
    EXPECT_EQ(to_utf8(Charset::koi8r, "\xf0\xd2\xc9\xd7\xc5\xd4", scratch), "Привет");
    const std::string_view ascii = "SELECT 1";
    EXPECT_EQ(to_utf8(Charset::latin1, ascii, scratch).data(), ascii.data());
    const std::string_view utf8 = "été";
    EXPECT_EQ(to_utf8(Charset::as_bytes, utf8, scratch).data(), utf8.data());
}

TEST(Charsets, NamesAreReadCaseInsensitively) {
    EXPECT_EQ(charset_named("LATIN1"), Charset::latin1);
    EXPECT_EQ(charset_named("Koi8R"), Charset::koi8r);
    EXPECT_EQ(charset_named("utf8mb4"), Charset::as_bytes);
    EXPECT_EQ(charset_named("binary"), Charset::as_bytes);
    EXPECT_EQ(charset_named(""), Charset::as_bytes);
}

} // namespace
} // namespace dbtrawl::test
