#include <algorithm>
#include <cstring>

#include "capture/capture.h"
#include "state/state.h"

namespace dbtrawl {

uint32_t total_mysql_pkts = 0;
uint32_t total_mysql_bytes = 0;

void trim_partial(conn_tag& t) {
    if (!t.frag_pending && t.frag.capacity() > kPartialKeep) std::vector<uint8_t>().swap(t.frag);
}

namespace {

// Memory held by the partial packets of all connections but one.
size_t held_elsewhere(const conn_tag& self) {
    size_t n = 0;
    for (const conn_tag& t : tags)
        if (&t != &self) n += t.frag.capacity();
    return n;
}

// Keeps the bytes from offset on as the connection's partial packet. The data
// may already be the record's own buffer (a joined segment), hence memmove.
int save_partial(conn_tag& t, Bytes data, size_t offset) {
    Bytes rest = data.subspan(offset);
    // A record released by a quit command earlier in this segment belongs to
    // nobody: what its client left unfinished must not reach the next one.
    if (t.ip == 0) {
        out().put("::FRAGMENT END::\n");
        return PKT_FRAGMENTED;
    }
    if (data.data() == t.frag.data()) {
        std::memmove(t.frag.data(), rest.data(), rest.size());
        t.frag.resize(rest.size());
    } else {
        t.frag.assign(rest.begin(), rest.end());
    }
    if (rest.size() >= 4 && t.frag.capacity() + held_elsewhere(t) > kPartialBudget) {
        // Too much is waiting already: give this packet up, but keep the
        // stream in step by skipping the rest of it as it arrives.
        size_t claimed = 4 + (rest[0] | size_t{rest[1]} << 8 | size_t{rest[2]} << 16);
        t.skip_bytes = static_cast<uint32_t>(claimed - rest.size());
        std::vector<uint8_t>().swap(t.frag);
        out().put("::FRAGMENT DROPPED::\n");
        return PKT_FRAGMENTED;
    }
    t.frag_pending = 1;
    out().put("::FRAGMENT END::\n");
    return PKT_FRAGMENTED;
}

// Passes over the bytes of a dropped packet; false when the segment holds
// nothing else.
bool skip_dropped(conn_tag& t, Bytes& data) {
    size_t n = std::min<size_t>(t.skip_bytes, data.size());
    t.skip_bytes -= static_cast<uint32_t>(n);
    data = data.subspan(n);
    out().put(data.empty() ? "::FRAGMENT SKIPPED::\n" : "::FRAGMENT SKIPPED::\n\t");
    return !data.empty();
}

void print_header(uint8_t id, uint32_t len) {
    Sink& o = out();
    o.put("ID ");
    o.num(id);
    o.put(" len ");
    o.num(len);
    o.put(' ');
}

} // namespace

int multi_pkts(Bytes data) {
    conn_tag& t = *tag;
    Sink& o = out();
    if (t.skip_bytes > 0 && !skip_dropped(t, data)) return PKT_FRAGMENTED;
    if (t.frag_pending) {
        // Join in the record's own buffer: a packet spread over many segments
        // then costs one copy of each segment, not one of everything so far.
        t.frag_pending = 0;
        o.put("\n\t::FRAGMENT START::\n\t");
        t.frag.insert(t.frag.end(), data.begin(), data.end());
        data = Bytes(t.frag.data(), t.frag.size());
    }
    int result = PKT_UNHANDLED;
    size_t offset = 0;
    for (;;) {
        size_t left = data.size() - offset;
        if (left < 4) return save_partial(t, data, offset);
        const uint8_t* h = data.data() + offset;
        uint32_t len = h[0] | static_cast<uint32_t>(h[1]) << 8 | static_cast<uint32_t>(h[2]) << 16;
        uint8_t id = h[3];
        if (4 + static_cast<size_t>(len) > left) return save_partial(t, data, offset);

        t.pkt_id = id;
        if (!op.no_mysql_hdrs) print_header(id, len);
        total_mysql_pkts += 1;
        total_mysql_bytes += len + 4;
        if (len > 0) {
            result = parse_pkt(data.subspan(offset + 4, len));
        } else {
            o.put("ID ");
            o.num(id);
            o.put(" Zero-length MySQL packet ");
        }
        o.put('\n');
        t.last_pkt_id = id;
        offset += 4 + static_cast<size_t>(len);
        if (offset == data.size()) {
            trim_partial(t);
            return result;
        }
        if (result == PKT_HANDLED) t.last_origin = t.origin;
        o.put('\t');
    }
}

} // namespace dbtrawl
