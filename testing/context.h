// The capture context of a test, a fuzz input or a benchmark run, built the
// one way: an options record of its own, a sink, and the context over them,
// as the program's start builds its own from the command line.
#pragma once

#include "conn/context.h"
#include "decode/events.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

struct TestContext {
    // Output collected in memory, the table in its starting state, frames
    // of Ethernet.
    TestContext();
    TestContext(const TestContext&) = delete;
    TestContext& operator=(const TestContext&) = delete;
    ~TestContext();

    // The one reset of each test, fuzz input and benchmark run: the options
    // given, the context as at program start (reset_capture_state), frames
    // of Ethernet, the output collected so far dropped.
    void reset(const Options& options = Options{});

    // A packet of the connection as framing hands it on, to the consumers
    // of the options now in force.
    Packet packet(conn_tag& t, uint8_t dir, uint8_t id, Event event, Bytes body);

    Options op;
    Sink out;
    Context ctx{op, out};
};

} // namespace dbtrawl
