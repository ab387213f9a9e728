#include "decrypted/decrypted.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "conn/table.h"
#include "options/options.h"

namespace dbtrawl {

namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPush = 0x08;
constexpr uint8_t kAck = 0x10;

constexpr size_t kEther = 14;
constexpr size_t kIp4 = 20;
constexpr size_t kIp6 = 40;
constexpr size_t kTcp = 20;
// A frame's payload at most: an IPv4 datagram and an IPv6 payload both fit
// in 16 bits with their headers.
constexpr size_t kMaxPayload = 65000;
// An SSL request is 36 bytes; a segment that brings more with it is held
// only up to this.
constexpr size_t kMaxHeldRequest = 4096;
// CLIENT_SSL in the second byte of the login reply's capabilities.
constexpr uint8_t kClientSslBit = 0x08;

// One direction of a connection as written.
struct Side {
    bool started = false;
    bool fin = false;
    uint32_t next = 0;  // sequence number of its next byte written
    uint32_t acked = 0; // the acknowledgement it last sent
    uint16_t ip_id = 0;
    // Inside a decrypted login: where the packet in hand stands.
    std::array<uint8_t, 4> header{};
    uint8_t header_have = 0;
    uint32_t body_left = 0;
    uint32_t body_at = 0;
};

struct Flow {
    ClientAddr server;
    std::array<Side, 2> sides; // the server's, then the client's
    int64_t last_seen = 0;
    // The client's SSL request, until the connection's TLS is settled.
    std::vector<uint8_t> ssl_request;
    int64_t ssl_request_time = 0;
    bool holding_request = false;
    // The login inside TLS is being renumbered (until the first command).
    bool renumbering = false;
    bool login_reply_seen = false;
    Side& side(uint8_t dir) { return sides[dir == ORIGIN_SERVER ? 0 : 1]; }
};

struct Flows {
    uint64_t generation = 0;
    std::unordered_map<ClientAddr, Flow, ClientHash> by_client;
};

// Decoding threads write frames of their own connections at once; the file
// is handed over before they start and taken back after they end.
std::atomic<pcap_dumper_t*> file{nullptr};
std::atomic<uint64_t> generation{0};
std::mutex file_lock;

Flows& flows() {
    static thread_local Flows f;
    const uint64_t now = generation.load(std::memory_order_relaxed);
    if (f.generation != now) {
        f.by_client.clear();
        f.generation = now;
    }
    return f;
}

uint8_t other(uint8_t dir) {
    return dir == ORIGIN_SERVER ? ORIGIN_CLIENT : ORIGIN_SERVER;
}

Flow* find_flow(const ClientAddr& client) {
    auto& all = flows().by_client;
    auto it = all.find(client);
    return it == all.end() ? nullptr : &it->second;
}

// Connections over (or idle) long enough are forgotten when the map is
// full: the longest idle first.
void make_room(Context& ctx, int64_t now) {
    auto& all = flows().by_client;
    const size_t limit = size_t{ctx.op.max_connections} + kMaxClosed;
    if (all.size() < limit) return;
    std::erase_if(all, [&](const auto& f) { return now - f.second.last_seen > kClosedMemory; });
    if (all.size() < limit) return;
    ClientAddr oldest;
    int64_t seen = INT64_MAX;
    for (const auto& [client, flow] : all)
        if (flow.last_seen < seen) {
            seen = flow.last_seen;
            oldest = client;
        }
    all.erase(oldest);
}

Flow& claim_flow(Context& ctx, const SegmentHead& s) {
    Flow* f = find_flow(s.client);
    if (f == nullptr) {
        make_room(ctx, s.time);
        f = &flows().by_client[s.client];
        f->server = s.server;
    }
    return *f;
}

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

// The Internet checksum's sum of 16-bit words, folded by the caller.
uint32_t sum_words(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16 != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

struct Ends {
    const ClientAddr& src;
    const ClientAddr& dst;
    uint16_t sport;
    uint16_t dport;
};

// Writes the network header behind the Ethernet one; gives the sum of the
// TCP pseudo-header its addresses and length make.
uint32_t put_ip(std::vector<uint8_t>& b, const Ends& e, size_t tcp_len, uint16_t id) {
    const size_t at = kEther;
    if (!e.src.v6) {
        b[at] = 0x45;
        put16(b, at + 2, static_cast<uint32_t>(kIp4 + tcp_len));
        put16(b, at + 4, id);
        put16(b, at + 6, 0x4000); // don't fragment
        b[at + 8] = 64;
        b[at + 9] = 6;
        std::copy_n(e.src.addr.begin(), 4, b.begin() + at + 12);
        std::copy_n(e.dst.addr.begin(), 4, b.begin() + at + 16);
        put16(b, at + 10, fold(sum_words(b.data() + at, kIp4, 0)));
        return sum_words(b.data() + at + 12, 8, 6 + static_cast<uint32_t>(tcp_len));
    }
    b[at] = 0x60;
    put16(b, at + 4, static_cast<uint32_t>(tcp_len));
    b[at + 6] = 6;
    b[at + 7] = 64;
    std::copy_n(e.src.addr.begin(), 16, b.begin() + at + 8);
    std::copy_n(e.dst.addr.begin(), 16, b.begin() + at + 24);
    return sum_words(b.data() + at + 8, 32, 6 + static_cast<uint32_t>(tcp_len));
}

struct Tcp {
    uint8_t flags;
    uint32_t seq;
    uint32_t ack;
    Bytes payload;
    int64_t time;
};

void write_frame(Context& ctx, const Flow& f, const ClientAddr& client, uint8_t dir, const Tcp& t,
                 uint16_t id) {
    const bool from_client = dir == ORIGIN_CLIENT;
    const auto client_port = static_cast<uint16_t>(client.port >> 8 | client.port << 8);
    const Ends e{from_client ? client : f.server, from_client ? f.server : client,
                 from_client ? client_port : ctx.op.port_num,
                 from_client ? ctx.op.port_num : client_port};
    const size_t ip = client.v6 ? kIp6 : kIp4;
    const size_t tcp_len = kTcp + t.payload.size();
    std::vector<uint8_t> b(kEther + ip + tcp_len);
    // Made-up, locally administered addresses: the server's ends in 1.
    const uint8_t dst_end = from_client ? 1 : 2, src_end = from_client ? 2 : 1;
    const std::array<uint8_t, 12> macs{0x02, 0, 0, 0, 0, dst_end, 0x02, 0, 0, 0, 0, src_end};
    std::copy(macs.begin(), macs.end(), b.begin());
    put16(b, 12, client.v6 ? 0x86dd : 0x0800);
    uint32_t sum = put_ip(b, e, tcp_len, id);
    const size_t at = kEther + ip;
    put16(b, at, e.sport);
    put16(b, at + 2, e.dport);
    put32(b, at + 4, t.seq);
    put32(b, at + 8, t.ack);
    b[at + 12] = (kTcp / 4) << 4;
    b[at + 13] = t.flags;
    put16(b, at + 14, 65535);
    std::copy(t.payload.begin(), t.payload.end(), b.begin() + static_cast<ptrdiff_t>(at + kTcp));
    put16(b, at + 16, fold(sum_words(b.data() + at, tcp_len, sum)));
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(t.time / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(t.time % 1000000);
    h.caplen = h.len = static_cast<uint32_t>(b.size());
    std::lock_guard lock(file_lock);
    pcap_dumper_t* to = file.load(std::memory_order_relaxed);
    if (to != nullptr) pcap_dump(reinterpret_cast<u_char*>(to), &h, b.data());
}

// A frame of the direction at its next sequence number, acknowledging
// whatever the other direction has written.
void send(Context& ctx, Flow& f, const ClientAddr& client, uint8_t dir, uint8_t flags,
          Bytes payload, int64_t time) {
    Side& s = f.side(dir);
    const Side& peer = f.side(other(dir));
    uint32_t ack = 0;
    if (peer.started) {
        flags |= kAck;
        ack = peer.next;
        s.acked = ack;
    }
    write_frame(ctx, f, client, dir, Tcp{flags, s.next, ack, payload, time}, ++s.ip_id);
    s.next += static_cast<uint32_t>(payload.size());
    if (flags & (kSyn | kFin)) s.next += 1;
}

// Inside a decrypted login the packets are numbered from where a plain
// login numbers them (the SSL request took number 1), and the login reply
// does not ask for SSL; the client's first command ends that.
void renumber_login(Flow& f, uint8_t dir, std::vector<uint8_t>& bytes) {
    Side& s = f.side(dir);
    for (size_t i = 0; i < bytes.size() && f.renumbering;) {
        if (s.body_left > 0) {
            const bool reply = dir == ORIGIN_CLIENT && !f.login_reply_seen;
            const auto n = static_cast<uint32_t>(std::min<size_t>(s.body_left, bytes.size() - i));
            // The capabilities' second byte, in this piece or a later one.
            if (reply && s.body_at <= 1 && s.body_at + n > 1)
                bytes[i + 1 - s.body_at] &= static_cast<uint8_t>(~kClientSslBit);
            s.body_at += n;
            s.body_left -= n;
            i += n;
            if (s.body_left == 0 && reply) f.login_reply_seen = true;
            continue;
        }
        s.header[s.header_have++] = bytes[i];
        if (s.header_have == 4) {
            s.header_have = 0;
            if (dir == ORIGIN_CLIENT && s.header[3] == 0) {
                f.renumbering = false;
                return;
            }
            if (bytes[i] > 0) --bytes[i];
            s.body_left = static_cast<uint32_t>(s.header[0] | s.header[1] << 8 | s.header[2] << 16);
            s.body_at = 0;
            if (s.body_left == 0 && dir == ORIGIN_CLIENT) f.login_reply_seen = true;
        }
        ++i;
    }
}

void write_held_request(Context& ctx, Flow& f, const ClientAddr& client) {
    if (!f.holding_request) return;
    f.holding_request = false;
    const std::vector<uint8_t> request = std::move(f.ssl_request);
    f.ssl_request.clear();
    for (size_t at = 0; at < request.size(); at += kMaxPayload) {
        const size_t n = std::min(kMaxPayload, request.size() - at);
        send(ctx, f, client, ORIGIN_CLIENT, kPush, Bytes(request.data() + at, n),
             f.ssl_request_time);
    }
}

} // namespace

void write_decrypted_to(pcap_dumper_t* to) {
    std::lock_guard lock(file_lock);
    file.store(to, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_relaxed);
}

bool writing_decrypted() {
    return file.load(std::memory_order_relaxed) != nullptr;
}

bool flush_decrypted() {
    std::lock_guard lock(file_lock);
    pcap_dumper_t* to = file.load(std::memory_order_relaxed);
    return to == nullptr || (pcap_dump_flush(to) == 0 && std::ferror(pcap_dump_file(to)) == 0);
}

void begin_written_segment(Context& ctx, const SegmentHead& s) {
    Flow& f = claim_flow(ctx, s);
    f.last_seen = s.time;
    Side& side = f.side(s.origin);
    if (s.flags & kSyn) {
        // A SYN of the client on a port used before: a new connection.
        if (s.origin == ORIGIN_CLIENT && side.started && side.next != s.seq + 1) {
            f = Flow{};
            f.server = s.server;
            f.last_seen = s.time;
        }
        Side& from = f.side(s.origin);
        Side& peer = f.side(other(s.origin));
        // The server's SYN sent again after its data: nothing to write.
        if (from.started && from.next != s.seq + 1 && s.origin == ORIGIN_SERVER) return;
        if (s.origin == ORIGIN_SERVER && !peer.started && (s.flags & kAck)) {
            peer.started = true;
            peer.next = s.ack;
        }
        from.started = true;
        from.next = s.seq;
        from.fin = false;
        send(ctx, f, s.client, s.origin, s.flags & (kSyn | kAck), {}, s.time);
        return;
    }
    if (!side.started) {
        side.started = true;
        side.next = s.seq;
    }
}

void end_written_segment(Context& ctx, const SegmentHead& s, bool followed) {
    Flow* f = find_flow(s.client);
    if (f == nullptr || (s.flags & kSyn)) return;
    Side& side = f->side(s.origin);
    if (s.flags & kRst) {
        send(ctx, *f, s.client, s.origin, kRst, {}, s.time);
        flows().by_client.erase(s.client);
        return;
    }
    if ((s.flags & kFin) && !followed && !side.fin) {
        write_held_request(ctx, *f, s.client);
        side.fin = true;
        send(ctx, *f, s.client, s.origin, kFin, {}, s.time);
        return;
    }
    const Side& peer = f->side(other(s.origin));
    if (!s.data && !(s.flags & kFin) && (s.flags & kAck) && peer.started && side.acked != peer.next)
        send(ctx, *f, s.client, s.origin, 0, {}, s.time);
}

void write_bytes(Context& ctx, const ClientAddr& client, uint8_t dir, Bytes bytes, int64_t time) {
    Flow* f = find_flow(client);
    if (f == nullptr || bytes.empty()) return;
    std::vector<uint8_t> copy;
    if (f->renumbering) {
        copy.assign(bytes.begin(), bytes.end());
        renumber_login(*f, dir, copy);
        bytes = Bytes(copy.data(), copy.size());
    }
    for (size_t at = 0; at < bytes.size(); at += kMaxPayload)
        send(ctx, *f, client, dir, kPush,
             bytes.subspan(at, std::min(kMaxPayload, bytes.size() - at)), time);
}

void write_gap(const ClientAddr& client, uint8_t dir, uint32_t n) {
    Flow* f = find_flow(client);
    if (f == nullptr) return;
    f->side(dir).next += n;
    // A packet the hole cut is not renumbered: the login is over as far as
    // the file can tell.
    f->renumbering = false;
}

void write_end(Context& ctx, const ClientAddr& client, uint8_t dir, bool fin, int64_t time) {
    Flow* f = find_flow(client);
    if (f == nullptr) return;
    write_held_request(ctx, *f, client);
    Side& side = f->side(dir);
    if (!fin || side.fin) return;
    side.fin = true;
    send(ctx, *f, client, dir, kFin, {}, time);
}

void hold_ssl_request(Context& ctx, const ClientAddr& client, Bytes bytes, int64_t time) {
    Flow* f = find_flow(client);
    if (f == nullptr) return;
    if (bytes.size() > kMaxHeldRequest) return write_bytes(ctx, client, ORIGIN_CLIENT, bytes, time);
    f->ssl_request.assign(bytes.begin(), bytes.end());
    f->ssl_request_time = time;
    f->holding_request = true;
}

void tls_decrypted(const ClientAddr& client) {
    Flow* f = find_flow(client);
    if (f == nullptr) return;
    f->holding_request = false;
    f->ssl_request.clear();
    f->renumbering = true;
    f->login_reply_seen = false;
    for (Side& s : f->sides) {
        s.header_have = 0;
        s.body_left = 0;
    }
}

void tls_opaque(Context& ctx, const ClientAddr& client) {
    Flow* f = find_flow(client);
    if (f != nullptr) write_held_request(ctx, *f, client);
}

} // namespace dbtrawl
