// Hot paths in isolation: whole frames through frame decoding, framing and
// the decoders; frame decoding alone; framing alone; text and binary rows;
// the output sink; fingerprints of statements and the digest's profile.
// Output is formatted in full and thrown away.
//
// BM_CaptureFile runs a capture of your own through the whole pipeline (the
// one bench/compare.sh records, say): set DBTRAWL_BENCH_CAPTURE to the file
// and DBTRAWL_BENCH_PORT to its server port (default 3306). Its first
// DBTRAWL_BENCH_FRAMES frames (default 100000) are loaded into memory.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <pcap/pcap.h>
#include <string>
#include <vector>

#include "conn/context.h"
#include "decode/decode.h"
#include "digest/digest.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "metrics/metrics.h"
#include "options/options.h"
#include "state/state.h"
#include "testing/context.h"
#include "testing/frames.h"

namespace dbtrawl {
namespace {

// The benchmarks' capture context: each run resets it (reset_capture_state)
// with the options it measures.
TestContext& bench_context() {
    static TestContext t;
    return t;
}

struct Frame {
    std::vector<uint8_t> bytes;
    uint32_t wire_len;
};

std::vector<Frame> load_path(const std::string& path, size_t max_frames) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    std::vector<Frame> frames;
    if (p == nullptr) return frames;
    pcap_pkthdr* h;
    const u_char* data;
    while (frames.size() < max_frames && pcap_next_ex(p, &h, &data) == 1)
        frames.push_back({std::vector<uint8_t>(data, data + h->caplen), h->len});
    pcap_close(p);
    return frames;
}

std::vector<Frame> load(const std::string& name) {
    return load_path(std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/" + name, SIZE_MAX);
}

// Runs frames through proc_frame as dbtrawl-read does, from a fresh start
// each iteration.
void run_frames(benchmark::State& state, const std::vector<Frame>& frames) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    size_t bytes = 0;
    for (const Frame& f : frames)
        bytes += f.bytes.size();
    for (auto _ : state) {
        reset_capture_state(tc.ctx);
        for (const Frame& f : frames)
            proc_frame(tc.ctx, Bytes(f.bytes.data(), f.bytes.size()), f.wire_len);
    }
    state.counters["frames"] = static_cast<double>(frames.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_Capture(benchmark::State& state, const char* name) {
    TestContext& tc = bench_context();
    std::vector<Frame> frames = load(name);
    if (frames.empty()) {
        state.SkipWithError("capture not found");
        return;
    }
    tc.op = Options{};
    run_frames(state, frames);
}
BENCHMARK_CAPTURE(BM_Capture, cli_session, "cli_session.pcap");
BENCHMARK_CAPTURE(BM_Capture, prepared, "prepared.pcap");
BENCHMARK_CAPTURE(BM_Capture, admin, "admin.pcap");
BENCHMARK_CAPTURE(BM_Capture, multi, "multi.pcap");
BENCHMARK_CAPTURE(BM_Capture, json, "json.pcap");
BENCHMARK_CAPTURE(BM_Capture, node_eof, "node_eof.pcap");

void BM_CaptureFile(benchmark::State& state) {
    TestContext& tc = bench_context();
    const char* path = std::getenv("DBTRAWL_BENCH_CAPTURE");
    if (path == nullptr || *path == '\0') {
        state.SkipWithError("DBTRAWL_BENCH_CAPTURE not set");
        return;
    }
    const char* frames_env = std::getenv("DBTRAWL_BENCH_FRAMES");
    const char* port_env = std::getenv("DBTRAWL_BENCH_PORT");
    size_t max_frames = frames_env ? std::strtoull(frames_env, nullptr, 10) : 100000;
    std::vector<Frame> frames = load_path(path, max_frames);
    if (frames.empty()) {
        state.SkipWithError("capture not readable");
        return;
    }
    tc.op = Options{};
    tc.op.port_num = static_cast<uint16_t>(port_env ? std::strtoul(port_env, nullptr, 10) : 3306);
    run_frames(state, frames);
    tc.op = Options{};
}
BENCHMARK(BM_CaptureFile)->Unit(benchmark::kMillisecond);

// --- streams and the connection table -------------------------------------------

// A conversation of many clients at once: each logs nothing but sends a
// query and gets an OK, the segments of all clients interleaved, as a busy
// pool's traffic reaches the capture. The table holds them all.
std::vector<Frame> many_connections(uint16_t clients) {
    std::vector<Frame> frames;
    const std::vector<uint8_t> query = {21,  0,   0,   0,   3,   'S', 'E', 'L', 'E', 'C', 'T', ' ',
                                        '1', ' ', 'F', 'R', 'O', 'M', ' ', 'd', 'u', 'a', 'l'};
    const std::vector<uint8_t> ok = {7, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    for (int round = 0; round < 3; ++round)
        for (uint16_t c = 0; c < clients; ++c) {
            frames::Segment from = frames::from_client(static_cast<uint16_t>(20000 + c));
            frames::Segment to = frames::from_server(static_cast<uint16_t>(20000 + c));
            from.src_ip = to.dst_ip =
                frames::ip4(10, 1, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c));
            for (auto& [seg, bytes] : {std::pair{from, query}, std::pair{to, ok}}) {
                std::vector<uint8_t> f = frames::ether_frame(seg, bytes);
                frames.push_back({f, static_cast<uint32_t>(f.size())});
            }
        }
    return frames;
}

void BM_ManyConnections(benchmark::State& state) {
    TestContext& tc = bench_context();
    frames::reset_sequences();
    const std::vector<Frame> frames = many_connections(static_cast<uint16_t>(state.range(0)));
    tc.op = Options{};
    tc.op.max_connections = 20000;
    run_frames(state, frames);
    tc.op = Options{};
}
BENCHMARK(BM_ManyConnections)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The commands of many connections profiled (--digest), counted for the
// metrics (--metrics-file), or both: what each costs beside the other.
void BM_Profile(benchmark::State& state, bool digest, bool metrics) {
    frames::reset_sequences();
    const std::vector<Frame> frames = many_connections(100);
    TestContext& tc = bench_context();
    Options& op = tc.op;
    op = Options{};
    op.max_connections = 20000;
    op.digest = digest;
    op.metrics = metrics;
    op.log = true;
    run_frames(state, frames);
    op = Options{};
    clear_metrics();
}
BENCHMARK_CAPTURE(BM_Profile, digest, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Profile, metrics, false, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Profile, both, true, true)->Unit(benchmark::kMicrosecond);

// A scrape of N digests, each of one schema, written in the text format:
// what a scrape costs the thread that serves it (decoding only ever waits
// for the copy of the list of series).
void BM_Scrape(benchmark::State& state) {
    TestContext& tc = bench_context();
    Options& op = tc.op;
    op = Options{};
    op.metrics = true;
    clear_metrics();
    conn_tag t;
    Command c;
    c.kind = 3;
    c.db = "shop";
    for (int64_t i = 0; i < state.range(0); ++i) {
        c.text = "SELECT c" + std::to_string(i) + " FROM t WHERE id = 7";
        count_command(tc.ctx, t, c, 100 + i);
    }
    size_t bytes = 0;
    for (auto _ : state)
        bytes = metrics_text(op).size();
    state.counters["bytes"] = static_cast<double>(bytes);
    clear_metrics();
    op = Options{};
}
BENCHMARK(BM_Scrape)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One connection's reply of many rows in 1400-byte segments, in order or
// with every second pair of segments swapped, so that a quarter of them are
// held and delivered late: the difference is the cost of holding.
std::vector<Frame> reordered_reply(size_t segments, bool swapped) {
    std::vector<uint8_t> stream;
    for (uint8_t id = 1; stream.size() < segments * 1400; ++id) {
        const std::vector<uint8_t> row = {120, 0, 0, id, 119};
        stream.insert(stream.end(), row.begin(), row.end());
        stream.insert(stream.end(), 119, 'x');
    }
    std::vector<Frame> frames;
    for (size_t i = 0; i < segments; ++i) {
        const size_t k = !swapped ? i : (i % 4 == 1) ? i + 1 : (i % 4 == 2) ? i - 1 : i;
        frames::Segment s = frames::from_server();
        s.seq = static_cast<uint32_t>(frames::kFirstSeq + k * 1400);
        std::vector<uint8_t> f =
            frames::ether_frame(s, std::span<const uint8_t>(stream.data() + k * 1400, 1400));
        frames.push_back({f, static_cast<uint32_t>(f.size())});
    }
    return frames;
}

void BM_Reordered(benchmark::State& state, bool swapped) {
    TestContext& tc = bench_context();
    const std::vector<Frame> frames = reordered_reply(1000, swapped);
    tc.op = Options{};
    run_frames(state, frames);
}
BENCHMARK_CAPTURE(BM_Reordered, in_order, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Reordered, swapped, true)->Unit(benchmark::kMicrosecond);

// --- frame decoding ------------------------------------------------------------

// Headers only: a bare ACK is read and dropped (shown with --tcp-ctrl).
void BM_FrameDecode(benchmark::State& state, bool show_ctrl) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    reset_capture_state(tc.ctx);
    tc.op = Options{};
    tc.op.tcp_ctrl = show_ctrl;
    frames::Segment ack = frames::from_client();
    ack.flags = frames::ACK;
    std::vector<uint8_t> f = frames::ether_frame(ack, {});
    const auto len = static_cast<uint32_t>(f.size());
    for (auto _ : state)
        proc_frame(tc.ctx, Bytes(f.data(), f.size()), len);
    tc.op = Options{};
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FrameDecode, ack, false);
BENCHMARK_CAPTURE(BM_FrameDecode, ack_shown, true);

// --- framing -------------------------------------------------------------------

// A client connection in the table, as the frame decoder finds it.
conn_tag& open_tag() {
    TestContext& tc = bench_context();
    reset_capture_state(tc.ctx);
    return *get_tag(tc.ctx, 0x0100007f, 0xb09c);
}

// One segment of many packets; zero-length ones reach no decoder, so this
// is the cutting and the per-packet header alone.
void BM_Framing(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    tc.op = Options{};
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> seg;
    for (size_t i = 0; i < n; ++i)
        seg.insert(seg.end(), {0, 0, 0, static_cast<uint8_t>(i)});
    conn_tag& t = open_tag();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            multi_pkts(tc.ctx, t, ORIGIN_SERVER, Bytes(seg.data(), seg.size()), 0));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Framing)->Arg(1)->Arg(32);

// A packet over two segments: the first part saved, the second joined to it.
// The packet is an Error reply, whose decoding shows a bounded part of it,
// so that the time grows with the bytes saved and joined alone.
void BM_FramingSplit(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    tc.op = Options{};
    const auto half = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> first = {0, 0, 0, 0};
    std::vector<uint8_t> second;
    // A zero-length packet first, then one cut in two.
    const size_t len = 2 * half;
    first.insert(first.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len >> 16), 1});
    first.push_back(0xff);
    first.insert(first.end(), half - 1, 'e');
    second.assign(half, 'e');
    conn_tag& t = open_tag();
    for (auto _ : state) {
        multi_pkts(tc.ctx, t, ORIGIN_SERVER, Bytes(first.data(), first.size()), 0);
        benchmark::DoNotOptimize(
            multi_pkts(tc.ctx, t, ORIGIN_SERVER, Bytes(second.data(), second.size()), 0));
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(first.size() + second.size()));
}
BENCHMARK(BM_FramingSplit)->Arg(700)->Arg(int64_t{16} * 1024)->Arg(int64_t{64} * 1024);

// --- rows ----------------------------------------------------------------------

// The value sysbench keeps in its c column: eleven groups of digits.
std::string sysbench_c() {
    std::string s;
    for (int g = 0; g < 10; ++g) {
        if (g) s += '-';
        for (int d = 0; d < 11; ++d)
            s += static_cast<char>('0' + (g * 7 + d * 3) % 10);
    }
    return s;
}

std::vector<uint8_t> text_row(const std::vector<std::string>& values) {
    std::vector<uint8_t> row;
    for (const std::string& v : values) {
        row.push_back(static_cast<uint8_t>(v.size()));
        row.insert(row.end(), v.begin(), v.end());
    }
    return row;
}

void BM_TextRow(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    std::vector<uint8_t> row =
        text_row({"42", "anchor", "12.50", "2021-03-04", "2024-03-05 14:30:00", "2.5"});
    row.push_back(0xfb);
    const Packet p =
        tc.packet(open_tag(), ORIGIN_SERVER, 2, Event::row, Bytes(row.data(), row.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(pkt_row(p));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextRow);

// sysbench's range queries: one long text value per row.
void BM_TextRowLong(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    std::vector<uint8_t> row = text_row({sysbench_c()});
    const Packet p =
        tc.packet(open_tag(), ORIGIN_SERVER, 2, Event::row, Bytes(row.data(), row.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(pkt_row(p));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(row.size()));
}
BENCHMARK(BM_TextRowLong);

conn_tag& set_binary_columns(std::initializer_list<uint8_t> types) {
    TestContext& tc = bench_context();
    reset_capture_state(tc.ctx);
    conn_tag& t = *get_tag(tc.ctx, 0x0100007f, 1);
    t.result.n_fields = static_cast<uint32_t>(types.size());
    t.field_info = std::make_unique<FieldInfo>();
    size_t i = 0;
    for (uint8_t type : types)
        t.field_info->type[i++] = type;
    return t;
}

void BM_BinaryRow(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    conn_tag& t = set_binary_columns({3, 253, 8, 12, 5});
    std::vector<uint8_t> row = {0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x06, 'a',  'n',  'c',
                                'h',  'o',  'r',  0x15, 0xcd, 0x5b, 0x07, 0x00, 0x00, 0x00,
                                0x00, 0x07, 0xe8, 0x07, 0x03, 0x05, 0x0e, 0x1e, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40};
    const Packet p = tc.packet(t, ORIGIN_SERVER, 2, Event::row, Bytes(row.data(), row.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(pkt_binary_row(p));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinaryRow);

// A prepared sysbench range query: one string column of 119 bytes.
void BM_BinaryRowLong(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    conn_tag& t = set_binary_columns({254});
    std::string c = sysbench_c();
    std::vector<uint8_t> row = {0x00, 0x00, static_cast<uint8_t>(c.size())};
    row.insert(row.end(), c.begin(), c.end());
    const Packet p = tc.packet(t, ORIGIN_SERVER, 2, Event::row, Bytes(row.data(), row.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(pkt_binary_row(p));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(row.size()));
}
BENCHMARK(BM_BinaryRowLong);

// --- output --------------------------------------------------------------------

void BM_Output(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    for (auto _ : state) {
        tc.out.put("10.0.0.7.40112 > server: ID ");
        tc.out.num(3);
        tc.out.put(" len ");
        tc.out.num(1234);
        tc.out.put(' ');
        tc.out.escaped(std::string_view("SELECT id, name FROM items WHERE id >= 3"));
        tc.out.put('\n');
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Output);

void BM_Num(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    uint64_t v = 1;
    for (auto _ : state) {
        tc.out.num(v);
        v = v * 7 + 1;
        if (v > 100000000) v = 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Num);

// The numbers of every packet header: sequence ids and lengths, mostly short.
void BM_NumSmall(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    uint64_t v = 1;
    for (auto _ : state) {
        tc.out.num(v);
        v = (v * 7 + 1) % 1000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumSmall);

// Escaping a text of n bytes: all plain, with a control byte every 16, or
// with a two-byte UTF-8 letter every 16 (each checked as a sequence).
enum class Text { plain, controls, utf8 };

void BM_Escaped(benchmark::State& state, Text kind) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    std::string s;
    while (s.size() < static_cast<size_t>(state.range(0)))
        s += sysbench_c();
    s.resize(static_cast<size_t>(state.range(0)));
    for (size_t i = 15; kind != Text::plain && i + 1 < s.size(); i += 16) {
        if (kind == Text::controls) {
            s[i] = '\n';
        } else {
            s[i] = '\xc3';
            s[i + 1] = '\xa9';
        }
    }
    for (auto _ : state)
        tc.out.escaped(std::string_view(s));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Escaped, plain, Text::plain)->Arg(8)->Arg(119)->Arg(4095);
BENCHMARK_CAPTURE(BM_Escaped, controls, Text::controls)->Arg(119);
BENCHMARK_CAPTURE(BM_Escaped, utf8, Text::utf8)->Arg(119)->Arg(4095);

// Text of letters alone (Cyrillic, two bytes each).
void BM_EscapedLetters(benchmark::State& state) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    std::string s;
    while (s.size() < static_cast<size_t>(state.range(0)))
        s += "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ";
    for (auto _ : state)
        tc.out.escaped(std::string_view(s));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_EscapedLetters)->Arg(4096);

// The hex dump of a packet that no decoder takes (hex only, or printable
// bytes as themselves).
void BM_Dump(benchmark::State& state, bool hex_only) {
    TestContext& tc = bench_context();
    tc.out.to_nowhere();
    std::string c = sysbench_c();
    std::vector<uint8_t> pkt = {0x00, 0x00, static_cast<uint8_t>(c.size())};
    pkt.insert(pkt.end(), c.begin(), c.end());
    for (auto _ : state)
        dump_pkt(tc.out, Bytes(pkt.data(), pkt.size()), hex_only);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pkt.size()));
}
BENCHMARK_CAPTURE(BM_Dump, hex, true);
BENCHMARK_CAPTURE(BM_Dump, text, false);

// --- digest --------------------------------------------------------------------

// sysbench's bulk insert: rows of (id, k, c, pad) in one statement.
std::string long_insert(int rows) {
    std::string q = "INSERT INTO sbtest1 (id, k, c, pad) VALUES ";
    for (int r = 0; r < rows; ++r) {
        if (r) q += ',';
        q += '(' + std::to_string(r + 1) + ", " + std::to_string((r * 7919) % 100000) + ", '" +
             sysbench_c() + "', '" + sysbench_c().substr(0, 59) + "')";
    }
    return q;
}

void BM_Fingerprint(benchmark::State& state, int insert_rows) {
    const std::string q = insert_rows == 0 ? std::string("SELECT c FROM sbtest1 WHERE id=4987")
                                           : long_insert(insert_rows);
    std::string fp;
    for (auto _ : state) {
        fingerprint(q, fp);
        benchmark::DoNotOptimize(fp.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.size()));
}
BENCHMARK_CAPTURE(BM_Fingerprint, point_select, 0);
BENCHMARK_CAPTURE(BM_Fingerprint, insert_100_rows, 100);

// One statement into a profile of n fingerprints: the lookup and the
// figures of a fingerprint already there.
void BM_DigestAdd(benchmark::State& state) {
    Digest d;
    std::vector<std::string> fps;
    for (int64_t k = 0; k < state.range(0); ++k)
        fps.push_back("select c from sbtest" + std::to_string(k) + " where id=?");
    uint64_t t = 1;
    size_t k = 0;
    for (auto _ : state) {
        d.add(fps[k], "SELECT c FROM sbtest1 WHERE id=4987", t, 1, false);
        t = (t * 7 + 13) % 20000;
        if (++k == fps.size()) k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigestAdd)->Arg(1)->Arg(1000);

} // namespace
} // namespace dbtrawl

BENCHMARK_MAIN();
