#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>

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

const ByteVec kSelect1 = hex("03 53 45 4c 45 43 54 20 31");
const ByteVec kExecute = hex("17 01 00 00 00 00 01 00 00 00");

ByteVec long_query(size_t size = 5000) {
    ByteVec q(size, 'x');
    q[0] = COM_QUERY;
    return q;
}

const Case kCases[] = {
    // Commands without an argument.
    {"Quit", pkt_com_x, hex("01"), "COM_QUIT", 0, command_row(COM_QUIT)},
    {"Statistics", pkt_com_x, hex("09"), "COM_STATISTICS", 0, command_row(COM_STATISTICS)},
    {"Debug", pkt_com_x, hex("0d"), "COM_DEBUG", 0, command_row(COM_DEBUG)},
    {"Ping", pkt_com_x, hex("0e"), "COM_PING", 0, command_row(COM_PING)},
    {"PingWithByteRejected", pkt_com_x, hex("0e 00"), kRejected, 0, command_row(COM_PING)},
    {"PingInQuitRowRejected", pkt_com_x, hex("0e"), kRejected, 0, command_row(COM_QUIT)},
    {"ProcessListNotServed", pkt_com_x, hex("0a"), kRejected, 0, command_row(COM_PROCESS_INFO)},

    // Commands with a text.
    {"Query", pkt_com_x_string, kSelect1, "COM_QUERY: SELECT 1", 0, command_row(COM_QUERY)},
    {"QueryWithoutTextRejected", pkt_com_x_string, hex("03"), kRejected, 0, command_row(COM_QUERY)},
    {"QueryInInitDbRowRejected", pkt_com_x_string, kSelect1, kRejected, 0,
     command_row(COM_INIT_DB)},
    {"FieldListHidesPattern", pkt_com_x_string, hex("04 74 31 00 25"), "COM_FIELD_LIST: t1", 0,
     command_row(COM_FIELD_LIST)},
    {"InitDb", pkt_com_x_string, hex("02") + text("shop"), "COM_INIT_DB: shop", 0,
     command_row(COM_INIT_DB)},
    {"CreateDb", pkt_com_x_string, hex("05") + text("shop"), "COM_CREATE_DB: shop", 0,
     command_row(COM_CREATE_DB)},
    {"DropDb", pkt_com_x_string, hex("06") + text("shop"), "COM_DROP_DB: shop", 0,
     command_row(COM_DROP_DB)},
    {"Prepare", pkt_com_x_string, hex("16") + text("SELECT ?"), "COM_PREPARE: SELECT ?", 0,
     command_row(COM_PREPARE)},
    {"QueryLineBreakEscaped", pkt_com_x_string, hex("03") + text("SELECT\n1"),
     R"(COM_QUERY: SELECT\n1)", 0, command_row(COM_QUERY)},
    {"QueryControlBytesEscaped", pkt_com_x_string, hex("03 1b 5b 32 4a 0d 09 7f 01 1f"),
     R"(COM_QUERY: \x1b[2J\r\t\x7f\x01\x1f)", 0, command_row(COM_QUERY)},
    // Texts are shown whole and unambiguous: a backslash doubled, bytes that
    // are not valid UTF-8 and NUL bytes escaped, a cut text marked.
    {"QueryBackslashDoubledHighBytesEscaped", pkt_com_x_string, hex("03 5c 27 c3 a9 80 ff"),
     std::string(R"(COM_QUERY: \\')") + "\xc3\xa9" + R"(\x80\xff)", 0, command_row(COM_QUERY)},
    {"QueryBackslashNIsNoLineBreak", pkt_com_x_string, hex("03") + text("a\\nb"),
     R"(COM_QUERY: a\\nb)", 0, command_row(COM_QUERY)},
    {"QueryNulShownAndTheTextGoesOn", pkt_com_x_string, hex("03 41 00 42"), R"(COM_QUERY: A\x00B)",
     0, command_row(COM_QUERY)},
    {"QueryCutAt4095Marked", pkt_com_x_string, long_query(),
     "COM_QUERY: " + std::string(4095, 'x') + "::TRUNC::", 0, command_row(COM_QUERY)},
    {"QueryOf4095BytesWhole", pkt_com_x_string, long_query(4096),
     "COM_QUERY: " + std::string(4095, 'x'), 0, command_row(COM_QUERY)},
    {"RowValueWithNul", pkt_row, hex("05 61 62 00 63 64"), R"(|| ab\x00cd ||)", 0, Event::row,
     STATE_TXT_ROW},
    {"RowValueBinaryUuid", pkt_row, hex("10 4b f9 2f 35 00 00 41 c2 80 5c ff fe 01 02 03 04"),
     R"(|| K\xf9/5\x00\x00A)"
     "\xc2\x80"
     R"(\\\xff\xfe\x01\x02\x03\x04 ||)",
     0, Event::row, STATE_TXT_ROW},

    // Commands with an integer.
    {"Kill", pkt_com_x_int, hex("0c 05 00 00 00"), "COM_KILL: 5", 0, command_row(COM_KILL)},
    {"KillTwoBytes", pkt_com_x_int, hex("0c 2a 00"), "COM_KILL: 42", 0, command_row(COM_KILL)},
    {"KillThreeBytes", pkt_com_x_int, hex("0c 01 02 03"), "COM_KILL: 197121", 0,
     command_row(COM_KILL)},
    {"KillSixBytesRejected", pkt_com_x_int, hex("0c 05 00 00 00 00"), kRejected, 0,
     command_row(COM_KILL)},
    {"KillWithoutArgumentRejected", pkt_com_x_int, hex("0c"), kRejected, 0, command_row(COM_KILL)},
    {"KillInRefreshRowRejected", pkt_com_x_int, hex("0c 05 00 00 00"), kRejected, 0,
     command_row(COM_REFRESH)},
    {"Refresh", pkt_com_x_int, hex("07 01"), "COM_REFRESH: 1", 0, command_row(COM_REFRESH)},
    {"CloseStmt", pkt_com_x_int, hex("19 01 00 00 00"), "COM_CLOSE_STMT: 1", 0,
     command_row(COM_CLOSE_STMT)},
    {"CloseStmtFullWidth", pkt_com_x_int, hex("19 ff ff ff ff"), "COM_CLOSE_STMT: 4294967295", 0,
     command_row(COM_CLOSE_STMT)},

    // COM_EXECUTE tests its byte itself, whatever the event.
    {"Execute", pkt_stmt_execute, kExecute, "COM_EXECUTE Statement ID 1 <iteration 1>", 0,
     Event::none},
    {"ExecuteIgnoresParameters", pkt_stmt_execute, kExecute + hex("00 01 08 00 2a"),
     "COM_EXECUTE Statement ID 1 <iteration 1>", 0, command_row(COM_EXECUTE)},
    {"ExecuteWrongByteRejected", pkt_stmt_execute, hex("16 01 00 00 00 00 01 00 00 00"), kRejected,
     0, command_row(COM_EXECUTE)},
    // Cut short: the bytes present, the missing ones as zero.
    {"ExecuteAlone", pkt_stmt_execute, hex("17"), "COM_EXECUTE Statement ID 0 <iteration 0>", 0,
     command_row(COM_EXECUTE)},
    {"ExecuteIdCut", pkt_stmt_execute, hex("17 02 01"),
     "COM_EXECUTE Statement ID 258 <iteration 0>", 0, command_row(COM_EXECUTE)},
    {"ExecuteIterationCut", pkt_stmt_execute, hex("17 07 00 00 00 00 03"),
     "COM_EXECUTE Statement ID 7 <iteration 3>", 0, command_row(COM_EXECUTE)},
};

class CommandsTest : public DecoderCaseTest {};

TEST_P(CommandsTest, Decodes) {
    check_case();
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandsTest, ::testing::ValuesIn(kCases), decoder_case_name);

class CommandTest : public DecoderTest {};

TEST_F(CommandTest, QuitReleasesTheRecord) {
    conn_tag* before = tag;
    ASSERT_EQ(run(pkt_com_x, hex("01"), command_row(COM_QUIT)), 1);
    EXPECT_EQ(tag, before);
    EXPECT_TRUE(released(*tag));
    EXPECT_EQ(tag->state, STATE_NOT_CONNECTED);
    EXPECT_EQ(find_tag(ctx, ip4(10, 0, 0, 7), htons(40112)), nullptr);
    EXPECT_EQ(get_tag(ctx, ip4(10, 0, 0, 7), htons(40112)), before)
        << "the released record is reused";
}

TEST_F(CommandTest, OtherBareCommandsKeepTheRecord) {
    tag->state = STATE_SLEEP;
    ASSERT_EQ(run(pkt_com_x, hex("0e"), command_row(COM_PING)), 1);
    EXPECT_FALSE(released(*tag));
    EXPECT_EQ(tag->state, STATE_SLEEP);
}

// Every byte without a row of its own is taken by none of these decoders in
// any row, nor alone under any event.
TEST_F(CommandTest, UnservedCommandsAreRejectedEverywhere) {
    const handler_fn handlers[] = {pkt_com_x, pkt_com_x_string, pkt_com_x_int};
    const uint8_t unserved[] = {COM_SLEEP, COM_PROCESS_INFO, COM_TIME, 24, 26, 28, 29, 30, 0xfe};
    std::vector<RowKey> keys;
    for (int e = 0; e < kNumEvents; ++e)
        keys.emplace_back(static_cast<Event>(e));
    for (const state_row& r : state_map[STATE_SLEEP].rows)
        if (r.event == Event::command) keys.push_back(command_row(r.command));
    for (uint8_t cmd : unserved) {
        keys.push_back(command_row(cmd));
        for (const RowKey key : keys) {
            const int event = static_cast<int>(key.event);
            for (const ByteVec& body : {ByteVec{cmd}, ByteVec{cmd, 1}, ByteVec{cmd, 1, 0, 0, 0}}) {
                for (auto handler : handlers)
                    EXPECT_EQ(run(handler, body, key), 0)
                        << int{cmd} << " event " << event << " row of " << int{key.command};
            }
            EXPECT_EQ(run(pkt_stmt_execute, ByteVec{cmd, 1, 0, 0, 0, 0, 1, 0, 0, 0}, key), 0);
        }
        keys.pop_back();
    }
    EXPECT_EQ(output(), "");
}

TEST_F(CommandTest, IntegerCommandAcceptsOneToFourBytes) {
    ByteVec whole = hex("0c 01 01 01 01");
    for (size_t n = 1; n <= whole.size(); ++n) {
        ByteVec cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(run(pkt_com_x_int, cut, command_row(COM_KILL)), n > 1 ? 1 : 0) << "length " << n;
    }
    EXPECT_EQ(output(), "COM_KILL: 1COM_KILL: 257COM_KILL: 65793COM_KILL: 16843009");
}

TEST_F(CommandTest, ExecuteAcceptsEveryPrefix) {
    ByteVec whole = kExecute + hex("00 01 08 00");
    for (size_t n = 1; n <= whole.size(); ++n) {
        ByteVec cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(run(pkt_stmt_execute, cut, command_row(COM_EXECUTE)), 1) << "length " << n;
        EXPECT_EQ(output().rfind("COM_EXECUTE Statement ID ", 0), 0u) << "length " << n;
    }
}

TEST_F(CommandTest, NamesOfTheCommandBytes) {
    EXPECT_EQ(command_name[COM_SLEEP], "SLEEP");
    EXPECT_EQ(command_name[COM_PROCESS_INFO], "PROCESSLIST");
    EXPECT_EQ(command_name[18], "Binlog Dump");
    EXPECT_EQ(command_name[21], "Register Slave");
    EXPECT_EQ(command_name[COM_CLOSE_STMT], "CLOSE_STMT");
    EXPECT_EQ(command_name[27], "Set option");
    EXPECT_EQ(command_name[29], "Error");
}

} // namespace
} // namespace dbtrawl::test
