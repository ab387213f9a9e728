// The choice of a frame's decoding thread: every frame of a connection, both
// ways, to one thread for as long as it may hold the connection's state; new
// connections to the thread with the fewest open; a full map falling back to
// the hash without splitting a connection.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "decoding/spread.h"
#include "frame/frame.h"
#include "testing/context.h"
#include "testing/frames.h"

namespace dbtrawl {
namespace {

using frames::ACK;
using frames::ByteVec;
using frames::FIN;
using frames::RST;
using frames::SYN;

constexpr int64_t kSecond = 1000000;

class SpreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        frames::reset_sequences();
        Options op;
        op.port_num = frames::kServerPort;
        t.reset(op);
    }
    // The thread of a segment of the client port's connection, from the
    // client or the server, with these flags (and a payload unless a bare
    // SYN or a reset).
    size_t send(Spread& s, uint16_t port, bool from_server, uint8_t flags, int64_t at) {
        frames::Segment seg = from_server ? frames::from_server(port) : frames::from_client(port);
        seg.flags = flags;
        const ByteVec payload = (flags & (SYN | RST)) ? ByteVec{} : frames::mysql_packet(0, {0x0e});
        const ByteVec f = frames::ether_frame(seg, payload);
        return s.thread_of(t.ctx, f, static_cast<uint32_t>(f.size()), at);
    }
    size_t hashed(uint16_t port, size_t threads) {
        const ByteVec f = frames::ether_frame(frames::from_client(port), {});
        return frame_flow(t.ctx, f, static_cast<uint32_t>(f.size())) % threads;
    }
    // A whole connection: SYN, data both ways, FIN both ways.
    size_t open(Spread& s, uint16_t port, int64_t at) { return send(s, port, false, SYN, at); }
    void close(Spread& s, uint16_t port, int64_t at) {
        send(s, port, false, FIN | ACK, at);
        send(s, port, true, FIN | ACK, at);
    }
    TestContext t;
};

TEST_F(SpreadTest, ConnectionsGoToTheThreadWithFewestOpen) {
    Spread s(4);
    std::vector<size_t> got;
    for (uint16_t port = 50000; port < 50008; ++port)
        got.push_back(open(s, port, 0));
    // Every thread two connections, whatever their hashes.
    for (size_t thread = 0; thread < 4; ++thread) {
        EXPECT_EQ(std::count(got.begin(), got.end(), thread), 2) << thread;
        EXPECT_EQ(s.open_on(thread), 2U);
    }
    // Both directions and every later frame of each go where it began.
    for (uint16_t port = 50000; port < 50008; ++port) {
        EXPECT_EQ(send(s, port, false, ACK, 1), got[port - 50000U]);
        EXPECT_EQ(send(s, port, true, ACK, 1), got[port - 50000U]);
    }
    // A connection that ends leaves its thread the one with room.
    close(s, 50003, 2);
    EXPECT_EQ(s.open_on(got[3]), 1U);
    EXPECT_EQ(open(s, 50100, 3), got[3]);
}

// Each ended before the next began: no thread holds one open when the next
// comes, and the bytes taken lately decide.
TEST_F(SpreadTest, ShortConnectionsOneAfterAnotherGoRound) {
    Spread s(3);
    std::vector<size_t> got;
    for (uint16_t port = 50200; port < 50206; ++port) {
        got.push_back(open(s, port, port));
        send(s, port, false, ACK, port);
        close(s, port, port);
    }
    EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 0, 1, 2}));
}

TEST_F(SpreadTest, AConnectionFoundMidwayIsSpreadToo) {
    Spread s(3);
    // No SYN seen (the capture began while they were open).
    std::vector<size_t> got;
    for (uint16_t port = 51000; port < 51003; ++port)
        got.push_back(send(s, port, true, ACK, 0));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2}));
}

// The client end of an ended connection taken again: on the thread that may
// still know the old one's streams (a late segment of it is told apart
// there), until that thread has forgotten them.
TEST_F(SpreadTest, AReusedClientEndStaysOnItsThreadWhileTheOldOneIsKnown) {
    struct Case {
        const char* name;
        uint8_t end_flags; // a reset from the client, or FINs both ways (0)
        int64_t reopen_after;
    };
    const Case cases[] = {
        {"FINs, new SYN a second later", 0, kSecond},
        {"reset, new SYN a second later", RST, kSecond},
        {"FINs, a late segment, a SYN 59 s later", 0, 59 * kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spread s(3);
        const uint16_t port = 52000;
        // Threads 0 and 2 around it, thread 0's connection ended: once the
        // reused one has ended, thread 0 is the emptiest.
        EXPECT_EQ(open(s, 52998, 0), 0U);
        EXPECT_EQ(open(s, port, 0), 1U);
        EXPECT_EQ(open(s, 52999, 0), 2U);
        close(s, 52998, 0);
        if (c.end_flags == RST) {
            send(s, port, false, RST, kSecond);
        } else {
            close(s, port, kSecond);
        }
        EXPECT_EQ(s.open_on(1), 0U);
        EXPECT_EQ(send(s, port, false, ACK, kSecond + c.reopen_after / 2), 1U) << "late";
        EXPECT_EQ(open(s, port, kSecond + c.reopen_after), 1U) << "reopened";
        EXPECT_EQ(s.open_on(1), 1U);
        EXPECT_EQ(open(s, 52997, kSecond + c.reopen_after), 0U);
    }
}

TEST_F(SpreadTest, AnEndedConnectionIsForgottenAfterItsStreamsAre) {
    Spread s(2);
    open(s, 53000, 0);
    open(s, 53001, 0);
    close(s, 53000, kSecond);
    // A frame of another connection a minute later: still remembered at
    // exactly the decoding thread's time, forgotten past it.
    send(s, 53001, false, ACK, kSecond + kClosedMemory);
    EXPECT_EQ(s.remembered(), 2U);
    send(s, 53001, false, ACK, kSecond + kClosedMemory + 1);
    EXPECT_EQ(s.remembered(), 1U);
    // One that never ended stays, however long it was idle.
    send(s, 53002, false, SYN, 100 * kClosedMemory);
    EXPECT_EQ(s.remembered(), 2U);
    EXPECT_EQ(s.open_on(0) + s.open_on(1), 2U);
}

// Thousands of connections, half of each round ending and forgotten a
// minute later, while the rest stay open through the map's growth and the
// forgetting around them: each keeps its thread.
TEST_F(SpreadTest, ConnectionsComeAndGoWithoutLosingTheirThreads) {
    Spread s(7);
    std::map<uint16_t, size_t> open_ones;
    int64_t at = 0;
    for (uint16_t round = 0; round < 20; ++round) {
        for (uint16_t k = 0; k < 500; ++k) {
            const auto port = static_cast<uint16_t>(4000 + round * 500 + k);
            open_ones[port] = open(s, port, at);
        }
        for (const auto& [port, thread] : open_ones)
            ASSERT_EQ(send(s, port, port % 2 == 0, ACK, at), thread) << port << " round " << round;
        for (auto it = open_ones.begin(); it != open_ones.end();) {
            if (it->first >= 4000 + round * 500 && it->first % 2 == 1) {
                close(s, it->first, at);
                it = open_ones.erase(it);
            } else {
                ++it;
            }
        }
        at += kClosedMemory + kSecond;
    }
    send(s, open_ones.begin()->first, false, ACK, at);
    EXPECT_EQ(s.remembered(), open_ones.size());
    size_t open_sum = 0;
    for (size_t thread = 0; thread < 7; ++thread)
        open_sum += s.open_on(thread);
    EXPECT_EQ(open_sum, open_ones.size());
}

TEST_F(SpreadTest, PastTheMapsRoomConnectionsGoByTheirHash) {
    const size_t kThreads = 5;
    Spread s(kThreads, 4);
    std::vector<size_t> first;
    for (uint16_t port = 54000; port < 54010; ++port)
        first.push_back(open(s, port, 0));
    EXPECT_EQ(s.remembered(), 4U);
    for (uint16_t port = 54004; port < 54010; ++port)
        EXPECT_EQ(first[port - 54000U], hashed(port, kThreads)) << port;
    // Room again: the hashed connections' frames keep their thread (a frame
    // of a connection not remembered may be one of them), and only a
    // connection that begins is spread again.
    close(s, 54000, kSecond);
    close(s, 54001, kSecond);
    send(s, 54002, false, ACK, kSecond + kClosedMemory + 1);
    EXPECT_EQ(s.remembered(), 2U);
    for (uint16_t port = 54000; port < 54010; ++port) {
        const size_t want = port < 54004 ? first[port - 54000U] : hashed(port, kThreads);
        if (port < 54002) continue; // ended and forgotten
        EXPECT_EQ(send(s, port, true, ACK, kSecond + kClosedMemory + 2), want) << port;
    }
    EXPECT_EQ(send(s, 54100, true, ACK, kSecond + kClosedMemory + 3), hashed(54100, kThreads));
    EXPECT_EQ(s.remembered(), 2U);
    open(s, 54101, kSecond + kClosedMemory + 4);
    EXPECT_EQ(s.remembered(), 3U);
    EXPECT_GT(s.memory(), 0U);
}

TEST_F(SpreadTest, FramesNotOfThePortGoAsBefore) {
    Spread s(3);
    frames::Segment seg = frames::from_client(55000);
    seg.dport = 80;
    const ByteVec other = frames::ether_frame(seg, {});
    EXPECT_EQ(s.thread_of(t.ctx, other, static_cast<uint32_t>(other.size()), 0),
              frame_flow(t.ctx, other, static_cast<uint32_t>(other.size())) % 3);
    const ByteVec junk = frames::hex("00 01 02");
    EXPECT_EQ(s.thread_of(t.ctx, junk, 3, 0), 0U);
    EXPECT_EQ(s.remembered(), 0U);
}

} // namespace
} // namespace dbtrawl
