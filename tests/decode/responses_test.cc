#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "conn/context.h"
#include "decode/decode.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "state/state.h"
#include "support/decoder_cases.h"

namespace dbtrawl::test {
namespace {

using Case = DecoderCase;

// The fixed part of an OK: field count, one-byte affected rows and insert id,
// status Auto-commit, no warnings.
const ByteVec kOk = hex("00 01 00 02 00 00 00");
const ByteVec kOk40 = hex("00 01 00 02 00");
const std::string kOkText = "OK <fields 0 affected rows 1 insert id 0 warnings 0> ";
const ByteVec kEndMulti = hex("fe 01 00 0a 00");

const Case kCases[] = {
    // OK, default layout.
    {"OkWithoutMessage", pkt_ok, kOk, kOkText},
    {"OkEmptyMessage", pkt_ok, kOk + hex("00"), kOkText + " ()"},
    {"OkMessage", pkt_ok, kOk + hex("04") + text("done"), kOkText + " (done)"},
    {"OkMessageShowsNul", pkt_ok, kOk + hex("00") + cstr("ab") + text("cd"),
     kOkText + R"( (ab\x00cd))"},
    {"OkVerbose", pkt_ok, kOk + hex("04") + text("done"),
     kOkText + "(Status: Auto-commit, ) (done)", kVerbose},
    {"OkWarnings", pkt_ok, hex("00 00 00 00 00 03 00"),
     "OK <fields 0 affected rows 0 insert id 0 warnings 3> "},
    {"OkAnyFirstByte", pkt_ok, hex("05 01 00 02 00 00 00"),
     "OK <fields 5 affected rows 1 insert id 0 warnings 0> "},
    {"OkSixBytesRejected", pkt_ok, hex("00 01 00 02 00 00"), kRejected},
    {"OkEndMarkerRejected", pkt_ok, hex("fe 01 00 02 00 00 00 00"), kRejected},
    // OK, 4.0 layout.
    {"Ok40", pkt_ok, kOk40, kOkText, kV40},
    {"Ok40Message", pkt_ok, kOk40 + hex("04") + text("done"), kOkText + " (done)", kV40},
    {"Ok40FourBytesRejected", pkt_ok, hex("00 01 00 02"), kRejected, kV40},
    {"Ok40EndMarkerRejected", pkt_ok, hex("fe 01 00 02 00 00"), kRejected, kV40},
    // OK with length-encoded affected rows and insert id.
    {"OkAffected300", pkt_ok, hex("00 fc 2c 01 05 02 00 01 00 00") + text("done"),
     "OK <fields 0 affected rows 300 insert id 5 warnings 1>  (done)"},
    {"OkInsertIdThreeBytes", pkt_ok, hex("00 01 fd 01 02 03 02 00 00 00 00"),
     "OK <fields 0 affected rows 1 insert id 197121 warnings 0>  ()"},
    {"OkAffectedEightBytes", pkt_ok, hex("00 fe ff ff ff ff ff ff ff ff 00 02 00 00 00 00"),
     "OK <fields 0 affected rows 18446744073709551615 insert id 0 warnings 0>  ()"},
    {"OkNullAndNoneBytesAsDesigned", pkt_ok, hex("00 fb ff 02 00 00 00"),
     "OK <fields 0 affected rows 251 insert id 255 warnings 0> "},
    {"Ok40Affected300", pkt_ok, hex("00 fc 2c 01 07 02 00 00") + text("hi"),
     "OK <fields 0 affected rows 300 insert id 7 warnings 0>  (hi)", kV40},
    // Length-encoded fields that run past the end: the bytes present are
    // shown, missing fields count as 0, and there is no message part.
    {"OkAffectedRunsPastEnd", pkt_ok, hex("00 fe 01 02 03 04 05"),
     "OK <fields 0 affected rows 21542142465 insert id 0 warnings 0> (Status: )", kVerbose},
    {"OkStatusCut", pkt_ok, hex("00 fc 2c 01 07 02"),
     "OK <fields 0 affected rows 300 insert id 7 warnings 0> (Status: Auto-commit, )",
     kVerbose | kV40},
    {"OkWarningsCut", pkt_ok, hex("00 fc 2c 01 07 02 00 03"),
     "OK <fields 0 affected rows 300 insert id 7 warnings 3> "},

    // End.
    {"EndAlone", pkt_end, hex("fe"), "End "},
    {"End", pkt_end, hex("fe 00 00 02 00"), "End <warnings 0> "},
    {"EndVerbose", pkt_end, hex("fe 02 00 22 00"),
     "End <warnings 2> (Status: Auto-commit, No index used, )", kVerbose},
    {"EndSixBytesRejected", pkt_end, hex("fe 00 00 02 00 00"), kRejected},
    {"EndWrongMarkerRejected", pkt_end, hex("00 00 00 02 00"), kRejected},
    {"EndMultiRefusedByEndRow", pkt_end, kEndMulti, kRejected, 0, Event::end, STATE_TXT_ROW},
    {"EndMultiInTextRows", pkt_end, kEndMulti, "End Multi-Result <warnings 1> ", 0,
     Event::end_multi, STATE_TXT_ROW},
    {"EndMultiRefusedInBinaryRows", pkt_end, kEndMulti, kRejected, 0, Event::end, STATE_BIN_ROW},
    {"EndMultiInFieldState", pkt_end, kEndMulti, "End Multi-Result <warnings 1> ", 0, Event::end,
     STATE_FIELD},
    {"EndInRowsUnderMultiRow", pkt_end, hex("fe 00 00 02 00"), "End <warnings 0> ", 0,
     Event::end_multi, STATE_TXT_ROW},
    // End of 2 to 4 bytes: the bytes present, missing ones as zero.
    {"EndWarningsCut", pkt_end, hex("fe 03"), "End <warnings 3> (Status: )", kVerbose},
    {"EndStatusMissing", pkt_end, hex("fe 03 00"), "End <warnings 3> "},
    {"EndStatusCut", pkt_end, hex("fe 03 00 08"), "End Multi-Result <warnings 3> ", 0, Event::end,
     STATE_FIELD},
    {"EndStatusCutRefusedInRows", pkt_end, hex("fe 03 00 08"), kRejected, 0, Event::end,
     STATE_TXT_ROW},

    // Error.
    {"Error", pkt_error, hex("ff 15 04") + text("#28000") + text("Access denied"),
     "Error 1045 (#28000): Access denied"},
    {"Error40", pkt_error, hex("ff 15 04") + text("Access denied"), "Error 1045 (): Access denied",
     kV40},
    {"ErrorNotMarkedRejected", pkt_error, hex("fe 15 04") + text("#28000"), kRejected},
    {"ErrorMessageShowsNul", pkt_error, hex("ff 15 04") + text("#28000") + cstr("a") + text("b"),
     R"(Error 1045 (#28000): a\x00b)"},
    {"ErrorMarkerAlone", pkt_error, hex("ff"), "Error 0 (): "},
    {"ErrorNumberCut", pkt_error, hex("ff 15"), "Error 21 (): "},
    {"ErrorSqlStateCut", pkt_error, hex("ff 15 04") + text("#28"), "Error 1045 (#28): "},
    {"ErrorNoMessage", pkt_error, hex("ff 15 04") + text("#28000"), "Error 1045 (#28000): "},
    {"Error40NoMessage", pkt_error, hex("ff 15 04"), "Error 1045 (): ", kV40},
    {"ErrorMessageCutAt254", pkt_error, hex("ff 15 04") + text("#HY000") + ByteVec(300, 'm'),
     "Error 1045 (#HY000): " + std::string(254, 'm')},

    // Single string.
    {"String", pkt_string, text("Uptime: 5  Threads: 1"), "Uptime: 5  Threads: 1"},
    {"StringTwoBytes", pkt_string, text("ab"), "ab"},
    {"StringOneByteRejected", pkt_string, text("a"), kRejected},
    {"StringShowsNul", pkt_string, cstr("ab") + text("cd"), R"(ab\x00cd)"},

    // Column count.
    {"ColumnCount", pkt_n_fields, hex("03"), "3 Fields"},
    {"ColumnCount251", pkt_n_fields, hex("fb"), "251 Fields"},
    {"ColumnCountTwoBytesRejected", pkt_n_fields, hex("fc 01"), kRejected},
    // The prefixes of longer forms without their value bytes: the byte itself.
    {"ColumnCountPrefixFC", pkt_n_fields, hex("fc"), "252 Fields"},
    {"ColumnCountPrefixFD", pkt_n_fields, hex("fd"), "253 Fields"},
    {"ColumnCountPrefixFE", pkt_n_fields, hex("fe"), "254 Fields"},

    // Statement preparation.
    {"StmtMeta", pkt_stmt_meta, hex("00 01 00 00 00 02 00 03 00 00 00 00"),
     "Statement ID 1 <3 params 2 columns 0 warnings>"},
    {"StmtMetaWide", pkt_stmt_meta, hex("00 ff ff ff ff 34 12 78 56 00 09 00"),
     "Statement ID 4294967295 <22136 params 4660 columns 9 warnings>"},
    {"StmtMetaElevenRejected", pkt_stmt_meta, hex("00 01 00 00 00 02 00 03 00 00 00"), kRejected},
    {"StmtMetaThirteenRejected", pkt_stmt_meta, hex("00 01 00 00 00 02 00 03 00 00 00 00 00"),
     kRejected},
};

// Every text taken from a reply prints its control bytes, backslash and
// bytes that are not valid UTF-8 as escapes, valid UTF-8 unchanged.
const ByteVec kNasty = hex("41 0a 0d 09 1b 7f 01 1f 5c 80 ff c3 a9");
const std::string kNastyText = std::string(R"(A\n\r\t\x1b\x7f\x01\x1f\\\x80\xff)") + "\xc3\xa9";

const Case kEscapeCases[] = {
    {"OkMessage", pkt_ok, kOk + hex("00") + kNasty, kOkText + " (" + kNastyText + ")"},
    {"ErrorMessage", pkt_error, hex("ff 15 04") + text("#28000") + kNasty,
     "Error 1045 (#28000): " + kNastyText},
    {"ErrorSqlState", pkt_error, hex("ff 15 04 23 1b 0a 30 30 30"), R"(Error 1045 (#\x1b\n000): )"},
    {"String", pkt_string, kNasty, kNastyText},
};

class ResponsesTest : public DecoderCaseTest {};

TEST_P(ResponsesTest, Decodes) {
    check_case();
}

INSTANTIATE_TEST_SUITE_P(Replies, ResponsesTest, ::testing::ValuesIn(kCases), decoder_case_name);
INSTANTIATE_TEST_SUITE_P(Escapes, ResponsesTest, ::testing::ValuesIn(kEscapeCases),
                         decoder_case_name);

// Each prefix of a whole reply, in a buffer of exactly its size so that a read
// past the end is caught: the length tests alone decide, and a refusal prints
// nothing.
struct PrefixCase {
    const char* name;
    handler_fn handler;
    ByteVec whole;
    bool (*accepts)(size_t len);
    uint8_t opts = 0;
};
void PrintTo(const PrefixCase& c, std::ostream* os) {
    *os << c.name;
}

const PrefixCase kPrefixCases[] = {
    {"Ok", pkt_ok, hex("00 fe 01 02 03 04 05 06 07 08 fd 01 02 03 02 00 01 00 00") + text("done"),
     [](size_t n) { return n >= 7; }},
    {"Ok40", pkt_ok, hex("00 fc 01 02 fc 03 04 02 00 00") + text("done"),
     [](size_t n) { return n >= 5; }, kV40 | kVerbose},
    {"End", pkt_end, hex("fe 01 00 0a 00"), [](size_t) { return true; }, kVerbose},
    {"Error", pkt_error, hex("ff 15 04") + text("#28000") + text("Access denied"),
     [](size_t) { return true; }},
    {"Error40", pkt_error, hex("ff 15 04") + text("Access denied"), [](size_t) { return true; },
     kV40},
    {"String", pkt_string, text("Uptime: 5"), [](size_t n) { return n >= 2; }},
    {"ColumnCount", pkt_n_fields, hex("fd 01 02 03"), [](size_t n) { return n == 1; }},
    {"StmtMeta", pkt_stmt_meta, hex("00 01 00 00 00 02 00 03 00 00 00 00"),
     [](size_t n) { return n == 12; }},
};

class ResponsePrefixTest : public DecoderTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(ResponsePrefixTest, EveryPrefix) {
    const PrefixCase& c = GetParam();
    op.verbose = (c.opts & kVerbose) != 0;
    op.v40 = (c.opts & kV40) != 0;
    for (size_t n = 1; n <= c.whole.size(); ++n) {
        ByteVec cut(c.whole.begin(), c.whole.begin() + static_cast<std::ptrdiff_t>(n));
        tag->state = STATE_FIELD;
        int accepted = run(c.handler, cut, Event::end);
        std::string printed = output();
        EXPECT_EQ(accepted, c.accepts(n) ? 1 : 0) << "length " << n;
        EXPECT_EQ(printed.empty(), accepted == 0) << "length " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ResponsePrefixTest, ::testing::ValuesIn(kPrefixCases),
                         [](const ::testing::TestParamInfo<PrefixCase>& p) {
                             return std::string(p.param.name);
                         });

class ColumnCountTest : public DecoderTest {};

TEST_F(ColumnCountTest, OpensResultSet) {
    tag->result.fields_seen = 7;
    ASSERT_EQ(run(pkt_n_fields, hex("03"), Event::num_fields), 1);
    EXPECT_EQ(tag->result.n_fields, 3u);
    EXPECT_EQ(tag->result.fields_seen, 0);
    ASSERT_NE(tag->field_info, nullptr);
}

TEST_F(ColumnCountTest, KeepsThePrefixByteAsCount) {
    ASSERT_EQ(run(pkt_n_fields, hex("fc"), Event::num_fields_bin), 1);
    EXPECT_EQ(tag->result.n_fields, 0xfcu);
}

TEST_F(ColumnCountTest, SecondResultSetReusesTheBuffer) {
    ASSERT_EQ(run(pkt_n_fields, hex("02"), Event::num_fields_bin), 1);
    FieldInfo* first = tag->field_info.get();
    ASSERT_NE(first, nullptr);
    first->type[5] = 0xfe;
    first->flags[5] = 0x20;
    tag->result.fields_seen = 2;
    ASSERT_EQ(run(pkt_n_fields, hex("01"), Event::num_fields_bin), 1);
    EXPECT_EQ(tag->field_info.get(), first);
    EXPECT_EQ(first->type[5], 0xfe);
    EXPECT_EQ(first->flags[5], 0x20);
    EXPECT_EQ(tag->result.n_fields, 1u);
    EXPECT_EQ(tag->result.fields_seen, 0);
}

TEST_F(ColumnCountTest, RejectionChangesNothing) {
    // A login that did not agree on metadata caching: a 2-byte packet is no count.
    tag->login.caps_known = true;
    tag->result.n_fields = 9;
    tag->result.fields_seen = 4;
    EXPECT_EQ(run(pkt_n_fields, hex("03 00"), Event::num_fields), 0);
    EXPECT_EQ(tag->result.n_fields, 9u);
    EXPECT_EQ(tag->result.fields_seen, 4);
    EXPECT_EQ(tag->field_info, nullptr);
}

} // namespace
} // namespace dbtrawl::test
