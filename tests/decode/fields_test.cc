#include <memory>
#include <string>

#include "decode/decode.h"
#include "state/state.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

ByteVec counted(std::string_view s) {
    return ByteVec{static_cast<uint8_t>(s.size())} + text(s);
}

// A column definition of servers from 4.1 on.
ByteVec definition(std::string_view db, std::string_view table, std::string_view column,
                   uint8_t type, uint16_t flags = 0, uint32_t size = 11) {
    return counted("def") + counted(db) + counted(table) + counted("phys_t") + counted(column) +
           counted("phys_c") + hex("0c 21 00") + le(size, 4) + ByteVec{type} + le(flags, 2) +
           hex("00 00 00");
}

// The same for 4.0 servers: each of size, type and flags behind a length byte.
ByteVec definition_v40(std::string_view table, std::string_view column, uint8_t type,
                       uint16_t flags = 0, uint32_t size = 11) {
    return counted(table) + counted(column) + hex("03") + le(size, 3) + hex("01") + ByteVec{type} +
           hex("02") + le(flags, 2) + hex("00");
}

class FieldTest : public DecoderTest {
  protected:
    void open_result_set(uint32_t n) {
        tag->result.n_fields = n;
        tag->result.fields_seen = 0;
        tag->field_info = std::make_unique<FieldInfo>();
    }
};

TEST_F(FieldTest, TypeNames) {
    struct Case {
        uint8_t code;
        std::string_view name;
    };
    const Case cases[] = {
        {0, "decimal"}, {3, "long int"},    {9, "int24"},        {14, "newdate"},
        {16, "bit"},    {17, "unknown"},    {245, "unknown"},    {246, "new decimal"},
        {247, "enum"},  {249, "tiny BLOB"}, {253, "var string"}, {255, "geometry"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_field_type(c.code), c.name) << int{c.code};
}

struct FieldCase {
    const char* name;
    bool v40;
    ByteVec body;
    std::string expected; // empty: rejected
};

class FieldPrintTest : public FieldTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldPrintTest, Prints) {
    const FieldCase& c = GetParam();
    op.v40 = c.v40;
    EXPECT_EQ(run(pkt_field, c.body, Event::field), c.expected.empty() ? 0 : 1);
    EXPECT_EQ(output(), c.expected);
}

const ByteVec kIdColumn = definition("test", "t1", "id", 3, 0x0003);
const ByteVec kIdColumnV40 = definition_v40("t1", "id", 3);

INSTANTIATE_TEST_SUITE_P(
    Definitions, FieldPrintTest,
    ::testing::Values(
        FieldCase{"Default", false, kIdColumn, "Field: test.t1.id <type long int (3) size 11>"},
        FieldCase{"CatalogLengthIgnored", false,
                  hex("09") + ByteVec(kIdColumn.begin() + 1, kIdColumn.end()),
                  "Field: test.t1.id <type long int (3) size 11>"},
        FieldCase{"EmptyDatabase", false, definition("", "t1", "id", 3),
                  "Field: .t1.id <type long int (3) size 11>"},
        FieldCase{"V40", true, kIdColumnV40, "Field: .t1.id <type long int (3) size 11>"},
        FieldCase{"UnknownTypeAndWidestSize", false, definition("d", "t", "c", 17, 0, 0xffffffff),
                  "Field: d.t.c <type unknown (17) size 4294967295>"},
        FieldCase{"V40SizeIsThreeBytes", true, definition_v40("t", "c", 255, 0, 0xabcdef),
                  "Field: .t.c <type geometry (255) size 11259375>"},
        FieldCase{"EndReplyRejected", false, hex("fe 00 00 02 00"), ""},
        FieldCase{"LongPacketStartingFeRejected", false, hex("fe") + kIdColumn, ""},
        FieldCase{"V40EndReplyRejected", true, hex("fe"), ""},
        // Control bytes in names are escaped; backslashes and UTF-8 are not.
        FieldCase{"NamesEscaped", false,
                  definition("a\nb\tc\rd", "\x1b[2J\x7f", "\\\xc3\xa9\x01\x1f", 15),
                  "Field: a\\nb\\tc\\rd.\\x1b[2J\\x7f.\\\\\xc3\xa9\\x01\\x1f <type varchar (15) "
                  "size 11>"},
        FieldCase{"NameShowsNul", false, definition(std::string_view("ab\0cd", 5), "t", "c", 1),
                  "Field: ab\\x00cd.t.c <type tiny int (1) size 11>"},
        // Cut short inside the fixed part: the names it holds, then the mark.
        FieldCase{"CutInFixedPart", false, ByteVec(kIdColumn.begin(), kIdColumn.end() - 5),
                  "Field: test.t1.id ::TRUNC::"},
        FieldCase{"CutInColumnName", false, ByteVec(kIdColumn.begin(), kIdColumn.begin() + 21),
                  "Field: test.t1.i ::TRUNC::"},
        FieldCase{"V40CutBeforeFlags", true, ByteVec(kIdColumnV40.begin(), kIdColumnV40.end() - 3),
                  "Field: .t1.id ::TRUNC::"}),
    [](const ::testing::TestParamInfo<FieldCase>& i) { return std::string(i.param.name); });

TEST_F(FieldTest, BinaryResultSetRecordsTypesInOrder) {
    open_result_set(3);
    ASSERT_EQ(run(pkt_field, definition("d", "t", "a", 1, 0x0020), Event::field_bin), 1);
    ASSERT_EQ(run(pkt_field, definition("d", "t", "b", 253, 0x1001), Event::field_bin), 1);
    ASSERT_EQ(run(pkt_field, definition("d", "t", "c", 12, 0x0080), Event::field_bin), 1);
    EXPECT_EQ(output(), "Field: d.t.a <type tiny int (1) size 11>"
                        "Field: d.t.b <type var string (253) size 11>"
                        "Field: d.t.c <type datetime (12) size 11>");
    EXPECT_EQ(tag->result.fields_seen, 3);
    const FieldInfo& f = *tag->field_info;
    EXPECT_EQ(f.type[0], 1);
    EXPECT_EQ(f.flags[0], 0x0020);
    EXPECT_EQ(f.type[1], 253);
    EXPECT_EQ(f.flags[1], 0x1001);
    EXPECT_EQ(f.type[2], 12);
    EXPECT_EQ(f.flags[2], 0x0080);
}

TEST_F(FieldTest, OtherEventsRecordNothing) {
    open_result_set(1);
    for (Event event : {Event::field, Event::field_list, Event::stmt_param}) {
        EXPECT_EQ(run(pkt_field, kIdColumn, event), 1) << static_cast<int>(event);
        EXPECT_EQ(output(), "Field: test.t1.id <type long int (3) size 11>");
    }
    EXPECT_EQ(tag->result.fields_seen, 0);
    EXPECT_EQ(tag->field_info->type[0], 0);
    EXPECT_EQ(tag->field_info->flags[0], 0);
}

TEST_F(FieldTest, V40RecordsOnlyTheFirstFlagsByte) {
    op.v40 = true;
    open_result_set(1);
    ASSERT_EQ(run(pkt_field, definition_v40("t", "c", 3, 0x4321), Event::field_bin), 1);
    EXPECT_EQ(tag->field_info->type[0], 3);
    EXPECT_EQ(tag->field_info->flags[0], 0x0021);
}

TEST_F(FieldTest, RecordingStopsAt256Columns) {
    open_result_set(255);
    tag->result.fields_seen = 256;
    EXPECT_EQ(run(pkt_field, kIdColumn, Event::field_bin), 1);
    EXPECT_EQ(output(), "Field: test.t1.id <type long int (3) size 11>");
    EXPECT_EQ(tag->result.fields_seen, 256);
}

TEST_F(FieldTest, NoColumnBufferPrintsWithoutRecording) {
    tag->field_info.reset();
    tag->result.fields_seen = 0;
    EXPECT_EQ(run(pkt_field, kIdColumn, Event::field_bin), 1);
    EXPECT_EQ(output(), "Field: test.t1.id <type long int (3) size 11>");
    EXPECT_EQ(tag->result.fields_seen, 0);
}

// A cut definition keeps its column's place, with a type that tells the
// binary row decoder nothing of the value's width.
TEST_F(FieldTest, CutDefinitionKeepsItsPlace) {
    open_result_set(2);
    ASSERT_EQ(run(pkt_field, ByteVec(kIdColumn.begin(), kIdColumn.end() - 4), Event::field_bin), 1);
    EXPECT_EQ(tag->result.fields_seen, 1);
    EXPECT_EQ(get_field_type(tag->field_info->type[0]), "unknown");
    ASSERT_EQ(run(pkt_field, kIdColumn, Event::field_bin), 1);
    EXPECT_EQ(tag->field_info->type[1], 3);
}

// Every prefix of a definition is accepted and read within its bytes (each
// prefix sits in an allocation of its own, so a sanitizer sees any overread).
TEST_F(FieldTest, EveryPrefixIsAccepted) {
    for (bool v40 : {false, true}) {
        op.v40 = v40;
        const ByteVec& whole = v40 ? kIdColumnV40 : kIdColumn;
        // The bytes after the flags are never read.
        size_t needed = whole.size() - (v40 ? 2 : 3);
        for (size_t n = 1; n <= whole.size(); ++n) {
            open_result_set(1);
            ByteVec prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(run(pkt_field, prefix, Event::field_bin), 1) << v40 << " " << n;
            std::string printed = output();
            EXPECT_TRUE(printed.starts_with("Field: ")) << printed;
            EXPECT_EQ(printed.ends_with(" ::TRUNC::"), n < needed) << printed;
        }
    }
}

struct RowCase {
    const char* name;
    ByteVec body;
    std::string expected; // empty: rejected
};

class RowPrintTest : public DecoderTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowPrintTest, Prints) {
    const RowCase& c = GetParam();
    EXPECT_EQ(run(pkt_row, c.body, Event::row), c.expected.empty() ? 0 : 1);
    EXPECT_EQ(output(), c.expected);
}

const std::string k4095(4095, 'a');
const std::string k4096 = k4095 + "b";

INSTANTIATE_TEST_SUITE_P(
    Rows, RowPrintTest,
    ::testing::Values(
        RowCase{"TextNullEmpty", hex("01 31 fb 00"), "|| 1 | NULL |  ||"},
        RowCase{"OnlyNull", hex("fb"), "|| NULL ||"}, RowCase{"OnlyEmpty", hex("00"), "||  ||"},
        RowCase{"EndReplyRejected", hex("fe 00 00 02 00"), ""},
        RowCase{"BareEndRejected", hex("fe"), ""},
        RowCase{"EightByteLength", hex("fe 03 00 00 00 00 00 00 00") + text("abc"), "|| abc ||"},
        RowCase{"ValueOf4095BytesWhole", lenenc_str(k4095) + lenenc_str("Z"),
                "|| " + k4095 + " | Z ||"},
        RowCase{"ValueOf4096BytesCut", lenenc_str(k4096) + lenenc_str("Z"),
                "|| " + k4095 + "::TRUNC:: | Z ||"},
        RowCase{"NulShownInValue", hex("03 41 00 42 01 43"), R"(|| A\x00B | C ||)"},
        RowCase{"NulAndMark", lenenc_str(std::string("x\0", 2) + k4095),
                R"(|| x\x00)" + k4095.substr(0, 4093) + "::TRUNC:: ||"},
        RowCase{"ControlBytesEscaped", lenenc_str("a\nb\rc\td\x1b[1m\x01\x1f\x7f"),
                "|| a\\nb\\rc\\td\\x1b[1m\\x01\\x1f\\x7f ||"},
        RowCase{"BackslashDoubledUtf8Unchanged", lenenc_str("C:\\d \xc3\xa9\xe2\x82\xac \x80\xff"),
                "|| C:\\\\d \xc3\xa9\xe2\x82\xac \\x80\\xff ||"},
        // Cut short: what the packet holds of the value, then the mark.
        RowCase{"ValueLongerThanPacket", hex("01 41 05 61 62"), "|| A | ab::TRUNC:: ||"},
        RowCase{"LongValueLongerThanPacket", hex("fc 00 20") + text("abc"), "|| abc::TRUNC:: ||"},
        RowCase{"LengthCut", hex("01 41 fc 01"), "|| A | ::TRUNC:: ||"},
        RowCase{"EightByteLengthCut", hex("fe 00 00 02 00 00"), "|| ::TRUNC:: ||"}),
    [](const ::testing::TestParamInfo<RowCase>& i) { return std::string(i.param.name); });

class RowTest : public DecoderTest {};

TEST_F(RowTest, ValueWithoutLengthTakesTheLastLengthDecoded) {
    EXPECT_EQ(run(pkt_row, hex("02 41 42 ff 43 44 01 45"), Event::row), 1);
    EXPECT_EQ(output(), "|| AB | CD | E ||");
}

// Nothing decoded from an earlier row stands in for a length of the next one.
TEST_F(RowTest, NoLengthCarriesOverFromAnEarlierRow) {
    EXPECT_EQ(run(pkt_row, hex("ff 01 41"), Event::row), 1);
    const std::string alone = output();
    EXPECT_EQ(run(pkt_row, hex("03 41 42 43"), Event::row), 1);
    output();
    EXPECT_EQ(run(pkt_row, hex("ff 01 41"), Event::row), 1);
    EXPECT_EQ(output(), alone);
}

TEST_F(RowTest, EveryPrefixIsAccepted) {
    ByteVec whole = hex("01 31 fb 00") + lenenc_str(std::string(300, 'q')) +
                    hex("fe 02 00 00 00 00 00 00 00 68 69");
    for (size_t n = 2; n <= whole.size(); ++n) {
        ByteVec prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(run(pkt_row, prefix, Event::row), 1) << n;
        std::string printed = output();
        EXPECT_TRUE(printed.starts_with("|| 1 |") && printed.ends_with("||")) << n << printed;
    }
}

} // namespace
} // namespace dbtrawl::test
