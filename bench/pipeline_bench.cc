// Hot paths in isolation: whole frames through frame decoding, framing and
// the decoders; text and binary rows; the output sink. Output is formatted
// in full and thrown away.
#include <benchmark/benchmark.h>
#include <cstring>
#include <pcap/pcap.h>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "decode/decode.h"
#include "state/state.h"

namespace dbtrawl {
namespace {

struct Frame {
    std::vector<uint8_t> bytes;
    uint32_t wire_len;
};

std::vector<Frame> load(const std::string& name) {
    std::string path = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/" + name;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    std::vector<Frame> frames;
    if (p == nullptr) return frames;
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1)
        frames.push_back({std::vector<uint8_t>(data, data + h->caplen), h->len});
    pcap_close(p);
    return frames;
}

void BM_Capture(benchmark::State& state, const char* name) {
    std::vector<Frame> frames = load(name);
    if (frames.empty()) {
        state.SkipWithError("capture not found");
        return;
    }
    out().to_nowhere();
    size_t bytes = 0;
    for (const Frame& f : frames)
        bytes += f.bytes.size();
    for (auto _ : state) {
        reset_capture_state();
        for (const Frame& f : frames)
            proc_frame(Bytes(f.bytes.data(), f.bytes.size()), f.wire_len);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_Capture, cli_session, "cli_session.pcap");
BENCHMARK_CAPTURE(BM_Capture, prepared, "prepared.pcap");

std::vector<uint8_t> text_row() {
    std::vector<uint8_t> row;
    for (const char* v : {"42", "anchor", "12.50", "2021-03-04", "2024-03-05 14:30:00", "2.5"}) {
        row.push_back(static_cast<uint8_t>(std::strlen(v)));
        row.insert(row.end(), v, v + std::strlen(v));
    }
    row.push_back(0xfb);
    return row;
}

void BM_TextRow(benchmark::State& state) {
    out().to_nowhere();
    std::vector<uint8_t> row = text_row();
    for (auto _ : state)
        benchmark::DoNotOptimize(pkt_row(Bytes(row.data(), row.size())));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextRow);

void BM_BinaryRow(benchmark::State& state) {
    out().to_nowhere();
    reset_capture_state();
    tag = get_tag(0x0100007f, 1);
    tag->n_fields = 5;
    tag->field_info = std::make_unique<FieldInfo>();
    const uint8_t types[] = {3, 253, 8, 12, 5};
    for (size_t i = 0; i < 5; ++i)
        tag->field_info->type[i] = types[i];
    std::vector<uint8_t> row = {0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x06, 'a',  'n',  'c',
                                'h',  'o',  'r',  0x15, 0xcd, 0x5b, 0x07, 0x00, 0x00, 0x00,
                                0x00, 0x07, 0xe8, 0x07, 0x03, 0x05, 0x0e, 0x1e, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40};
    for (auto _ : state)
        benchmark::DoNotOptimize(pkt_binary_row(Bytes(row.data(), row.size())));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinaryRow);

void BM_Output(benchmark::State& state) {
    out().to_nowhere();
    for (auto _ : state) {
        out().put("10.0.0.7.40112 > server: ID ");
        out().num(3);
        out().put(" len ");
        out().num(1234);
        out().put(' ');
        out().escaped(std::string_view("SELECT id, name FROM items WHERE id >= 3"));
        out().put('\n');
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Output);

} // namespace
} // namespace dbtrawl

BENCHMARK_MAIN();
