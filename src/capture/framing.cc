#include <cstring>

#include "capture/capture.h"
#include "state/state.h"

namespace dbtrawl {

uint32_t total_mysql_pkts = 0;
uint32_t total_mysql_bytes = 0;

namespace {

// Keeps the bytes from offset on as the connection's partial packet. The data
// may already be the record's own buffer (a joined segment), hence memmove.
int save_partial(conn_tag& t, Bytes data, size_t offset) {
    Bytes rest = data.subspan(offset);
    // A record released by a quit command earlier in this segment belongs to
    // nobody: what its client left unfinished must not reach the next one.
    if (t.ip != 0) {
        if (data.data() == t.frag.data()) {
            std::memmove(t.frag.data(), rest.data(), rest.size());
            t.frag.resize(rest.size());
        } else {
            t.frag.assign(rest.begin(), rest.end());
        }
        t.frag_pending = 1;
    }
    out().put("::FRAGMENT END::\n");
    return PKT_FRAGMENTED;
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
        if (offset == data.size()) return result;
        if (result == PKT_HANDLED) t.last_origin = t.origin;
        o.put('\t');
    }
}

} // namespace dbtrawl
