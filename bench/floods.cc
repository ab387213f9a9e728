// Writes a capture of one of the floods a hostile or broken peer can send,
// for bench/floods.sh to time dbtrawl-read on and measure its memory:
//
//   dbtrawl_floods holes [N]          one connection: N one-byte segments
//                                     behind a one-byte hole (200000)
//   dbtrawl_floods many_holes [C N]   C connections, each N one-byte
//                                     segments behind a hole (1000 1000)
//   dbtrawl_floods scattered [C N]    the same, a byte missing between each
//                                     two segments, so none are joined
//                                     (1000 1000)
//   dbtrawl_floods syns [N]           N SYNs of N clients (1000000)
//   dbtrawl_floods big_packets [C]    C connections, each the header and
//                                     first 60000 bytes of a 16 MiB packet
//                                     (1000)
//   dbtrawl_floods pipeline [N]       one connection: N commands in a row,
//                                     then their N replies (10000)
//
// The capture goes to standard output, its count of frames to standard
// error. Frames are stamped a microsecond
// apart, so no connection ever looks idle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/frames.h"

namespace {

using dbtrawl::frames::ACK;
using dbtrawl::frames::ByteVec;
using dbtrawl::frames::mysql_packet;
using dbtrawl::frames::PSH;
using dbtrawl::frames::Segment;
using dbtrawl::frames::SYN;

// Frames are written as they are made: a flood of a million frames is never
// held whole.
class CaptureOut {
  public:
    CaptureOut() { write(dbtrawl::frames::pcap_header()); }
    ~CaptureOut() { std::fprintf(stderr, "%u\n", index_); }
    CaptureOut(const CaptureOut&) = delete;
    CaptureOut& operator=(const CaptureOut&) = delete;
    void frame(const Segment& s, const ByteVec& payload) {
        write(dbtrawl::frames::pcap_record(dbtrawl::frames::ether_frame(s, payload), index_++));
    }

  private:
    static void write(const ByteVec& bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
            std::perror("dbtrawl_floods: writing the capture");
            std::exit(1);
        }
    }
    uint32_t index_ = 0;
};

// Client number i of many: 10.x.y.z, each with a port of its own.
Segment client(uint32_t i) {
    Segment s = dbtrawl::frames::from_client(static_cast<uint16_t>(10000 + i % 50000));
    const uint32_t host = i / 50000;
    s.src_ip = dbtrawl::frames::ip4(10, static_cast<uint8_t>(1 + (host >> 16)),
                                    static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host));
    return s;
}

Segment server_to(const Segment& c) {
    Segment s = dbtrawl::frames::from_server(c.sport);
    s.dst_ip = c.src_ip;
    return s;
}

void syn(CaptureOut& out, Segment s, uint32_t seq) {
    s.flags = SYN;
    s.seq = seq;
    s.ack = 0;
    out.frame(s, {});
}

// A SYN, then n one-byte segments from its second byte on: the first byte
// never comes, so every one of them is held.
void held_behind_hole(CaptureOut& out, Segment c, uint32_t n) {
    constexpr uint32_t kIsn = 1000;
    syn(out, c, kIsn);
    c.flags = PSH | ACK;
    for (uint32_t k = 0; k < n; ++k) {
        c.seq = kIsn + 2 + k;
        out.frame(c, ByteVec{static_cast<uint8_t>('a' + k % 26)});
    }
}

void holes(uint32_t n) {
    CaptureOut out;
    held_behind_hole(out, client(0), n);
}

// Round by round, so that every connection holds at once; step apart.
void many_holes(uint32_t connections, uint32_t n, uint32_t step) {
    CaptureOut out;
    constexpr uint32_t kIsn = 1000;
    for (uint32_t i = 0; i < connections; ++i)
        syn(out, client(i), kIsn);
    for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t i = 0; i < connections; ++i) {
            Segment c = client(i);
            c.seq = kIsn + 2 + k * step;
            out.frame(c, ByteVec{static_cast<uint8_t>('a' + k % 26)});
        }
    }
}

void syns(uint32_t n) {
    CaptureOut out;
    for (uint32_t i = 0; i < n; ++i)
        syn(out, client(i), 1000);
}

void big_packets(uint32_t connections) {
    CaptureOut out;
    constexpr size_t kFirst = 60000;
    for (uint32_t i = 0; i < connections; ++i) {
        Segment c = client(i);
        c.seq = 1000;
        // A COM_QUERY that says it is 16 MiB - 1 long: the rest never comes.
        ByteVec body(kFirst - 4, 'x');
        body[0] = 0x03;
        ByteVec p = mysql_packet(0, {});
        p[0] = p[1] = p[2] = 0xff;
        p.insert(p.end(), body.begin(), body.end());
        out.frame(c, p);
    }
}

void pipeline(uint32_t n) {
    CaptureOut out;
    Segment c = client(0);
    Segment s = server_to(c);
    c.seq = 1000;
    s.seq = 5000;
    const std::string query = "SELECT 1";
    ByteVec select{0x03};
    select.insert(select.end(), query.begin(), query.end());
    for (uint32_t k = 0; k < n; ++k) {
        out.frame(c, mysql_packet(0, select));
        c.seq = *c.seq + static_cast<uint32_t>(select.size() + 4);
    }
    // OK: no rows affected, no insert id, autocommit, no warnings.
    const ByteVec ok = mysql_packet(1, ByteVec{0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
    for (uint32_t k = 0; k < n; ++k) {
        s.ack = *c.seq;
        out.frame(s, ok);
        s.seq = *s.seq + static_cast<uint32_t>(ok.size());
    }
}

uint32_t arg(int argc, char** argv, int i, uint32_t fallback) {
    return argc > i ? static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    const std::string flood = argc > 1 ? argv[1] : "";
    if (flood == "holes") {
        holes(arg(argc, argv, 2, 200000));
    } else if (flood == "many_holes") {
        many_holes(arg(argc, argv, 2, 1000), arg(argc, argv, 3, 1000), 1);
    } else if (flood == "scattered") {
        many_holes(arg(argc, argv, 2, 1000), arg(argc, argv, 3, 1000), 2);
    } else if (flood == "syns") {
        syns(arg(argc, argv, 2, 1000000));
    } else if (flood == "big_packets") {
        big_packets(arg(argc, argv, 2, 1000));
    } else if (flood == "pipeline") {
        pipeline(arg(argc, argv, 2, 10000));
    } else {
        std::fprintf(stderr,
                     "usage: dbtrawl_floods holes [N] | many_holes [C N] | scattered [C N] | "
                     "syns [N] | big_packets [C] | pipeline [N]\n");
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
