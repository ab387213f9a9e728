#include <algorithm>
#include <cstring>

#include "capture/capture.h"
#include "capture/compress.h"
#include "decode/wire.h"
#include "state/state.h"

namespace dbtrawl {

uint64_t total_mysql_pkts = 0;
uint64_t total_mysql_bytes = 0;

void trim_partial(conn_tag& t) {
    if (!t.frag_pending && t.frag.capacity() > kPartialKeep) std::vector<uint8_t>().swap(t.frag);
    if (!t.zfrag_pending && t.zfrag.capacity() > kPartialKeep) std::vector<uint8_t>().swap(t.zfrag);
}

namespace {

// A compressed packet's header: 3-byte payload length, sequence id, and the
// 3-byte length of the payload inflated (0 for a payload sent as it is).
constexpr size_t kCompressedHeader = 7;

// TLS records: content types 20 to 23 (cipher change, alert, handshake,
// application data), versions 3.0 (SSL 3) to 3.4, and at most 2^14 bytes of
// plaintext plus 2048 of cipher overhead.
constexpr uint8_t kTlsFirstType = 0x14;
constexpr uint8_t kTlsLastType = 0x17;
constexpr uint8_t kTlsMajor = 0x03;
constexpr uint8_t kTlsLastMinor = 0x04;
constexpr size_t kTlsRecordHeader = 5;
constexpr size_t kTlsMaxRecord = (1 << 14) + 2048;

// Where the output of one segment stands: its first packet or mark shares
// the line of the segment's prefix, every further one takes a line of its
// own that begins with a tab.
struct Line {
    bool need_tab = false;
    // The mark of skipped bytes is shown once per segment.
    bool skipped = false;
    // Bytes left unfinished by a record released within the segment.
    bool unfinished = false;
};

void begin_item(Line& line) {
    if (line.need_tab) out().put('\t');
}

void end_item(Line& line) {
    out().put('\n');
    line.need_tab = true;
}

size_t held(const conn_tag& t) {
    return t.frag.capacity() + t.zfrag.capacity();
}

// Memory held by the partial packets of all connections but one.
size_t held_elsewhere(const conn_tag& self) {
    size_t n = 0;
    for (const conn_tag& t : tags)
        if (&t != &self) n += held(t);
    return n;
}

bool over_budget(const conn_tag& t) {
    return held(t) + held_elsewhere(t) > kPartialBudget;
}

// Keeps the bytes of data from offset on in buf. The data may already be
// buf itself (a joined segment), hence memmove.
void keep(std::vector<uint8_t>& buf, Bytes data, size_t offset) {
    Bytes rest = data.subspan(offset);
    if (data.data() == buf.data()) {
        std::memmove(buf.data(), rest.data(), rest.size());
        buf.resize(rest.size());
    } else {
        buf.assign(rest.begin(), rest.end());
    }
}

// Keeps what the data leaves of a MySQL packet, to be joined to what comes next.
void save_partial(conn_tag& t, Bytes data, size_t offset, Line& line) {
    // A record released by a quit command earlier in this segment belongs to
    // nobody: what its client left unfinished must not reach the next one.
    if (t.ip == 0) {
        line.unfinished = true;
        return;
    }
    const size_t left = data.size() - offset;
    const size_t claimed = left >= 4 ? 4 + size_t{G3(data.subspan(offset))} : 0;
    keep(t.frag, data, offset);
    if (left >= 4 && over_budget(t)) {
        // Too much is waiting already: give this packet up, but keep the
        // stream in step by skipping the rest of it as it arrives.
        t.skip_bytes = static_cast<uint32_t>(claimed - left);
        std::vector<uint8_t>().swap(t.frag);
        begin_item(line);
        out().put("::FRAGMENT DROPPED::");
        end_item(line);
        return;
    }
    t.frag_pending = 1;
}

// Passes over the bytes of a dropped packet.
Bytes skip_dropped(conn_tag& t, Bytes data, Line& line) {
    size_t n = std::min<size_t>(t.skip_bytes, data.size());
    t.skip_bytes -= static_cast<uint32_t>(n);
    if (!line.skipped) {
        line.skipped = true;
        begin_item(line);
        out().put("::FRAGMENT SKIPPED::");
        end_item(line);
    }
    return data.subspan(n);
}

void print_header(uint8_t id, uint32_t len) {
    Sink& o = out();
    o.put("ID ");
    o.num(id);
    o.put(" len ");
    o.num(len);
    o.put(' ');
}

// Cuts a stretch of the MySQL packet stream into packets and dispatches
// them, the first joined to what an earlier stretch left unfinished, and
// keeps what this one leaves. A packet that changes the transport (the
// client asks for TLS, or a login that agreed on compression ends) stops
// the framing: the bytes behind it are returned, being no plain packets.
Bytes frame_packets(conn_tag& t, Bytes data, Line& line, int& result) {
    if (t.skip_bytes > 0 && !data.empty()) data = skip_dropped(t, data, line);
    if (data.empty()) return {};
    if (t.frag_pending) {
        // Join in the record's own buffer: a packet spread over many segments
        // then costs one copy of each segment, not one of everything so far.
        t.frag_pending = 0;
        t.frag.insert(t.frag.end(), data.begin(), data.end());
        data = Bytes(t.frag.data(), t.frag.size());
    }
    const bool was_compressed = t.compressed;
    size_t offset = 0;
    while (offset < data.size()) {
        Bytes rest = data.subspan(offset);
        const uint32_t len = G3(rest);
        if (rest.size() < 4 || 4 + size_t{len} > rest.size()) {
            save_partial(t, data, offset, line);
            return {};
        }
        const uint8_t id = rest[3];
        t.pkt_id = id;
        begin_item(line);
        if (!op.no_mysql_hdrs) print_header(id, len);
        total_mysql_pkts += 1;
        total_mysql_bytes += len + 4;
        if (len > 0) {
            result = parse_pkt(rest.subspan(4, len));
        } else {
            Sink& o = out();
            o.put("ID ");
            o.num(id);
            o.put(" Zero-length MySQL packet ");
        }
        end_item(line);
        t.last_pkt_id = id;
        // The next packet's direction rules see this one as handled.
        if (result == PKT_HANDLED) t.last_origin = t.origin;
        offset += 4 + size_t{len};
        if (t.tls || t.compressed != was_compressed) return data.subspan(offset);
    }
    return {};
}

// One line in place of bytes that are not decoded: TLS records, or the rest
// of a compressed stream that could not be followed.
void opaque_line(const conn_tag& t, size_t n, Line& line) {
    Sink& o = out();
    begin_item(line);
    o.put(t.tls ? "TLS data, " : "Compressed data, ");
    o.num(n);
    o.put(t.tls ? " bytes" : " bytes (not decoded)");
    end_item(line);
}

// From a compressed stream that cannot be followed nothing more is decoded:
// what waits in either layer is given up, and the line says why.
void begin_broken(conn_tag& t, Line& line) {
    t.zbroken = true;
    t.zfrag_pending = false;
    t.frag_pending = 0;
    t.skip_bytes = 0;
    begin_item(line);
    out().put("Compressed stream broken: ");
}

void report_inflate(conn_tag& t, const Inflated& r, size_t payload, uint32_t expected, Line& line) {
    Sink& o = out();
    begin_broken(t, line);
    switch (r.status) {
    case INFLATE_NO_MEMORY:
        o.put("no memory to inflate ");
        o.num(expected);
        o.put(" bytes");
        break;
    case INFLATE_WRONG_LENGTH:
        o.put("a payload inflates to ");
        if (r.produced > expected) {
            o.put("more than ");
            o.num(expected);
        } else {
            o.num(r.produced);
        }
        o.put(" bytes, its header says ");
        o.num(expected);
        break;
    default:
        o.put("a payload of ");
        o.num(payload);
        o.put(" bytes does not inflate");
        break;
    }
    end_item(line);
}

// Keeps what the data leaves of a compressed packet.
void save_compressed(conn_tag& t, Bytes data, size_t offset, Line& line) {
    const size_t left = data.size() - offset;
    const size_t claimed =
        left >= kCompressedHeader ? kCompressedHeader + size_t{G3(data.subspan(offset))} : 0;
    keep(t.zfrag, data, offset);
    if (left >= kCompressedHeader && over_budget(t)) {
        // Skipping the packet would not help: the MySQL packets it holds
        // would be lost, and with them the place where the next one begins.
        std::vector<uint8_t>().swap(t.zfrag);
        begin_broken(t, line);
        out().put("no room to hold a compressed packet of ");
        out().num(claimed);
        out().put(" bytes");
        end_item(line);
        return;
    }
    t.zfrag_pending = true;
}

// Cuts a segment of a compressed connection into compressed packets, joined
// to the one that an earlier segment left unfinished, and frames what each
// holds as the MySQL packet stream.
void frame_compressed(conn_tag& t, Bytes data, Line& line, int& result) {
    if (t.zfrag_pending) {
        t.zfrag_pending = false;
        t.zfrag.insert(t.zfrag.end(), data.begin(), data.end());
        data = Bytes(t.zfrag.data(), t.zfrag.size());
    }
    const bool zstd = agreed(t, CLIENT_ZSTD_COMPRESSION_ALGORITHM);
    size_t offset = 0;
    while (offset < data.size()) {
        Bytes rest = data.subspan(offset);
        const uint32_t len = G3(rest);
        if (rest.size() < kCompressedHeader || kCompressedHeader + size_t{len} > rest.size()) {
            save_compressed(t, data, offset, line);
            return;
        }
        const uint32_t inflated_len = G3(rest.subspan(4));
        Bytes payload = rest.subspan(kCompressedHeader, len);
        offset += kCompressedHeader + size_t{len};
        Bytes plain = payload;
        if (len == 0) {
            // Nothing inside: no MySQL packet to frame, but still its line.
            begin_item(line);
            out().put("Empty compressed packet");
            end_item(line);
            continue;
        }
        if (inflated_len != 0) {
            const Inflated r = inflate_payload(payload, inflated_len, zstd);
            if (r.status != INFLATE_OK) {
                report_inflate(t, r, payload.size(), inflated_len, line);
                return;
            }
            plain = r.data;
        }
        const size_t undecoded = frame_packets(t, plain, line, result).size();
        // After a quit the rest is nobody's.
        if (t.ip == 0) return;
        if (t.tls) {
            opaque_line(t, undecoded + (data.size() - offset), line);
            return;
        }
    }
}

bool tls_header_at(Bytes b, size_t at) {
    const size_t n = std::min(b.size() - at, size_t{3});
    if (n >= 1 && (b[at] < kTlsFirstType || b[at] > kTlsLastType)) return false;
    if (n >= 2 && b[at + 1] != kTlsMajor) return false;
    return n < 3 || b[at + 2] <= kTlsLastMinor;
}

// A capture that began after a connection switched to TLS shows its first
// segment as TLS records. Taken as such when the segment is a run of
// well-formed record headers and lengths, the last record possibly going on
// in later segments: a MySQL packet's 3-byte length would have to be one of
// a handful of values, and every later header of the run as right, to be
// mistaken for one. Being wrong here costs the decoding of one connection
// picked up in mid-conversation; being wrong the other way would frame a
// TLS connection's bytes as MySQL packets for as long as it lasts.
bool starts_as_tls(const conn_tag& t, Bytes data) {
    if (t.last_origin != 0 || t.state != STATE_NOT_CONNECTED || t.frag_pending ||
        data.size() < kTlsRecordHeader)
        return false;
    size_t at = 0;
    while (at < data.size()) {
        if (!tls_header_at(data, at)) return false;
        if (data.size() - at < kTlsRecordHeader) return true;
        const size_t len = size_t{data[at + 3]} << 8 | data[at + 4];
        if (len == 0 || len > kTlsMaxRecord) return false;
        at += kTlsRecordHeader + len;
    }
    return true;
}

} // namespace

int multi_pkts(Bytes data) {
    conn_tag& t = *tag;
    Line line;
    if (!t.tls && starts_as_tls(t, data)) t.tls = true;
    if (t.tls || t.zbroken) {
        t.frag_pending = 0;
        opaque_line(t, data.size(), line);
        return PKT_UNHANDLED;
    }
    if (t.frag_pending || t.zfrag_pending) out().put("\n\t::FRAGMENT START::\n\t");
    int result = PKT_UNHANDLED;
    if (t.compressed) {
        frame_compressed(t, data, line, result);
    } else {
        Bytes rest = frame_packets(t, data, line, result);
        if (!rest.empty() && t.tls) {
            opaque_line(t, rest.size(), line);
        } else if (!rest.empty()) {
            // Compressed packets follow the login's OK within the segment.
            // Their bytes may lie in the record's join buffer, which framing
            // them reuses: they move to the compressed layer's own first.
            t.zfrag.assign(rest.begin(), rest.end());
            t.zfrag_pending = true;
            frame_compressed(t, {}, line, result);
        }
    }
    trim_inflate();
    const bool pending = t.frag_pending || t.zfrag_pending;
    if (pending || line.unfinished) {
        begin_item(line);
        out().put("::FRAGMENT END::");
        end_item(line);
    }
    // Every segment's line is ended, whatever it held.
    if (!line.need_tab) out().put('\n');
    trim_partial(t);
    return pending || line.unfinished || t.skip_bytes > 0 ? PKT_FRAGMENTED : result;
}

} // namespace dbtrawl
