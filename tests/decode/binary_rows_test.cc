#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "state/state.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

enum : uint8_t {
    DECIMAL = 0,
    TINY = 1,
    SHORT = 2,
    LONG = 3,
    FLOAT = 4,
    DOUBLE = 5,
    NULL_TYPE = 6,
    TIMESTAMP = 7,
    LONGLONG = 8,
    INT24 = 9,
    DATE = 10,
    TIME = 11,
    DATETIME = 12,
    YEAR = 13,
    NEWDATE = 14,
    VARCHAR = 15,
    BIT = 16,
    JSON = 245,
    NEWDECIMAL = 246,
    ENUM = 247,
    BLOB = 252,
    VAR_STRING = 253,
    STRING = 254,
    GEOMETRY = 255,
};
constexpr uint16_t UNSIGNED = 0x20;

struct Column {
    uint8_t type;
    uint16_t flags = 0;
};

ByteVec f32(float v) {
    return le(std::bit_cast<uint32_t>(v), 4);
}
ByteVec f64(double v) {
    return le(std::bit_cast<uint64_t>(v), 8);
}

// Date-time values of each length the server sends.
ByteVec date4(uint16_t y, uint8_t mo, uint8_t d) {
    return hex("04") + le(y, 2) + ByteVec{mo, d};
}
ByteVec date7(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
    return hex("07") + le(y, 2) + ByteVec{mo, d, h, mi, s};
}
ByteVec date11(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint32_t us) {
    return hex("0b") + le(y, 2) + ByteVec{mo, d, h, mi, s} + le(us, 4);
}
ByteVec time8(bool neg, uint32_t days, uint8_t h, uint8_t mi, uint8_t s) {
    return hex("08") + ByteVec{neg} + le(days, 4) + ByteVec{h, mi, s};
}
ByteVec time12(bool neg, uint32_t days, uint8_t h, uint8_t mi, uint8_t s, uint32_t us) {
    return hex("0c") + ByteVec{neg} + le(days, 4) + ByteVec{h, mi, s} + le(us, 4);
}

class BinaryRowTest : public DecoderTest {
  protected:
    void columns(const std::vector<Column>& cols) {
        tag->result.n_fields = static_cast<uint32_t>(cols.size());
        tag->field_info = std::make_unique<FieldInfo>();
        for (size_t i = 0; i < cols.size(); ++i) {
            tag->field_info->type[i] = cols[i].type;
            tag->field_info->flags[i] = cols[i].flags;
        }
        tag->result.fields_seen = static_cast<uint16_t>(cols.size());
    }
};

struct RowCase {
    const char* name;
    std::vector<Column> cols;
    ByteVec body;
    std::string expected;
};

class BinaryRowPrintTest : public BinaryRowTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(BinaryRowPrintTest, Prints) {
    const RowCase& c = GetParam();
    columns(c.cols);
    EXPECT_EQ(run(pkt_binary_row, c.body, Event::row), 1);
    EXPECT_EQ(output(), c.expected);
}

const std::string k300(300, 'x');
const std::string k4095(4095, 'a');

INSTANTIATE_TEST_SUITE_P(
    Rows, BinaryRowPrintTest,
    ::testing::Values(
        RowCase{"IntThenVarchar",
                {{LONG}, {VARCHAR}},
                hex("00 00 2a 00 00 00 03 61 62 63"),
                "|| 42 | abc ||"},
        RowCase{"SecondNull", {{LONG}, {VARCHAR}}, hex("00 08 2a 00 00 00"), "|| 42 | NULL ||"},
        RowCase{"IntegerWidthsAndSigns",
                {{TINY},
                 {TINY, UNSIGNED},
                 {SHORT},
                 {LONG},
                 {LONGLONG, UNSIGNED},
                 {LONGLONG},
                 {INT24},
                 {INT24, UNSIGNED}},
                hex("00 00 00 ff ff ff ff ff ff ff ff") + le(~0ULL, 8) + le(1ULL << 63, 8) +
                    hex("ff ff ff ff ff ff ff 00"),
                "|| -1 | 255 | -1 | -1 | 18446744073709551615 | -9223372036854775808 | -1 | "
                "16777215 ||"},
        RowCase{"SmallWidthsAtTheirLimits",
                {{TINY}, {SHORT, UNSIGNED}, {SHORT}, {LONG, UNSIGNED}},
                hex("00 00 80 ff ff 00 80 ff ff ff ff"),
                "|| -128 | 65535 | -32768 | 4294967295 ||"},
        RowCase{"Years",
                {{YEAR}, {YEAR}, {YEAR}},
                hex("00 00") + le(2009, 2) + le(0, 2) + le(5, 2),
                "|| 2009 | 0000 | 0005 ||"},
        RowCase{"FloatsAndDoubles",
                {{FLOAT}, {FLOAT}, {DOUBLE}, {DOUBLE}, {DOUBLE}},
                hex("00 00") + f32(1.5f) + f32(3.14f) + f64(0.1 + 0.2) + f64(1e20) +
                    f64(-2.2250738585072014e-308),
                "|| 1.5 | 3.14 | 0.30000000000000004 | 1e+20 | -2.2250738585072014e-308 ||"},
        RowCase{"FloatBetweenInts",
                {{LONG}, {FLOAT}, {LONG}},
                hex("00 00") + le(1, 4) + f32(1.5f) + le(2, 4),
                "|| 1 | 1.5 | 2 ||"},
        RowCase{"LengthEncodedTypes",
                {{DECIMAL}, {NEWDECIMAL}, {BIT}, {JSON}, {ENUM}, {BLOB}, {GEOMETRY}},
                hex("00 00 00") + lenenc_str("3.14") + lenenc_str("-0.50") + hex("01 05") +
                    lenenc_str("{}") + lenenc_str("red") + hex("00") + lenenc_str("ab"),
                "|| 3.14 | -0.50 | \\x05 | {} | red |  | ab ||"},
        RowCase{"Dates",
                {{DATE}, {DATE}, {DATE}},
                hex("00 00") + date4(2009, 1, 2) + hex("00") + date7(2009, 1, 2, 3, 4, 5),
                "|| 2009-01-02 | 0000-00-00 | 2009-01-02 03:04:05 ||"},
        RowCase{"DateTimesAlwaysShowTheTime",
                {{DATETIME}, {DATETIME}, {DATETIME}, {DATETIME}},
                hex("00 00") + hex("00") + date4(2009, 1, 2) + date7(2009, 1, 2, 3, 4, 5) +
                    date11(2009, 1, 2, 3, 4, 5, 123456),
                "|| 0000-00-00 00:00:00 | 2009-01-02 00:00:00 | 2009-01-02 03:04:05 | 2009-01-02 "
                "03:04:05.123456 ||"},
        RowCase{"TimestampWithMicrosecondsThenInt",
                {{TIMESTAMP}, {TINY}},
                hex("00 00") + date11(2009, 1, 2, 3, 4, 5, 42) + hex("07"),
                "|| 2009-01-02 03:04:05.000042 | 7 ||"},
        RowCase{"WideDateFields",
                {{DATETIME}, {DATETIME}},
                hex("00 00") + date7(12345, 1, 2, 100, 4, 5) +
                    date11(65535, 255, 255, 255, 255, 255, 0xffffffff),
                "|| 12345-01-02 100:04:05 | 65535-255-255 255:255:255.4294967295 ||"},
        RowCase{"Times",
                {{TIME}, {TIME}, {TIME}, {TIME}},
                hex("00 00") + hex("00") + time8(true, 1, 2, 3, 4) + time12(true, 1, 2, 3, 4, 5) +
                    time8(false, 0xffff, 0, 0, 0),
                "|| 00:00:00 | -26:03:04 | -26:03:04.000005 | 65512:00:00 ||"},
        RowCase{"WidestTimeThenInt",
                {{TIME}, {TINY}},
                hex("00 00") + time12(true, 2730, 15, 255, 255, 0xffffffff) + hex("09"),
                "|| -65535:255:255.4294967295 | 9 ||"},
        RowCase{"Varchar300ThenInt",
                {{VARCHAR}, {TINY}},
                hex("00 00 fc 2c 01") + text(k300) + hex("01"),
                "|| " + k300 + " | 1 ||"},
        RowCase{"LongBlobCutThenInt",
                {{BLOB}, {TINY}},
                hex("00 00") + lenenc_str(k4095 + "b") + hex("01"),
                "|| " + k4095 + "::TRUNC:: | 1 ||"},
        RowCase{"SevenColumnsLastNull",
                {{TINY}, {TINY}, {TINY}, {TINY}, {TINY}, {TINY}, {TINY}},
                hex("00 00 01 01 02 03 04 05 06"),
                "|| 1 | 2 | 3 | 4 | 5 | 6 | NULL ||"},
        RowCase{
            "AllNull", {{LONG}, {VARCHAR}, {DATETIME}}, hex("00 1c"), "|| NULL | NULL | NULL ||"},
        RowCase{"NullTypeTakesNoBytes", {{NULL_TYPE}, {TINY}}, hex("00 00 07"), "|| NULL | 7 ||"},
        RowCase{
            "UnknownTypeEndsTheRow", {{TINY}, {NEWDATE}, {TINY}}, hex("00 00 01 02 03"), "|| 1 ||"},
        RowCase{"UnknownTypeFirst", {{17}, {TINY}}, hex("00 00 01 02"), "|||"},
        RowCase{"NullOfUnknownTypeGoesOn", {{17}, {TINY}}, hex("00 04 05"), "|| NULL | 5 ||"},
        RowCase{"NoColumns", {}, hex("00 00"), "|||"},
        RowCase{"NoColumnsNoBitmap", {}, hex("00"), "|||"},
        RowCase{"ControlBytesEscaped",
                {{VAR_STRING}, {STRING}},
                hex("00 00") + lenenc_str("a\nb\x1b[0m\x7f") + lenenc_str("\\ \xc3\xa9\x80"),
                "|| a\\nb\\x1b[0m\\x7f | \\\\ \xc3\xa9\\x80 ||"},
        RowCase{"NulShownInValue",
                {{STRING}, {TINY}},
                hex("00 00 03 41 00 42 01"),
                R"(|| A\x00B | 1 ||)"},
        // A binary row has no NULL marker among its values: 0xfb is a length.
        RowCase{"LengthByteFbIsALength",
                {{STRING}},
                hex("00 00 fb") + text(std::string(251, 'z')),
                "|| " + std::string(251, 'z') + " ||"},
        RowCase{"LengthByteFfEndsTheRow",
                {{TINY}, {STRING}, {TINY}},
                hex("00 00 01 ff 41 02"),
                "|| 1 ||"},
        // Cut short: the column the packet ends in is marked and ends the row.
        RowCase{"BitmapMissing", {{TINY}}, hex("00"), "|| ::TRUNC:: ||"},
        RowCase{"BitmapCut",
                {{TINY}, {TINY}, {TINY}, {TINY}, {TINY}, {TINY}, {TINY}, {TINY}},
                hex("00 fc"),
                "|| NULL | NULL | NULL | NULL | NULL | NULL | ::TRUNC:: ||"},
        RowCase{"NumberCut", {{TINY}, {LONG}}, hex("00 00 01 02 03"), "|| 1 | ::TRUNC:: ||"},
        RowCase{"DoubleCut", {{DOUBLE}}, hex("00 00 01 02 03 04 05 06 07"), "|| ::TRUNC:: ||"},
        RowCase{"StringCut", {{VARCHAR}, {TINY}}, hex("00 08 05 61 62"), "|| ab::TRUNC:: ||"},
        RowCase{"StringLengthCut", {{VARCHAR}}, hex("00 00 fc 01"), "|| ::TRUNC:: ||"},
        RowCase{
            "DateTimeCut", {{TINY}, {DATETIME}}, hex("00 00 01 07 d9 07"), "|| 1 | ::TRUNC:: ||"},
        RowCase{"TimeLengthMissing", {{TINY}, {TIME}}, hex("00 00 01"), "|| 1 | ::TRUNC:: ||"}),
    [](const ::testing::TestParamInfo<RowCase>& i) { return std::string(i.param.name); });

TEST_F(BinaryRowTest, OnlyRowsStartingWithZeroAreTaken) {
    columns({{TINY}});
    for (const char* body : {"fe 00 00 02 00", "fe", "01 00 05", "ff 15 04 23"}) {
        EXPECT_EQ(run(pkt_binary_row, hex(body), Event::row), 0) << body;
        EXPECT_EQ(output(), "") << body;
    }
}

TEST_F(BinaryRowTest, WithoutColumnBufferOnlyLeadingNullsShow) {
    tag->result.n_fields = 3;
    tag->field_info.reset();
    EXPECT_EQ(run(pkt_binary_row, hex("00 04 01 02"), Event::row), 1);
    EXPECT_EQ(output(), "|| NULL ||");
}

// 255 one-byte columns print far more text than the packet holds.
TEST_F(BinaryRowTest, ManyShortColumns) {
    columns(std::vector<Column>(255, Column{TINY}));
    ByteVec body = hex("00") + ByteVec(33, 0) + ByteVec(255, 0x80);
    std::string expected = "||";
    for (int i = 0; i < 255; ++i)
        expected += " -128 |";
    EXPECT_EQ(run(pkt_binary_row, body, Event::row), 1);
    EXPECT_EQ(output(), expected + "|");
}

// The converters write a counted string and say how many bytes that took.
TEST_F(BinaryRowTest, ConvertersWriteCountedStrings) {
    std::array<uint8_t, kConvertedMax> text{};
    auto written = [&](int n) { return std::string(text.begin() + 1, text.begin() + n); };

    ByteVec minus_one = hex("ff");
    EXPECT_EQ(convert_binary_number(minus_one, 0, 1, text), 3);
    EXPECT_EQ(text[0], 2);
    EXPECT_EQ(written(3), "-1");

    ByteVec widest = date11(65535, 255, 255, 255, 255, 255, 0xffffffff);
    EXPECT_EQ(convert_binary_datetime(widest, text), static_cast<int>(kConvertedMax));
    EXPECT_EQ(written(static_cast<int>(kConvertedMax)), "65535-255-255 255:255:255.4294967295");

    ByteVec zero = hex("00");
    EXPECT_EQ(convert_binary_time(zero, text), 9);
    EXPECT_EQ(written(9), "00:00:00");
    EXPECT_EQ(convert_binary_date(zero, text), 11);
    EXPECT_EQ(written(11), "0000-00-00");
}

// Every type code, and every prefix of a row, is read within the packet;
// each prefix sits in an allocation of its own so a sanitizer sees overreads.
TEST_F(BinaryRowTest, EveryPrefixOfEveryTypeStaysInThePacket) {
    const ByteVec values = hex("0c 01 02 03 04 05 06 07 08 09 0a 0b 0c fc 05 00 41 42 43 44 45");
    for (int type = 0; type < 256; ++type) {
        columns({{static_cast<uint8_t>(type)}, {static_cast<uint8_t>(type), UNSIGNED}});
        ByteVec whole = hex("00 00") + values + values;
        for (size_t n = 1; n <= whole.size(); ++n) {
            ByteVec prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            ASSERT_EQ(run(pkt_binary_row, prefix, Event::row), 1) << type << " " << n;
            std::string printed = output();
            ASSERT_TRUE(printed.starts_with("||") && printed.ends_with("|")) << printed;
        }
    }
}

TEST_F(BinaryRowTest, EveryPrefixOfAMixedRow) {
    columns({{LONG}, {VARCHAR}, {DATETIME}, {TIME}, {DOUBLE}, {NULL_TYPE}, {YEAR}, {BLOB}});
    ByteVec whole = hex("00 00 02") + le(7, 4) + lenenc_str("abc") +
                    date11(2009, 1, 2, 3, 4, 5, 6) + time8(false, 0, 1, 2, 3) + f64(2.5) +
                    le(1999, 2);
    const std::string full =
        "|| 7 | abc | 2009-01-02 03:04:05.000006 | 01:02:03 | 2.5 | NULL | 1999 "
        "| NULL ||";
    for (size_t n = 1; n <= whole.size(); ++n) {
        ByteVec prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(run(pkt_binary_row, prefix, Event::row), 1) << n;
        std::string printed = output();
        if (n == whole.size()) {
            EXPECT_EQ(printed, full);
        } else {
            // What comes before the cut is shown as in the whole row.
            size_t mark = printed.find("::TRUNC:: |");
            ASSERT_NE(mark, std::string::npos) << n << " " << printed;
            EXPECT_EQ(full.compare(0, mark, printed, 0, mark), 0) << n << " " << printed;
        }
    }
}

} // namespace
} // namespace dbtrawl::test
