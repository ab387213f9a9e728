// The hint of a live capture that saw no frame of the port, in each of its
// forms.
#include <gtest/gtest.h>

#include "capture/source.h"
#include "options/options.h"

namespace dbtrawl::test {
namespace {

TEST(CaptureHintsTest, NothingSeenLive) {
    std::vector<uint64_t> ports(65536);
    ports[3307] = 240;
    ports[22] = 1;
    ports[51234] = 12;
    const std::vector<uint64_t> none(65536);
    const std::string unix_socket = "<clients on this host that use a Unix socket never reach the "
                                    "network: connect with -h 127.0.0.1 -P 3307>\n";
    struct Case {
        NothingSeen seen;
        std::string line;
    };
    const Case cases[] = {
        {{"lo", "port 3307", true, 3307, &ports, 0, 0},
         "dbtrawl: no frame on lo matched port 3307 " + unix_socket},
        {{"lo", "port 3307", true, 3307, &ports, 10, 0},
         "dbtrawl: no frame on lo has matched port 3307 for 10 s " + unix_socket},
        {{"eth0", "port 3306 and (host 10.0.0.7)", false, 3306, &ports, 0, 0},
         "dbtrawl: no frame on eth0 matched port 3306 and (host 10.0.0.7) <TCP ports seen: 3307 "
         "(240 frames), 51234 (12 frames), 22 (1 frame)>\n"},
        {{"eth0", "port 3306", false, 3306, &ports, 10, 0},
         "dbtrawl: no frame on eth0 has matched port 3306 for 10 s <TCP ports seen: 3307 (240 "
         "frames), 51234 (12 frames), 22 (1 frame)>\n"},
        {{"eth0", "port 3306", false, 3306, &ports, 0, 10},
         "dbtrawl: no frame on eth0 matched port 3306 <TCP ports seen in its first 10 s: 3307 (240 "
         "frames), 51234 (12 frames), 22 (1 frame)>\n"},
        {{"any", "port 3306", false, 3306, &none, 0, 0},
         "dbtrawl: no frame on any matched port 3306 <no TCP frames seen>\n"},
        {{"eth1", "port 3306", false, 3306, nullptr, 0, 0},
         "dbtrawl: no frame on eth1 matched port 3306 <no TCP frames seen>\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nothing_seen_live("dbtrawl", c.seen), c.line);
    // More than five ports: the five most frequent, then an ellipsis.
    for (uint16_t p = 1000; p < 1006; ++p)
        ports[p] = 2;
    EXPECT_EQ(nothing_seen_live("dbtrawl", {"eth0", "port 3306", false, 3306, &ports, 0, 0}),
              "dbtrawl: no frame on eth0 matched port 3306 <TCP ports seen: 3307 (240 frames), "
              "51234 (12 frames), 1000 (2 frames), 1001 (2 frames), 1002 (2 frames), ...>\n");
}

} // namespace
} // namespace dbtrawl::test
