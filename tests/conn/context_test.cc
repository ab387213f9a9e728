// Capture contexts decode apart: what one holds (its options, records,
// counters, profile and output) no other sees, as the decoding threads need.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "conn/context.h"
#include "connection/connection.h"
#include "frame/frame.h"
#include "testing/context.h"

namespace dbtrawl::test {
namespace {

struct Frame {
    std::vector<uint8_t> bytes;
    uint32_t wire_len = 0;
    int64_t time_us = 0;
};

std::vector<Frame> capture(const char* name) {
    const std::string path = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/" + name;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    std::vector<Frame> frames;
    if (p == nullptr) return frames;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1)
        frames.push_back({std::vector<uint8_t>(data, data + h->caplen), h->len,
                          int64_t{h->ts.tv_sec} * 1000000 + h->ts.tv_usec});
    pcap_close(p);
    return frames;
}

void feed(TestContext& t, const Frame& f) {
    t.out.set_discarding(t.op.log);
    proc_frame(t.ctx, Bytes(f.bytes.data(), f.bytes.size()), f.wire_len, f.time_us);
    t.out.set_discarding(false);
}

// What a capture ends with: its connections ended, the profile and the
// statistics.
std::string finish(TestContext& t, const std::vector<Frame>& frames) {
    end_connections(t.ctx, frames.empty() ? 0 : frames.back().time_us);
    print_totals(t.ctx);
    return t.out.take();
}

Options options(const char* mode) {
    Options op;
    const std::string m = mode;
    op.queries = m == "queries";
    op.json = m == "json";
    op.digest = m == "digest";
    op.log = op.queries || op.json || op.digest;
    op.show_state = op.verbose = m == "state";
    op.time = m == "time" ? Options::Time::epoch : Options::Time::none;
    return op;
}

std::string alone(const char* name, const char* mode) {
    TestContext t;
    t.reset(options(mode));
    const std::vector<Frame> frames = capture(name);
    for (const Frame& f : frames)
        feed(t, f);
    return finish(t, frames);
}

struct PairCase {
    const char* first;
    const char* first_mode;
    const char* second;
    const char* second_mode;
};

// Two contexts take their frames in turn, one frame each: each shows what
// it shows alone.
TEST(ContextTest, TwoContextsDecodeApart) {
    const PairCase cases[] = {
        {"multi.pcap", "packets", "prepared.pcap", "queries"},
        {"prepared.pcap", "json", "prepared.pcap", "state"},
        {"cli_session.pcap", "digest", "multi.pcap", "time"},
        {"compress.pcap", "packets", "compress.pcap", "queries"},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.first_mode + ", " + c.second + " " +
                     c.second_mode);
        const std::vector<Frame> a = capture(c.first);
        const std::vector<Frame> b = capture(c.second);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        TestContext one;
        TestContext two;
        one.reset(options(c.first_mode));
        two.reset(options(c.second_mode));
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size()) feed(one, a[i]);
            if (i < b.size()) feed(two, b[i]);
        }
        const std::string first = finish(one, a);
        const std::string second = finish(two, b);
        EXPECT_NE(first.find(" MySQL packets captured ("), std::string::npos) << first;
        EXPECT_EQ(first, alone(c.first, c.first_mode));
        EXPECT_EQ(second, alone(c.second, c.second_mode));
    }
}

// The one reset puts a context back as at program start: the same capture
// after it shows what it shows in a new context, the counters from zero.
TEST(ContextTest, ResetStartsAfresh) {
    const std::vector<Frame> frames = capture("multi.pcap");
    ASSERT_FALSE(frames.empty());
    for (const char* mode : {"packets", "queries", "digest"}) {
        SCOPED_TRACE(mode);
        TestContext t;
        t.reset(options(mode));
        for (size_t i = 0; i < frames.size() / 2; ++i)
            feed(t, frames[i]);
        t.reset(options(mode));
        for (const Frame& f : frames)
            feed(t, f);
        EXPECT_EQ(finish(t, frames), alone("multi.pcap", mode));
    }
}

} // namespace
} // namespace dbtrawl::test
