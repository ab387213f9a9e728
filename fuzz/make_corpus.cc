// Makes the seed corpus of the fuzz targets from the project's recorded
// captures: make_corpus CAPTURE_DIR OUT_DIR writes OUT_DIR/frame,
// OUT_DIR/pipeline, OUT_DIR/decoder and OUT_DIR/read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <pcap/pcap.h>
#include <set>
#include <string>

#include "decoder_input.h"
#include "fuzz_support.h"

using namespace dbtrawl;
using fuzz::ByteVec;
namespace fs = std::filesystem;

namespace {

struct Seg {
    bool from_server = false;
    uint8_t tcp_flags = 0;
    ByteVec payload;
    ByteVec frame;
};

struct Capture {
    std::string name;
    int link = 0; // index of the link type for the frame target
    std::vector<Seg> segs;
};

size_t ip_offset(int dlt, const ByteVec& f) {
    if (dlt == DLT_EN10MB && f.size() >= 14 && f[12] == 0x08 && f[13] == 0x00) return 14;
    if (dlt == DLT_LINUX_SLL && f.size() >= 16 && f[14] == 0x08 && f[15] == 0x00) return 16;
    if (dlt == DLT_LINUX_SLL2 && f.size() >= 20 && f[0] == 0x08 && f[1] == 0x00) return 20;
    return 0;
}

std::optional<Capture> read_capture(const fs::path& path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), err);
        return std::nullopt;
    }
    Capture c;
    c.name = path.stem();
    int dlt = pcap_datalink(p);
    c.link = dlt == DLT_LINUX_SLL ? 1 : dlt == DLT_LINUX_SLL2 ? 2 : 0;
    pcap_pkthdr* h;
    const u_char* bytes;
    while (pcap_next_ex(p, &h, &bytes) == 1) {
        ByteVec f(bytes, bytes + h->caplen);
        size_t ip = ip_offset(dlt, f);
        if (ip == 0 || f.size() < ip + 40 || f[ip + 9] != 6) continue;
        size_t ip_hl = (f[ip] & 0x0fu) * 4;
        size_t ip_len = static_cast<size_t>(f[ip + 2] << 8 | f[ip + 3]);
        size_t tcp = ip + ip_hl;
        size_t tcp_hl = static_cast<size_t>(f[tcp + 12] >> 4) * 4;
        if (ip + ip_len > f.size() || ip_hl + tcp_hl > ip_len) continue;
        Seg s;
        s.from_server = (f[tcp] << 8 | f[tcp + 1]) == frames::kServerPort;
        s.tcp_flags = f[tcp + 13];
        s.payload.assign(f.begin() + static_cast<long>(tcp + tcp_hl),
                         f.begin() + static_cast<long>(ip + ip_len));
        s.frame = std::move(f);
        c.segs.push_back(std::move(s));
    }
    pcap_close(p);
    return c;
}

// A conversation no recorded capture holds, built from the protocol's
// documented layouts: a MySQL 8 client with query attributes and optional
// metadata logs in with caching_sha2_password's full authentication, sends
// a query with an attribute, prepares and executes with a parameter count,
// and changes its session state.
Capture mysql8_conversation() {
    const auto str = [](std::string_view s) { return ByteVec(s.begin(), s.end()); };
    const auto join = [](std::initializer_list<ByteVec> parts) {
        ByteVec v;
        for (const ByteVec& p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const auto packet = frames::mysql_packet;
    const ByteVec field =
        join({frames::hex("03"), str("def"), frames::hex("04"), str("test"), frames::hex("02"),
              str("t1"), frames::hex("02"), str("t1"), frames::hex("02"), str("id"),
              frames::hex("02"), str("id"), frames::hex("0c 21 00 0b 00 00 00 03 00 00 00 00 00")});
    const ByteVec end = frames::hex("fe 00 00 02 00");
    const ByteVec ok = frames::hex("00 00 00 02 00 00 00");
    const std::vector<std::pair<bool, ByteVec>> segments = {
        // Greeting: protocol 10, version, thread, scramble, every capability.
        {true, packet(0, join({frames::hex("0a"), str("8.0.35"), frames::hex("00 05 00 00 00"),
                               str("abcdefgh"), frames::hex("00 ff ff ff 02 00 ff df 15"),
                               ByteVec(10, 0), str("ijklmnopqrst"), frames::hex("00"),
                               str("caching_sha2_password"), frames::hex("00")}))},
        // Login reply: attributes, optional metadata, plugin authentication.
        {false,
         packet(1, join({frames::hex("8d a2 be 0a 00 00 00 01 ff"), ByteVec(23, 0), str("app"),
                         frames::hex("00 20"), ByteVec(32, 0x5a), str("shop"), frames::hex("00"),
                         str("caching_sha2_password"), frames::hex("00")}))},
        {true, packet(2, frames::hex("01 04"))},
        {false, packet(3, frames::hex("02"))},
        {true, packet(4, join({frames::hex("01"), str("-----BEGIN PUBLIC KEY-----\nMIIB\n"
                                                      "-----END PUBLIC KEY-----\n")}))},
        {false, packet(5, ByteVec(256, 0xa5))},
        {true, packet(6, ok)},
        // A query with the attribute trace_id, answered without metadata.
        {false, packet(0, join({frames::hex("03 01 01 00 01 fe 00 08"), str("trace_id"),
                                frames::hex("08"), str("4bf92f35"), str("SELECT id FROM t1")}))},
        {true,
         join({packet(1, frames::hex("01 00")), packet(2, frames::hex("01 31")), packet(3, end)})},
        {false, packet(0, join({frames::hex("16"), str("SELECT id FROM t1 WHERE id > ?")}))},
        {true, join({packet(1, frames::hex("00 01 00 00 00 01 00 01 00 00 00 00 01")),
                     packet(2, field), packet(3, end), packet(4, field), packet(5, end)})},
        // An execute with its parameter count: the parameter and an attribute.
        {false, packet(0, join({frames::hex("17 01 00 00 00 08 01 00 00 00 02 00 01 03 00 00 fe "
                                            "00 08"),
                                str("trace_id"), frames::hex("07 00 00 00 08"), str("4bf92f35")}))},
        {true, join({packet(1, frames::hex("01 00")), packet(2, frames::hex("00 00 07 00 00 00")),
                     packet(3, end)})},
        // Session state of every kind.
        {false, packet(0, join({frames::hex("03 00 01"), str("USE shop")}))},
        {true,
         packet(1, join({frames::hex("00 00 00 02 40 00 00 00 3b 00 0f 0a"), str("autocommit"),
                         frames::hex("03"), str("OFF"), frames::hex("01 05 04"), str("shop"),
                         frames::hex("02 01 31 03 05 00 03"), str("a:1"), frames::hex("04 0c 0b"),
                         str("START TRAN;"), frames::hex("05 09 08"), str("T_______")}))},
    };
    Capture c;
    c.name = "mysql8";
    for (const auto& [from_server, payload] : segments) {
        Seg s;
        s.from_server = from_server;
        s.tcp_flags = frames::PSH | frames::ACK;
        s.payload = payload;
        s.frame = frames::ether_frame(from_server ? frames::from_server() : frames::from_client(),
                                      payload);
        c.segs.push_back(std::move(s));
    }
    return c;
}

void write_seed(const fs::path& dir, const std::string& name, const ByteVec& v) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

std::string numbered(const std::string& base, size_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "-%03zu", n);
    return base + buf;
}

// Frames on their own: every frame with payload, plain and with the options
// that print the most, and one control segment of each capture.
void frame_seeds(const std::vector<Capture>& caps, const fs::path& dir) {
    constexpr uint8_t kMost = fuzz::OPT_VERBOSE | fuzz::OPT_NET_HDRS | fuzz::OPT_STATE;
    for (const Capture& c : caps) {
        size_t n = 0;
        bool ctrl = false;
        for (const Seg& s : c.segs) {
            if (s.payload.empty() && ctrl) continue;
            ctrl = ctrl || s.payload.empty();
            for (uint8_t opts : {uint8_t{fuzz::OPT_TCP_CTRL}, kMost}) {
                ByteVec v{opts, static_cast<uint8_t>(c.link)};
                v.insert(v.end(), s.frame.begin(), s.frame.end());
                write_seed(dir, numbered(c.name, n++), v);
                if (s.payload.empty()) break;
            }
        }
    }
}

void add_record(ByteVec& v, const Seg& s, uint8_t conn, size_t from = 0, size_t len = SIZE_MAX) {
    len = std::min(len, s.payload.size() - from);
    uint8_t kind = s.from_server ? 1 : 0;
    if (s.tcp_flags & 0x01) kind |= 0x02;
    if (s.tcp_flags & 0x04) kind |= 0x04;
    if (s.tcp_flags & 0x02) kind |= 0x08;
    v.push_back(kind);
    v.push_back(conn);
    v.push_back(static_cast<uint8_t>(len));
    v.push_back(static_cast<uint8_t>(len >> 8));
    v.insert(v.end(), s.payload.begin() + static_cast<long>(from),
             s.payload.begin() + static_cast<long>(from + len));
}

// Whole conversations: each capture plain, with the printing options, cut
// into small segments, and with a hang-up halfway; and all captures at once
// on connections of their own, their segments interleaved.
void pipeline_seeds(const std::vector<Capture>& caps, const fs::path& dir) {
    for (const Capture& c : caps) {
        ByteVec plain{0}, most{fuzz::OPT_VERBOSE | fuzz::OPT_STATE | fuzz::OPT_TCP_CTRL};
        ByteVec cut{0}, hung{0};
        for (size_t i = 0; i < c.segs.size(); ++i) {
            const Seg& s = c.segs[i];
            add_record(plain, s, 0);
            add_record(most, s, 0);
            for (size_t at = 0; at < s.payload.size() || at == 0; at += 7)
                add_record(cut, s, 0, at, 7);
            if (i == c.segs.size() / 2) hung.push_back(0xff);
            add_record(hung, s, 0);
        }
        write_seed(dir, c.name + "-plain", plain);
        write_seed(dir, c.name + "-verbose", most);
        write_seed(dir, c.name + "-cut", cut);
        write_seed(dir, c.name + "-hangup", hung);
    }
    ByteVec all{0};
    for (size_t i = 0;; ++i) {
        bool any = false;
        for (size_t k = 0; k < caps.size(); ++k) {
            if (i >= caps[k].segs.size()) continue;
            add_record(all, caps[k].segs[i], static_cast<uint8_t>(k));
            any = true;
        }
        if (!any) break;
    }
    write_seed(dir, "interleaved", all);
}

// One protocol packet and what the connection knew when it came.
struct Packet {
    bool from_server;
    ByteVec body;
    uint16_t n_fields;
    uint8_t fields_seen;
    std::vector<std::array<uint8_t, 3>> columns;
    bool has_info;
};

// Replays the capture one packet per frame, noting each packet's context.
std::vector<Packet> packets_in_context(const Capture& c) {
    fuzz::fresh_state();
    Context& ctx = fuzz::fuzz_context().ctx;
    std::vector<Packet> out;
    ByteVec pending[2];
    for (const Seg& s : c.segs) {
        ByteVec& buf = pending[s.from_server];
        buf.insert(buf.end(), s.payload.begin(), s.payload.end());
        while (buf.size() >= 4) {
            size_t len =
                buf[0] | static_cast<size_t>(buf[1]) << 8 | static_cast<size_t>(buf[2]) << 16;
            if (buf.size() < 4 + len) break;
            ByteVec packet(buf.begin(), buf.begin() + static_cast<long>(4 + len));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(4 + len));
            const conn_tag* t = find_tag(ctx, 0x0700000a, 0xb09c);
            if (len > 0) {
                Packet p{s.from_server, ByteVec(packet.begin() + 4, packet.end()), 0, 0, {}, false};
                if (t != nullptr) {
                    p.n_fields = static_cast<uint16_t>(t->result.n_fields);
                    p.fields_seen = static_cast<uint8_t>(t->result.fields_seen);
                    p.has_info = t->field_info != nullptr;
                    for (size_t i = 0; p.has_info && i < std::min<size_t>(t->result.n_fields, 255);
                         ++i)
                        p.columns.push_back({t->field_info->type[i],
                                             static_cast<uint8_t>(t->field_info->flags[i]),
                                             static_cast<uint8_t>(t->field_info->flags[i] >> 8)});
                }
                out.push_back(std::move(p));
            }
            ByteVec frame = frames::ether_frame(
                s.from_server ? frames::from_server() : frames::from_client(), packet);
            proc_frame(ctx, Bytes(frame), static_cast<uint32_t>(frame.size()));
        }
    }
    fuzz::take_output();
    return out;
}

ByteVec first_body(const Capture& c, bool from_server) {
    for (const Seg& s : c.segs)
        if (s.from_server == from_server && s.payload.size() > 4)
            return ByteVec(s.payload.begin() + 4, s.payload.end());
    return {};
}

void decoder_seeds(const std::vector<Capture>& caps, const fs::path& dir) {
    constexpr int kPerRow = 3;
    std::map<uint8_t, std::set<ByteVec>> kept;
    for (const Capture& c : caps) {
        ByteVec greeting = first_body(c, true), login = first_body(c, false);
        for (const Packet& p : packets_in_context(c)) {
            for (size_t r = 0; r < fuzz::table_rows(); ++r) {
                auto sel = static_cast<uint8_t>(r);
                if (kept[sel].size() >= kPerRow || kept[sel].count(p.body)) continue;
                fuzz::DecoderCase d;
                d.selector = sel;
                d.flags = fuzz::DF_LOGIN | (p.from_server ? fuzz::DF_FROM_SERVER : 0) |
                          (p.has_info ? fuzz::DF_FIELD_INFO : 0);
                d.n_fields = p.n_fields;
                d.fields_seen = p.fields_seen;
                d.columns = p.columns;
                d.greeting = greeting;
                d.login = login;
                d.body = p.body;
                ByteVec v = fuzz::encode(d);
                if (fuzz::run_decoder_input(v.data(), v.size()) != fuzz::Outcome::accepted)
                    continue;
                kept[sel].insert(p.body);
                write_seed(dir, numbered("row", r * kPerRow + kept[sel].size() - 1), v);
            }
        }
    }

    struct HelperSeed {
        fuzz::Helper helper;
        uint8_t flags;
        uint16_t param;
        ByteVec body;
    };
    const HelperSeed helpers[] = {
        {fuzz::ROW_VALUE, 0, 0, {'a', 'b', 'c'}},
        {fuzz::ROW_VALUE, fuzz::DF_ALT, 0, {'x', '\n', 0x1b}},
        {fuzz::CONVERT_NUMBER, 0x00, 0, {0xff}},
        {fuzz::CONVERT_NUMBER, 0x20, 0x20, {0xff, 0xff}},
        {fuzz::CONVERT_NUMBER, 0x40, 0, {0x78, 0x56, 0x34, 0x12}},
        {fuzz::CONVERT_NUMBER, 0x60, 0, {1, 2, 3, 4, 5, 6, 7, 0x80}},
        {fuzz::CONVERT_FLOAT, 0x00, 0, {0x00, 0x00, 0xc0, 0x3f}},
        {fuzz::CONVERT_FLOAT, 0x20, 0, {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f}},
        {fuzz::CONVERT_YEAR, 0, 0, {0xe8, 0x07}},
        {fuzz::CONVERT_DATE, 0, 0, {4, 0xe8, 0x07, 2, 29}},
        {fuzz::CONVERT_DATETIME, 0, 0, {7, 0xe8, 0x07, 2, 29, 23, 59, 58}},
        {fuzz::CONVERT_DATETIME, 0, 0, {11, 0xe8, 0x07, 2, 29, 23, 59, 58, 0x3f, 0x42, 0x0f, 0}},
        {fuzz::CONVERT_TIME, 0, 0, {8, 1, 2, 0, 0, 0, 3, 4, 5}},
        {fuzz::CONVERT_TIME, 0, 0, {12, 0, 0, 0, 0, 0, 23, 59, 59, 1, 0, 0, 0}},
        {fuzz::DECODE_LEN, 0, 0, {0xfe, 1, 2, 3, 4, 5, 6, 7, 8}},
        {fuzz::LENENC_STR, 0, 4, {5, 'h', 'e', 'l', 'l', 'o'}},
        {fuzz::GET_ARG, 0, 0, {3, 'S', 'E', 'L', 0, 'X'}},
        {fuzz::DUMP, 0, 0, {'o', 'k', 0, 0xff}},
        {fuzz::FLAG_LISTS, 0, 0x0222, {0xff, 0xf7, 0x0f, 0x00}},
        {fuzz::CURSOR, 0, 0, {0xfc, 1, 2, 'a', 0, 3, 'x', 'y', 'z'}},
    };
    size_t n = 0;
    for (const HelperSeed& h : helpers) {
        fuzz::DecoderCase d;
        d.selector = fuzz::helper_selector(h.helper);
        d.flags = h.flags;
        d.n_fields = h.param;
        if (h.helper == fuzz::CURSOR) d.columns = {{0x19, 0x01, 0x07}, {0x08, 0x29, 0x09}};
        d.body = h.body;
        write_seed(dir, numbered("helper", n++), fuzz::encode(d));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CAPTURE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[1]))
        if (e.path().extension() == ".pcap") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Capture> caps;
    for (const fs::path& f : files) {
        if (auto c = read_capture(f))
            caps.push_back(std::move(*c));
        else
            return 1;
    }
    caps.push_back(mysql8_conversation());
    fs::path out = argv[2];
    for (const char* sub : {"frame", "pipeline", "decoder", "read"})
        fs::remove_all(out / sub);
    frame_seeds(caps, out / "frame");
    pipeline_seeds(caps, out / "pipeline");
    decoder_seeds(caps, out / "decoder");
    fs::create_directories(out / "read");
    for (const fs::path& f : files)
        fs::copy_file(f, out / "read" / f.filename());
    return 0;
}
