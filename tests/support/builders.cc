#include "support/builders.h"

#include "state/state.h"

#include <arpa/inet.h>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace dbtrawl::test {

ByteVec hex(std::string_view h) {
    ByteVec v;
    int hi = -1;
    for (char c : h) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int d =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (d < 0 || d > 15) throw std::invalid_argument("bad hex digit");
        if (hi < 0) {
            hi = d;
        } else {
            v.push_back(static_cast<uint8_t>(hi * 16 + d));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
    return v;
}

ByteVec text(std::string_view s) {
    return ByteVec(s.begin(), s.end());
}

ByteVec cstr(std::string_view s) {
    ByteVec v = text(s);
    v.push_back(0);
    return v;
}

ByteVec le(uint64_t v, int bytes) {
    ByteVec r;
    for (int i = 0; i < bytes; ++i)
        r.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return r;
}

ByteVec lenenc_int(uint64_t v) {
    if (v < 251) return {static_cast<uint8_t>(v)};
    if (v < 0x10000) return ByteVec{0xfc} + le(v, 2);
    if (v < 0x1000000) return ByteVec{0xfd} + le(v, 3);
    return ByteVec{0xfe} + le(v, 8);
}

ByteVec lenenc_str(std::string_view s) {
    return lenenc_int(s.size()) + text(s);
}

ByteVec operator+(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ByteVec mysql_packet(uint8_t seq, const ByteVec& body) {
    return le(body.size(), 3) + ByteVec{seq} + body;
}

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                 static_cast<uint32_t>(c) << 8 | d);
}

Segment from_client(uint16_t client_port) {
    Segment s;
    s.src_ip = ip4(10, 0, 0, 7);
    s.dst_ip = ip4(10, 0, 0, 1);
    s.sport = client_port;
    s.dport = 3306;
    return s;
}

Segment from_server(uint16_t client_port) {
    Segment s;
    s.src_ip = ip4(10, 0, 0, 1);
    s.dst_ip = ip4(10, 0, 0, 7);
    s.sport = 3306;
    s.dport = client_port;
    return s;
}

namespace {

void put_be(ByteVec& v, uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void put_raw32(ByteVec& v, uint32_t network_order) {
    const auto* p = reinterpret_cast<const uint8_t*>(&network_order);
    v.insert(v.end(), p, p + 4);
}

} // namespace

ByteVec ether_frame(const Segment& s, const ByteVec& payload, size_t fill) {
    ByteVec f = hex("02 00 00 00 00 01 02 00 00 00 00 02 08 00");
    size_t ip_hl = 20 + s.ip_options.size();
    size_t tcp_hl = 20 + s.tcp_options.size();
    size_t total = ip_hl + tcp_hl + payload.size();
    f.push_back(static_cast<uint8_t>(0x40 | (ip_hl / 4)));
    f.push_back(0);
    put_be(f, total, 2);
    put_be(f, s.ip_id, 2);
    put_be(f, 0x4000, 2);
    f.push_back(64);
    f.push_back(6);
    put_be(f, 0, 2);
    put_raw32(f, s.src_ip);
    put_raw32(f, s.dst_ip);
    f = f + s.ip_options;
    put_be(f, s.sport, 2);
    put_be(f, s.dport, 2);
    put_be(f, s.seq, 4);
    put_be(f, s.ack, 4);
    f.push_back(static_cast<uint8_t>((tcp_hl / 4) << 4));
    f.push_back(s.flags);
    put_be(f, 65535, 2);
    put_be(f, 0, 2);
    put_be(f, 0, 2);
    f = f + s.tcp_options + payload;
    f.resize(f.size() + fill, 0);
    return f;
}

ByteVec pcap_file(const std::vector<ByteVec>& frames, uint32_t linktype) {
    ByteVec v = le(0xa1b2c3d4, 4) + le(2, 2) + le(4, 2) + le(0, 4) + le(0, 4) + le(262144, 4) +
                le(linktype, 4);
    uint32_t usec = 0;
    for (const ByteVec& f : frames) {
        v = v + le(1700000000, 4) + le(usec++, 4) + le(f.size(), 4) + le(f.size(), 4) + f;
    }
    return v;
}

void write_file(const std::string& path, const ByteVec& bytes) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void ProgramTest::SetUp() {
    op = Options{};
    out().to_memory();
    reset_capture_state();
    set_link_type(1);
}

void ProgramTest::TearDown() {
    reset_capture_state();
    out().to_fd(1);
}

std::string ProgramTest::output() {
    return out().take();
}

void ProgramTest::feed(const ByteVec& frame, uint32_t wire_len) {
    if (wire_len == 0) wire_len = static_cast<uint32_t>(frame.size());
    proc_frame(Bytes(frame.data(), frame.size()), wire_len);
}

void DecoderTest::SetUp() {
    ProgramTest::SetUp();
    tag = get_tag(ip4(10, 0, 0, 7), htons(40112));
}

namespace {

const state_row* find_row(std::span<const state_row> rows, handler_fn handler, uint16_t event) {
    for (const state_row& r : rows)
        if (r.handler == handler && r.event == event) return &r;
    return nullptr;
}

} // namespace

int DecoderTest::run(int (*handler)(Bytes), const ByteVec& body, uint16_t event) {
    const Bytes pkt(body.data(), body.size());
    const state_row* r =
        tag->state < kNumStates ? find_row(state_map[tag->state].rows, handler, event) : nullptr;
    for (const state_entry& e : state_map)
        if (r == nullptr) r = find_row(e.rows, handler, event);
    if (r != nullptr) return try_row(*r, pkt);
    tag->event = event;
    return handler(pkt);
}

} // namespace dbtrawl::test

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace dbtrawl::test {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

std::string temp_dir() {
    char pattern[] = "/tmp/dbtrawl-test-XXXXXX";
    const char* d = mkdtemp(pattern);
    if (d == nullptr) throw std::runtime_error("mkdtemp failed");
    return d;
}

RunResult run_command(const std::string& cmd) {
    std::string dir = temp_dir();
    std::string full = "(" + cmd + ") >" + dir + "/out 2>" + dir + "/err";
    int raw = std::system(full.c_str());
    RunResult r;
    if (WIFEXITED(raw))
        r.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        r.status = 128 + WTERMSIG(raw);
    r.out = slurp(dir + "/out");
    r.err = slurp(dir + "/err");
    std::system(("rm -rf " + dir).c_str());
    return r;
}

} // namespace dbtrawl::test
