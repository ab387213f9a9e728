#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

using namespace std::string_view_literals;

struct ShapeCase {
    const char* name;
    std::string_view query;
    std::string_view shape;
    friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

const ShapeCase kShapes[] = {
    {"sysbench_point", "SELECT c FROM sbtest1 WHERE id=4987", "select c from sbtest1 where id=?"},
    {"strings_and_escapes",
     R"(SELECT * FROM t WHERE a='it''s' AND b = "say \"hi\"" AND c='back\\' AND d='a\'b')",
     "select * from t where a=? and b = ? and c=? and d=?"},
    {"numbers", "SELECT 1, -2, 3.14, .5, 1., 1e10, 2.5E-3, 0x1F, 0b101",
     "select ?, ?, ?, ?, ?, ?, ?, ?, ?"},
    {"prefixed_strings", "SELECT x'0A', B'01', N'abc', _utf8mb4'x', _latin1\"y\"",
     "select ?, ?, ?, ?, ?"},
    {"minus_between_values", "UPDATE t SET k=k-1, n = n - 2, m = (3)-4 WHERE id=-5 AND j=+6",
     "update t set k=k-?, n = n - ?, m = (?)-? where id=? and j=?"},
    {"sign_after_keyword", "SELECT -1 FROM t WHERE a BETWEEN -5 AND -3 LIMIT 1",
     "select ? from t where a between ? and ? limit ?"},
    {"double_minus_without_blank", "SELECT 5--3", "select ?-?"},
    {"digits_in_names", "SELECT t1.col2, 1col, 0x1g, 1e5x, `col3` FROM db1.t2 AS a3",
     "select t1.col2, 1col, 0x1g, 1e5x, `col3` from db1.t2 as a3"},
    {"in_lists",
     "SELECT * FROM t WHERE id IN (1, 2, 3) AND s NOT IN('a','b') AND n IN ( NULL , -1 )",
     "select * from t where id in (?+) and s not in (?+) and n in (?+)"},
    {"in_list_of_rows", "SELECT * FROM t WHERE (a,b) IN ((1,2),(3,4))",
     "select * from t where (a,b) in (?+)"},
    {"in_list_with_a_name", "SELECT * FROM t WHERE a IN (b, 1) OR c IN (f(1), 2)",
     "select * from t where a in (b, ?) or c in (f(?), ?)"},
    {"in_subquery", "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE c IN (1,2))",
     "select a from t where a in (select b from u where c in (?+))"},
    {"in_empty", "SELECT * FROM t WHERE a IN ()", "select * from t where a in ()"},
    {"values_rows", "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y'),(3,NULL) , (DEFAULT, TRUE)",
     "insert into t (a, b) values (?+)"},
    {"values_then_more", "INSERT INTO t VALUES(1,'a') /* c */ ON DUPLICATE KEY UPDATE b=VALUES(b)",
     "insert into t values (?+) on duplicate key update b=values(b)"},
    {"values_with_calls", "INSERT INTO t VALUES (1, NOW()), (2, NOW())",
     "insert into t values (?, now()), (?, now())"},
    {"values_empty_row", "INSERT INTO t VALUES ()", "insert into t values ()"},
    {"values_statements", "INSERT INTO t VALUES (1),(2); INSERT INTO u VALUE (3)",
     "insert into t values (?+); insert into u value (?+)"},
    {"placeholders", "SELECT * FROM t WHERE a = ? AND b IN (?, ?)",
     "select * from t where a = ? and b in (?+)"},
    {"comments", "SELECT /* one */ a -- two\nFROM t # three\nWHERE b=1/*four*/AND c=2",
     "select a from t where b=? and c=?"},
    {"dashes_as_minus", "SELECT a--1 FROM t", "select a-? from t"},
    {"optimizer_hint", "SELECT /*+ MAX_EXECUTION_TIME(1000) BKA(t1) */ a FROM t1",
     "select /*+ max_execution_time(?) bka(t1) */ a from t1"},
    {"executable_comments", "/*!40101 SET NAMES utf8mb4 */; SELECT /*M!100100 SQL_NO_CACHE*/ 1",
     "set names utf8mb4 ; select sql_no_cache ?"},
    {"white_space", "  SELECT\t a ,\n\n b\r\nFROM\x01\x7f  t ;  ", "select a , b from t"},
    {"case", "SeLeCt A, `MyCol` FROM T WHERE B = 'MiXeD'", "select a, `MyCol` from t where b = ?"},
    {"null", "SELECT * FROM t WHERE a IS NULL AND b = null",
     "select * from t where a is null and b = null"},
    {"variables", "SET @a = 5, @@session.sql_mode = 'x'", "set @a = ?, @@session.sql_mode = ?"},
    {"open_string", "SELECT a FROM t WHERE b = 'abc", "select a from t where b = ?"},
    {"open_string_after_backslash", "SELECT \"ab\\", "select ?"},
    {"open_comment", "SELECT 1 /* never closed", "select ?"},
    {"open_hint", "SELECT /*+ NO_ICP(t) ", "select /*+ no_icp(t)"},
    {"open_backquote", "SELECT `a b", "select `a b"},
    {"open_in_list", "SELECT 1 IN (1, 2", "select ? in (?, ?"},
    {"not_utf8",
     "SELECT \xff\xfe"
     "Col FROM t WHERE a='\xc3' AND \xe9=1",
     "select \xff\xfe"
     "col from t where a=? and \xe9=?"},
    {"nul_bytes", "SELECT 1\0FROM t"sv, "select ? from t"},
    {"empty", "", ""},
    {"only_a_comment", " /* nothing */ -- here", ""},
};

std::string shape_name(const ::testing::TestParamInfo<ShapeCase>& info) {
    return info.param.name;
}

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, Fingerprint) {
    const ShapeCase& c = GetParam();
    // A buffer that held a longer text before: only the new one is left.
    std::string out(300, 'z');
    // The query alone in a buffer of its size, so that a read past it shows
    // under AddressSanitizer.
    auto copy = std::make_unique<char[]>(c.query.size());
    std::copy(c.query.begin(), c.query.end(), copy.get());
    fingerprint(std::string_view(copy.get(), c.query.size()), out);
    EXPECT_EQ(out, c.shape);
}

INSTANTIATE_TEST_SUITE_P(Digest, ShapeTest, ::testing::ValuesIn(kShapes), shape_name);

// The fingerprints kept for the texts seen last are the ones fingerprint()
// makes, however the texts come round: again at once, in turns of more
// texts than are kept, one the prefix of another, past the stored length.
TEST(DigestShape, KeptFingerprintsAreTheTextsOwn) {
    Digest d;
    std::vector<std::string> texts;
    for (size_t i = 0; i < RecentShapes::kSize + 5; ++i)
        texts.push_back("SELECT c FROM sbtest" + std::to_string(i) +
                        " WHERE id=" + std::to_string(i * 7));
    texts.insert(texts.end(), {"", "SELECT 1", "SELECT 1;", "SELECT  1", "select 'a'",
                               "select 'a' " + std::string(Digest::kMaxStored, 'x')});
    for (size_t round = 0; round < 3; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string& t = texts[(i * 5 + round) % texts.size()];
            EXPECT_EQ(d.shape_of(t), fingerprint(t)) << t.substr(0, 40);
            EXPECT_EQ(d.shape_of(t), fingerprint(t)) << t.substr(0, 40) << ", again";
        }
    }
}

// Every prefix of a statement with each kind of token cut in the middle:
// nothing is read past it, and the result has no blank at either end, no
// two blanks together and no control byte.
TEST(DigestShape, EveryPrefix) {
    const std::string_view q = "/*!50100 SELECT */ /*+ BKA(t) */ a, `b``c`, 'd''e\\'f', \"g\", "
                               "-1.5e-3, 0x1F, x'0a', _utf8'h' FROM t # c\nWHERE i IN (1, 2) "
                               "AND j = ? -- c\n; INSERT INTO t VALUES (1,'a'),(2,NULL) /* end */";
    std::string out;
    for (size_t n = 0; n <= q.size(); ++n) {
        auto copy = std::make_unique<char[]>(n);
        std::copy(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n), copy.get());
        fingerprint(std::string_view(copy.get(), n), out);
        SCOPED_TRACE(std::string(q.substr(0, n)));
        EXPECT_LE(out.size(), 2 * n + 8);
        if (out.empty()) continue;
        EXPECT_NE(out.front(), ' ');
        EXPECT_NE(out.back(), ' ');
        EXPECT_EQ(out.find("  "), std::string::npos);
        for (char ch : out)
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    }
    EXPECT_EQ(out, "select /*+ bka(t) */ a, `b``c`, ?, ?, ?, ?, ?, ? from t where i in (?+) and "
                   "j = ? ; insert into t values (?+)");
}

class DigestTest : public ProgramTest {
  protected:
    // The figure after "name " on the line of the given rank.
    static double figure(const std::string& text, int rank, std::string_view name) {
        const std::string start = "\n" + std::to_string(rank) + " count ";
        const size_t line = text.find(start);
        if (line == std::string::npos) return -1;
        const size_t at = text.find(" " + std::string(name) + " ", line + 1);
        if (at == std::string::npos) return -1;
        return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
    }
    // The output without the lines of the entries' charts, which the chart
    // tests check.
    std::string entries() {
        static constexpr std::string_view kLabels[] = {"  1us", " 10us", "100us", "  1ms",
                                                       " 10ms", "100ms", "   1s", "  10s+"};
        const std::string text = output();
        std::string kept;
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
            const std::string_view line(text.data() + at, end - at);
            const bool chart = std::any_of(std::begin(kLabels), std::end(kLabels),
                                           [&](std::string_view l) { return line.starts_with(l); });
            if (!chart) kept += line;
            at = end;
        }
        return kept;
    }
};

TEST_F(DigestTest, PrintsByTotalTime) {
    Digest d;
    d.add("select c from t where id = ?", "SELECT c FROM t WHERE id=7", 40, 1, false);
    d.add("begin", "BEGIN", 10, 0, false);
    d.add("update t set k=k+? where id = ?", "UPDATE t SET k=k+1\nWHERE id=5", 500, 0, true);
    d.add("select c from t where id = ?", "SELECT c FROM t WHERE id=8", 60, 1, false);
    d.add("rollback", "ROLLBACK", 30, 0, false);
    d.add("begin", "begin", 10, 0, false);
    d.add("begin", "Begin", 10, 0, false);
    d.add("", "/* nothing */", 1, 0, false);
    d.print(out, 0);
    // Equal totals go by count.
    EXPECT_EQ(entries(),
              "Digest: 8 statements, 5 fingerprints, total 0.661 ms\n"
              "1 count 1 total 0.500 ms mean 0.500 p95 0.500 max 0.500 rows 0 errors 1 "
              "update t set k=k+? where id = ? <example UPDATE t SET k=k+1\\nWHERE id=5>\n"
              "2 count 2 total 0.100 ms mean 0.050 p95 0.060 max 0.060 rows 2 errors 0 "
              "select c from t where id = ? <example SELECT c FROM t WHERE id=7>\n"
              "3 count 3 total 0.030 ms mean 0.010 p95 0.010 max 0.010 rows 0 errors 0 "
              "begin <example BEGIN>\n"
              "4 count 1 total 0.030 ms mean 0.030 p95 0.030 max 0.030 rows 0 errors 0 "
              "rollback <example ROLLBACK>\n"
              "5 count 1 total 0.001 ms mean 0.001 p95 0.001 max 0.001 rows 0 errors 0 "
              "(empty) <example /* nothing */>\n");
    d.print(out, 2);
    const std::string top = entries();
    EXPECT_EQ(top.substr(0, top.find('\n')),
              "Digest: 8 statements, 5 fingerprints, total 0.661 ms, top 2");
    EXPECT_EQ(std::count(top.begin(), top.end(), '\n'), 3);
}

TEST_F(DigestTest, Percentiles) {
    struct Case {
        const char* name;
        std::vector<uint64_t> times;
        double p95_ms;
        double max_ms;
    };
    std::vector<uint64_t> ms_1_to_100;
    std::vector<uint64_t> one_slow(99, 100);
    for (uint64_t k = 1; k <= 100; ++k)
        ms_1_to_100.push_back(k * 1000);
    one_slow.push_back(uint64_t{1000} * 1000);
    std::vector<uint64_t> hours(20, 2 * 3600ULL * 1000 * 1000);
    const Case cases[] = {
        {"1 to 100 ms", ms_1_to_100, 95, 100},
        {"all alike", std::vector<uint64_t>(1000, 7), 0.007, 0.007},
        {"one slow of 100", one_slow, 0.1, 1000},
        {"single", {123456}, 123.456, 123.456},
        {"two hours", hours, 7200000, 7200000},
        {"zero", {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Digest d;
        for (uint64_t t : c.times)
            d.add("q", "q", t, 0, false);
        d.print(out, 0);
        const std::string text = output();
        EXPECT_NEAR(figure(text, 1, "p95"), c.p95_ms, c.p95_ms * 0.016 + 0.0005) << text;
        EXPECT_DOUBLE_EQ(figure(text, 1, "max"), c.max_ms) << text;
        EXPECT_LE(figure(text, 1, "p95"), figure(text, 1, "max"));
    }
}

TEST_F(DigestTest, FingerprintsPastTheBoundAreOther) {
    Digest d(2);
    d.add("a", "A 1", 100, 1, false);
    d.add("b", "B 1", 300, 1, false);
    d.add("c", "C 1", 1000, 2, true);
    d.add("a", "A 2", 100, 1, false);
    d.add("d", "D 1", 1000, 3, false);
    d.print(out, 0);
    EXPECT_EQ(entries(),
              "Digest: 5 statements, 3 fingerprints, total 2.500 ms\n"
              "1 count 2 total 2.000 ms mean 1.000 p95 1.000 max 1.000 rows 5 errors 1 "
              "(other statements) <example C 1>\n"
              "2 count 1 total 0.300 ms mean 0.300 p95 0.300 max 0.300 rows 1 errors 0 b "
              "<example B 1>\n"
              "3 count 2 total 0.200 ms mean 0.100 p95 0.100 max 0.100 rows 2 errors 0 a "
              "<example A 1>\n");
}

TEST_F(DigestTest, MergeAndClear) {
    Digest a(2);
    Digest b;
    a.add("x", "X a", 1000, 1, false);
    a.add("x", "X a2", 3000, 1, false);
    a.add("y", "Y a", 500, 4, false);
    b.add("x", "X b", 2000, 1, true);
    b.add("y", "Y b", 500, 0, false);
    b.add("z", "Z b", 100, 0, false);
    a.merge(b);
    a.print(out, 0);
    EXPECT_EQ(entries(),
              "Digest: 6 statements, 3 fingerprints, total 7.100 ms\n"
              "1 count 3 total 6.000 ms mean 2.000 p95 2.976 max 3.000 rows 3 errors 1 x "
              "<example X a>\n"
              "2 count 2 total 1.000 ms mean 0.500 p95 0.500 max 0.500 rows 4 errors 0 y "
              "<example Y a>\n"
              "3 count 1 total 0.100 ms mean 0.100 p95 0.100 max 0.100 rows 0 errors 0 "
              "(other statements) <example Z b>\n");
    // The bound holds for a merge: what finds no room joins the other
    // statements, and the other statements of both join.
    Digest c(1);
    c.add("y", "Y c", 500, 0, false);
    c.merge(a);
    c.print(out, 0);
    EXPECT_EQ(entries(),
              "Digest: 7 statements, 2 fingerprints, total 7.600 ms\n"
              "1 count 4 total 6.100 ms mean 1.525 p95 2.976 max 3.000 rows 3 errors 1 "
              "(other statements) <example X a>\n"
              "2 count 3 total 1.500 ms mean 0.500 p95 0.500 max 0.500 rows 4 errors 0 y "
              "<example Y c>\n");
    a.clear();
    a.print(out, 0);
    EXPECT_EQ(entries(), "Digest: 0 statements, 0 fingerprints, total 0.000 ms\n");
    // The bound stays: two fingerprints again, then the other statements.
    a.add("w", "W", 5, 0, false);
    a.add("v", "V", 5, 0, false);
    a.add("u", "U", 5, 0, false);
    a.print(out, 0);
    const std::string again = entries();
    EXPECT_EQ(again.substr(0, again.find('\n')),
              "Digest: 3 statements, 3 fingerprints, total 0.015 ms");
    EXPECT_NE(again.find(" (other statements) <example U>\n"), std::string::npos);
}

TEST_F(DigestTest, TextsAreCutAndStoredOnce) {
    const std::string fp200(200, 'f');
    const std::string fp300 = std::string(300, 'g');
    // Two fingerprints alike in their first 1024 bytes are one.
    const std::string long_a = std::string(1024, 'h') + "a";
    const std::string long_b = std::string(1024, 'h') + "b";
    Digest d;
    d.add(fp200, std::string(200, 'e'), 3000, 0, false);
    d.add(fp300, "ex\x01" + std::string(300, 'e'), 2000, 0, false);
    d.add(long_a, "a", 500, 0, false);
    d.add(long_b, "b", 500, 0, false);
    d.print(out, 0);
    EXPECT_EQ(entries(),
              "Digest: 4 statements, 3 fingerprints, total 6.000 ms\n"
              "1 count 1 total 3.000 ms mean 3.000 p95 2.976 max 3.000 rows 0 errors 0 " +
                  fp200 + " <example " + std::string(200, 'e') +
                  ">\n"
                  "2 count 1 total 2.000 ms mean 2.000 p95 2.000 max 2.000 rows 0 errors 0 " +
                  std::string(200, 'g') + "::TRUNC:: <example ex\\x01" + std::string(197, 'e') +
                  "::TRUNC::>\n"
                  "3 count 2 total 1.000 ms mean 0.500 p95 0.500 max 0.500 rows 0 errors 0 " +
                  std::string(200, 'h') + "::TRUNC:: <example a>\n");
}

// The chart under an entry: one line per decade, bars against the largest
// count's 64, at least one mark for a count above 0.
TEST_F(DigestTest, ChartsTheDecadesOfTheTimes) {
    struct Case {
        const char* name;
        std::vector<uint64_t> times_us;
        const char* chart;
    };
    const std::string full(64, '#');
    const Case cases[] = {
        {"one decade",
         {150, 900},
         "  1us\n 10us\n100us  ################################################################\n"
         "  1ms\n 10ms\n100ms\n   1s\n  10s+\n"},
        {"the edges of the decades: 0 and 9 us, 10 us, 999 ms, 1 s, 10 s and an hour",
         {0, 9, 10, 999999, 1000000, 10000000, 3600000000},
         "  1us  ################################################################\n"
         " 10us  ################################\n"
         "100us\n  1ms\n 10ms\n"
         "100ms  ################################\n"
         "   1s  ################################\n"
         "  10s+ ################################################################\n"},
        {"many in one decade", std::vector<uint64_t>(200, 50),
         "  1us\n 10us  ################################################################\n"
         "100us\n  1ms\n 10ms\n100ms\n   1s\n  10s+\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Digest d;
        for (uint64_t t : c.times_us)
            d.add("q", "Q", t, 0, false);
        d.print(out, 0);
        const std::string text = output();
        const size_t chart = text.find('\n', text.find("\n1 count") + 1) + 1;
        EXPECT_EQ(text.substr(chart), c.chart);
    }
    // A count far below the largest keeps one mark.
    Digest d;
    for (int k = 0; k < 200; ++k)
        d.add("q", "Q", 50, 0, false);
    d.add("q", "Q", 5000, 0, false);
    d.print(out, 0);
    EXPECT_NE(output().find("\n  1ms  #\n"), std::string::npos);
}

// The published FNV-1a 64-bit test vectors, and the cut at the stored bytes.
TEST_F(DigestTest, IdIsTheFnv1aHashOfTheFingerprint) {
    EXPECT_EQ(digest_id(""), "cbf29ce484222325");
    EXPECT_EQ(digest_id("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(digest_id("foobar"), "85944171f73967e8");
    const std::string stored(Digest::kMaxStored, 'x');
    EXPECT_EQ(digest_id(stored + "y"), digest_id(stored));
    EXPECT_NE(digest_id("select ?"), digest_id("select ?, ?"));
}

TEST_F(DigestTest, JsonHoldsTheProfileOfEachFingerprint) {
    Digest d(1);
    d.add("select ?", "SELECT 1", 40, 1, false, {1700000000000100, "app", "shop"});
    d.add("select ?", "SELECT \"2\"", 2000, 1, true, {1700000001000000, "root", "shop"});
    d.add("begin", "BEGIN", 5, 0, false, {1700000000500000, "app", ""});
    d.print_json(out, 0, 1700000010000000);
    EXPECT_EQ(output(),
              R"({"period_end":"2023-11-14T22:13:30.000000Z","statements":3,"fingerprints":2,)"
              R"("total_us":2045,"shown":2,"entries":[{"id":")" +
                  digest_id("select ?") +
                  R"(","text":"select ?","example":"SELECT 1","count":2,"total_us":2040,)"
                  R"("mean_us":1020,"p50_us":40,"p95_us":2000,"p99_us":2000,"max_us":2000,)"
                  R"("histogram":[{"from_us":0,"to_us":10,"count":0},{"from_us":10,"to_us":100,)"
                  R"("count":1},{"from_us":100,"to_us":1000,"count":0},{"from_us":1000,)"
                  R"("to_us":10000,"count":1},{"from_us":10000,"to_us":100000,"count":0},)"
                  R"({"from_us":100000,"to_us":1000000,"count":0},{"from_us":1000000,)"
                  R"("to_us":10000000,"count":0},{"from_us":10000000,"count":0}],"rows":2,)"
                  R"("errors":1,"first_seen":"2023-11-14T22:13:20.000100Z",)"
                  R"("last_seen":"2023-11-14T22:13:21.000000Z","users":["app","root"],)"
                  R"("schemas":["shop"]},{"id":"other","example":"BEGIN","count":1,"total_us":5,)"
                  R"("mean_us":5,"p50_us":5,"p95_us":5,"p99_us":5,"max_us":5,"histogram":[)"
                  R"({"from_us":0,"to_us":10,"count":1},{"from_us":10,"to_us":100,"count":0},)"
                  R"({"from_us":100,"to_us":1000,"count":0},{"from_us":1000,"to_us":10000,)"
                  R"("count":0},{"from_us":10000,"to_us":100000,"count":0},{"from_us":100000,)"
                  R"("to_us":1000000,"count":0},{"from_us":1000000,"to_us":10000000,"count":0},)"
                  R"({"from_us":10000000,"count":0}],"rows":0,"errors":0,)"
                  R"("first_seen":"2023-11-14T22:13:20.500000Z",)"
                  R"("last_seen":"2023-11-14T22:13:20.500000Z","users":["app"],"schemas":[]}]})"
                  "\n");
}

} // namespace
} // namespace dbtrawl::test
