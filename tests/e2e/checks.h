// What the end-to-end tests compare: dbtrawl's output cut into connections
// and exchanges, the clients' logs, and the MySQL packets found in tcpdump's
// file independently of dbtrawl.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/wire_text.h"
#include "support/builders.h"

namespace dbtrawl::e2e {

using Problems = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Texts as dbtrawl prints them

inline std::vector<std::string> split(std::string_view text, std::string_view sep) {
    std::vector<std::string> parts;
    for (size_t at; (at = text.find(sep)) != std::string_view::npos;
         text.remove_prefix(at + sep.size()))
        parts.emplace_back(text.substr(0, at));
    parts.emplace_back(text);
    return parts;
}

// The lines of a text that ends with a newline.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines = split(text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// ---------------------------------------------------------------------------
// tcpdump's file

struct Frame {
    size_t record = 0; // where its record begins and ends in the file
    size_t record_end = 0;
    uint32_t wire_len = 0;
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
    bool ipv6 = false;
    std::string payload;
};

enum : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04 };

// The TCP frames (IPv4, and IPv6 without extension headers) of a classic
// pcap file of Ethernet frames (what tcpdump writes for the loopback and tap
// interfaces); a record cut off at the end (the file still being written)
// is left out.
inline std::vector<Frame> read_pcap(std::string_view file) {
    std::vector<Frame> frames;
    auto u8 = [&](size_t at) { return static_cast<uint8_t>(file[at]); };
    auto be16 = [&](size_t at) { return static_cast<uint16_t>(u8(at) << 8 | u8(at + 1)); };
    auto be32 = [&](size_t at) { return uint32_t{be16(at)} << 16 | be16(at + 2); };
    if (file.size() < 24) return frames;
    const bool swapped = u8(0) == 0xa1;
    auto hdr32 = [&](size_t at) {
        const uint32_t v = be32(at);
        return swapped ? v : __builtin_bswap32(v);
    };
    for (size_t at = 24; at + 16 <= file.size();) {
        const uint32_t caplen = hdr32(at + 8);
        const uint32_t wire_len = hdr32(at + 12);
        const size_t record = at;
        const size_t f = at + 16;
        at = f + caplen;
        if (at > file.size()) break;
        if (caplen < 14 + 20) continue;
        const size_t ip = f + 14;
        const bool ipv6 = be16(f + 12) == 0x86dd;
        if (ipv6 ? caplen < 14 + 40 || u8(ip + 6) != 6 : be16(f + 12) != 0x0800 || u8(ip + 9) != 6)
            continue;
        const size_t tcp = ipv6 ? ip + 40 : ip + size_t{u8(ip) & 0x0fu} * 4;
        const size_t end = ipv6 ? tcp + be16(ip + 4) : ip + be16(ip + 2);
        if (tcp + 20 > end || end > at) continue;
        const size_t data = tcp + size_t{u8(tcp + 12)} / 16 * 4;
        if (data > end) continue;
        frames.push_back({record, at, wire_len, be16(tcp), be16(tcp + 2), be32(tcp + 4),
                          u8(tcp + 13), ipv6, std::string(file.substr(data, end - data))});
    }
    return frames;
}

inline std::string hex_bytes(std::string_view bytes, size_t most) {
    std::string h;
    for (size_t i = 0; i < std::min(bytes.size(), most); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", static_cast<uint8_t>(bytes[i]));
        h += b;
    }
    return h + (bytes.size() > most ? "..." : "");
}

// One direction of one connection in tcpdump's file, its bytes put in the
// order of their sequence numbers as the receiving end does: a segment that
// comes ahead of bytes not yet seen is held until they come, one whose bytes
// were all seen before is left out.
struct Stream {
    uint16_t client_port = 0;
    bool from_client = false;
    uint32_t first = 0;                        // the sequence number of its first byte
    std::string bytes = {};                    // from its first byte up to the first byte not seen
    std::map<uint32_t, std::string> held = {}; // ahead of bytes not seen, by offset
    unsigned early = 0;                        // segments that came ahead of bytes not seen
    // The lengths of the segments whose every byte had been seen before, in
    // the order of the file.
    std::vector<uint32_t> repeated = {};

    // Whether bytes [from, to) have all been seen.
    bool seen(uint32_t from, uint32_t to) const {
        uint32_t at = std::max(from, static_cast<uint32_t>(bytes.size()));
        for (const auto& [offset, held_bytes] : held)
            if (offset <= at) at = std::max(at, offset + static_cast<uint32_t>(held_bytes.size()));
        return at >= to;
    }
    void add(uint32_t seq, const std::string& payload) {
        const uint32_t from = seq - first;
        const uint32_t to = from + static_cast<uint32_t>(payload.size());
        if (static_cast<int32_t>(from) < 0) return; // before the SYN: not of this stream
        if (seen(from, to)) {
            repeated.push_back(to - from);
            return;
        }
        if (from > bytes.size()) {
            early += 1;
            std::string& h = held[from];
            if (payload.size() > h.size()) h = payload;
            return;
        }
        bytes += payload.substr(bytes.size() - from);
        for (auto it = held.begin(); it != held.end() && it->first <= bytes.size();
             it = held.begin()) {
            if (it->first + it->second.size() > bytes.size())
                bytes += it->second.substr(bytes.size() - it->first);
            held.erase(it);
        }
    }
};

// The streams of tcpdump's file in the order they began (a SYN with a new
// sequence number begins one); bytes of a stream that never came are named
// in problems.
inline std::vector<Stream> streams_of(const std::vector<Frame>& frames, uint16_t server_port,
                                      Problems& problems) {
    std::vector<Stream> all;
    std::map<std::pair<uint16_t, bool>, size_t> current;
    for (const Frame& f : frames) {
        const bool from_client = f.dport == server_port;
        const uint16_t client = from_client ? f.sport : f.dport;
        const auto side = std::pair{client, from_client};
        auto it = current.find(side);
        if ((f.flags & kSyn) && (it == current.end() || all[it->second].first != f.seq + 1)) {
            it = current.insert_or_assign(side, all.size()).first;
            all.push_back({client, from_client, f.seq + 1});
        }
        if (it == current.end() || f.payload.empty()) continue;
        all[it->second].add(f.seq, f.payload);
    }
    for (const Stream& s : all)
        if (!s.held.empty())
            problems.push_back("tcpdump missed bytes of port " + std::to_string(s.client_port) +
                               (s.from_client ? " client" : " server") + " at offset " +
                               std::to_string(s.bytes.size()));
    return all;
}

// A MySQL packet as it travelled, found by following each TCP stream.
struct WirePacket {
    uint16_t client_port = 0;
    bool from_client = false;
    uint8_t id = 0;
    uint32_t len = 0;
    std::string body;
};

// The MySQL packets of each stream, stream by stream.
inline std::vector<WirePacket> wire_packets(const std::vector<Frame>& frames, uint16_t server_port,
                                            Problems& problems) {
    std::vector<WirePacket> packets;
    for (const Stream& s : streams_of(frames, server_port, problems)) {
        const std::string& b = s.bytes;
        for (size_t at = 0; b.size() - at >= 4;) {
            const uint32_t len = uint32_t{static_cast<uint8_t>(b[at])} |
                                 uint32_t{static_cast<uint8_t>(b[at + 1])} << 8 |
                                 uint32_t{static_cast<uint8_t>(b[at + 2])} << 16;
            if (b.size() - at < 4 + size_t{len}) break;
            packets.push_back({s.client_port, s.from_client, static_cast<uint8_t>(b[at + 3]), len,
                               b.substr(at + 4, len)});
            at += 4 + size_t{len};
        }
    }
    return packets;
}

// ---------------------------------------------------------------------------
// dbtrawl's output

struct Packet {
    uint16_t client_port = 0;
    bool from_client = false;
    unsigned id = 0;
    unsigned long len = 0;
    std::string text;
};

// A segment as dbtrawl shows it with --net-hdrs.
struct Shown {
    uint16_t client_port = 0;
    bool from_client = false;
    uint32_t seq = 0;
};

struct Output {
    std::vector<std::string> lines;
    std::vector<Shown> segments;
    std::vector<Packet> packets;
    // Lines that are no packet of any connection: the first and the
    // statistics line, and anything unexpected.
    std::vector<std::string> other;
};

// "A.B.C.D.PORT" or "IPV6.PORT" (tcpdump's way: "::1.52270"): the port, or
// 0 for anything else.
inline uint16_t port_of(std::string_view addr) {
    const size_t dot = addr.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == addr.size() ||
        addr.find_first_not_of("0123456789abcdef:.") != addr.npos ||
        addr.find_first_not_of("0123456789", dot + 1) != addr.npos)
        return 0;
    unsigned long port = 0;
    for (char ch : addr.substr(dot + 1))
        port = port * 10 + static_cast<unsigned long>(ch - '0');
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// Reads a decimal number at the start of text and moves past it.
inline bool take_number(std::string_view& text, unsigned long& n) {
    size_t digits = 0;
    n = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        n = n * 10 + static_cast<unsigned long>(text[digits++] - '0');
    text.remove_prefix(digits);
    return digits > 0;
}

inline Output parse_output(std::string_view text) {
    constexpr std::string_view kFromServer = "server > ";
    constexpr std::string_view kToServer = " > server: ";
    Output o;
    o.lines = lines_of(text);
    uint16_t port = 0;
    bool from_client = false;
    for (const std::string& line : o.lines) {
        std::string_view rest = line;
        const size_t to_server = rest.find(kToServer);
        const size_t colon = rest.find(": ");
        if (rest.starts_with(kFromServer) && colon != std::string_view::npos &&
            port_of(rest.substr(kFromServer.size(), colon - kFromServer.size())) != 0) {
            port = port_of(rest.substr(kFromServer.size(), colon - kFromServer.size()));
            from_client = false;
            rest.remove_prefix(colon + 2);
        } else if (to_server != std::string_view::npos && port_of(rest.substr(0, to_server)) != 0) {
            port = port_of(rest.substr(0, to_server));
            from_client = true;
            rest.remove_prefix(to_server + kToServer.size());
        } else if (rest.starts_with('\t') && port != 0) {
            rest.remove_prefix(1);
        } else {
            o.other.push_back(line);
            port = 0;
            continue;
        }
        unsigned long id = 0, len = 0;
        // --net-hdrs: "(IP len N id N TCP seq N ack N) " after the connection.
        constexpr std::string_view kNet = "(IP len ";
        if (rest.starts_with(kNet) && !line.starts_with('\t')) {
            const size_t seq = rest.find(" TCP seq ");
            const size_t end = rest.find(") ");
            if (seq == std::string_view::npos || end == std::string_view::npos) continue;
            std::string_view at = rest.substr(seq + 9);
            unsigned long n = 0;
            take_number(at, n);
            o.segments.push_back({port, from_client, static_cast<uint32_t>(n)});
            rest.remove_prefix(end + 2);
        }
        if (!rest.starts_with("ID ")) continue;
        rest.remove_prefix(3);
        if (!take_number(rest, id) || !rest.starts_with(" len ")) continue;
        rest.remove_prefix(5);
        if (!take_number(rest, len) || !rest.starts_with(' ')) continue;
        rest.remove_prefix(1);
        o.packets.push_back({port, from_client, static_cast<unsigned>(id), len, std::string(rest)});
    }
    return o;
}

// The segments dbtrawl was handed out of the order of their stream, or
// twice: each must begin past the one before it on its side of the
// connection.
inline Problems disorder(const Output& o) {
    std::map<std::pair<uint16_t, bool>, uint32_t> last;
    Problems p;
    for (const Shown& s : o.segments) {
        const auto side = std::pair{s.client_port, s.from_client};
        const auto it = last.find(side);
        if (it != last.end() && static_cast<int32_t>(s.seq - it->second) <= 0)
            p.push_back("dbtrawl: port " + std::to_string(s.client_port) +
                        (s.from_client ? " client" : " server") + " segment at seq " +
                        std::to_string(s.seq) + " after one at " + std::to_string(it->second));
        last[side] = s.seq;
    }
    return p;
}

// The lines that say a packet was not decoded, or not even framed.
constexpr std::string_view kUndecoded[] = {
    "::Unhandled Event::",
    "Waiting for server to finish response... ",
    "Client pkt has no valid handler ",
    "Out of tracking tags",
    "MySQL packet is too small",
    "::FRAGMENT DROPPED::",
    "::FRAGMENT SKIPPED::",
    "::RETRANSMIT::",
};

inline Problems undecoded_lines(const std::vector<std::string>& lines) {
    Problems p;
    for (const std::string& line : lines)
        for (std::string_view mark : kUndecoded)
            if (line.find(mark) != std::string::npos) p.push_back(line.substr(0, 300));
    return p;
}

// The lines of the output that belong to one client port.
inline std::vector<std::string> lines_of_port(const Output& o, uint16_t port) {
    const std::string client = "." + std::to_string(port) + " > server: ";
    const std::string server = "." + std::to_string(port) + ": ";
    std::vector<std::string> mine;
    bool in = false;
    for (const std::string& line : o.lines) {
        if (!line.starts_with("\t"))
            in = line.find(client) != std::string::npos ||
                 (line.starts_with("server > ") && line.find(server) != std::string::npos);
        if (in) mine.push_back(line);
    }
    return mine;
}

// One command and the packets up to the next command of its connection.
struct Exchange {
    std::string command;
    std::vector<std::string> replies; // the server's packets
    std::vector<std::string> rows;    // those of them that are rows
};

// One connection, from the server's greeting on.
struct Conversation {
    uint16_t port = 0;
    std::vector<Packet> login; // the packets before the first command
    std::vector<Exchange> exchanges;
    std::vector<std::string> lines; // every line that names it, or follows one that does
};

// The connections of an output, in the order of their greetings; a port used
// again begins a new one at its next greeting.
inline std::vector<Conversation> split_conversations(const Output& o) {
    std::vector<Conversation> all;
    std::map<uint16_t, size_t> current;
    for (const Packet& p : o.packets) {
        const bool greeting = !p.from_client && p.id == 0 && p.text.starts_with("Handshake <");
        if (greeting || !current.contains(p.client_port)) {
            current[p.client_port] = all.size();
            all.push_back({p.client_port, {}, {}, lines_of_port(o, p.client_port)});
        }
        Conversation& c = all[current[p.client_port]];
        // Commands begin a sequence of their own: their id is 0.
        if (p.from_client && p.id == 0) {
            c.exchanges.push_back({p.text, {}, {}});
        } else if (c.exchanges.empty()) {
            c.login.push_back(p);
        } else if (!p.from_client) {
            c.exchanges.back().replies.push_back(p.text);
            if (p.text.starts_with("||")) c.exchanges.back().rows.push_back(p.text);
        }
    }
    return all;
}

inline const Conversation* find_conversation(const std::vector<Conversation>& all, uint16_t port) {
    for (const Conversation& c : all)
        if (c.port == port) return &c;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Client logs: "PORT EVENT REST" (dbtrawl-e2e-client) or "EVENT REST"
// (node_e2e.js).

struct Event {
    std::string name;
    std::string rest;
};

inline std::map<uint16_t, std::vector<Event>> read_port_log(std::string_view text) {
    std::map<uint16_t, std::vector<Event>> by_port;
    for (const std::string& line : lines_of(text)) {
        const size_t a = line.find(' ');
        const size_t b = line.find(' ', a + 1);
        by_port[static_cast<uint16_t>(std::stoul(line.substr(0, a)))].push_back(
            {line.substr(a + 1, b == std::string::npos ? b : b - a - 1),
             b == std::string::npos ? "" : line.substr(b + 1)});
    }
    return by_port;
}

inline std::vector<Event> read_log(std::string_view text) {
    std::vector<Event> events;
    for (const std::string& line : lines_of(text)) {
        const size_t a = line.find(' ');
        events.push_back({line.substr(0, a), a == std::string::npos ? "" : line.substr(a + 1)});
    }
    return events;
}

// How dbtrawl shows each command the client logs: at most 4095 bytes of its
// argument, and the mark after a longer one. The cut is made on the logged
// (escaped) text, which is exact for the arguments that are this long in the
// tests: they hold no bytes that need escapes.
inline std::string shown_command(const std::string& logged) {
    constexpr size_t kMaxArgument = 4095;
    static const std::pair<std::string_view, std::string_view> kForms[] = {
        {"COM_QUERY ", "COM_QUERY: "},
        {"COM_STMT_PREPARE ", "COM_PREPARE: "},
        {"COM_STMT_CLOSE ", "COM_CLOSE_STMT: "},
        {"COM_INIT_DB ", "COM_INIT_DB: "},
        {"COM_STMT_EXECUTE ", "COM_EXECUTE Statement ID "},
    };
    for (const auto& [log, shown] : kForms) {
        if (!logged.starts_with(log)) continue;
        std::string s = std::string(shown) + logged.substr(log.size(), kMaxArgument);
        if (logged.size() - log.size() > kMaxArgument) s += "::TRUNC::";
        return log == "COM_STMT_EXECUTE " ? s + " <iteration 1>" : s;
    }
    return logged;
}

// A reply the log says must be among an exchange's packets: a packet of this
// text, or starting with it.
struct Expected {
    std::string text;
    bool prefix = false;
};

inline std::optional<Expected> expected_reply(const Event& e) {
    if (e.name == "error") {
        const std::vector<std::string> w = split(e.rest, " ");
        const std::string& code = w[0];
        const std::string state = w.size() > 1 ? w[1] : "";
        const size_t at = code.size() + state.size() + 2;
        return Expected{"Error " + code + " (#" + state +
                            "): " + (at <= e.rest.size() ? e.rest.substr(at) : ""),
                        false};
    }
    if (e.name == "ok" && e.rest.empty()) return Expected{"OK <fields 0 affected rows ", true};
    if (e.name == "ok") {
        const std::vector<std::string> w = split(e.rest, " ");
        return Expected{"OK <fields 0 affected rows " + w[0] + " insert id " + w[1] + " warnings ",
                        true};
    }
    if (e.name == "stat") return Expected{e.rest, false};
    if (e.name == "prepared") {
        const std::vector<std::string> w = split(e.rest, " ");
        return Expected{"Statement ID " + w[0] + " <" + w[1] + " params " + w[2] + " columns ",
                        true};
    }
    return std::nullopt;
}

inline bool has_reply(const Exchange& x, const Expected& want) {
    return std::any_of(x.replies.begin(), x.replies.end(), [&](const std::string& r) {
        return want.prefix ? r.starts_with(want.text) : r == want.text;
    });
}

// A long line shown around the place where it differs from another.
inline std::string near(const std::string& line, size_t at) {
    const size_t from = at > 80 ? at - 80 : 0;
    return (from > 0 ? "..." : "") + line.substr(from, 240) +
           (line.size() > from + 240 ? "..." : "");
}

inline std::string first_difference(const std::vector<std::string>& want,
                                    const std::vector<std::string>& got,
                                    const std::string& what = "row",
                                    const std::string& want_name = "client",
                                    const std::string& got_name = "dbtrawl") {
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        const std::string w = i < want.size() ? want[i] : "(none)";
        const std::string g = i < got.size() ? got[i] : "(none)";
        if (w == g) continue;
        const size_t at = static_cast<size_t>(
            std::mismatch(w.begin(),
                          w.begin() + static_cast<std::ptrdiff_t>(std::min(w.size(), g.size())),
                          g.begin())
                .first -
            w.begin());
        return what + " " + std::to_string(i + 1) + " of " + std::to_string(want.size()) + "\n  " +
               want_name + ": " + near(w, at) + "\n  " + got_name + ": " + near(g, at);
    }
    return {};
}

// Compares one connection with the log of the client that made it: the same
// commands in the same order, each with its argument; the rows the client
// fetched, each as one row packet, and no other; the OK, Error, statement
// and statistics replies the client got.
inline Problems compare_with_log(const Conversation& c, const std::vector<Event>& log) {
    Problems p;
    auto where = [&](size_t i) {
        return "port " + std::to_string(c.port) + ", command " + std::to_string(i + 1) + ": ";
    };
    const bool logged_in = std::any_of(c.login.begin(), c.login.end(), [](const Packet& k) {
        return !k.from_client && k.text.starts_with("OK <");
    });
    if (c.login.size() < 3 || !c.login[0].text.starts_with("Handshake <proto 10 ") ||
        !c.login[1].text.starts_with("Handshake (new auth) <user ") || !logged_in)
        p.push_back("port " + std::to_string(c.port) + ": no greeting, login and OK");
    size_t i = 0;
    std::vector<std::string> rows;
    auto finish = [&] {
        if (i == 0 || i > c.exchanges.size()) return;
        const Exchange& x = c.exchanges[i - 1];
        const std::string diff = first_difference(rows, x.rows);
        if (!diff.empty()) p.push_back(where(i - 1) + x.command.substr(0, 200) + ": " + diff);
        rows.clear();
    };
    for (const Event& e : log) {
        if (e.name == "send") {
            finish();
            const std::string want = shown_command(e.rest);
            if (i >= c.exchanges.size())
                p.push_back(where(i) + "missing: " + want.substr(0, 200));
            else if (c.exchanges[i].command != want)
                p.push_back(where(i) + "client sent " + want.substr(0, 200) +
                            "\n  dbtrawl: " + c.exchanges[i].command.substr(0, 200));
            ++i;
        } else if (e.name == "row") {
            rows.push_back(e.rest);
        } else if (std::optional<Expected> want = expected_reply(e)) {
            if (i == 0 || i > c.exchanges.size() || !has_reply(c.exchanges[i - 1], *want))
                p.push_back(where(i - 1) + "no reply " + want->text);
        }
    }
    finish();
    for (; i < c.exchanges.size(); ++i)
        p.push_back(where(i) + "not sent by the client: " + c.exchanges[i].command.substr(0, 200));
    for (const std::string& line : undecoded_lines(c.lines))
        p.push_back("port " + std::to_string(c.port) + ": " + line);
    return p;
}

// The counts of dbtrawl's last line: "N MySQL packets captured (B bytes)".
struct Counted {
    unsigned long packets = 0;
    unsigned long bytes = 0;
};

inline std::optional<Counted> statistics(const Output& o) {
    static const std::regex stats(R"(^([0-9]+) MySQL packets captured \(([0-9]+) bytes\)$)");
    std::smatch m;
    if (o.other.empty() || !std::regex_match(o.other.back(), m, stats)) return std::nullopt;
    return Counted{std::stoul(m[1]), std::stoul(m[2])};
}

// Fractional seconds as the binary protocol carries them: without the
// trailing zeros that the text protocol pads them with.
inline std::string without_padded_fractions(std::string line) {
    static const std::regex padded(R"((\d\d:\d\d:\d\d)\.(\d*?)0+ \|)");
    static const std::regex bare(R"((\d\d:\d\d:\d\d)\. \|)");
    line = std::regex_replace(line, padded, "$1.$2 |");
    return std::regex_replace(line, bare, "$1 |");
}

// ---------------------------------------------------------------------------
// Digests

// A statement's shape as the server's digest text, dbtrawl's fingerprint
// and pt-query-digest's write it, told apart only by spelling: case, quotes around
// names, blanks, how a list is written.
inline std::string shape(std::string s) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{" /* , ... */", ""}, {"(...)", "(?+)"}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, from.size(), to);
    }
    std::string out;
    for (char c : s) {
        if (c == '`' || c == ' ') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// "RANK count C total ... errors E FINGERPRINT <example ...>" lines of the
// digest: the count of each shape.
inline std::map<std::string, long> digest_counts(const std::string& digest) {
    std::map<std::string, long> counts;
    for (const std::string& line : lines_of(digest)) {
        const size_t count = line.find(" count ");
        const size_t errors = line.find(" errors ");
        const size_t example = line.rfind(" <example ");
        if (count == std::string::npos || errors == std::string::npos ||
            example == std::string::npos)
            continue;
        const size_t text = line.find(' ', errors + 8) + 1;
        counts[shape(line.substr(text, example - text))] += std::stol(line.substr(count + 7));
    }
    return counts;
}

} // namespace dbtrawl::e2e
