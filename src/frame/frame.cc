#include "frame/frame.h"

#include <cstring>
#include <pcap/dlt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "conn/context.h"
#include "conn/prefix.h"
#include "connection/connection.h"
#include "decrypted/decrypted.h"
#include "metrics/metrics.h"
#include "options/options.h"
#include "output/sink.h"
#include "stream/stream.h"

namespace dbtrawl {

namespace {

static_assert(DLT_EN10MB == 1, "a new capture context decodes Ethernet frames");

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86dd;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88a8;
constexpr uint16_t kEtherQinQOld = 0x9100;
constexpr uint8_t kProtoTcp = 6;
// IPv6 extension headers passed over on the way to TCP; a fragment is
// skipped like an IPv4 fragment.
constexpr uint8_t kIp6HopByHop = 0;
constexpr uint8_t kIp6Routing = 43;
constexpr uint8_t kIp6Fragment = 44;
constexpr uint8_t kIp6DestOptions = 60;
constexpr size_t kIp6Header = 40;

uint16_t be16(Bytes b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t be32(Bytes b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

struct Network {
    size_t offset = 0; // of the network header; 0: none that is read
    uint16_t type = 0;
};

// The network header behind the link header (the filter also passes frames
// this program does not read: UDP, ARP, other ports behind IPv6 options).
Network network_header(Context& ctx, Bytes f) {
    Network n;
    switch (ctx.link_type) {
    case DLT_EN10MB:
        if (f.size() < 14) return n;
        n.offset = 14;
        n.type = be16(f, 12);
        while (n.type == kEtherVlan || n.type == kEtherQinQ || n.type == kEtherQinQOld) {
            if (f.size() < n.offset + 4) return Network{};
            n.type = be16(f, n.offset + 2);
            n.offset += 4;
        }
        break;
    case DLT_LINUX_SLL:
        if (f.size() < 16) return n;
        n.offset = 16;
        n.type = be16(f, 14);
        break;
    case DLT_LINUX_SLL2:
        if (f.size() < 20) return n;
        n.offset = 20;
        n.type = be16(f, 0);
        break;
    default:
        return n;
    }
    if (n.type != kEtherIPv4 && n.type != kEtherIPv6) return Network{};
    return n;
}

// The addresses and ports of a frame's segment, and what the stream layer
// takes of it.
struct Segment {
    ClientAddr src;
    ClientAddr dst;
    uint16_t sport = 0;
    uint16_t dport = 0;
    TcpSegment tcp;
};

// Where the TCP header starts and where the datagram ends, as the network
// header says.
struct Datagram {
    size_t tcp = 0;
    size_t end = 0;
};

// IPv4: false for anything but a whole, unfragmented datagram carrying TCP.
bool read_ipv4(Bytes f, size_t ip, Segment& s, Datagram& d) {
    if (f.size() < ip + 20) return false;
    if ((f[ip] >> 4) != 4 || f[ip + 9] != kProtoTcp) return false;
    size_t ip_hl = static_cast<size_t>(f[ip] & 0x0f) * 4;
    s.tcp.ip_len = be16(f, ip + 2);
    // A fragment carries no TCP header of its own (or only part of the payload).
    if ((be16(f, ip + 6) & 0x3fff) != 0) return false;
    if (ip_hl < 20 || s.tcp.ip_len < ip_hl + 20 || f.size() < ip + ip_hl + 20) return false;
    s.tcp.ip_id = be16(f, ip + 4);
    std::memcpy(s.src.addr.data(), f.data() + ip + 12, 4);
    std::memcpy(s.dst.addr.data(), f.data() + ip + 16, 4);
    d.tcp = ip + ip_hl;
    d.end = ip + s.tcp.ip_len;
    return true;
}

// IPv6, with its hop-by-hop, routing and destination options passed over.
bool read_ipv6(Bytes f, size_t ip, Segment& s, Datagram& d) {
    if (f.size() < ip + kIp6Header || (f[ip] >> 4) != 6) return false;
    const size_t payload_len = be16(f, ip + 4);
    uint8_t next = f[ip + 6];
    s.src.v6 = s.dst.v6 = true;
    std::memcpy(s.src.addr.data(), f.data() + ip + 8, 16);
    std::memcpy(s.dst.addr.data(), f.data() + ip + 24, 16);
    s.tcp.ip_len = static_cast<uint16_t>(std::min<size_t>(kIp6Header + payload_len, UINT16_MAX));
    d.end = ip + kIp6Header + payload_len;
    size_t at = ip + kIp6Header;
    while (next == kIp6HopByHop || next == kIp6Routing || next == kIp6DestOptions) {
        if (f.size() < at + 2) return false;
        next = f[at];
        at += (size_t{f[at + 1]} + 1) * 8;
    }
    if (next == kIp6Fragment) return false;
    if (next != kProtoTcp || at + 20 > d.end || f.size() < at + 20) return false;
    d.tcp = at;
    return true;
}

// Reads the network and TCP headers; false for anything that is not TCP
// over IPv4 or IPv6 within the frame's bytes. A frame the capture cut short
// (captured below its length on the wire) keeps what was captured of the
// payload, the rest being counted as cut; one whose length on the wire is
// shorter than its headers say is malformed.
bool read_segment(Context& ctx, Bytes f, uint32_t wire_len, Segment& s) {
    const Network n = network_header(ctx, f);
    if (n.offset == 0) return false;
    Datagram d;
    if (n.type == kEtherIPv4 ? !read_ipv4(f, n.offset, s, d) : !read_ipv6(f, n.offset, s, d))
        return false;
    const size_t tcp_hl = static_cast<size_t>(f[d.tcp + 12] >> 4) * 4;
    if (tcp_hl < 20 || d.tcp + tcp_hl > d.end || f.size() < d.tcp + tcp_hl) return false;
    if (f.size() < d.end) {
        if (wire_len < d.end || f.size() >= wire_len) return false;
        s.tcp.cut = static_cast<uint32_t>(d.end - f.size());
        d.end = f.size();
    }
    s.sport = be16(f, d.tcp);
    s.dport = be16(f, d.tcp + 2);
    s.tcp.seq = be32(f, d.tcp + 4);
    s.tcp.ack = be32(f, d.tcp + 8);
    s.tcp.flags = f[d.tcp + 13];
    s.tcp.payload = f.subspan(d.tcp + tcp_hl, d.end - d.tcp - tcp_hl);
    return true;
}

void print_ctrl_flags(Context& ctx, uint8_t flags) {
    Sink& o = ctx.out;
    if (flags & TH_SYN) o.put("SYN ");
    if (flags & TH_FIN) o.put("FIN ");
    if (flags & TH_RST) o.put("RST ");
    if (flags & TH_ACK) o.put("ACK ");
    o.put('\n');
}

// The first time a new connection finds the table full, standard error says
// how to make room.
void note_full_table(Context& ctx) {
    if (ctx.full_table_noted) return;
    ctx.full_table_noted = true;
    note(ctx, "the connection table is full (" + std::to_string(ctx.op.max_connections) +
                  " connections): connections beyond it are not decoded; raise the "
                  "limit with --max-connections N");
}

// A segment without payload: shown with --tcp-ctrl; its acknowledgement
// and SYN go to the connection's streams. A SYN claims a record (its
// sequence number starts the stream), one that a full table gives up before
// any connection's with data; other control segments never claim one.
void control_segment(Context& ctx, const TcpSegment& ts, const ClientAddr& client) {
    const int64_t now = ts.time;
    if (ctx.op.tcp_ctrl) {
        print_prefix(ctx, client, ts.origin, now);
        if (ctx.op.net_hdrs) print_net_hdrs(ctx, ts.ip_len, ts.ip_id, ts.seq, ts.ack);
        print_ctrl_flags(ctx, ts.flags);
    }
    conn_tag* t = nullptr;
    if (ts.flags & TH_SYN) {
        // A new connection on the port of one closed lately.
        forget_closed(ctx, client);
        t = claim_tag(ctx, client, now, true);
        if (t == nullptr) metrics_refused(ctx, client);
    } else if ((t = find_tag(ctx, client)) != nullptr) {
        touch(ctx, *t, now);
    }
    if (t == nullptr) return;
    connection_segment(ctx, *t, ts);
    end_if_over(ctx, *t, ts);
}

// A segment of the port to its connection: a control segment, or one with
// data, which may claim a record.
void route_segment(Context& ctx, const TcpSegment& ts, const ClientAddr& client) {
    if (ts.payload.empty() && ts.cut == 0) return control_segment(ctx, ts, client);
    const int64_t time_us = ts.time;
    conn_tag* t = find_tag(ctx, client);
    if (t != nullptr) {
        touch(ctx, *t, time_us);
    } else {
        // Sent again after its connection's quit or FIN: nothing new.
        const ClosedStreams* closed = closed_streams(ctx, client, time_us);
        if (closed != nullptr && is_late_segment(*closed, ts))
            return show_retransmission(ctx, client, ts);
        if (closed != nullptr && closed->tls) return show_closing_tls(ctx, client, ts);
        if (closed != nullptr) forget_closed(ctx, client);
        t = claim_tag(ctx, client, time_us, false);
    }
    if (t == nullptr) {
        print_prefix(ctx, client, ts.origin, time_us);
        ctx.out.put("Out of tracking tags; can't track any more connections.\n");
        note_full_table(ctx);
        metrics_refused(ctx, client);
        return;
    }
    carries_data(ctx, *t);
    connection_segment(ctx, *t, ts);
    end_if_over(ctx, *t, ts);
}

} // namespace

bool link_type_supported(int dlt) {
    return dlt == DLT_EN10MB || dlt == DLT_LINUX_SLL || dlt == DLT_LINUX_SLL2;
}

void set_link_type(Context& ctx, int dlt) {
    ctx.link_type = dlt;
}

bool tcp_ports(Context& ctx, Bytes frame, uint32_t wire_len, uint16_t& sport, uint16_t& dport) {
    Segment s;
    if (!read_segment(ctx, frame, wire_len, s)) return false;
    sport = s.sport;
    dport = s.dport;
    return true;
}

size_t frame_flow(Context& ctx, Bytes frame, uint32_t wire_len) {
    FrameFlow flow;
    frame_flow(ctx, frame, wire_len, flow);
    return flow.hash;
}

bool frame_flow(Context& ctx, Bytes frame, uint32_t wire_len, FrameFlow& flow) {
    Segment s;
    if (wire_len > kSnapLen || !read_segment(ctx, frame, wire_len, s)) return false;
    flow.from_server = s.sport == ctx.op.port_num;
    flow.client = flow.from_server ? s.dst : s.src;
    flow.client.port = flow.from_server ? s.dport : s.sport;
    flow.hash = ClientHash{}(flow.client);
    flow.flags = s.tcp.flags;
    // The filter lets IPv6 with extension headers through whatever its ports.
    return flow.from_server || s.dport == ctx.op.port_num;
}

namespace {

void decode_frame(Context& ctx, Bytes frame, uint32_t wire_len, int64_t time_us) {
    Sink& o = ctx.out;
    if (wire_len > kSnapLen) {
        o.put("Captured packet too large: ");
        o.num(wire_len);
        o.put(" bytes\nMax capture packet size: ");
        o.num(kSnapLen);
        o.put(" bytes\n");
        return;
    }
    Segment s;
    if (!read_segment(ctx, frame, wire_len, s)) return;
    // The filter lets IPv6 with extension headers through whatever its ports.
    if (s.sport != ctx.op.port_num && s.dport != ctx.op.port_num) return;

    TcpSegment& ts = s.tcp;
    ts.time = time_us;
    ts.origin = s.sport == ctx.op.port_num ? ORIGIN_SERVER : ORIGIN_CLIENT;
    ClientAddr client = ts.origin == ORIGIN_SERVER ? s.dst : s.src;
    // Ports are kept as they stand in the frame, in network byte order.
    const uint16_t port = ts.origin == ORIGIN_SERVER ? s.dport : s.sport;
    client.port = static_cast<uint16_t>(port >> 8 | port << 8);
    if (!writing_decrypted()) return route_segment(ctx, ts, client);
    const SegmentHead head{
        client, ts.origin == ORIGIN_SERVER ? s.src : s.dst, ts.origin, ts.flags, ts.seq,
        ts.ack, !ts.payload.empty() || ts.cut != 0,         time_us};
    begin_written_segment(ctx, head);
    route_segment(ctx, ts, client);
    end_written_segment(ctx, head, find_tag(ctx, client) != nullptr);
}

} // namespace

void proc_frame(Context& ctx, Bytes frame, uint32_t wire_len, int64_t time_us) {
    decode_frame(ctx, frame, wire_len, time_us);
    // Connections begin and end in many places (a quit, a FIN, a full
    // table): the count is taken after every frame.
    metrics_connections(ctx);
}

} // namespace dbtrawl
