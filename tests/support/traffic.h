// Busy traffic for the long runs: it makes the program use every buffer it
// keeps, so that a leak or a buffer that only grows shows.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {

// One round of traffic: more client connections at once than the table
// holds, each with its login, a text result set in one segment, a query
// split over three segments, now and then an Error or a query of 300 KB over
// many segments, and an end by FINs both ways, by RST, or by a quit with a
// packet left unfinished.
inline std::vector<ByteVec> busy_round(int round, int connections = 120) {
    struct Conv {
        uint16_t port;
        std::vector<std::pair<bool, ByteVec>> segs; // from server, payload
    };
    std::vector<Conv> convs;
    for (int c = 0; c < connections; ++c) {
        Conv v{static_cast<uint16_t>(20000 + c), {}};
        auto add = [&](bool server, const ByteVec& payload) {
            v.segs.push_back({server, payload});
        };
        add(true, mysql_packet(0, greeting()));
        add(false, mysql_packet(1, login_reply("app", "shop")));
        add(true, mysql_packet(2, ok_packet()));
        add(false, mysql_packet(0, command(3, "SELECT id, name FROM t" + std::to_string(round))));
        add(true,
            mysql_packet(1, lenenc_int(2)) + mysql_packet(2, field_def("shop", "t", "id", 3, 11)) +
                mysql_packet(3, field_def("shop", "t", "name", 253, 80)) +
                mysql_packet(4, end_packet()) +
                mysql_packet(5, lenenc_str("1") + lenenc_str("one")) +
                mysql_packet(6, lenenc_str("2") + ByteVec{0xfb}) + mysql_packet(7, end_packet()));
        ByteVec split =
            mysql_packet(0, command(3, "UPDATE t SET name = 'x' WHERE id = " + std::to_string(c)));
        add(false, ByteVec(split.begin(), split.begin() + 6));
        add(false, ByteVec(split.begin() + 6, split.begin() + 20));
        add(false, ByteVec(split.begin() + 20, split.end()));
        add(true, mysql_packet(1, ok_packet(1)));
        if (c % 7 == 0) {
            add(false, mysql_packet(0, command(3, "SELECT * FROM gone")));
            add(true,
                mysql_packet(1, error_packet(1146, "42S02", "Table 'shop.gone' doesn't exist")));
        }
        if (c % 40 == 0) {
            ByteVec big = mysql_packet(
                0, command(3, "INSERT INTO t VALUES ('" + std::string(300000, 'x') + "')"));
            for (size_t at = 0; at < big.size(); at += 1448)
                add(false,
                    ByteVec(big.begin() + static_cast<long>(at),
                            big.begin() + static_cast<long>(std::min(big.size(), at + 1448))));
            add(true, mysql_packet(1, ok_packet(1)));
        }
        if (c % 3 == 2) {
            ByteVec quit = mysql_packet(0, command(1));
            add(false, quit + ByteVec{0x10, 0x00}); // a packet that never finishes
        }
        convs.push_back(std::move(v));
    }

    // The conversations take turns, so that all of them are open at once.
    std::vector<ByteVec> frames;
    for (size_t step = 0;; ++step) {
        bool any = false;
        for (const Conv& v : convs) {
            if (step >= v.segs.size()) continue;
            any = true;
            const auto& [server, payload] = v.segs[step];
            frames.push_back(
                ether_frame(server ? from_server(v.port) : from_client(v.port), payload));
        }
        if (!any) break;
    }
    for (const Conv& v : convs) {
        Segment s = v.port % 3 == 1 ? from_server(v.port) : from_client(v.port);
        s.flags = v.port % 3 == 1 ? (RST | ACK) : (FIN | ACK);
        frames.push_back(ether_frame(s, {}));
    }
    // The server closes its side of those the client closed.
    for (const Conv& v : convs) {
        if (v.port % 3 == 1) continue;
        Segment s = from_server(v.port);
        s.flags = FIN | ACK;
        frames.push_back(ether_frame(s, {}));
    }
    return frames;
}

// Writes a classic pcap file of the given rounds of busy traffic.
inline void write_busy_capture(const std::string& path, int rounds) {
    std::ofstream f(path, std::ios::binary);
    auto put = [&](const ByteVec& b) {
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    put(frames::pcap_header());
    uint32_t index = 0;
    for (int r = 0; r < rounds; ++r)
        for (const ByteVec& frame : busy_round(r))
            put(frames::pcap_record(frame, index++));
}

} // namespace dbtrawl::test
