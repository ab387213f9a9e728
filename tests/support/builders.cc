#include "support/builders.h"

#include "state/state.h"

#include <arpa/inet.h>
#include <fstream>
#include <malloc.h>
#include <stdexcept>

namespace dbtrawl::test {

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

void write_file(const std::string& path, const ByteVec& bytes) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void ProgramTest::SetUp() {
    frames::reset_sequences();
    test_context.reset();
}

std::string ProgramTest::output() {
    return out.take();
}

void ProgramTest::feed(const ByteVec& frame, uint32_t wire_len, int64_t time_us) {
    if (wire_len == 0) wire_len = static_cast<uint32_t>(frame.size());
    proc_frame(ctx, Bytes(frame.data(), frame.size()), wire_len, time_us);
    tag = ctx.table.newest;
}

void DecoderTest::SetUp() {
    ProgramTest::SetUp();
    tag = get_tag(ctx, ip4(10, 0, 0, 7), htons(40112));
}

namespace {

const state_row* find_row(std::span<const state_row> rows, handler_fn handler, RowKey key) {
    for (const state_row& r : rows)
        if (r.handler == handler && r.event == key.event && r.command == key.command) return &r;
    return nullptr;
}

} // namespace

int DecoderTest::run(handler_fn handler, const ByteVec& body, RowKey key, uint8_t dir, uint8_t id) {
    Packet p = test_context.packet(*tag, dir, id, key.event, Bytes(body.data(), body.size()));
    const state_row* r =
        tag->state < kNumStates ? find_row(state_map[tag->state].rows, handler, key) : nullptr;
    for (const state_entry& e : state_map)
        if (r == nullptr) r = find_row(e.rows, handler, key);
    if (r != nullptr) return try_row(*r, p);
    return handler(p);
}

} // namespace dbtrawl::test

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace dbtrawl::test {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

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

size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

} // namespace dbtrawl::test
