// Builders for test inputs: packet bodies from hex, MySQL packets, TCP/IPv4
// Ethernet frames and capture files (those two from testing/frames.h), and a
// fixture that gives every test a fresh program state with output collected
// in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "conn/context.h"
#include "decode/events.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "testing/context.h"
#include "testing/frames.h"

namespace dbtrawl::test {

using ByteVec = std::vector<uint8_t>;

// The bytes of a text, without a terminator.
ByteVec text(std::string_view s);
// The bytes of a text and a NUL.
ByteVec cstr(std::string_view s);
// A length-encoded string: the length (1, 3, 4 or 9 bytes) then the text.
ByteVec lenenc_str(std::string_view s);
ByteVec lenenc_int(uint64_t v);
ByteVec le(uint64_t v, int bytes);
ByteVec operator+(ByteVec a, const ByteVec& b);

// A protocol packet: 3-byte body length, sequence id, body.
using frames::mysql_packet;

// Bytes from hex ("03 73 65 6c"), and the frame and capture-file builders,
// shared with the fuzz targets and the benchmarks.
using frames::ACK;
using frames::ether_frame;
using frames::FIN;
using frames::from_client;
using frames::from_server;
using frames::hex;
using frames::ip4;
using frames::pcap_file;
using frames::PSH;
using frames::RST;
using frames::Segment;
using frames::SYN;
using frames::TcpFlag;

void write_file(const std::string& path, const ByteVec& bytes);

// Fresh options, connection table and counters; output goes to memory.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Everything printed since the last call.
    std::string output();
    // Feeds one frame through frame decoding (wire length = captured length
    // unless given); tag is then the record its segment was decoded in (the
    // one seen last).
    void feed(const ByteVec& frame, uint32_t wire_len = 0, int64_t time_us = 0);

  public:
    // The test's own capture context: its options, its output and the
    // context over them (public: the test's tables of cases reach them).
    TestContext test_context;
    Options& op = test_context.op;
    Sink& out = test_context.out;
    Context& ctx = test_context.ctx;

  protected:
    // The connection record the test looks at.
    conn_tag* tag = nullptr;
};

// The row of the state table a decoder test runs a handler through: by its
// event, and for a command by the byte the row serves. An event alone reads
// as its key in tables of cases.
struct RowKey {
    Event event = Event::none;
    uint8_t command = 0;
    constexpr RowKey() = default;
    constexpr RowKey(Event e) : event(e) {}
    constexpr RowKey(Event e, uint8_t byte) : event(e), command(byte) {}
};
constexpr RowKey command_row(uint8_t byte) {
    return {Event::command, byte};
}

// A connection record in the hand of the decoders: tag points at the record
// claimed for 10.0.0.7:40112.
class DecoderTest : public ProgramTest {
  protected:
    void SetUp() override;
    // Runs a handler on a body as the dispatcher would: through its row of
    // the table with that key (the row's command byte and condition first),
    // the row of the connection's state when it has one; a handler that no
    // row pairs with the key is called alone, with the event set. The packet
    // goes the way and has the sequence id given.
    int run(handler_fn handler, const ByteVec& body, RowKey key = {}, uint8_t dir = 0,
            uint8_t id = 0);
};

} // namespace dbtrawl::test

namespace dbtrawl::test {

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs a shell command, collecting its standard output and error.
RunResult run_command(const std::string& cmd);
// A fresh temporary directory, removed by the caller when wanted.
std::string temp_dir();
// A file's whole content ("" when it cannot be read).
std::string slurp(const std::string& path);

// The bytes the heap has handed out and not taken back, by malloc's own
// count (small blocks freed into the thread's cache still count); 0 under a
// sanitizer, whose heap keeps no such count.
size_t heap_in_use();

} // namespace dbtrawl::test
