#include "support/conversation.h"

#include "conn/context.h"
#include "options/options.h"

namespace dbtrawl::test {

Seg client(std::vector<Pkt> p) {
    return Seg{true, std::move(p)};
}

Seg server(std::vector<Pkt> p) {
    return Seg{false, std::move(p)};
}

Seg client_fin(std::vector<Pkt> p) {
    return Seg{true, std::move(p), true};
}

Seg server_fin(std::vector<Pkt> p) {
    return Seg{false, std::move(p), true};
}

std::vector<Seg> operator+(std::vector<Seg> a, const std::vector<Seg>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string conversation_name(const ::testing::TestParamInfo<Conversation>& p) {
    return p.param.name;
}

void ConversationTest::check_conversation() {
    const Conversation& c = GetParam();
    op.show_state = c.flags.find('s') != std::string::npos;
    op.dump = c.flags.find('d') != std::string::npos;
    op.v40 = c.flags.find('4') != std::string::npos;
    std::string expected;
    uint32_t packets = 0;
    uint32_t bytes = 0;
    for (const Seg& s : c.segs) {
        ByteVec payload;
        if (!s.pkts.empty())
            expected += s.from_client ? "10.0.0.7.40112 > server: " : "server > 10.0.0.7.40112: ";
        for (size_t i = 0; i < s.pkts.size(); ++i) {
            const Pkt& p = s.pkts[i];
            payload = payload + mysql_packet(p.seq, p.body);
            expected += (i ? "\t" : "") + std::string("ID ") + std::to_string(p.seq) + " len " +
                        std::to_string(p.body.size()) + " " + p.shows + "\n";
            packets += 1;
            bytes += static_cast<uint32_t>(p.body.size() + 4);
        }
        Segment seg = s.from_client ? from_client() : from_server();
        if (s.fin) seg.flags = s.pkts.empty() ? FIN | ACK : FIN | PSH | ACK;
        feed(ether_frame(seg, payload));
    }
    print_stats(ctx);
    expected +=
        std::to_string(packets) + " MySQL packets captured (" + std::to_string(bytes) + " bytes)\n";
    EXPECT_EQ(output(), expected);
}

} // namespace dbtrawl::test
