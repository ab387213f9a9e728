#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include <arpa/inet.h>

#include "capture/capture.h"
#include "decode/decode.h"
#include "state/state.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

struct Case {
    const char* name;
    int (*handler)(Bytes);
    uint16_t event;
    ByteVec body;
    std::optional<std::string> expected; // nullopt: rejected, nothing printed
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}
constexpr std::nullopt_t kRejected = std::nullopt;

const ByteVec kSelect1 = hex("03 53 45 4c 45 43 54 20 31");
const ByteVec kExecute = hex("17 01 00 00 00 00 01 00 00 00");

ByteVec long_query() {
    ByteVec q(5000, 'x');
    q[0] = COM_QUERY;
    return q;
}

const Case kCases[] = {
    // Commands without an argument.
    {"Quit", pkt_com_x, COM_QUIT, hex("01"), "COM_QUIT"},
    {"Statistics", pkt_com_x, COM_STATISTICS, hex("09"), "COM_STATISTICS"},
    {"Debug", pkt_com_x, COM_DEBUG, hex("0d"), "COM_DEBUG"},
    {"Ping", pkt_com_x, COM_PING, hex("0e"), "COM_PING"},
    {"PingWithByteRejected", pkt_com_x, COM_PING, hex("0e 00"), kRejected},
    {"PingInQuitRowRejected", pkt_com_x, COM_QUIT, hex("0e"), kRejected},
    {"ProcessListNotServed", pkt_com_x, COM_PROCESS_INFO, hex("0a"), kRejected},

    // Commands with a text.
    {"Query", pkt_com_x_string, COM_QUERY, kSelect1, "COM_QUERY: SELECT 1"},
    {"QueryWithoutTextRejected", pkt_com_x_string, COM_QUERY, hex("03"), kRejected},
    {"QueryInInitDbRowRejected", pkt_com_x_string, COM_INIT_DB, kSelect1, kRejected},
    {"FieldListHidesPattern", pkt_com_x_string, COM_FIELD_LIST, hex("04 74 31 00 25"),
     "COM_FIELD_LIST: t1"},
    {"InitDb", pkt_com_x_string, COM_INIT_DB, hex("02") + text("shop"), "COM_INIT_DB: shop"},
    {"CreateDb", pkt_com_x_string, COM_CREATE_DB, hex("05") + text("shop"), "COM_CREATE_DB: shop"},
    {"DropDb", pkt_com_x_string, COM_DROP_DB, hex("06") + text("shop"), "COM_DROP_DB: shop"},
    {"Prepare", pkt_com_x_string, COM_PREPARE, hex("16") + text("SELECT ?"),
     "COM_PREPARE: SELECT ?"},
    {"QueryLineBreakEscaped", pkt_com_x_string, COM_QUERY, hex("03") + text("SELECT\n1"),
     R"(COM_QUERY: SELECT\n1)"},
    {"QueryControlBytesEscaped", pkt_com_x_string, COM_QUERY, hex("03 1b 5b 32 4a 0d 09 7f 01 1f"),
     R"(COM_QUERY: \x1b[2J\r\t\x7f\x01\x1f)"},
    {"QueryBackslashAndHighBytesUnchanged", pkt_com_x_string, COM_QUERY,
     hex("03 5c 27 c3 a9 80 ff"), std::string(R"(COM_QUERY: \')") + "\xc3\xa9\x80\xff"},
    {"QueryCutAt4095", pkt_com_x_string, COM_QUERY, long_query(),
     "COM_QUERY: " + std::string(4095, 'x')},

    // Commands with an integer.
    {"Kill", pkt_com_x_int, COM_KILL, hex("0c 05 00 00 00"), "COM_KILL: 5"},
    {"KillTwoBytes", pkt_com_x_int, COM_KILL, hex("0c 2a 00"), "COM_KILL: 42"},
    {"KillThreeBytes", pkt_com_x_int, COM_KILL, hex("0c 01 02 03"), "COM_KILL: 197121"},
    {"KillSixBytesRejected", pkt_com_x_int, COM_KILL, hex("0c 05 00 00 00 00"), kRejected},
    {"KillWithoutArgumentRejected", pkt_com_x_int, COM_KILL, hex("0c"), kRejected},
    {"KillInRefreshRowRejected", pkt_com_x_int, COM_REFRESH, hex("0c 05 00 00 00"), kRejected},
    {"Refresh", pkt_com_x_int, COM_REFRESH, hex("07 01"), "COM_REFRESH: 1"},
    {"CloseStmt", pkt_com_x_int, COM_CLOSE_STMT, hex("19 01 00 00 00"), "COM_CLOSE_STMT: 1"},
    {"CloseStmtFullWidth", pkt_com_x_int, COM_CLOSE_STMT, hex("19 ff ff ff ff"),
     "COM_CLOSE_STMT: 4294967295"},

    // COM_EXECUTE tests its byte itself, whatever the event.
    {"Execute", pkt_stmt_execute, 0, kExecute, "COM_EXECUTE Statement ID 1 <iteration 1>"},
    {"ExecuteIgnoresParameters", pkt_stmt_execute, COM_EXECUTE, kExecute + hex("00 01 08 00 2a"),
     "COM_EXECUTE Statement ID 1 <iteration 1>"},
    {"ExecuteWrongByteRejected", pkt_stmt_execute, COM_EXECUTE,
     hex("16 01 00 00 00 00 01 00 00 00"), kRejected},
    // Cut short: the bytes present, the missing ones as zero.
    {"ExecuteAlone", pkt_stmt_execute, COM_EXECUTE, hex("17"),
     "COM_EXECUTE Statement ID 0 <iteration 0>"},
    {"ExecuteIdCut", pkt_stmt_execute, COM_EXECUTE, hex("17 02 01"),
     "COM_EXECUTE Statement ID 258 <iteration 0>"},
    {"ExecuteIterationCut", pkt_stmt_execute, COM_EXECUTE, hex("17 07 00 00 00 00 03"),
     "COM_EXECUTE Statement ID 7 <iteration 3>"},
};

class CommandsTest : public DecoderTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandsTest, Decodes) {
    const Case& c = GetParam();
    EXPECT_EQ(run(c.handler, c.body, c.event), c.expected ? 1 : 0);
    EXPECT_EQ(output(), c.expected.value_or(""));
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

class CommandTest : public DecoderTest {};

TEST_F(CommandTest, QuitReleasesTheRecord) {
    conn_tag* before = tag;
    ASSERT_EQ(run(pkt_com_x, hex("01"), COM_QUIT), 1);
    EXPECT_EQ(tag, before);
    EXPECT_EQ(tag->ip, 0u);
    EXPECT_EQ(tag->state, STATE_NOT_CONNECTED);
    EXPECT_EQ(find_tag(ip4(10, 0, 0, 7), htons(40112)), nullptr);
    EXPECT_EQ(get_tag(ip4(10, 0, 0, 7), htons(40112)), &tags[0]);
}

TEST_F(CommandTest, OtherBareCommandsKeepTheRecord) {
    tag->state = STATE_SLEEP;
    ASSERT_EQ(run(pkt_com_x, hex("0e"), COM_PING), 1);
    EXPECT_NE(tag->ip, 0u);
    EXPECT_EQ(tag->state, STATE_SLEEP);
}

// COM_SHUTDOWN, and every byte without a row of its own, is taken by none of
// these decoders in any row.
TEST_F(CommandTest, UnservedCommandsAreRejectedEverywhere) {
    int (*const handlers[])(Bytes) = {pkt_com_x, pkt_com_x_string, pkt_com_x_int};
    const uint8_t unserved[] = {COM_SLEEP, COM_SHUTDOWN, COM_PROCESS_INFO, COM_TIME, 24, 26, 28, 29,
                                30,        0xfe};
    for (uint8_t cmd : unserved) {
        for (uint16_t event = 0; event <= EVENT_FIELD_BIN; ++event) {
            for (ByteVec body : {ByteVec{cmd}, ByteVec{cmd, 1}, ByteVec{cmd, 1, 0, 0, 0}}) {
                for (auto handler : handlers)
                    EXPECT_EQ(run(handler, body, event), 0) << int{cmd} << " event " << event;
            }
            EXPECT_EQ(run(pkt_stmt_execute, ByteVec{cmd, 1, 0, 0, 0, 0, 1, 0, 0, 0}, event), 0);
        }
    }
    EXPECT_EQ(output(), "");
}

TEST_F(CommandTest, IntegerCommandAcceptsOneToFourBytes) {
    ByteVec whole = hex("0c 01 01 01 01");
    for (size_t n = 1; n <= whole.size(); ++n) {
        ByteVec cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(run(pkt_com_x_int, cut, COM_KILL), n > 1 ? 1 : 0) << "length " << n;
    }
    EXPECT_EQ(output(), "COM_KILL: 1COM_KILL: 257COM_KILL: 65793COM_KILL: 16843009");
}

TEST_F(CommandTest, ExecuteAcceptsEveryPrefix) {
    ByteVec whole = kExecute + hex("00 01 08 00");
    for (size_t n = 1; n <= whole.size(); ++n) {
        ByteVec cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(run(pkt_stmt_execute, cut, COM_EXECUTE), 1) << "length " << n;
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
