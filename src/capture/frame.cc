#include "capture/frame.h"

#include <cstring>
#include <pcap/dlt.h>

#include "conn/context.h"
#include "framing/framing.h"
#include "options/options.h"
#include "state/state.h"

namespace dbtrawl {

namespace {

static_assert(DLT_EN10MB == 1, "a new capture context decodes Ethernet frames");

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88a8;
constexpr uint16_t kEtherQinQOld = 0x9100;
constexpr uint8_t kProtoTcp = 6;

enum TcpFlags : uint8_t { TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_ACK = 0x10 };

uint16_t be16(Bytes b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t be32(Bytes b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

uint32_t raw32(Bytes b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Offset of the IPv4 header behind the link header, or 0 when the frame does
// not carry IPv4 (the "port N" filter also passes IPv6, UDP and ARP).
size_t ipv4_offset(Bytes f) {
    size_t off;
    uint16_t type;
    switch (ctx().link_type) {
    case DLT_EN10MB:
        if (f.size() < 14) return 0;
        off = 14;
        type = be16(f, 12);
        while (type == kEtherVlan || type == kEtherQinQ || type == kEtherQinQOld) {
            if (f.size() < off + 4) return 0;
            type = be16(f, off + 2);
            off += 4;
        }
        break;
    case DLT_LINUX_SLL:
        if (f.size() < 16) return 0;
        off = 16;
        type = be16(f, 14);
        break;
    case DLT_LINUX_SLL2:
        if (f.size() < 20) return 0;
        off = 20;
        type = be16(f, 0);
        break;
    default:
        return 0;
    }
    return type == kEtherIPv4 ? off : 0;
}

struct Segment {
    uint32_t src_ip;
    uint32_t dst_ip;
    uint16_t sport;
    uint16_t dport;
    uint16_t ip_len;
    uint16_t ip_id;
    uint32_t seq;
    uint32_t ack;
    uint8_t flags;
    Bytes payload;
};

// Reads the IPv4 and TCP headers; false for anything that is not a whole,
// unfragmented IPv4 datagram carrying TCP within the captured bytes.
bool read_segment(Bytes f, Segment& s) {
    size_t ip = ipv4_offset(f);
    if (ip == 0 || f.size() < ip + 20) return false;
    if ((f[ip] >> 4) != 4 || f[ip + 9] != kProtoTcp) return false;
    size_t ip_hl = static_cast<size_t>(f[ip] & 0x0f) * 4;
    s.ip_len = be16(f, ip + 2);
    // A fragment carries no TCP header of its own (or only part of the payload).
    if ((be16(f, ip + 6) & 0x3fff) != 0) return false;
    if (ip_hl < 20 || s.ip_len < ip_hl + 20 || f.size() < ip + s.ip_len) return false;
    size_t tcp = ip + ip_hl;
    size_t tcp_hl = static_cast<size_t>(f[tcp + 12] >> 4) * 4;
    if (tcp_hl < 20 || ip_hl + tcp_hl > s.ip_len) return false;
    s.ip_id = be16(f, ip + 4);
    s.src_ip = raw32(f, ip + 12);
    s.dst_ip = raw32(f, ip + 16);
    s.sport = be16(f, tcp);
    s.dport = be16(f, tcp + 2);
    s.seq = be32(f, tcp + 4);
    s.ack = be32(f, tcp + 8);
    s.flags = f[tcp + 13];
    s.payload = f.subspan(tcp + tcp_hl, s.ip_len - ip_hl - tcp_hl);
    return true;
}

void print_addr(uint32_t network_order, uint16_t port) {
    Sink& o = out();
    const auto* b = reinterpret_cast<const uint8_t*>(&network_order);
    for (int i = 0; i < 4; ++i) {
        if (i) o.put('.');
        o.num(b[i]);
    }
    o.put('.');
    o.num(port);
}

void print_prefix(const Segment& s, uint8_t origin) {
    Sink& o = out();
    if (origin == ORIGIN_SERVER) {
        o.put("server > ");
        print_addr(s.dst_ip, s.dport);
        o.put(": ");
    } else {
        print_addr(s.src_ip, s.sport);
        o.put(" > server: ");
    }
}

void print_net_hdrs(const Segment& s) {
    Sink& o = out();
    o.put("(IP len ");
    o.num(s.ip_len);
    o.put(" id ");
    o.num(s.ip_id);
    o.put(" TCP seq ");
    o.num(s.seq);
    o.put(" ack ");
    o.num(s.ack);
    o.put(") ");
}

void print_ctrl_flags(uint8_t flags) {
    Sink& o = out();
    if (flags & TH_SYN) o.put("SYN ");
    if (flags & TH_FIN) o.put("FIN ");
    if (flags & TH_RST) o.put("RST ");
    if (flags & TH_ACK) o.put("ACK ");
    o.put('\n');
}

} // namespace

bool link_type_supported(int dlt) {
    return dlt == DLT_EN10MB || dlt == DLT_LINUX_SLL || dlt == DLT_LINUX_SLL2;
}

void set_link_type(int dlt) {
    ctx().link_type = dlt;
}

void proc_frame(Bytes frame, uint32_t wire_len) {
    Sink& o = out();
    if (wire_len > kSnapLen) {
        o.put("Captured packet too large: ");
        o.num(wire_len);
        o.put(" bytes\nMax capture packet size: ");
        o.num(kSnapLen);
        o.put(" bytes\n");
        return;
    }
    Segment s;
    if (!read_segment(frame, s)) return;

    uint8_t origin = s.sport == op.port_num ? ORIGIN_SERVER : ORIGIN_CLIENT;
    uint32_t client_ip = origin == ORIGIN_SERVER ? s.dst_ip : s.src_ip;
    // Ports are kept as they stand in the frame, in network byte order.
    uint16_t client_port_host = origin == ORIGIN_SERVER ? s.dport : s.sport;
    uint16_t client_port = static_cast<uint16_t>(client_port_host >> 8 | client_port_host << 8);
    bool closes = (s.flags & (TH_FIN | TH_RST)) != 0;

    if (s.payload.empty()) {
        // A control segment never claims a slot, so connections that only
        // open and close cannot fill the table.
        if (op.tcp_ctrl) {
            print_prefix(s, origin);
            if (op.net_hdrs) print_net_hdrs(s);
            print_ctrl_flags(s.flags);
        }
        if (closes) {
            conn_tag* t = find_tag(client_ip, client_port);
            remove_tag(t);
            if (t != nullptr) trim_partial(*t);
        }
        return;
    }

    print_prefix(s, origin);
    tag = get_tag(client_ip, client_port);
    if (tag == nullptr) {
        o.put("Out of tracking tags; can't track any more connections.\n");
        return;
    }
    if (op.net_hdrs) print_net_hdrs(s);
    // Compressed packets and TLS records may be cut anywhere: their
    // segments are never too small.
    const Transport& transport = tag->transport;
    if (s.payload.size() < 5 && !transport.tls && !transport.compressed && !transport.broken) {
        o.put("MySQL packet is too small: ");
        o.num(s.payload.size());
        o.put(" bytes\n");
    } else {
        tag->origin = origin;
        if (multi_pkts(s.payload) == PKT_HANDLED) tag->last_origin = tag->origin;
    }
    // The connection is over once either side closes it: its slot is free
    // for the next client, whether or not a quit command was seen.
    if (closes) {
        remove_tag(tag);
        trim_partial(*tag);
    }
}

} // namespace dbtrawl
