#include <arpa/inet.h>

#include "conn/context.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "state/state.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

class ConnTableTest : public ProgramTest {};

uint16_t port(int p) {
    return htons(static_cast<uint16_t>(p));
}
const uint32_t kClient = ip4(10, 0, 0, 7);

ClientAddr ipv6_client(uint8_t last, uint16_t p) {
    ClientAddr a;
    a.v6 = true;
    a.addr = {0x20, 0x01, 0x0d, 0xb8};
    a.addr[15] = last;
    a.port = port(p);
    return a;
}

TEST_F(ConnTableTest, FindsExistingAndReusesReleasedRecords) {
    conn_tag* first = get_tag(ctx, kClient, port(1));
    EXPECT_EQ(first->state, STATE_NOT_CONNECTED);
    for (int p = 2; p <= 51; ++p)
        get_tag(ctx, kClient, port(p));
    conn_tag* fourth = find_tag(ctx, kClient, port(4));
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(get_tag(ctx, kClient, port(1)), first);
    remove_tag(ctx, fourth);
    EXPECT_EQ(find_tag(ctx, kClient, port(4)), nullptr);
    EXPECT_EQ(tags_in_use(ctx), 50u);
    EXPECT_EQ(get_tag(ctx, kClient, port(60)), fourth) << "a released record is reused";
    EXPECT_EQ(fourth->client.port, port(60));
}

TEST_F(ConnTableTest, ReleaseKeepsBuffersAndResetFreesThem) {
    conn_tag* t = get_tag(ctx, kClient, port(1));
    t->state = STATE_SLEEP;
    t->last_origin = ORIGIN_CLIENT;
    const ByteVec unfinished(100, 1);
    t->dir(ORIGIN_CLIENT)
        .framing.frag.keep(Bytes(unfinished.data(), unfinished.size()), 0, ctx.partial_held);
    t->field_info = std::make_unique<FieldInfo>();
    remove_tag(ctx, t);
    EXPECT_TRUE(released(*t));
    EXPECT_EQ(t->state, STATE_NOT_CONNECTED);
    EXPECT_EQ(t->last_origin, 0);
    EXPECT_FALSE(t->dir(ORIGIN_CLIENT).framing.frag.pending());
    EXPECT_GE(t->dir(ORIGIN_CLIENT).framing.frag.capacity(), 100u);
    EXPECT_NE(t->field_info, nullptr);
    remove_tag(ctx, nullptr);
    free_tags(ctx);
    EXPECT_EQ(ctx.partial_held, 0u);
    EXPECT_EQ(tags_in_use(ctx), 0u);
    conn_tag* fresh = get_tag(ctx, kClient, port(1));
    EXPECT_EQ(fresh->dir(ORIGIN_CLIENT).framing.frag.capacity(), 0u);
    EXPECT_EQ(fresh->field_info, nullptr);
}

// The default table holds more than a server's default max_connections
// (151), and takes its records only as connections come.
TEST_F(ConnTableTest, DefaultTableIsLargeAndFillsAsConnectionsCome) {
    EXPECT_EQ(op.max_connections, kDefaultMaxConnections);
    EXPECT_EQ(kDefaultMaxConnections, 10000u);
    init_tags(ctx);
    EXPECT_EQ(ctx.table.records.size(), 0u);
    ASSERT_NE(get_tag(ctx, kClient, port(1)), nullptr);
    EXPECT_EQ(ctx.table.records.size(), 1u);
}

TEST_F(ConnTableTest, FullTableAndTheAddressZero) {
    for (uint32_t p = 1; p <= kDefaultMaxConnections; ++p)
        ASSERT_NE(get_tag(ctx, kClient, port(static_cast<int>(p))), nullptr);
    EXPECT_EQ(get_tag(ctx, kClient, port(static_cast<int>(kDefaultMaxConnections) + 1)), nullptr);
    EXPECT_NE(find_tag(ctx, kClient, port(100)), nullptr);
    free_tags(ctx);
    conn_tag* nobody = get_tag(ctx, 0, port(1));
    ASSERT_NE(nobody, nullptr);
    EXPECT_TRUE(released(*nobody)) << "0.0.0.0 never occupies a record";
    EXPECT_EQ(find_tag(ctx, 0, port(1)), nullptr);
    EXPECT_EQ(tags_in_use(ctx), 0u);
}

TEST_F(ConnTableTest, Ipv4AndIpv6ClientsWithOnePortAreApart) {
    conn_tag* v4 = get_tag(ctx, kClient, port(40112));
    conn_tag* v6 = get_tag(ctx, ipv6_client(7, 40112), 0);
    conn_tag* other6 = get_tag(ctx, ipv6_client(8, 40112), 0);
    EXPECT_NE(v4, v6);
    EXPECT_NE(v6, other6);
    EXPECT_EQ(find_tag(ctx, ipv6_client(7, 40112)), v6);
    EXPECT_FALSE(released(*v6));
    remove_tag(ctx, v6);
    EXPECT_TRUE(released(*v6));
    EXPECT_EQ(find_tag(ctx, kClient, port(40112)), v4);
}

// A full table makes room by releasing the connection idle longest, once it
// has been idle for a minute of capture time; the ones seen since stay.
TEST_F(ConnTableTest, FullTableReleasesAConnectionIdleForAMinute) {
    op.max_connections = 3;
    const int64_t t0 = 1'000'000'000;
    ASSERT_NE(get_tag(ctx, ipv4_client(kClient, port(1)), t0), nullptr);
    ASSERT_NE(get_tag(ctx, ipv4_client(kClient, port(2)), t0 + 1), nullptr);
    ASSERT_NE(get_tag(ctx, ipv4_client(kClient, port(3)), t0 + 2), nullptr);
    touch(ctx, *find_tag(ctx, kClient, port(1)), t0 + 30'000'000);
    EXPECT_EQ(get_tag(ctx, ipv4_client(kClient, port(4)), t0 + kIdleRelease), nullptr)
        << "nobody idle for a minute yet";
    conn_tag* t = get_tag(ctx, ipv4_client(kClient, port(4)), t0 + 1 + kIdleRelease);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(find_tag(ctx, kClient, port(2)), nullptr) << "the one idle longest went";
    EXPECT_NE(find_tag(ctx, kClient, port(1)), nullptr);
    EXPECT_NE(find_tag(ctx, kClient, port(3)), nullptr);
    EXPECT_EQ(tags_in_use(ctx), 3u);
}

// A record takes memory for a part only once the connection needs it: a
// million connections of a SYN flood cost their records and nothing more.
TEST(ConnRecordTest, TakesNoMemoryBeyondItselfUntilAPartIsUsed) {
    constexpr size_t kRecords = 1000;
    std::vector<std::unique_ptr<conn_tag>> records;
    records.reserve(kRecords);
    const size_t before = heap_in_use();
    for (size_t i = 0; i < kRecords; ++i)
        records.push_back(std::make_unique<conn_tag>());
    const size_t took = heap_in_use() - before;
    if (before == 0) GTEST_SKIP() << "this heap keeps no counts of its own (a sanitizer's)";
    EXPECT_LE(took, kRecords * (sizeof(conn_tag) + 16));
    EXPECT_LE(sizeof(conn_tag), 512u) << "the README's figure per connection";
    conn_tag* t = records.front().get();
    // Copies and comparisons see the parts as they would be made.
    t->pipeline.next.get().text = "SELECT 1";
    conn_tag copy_source;
    EXPECT_FALSE(copy_source.pipeline == t->pipeline);
    Pipeline copy = t->pipeline;
    EXPECT_TRUE(copy == t->pipeline);
    EXPECT_EQ(copy.next.take().text, "SELECT 1");
    EXPECT_TRUE(copy == Pipeline{}) << "taking leaves a command just made";
}

// Commands waiting for replies: oldest first through many more pushes than
// ever wait at once, and the memory of a batch given back when it is over.
TEST(ConnRecordTest, FifoKeepsOrderAndGivesBackABatch) {
    Fifo<Command> q;
    uint32_t pushed = 0;
    uint32_t popped = 0;
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 7; ++i) {
            Command c;
            c.stmt_id = pushed++;
            q.push_back(std::move(c));
        }
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(q.front().stmt_id, popped++);
            q.pop_front();
        }
        ASSERT_EQ(q.size(), pushed - popped);
        ASSERT_EQ(q.back().stmt_id, pushed - 1);
    }
    uint32_t expected = popped;
    for (const Command& c : q)
        EXPECT_EQ(c.stmt_id, expected++);
    EXPECT_EQ(expected, pushed);
    const size_t before = heap_in_use();
    while (!q.empty())
        q.pop_front();
    const size_t after = heap_in_use();
    if (before == 0) return; // a sanitizer's heap keeps no counts
    EXPECT_LT(after + 100 * sizeof(Command), before) << "the batch's memory is freed";
}

// One command at a time, the common case: each one's belongings go when
// its reply ends, and the queue hands them over unmoved.
TEST(ConnRecordTest, FifoOfOneGivesEachCommandBack) {
    Fifo<Command> q;
    const std::string text(100, 'q');
    const size_t before = heap_in_use();
    for (uint32_t i = 0; i < 1000; ++i) {
        Command c;
        c.stmt_id = i;
        c.text = text;
        q.push_back(std::move(c));
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q.front().stmt_id, i);
        EXPECT_EQ(q.front().text, text);
        q.pop_front();
        ASSERT_TRUE(q.empty());
    }
    const Command kept;
    q.push_back(kept);
    q.emplace_back().stmt_id = 9;
    ASSERT_EQ(q.size(), 2u);
    EXPECT_TRUE(q.front() == kept);
    EXPECT_EQ(q.back().stmt_id, 9u);
    q.pop_front();
    q.pop_front();
    const size_t after = heap_in_use();
    if (before == 0) return; // a sanitizer's heap keeps no counts
    EXPECT_LE(after, before + 4 * sizeof(Command)) << "no text is left behind";
}

// The command being decoded goes to the queue of those awaiting replies,
// and the part it was noted in is left as just made; a log that is off
// queues a command just made and makes no part.
TEST(ConnRecordTest, TakingACommandToItsQueueLeavesOneJustMade) {
    Pipeline p;
    p.next.take_to(p.sent);
    EXPECT_EQ(p.next.find(), nullptr);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_TRUE(p.sent.back() == Command{});
    Command& c = p.next.get();
    c.kind = COM_EXECUTE;
    c.text = std::string(100, 'q');
    c.stmt_id = 7;
    c.params.resize(3);
    p.next.take_to(p.sent);
    ASSERT_EQ(p.sent.size(), 2u);
    EXPECT_EQ(p.sent.back().kind, COM_EXECUTE);
    EXPECT_EQ(p.sent.back().text, std::string(100, 'q'));
    EXPECT_EQ(p.sent.back().stmt_id, 7u);
    EXPECT_EQ(p.sent.back().params.size(), 3u);
    ASSERT_NE(p.next.find(), nullptr);
    EXPECT_TRUE(*p.next.find() == Command{});
    p.next.get().text = "SELECT 1";
    p.next.get().rows = 5;
    Command& renewed = p.next.renew();
    EXPECT_EQ(&renewed, p.next.find()) << "made anew in its own place";
    EXPECT_TRUE(renewed == Command{});
}

// A statement is found by its id wherever it stands, whichever was found
// last; a forgotten one is not found even just after it was, a new one
// takes the place of the one used longest ago, and which was found last
// takes no part in what a table holds.
TEST(ConnRecordTest, StatementsAreFoundByTheirIdsWhateverWasFoundLast) {
    Statements st;
    EXPECT_EQ(st.find(1, false), nullptr);
    for (uint32_t id = 1; id <= kMaxStmts; ++id)
        ASSERT_NE(st.find(id, true), nullptr);
    for (uint32_t round = 0; round < 3; ++round) {
        for (uint32_t i = 0; i < kMaxStmts; ++i) {
            const uint32_t id = 1 + (i * 7 + round) % kMaxStmts;
            StmtColumns* s = st.find(id, false);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->id, id);
            EXPECT_EQ(st.find(id, false), s) << "found again at once";
        }
    }
    EXPECT_EQ(st.find(kMaxStmts + 1, false), nullptr);
    StmtColumns* five = st.find(5, false);
    st.forget(5);
    EXPECT_EQ(st.find(5, false), nullptr);
    StmtColumns* added = st.find(99, true);
    EXPECT_EQ(added, five) << "the forgotten entry is the free one";
    EXPECT_EQ(st.find(5, false), nullptr);
    StmtTable copy = *st.table;
    st.find(7, false);
    copy.clock = st.table->clock;
    copy.stmts = st.table->stmts;
    EXPECT_NE(copy.last_found, st.table->last_found);
    EXPECT_TRUE(copy == *st.table);
    // On the clock's wrap every entry starts even, and each is still found.
    st.table->clock = UINT32_MAX;
    EXPECT_EQ(st.find(99, false), added);
    for (uint32_t id = 1; id <= kMaxStmts; ++id)
        EXPECT_EQ(st.find(id, false) == nullptr, id == 5) << id;
}

} // namespace
} // namespace dbtrawl::test
