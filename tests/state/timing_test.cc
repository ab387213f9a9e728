// Capture times and response times (--time), and --prefix-all, through the
// whole pipeline.
#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>

#include "conn/context.h"
#include "frame/frame.h"
#include "options/options.h"
#include "state/state.h"
#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000'000; // 2023-11-14 22:13:20 UTC
const std::string kOk = "OK <fields 0 affected rows 0 insert id 0 warnings 0> ";

class TimingTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        op.time = Options::Time::epoch;
    }
    void client(int64_t at, const ByteVec& payload) {
        feed(ether_frame(from_client(), payload), 0, kT0 + at);
    }
    void server(int64_t at, const ByteVec& payload) {
        feed(ether_frame(from_server(), payload), 0, kT0 + at);
    }
    void log_in() {
        server(0, mysql_packet(0, greeting()));
        client(100, mysql_packet(1, login_reply()));
        server(200, mysql_packet(2, ok_packet()));
        output();
    }
};

// "1700000000.000123 " for a time us after kT0.
std::string stamp(int64_t us) {
    char b[32];
    std::snprintf(b, sizeof b, "1700000000.%06lld ", static_cast<long long>(us));
    return b;
}

const std::string kC = "10.0.0.7.40112 > server: ";
const std::string kS = "server > 10.0.0.7.40112: ";

TEST_F(TimingTest, ReplyOverSeveralSegmentsIsTimedFromItsCommand) {
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT 1")));
    server(2000, mysql_packet(1, hex("01")) + mysql_packet(2, field_def("", "", "1", 8, 1)));
    server(3500, mysql_packet(3, end_packet()) + mysql_packet(4, hex("01 31")));
    server(5234, mysql_packet(5, end_packet()));
    EXPECT_EQ(output(), stamp(1000) + kC + "ID 0 len 9 COM_QUERY: SELECT 1\n" + stamp(2000) + kS +
                            "ID 1 len 1 1 Fields\n\tID 2 len 24 Field: ..1 <type longlong (8) "
                            "size 1>\n" +
                            stamp(3500) + kS +
                            "ID 3 len 5 End <warnings 0> \n\tID 4 len 2 || 1 ||\n" + stamp(5234) +
                            kS + "ID 5 len 5 End <warnings 0>  (took 4.234 ms)\n");
}

// The OK of a statement with more results to come ends no reply.
TEST_F(TimingTest, MultiStatementQueryIsTimedAtItsLastResult) {
    log_in();
    client(1000, mysql_packet(0, command(3, "UPDATE t SET a = 1; SELECT 1")));
    server(2000, mysql_packet(1, ok_packet(0, 0, 0x000a)) + mysql_packet(2, hex("01")) +
                     mysql_packet(3, field_def("", "", "1", 8, 1)) + mysql_packet(4, end_packet()) +
                     mysql_packet(5, hex("01 31")));
    server(3000, mysql_packet(6, end_packet()));
    const std::string o = output();
    EXPECT_EQ(o.find("took"), o.rfind("took")) << o;
    EXPECT_NE(o.find("End <warnings 0>  (took 2.000 ms)\n"), std::string::npos) << o;
}

TEST_F(TimingTest, PipelinedCommandsAreTimedEachFromItsOwn) {
    log_in();
    client(1000, mysql_packet(0, command(3, "SET @a = 1")) + mysql_packet(0, command(14)));
    server(1500, mysql_packet(1, ok_packet()));
    server(4000, mysql_packet(1, ok_packet()));
    const std::string o = output();
    EXPECT_NE(o.find(stamp(1500) + kS + "ID 1 len 7 " + kOk + " (took 0.500 ms)\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find(stamp(4000) + kS + "ID 1 len 7 " + kOk + " (took 3.000 ms)\n"),
              std::string::npos)
        << o;
}

TEST_F(TimingTest, FailedLoginAndARetransmittedCommand) {
    server(0, mysql_packet(0, greeting()));
    client(100, mysql_packet(1, login_reply()));
    server(600, mysql_packet(2, error_packet(1045, "28000", "Access denied")));
    EXPECT_NE(output().find("Error 1045 (#28000): Access denied (took 0.500 ms)\n"),
              std::string::npos);
    // The same command again before its reply: the reply answers the first.
    tag->state = STATE_SLEEP;
    tag->last_origin = ORIGIN_SERVER;
    client(1000, mysql_packet(0, command(14)));
    client(2000, mysql_packet(0, command(14)));
    server(2500, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find(kOk + " (took 1.500 ms)\n"), std::string::npos);
}

TEST_F(TimingTest, ConnectionPickedUpInTheMiddleIsTimedFromItsNextCommand) {
    server(0, mysql_packet(4, hex("01 31")));
    server(10, mysql_packet(5, end_packet()));
    EXPECT_EQ(output().find("took"), std::string::npos);
    client(1000, mysql_packet(0, command(14)));
    server(1250, mysql_packet(1, ok_packet()));
    EXPECT_NE(output().find(kOk + " (took 0.250 ms)\n"), std::string::npos);
}

TEST_F(TimingTest, LocalTimeAsTcpdumpPrintsIt) {
    setenv("TZ", "UTC", 1);
    tzset();
    op.time = Options::Time::local;
    server(1'234'567, mysql_packet(0, greeting()));
    EXPECT_EQ(output().rfind("22:13:21.234567 server > 10.0.0.7.40112: ID 0 ", 0), 0u);
}

TEST_F(TimingTest, WithoutTheOptionNoTimeIsShown) {
    op.time = Options::Time::none;
    log_in();
    client(1000, mysql_packet(0, command(14)));
    server(2000, mysql_packet(1, ok_packet()));
    EXPECT_EQ(output(), kC + "ID 0 len 1 COM_PING\n" + kS + "ID 1 len 7 " + kOk + "\n");
}

TEST(PrefixAllTest, EveryPacketLineNamesItsConnection) {
    TestContext tc;
    Context& ctx = tc.ctx;
    tc.op.dump = true;
    tc.op.prefix_all = true;
    frames::reset_sequences();
    const ByteVec two = mysql_packet(1, hex("01")) + mysql_packet(2, hex("02"));
    const ByteVec f1 = ether_frame(from_server(), two + hex("05 00 00 03 41"));
    const ByteVec f2 = ether_frame(from_server(), hex("42 43 44 45"));
    proc_frame(ctx, Bytes(f1.data(), f1.size()), static_cast<uint32_t>(f1.size()));
    proc_frame(ctx, Bytes(f2.data(), f2.size()), static_cast<uint32_t>(f2.size()));
    EXPECT_EQ(tc.out.take(), kS + "ID 1 len 1 ::DUMP:: 01 ::DUMP::\n" + kS +
                                 "ID 2 len 1 ::DUMP:: 02 ::DUMP::\n" + kS + "::FRAGMENT END::\n" +
                                 kS + "\n" + kS + "::FRAGMENT START::\n" + kS +
                                 "ID 3 len 5 ::DUMP:: 41 42 43 44 45 ::DUMP::\n");
}

} // namespace
} // namespace dbtrawl::test
